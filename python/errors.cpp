/*
 * Defines the SDK's exception classes from one table. Each is a heap subclass of Exception whose
 * instances add read-only message, details or error_code attributes; alongside them sits
 * EngineFault, which derives from BaseException alone. create_error_types builds the classes into
 * the module state in ErrorKind order. The raise functions then turn engine status codes, download
 * failures and internal faults into set Python errors, and each returns null so callers can write
 * return raise_...(). The type objects live in the module state and are visited and released with
 * it.
 */
#include "errors.h"

#include <string>

namespace zor::py {
namespace {

// Exception instance: the standard exception record plus our read-only attributes.
struct ErrorObject {
  // Must stay first so that the base exception functions can work on the same pointer.
  PyBaseExceptionObject base;
  // Null until __init__ runs; the getters return None in that case.
  PyObject* message;
  PyObject* details;     // ModelDownloadError only
  PyObject* error_code;  // UnknownError only
};

// Selects the constructor signature and the attribute table of a class.
enum class Arity { kMessage, kMessageDetails, kMessageCode };

struct ErrorInfo {
  const char* name;
  // The dotted name given to PyType_Spec; the part after the last dot becomes the class name.
  const char* qualified;
  const char* doc;      // signature line, "--", blank line, then the class documentation
  const char* message;  // standard message when raised from a status (null: not raised so)
  Arity arity;
};

// Entries must follow ErrorKind order, because create_error_types and raise_error index both this
// table and st->errors with the same ErrorKind value.
constexpr ErrorInfo kErrors[] = {
    {"ParameterOutOfRangeError", "zor_sdk.ParameterOutOfRangeError",
     "ParameterOutOfRangeError(message)\n--\n\n"
     "Parameter value is outside the acceptable range. Check documentation for valid values.",
     "Parameter value is outside the acceptable range. Check documentation for valid values.",
     Arity::kMessage},
    {"NotInitializedError", "zor_sdk.NotInitializedError",
     "NotInitializedError(message)\n--\n\n"
     "Handle must be initialized before this operation. Call `Processor.initialize`, "
     "`Vad.initialize`, or `Collector.initialize` first.",
     "Handle must be initialized before calling this operation.", Arity::kMessage},
    {"AudioConfigUnsupportedError", "zor_sdk.AudioConfigUnsupportedError",
     "AudioConfigUnsupportedError(message)\n--\n\n"
     "Audio configuration (sample_rate, block_size) is not supported by the model.",
     "Audio configuration (sample_rate, block_size) is not supported by the model",
     Arity::kMessage},
    {"AudioConfigMismatchError", "zor_sdk.AudioConfigMismatchError",
     "AudioConfigMismatchError(message)\n--\n\n"
     "Audio configuration differs from the one provided during initialization.",
     "Audio block configuration differs from the one provided during initialization",
     Arity::kMessage},
    {"ProcessingNotAllowedError", "zor_sdk.ProcessingNotAllowedError",
     "ProcessingNotAllowedError(message)\n--\n\n"
     "Processing is not allowed, for example because the telemetry session of this instance "
     "was terminated.",
     "Processing is not allowed: the telemetry session of this instance was terminated.",
     Arity::kMessage},
    {"InternalError", "zor_sdk.InternalError",
     "InternalError(message)\n--\n\nInternal error occurred. Contact support.",
     "Internal error occurred. Contact support.", Arity::kMessage},
    {"ParameterFixedError", "zor_sdk.ParameterFixedError",
     "ParameterFixedError(message)\n--\n\n"
     "The requested parameter is read-only for this model type and cannot be modified.\n\n"
     ".. deprecated::\n    This error is no longer raised by the SDK.",
     nullptr, Arity::kMessage},
    {"ModelInvalidError", "zor_sdk.ModelInvalidError",
     "ModelInvalidError(message)\n--\n\n"
     "The model file is invalid or corrupted. Verify the file is correct.",
     "The model file is invalid or corrupted. Verify the file is correct.", Arity::kMessage},
    {"ModelVersionUnsupportedError", "zor_sdk.ModelVersionUnsupportedError",
     "ModelVersionUnsupportedError(message)\n--\n\n"
     "The model file version is not compatible with this SDK version.",
     "The model file version is not compatible with this SDK version.", Arity::kMessage},
    {"ModelTypeUnsupportedError", "zor_sdk.ModelTypeUnsupportedError",
     "ModelTypeUnsupportedError(message)\n--\n\n"
     "The model type is not supported by this operation.",
     "The model type is not supported by the requested API.", Arity::kMessage},
    {"FilePathInvalidError", "zor_sdk.FilePathInvalidError",
     "FilePathInvalidError(message)\n--\n\nThe file path is invalid.", "The file path is invalid.",
     Arity::kMessage},
    {"FileSystemError", "zor_sdk.FileSystemError",
     "FileSystemError(message)\n--\n\n"
     "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
     "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
     Arity::kMessage},
    {"ModelDataUnalignedError", "zor_sdk.ModelDataUnalignedError",
     "ModelDataUnalignedError(message)\n--\n\nThe model data is not aligned to 64 bytes.",
     "The model data is not aligned to 64 bytes.", Arity::kMessage},
    {"ModelDownloadError", "zor_sdk.ModelDownloadError",
     "ModelDownloadError(message, details)\n--\n\nModel download error occurred.", nullptr,
     Arity::kMessageDetails},
    {"UnknownError", "zor_sdk.UnknownError",
     "UnknownError(message, error_code)\n--\n\nUnknown error code encountered.", nullptr,
     Arity::kMessageCode},
};
// Only the count is checked here, not the order.
static_assert(sizeof(kErrors) / sizeof(kErrors[0]) == static_cast<int>(ErrorKind::kCount));

// BaseException's slots are called directly for the parts of the record that the base type owns.
PyTypeObject* base_exception() { return reinterpret_cast<PyTypeObject*>(PyExc_BaseException); }

ErrorObject* as_error(PyObject* self) { return reinterpret_cast<ErrorObject*>(self); }

int error_traverse(PyObject* self, visitproc visit, void* arg) {
  ErrorObject* e = as_error(self);
  Py_VISIT(e->message);
  Py_VISIT(e->details);
  Py_VISIT(e->error_code);
  // An instance of a heap type holds its type, so it visits it; the base traverse then covers the
  // standard exception fields.
  Py_VISIT(Py_TYPE(self));
  return base_exception()->tp_traverse(self, visit, arg);
}

int error_clear(PyObject* self) {
  ErrorObject* e = as_error(self);
  Py_CLEAR(e->message);
  Py_CLEAR(e->details);
  Py_CLEAR(e->error_code);
  return base_exception()->tp_clear(self);
}

void error_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // The object is untracked first so the collector never sees it half cleared.
  PyObject_GC_UnTrack(self);
  // Reusing error_clear drops both our fields and the base record's references.
  error_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Only str and its subclasses pass; bytes and any other object raise TypeError naming the
// argument.
bool require_str(PyObject* obj, const char* arg) {
  if (PyUnicode_Check(obj)) return true;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got '%.200s'", arg,
               Py_TYPE(obj)->tp_name);
  return false;
}

// There is one initialiser per arity. Fields are set with Py_XSETREF, so calling __init__ again
// replaces the old values without leaking them.
template <Arity A>
int error_init(PyObject* self, PyObject* args, PyObject* kwds) {
  ErrorObject* e = as_error(self);
  PyObject* message = nullptr;
  PyObject* second = nullptr;
  if constexpr (A == Arity::kMessage) {
    static const char* kw[] = {"message", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", const_cast<char**>(kw), &message)) return -1;
  } else if constexpr (A == Arity::kMessageDetails) {
    static const char* kw[] = {"message", "details", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO", const_cast<char**>(kw), &message, &second))
      return -1;
  } else {
    static const char* kw[] = {"message", "error_code", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO", const_cast<char**>(kw), &message, &second))
      return -1;
  }
  // The message is checked before the second argument, so a wrong message type is reported first.
  if (!require_str(message, "message")) return -1;
  if constexpr (A == Arity::kMessageDetails) {
    if (!require_str(second, "details")) return -1;
    Py_XSETREF(e->details, Py_NewRef(second));
  } else if constexpr (A == Arity::kMessageCode) {
    std::int32_t code;
    if (!to_i32(second, "error_code", &code)) return -1;
    // The stored code is a fresh int built from the converted 32-bit value, not the object that
    // was passed in.
    Py_XSETREF(e->error_code, PyLong_FromLong(code));
    if (!e->error_code) return -1;
  }
  // Keyword arguments are withheld from the base init below, which rejects them; so an error built
  // with message="x" works but leaves its args tuple empty.
  Py_XSETREF(e->message, Py_NewRef(message));
  // The standard initialisation keeps the positional arguments as the args tuple.
  return base_exception()->tp_init(self, args, nullptr);
}

// Null means the field was never set, for example on an instance made by __new__ without __init__.
PyObject* get_field(PyObject* field) {
  if (field == nullptr) Py_RETURN_NONE;
  return Py_NewRef(field);
}

PyObject* get_message(PyObject* self, void*) { return get_field(as_error(self)->message); }
PyObject* get_details(PyObject* self, void*) { return get_field(as_error(self)->details); }
PyObject* get_error_code(PyObject* self, void*) { return get_field(as_error(self)->error_code); }

// Each table includes message, and none has a setter, so assigning to any of these attributes
// raises AttributeError.
PyGetSetDef kMessageGetset[] = {{"message", get_message, nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef kDetailsGetset[] = {{"message", get_message, nullptr, nullptr, nullptr},
                                {"details", get_details, nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef kCodeGetset[] = {{"message", get_message, nullptr, nullptr, nullptr},
                             {"error_code", get_error_code, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_error_type(PyObject* module, const ErrorInfo& info) {
  initproc init = nullptr;
  PyGetSetDef* getset = nullptr;
  switch (info.arity) {
    case Arity::kMessage:
      init = error_init<Arity::kMessage>;
      getset = kMessageGetset;
      break;
    case Arity::kMessageDetails:
      init = error_init<Arity::kMessageDetails>;
      getset = kDetailsGetset;
      break;
    case Arity::kMessageCode:
      init = error_init<Arity::kMessageCode>;
      getset = kCodeGetset;
      break;
  }
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(info.doc)},
      {Py_tp_init, reinterpret_cast<void*>(init)},
      {Py_tp_getset, getset},
      {Py_tp_traverse, reinterpret_cast<void*>(error_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(error_clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(error_dealloc)},
      {0, nullptr},
  };
  // The instance size covers the extra fields. BASETYPE lets user code subclass the errors, and
  // HAVE_GC goes with the traverse and clear slots.
  PyType_Spec spec = {info.qualified, static_cast<int>(sizeof(ErrorObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  // Using Exception as the base keeps these errors catchable by except Exception, unlike
  // EngineFault.
  return PyType_FromModuleAndSpec(module, &spec, PyExc_Exception);
}

// Maps engine status codes to table entries; any other code, 0 and 1 included, gives -1.
// ParameterFixedError, ModelDownloadError and UnknownError are never chosen here, which matches
// their null standard messages.
int kind_of_status(std::int32_t status) {
  switch (status) {
    case 2:
      return static_cast<int>(ErrorKind::kParameterOutOfRange);
    case 3:
      return static_cast<int>(ErrorKind::kNotInitialized);
    case 4:
      return static_cast<int>(ErrorKind::kAudioConfigUnsupported);
    case 5:
      return static_cast<int>(ErrorKind::kAudioConfigMismatch);
    case 6:
      return static_cast<int>(ErrorKind::kProcessingNotAllowed);
    case 7:
      return static_cast<int>(ErrorKind::kInternal);
    case 100:
      return static_cast<int>(ErrorKind::kModelInvalid);
    case 101:
      return static_cast<int>(ErrorKind::kModelVersionUnsupported);
    case 102:
      return static_cast<int>(ErrorKind::kFilePathInvalid);
    case 103:
      return static_cast<int>(ErrorKind::kFileSystem);
    case 104:
      return static_cast<int>(ErrorKind::kModelDataUnaligned);
    case 105:
      return static_cast<int>(ErrorKind::kModelTypeUnsupported);
    default:
      return -1;
  }
}

}  // namespace

// Indexes the table without a range check, so kind must be below kCount.
const char* error_name(ErrorKind kind) { return kErrors[static_cast<int>(kind)].name; }

// Stops at the first failure; the types made so far stay in st, where clear_error_types can
// release them.
int create_error_types(PyObject* module, ModuleState* st) {
  for (int i = 0; i < static_cast<int>(ErrorKind::kCount); ++i) {
    st->errors[i] = make_error_type(module, kErrors[i]);
    if (st->errors[i] == nullptr) return -1;
  }
  // EngineFault is not built from the table and has none of the extra attributes; its message is
  // the plain exception argument.
  st->internal_fault = PyErr_NewExceptionWithDoc(
      "zor_sdk.EngineFault",
      "An engine result that correct use of the engine can never produce: a bug in zor_sdk.\n\n"
      "Derives from BaseException only, so that ordinary `except Exception` handlers do not "
      "hide it.",
      PyExc_BaseException, nullptr);
  return st->internal_fault ? 0 : -1;
}

int traverse_error_types(ModuleState* st, visitproc visit, void* arg) {
  // Py_VISIT skips the null slots left by an early failure.
  for (PyObject* t : st->errors) Py_VISIT(t);
  Py_VISIT(st->internal_fault);
  return 0;
}

void clear_error_types(ModuleState* st) {
  // Py_CLEAR nulls each slot, so clearing twice does no harm.
  for (PyObject*& t : st->errors) Py_CLEAR(t);
  Py_CLEAR(st->internal_fault);
}

PyObject* raise_error(ModuleState* st, ErrorKind kind) {
  const ErrorInfo& info = kErrors[static_cast<int>(kind)];
  // Table entries that have no standard message fall back to the class name.
  PyErr_SetString(st->errors[static_cast<int>(kind)], info.message ? info.message : info.name);
  return nullptr;
}

PyObject* raise_status(ModuleState* st, std::int32_t status) {
  // Status 1 is not treated as an ordinary error here; it is raised as EngineFault.
  if (status == 1) {
    return raise_internal_fault(
        st,
        "Unexpected null-pointer error from the engine. This is a bug in the binding layer, "
        "please open an issue on GitHub for further investigation.");
  }
  const int kind = kind_of_status(status);
  if (kind >= 0) return raise_error(st, static_cast<ErrorKind>(kind));
  PyObject* type = st->errors[static_cast<int>(ErrorKind::kUnknown)];
  const std::string message = "Unknown error code: " + std::to_string(status);
  // UnknownError is instantiated explicitly so that its error_code attribute is filled. For
  // example, status 42 gives the message "Unknown error code: 42" and error_code 42. If the call
  // fails, that call's error stays set instead.
  Ref exc(PyObject_CallFunction(type, "si", message.c_str(), static_cast<int>(status)));
  if (exc) PyErr_SetObject(type, exc.get());
  return nullptr;
}

// Builds the text "`name` failed. ..." from the function name; append uses the view's size, so no
// NUL terminator is needed.
PyObject* raise_internal_fault_call(ModuleState* st, std::string_view function) {
  std::string msg = "`";
  msg.append(function);
  msg += "` failed. This is a bug, please open an issue on GitHub for further investigation.";
  return raise_internal_fault(st, msg);
}

PyObject* raise_internal_fault_check(ModuleState* st) {
  return raise_internal_fault(
      st,
      "Assertion failed: the engine call's status check failed. This is a bug, please open "
      "an issue on GitHub for further investigation.");
}

PyObject* raise_internal_fault(ModuleState* st, std::string_view message) {
  // If the message string cannot be made, the error from PyUnicode_FromStringAndSize stays set
  // instead of EngineFault.
  Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(st->internal_fault, text.get());
  return nullptr;
}

// details is kept as given in the details attribute and is also prefixed into the message. Both
// are decoded with replacement characters, so invalid UTF-8 from the downloader does not raise
// UnicodeDecodeError.
PyObject* raise_download_error(ModuleState* st, std::string_view details) {
  PyObject* type = st->errors[static_cast<int>(ErrorKind::kModelDownload)];
  std::string message = "Model download error: ";
  message.append(details);
  Ref d(PyUnicode_DecodeUTF8(details.data(), static_cast<Py_ssize_t>(details.size()), "replace"));
  Ref m(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // A failed decode or call leaves its own error set, and null is returned in every case.
  if (!d || !m) return nullptr;
  Ref exc(PyObject_CallFunctionObjArgs(type, m.get(), d.get(), nullptr));
  if (exc) PyErr_SetObject(type, exc.get());
  return nullptr;
}

}  // namespace zor::py
