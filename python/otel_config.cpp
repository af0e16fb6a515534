// OtelConfig: a plain value object read once by the processor and VAD constructors.

#include "otel_config.h"

#include <cstring>

#include "errors.h"
#include "registry.h"

namespace zor::py {
namespace {

// Valid because kSpec gives sizeof(OtelConfigObject) as the instance size of this type.
OtelConfigObject* as_config(PyObject* self) { return reinterpret_cast<OtelConfigObject*>(self); }

// None or a str that encodes to UTF-8 (lone surrogates cannot reach the engine).
bool check_session_id(PyObject* value) {
  if (value == Py_None) return true;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument 'session_id': expected str or None, got '%.200s'",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  // Fails, leaving the encode error set, for a str holding a lone surrogate. A str that passes is
  // certain to encode when the engine later asks for its UTF-8 form.
  return PyUnicode_AsUTF8AndSize(value, nullptr) != nullptr;
}

// Every argument is checked before allocation, so a bad argument never leaves a half-built object.
// session_id defaults to the borrowed None, and an omitted export_interval_ms stays 0.
PyObject* otel_config_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"enable", "session_id", "export_interval_ms", nullptr};
  PyObject* enable_obj = nullptr;
  PyObject* session_id = Py_None;
  PyObject* interval_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OO:OtelConfig", const_cast<char**>(kw),
                                   &enable_obj, &session_id, &interval_obj)) {
    return nullptr;
  }
  bool enable;
  if (!to_bool(enable_obj, "enable", &enable)) return nullptr;
  if (!check_session_id(session_id)) return nullptr;
  std::uint32_t interval = 0;
  if (interval_obj != nullptr && !to_u32(interval_obj, "export_interval_ms", &interval)) {
    return nullptr;
  }
  // The instance is made through the type's tp_alloc slot. For a heap type this gives the instance
  // a reference to its type, which dealloc later drops.
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  OtelConfigObject* c = as_config(self);
  c->enable = enable;
  c->session_id = Py_NewRef(session_id);
  c->export_interval_ms = interval;
  return self;
}

// The type is read before tp_free because `self` is gone afterwards. It is released last to
// balance the reference the instance held.
void otel_config_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(as_config(self)->session_id);
  freefunc tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  tp_free(self);
  Py_DECREF(type);
}

// The session id as a quoted literal: quotes and backslashes escaped, control characters as
// escapes (\n, \r, \t, \0, else \u{hex}).
void append_quoted(std::string* out, PyObject* str) {
  // Walks code points straight from the str's internal storage. Example: the session id a"b
  // followed by a newline becomes "a\"b\n".
  const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  out->push_back('"');
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    switch (ch) {
      case '"':
        *out += "\\\"";
        continue;
      case '\\':
        *out += "\\\\";
        continue;
      case '\n':
        *out += "\\n";
        continue;
      case '\r':
        *out += "\\r";
        continue;
      case '\t':
        *out += "\\t";
        continue;
      case '\0':
        *out += "\\0";
        continue;
      default:
        break;
    }
    if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(ch));
      *out += buf;
      continue;
    }
    // Plain code point, appended as UTF-8.
    if (ch < 0x80) {
      out->push_back(static_cast<char>(ch));
    } else if (ch < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out->push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (ch >> 12)));
      out->push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (ch >> 18)));
      out->push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  out->push_back('"');
}

// Produces, for example, OtelConfig(enable=true, session_id=Some("s1"), export_interval_ms=0),
// with lowercase booleans and None or Some(...) for the session.
PyObject* otel_config_repr(PyObject* self) {
  const OtelConfigObject* c = as_config(self);
  std::string s = "OtelConfig(enable=";
  s += c->enable ? "true" : "false";
  s += ", session_id=";
  if (c->session_id == Py_None) {
    s += "None";
  } else {
    s += "Some(";
    append_quoted(&s, c->session_id);
    s += ")";
  }
  s += ", export_interval_ms=" + std::to_string(c->export_interval_ms) + ")";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A setter gets a null value on `del`. This sets AttributeError and returns true so the setter can
// return -1.
bool refuse_delete(PyObject* value, const char* name) {
  if (value != nullptr) return false;
  PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", name);
  return true;
}

PyObject* get_enable(PyObject* self, void*) { return PyBool_FromLong(as_config(self)->enable); }
// to_bool checks the value first, so a rejected value leaves the field unchanged.
int set_enable(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "enable")) return -1;
  bool v;
  if (!to_bool(value, "enable", &v)) return -1;
  as_config(self)->enable = v;
  return 0;
}

PyObject* get_session_id(PyObject* self, void*) { return Py_NewRef(as_config(self)->session_id); }
// Py_SETREF stores the new reference before dropping the old one, so the field never points at a
// released object.
int set_session_id(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "session_id")) return -1;
  if (!check_session_id(value)) return -1;
  Py_SETREF(as_config(self)->session_id, Py_NewRef(value));
  return 0;
}

PyObject* get_interval(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(as_config(self)->export_interval_ms);
}
int set_interval(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "export_interval_ms")) return -1;
  std::uint32_t v;
  if (!to_u32(value, "export_interval_ms", &v)) return -1;
  as_config(self)->export_interval_ms = v;
  return 0;
}

// All three attributes can be read and set, and none can be deleted.
PyGetSetDef kGetSet[] = {
    {"enable", get_enable, set_enable,
     "Whether to enable OpenTelemetry telemetry.\n"
     "Overrides the ZOR_SDK_OTEL_ENABLE environment variable.",
     nullptr},
    {"session_id", get_session_id, set_session_id,
     "Optional session ID for telemetry. If None, a random session ID is generated.", nullptr},
    {"export_interval_ms", get_interval, set_interval,
     "OpenTelemetry metric export interval in milliseconds.\n"
     "Set to 0 to use the SDK default of 60,000 ms.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kDoc[] =
    "OtelConfig(enable, session_id=None, export_interval_ms=0)\n--\n\n"
    "OpenTelemetry configuration for a Processor or Vad.\n\n"
    "Pass to Processor, ProcessorAsync, Vad, or VadAsync to control telemetry per instance.\n"
    "When no OtelConfig is provided, telemetry is configured according to the runtime\n"
    "environment (e.g. the ZOR_SDK_OTEL_ENABLE environment variable).\n\n"
    "Example:\n"
    "    >>> config = OtelConfig(enable=True, session_id=\"my-session\")\n"
    "    >>> processor = Processor(model, otel_config=config)";

// There is no tp_init, so constructor arguments are parsed only in otel_config_new.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(otel_config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(otel_config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(otel_config_repr)},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// IMMUTABLETYPE forbids setting class attributes. Without Py_TPFLAGS_BASETYPE the class cannot be
// subclassed, so tp_new and dealloc always see this exact type.
PyType_Spec kSpec = {
    "zor_sdk.OtelConfig",
    sizeof(OtelConfigObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

// Tying the type to the module lets state_of_type find this module's state from it. The slot is
// null on failure, and the -1 stops module_exec, which otherwise publishes the type as
// "OtelConfig".
int create_otel_config_types(PyObject* module, ModuleState* st) {
  st->otel_config_type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
  return st->otel_config_type != nullptr ? 0 : -1;
}

// Adds this function to area_registry, which module_exec runs in turn after creating the error
// types.
ZOR_REGISTER_AREA(create_otel_config_types);

}  // namespace
}  // namespace zor::py
