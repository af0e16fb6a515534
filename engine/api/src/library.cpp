/*
 * Reports the SDK version string and the compatible model version, and passes an SDK id on to
 * telemetry.
 */
#include "zor.h"

#include "zor/common/version.h"
#include "zor/telemetry/sdk_id.h"

extern "C" const char* zor_get_sdk_version(void) { return zor::kSdkVersion; }

extern "C" uint32_t zor_get_compatible_model_version(void) { return zor::kCompatibleModelVersion; }

extern "C" void zor_set_sdk_id(uint32_t id) { zor::telemetry::set_sdk_id(id); }
