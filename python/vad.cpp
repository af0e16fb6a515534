// Voice activity detection: Vad (one engine VAD for a dedicated VAD model), VadContext (the
// thread-safe handle onto its detector), EnergyVadContext (the handle onto an enhancement
// processor's energy detector) and the VadParameter enumeration.

#include "vad.h"

#include "audio.h"
#include "enumeration.h"
#include "instance.h"
#include "registry.h"

namespace zor::py {
namespace {

// ---- VadParameter ---------------------------------------------------------------------------

constexpr const char* kParameterNames[] = {"SpeechHoldDuration", "Sensitivity",
                                           "MinimumSpeechDuration"};

// ---- Contexts -------------------------------------------------------------------------------

// The engine functions of one kind of detector context. Both kinds read and write their
// detector's shared record; they differ in the sensitivity range (checked by the engine) and
// in what they publish.
template <typename Handle>
struct DetectorApi {
  using HandleType = Handle;
  // Frees the handle; called once from detector_dealloc when the Python object dies.
  void (*destroy)(Handle*);
  ZorStatusCode (*get_parameter)(const Handle*, ZorVadParameter, float*);
  // Name passed to raise_internal_fault_call when get_parameter fails; the other *_name fields
  // serve reset and get_prediction_delay the same way.
  const char* get_parameter_name;
  // Its status is surfaced to Python as is, so range errors found by the engine reach the caller.
  ZorStatusCode (*set_parameter)(const Handle*, ZorVadParameter, float);
  ZorStatusCode (*is_speech_detected)(const Handle*, std::uint8_t*);
  ZorStatusCode (*reset)(const Handle*);
  const char* reset_name;
  // Reports the detector's delay in samples through its out parameter.
  ZorStatusCode (*get_prediction_delay)(const Handle*, std::size_t*);
  const char* get_prediction_delay_name;
};

// Both tables are constexpr objects with static storage, which lets them be template arguments of
// the `const auto&` helpers below, giving one instantiation per detector kind.
constexpr DetectorApi<ZorVadContext> kVadContextApi = {
    zor_vad_context_destroy,
    zor_vad_context_get_parameter,
    "zor_vad_context_get_parameter",
    zor_vad_context_set_parameter,
    zor_vad_context_is_speech_detected,
    zor_vad_context_reset,
    "zor_vad_context_reset",
    zor_vad_context_get_prediction_delay,
    "zor_vad_context_get_prediction_delay",
};

constexpr DetectorApi<ZorEnergyVadContext> kEnergyContextApi = {
    zor_energy_vad_context_destroy,
    zor_energy_vad_context_get_parameter,
    "zor_energy_vad_context_get_parameter",
    zor_energy_vad_context_set_parameter,
    zor_energy_vad_context_is_speech_detected,
    zor_energy_vad_context_reset,
    "zor_energy_vad_context_reset",
    zor_energy_vad_context_get_prediction_delay,
    "zor_energy_vad_context_get_prediction_delay",
};

// Casts self to the HandleObject of the table's handle type; self must be an instance of the type
// whose slots were built with the same table.
template <const auto& Api>
auto* detector_handle(PyObject* self) {
  using Handle = typename std::remove_cvref_t<decltype(Api)>::HandleType;
  return reinterpret_cast<HandleObject<Handle>*>(self)->handle;
}

// The type is read before tp_free, since self is gone afterwards, and decref'd last because each
// instance of a heap type holds a reference to it.
template <const auto& Api>
void detector_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  Api.destroy(detector_handle<Api>(self));
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The format string only changes the function name shown in argument errors, letting get_parameter
// and parameter share the parsing.
bool parse_parameter(PyObject* args, PyObject* kwds, const char* format, PyObject** parameter) {
  static const char* kw[] = {"parameter", nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kw), parameter) != 0;
}

template <const auto& Api>
PyObject* get_parameter_of(PyObject* self, PyObject* parameter) {
  ModuleState* st = state_of(self);
  int id = 0;
  // The VadParameter member is turned into its integer id here; anything that fails to convert
  // returns before the engine is called.
  if (!enumeration_argument(st->vad_parameter_type, parameter, "parameter", &id)) return nullptr;
  float value = 0.0f;
  // A failing engine read is not treated as a user error: it raises an internal fault naming the
  // engine function.
  if (Api.get_parameter(detector_handle<Api>(self), id, &value) != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(st, Api.get_parameter_name);
  return PyFloat_FromDouble(static_cast<double>(value));
}

template <const auto& Api>
PyObject* detector_get_parameter(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* parameter = nullptr;
  if (!parse_parameter(args, kwds, "O:get_parameter", &parameter)) return nullptr;
  return get_parameter_of<Api>(self, parameter);
}

template <const auto& Api>
PyObject* detector_parameter(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* parameter = nullptr;
  if (!parse_parameter(args, kwds, "O:parameter", &parameter)) return nullptr;
  // The warning is emitted after argument parsing; a filter that turns it into an error makes the
  // call raise instead of returning the value.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, kParameterDeprecation, 1) < 0) return nullptr;
  return get_parameter_of<Api>(self, parameter);
}

template <const auto& Api>
PyObject* detector_set_parameter(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"parameter", "value", nullptr};
  PyObject *parameter = nullptr, *value_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:set_parameter", const_cast<char**>(kw),
                                   &parameter, &value_obj))
    return nullptr;
  ModuleState* st = state_of(self);
  int id = 0;
  if (!enumeration_argument(st->vad_parameter_type, parameter, "parameter", &id)) return nullptr;
  float value = 0.0f;
  if (!to_number_f32(value_obj, "value", &value)) return nullptr;
  // Unlike the getters, an engine failure here maps through raise_status, so a value outside the
  // range, such as sensitivity 2.0 on a VadContext whose range is 0.0 to 1.0, raises
  // ParameterOutOfRangeError as the docstring states.
  const ZorStatusCode s = Api.set_parameter(detector_handle<Api>(self), id, value);
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  Py_RETURN_NONE;
}

template <const auto& Api>
PyObject* detector_is_speech_detected(PyObject* self, PyObject*) {
  std::uint8_t speech = 0;
  // The engine writes a byte; any non-zero value means speech.
  if (Api.is_speech_detected(detector_handle<Api>(self), &speech) != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_check(state_of(self));
  return PyBool_FromLong(speech != 0);
}

template <const auto& Api>
PyObject* detector_reset(PyObject* self, PyObject*) {
  if (Api.reset(detector_handle<Api>(self)) != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(state_of(self), Api.reset_name);
  Py_RETURN_NONE;
}

template <const auto& Api>
PyObject* detector_get_prediction_delay(PyObject* self, PyObject*) {
  std::size_t delay = 0;
  if (Api.get_prediction_delay(detector_handle<Api>(self), &delay) != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(state_of(self), Api.get_prediction_delay_name);
  return PyLong_FromSize_t(delay);
}

// Only VadContext has a raw probability, so this calls the engine directly rather than through a
// DetectorApi table.
PyObject* vad_context_raw_probability(PyObject* self, PyObject*) {
  float p = 0.0f;
  if (zor_vad_context_get_raw_probability(detector_handle<kVadContextApi>(self), &p) !=
      ZOR_STATUS_SUCCESS)
    return raise_internal_fault_check(state_of(self));
  return PyFloat_FromDouble(static_cast<double>(p));
}

// Both method tables end with the all-null sentinel Python requires; their set_parameter docs give
// the different sensitivity ranges.
PyMethodDef kVadContextMethods[] = {
    {"is_speech_detected", detector_is_speech_detected<kVadContextApi>, METH_NOARGS,
     "is_speech_detected($self)\n--\n\n"
     "Return whether speech is detected: the post-processed decision of the VAD.\n\n"
     "The decision lags the input by get_prediction_delay() samples and does not update\n"
     "while the VAD is not being processed."},
    {"raw_vad_probability", vad_context_raw_probability, METH_NOARGS,
     "raw_vad_probability($self)\n--\n\n"
     "Return the model's raw speech probability, without post-processing.\n\n"
     "It lags the input by get_prediction_delay() samples, as the decision does."},
    {"set_parameter", kw_method(detector_set_parameter<kVadContextApi>),
     METH_VARARGS | METH_KEYWORDS,
     "set_parameter($self, parameter, value)\n--\n\n"
     "Modifies a VAD parameter.\n\n"
     "Sensitivity ranges from 0.0 to 1.0 (the threshold on the speech probability);\n"
     "SpeechHoldDuration from 0.0 to the model's maximum and MinimumSpeechDuration from 0.0\n"
     "to 1.0, in seconds. Out-of-range values raise ParameterOutOfRangeError and leave the\n"
     "previous value in effect. Callable from any thread while audio is being processed."},
    {"get_parameter", kw_method(detector_get_parameter<kVadContextApi>),
     METH_VARARGS | METH_KEYWORDS,
     "get_parameter($self, parameter)\n--\n\n"
     "Retrieves the current value of a VAD parameter."},
    {"parameter", kw_method(detector_parameter<kVadContextApi>), METH_VARARGS | METH_KEYWORDS,
     "parameter($self, parameter)\n--\n\nDeprecated: Use get_parameter instead."},
    {"get_prediction_delay", detector_get_prediction_delay<kVadContextApi>, METH_NOARGS,
     "get_prediction_delay($self)\n--\n\n"
     "Return the total prediction delay in samples: input reblocking, model processing and\n"
     "buffering for the current configuration.\n\n"
     "The delay is not applied to any audio (Vad.process leaves its input untouched) and is\n"
     "independent of ProcessorContext.get_audio_delay()."},
    {"reset", detector_reset<kVadContextApi>, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Clear the VAD's internal state and published predictions.\n\n"
     "The VAD stays initialised; right afterwards is_speech_detected() is False and\n"
     "raw_vad_probability() is 0.0. Parameters are kept."},
    {nullptr, nullptr, 0, nullptr},
};

// The energy context lacks raw_vad_probability and the deprecated parameter method that VadContext
// has.
PyMethodDef kEnergyContextMethods[] = {
    {"is_speech_detected", detector_is_speech_detected<kEnergyContextApi>, METH_NOARGS,
     "is_speech_detected($self)\n--\n\n"
     "Return whether speech is detected.\n\n"
     "False before any processing and after reset(); updates as the processor processes\n"
     "audio, lagging the input by get_prediction_delay() samples."},
    {"set_parameter", kw_method(detector_set_parameter<kEnergyContextApi>),
     METH_VARARGS | METH_KEYWORDS,
     "set_parameter($self, parameter, value)\n--\n\n"
     "Set an energy VAD parameter; it takes effect with the next processed block.\n\n"
     "Parameters can be changed from any thread during processing. Sensitivity ranges from\n"
     "1.0 to 15.0 (the energy threshold is 10 to the power of minus the sensitivity, so\n"
     "higher values detect quieter speech). Out-of-range values raise\n"
     "ParameterOutOfRangeError.\n\n"
     "Example:\n"
     "    >>> context.set_parameter(VadParameter.Sensitivity, 6.0)\n"
     "    >>> context.set_parameter(VadParameter.SpeechHoldDuration, 0.08)"},
    {"get_parameter", kw_method(detector_get_parameter<kEnergyContextApi>),
     METH_VARARGS | METH_KEYWORDS,
     "get_parameter($self, parameter)\n--\n\n"
     "Return an energy VAD parameter's current value."},
    {"get_prediction_delay", detector_get_prediction_delay<kEnergyContextApi>, METH_NOARGS,
     "get_prediction_delay($self)\n--\n\n"
     "Return the prediction delay in samples: input reblocking, STFT and model processing.\n\n"
     "It equals the processor's ProcessorContext.get_audio_delay(); hold and minimum\n"
     "durations add decision latency that is not included. Before initialisation it is\n"
     "computed for the model's optimal block size at its native rate, afterwards for the\n"
     "configured block size in samples at the configured rate."},
    {"reset", detector_reset<kEnergyContextApi>, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Clear the energy VAD's state and prediction; the decision becomes False.\n\n"
     "Parameters are kept and the processor itself is not reset (ProcessorContext.reset()\n"
     "resets the energy VAD too). Real-time safe."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Vad ------------------------------------------------------------------------------------

constexpr InstanceApi<ZorVad> kVadApi = {
    "O|OO:Vad",
    zor_vad_create,
    "zor_vad_create returned success but a null handle.",
    zor_vad_destroy,
    zor_vad_initialize,
    zor_vad_terminate_session,
    "zor_vad_terminate_session",
};

// Valid only on Vad instances; used by the Vad methods below.
auto* as_vad(PyObject* self) { return as_instance<kVadApi>(self); }

// Parses the audio argument, then takes an exclusive borrow of the Vad, so a conflicting borrow
// makes this call raise rather than run alongside; the borrow is released when b leaves scope.
PyObject* vad_process(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* audio = process_argument(args, kwds);
  if (audio == nullptr) return nullptr;
  Borrow b(as_vad(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  AudioView view;
  // The audio is converted before the initialisation check, so a bad array raises its own error
  // even on an uninitialised Vad.
  if (!audio_view(audio, "audio", &view)) return nullptr;
  ModuleState* st = state_of(self);
  // Processing before initialize() raises NotInitialized; the borrow taken above is dropped on
  // this return.
  if (!as_vad(self)->initialized) return raise_error(st, ErrorKind::kNotInitialized);
  // The handle is read while the GIL is held, for use inside the unlocked lambda.
  ZorVad* handle = as_vad(self)->handle;
  // The engine copies the block into its own buffer, so a contiguous array is read in place;
  // the argument keeps it alive while the lock is released.
  ZorStatusCode s = ZOR_STATUS_SUCCESS;
  // False means reading the samples failed with an exception set; the engine status is stored in s
  // and mapped only after the GIL is back.
  if (!read_samples_unlocked(view, [&](const float* samples, std::size_t n) {
        s = zor_vad_process(handle, samples, n);
      }))
    return nullptr;
  // Engine statuses, such as a block longer than the configured size (AudioConfigMismatchError per
  // the docstring), are raised here.
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  Py_RETURN_NONE;
}

// A shared borrow guards the handle read, so get_context fails instead of overlapping an exclusive
// borrow held by process().
PyObject* vad_get_context(PyObject* self, PyObject*) {
  Borrow b(as_vad(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  return new_vad_context(state_of(self), as_vad(self)->handle);
}

// The first line, ending in `--`, is the text signature Python reads for introspection; the same
// pattern runs through every docstring here.
constexpr const char kVadDoc[] =
    "Vad(model, config=None, otel_config=None)\n--\n\n"
    "Voice activity detector backed by a dedicated VAD model.\n\n"
    "Feed mono audio to process() and read predictions through get_context(). The audio is\n"
    "not modified: processing only updates the detector's prediction. When enhancement and\n"
    "VAD run together, feed the VAD the original input audio, not the enhanced output of\n"
    "Processor.process(): run both on the same block instead of chaining them. For an\n"
    "enhancement model use Processor.get_energy_vad_context() instead.\n\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/vad.zormodel\")\n"
    "    >>> config = ProcessorConfig.optimal(model)\n"
    "    >>> vad = Vad(model, config)\n"
    "    >>> context = vad.get_context()\n"
    "    >>> vad.process(np.zeros(config.block_size, dtype=np.float32))\n"
    "    >>> speech = context.is_speech_detected()";

// Vad gets its initialize and terminate_session from the shared instance templates parameterised
// by kVadApi.
PyMethodDef kVadMethods[] = {
    {"initialize", kw_method(instance_initialize<kVadApi>), METH_VARARGS | METH_KEYWORDS,
     "initialize($self, config)\n--\n\n"
     "Configure the VAD for a sample rate and block size; must be called before processing.\n\n"
     "For the most frequent prediction updates use ProcessorConfig.optimal(model). May be\n"
     "called again to reconfigure.\n\n"
     "Raises AudioConfigUnsupportedError as Processor.initialize does, for block sizes above\n"
     "1048576 (2**20) samples too.\n\n"
     "Warning: this allocates memory and is not real-time safe."},
    {"process", kw_method(vad_process), METH_VARARGS | METH_KEYWORDS,
     "process($self, audio)\n--\n\n"
     "Run the detector on one block of mono audio; the audio is not modified.\n\n"
     "Read the updated prediction through a VadContext. A block longer than the configured\n"
     "block size raises AudioConfigMismatchError."},
    {"get_context", vad_get_context, METH_NOARGS,
     "get_context($self)\n--\n\nReturns a context for reading predictions and controlling the "
     "VAD."},
    {"terminate_session", instance_terminate_session<kVadApi>, METH_NOARGS,
     "terminate_session($self)\n--\n\n"
     "Terminate the VAD's telemetry session.\n\n"
     "The VAD cannot process more audio afterwards. The session also ends automatically when\n"
     "the VAD is destroyed.\n\n"
     "Warning: this method may block and is not real-time safe."},
    {nullptr, nullptr, 0, nullptr},
};

// Explains that the first context switches detection on permanently, which is why creating a
// context has effects beyond the returned object.
constexpr const char kEnergyContextDoc[] =
    "Context for an enhancement processor's energy-based voice activity detector.\n\n"
    "Creating the first context switches the processor's energy detection on permanently:\n"
    "from then on model inference keeps running even when enhancement is bypassed or the\n"
    "enhancement level is 0, until the processor is destroyed, even if every context is\n"
    "dropped. A context remains usable after the processor is destroyed but receives no new\n"
    "predictions; destroying a context neither destroys the processor nor disables\n"
    "detection. Contexts from one processor share a detector and can be used from any thread.\n\n"
    "Example:\n"
    "    >>> context = processor.get_energy_vad_context()\n"
    "    >>> context.set_parameter(VadParameter.Sensitivity, 6.0)\n"
    "    >>> output = processor.process(block)\n"
    "    >>> speech = context.is_speech_detected()";

// VadParameter is created first because the get_parameter and set_parameter methods look it up in
// the module state; any failure returns -1 at once, leaving the types made so far in `st`.
int create_vad_types(PyObject* module, ModuleState* st) {
  st->vad_parameter_type = create_enumeration(
      module, "zor_sdk.VadParameter", "Configurable parameters for voice activity detection.",
      kParameterNames, 3);
  if (st->vad_parameter_type == nullptr) return -1;

  // No Py_tp_new slot: EnergyVadContext objects come only from new_energy_vad_context.
  PyType_Slot energy_slots[] = {
      {Py_tp_doc, const_cast<char*>(kEnergyContextDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(detector_dealloc<kEnergyContextApi>)},
      {Py_tp_methods, kEnergyContextMethods},
      {0, nullptr},
  };
  // The basic size is the HandleObject that detector_handle casts to.
  PyType_Spec energy_spec = {"zor_sdk.EnergyVadContext", sizeof(HandleObject<ZorEnergyVadContext>),
                             0, kNoInstantiationFlags, energy_slots};
  st->energy_vad_context_type = PyType_FromModuleAndSpec(module, &energy_spec, nullptr);
  if (st->energy_vad_context_type == nullptr) return -1;

  // The VadContext docstring is inline; its objects come only from new_vad_context.
  PyType_Slot context_slots[] = {
      {Py_tp_doc, const_cast<char*>(
                      "Thread-safe context for a Vad.\n\n"
                      "Contexts created by the same Vad reference the same detector. They can be "
                      "used from any\nthread while audio is being processed elsewhere.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(detector_dealloc<kVadContextApi>)},
      {Py_tp_methods, kVadContextMethods},
      {0, nullptr},
  };
  PyType_Spec context_spec = {"zor_sdk.VadContext", sizeof(HandleObject<ZorVadContext>), 0,
                              kNoInstantiationFlags, context_slots};
  st->vad_context_type = PyType_FromModuleAndSpec(module, &context_spec, nullptr);
  if (st->vad_context_type == nullptr) return -1;

  PyType_Slot vad_slots[] = {
      {Py_tp_doc, const_cast<char*>(kVadDoc)},
      {Py_tp_new, reinterpret_cast<void*>(instance_new<kVadApi>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<kVadApi>)},
      {Py_tp_methods, kVadMethods},
      {0, nullptr},
  };
  // Vad alone has a constructor, instance_new driven by kVadApi's `O|OO:Vad` format for model,
  // config and otel_config.
  PyType_Spec vad_spec = {"zor_sdk.Vad", sizeof(InstanceObject<ZorVad>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, vad_slots};
  st->vad_type = PyType_FromModuleAndSpec(module, &vad_spec, nullptr);
  return st->vad_type == nullptr ? -1 : 0;
}

// Registers create_vad_types through ZOR_REGISTER_AREA, so the types in st exist only once that
// area function has run.
ZOR_REGISTER_AREA(create_vad_types);

}  // namespace

// A success status with a null handle is treated as an internal fault too; on success the handle
// and its destroy function go to wrap_handle.
PyObject* new_energy_vad_context(ModuleState* st, const ZorProcessor* processor) {
  ZorEnergyVadContext* handle = nullptr;
  if (zor_energy_vad_context_create(&handle, processor) != ZOR_STATUS_SUCCESS || handle == nullptr)
    return raise_internal_fault_check(st);
  return wrap_handle(st->energy_vad_context_type, handle, zor_energy_vad_context_destroy);
}

// Called from vad_get_context under a shared borrow; the null-handle check matches
// new_energy_vad_context.
PyObject* new_vad_context(ModuleState* st, const ZorVad* vad) {
  ZorVadContext* handle = nullptr;
  if (zor_vad_context_create(&handle, vad) != ZOR_STATUS_SUCCESS || handle == nullptr)
    return raise_internal_fault_check(st);
  return wrap_handle(st->vad_context_type, handle, zor_vad_context_destroy);
}

}  // namespace zor::py
