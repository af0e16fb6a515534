#pragma once

// The per-instance telemetry configuration: the Python `OtelConfig` and its conversion into the
// engine's ZorOtelConfig record for the processor and VAD create calls.

#include <string>

#include "module_state.h"
#include "zor.h"

namespace zor::py {

// The instance record of an `OtelConfig`.
struct OtelConfigObject {
  PyObject_HEAD bool enable;
  PyObject* session_id;  // str or None, never null
  std::uint32_t export_interval_ms;
};

// The engine record built from an `OtelConfig`, with the storage its session id points into.
// Keep it alive (and unmoved) for the duration of the create call.
class OtelRecord {
 public:
  OtelRecord() = default;
  OtelRecord(const OtelRecord&) = delete;
  OtelRecord& operator=(const OtelRecord&) = delete;

  // Null when the caller passed no configuration: the engine then follows the environment.
  const ZorOtelConfig* get() const { return present_ ? &record_ : nullptr; }

 private:
  friend bool otel_record_from(ModuleState* st, PyObject* otel_config, OtelRecord* out);
  bool present_ = false;
  std::string session_id_;
  ZorOtelConfig record_{};
};

// Fills `out` from `otel_config`, which must be None or an `OtelConfig` (checked here: TypeError
// naming the argument "otel_config"). The attributes are copied, so later changes to the object
// do not reach the engine. A session id holding a NUL character raises InternalError.
// Returns false with a Python exception set.
bool otel_record_from(ModuleState* st, PyObject* otel_config, OtelRecord* out);

}  // namespace zor::py
