// Processor (one engine processor for an enhancement model), ProcessorContext (the thread-safe
// handle onto its control block) and the ProcessorParameter enumeration.

#include "audio.h"
#include "enumeration.h"
#include "instance.h"
#include "registry.h"
#include "vad.h"

namespace zor::py {
namespace {

// ---- ProcessorParameter -------------------------------------------------------------------

constexpr int kVoiceGain = 2;
// The count 3 passed to create_enumeration must match this array, and kVoiceGain must equal the
// index of "VoiceGain" in it.
constexpr const char* kParameterNames[] = {"Bypass", "EnhancementLevel", "VoiceGain"};

// The member's value when `obj` is a ProcessorParameter; TypeError naming the argument else.
bool parameter_argument(ModuleState* st, PyObject* obj, int* out) {
  // Wraps the shared enumeration check so that the TypeError always names the argument
  // "parameter".
  return enumeration_argument(st->processor_parameter_type, obj, "parameter", out);
}

// Stores the new enumeration type in module state; on failure it returns -1 with the Python
// exception set by create_enumeration.
int create_parameter_type(PyObject* module, ModuleState* st) {
  st->processor_parameter_type =
      create_enumeration(module, "zor_sdk.ProcessorParameter",
                         "Configurable parameters for audio enhancement.", kParameterNames, 3);
  return st->processor_parameter_type == nullptr ? -1 : 0;
}

// ---- ProcessorContext -----------------------------------------------------------------------

using ContextObject = HandleObject<ZorProcessorContext>;

ZorProcessorContext* context_handle(PyObject* self) {
  return reinterpret_cast<ContextObject*>(self)->handle;
}

// Heap-type instances hold a reference to their type, so the type is read before the object is
// freed and released only afterwards.
void context_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  zor_processor_context_destroy(context_handle(self));
  tp->tp_free(self);
  Py_DECREF(tp);
}

constexpr const char kVoiceGainWarning[] =
    "ProcessorParameter.VoiceGain is deprecated and has no effect";

// Shared by get_parameter and the deprecated parameter alias. VoiceGain never reaches the engine
// and always reads as 1.0; the warning can be escalated to an exception by warning filters, hence
// the check on its result.
PyObject* context_get_parameter_impl(PyObject* self, PyObject* parameter) {
  ModuleState* st = state_of(self);
  int id = 0;
  if (!parameter_argument(st, parameter, &id)) return nullptr;
  if (id == kVoiceGain) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, kVoiceGainWarning, 1) < 0) return nullptr;
    return PyFloat_FromDouble(1.0);
  }
  float value = 0.0f;
  // Any non-success status from the getter is treated as an internal fault naming the call, unlike
  // set_parameter, which maps the status through raise_status.
  if (zor_processor_context_get_parameter(context_handle(self), id, &value) != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(st, "zor_processor_context_get_parameter");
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

// Deprecated alias of get_parameter; for VoiceGain the caller gets two DeprecationWarnings, this
// one and the one issued in the shared implementation.
PyObject* context_parameter(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"parameter", nullptr};
  PyObject* parameter = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:parameter", const_cast<char**>(kw), &parameter))
    return nullptr;
  if (PyErr_WarnEx(PyExc_DeprecationWarning, kParameterDeprecation, 1) < 0) return nullptr;
  return context_get_parameter_impl(self, parameter);
}

// The parameter is validated before the value, so when both are bad the TypeError names
// "parameter". The value is converted before the VoiceGain check, so a non-number raises even
// though VoiceGain ignores it.
PyObject* context_set_parameter(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"parameter", "value", nullptr};
  PyObject *parameter = nullptr, *value_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:set_parameter", const_cast<char**>(kw),
                                   &parameter, &value_obj))
    return nullptr;
  ModuleState* st = state_of(self);
  int id = 0;
  if (!parameter_argument(st, parameter, &id)) return nullptr;
  float v = 0.0f;
  if (!to_number_f32(value_obj, "value", &v)) return nullptr;
  if (id == kVoiceGain) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, kVoiceGainWarning, 1) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  // Engine statuses, such as one for an out-of-range value, become the matching Python exception
  // through raise_status.
  const ZorStatusCode s = zor_processor_context_set_parameter(context_handle(self), id, v);
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  Py_RETURN_NONE;
}

PyObject* context_reset(PyObject* self, PyObject*) {
  if (zor_processor_context_reset(context_handle(self)) != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(state_of(self), "zor_processor_context_reset");
  Py_RETURN_NONE;
}

// The delay is in samples; PyLong_FromSize_t cannot overflow for any size_t.
PyObject* context_get_audio_delay(PyObject* self, PyObject*) {
  size_t delay = 0;
  if (zor_processor_context_get_audio_delay(context_handle(self), &delay) != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(state_of(self), "zor_processor_context_get_audio_delay");
  return PyLong_FromSize_t(delay);
}

// The "name(...)\n--\n\n" prefix of each docstring gives CPython the text signature that
// inspect.signature reports.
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

// Lives at namespace scope because the created type keeps pointing at this table; the null entry
// ends it.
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

constexpr InstanceApi<ZorProcessor> kProcessorApi = {
    "O|OO:Processor",
    zor_processor_create,
    "zor_processor_create returned success but a null handle.",
    zor_processor_destroy,
    zor_processor_initialize,
    zor_processor_terminate_session,
    "zor_processor_terminate_session",
};

// Views self as the instance record generated for kProcessorApi, which holds the engine handle,
// the borrow flag and the initialized flag.
auto* as_processor(PyObject* self) { return as_instance<kProcessorApi>(self); }

// The audio is copied and the copy is processed in place and returned, so the caller's array is
// left untouched. The exclusive borrow stays taken while the interpreter lock is released, so
// another thread calling process, get_context or get_energy_vad_context in that window gets
// RuntimeError instead of racing on the handle.
PyObject* processor_process(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* audio = process_argument(args, kwds);
  if (audio == nullptr) return nullptr;
  Borrow b(as_processor(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  Ref out(audio_copy(audio, "audio"));
  if (!out) return nullptr;
  ModuleState* st = state_of(self);
  // Checked while the borrow is held, so a concurrent initialize cannot change it before the
  // engine call.
  if (!as_processor(self)->initialized) return raise_error(st, ErrorKind::kNotInitialized);
  float* data = audio_data(out.get());
  const std::size_t n = audio_length(out.get());
  // A zero-length array may have no storage; the engine still needs a valid pointer.
  float empty = 0.0f;
  ZorStatusCode s;
  {
    // Nothing inside may touch Python; data stays valid because out owns a reference to the copy
    // until it is released on return.
    GilRelease unlocked;
    s = zor_processor_process(as_processor(self)->handle, n == 0 ? &empty : data, n);
  }
  // On failure the copy is dropped by out's destructor.
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  return out.release();
}

// Takes only a shared borrow: any number of contexts may be created one after another, but not
// while process holds the exclusive borrow.
PyObject* processor_get_context(PyObject* self, PyObject*) {
  Borrow b(as_processor(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  ModuleState* st = state_of(self);
  ZorProcessorContext* handle = nullptr;
  // A success status with a null handle is treated as a fault as well, so a context object never
  // wraps null.
  if (zor_processor_context_create(&handle, as_processor(self)->handle) != ZOR_STATUS_SUCCESS ||
      handle == nullptr)
    return raise_internal_fault_check(st);
  // The context owns its engine handle, which context_dealloc destroys.
  return wrap_handle(st->processor_context_type, handle, zor_processor_context_destroy);
}

// Exclusive, so creating the detector context cannot overlap a process call running on another
// thread.
PyObject* processor_get_energy_vad_context(PyObject* self, PyObject*) {
  Borrow b(as_processor(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  return new_energy_vad_context(state_of(self), as_processor(self)->handle);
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
    "Raises AudioConfigUnsupportedError for a rate outside 8000 to 192000 Hz or a block size\n"
    "of 0 or above 1048576 (2**20) samples, before anything is allocated, and when memory for\n"
    "the configuration runs out; the processor is then uninitialized.\n\n"
    "Warning: do not call this from audio threads; it allocates memory.";

constexpr const char kEnergyVadContextDoc[] =
    "get_energy_vad_context($self)\n--\n\n"
    "Create an EnergyVadContext onto the processor's energy-based voice activity detector.\n\n"
    "The detector uses the enhanced signal before output mixing and updates when process()\n"
    "consumes audio. All contexts from this processor share one detector. Creating one keeps\n"
    "model inference active for the rest of the processor's life, also when enhancement is\n"
    "bypassed or the enhancement level is 0, even after every context is dropped.\n\n"
    "Warning: do not call this from audio threads; it allocates memory.";

constexpr const char kTerminateDoc[] =
    "terminate_session($self)\n--\n\n"
    "Terminate the processor's telemetry session.\n\n"
    "The processor cannot process more audio afterwards. The session also ends automatically\n"
    "when the processor is destroyed.\n\n"
    "Warning: this method may block and is not real-time safe.";

// initialize and terminate_session are the generic instance methods, instantiated with the engine
// functions listed in kProcessorApi.
PyMethodDef kProcessorMethods[] = {
    {"initialize", kw_method(instance_initialize<kProcessorApi>), METH_VARARGS | METH_KEYWORDS,
     kInitializeDoc},
    {"process", kw_method(processor_process), METH_VARARGS | METH_KEYWORDS,
     "process($self, audio)\n--\n\n"},
    {"get_context", processor_get_context, METH_NOARGS,
     "get_context($self)\n--\n\n"
     "Create a ProcessorContext usable to control all parameters and settings of the\n"
     "processor, from any thread."},
    {"get_energy_vad_context", processor_get_energy_vad_context, METH_NOARGS, kEnergyVadContextDoc},
    {"terminate_session", instance_terminate_session<kProcessorApi>, METH_NOARGS, kTerminateDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Creates the parameter enumeration, then ProcessorContext, then Processor; the first failure
// returns -1 with an exception set, and types created before it stay in module state.
int create_processor_types(PyObject* module, ModuleState* st) {
  if (create_parameter_type(module, st) < 0) return -1;
  PyType_Slot context_slots[] = {
      {Py_tp_doc, const_cast<char*>("Context for managing processor state and parameters.\n\n"
                                    "Created via Processor.get_context().")},
      {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc)},
      {Py_tp_methods, kContextMethods},
      {0, nullptr},
  };
  // The no-instantiation flags mean a ProcessorContext can only be obtained from
  // Processor.get_context.
  PyType_Spec context_spec = {"zor_sdk.ProcessorContext", sizeof(ContextObject), 0,
                              kNoInstantiationFlags, context_slots};
  st->processor_context_type = PyType_FromModuleAndSpec(module, &context_spec, nullptr);
  if (st->processor_context_type == nullptr) return -1;
  PyType_Slot processor_slots[] = {
      {Py_tp_doc, const_cast<char*>(kProcessorDoc)},
      {Py_tp_new, reinterpret_cast<void*>(instance_new<kProcessorApi>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<kProcessorApi>)},
      {Py_tp_methods, kProcessorMethods},
      {0, nullptr},
  };
  // Unlike the context, Processor has a tp_new, so Python code constructs it directly with the
  // "O|OO" arguments of kProcessorApi.
  PyType_Spec processor_spec = {"zor_sdk.Processor", sizeof(InstanceObject<ZorProcessor>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, processor_slots};
  st->processor_type = PyType_FromModuleAndSpec(module, &processor_spec, nullptr);
  return st->processor_type == nullptr ? -1 : 0;
}

// Appends create_processor_types to the area registry during static initialisation.
ZOR_REGISTER_AREA(create_processor_types);

}  // namespace
}  // namespace zor::py
