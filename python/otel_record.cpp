// An OtelConfig's conversion into the engine record; shared with the telemetry test hooks.

#include <string>

#include "errors.h"
#include "otel_config.h"

namespace zor::py {

bool otel_record_from(ModuleState* st, PyObject* otel_config, OtelRecord* out) {
  out->present_ = false;
  if (otel_config == nullptr || otel_config == Py_None) return true;
  if (!expect_type(otel_config, reinterpret_cast<PyTypeObject*>(st->otel_config_type),
                   "otel_config")) {
    return false;
  }
  const auto* c = reinterpret_cast<const OtelConfigObject*>(otel_config);
  out->record_.enable = c->enable ? 1 : 0;
  out->record_.export_interval_ms = c->export_interval_ms;
  out->record_.session_id = nullptr;
  if (c->session_id != Py_None) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(c->session_id, &size);
    if (utf8 == nullptr) return false;
    out->session_id_.assign(utf8, static_cast<std::size_t>(size));
    // The engine takes a C string; an embedded NUL would silently cut the id short.
    if (out->session_id_.find('\0') != std::string::npos) {
      raise_status(st, ZOR_STATUS_INTERNAL);
      return false;
    }
    out->record_.session_id = out->session_id_.c_str();
  }
  out->present_ = true;
  return true;
}

}  // namespace zor::py
