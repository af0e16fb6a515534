// Model (a loaded .zormodel file) and ProcessorConfig (the audio configuration of every
// initialize call).

#include "model.h"

#include <cstring>
#include <iterator>
#include <string>

#include "errors.h"
#include "model_download.h"
#include "registry.h"

namespace zor::py {
namespace {

// ---- Model ---------------------------------------------------------------------------------

struct ModelObject {
  // Engine model handle owned by this object and released in model_dealloc. model_from_file stores
  // it only after the engine reported success with a non-null handle.
  PyObject_HEAD ZorModel* handle;
  // Taken shared by the getters and by config_optimal for as long as they use the handle.
  BorrowFlag borrow;
};

// Plain cast, valid only for objects of the Model type. Callers are either methods of that type or
// have already type-checked the object.
ModelObject* as_model(PyObject* self) { return reinterpret_cast<ModelObject*>(self); }

// Destroys the engine model with the interpreter lock held, then frees the memory. The type
// reference is dropped last, because tp_free is reached through the type and heap-type instances
// hold a reference to it.
void model_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  zor_model_destroy(as_model(self)->handle);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Static methods are bound to the module (see add_static_methods).
// Adds `note` to the exception being raised (PEP 678); leaves the exception as it was if that
// fails.
void add_note_to_error(const std::string& note) {
  // PyErr_Fetch takes the three references and clears the error indicator, so the Python calls
  // below run with no pending exception. PyErr_Restore hands the same references back.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // A lazily stored exception may not be an instance yet; normalizing makes `value` an exception
  // object that can receive the add_note call.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    // "replace" keeps invalid UTF-8 in the engine's detail from failing the decode; each bad byte
    // becomes U+FFFD.
    Ref text(PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
    Ref r(text ? PyObject_CallMethod(value, "add_note", "O", text.get()) : nullptr);
    // An error from the decode or from add_note is discarded, so the caller's exception comes back
    // unchanged, only without the note.
    if (!r) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

// Installed as a static method bound to the module, so `module` arrives as the first argument and
// leads to the module state. Flow: parse, convert the path, reject NUL bytes, load, wrap the
// handle in a new object.
PyObject* model_from_file(PyObject* module, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"path", nullptr};
  PyObject* path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:from_file", const_cast<char**>(kw), &path))
    return nullptr;
  ModuleState* st = state_of_module(module);
  std::string p;
  if (!to_path(path, "path", &p)) return nullptr;
  // c_str() would silently end the path at an embedded NUL and the engine would open a different
  // file, so such paths are rejected before the call.
  if (p.find('\0') != std::string::npos)
    return raise_internal_fault(st,
                                "Model path contains a NUL character and cannot be passed "
                                "to the engine.");
  // The interpreter lock stays held: loading is a bounded local file read.
  ZorModel* handle = nullptr;
  const ZorStatusCode status = zor_model_create_from_file(&handle, p.c_str());
  if (status != ZOR_STATUS_SUCCESS) {
    // Copied right after the failing call, before any other code runs.
    const std::string detail = zor_model_get_last_error_detail();
    // Sets the mapped exception; its nullptr result is dropped because the note still has to be
    // attached to that exception.
    raise_status(st, status);
    // The message stays the error's fixed text; the reason (which record, what disagrees) is
    // added as a note, shown with the traceback and kept in __notes__.
    if (status == ZOR_STATUS_MODEL_INVALID && !detail.empty()) add_note_to_error(detail);
    return nullptr;
  }
  if (handle == nullptr)
    return raise_internal_fault(st,
                                "zor_model_create_from_file returned success but a null "
                                "handle. This is a bug, please open an issue on GitHub for "
                                "further investigation.");
  // tp_alloc zero-fills the object and takes a reference on the type, which model_dealloc later
  // releases.
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(st->model_type);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    // Without an object to own it, the engine handle would leak, so it is destroyed here. The
    // MemoryError set by tp_alloc stays set.
    zor_model_destroy(handle);
    return nullptr;
  }
  as_model(self)->handle = handle;
  // The borrow flag is set to its default state explicitly rather than relying on the zero-filled
  // memory.
  as_model(self)->borrow = BorrowFlag{};
  return self;
}

// The id is decoded strictly. A null id, or one that is not valid UTF-8, yields "unknown"; the
// decode error is cleared so no exception is left pending beside a successful return.
PyObject* model_get_id(PyObject* self, PyObject*) {
  Borrow b(as_model(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  const char* id = zor_model_get_id(as_model(self)->handle);
  if (id != nullptr) {
    PyObject* s = PyUnicode_DecodeUTF8(id, static_cast<Py_ssize_t>(std::strlen(id)), "strict");
    if (s != nullptr) return s;
    PyErr_Clear();
  }
  return PyUnicode_FromString("unknown");
}

PyObject* model_get_optimal_sample_rate(PyObject* self, PyObject*) {
  Borrow b(as_model(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  std::uint32_t rate = 0;
  // A valid model handle is expected always to yield a rate, so a failure here is reported as an
  // internal fault, not a user error.
  if (zor_model_get_optimal_sample_rate(as_model(self)->handle, &rate) != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(state_of(self), "zor_model_get_optimal_sample_rate");
  return PyLong_FromUnsignedLong(rate);
}

// Shared by get_optimal_block_size and config_optimal, both of which hold a shared borrow on the
// model while calling it. On any non-success status it raises the internal fault and returns
// false.
bool optimal_block_size(PyObject* self, std::uint32_t rate, std::size_t* out) {
  if (zor_model_get_optimal_block_size(as_model(self)->handle, rate, out) != ZOR_STATUS_SUCCESS) {
    raise_internal_fault_call(state_of(self), "zor_model_get_optimal_block_size");
    return false;
  }
  return true;
}

PyObject* model_get_optimal_block_size(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"sample_rate", nullptr};
  PyObject* arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:get_optimal_block_size", const_cast<char**>(kw),
                                   &arg))
    return nullptr;
  // The argument is converted before the borrow is taken, so type and range errors surface without
  // touching the model's borrow flag.
  std::uint32_t rate;
  if (!to_u32(arg, "sample_rate", &rate)) return nullptr;
  Borrow b(as_model(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  std::size_t n = 0;
  if (!optimal_block_size(self, rate, &n)) return nullptr;
  // For example, a model with a 10 ms window returns 480 at 48000 and 160 at 16000.
  return PyLong_FromSize_t(n);
}

// Casts a (self, args, kwds) function to PyCFunction through void(*)() so the differing signature
// compiles. METH_KEYWORDS makes CPython call it with three arguments.
template <typename F>
PyCFunction kw_method(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr const char kModelDoc[] =
    "High-level wrapper for a Velmora model.\n\n"
    "Model gives a safe, Python-friendly interface to the underlying library and manages\n"
    "memory automatically: the model file is released when the last object using it is gone.\n\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/model.zormodel\")\n"
    "    >>> processor = Processor(model)\n"
    "    >>> config = ProcessorConfig.optimal(model)\n"
    "    >>> processor.initialize(config)";

// The "name(args)\n--\n\n" prefix is CPython's signature marker; it becomes __text_signature__ and
// is stripped from __doc__.
constexpr const char kFromFileDoc[] =
    "from_file(path)\n--\n\n"
    "Load a model from a file.\n\n"
    "Several models can be loaded at once, for enhancement, voice activity detection or\n"
    "analysis.\n\n"
    "Args:\n"
    "    path: Path to the model file (a .zormodel file, obtainable from the Velmora artifact\n"
    "        CDN or through Model.download()). Both strings and pathlib.Path objects are\n"
    "        accepted.\n\n"
    "Returns:\n"
    "    A new Model.\n\n"
    "Raises:\n"
    "    ModelInvalidError: the file is damaged or its contents are inconsistent; a note on\n"
    "        the exception (``__notes__``) names the record and what disagrees. The network is\n"
    "        built and run once on silence before the model is returned.\n\n"
    "The file is memory-mapped, not copied: changing or truncating it in place while a Model\n"
    "made from it is alive can crash the process (SIGBUS), as with any program that maps\n"
    "files. Replace a model file by writing a new file and renaming it over the old one, as\n"
    "Model.download does.";

constexpr const char kGetIdDoc[] =
    "get_id($self)\n--\n\n"
    "Return the model identifier (\"unknown\" if the model carries none that is readable).";

constexpr const char kGetRateDoc[] =
    "get_optimal_sample_rate($self)\n--\n\n"
    "Return the model's native sample rate in Hz.\n\n"
    "A model trained at a lower rate only enhances frequencies up to its Nyquist limit (for\n"
    "example 4 kHz for an 8 kHz model). With an enhancement level below 1.0 the enhanced\n"
    "signal is blended with the original, so the full input spectrum is kept. The optimal\n"
    "block size changes with the sample rate, while the output delay stays constant when the\n"
    "optimal block size is used. For best results, match the input rate to the native rate.";

constexpr const char kGetBlockDoc[] =
    "get_optimal_block_size($self, sample_rate)\n--\n\n"
    "Return the optimal number of samples per processing call at sample_rate.\n\n"
    "This is the model's fixed time window expressed at that rate: a 10 ms window is 480\n"
    "samples at 48 kHz and 160 samples at 16 kHz. No range check is made; 0 gives 0.";

// Kept out of kModelMethods because from_file is installed by add_static_methods, not through the
// Py_tp_methods slot.
const PyMethodDef kModelFromFile = {"from_file", kw_method(model_from_file),
                                    METH_VARARGS | METH_KEYWORDS, kFromFileDoc};

// CPython walks this table up to the all-null sentinel.
PyMethodDef kModelMethods[] = {
    {"get_id", model_get_id, METH_NOARGS, kGetIdDoc},
    {"get_optimal_sample_rate", model_get_optimal_sample_rate, METH_NOARGS, kGetRateDoc},
    {"get_optimal_block_size", kw_method(model_get_optimal_block_size),
     METH_VARARGS | METH_KEYWORDS, kGetBlockDoc},
    {nullptr, nullptr, 0, nullptr},
};

// CPython hands a METH_STATIC function of a type spec a null `self`, which leaves no way to
// reach the module state. Static methods are therefore made as functions bound to the module
// (bound to the type they would pass for class methods) and installed as staticmethod objects
// after the type exists; `self` is then the module.
int add_static_methods(PyObject* type, PyObject* module, const PyMethodDef* defs,
                       std::size_t count) {
  // Used as the __module__ of each created function.
  Ref name(PyModule_GetNameObject(module));
  if (!name) return -1;
  // Entries go straight into tp_dict because setattr on an immutable type would refuse them.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  for (std::size_t i = 0; i < count; ++i) {
    // With the module as ml_self, the C function receives the module as its first argument. The
    // function object keeps a pointer to the PyMethodDef, so `defs` must outlive the type.
    Ref fn(PyCFunction_NewEx(const_cast<PyMethodDef*>(&defs[i]), module, name.get()));
    if (!fn) return -1;
    Ref sm(PyStaticMethod_New(fn.get()));
    // On failure, entries installed so far stay in the dict, and -1 propagates as a module setup
    // failure.
    if (!sm || PyDict_SetItemString(dict, defs[i].ml_name, sm.get()) < 0) return -1;
  }
  // Invalidates the type's attribute cache, since tp_dict was changed directly.
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  return 0;
}

// Model's static methods: from_file, then the download area's entries. They must outlive the
// type, hence a static table; the download area's entries are copied without their
// METH_STATIC flag, which only matters for type-spec tables.
constexpr std::size_t kMaxModelStatics = 8;
// Refilled by collect_model_statics on each type creation, always with the same entries, because
// its sources are constant tables.
PyMethodDef g_model_statics[kMaxModelStatics];

// Slot 0 holds from_file and the bound check runs before each copy, so at most 7 download entries
// fit. For example, 3 download entries give *count == 4.
int collect_model_statics(std::size_t* count) {
  std::size_t n = 0;
  g_model_statics[n++] = kModelFromFile;
  for (const PyMethodDef* m = kModelDownloadMethods; m->ml_name != nullptr; ++m) {
    if (n >= kMaxModelStatics) {
      PyErr_SetString(PyExc_SystemError, "Model static method table is too small");
      return -1;
    }
    g_model_statics[n] = *m;
    g_model_statics[n++].ml_flags &= ~METH_STATIC;
  }
  *count = n;
  return 0;
}

// ---- ProcessorConfig ------------------------------------------------------------------------

struct ConfigObject {
  // Values arrive through to_u32, to_u64 and to_bool, so they always fit their fields. No check
  // against the documented 8000 - 192000 range is made here.
  PyObject_HEAD std::uint32_t sample_rate;
  std::uint64_t block_size;
  bool variable_block_size;
  // Taken shared by read_processor_config and exclusively by the setters, so a field cannot change
  // while a read holds the flag.
  BorrowFlag borrow;
};

ConfigObject* as_config(PyObject* self) { return reinterpret_cast<ConfigObject*>(self); }

// Fields are copied from already-converted values, so only the allocation can fail.
PyObject* new_config(PyTypeObject* type, const ProcessorConfigValues& v) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  ConfigObject* c = as_config(self);
  c->sample_rate = v.sample_rate;
  c->block_size = v.block_size;
  c->variable_block_size = v.variable_block_size;
  c->borrow = BorrowFlag{};
  return self;
}

bool convert_config(PyObject* rate, PyObject* block, PyObject* variable, ProcessorConfigValues* v) {
  if (!to_u32(rate, "sample_rate", &v->sample_rate)) return false;
  if (!to_u64(block, "block_size", &v->block_size)) return false;
  // A null `variable` means the argument was omitted; the field then keeps the value that
  // ProcessorConfigValues default-initialises it to.
  return variable == nullptr || to_bool(variable, "variable_block_size", &v->variable_block_size);
}

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"sample_rate", "block_size", "variable_block_size", nullptr};
  PyObject *rate = nullptr, *block = nullptr, *variable = nullptr;
  // "OO|O" makes sample_rate and block_size required, positionally or by keyword.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:ProcessorConfig", const_cast<char**>(kw),
                                   &rate, &block, &variable))
    return nullptr;
  ProcessorConfigValues v;
  if (!convert_config(rate, block, variable, &v)) return nullptr;
  return new_config(type, v);
}

// The object owns no engine resource; only its memory and the type reference are released.
void config_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Order: check the model's type, convert the flag, take a shared borrow on the model, then settle
// the rate and then the block size. For example, optimal(model, sample_rate=16000) on a 10 ms
// model yields block_size 160, because the block size is derived from the chosen rate.
PyObject* config_optimal(PyObject* module, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"model", "sample_rate", "block_size", "variable_block_size", nullptr};
  PyObject *model = nullptr, *rate = Py_None, *block = Py_None, *variable = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOO:optimal", const_cast<char**>(kw), &model,
                                   &rate, &block, &variable))
    return nullptr;
  ModuleState* st = state_of_module(module);
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(st->processor_config_type);
  if (!expect_type(model, reinterpret_cast<PyTypeObject*>(st->model_type), "model")) return nullptr;
  ProcessorConfigValues v;
  if (variable != nullptr && !to_bool(variable, "variable_block_size", &v.variable_block_size))
    return nullptr;
  // Held until return, covering both engine reads below.
  Borrow b(as_model(model)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  if (rate == Py_None) {
    if (zor_model_get_optimal_sample_rate(as_model(model)->handle, &v.sample_rate) !=
        ZOR_STATUS_SUCCESS)
      return raise_internal_fault_call(st, "zor_model_get_optimal_sample_rate");
  } else if (!to_u32(rate, "sample_rate", &v.sample_rate)) {
    return nullptr;
  }
  // Derived at v.sample_rate, which is either the explicit rate or the native rate chosen above.
  if (block == Py_None) {
    std::size_t n = 0;
    if (!optimal_block_size(model, v.sample_rate, &n)) return nullptr;
    v.block_size = n;
  } else if (!to_u64(block, "block_size", &v.block_size)) {
    return nullptr;
  }
  return new_config(type, v);
}

// For example, "ProcessorConfig(sample_rate=48000, block_size=480, variable_block_size=false)";
// the flag prints in lowercase, unlike Python's True and False. No borrow is taken here.
PyObject* config_repr(PyObject* self) {
  ConfigObject* c = as_config(self);
  const std::string s = "ProcessorConfig(sample_rate=" + std::to_string(c->sample_rate) +
                        ", block_size=" + std::to_string(c->block_size) +
                        ", variable_block_size=" + (c->variable_block_size ? "true" : "false") +
                        ")";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The getters read the fields directly, without the borrow flag.
PyObject* get_sample_rate(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(as_config(self)->sample_rate);
}
PyObject* get_block_size(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_config(self)->block_size);
}
PyObject* get_variable(PyObject* self, void*) {
  return PyBool_FromLong(as_config(self)->variable_block_size);
}

// Stores under exclusive access; `convert` raises the argument's TypeError / OverflowError.
template <typename T, bool (*convert)(PyObject*, const char*, T*), T ConfigObject::*field>
int set_field(PyObject* self, PyObject* value, void* closure) {
  // The closure is the attribute name from kConfigGetset, used in error messages and passed to
  // `convert`.
  const char* name = static_cast<const char*>(closure);
  // A null `value` means `del config.attr`, which is refused.
  if (value == nullptr) {
    PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", name);
    return -1;
  }
  T v;
  // Converted before the exclusive borrow is taken; a failed conversion leaves the field
  // unchanged.
  if (!convert(value, name, &v)) return -1;
  Borrow b(as_config(self)->borrow, Borrow::kExclusive);
  if (!b) return -1;
  // Pointer-to-member assignment: each getset entry's template arguments select the converter and
  // the field.
  as_config(self)->*field = v;
  return 0;
}

// Each closure repeats its entry's own name for set_field's messages.
PyGetSetDef kConfigGetset[] = {
    {"sample_rate", get_sample_rate, set_field<std::uint32_t, to_u32, &ConfigObject::sample_rate>,
     "Sample rate in Hz (8000 - 192000)", const_cast<char*>("sample_rate")},
    {"block_size", get_block_size, set_field<std::uint64_t, to_u64, &ConfigObject::block_size>,
     "Number of samples provided to each processing call.\n"
     "Note that using a non-optimal block size increases latency.",
     const_cast<char*>("block_size")},
    {"variable_block_size", get_variable,
     set_field<bool, to_bool, &ConfigObject::variable_block_size>,
     "Allows calls shorter than block_size at the cost of added latency.",
     const_cast<char*>("variable_block_size")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kOptimalDoc[] =
    "optimal(model, sample_rate=None, block_size=None, variable_block_size=False)\n--\n\n"
    "Return the recommended configuration for a model.\n\n"
    "sample_rate defaults to the model's native rate and block_size to the model's optimal\n"
    "block size at that rate.\n\n"
    "Examples:\n"
    "    >>> config = ProcessorConfig.optimal(model)\n"
    "    >>> # A custom sample rate; the block size is computed for it:\n"
    "    >>> config = ProcessorConfig.optimal(model, sample_rate=44100)\n"
    "    >>> # A non-optimal block size increases latency:\n"
    "    >>> config = ProcessorConfig.optimal(model, sample_rate=48000, block_size=512)";

// Not null-terminated; add_static_methods receives the count through std::size.
const PyMethodDef kConfigStatics[] = {
    {"optimal", kw_method(config_optimal), METH_VARARGS | METH_KEYWORDS, kOptimalDoc},
};

constexpr const char kConfigDoc[] =
    "ProcessorConfig(sample_rate, block_size, variable_block_size=False)\n--\n\n"
    "Audio configuration passed to Processor.initialize(), Vad.initialize(),\n"
    "and Collector.initialize().\n\n"
    "Use ProcessorConfig.optimal() as a starting point, then adjust fields\n"
    "to match your audio stream.";

// Model statics are collected first, so g_model_statics is filled before add_static_methods reads
// it. Returns -1 with a Python error set on any failure.
int create_model_types(PyObject* module, ModuleState* st) {
  std::size_t statics = 0;
  if (collect_model_statics(&statics) < 0) return -1;
  PyType_Slot model_slots[] = {
      {Py_tp_doc, const_cast<char*>(kModelDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
      {Py_tp_methods, kModelMethods},
      {0, nullptr},
  };
  // No Py_tp_new slot is given; Model objects are made by model_from_file.
  PyType_Spec model_spec = {"zor_sdk.Model", sizeof(ModelObject), 0, kNoInstantiationFlags,
                            model_slots};
  // Tying the type to the module lets state_of and state_of_type reach the module state from the
  // type or its instances.
  st->model_type = PyType_FromModuleAndSpec(module, &model_spec, nullptr);
  if (st->model_type == nullptr ||
      add_static_methods(st->model_type, module, g_model_statics, statics) < 0)
    return -1;

  PyType_Slot config_slots[] = {
      {Py_tp_doc, const_cast<char*>(kConfigDoc)},
      {Py_tp_new, reinterpret_cast<void*>(config_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
      {Py_tp_getset, kConfigGetset},
      {0, nullptr},
  };
  PyType_Spec config_spec = {"zor_sdk.ProcessorConfig", sizeof(ConfigObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, config_slots};
  // ProcessorConfig is immutable from Python, which is why `optimal` is added through tp_dict by
  // add_static_methods.
  st->processor_config_type = PyType_FromModuleAndSpec(module, &config_spec, nullptr);
  if (st->processor_config_type == nullptr) return -1;
  return add_static_methods(st->processor_config_type, module, kConfigStatics,
                            std::size(kConfigStatics));
}

ZOR_REGISTER_AREA(create_model_types);

}  // namespace

// Used by the initialize paths. It gives the caller a copy taken under a shared borrow, so later
// attribute changes do not affect the values already read. An object for which state_of gives no
// state fails like a wrong type, with "argument 'config': expected ProcessorConfig, got '...'".
bool read_processor_config(PyObject* obj, const char* arg, ProcessorConfigValues* out) {
  ModuleState* st = state_of(obj);
  PyTypeObject* type = st ? reinterpret_cast<PyTypeObject*>(st->processor_config_type) : nullptr;
  if (type == nullptr || !PyObject_TypeCheck(obj, type)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected ProcessorConfig, got '%.200s'", arg,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  ConfigObject* c = as_config(obj);
  Borrow b(c->borrow, Borrow::kShared);
  if (!b) return false;
  *out = ProcessorConfigValues{c->sample_rate, c->block_size, c->variable_block_size};
  return true;
}

// Returns the handle without taking the model's borrow flag. The type check mirrors
// read_processor_config, so a null state and a foreign type both raise TypeError.
bool model_handle(PyObject* obj, const char* arg, const ZorModel** out) {
  ModuleState* st = state_of(obj);
  PyTypeObject* type = st ? reinterpret_cast<PyTypeObject*>(st->model_type) : nullptr;
  if (type == nullptr || !PyObject_TypeCheck(obj, type)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected Model, got '%.200s'", arg,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  *out = as_model(obj)->handle;
  return true;
}

}  // namespace zor::py
