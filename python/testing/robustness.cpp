// Test-only entry points for the robustness tests: shortened transfer limits of the downloader,
// so stalls and endless bodies fail within seconds. Present only in test builds.

#include "hooks.h"
#include "zor/downloader/downloader.h"

namespace zor::py {
namespace {

// downloader_set_limits(connect_timeout_ms, low_speed_bytes, low_speed_seconds,
// model_body_limit); no arguments restore the defaults.
PyObject* hook_downloader_set_limits(PyObject*, PyObject* args) {
  downloader::TransferLimits limits;
  unsigned long long body_limit = limits.model_body_limit;
  if (!PyArg_ParseTuple(args, "|lllK:downloader_set_limits", &limits.connect_timeout_ms,
                        &limits.low_speed_bytes, &limits.low_speed_seconds, &body_limit)) {
    return nullptr;
  }
  limits.model_body_limit = body_limit;
  downloader::testing::set_transfer_limits(limits);
  Py_RETURN_NONE;
}

PyMethodDef kRobustnessHooks[] = {
    {"downloader_set_limits", hook_downloader_set_limits, METH_VARARGS,
     "downloader_set_limits(connect_timeout_ms, low_speed_bytes, low_speed_seconds, "
     "model_body_limit)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ZOR_REGISTER_TESTING_HOOKS(kRobustnessHooks);

}  // namespace
}  // namespace zor::py
