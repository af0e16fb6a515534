// Processor (one engine processor for an enhancement model), ProcessorContext (the thread-safe
// handle onto its control block) and the ProcessorParameter enumeration.

#include <chrono>
#include <cstring>
#include <string>

#include "audio.h"
#include "errors.h"
#include "model.h"
#include "otel_config.h"
#include "registry.h"

namespace zor::py {
namespace {

template <typename F>
PyCFunction kw_method(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ---- ProcessorParameter -------------------------------------------------------------------

constexpr int kVoiceGain = 2;
constexpr const char* kParameterNames[] = {"Bypass", "EnhancementLevel", "VoiceGain"};

struct ParameterObject {
  PyObject_HEAD
  int value;
};

int parameter_value(PyObject* self) { return reinterpret_cast<ParameterObject*>(self)->value; }

PyObject* parameter_repr(PyObject* self) {
  return PyUnicode_FromFormat("ProcessorParameter.%s", kParameterNames[parameter_value(self)]);
}

PyObject* parameter_int(PyObject* self) { return PyLong_FromLong(parameter_value(self)); }

Py_hash_t parameter_hash(PyObject* self) { return parameter_value(self); }

PyObject* parameter_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long other_value = 0;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    other_value = parameter_value(other);
  } else if (PyLong_Check(other) && !PyBool_Check(other)) {
    int overflow = 0;
    other_value = PyLong_AsLongAndOverflow(other, &overflow);
    if (overflow != 0) other_value = -1;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const bool equal = other_value == parameter_value(self);
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

void plain_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The member's value when `obj` is a ProcessorParameter; TypeError naming the argument else.
bool parameter_argument(ModuleState* st, PyObject* obj, int* out) {
  if (!expect_type(obj, reinterpret_cast<PyTypeObject*>(st->processor_parameter_type),
                   "parameter"))
    return false;
  *out = parameter_value(obj);
  return true;
}

int create_parameter_type(PyObject* module, ModuleState* st) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Configurable parameters for audio enhancement.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(parameter_repr)},
      {Py_tp_hash, reinterpret_cast<void*>(parameter_hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(parameter_richcompare)},
      {Py_nb_int, reinterpret_cast<void*>(parameter_int)},
      {Py_nb_index, reinterpret_cast<void*>(parameter_int)},
      {0, nullptr},
  };
  PyType_Spec spec = {"zor_sdk.ProcessorParameter", sizeof(ParameterObject), 0,
                      kNoInstantiationFlags & ~Py_TPFLAGS_IMMUTABLETYPE, slots};
  PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
  if (type == nullptr) return -1;
  st->processor_parameter_type = type;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  for (int i = 0; i < 3; ++i) {
    PyObject* member = tp->tp_alloc(tp, 0);
    if (member == nullptr) return -1;
    reinterpret_cast<ParameterObject*>(member)->value = i;
    const int rc = PyObject_SetAttrString(type, kParameterNames[i], member);
    Py_DECREF(member);
    if (rc < 0) return -1;
  }
  // Members are fixed from here on.
  tp->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(tp);
  return 0;
}

// ---- ProcessorContext -----------------------------------------------------------------------

struct ContextObject {
  PyObject_HEAD
  ZorProcessorContext* handle;
};

ZorProcessorContext* context_handle(PyObject* self) {
  return reinterpret_cast<ContextObject*>(self)->handle;
}

void context_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  zor_processor_context_destroy(context_handle(self));
  tp->tp_free(self);
  Py_DECREF(tp);
}

constexpr const char kVoiceGainWarning[] = "ProcessorParameter.VoiceGain is deprecated and has no effect";

PyObject* context_get_parameter_impl(PyObject* self, PyObject* parameter) {
  ModuleState* st = state_of(self);
  int id = 0;
  if (!parameter_argument(st, parameter, &id)) return nullptr;
  if (id == kVoiceGain) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, kVoiceGainWarning, 1) < 0) return nullptr;
    return PyFloat_FromDouble(1.0);
  }
  float value = 0.0f;
  const ZorStatusCode s = zor_processor_context_get_parameter(context_handle(self), id, &value);
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  return PyFloat_FromDouble(static_cast<double>(value));
}

PyObject* context_get_parameter(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"parameter", nullptr};
  PyObject* parameter = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:get_parameter", const_cast<char**>(kw),
                                   &parameter))
    return nullptr;
  return context_get_parameter_impl(self, parameter);
}

PyObject* context_parameter(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"parameter", nullptr};
  PyObject* parameter = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:parameter", const_cast<char**>(kw), &parameter))
    return nullptr;
  if (PyErr_WarnEx(PyExc_DeprecationWarning,
                   "parameter() is deprecated, use get_parameter() instead", 1) < 0)
    return nullptr;
  return context_get_parameter_impl(self, parameter);
}

PyObject* context_set_parameter(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"parameter", "value", nullptr};
  PyObject *parameter = nullptr, *value_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:set_parameter", const_cast<char**>(kw),
                                   &parameter, &value_obj))
    return nullptr;
  ModuleState* st = state_of(self);
  int id = 0;
  if (!parameter_argument(st, parameter, &id)) return nullptr;
  // Anything float() accepts.
  const double v = PyFloat_AsDouble(value_obj);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument 'value': expected a number, got '%.200s'",
                 Py_TYPE(value_obj)->tp_name);
    return nullptr;
  }
  if (id == kVoiceGain) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, kVoiceGainWarning, 1) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  const ZorStatusCode s =
      zor_processor_context_set_parameter(context_handle(self), id, static_cast<float>(v));
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  Py_RETURN_NONE;
}

PyObject* context_reset(PyObject* self, PyObject*) {
  if (zor_processor_context_reset(context_handle(self)) != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(state_of(self), "zor_processor_context_reset");
  Py_RETURN_NONE;
}

PyObject* context_get_audio_delay(PyObject* self, PyObject*) {
  size_t delay = 0;
  if (zor_processor_context_get_audio_delay(context_handle(self), &delay) != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(state_of(self), "zor_processor_context_get_audio_delay");
  return PyLong_FromSize_t(delay);
}

constexpr const char kGetParameterDoc[] =
    "get_parameter($self, parameter)\n--\n\n"
    "Return the current value of a parameter.\n\n"
    "Callable from any thread, also while another thread processes audio.\n\n"
    "Example:\n"
    "    >>> level = context.get_parameter(ProcessorParameter.EnhancementLevel)";

constexpr const char kSetParameterDoc[] =
    "set_parameter($self, parameter, value)\n--\n\n"
    "Set a parameter; it takes effect with the next processed block.\n\n"
    "All parameters can be changed during audio processing, from any thread. Out-of-range\n"
    "values raise an error.\n\n"
    "Example:\n"
    "    >>> context.set_parameter(ProcessorParameter.EnhancementLevel, 0.8)";

PyMethodDef kContextMethods[] = {
    {"get_parameter", kw_method(context_get_parameter), METH_VARARGS | METH_KEYWORDS,
     kGetParameterDoc},
    {"set_parameter", kw_method(context_set_parameter), METH_VARARGS | METH_KEYWORDS,
     kSetParameterDoc},
    {"parameter", kw_method(context_parameter), METH_VARARGS | METH_KEYWORDS,
     "parameter($self, parameter)\n--\n\nDeprecated: Use get_parameter instead"},
    {"reset", context_reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Reset the processor: all enhancement state and buffers are cleared at the start of its\n"
     "next block. The configuration is unchanged. Real-time safe."},
    {"get_audio_delay", context_get_audio_delay, METH_NOARGS,
     "get_audio_delay($self)\n--\n\n"
     "Return the end-to-end delay of the processed audio in samples at the configured rate.\n\n"
     "Convert it with delay_ms = delay_samples * 1000 / sample_rate. For a separate VAD see\n"
     "VadContext.get_prediction_delay()."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Processor ------------------------------------------------------------------------------

struct ProcessorObject {
  PyObject_HEAD
  ZorProcessor* handle;
  bool initialized;
  BorrowFlag borrow;
};

ProcessorObject* as_processor(PyObject* self) { return reinterpret_cast<ProcessorObject*>(self); }

void processor_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  if (ZorProcessor* h = as_processor(self)->handle) {
    // Ending the session may wait for its final report.
    GilRelease unlocked;
    zor_processor_destroy(h);
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* initialize_with(PyObject* self, PyObject* config) {
  ProcessorConfigValues v;
  if (!read_processor_config(config, "config", &v)) return nullptr;
  const ZorStatusCode s = zor_processor_initialize(as_processor(self)->handle, v.sample_rate,
                                                   static_cast<size_t>(v.block_size),
                                                   v.variable_block_size ? 1 : 0);
  if (s != ZOR_STATUS_SUCCESS) return raise_status(state_of(self), s);
  as_processor(self)->initialized = true;
  Py_RETURN_NONE;
}

PyObject* processor_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"model", "config", "otel_config", nullptr};
  PyObject *model = nullptr, *config = Py_None, *otel = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OO:Processor", const_cast<char**>(kw), &model,
                                   &config, &otel))
    return nullptr;
  ModuleState* st = state_of_type(type);
  const ZorModel* model_h = nullptr;
  if (!model_handle(model, "model", &model_h)) return nullptr;
  if (config != Py_None &&
      !expect_type(config, reinterpret_cast<PyTypeObject*>(st->processor_config_type), "config"))
    return nullptr;
  OtelRecord record;
  if (!otel_record_from(st, otel, &record)) return nullptr;
  zor_set_sdk_id(3);
  ZorProcessor* handle = nullptr;
  const ZorStatusCode s = zor_processor_create(&handle, model_h, record.get());
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  if (handle == nullptr)
    return raise_internal_fault(st, "zor_processor_create returned success but a null handle.");
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    zor_processor_destroy(handle);
    return nullptr;
  }
  as_processor(self)->handle = handle;
  as_processor(self)->initialized = false;
  as_processor(self)->borrow = BorrowFlag{};
  if (config != Py_None) {
    PyObject* r = initialize_with(self, config);
    if (r == nullptr) {
      Py_DECREF(self);  // releases the engine processor
      return nullptr;
    }
    Py_DECREF(r);
  }
  return self;
}

PyObject* processor_initialize(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"config", nullptr};
  PyObject* config = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:initialize", const_cast<char**>(kw), &config))
    return nullptr;
  Borrow b(as_processor(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  return initialize_with(self, config);
}

PyObject* processor_process(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"audio", nullptr};
  PyObject* audio = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:process", const_cast<char**>(kw), &audio))
    return nullptr;
  Borrow b(as_processor(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  Ref out(audio_copy(audio, "audio"));
  if (!out) return nullptr;
  ModuleState* st = state_of(self);
  if (!as_processor(self)->initialized) return raise_error(st, ErrorKind::kNotInitialized);
  float* data = audio_data(out.get());
  const std::size_t n = audio_length(out.get());
  // A zero-length array may have no storage; the engine still needs a valid pointer.
  float empty = 0.0f;
  ZorStatusCode s;
  {
    GilRelease unlocked;
    s = zor_processor_process(as_processor(self)->handle, n == 0 ? &empty : data, n);
  }
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  return out.release();
}

PyObject* processor_get_context(PyObject* self, PyObject*) {
  Borrow b(as_processor(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  ModuleState* st = state_of(self);
  ZorProcessorContext* handle = nullptr;
  if (zor_processor_context_create(&handle, as_processor(self)->handle) != ZOR_STATUS_SUCCESS ||
      handle == nullptr)
    return raise_internal_fault_call(st, "zor_processor_context_create");
  auto* type = reinterpret_cast<PyTypeObject*>(st->processor_context_type);
  PyObject* ctx = type->tp_alloc(type, 0);
  if (ctx == nullptr) {
    zor_processor_context_destroy(handle);
    return nullptr;
  }
  reinterpret_cast<ContextObject*>(ctx)->handle = handle;
  return ctx;
}

PyObject* processor_terminate_session(PyObject* self, PyObject*) {
  Borrow b(as_processor(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  ZorStatusCode s;
  {
    GilRelease unlocked;
    s = zor_processor_terminate_session(as_processor(self)->handle);
  }
  if (s != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(state_of(self), "zor_processor_terminate_session");
  Py_RETURN_NONE;
}

constexpr const char kProcessorDoc[] =
    "Processor(model, config=None, otel_config=None)\n--\n\n"
    "High-level wrapper for the Velmora audio enhancement processor.\n\n"
    "This class gives a safe, Python-friendly interface to the underlying engine library\n"
    "and handles memory management automatically.\n\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/model.zormodel\")\n"
    "    >>> processor = Processor(model)\n"
    "    >>> config = ProcessorConfig.optimal(model)\n"
    "    >>> processor.initialize(config)\n"
    "    >>> output = processor.process(np.zeros(config.block_size, dtype=np.float32))";

constexpr const char kInitializeDoc[] =
    "initialize($self, config)\n--\n\n"
    "Configure sample rate and block size; must be called before processing any audio.\n\n"
    "For the lowest delay use the rate and block size from Model.get_optimal_sample_rate()\n"
    "and Model.get_optimal_block_size(). May be called again to reconfigure.\n\n"
    "Warning: do not call this from audio threads; it allocates memory.";

constexpr const char kTerminateDoc[] =
    "terminate_session($self)\n--\n\n"
    "Terminate the processor's telemetry session.\n\n"
    "The processor cannot process more audio afterwards. The session also ends automatically\n"
    "when the processor is destroyed.\n\n"
    "Warning: this method may block and is not real-time safe.";

PyMethodDef kProcessorMethods[] = {
    {"initialize", kw_method(processor_initialize), METH_VARARGS | METH_KEYWORDS, kInitializeDoc},
    {"process", kw_method(processor_process), METH_VARARGS | METH_KEYWORDS,
     "process($self, audio)\n--\n\n"},
    {"get_context", processor_get_context, METH_NOARGS,
     "get_context($self)\n--\n\n"
     "Create a ProcessorContext usable to control all parameters and settings of the\n"
     "processor, from any thread."},
    {"terminate_session", processor_terminate_session, METH_NOARGS, kTerminateDoc},
    {nullptr, nullptr, 0, nullptr},
};

int create_processor_types(PyObject* module, ModuleState* st) {
  if (create_parameter_type(module, st) < 0) return -1;
  PyType_Slot context_slots[] = {
      {Py_tp_doc, const_cast<char*>("Context for managing processor state and parameters.\n\n"
                                    "Created via Processor.get_context().")},
      {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc)},
      {Py_tp_methods, kContextMethods},
      {0, nullptr},
  };
  PyType_Spec context_spec = {"zor_sdk.ProcessorContext", sizeof(ContextObject), 0,
                              kNoInstantiationFlags, context_slots};
  st->processor_context_type = PyType_FromModuleAndSpec(module, &context_spec, nullptr);
  if (st->processor_context_type == nullptr) return -1;
  PyType_Slot processor_slots[] = {
      {Py_tp_doc, const_cast<char*>(kProcessorDoc)},
      {Py_tp_new, reinterpret_cast<void*>(processor_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(processor_dealloc)},
      {Py_tp_methods, kProcessorMethods},
      {0, nullptr},
  };
  PyType_Spec processor_spec = {"zor_sdk.Processor", sizeof(ProcessorObject), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, processor_slots};
  st->processor_type = PyType_FromModuleAndSpec(module, &processor_spec, nullptr);
  return st->processor_type == nullptr ? -1 : 0;
}

ZOR_REGISTER_AREA(create_processor_types);

#ifdef ZOR_TEST_HOOKS
// processor_engine_loop(processor, block, iterations): runs the bare engine call `iterations`
// times on a copy of `block` with the interpreter lock released and returns the seconds taken,
// the yardstick for the Python call's own overhead.
PyObject* hook_engine_loop(PyObject* module, PyObject* args) {
  PyObject *processor = nullptr, *block = nullptr;
  Py_ssize_t iterations = 0;
  if (!PyArg_ParseTuple(args, "OOn:processor_engine_loop", &processor, &block, &iterations))
    return nullptr;
  ModuleState* st = state_of_module(module);
  if (!expect_type(processor, reinterpret_cast<PyTypeObject*>(st->processor_type), "processor"))
    return nullptr;
  Ref original(audio_copy(block, "block"));
  Ref buf(audio_copy(block, "block"));
  if (!original || !buf) return nullptr;
  ZorProcessor* h = as_processor(processor)->handle;
  const float* src = audio_data(original.get());
  float* data = audio_data(buf.get());
  const std::size_t n = audio_length(buf.get());
  ZorStatusCode s = ZOR_STATUS_SUCCESS;
  std::chrono::duration<double> elapsed{};
  {
    GilRelease unlocked;
    const auto start = std::chrono::steady_clock::now();
    // Fresh input every call, as the Python path's copy gives it.
    for (Py_ssize_t i = 0; i < iterations && s == ZOR_STATUS_SUCCESS; ++i) {
      std::memcpy(data, src, n * sizeof(float));
      s = zor_processor_process(h, data, n);
    }
    elapsed = std::chrono::steady_clock::now() - start;
  }
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  return PyFloat_FromDouble(elapsed.count());
}

PyMethodDef kHooks[] = {
    {"processor_engine_loop", hook_engine_loop, METH_VARARGS,
     "processor_engine_loop(processor, block, iterations)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ZOR_REGISTER_TESTING_HOOKS(kHooks);
#endif  // ZOR_TEST_HOOKS

}  // namespace
}  // namespace zor::py
