// ProcessorAsync and VadAsync: the processor and the model VAD for asyncio programs.
//
// One operation goes: the calling thread converts the arguments and creates the future; the
// background runtime queues it on the instance lock; once granted, one job runs the engine call
// on the processing pool, sends its outcome back to the runtime and unlocks; the runtime takes
// the interpreter lock, completes the future through the loop's call_soon_threadsafe in the
// caller's context and drops the operation's Python objects.
//
// Nothing between the call and the completion needs the interpreter lock. That matters twice:
// pool threads never contend for it, and a synchronous caller that blocks on the instance lock
// with the interpreter lock held (get_context, the constructors) cannot stall the operations
// queued before it.

#include "async_wrappers.h"

#include <asio/post.hpp>

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "audio.h"
#include "errors.h"
#include "instance.h"
#include "model.h"
#include "otel_config.h"
#include "registry.h"
#include "vad.h"

namespace zor::py {
namespace {

constexpr const char kPoolFault[] = "failed to build zor thread pool";
constexpr const char kNoOutcomeFault[] =
    "the processing job ended without an outcome. This is a bug, please open an issue on "
    "GitHub for further investigation.";
constexpr const char kShutDown[] = "The zor_sdk background runtime has been shut down";

// ---- Completing a future on its loop --------------------------------------------------------

// Runs on the loop's thread: completes the future unless it is done already (cancelled).
PyObject* resolve_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "_resolve expects (future, ok, value)");
    return nullptr;
  }
  Ref done(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  const int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done) Py_RETURN_NONE;
  return PyObject_CallMethod(args[0], args[1] == Py_True ? "set_result" : "set_exception", "O",
                             args[2]);
}

PyMethodDef kResolveDef = {
    "_resolve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resolve_future)),
    METH_FASTCALL, "_resolve(future, ok, value)\n--\n\n"};

// Taking the interpreter lock on a runtime thread. The thread keeps one thread state for its whole
// life instead of creating and destroying one per completion; the states of the joined threads
// go with the interpreter.
class RuntimeGil {
 public:
  RuntimeGil() {
    thread_local bool adopted = false;
    if (!adopted) {
      adopted = true;
      PyGILState_Ensure();
      PyEval_SaveThread();
    }
    state_ = PyGILState_Ensure();
  }
  ~RuntimeGil() { PyGILState_Release(state_); }
  RuntimeGil(const RuntimeGil&) = delete;
  RuntimeGil& operator=(const RuntimeGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// ---- One operation --------------------------------------------------------------------------

enum class OpKind { kInitialize, kProcess, kTerminate };

struct Outcome {
  enum Kind { kNone, kSuccess, kStatus, kNotInitialized, kTerminateFault } kind = kNone;
  ZorStatusCode status = ZOR_STATUS_SUCCESS;
};

class Operation final : public AsyncLock::Waiter, public std::enable_shared_from_this<Operation> {
 public:
  Operation(OpKind kind, std::shared_ptr<AsyncCore> core, std::shared_ptr<Runtime> rt,
            ProcessingPool* pool)
      : kind_(kind), core_(std::move(core)), rt_(std::move(rt)), pool_(pool) {}

  // Normally empty by now (released on the runtime thread). An operation dropped any other way
  // (an allocation failure while posting) gives its objects back here.
  ~Operation() override {
    if (!type_ && !loop_ && !future_ && !context_ && !audio_) return;
    if (!Py_IsInitialized()) {
      (void)type_.release(), (void)loop_.release(), (void)future_.release();
      (void)context_.release(), (void)audio_.release();
      return;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    clear_python();
    PyGILState_Release(gil);
  }

  // With the interpreter lock held, before start().
  void capture(PyObject* type, Ref loop, Ref future, Ref context, Ref audio,
               const ProcessorConfigValues& config) {
    type_ = Ref::borrow(type);
    loop_ = std::move(loop);
    future_ = std::move(future);
    context_ = std::move(context);
    audio_ = std::move(audio);
    config_ = config;
    if (audio_) {
      data_ = audio_data(audio_.get());
      length_ = audio_length(audio_.get());
    }
  }

  // Queues the operation on the instance lock. Called on the caller's thread: acquiring never
  // blocks, and a free lock submits the job straight to the pool, which spares the round trip
  // through a runtime thread on every call.
  void start() { core_->lock.acquire(shared_from_this()); }

  // The future's done callback saw it cancelled (loop thread, interpreter lock held). An
  // operation still waiting for the lock is abandoned; a submitted job runs on.
  void cancel() {
    cancelled.store(true, std::memory_order_release);
    try {
      asio::post(rt_->io(), [self = shared_from_this()] {
        if (self->core_->lock.withdraw(self.get())) self->release_python();
      });
    } catch (...) {
      // Without memory for the early withdrawal, the hand-over still skips the operation.
    }
  }

  // The instance lock is held for this operation from here until its job has finished.
  void granted() override {
    if (cancelled.load(std::memory_order_acquire)) {
      core_->lock.unlock();
      abandoned();
      return;
    }
    try {
      pool_->submit([channel = std::make_shared<Channel>(shared_from_this())] { channel->run(); });
    } catch (...) {
      // The job never made it into the pool; its channel reported that on destruction.
    }
  }

  void abandoned() override {
    try {
      asio::post(rt_->io(), [self = shared_from_this()] { self->release_python(); });
    } catch (...) {
      // The objects then go with the operation itself.
    }
  }

 private:
  // The pool job's end of the one-shot channel back to the runtime. A job destroyed without
  // sending (dropped by a closed pool, or died) closes the channel empty, so the operation
  // still completes, and the instance lock is released either way.
  class Channel {
   public:
    explicit Channel(std::shared_ptr<Operation> op) : op_(std::move(op)) {}
    ~Channel() {
      if (op_) send(Outcome{});
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void run() {
      Outcome outcome;
      try {
        outcome = op_->perform();
      } catch (...) {
        return;  // closes empty
      }
      send(outcome);
    }

   private:
    void send(Outcome outcome) {
      std::shared_ptr<Operation> op = std::move(op_);
      std::shared_ptr<AsyncCore> core = op->core_;
      try {
        asio::post(op->rt_->io(), [op, outcome] { op->complete(outcome); });
      } catch (...) {
      }
      core->lock.unlock();
    }

    std::shared_ptr<Operation> op_;
  };

  // The single engine call, on a pool thread, without the interpreter lock.
  Outcome perform() {
    AsyncCore& c = *core_;
    switch (kind_) {
      case OpKind::kInitialize: {
        const ZorStatusCode s = c.api->initialize(c.handle, config_.sample_rate,
                                                  static_cast<std::size_t>(config_.block_size),
                                                  config_.variable_block_size ? 1 : 0);
        if (s != ZOR_STATUS_SUCCESS) return {Outcome::kStatus, s};
        c.initialized = true;
        return {Outcome::kSuccess};
      }
      case OpKind::kProcess: {
        if (!c.initialized) return {Outcome::kNotInitialized};
        // A zero-length array may have no storage; the engine still needs a valid pointer.
        float empty = 0.0f;
        const ZorStatusCode s = c.api->process(c.handle, length_ == 0 ? &empty : data_, length_);
        if (s != ZOR_STATUS_SUCCESS) return {Outcome::kStatus, s};
        return {Outcome::kSuccess};
      }
      case OpKind::kTerminate:
        if (c.api->terminate_session(c.handle) != ZOR_STATUS_SUCCESS)
          return {Outcome::kTerminateFault};
        return {Outcome::kSuccess};
    }
    return {};
  }

  // On the runtime thread.
  void complete(Outcome outcome) {
    RuntimeGil gil;
    if (future_ && !cancelled.load(std::memory_order_acquire)) resolve(outcome);
    clear_python();
  }

  void release_python() {
    RuntimeGil gil;
    clear_python();
  }

  // With the interpreter lock held.
  void resolve(Outcome outcome) {
    ModuleState* st = state_of_type(reinterpret_cast<PyTypeObject*>(type_.get()));
    Ref value;
    bool ok = outcome.kind == Outcome::kSuccess;
    if (ok) {
      value = kind_ == OpKind::kProcess && core_->api->returns_audio ? Ref::borrow(audio_.get())
                                                                     : Ref::borrow(Py_None);
    } else {
      switch (outcome.kind) {
        case Outcome::kStatus:
          raise_status(st, outcome.status);
          break;
        case Outcome::kNotInitialized:
          raise_error(st, ErrorKind::kNotInitialized);
          break;
        case Outcome::kTerminateFault:
          raise_internal_fault_call(st, core_->api->terminate_session_name);
          break;
        default:
          raise_internal_fault(st, kNoOutcomeFault);
          break;
      }
      PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
      PyErr_Fetch(&type, &exc, &tb);
      PyErr_NormalizeException(&type, &exc, &tb);
      Ref t(type), b(tb);
      value = Ref(exc);
    }
    if (!value) {
      PyErr_Clear();
      return;
    }
    Ref resolve_fn(PyCFunction_New(&kResolveDef, nullptr));
    Ref name(PyUnicode_InternFromString("call_soon_threadsafe"));
    Ref kwnames(Py_BuildValue("(s)", "context"));
    Ref r;
    if (resolve_fn && name && kwnames) {
      PyObject* call[] = {loop_.get(), resolve_fn.get(), future_.get(), ok ? Py_True : Py_False,
                          value.get(), context_.get()};
      r = Ref(PyObject_VectorcallMethod(name.get(), call, 5, kwnames.get()));
    }
    // A closed loop has nobody left to tell.
    if (!r) PyErr_Clear();
  }

  void clear_python() {
    audio_ = Ref();
    context_ = Ref();
    future_ = Ref();
    loop_ = Ref();
    type_ = Ref();
  }

  const OpKind kind_;
  const std::shared_ptr<AsyncCore> core_;
  const std::shared_ptr<Runtime> rt_;
  ProcessingPool* const pool_;
  ProcessorConfigValues config_;
  float* data_ = nullptr;  // the owned copy inside audio_
  std::size_t length_ = 0;
  // Touched only with the interpreter lock held.
  Ref type_, loop_, future_, context_, audio_;
};

// ---- The future's done callback -------------------------------------------------------------

constexpr const char kWatchCapsule[] = "zor_sdk.async_operation";

void free_watch_capsule(PyObject* capsule) {
  delete static_cast<std::weak_ptr<Operation>*>(PyCapsule_GetPointer(capsule, kWatchCapsule));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* weak = static_cast<std::weak_ptr<Operation>*>(PyCapsule_GetPointer(capsule, kWatchCapsule));
  if (weak == nullptr) return nullptr;
  Ref cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  const int yes = PyObject_IsTrue(cancelled.get());
  if (yes < 0) return nullptr;
  if (yes) {
    if (std::shared_ptr<Operation> op = weak->lock()) op->cancel();
  }
  Py_RETURN_NONE;
}

PyMethodDef kWatchDef = {"_on_done", on_future_done, METH_O, "_on_done(future)\n--\n\n"};

// ---- Calls ----------------------------------------------------------------------------------

AsyncObject* as_async(PyObject* self) { return reinterpret_cast<AsyncObject*>(self); }

std::shared_ptr<Runtime> live_runtime() {
  std::shared_ptr<Runtime> rt = bridge_runtime();
  if (!rt || rt->is_shut_down()) {
    PyErr_SetString(PyExc_RuntimeError, kShutDown);
    return nullptr;
  }
  return rt;
}

// Everything of an awaitable method after its arguments were converted: the running loop (its
// absence raises asyncio's RuntimeError here), the future, the captured context, the operation.
PyObject* launch(PyObject* self, OpKind kind, Ref audio, const ProcessorConfigValues& config) {
  ModuleState* st = state_of(self);
  Ref asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  Ref loop(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  std::shared_ptr<Runtime> rt = live_runtime();
  if (!rt) return nullptr;
  ProcessingPool* pool = processing_pool();
  if (pool == nullptr) return raise_internal_fault(st, kPoolFault);
  Ref future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  Ref context(PyContext_CopyCurrent());
  if (!context) return nullptr;

  auto op = std::make_shared<Operation>(kind, *as_async(self)->core, std::move(rt), pool);
  auto* weak = new std::weak_ptr<Operation>(op);
  Ref capsule(PyCapsule_New(weak, kWatchCapsule, free_watch_capsule));
  if (!capsule) {
    delete weak;
    return nullptr;
  }
  Ref watch(PyCFunction_New(&kWatchDef, capsule.get()));
  if (!watch) return nullptr;
  Ref added(PyObject_CallMethod(future.get(), "add_done_callback", "O", watch.get()));
  if (!added) return nullptr;
  PyObject* result = future.get();
  op->capture(reinterpret_cast<PyObject*>(Py_TYPE(self)), std::move(loop),
              Ref::borrow(future.get()), std::move(context), std::move(audio), config);
  try {
    op->start();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "Cannot start the operation: %s", e.what());
    return nullptr;
  }
  Py_INCREF(result);
  return result;
}

PyObject* async_initialize(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"config", nullptr};
  PyObject* config = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:initialize_async", const_cast<char**>(kw),
                                   &config))
    return nullptr;
  Borrow b(as_async(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  ProcessorConfigValues v;
  if (!read_processor_config(config, "config", &v)) return nullptr;
  return launch(self, OpKind::kInitialize, Ref(), v);
}

PyObject* async_process(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"audio", nullptr};
  PyObject* audio = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:process_async", const_cast<char**>(kw), &audio))
    return nullptr;
  Borrow b(as_async(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  // The caller may reuse its array as soon as the call returns.
  Ref copy(audio_copy(audio, "audio"));
  if (!copy) return nullptr;
  return launch(self, OpKind::kProcess, std::move(copy), ProcessorConfigValues{});
}

PyObject* async_terminate_session(PyObject* self, PyObject*) {
  Borrow b(as_async(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  return launch(self, OpKind::kTerminate, Ref(), ProcessorConfigValues{});
}

// Holds the instance lock for a synchronous call, blocking the calling thread (interpreter lock
// held) until the operations ahead of it have finished their engine calls.
class BlockingHold {
 public:
  explicit BlockingHold(AsyncCore& core) : core_(core) { core_.lock.lock(); }
  ~BlockingHold() { core_.lock.unlock(); }
  BlockingHold(const BlockingHold&) = delete;
  BlockingHold& operator=(const BlockingHold&) = delete;

 private:
  AsyncCore& core_;
};

AsyncCore& core_of(PyObject* self) { return **as_async(self)->core; }

PyObject* async_processor_get_context(PyObject* self, PyObject*) {
  Borrow b(as_async(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  ModuleState* st = state_of(self);
  AsyncCore& core = core_of(self);
  ZorProcessorContext* handle = nullptr;
  ZorStatusCode s;
  {
    BlockingHold hold(core);
    s = zor_processor_context_create(&handle, static_cast<ZorProcessor*>(core.handle));
  }
  if (s != ZOR_STATUS_SUCCESS || handle == nullptr) return raise_internal_fault_check(st);
  return wrap_handle(st->processor_context_type, handle, zor_processor_context_destroy);
}

PyObject* async_processor_get_energy_vad_context(PyObject* self, PyObject*) {
  Borrow b(as_async(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  AsyncCore& core = core_of(self);
  BlockingHold hold(core);
  return new_energy_vad_context(state_of(self), static_cast<ZorProcessor*>(core.handle));
}

PyObject* async_vad_get_context(PyObject* self, PyObject*) {
  Borrow b(as_async(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  AsyncCore& core = core_of(self);
  BlockingHold hold(core);
  return new_vad_context(state_of(self), static_cast<ZorVad*>(core.handle));
}

// ---- Construction ---------------------------------------------------------------------------

// Runs the initialisation job on the pool and waits for it, interpreter lock held.
bool initialize_blocking(ModuleState* st, AsyncCore& core, const ProcessorConfigValues& v) {
  if (!live_runtime()) return false;
  ProcessingPool* pool = processing_pool();
  if (pool == nullptr) {
    raise_internal_fault(st, kPoolFault);
    return false;
  }
  auto promise = std::make_shared<std::promise<ZorStatusCode>>();
  std::future<ZorStatusCode> result = promise->get_future();
  try {
    pool->submit([promise, &core, v] {
      promise->set_value(core.api->initialize(core.handle, v.sample_rate,
                                              static_cast<std::size_t>(v.block_size),
                                              v.variable_block_size ? 1 : 0));
    });
  } catch (...) {
  }
  promise.reset();  // a job dropped unrun breaks the promise
  ZorStatusCode s;
  try {
    s = result.get();
  } catch (const std::future_error&) {
    raise_internal_fault(st, kNoOutcomeFault);
    return false;
  }
  if (s != ZOR_STATUS_SUCCESS) {
    raise_status(st, s);
    return false;
  }
  core.initialized = true;
  return true;
}

template <const AsyncApi& Api>
PyObject* async_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"model", "config", "otel_config", nullptr};
  PyObject *model = nullptr, *config = Py_None, *otel = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, Api.new_format, const_cast<char**>(kw), &model,
                                   &config, &otel))
    return nullptr;
  ModuleState* st = state_of_type(type);
  const ZorModel* model_h = nullptr;
  if (!model_handle(model, "model", &model_h)) return nullptr;
  ProcessorConfigValues v;
  if (config != Py_None &&
      (!expect_type(config, reinterpret_cast<PyTypeObject*>(st->processor_config_type), "config") ||
       !read_processor_config(config, "config", &v)))
    return nullptr;
  OtelRecord record;
  if (!otel_record_from(st, otel, &record)) return nullptr;
  zor_set_sdk_id(ZOR_SDK_ID_PYTHON);
  void* handle = nullptr;
  const ZorStatusCode s = Api.create(&handle, model_h, record.get());
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  if (handle == nullptr) return raise_internal_fault(st, Api.null_handle_message);
  auto core = std::make_shared<AsyncCore>(&Api, handle);
  auto release = [&core] {
    // Ending the session may wait for its final report.
    GilRelease unlocked;
    core.reset();
  };
  if (config != Py_None && !initialize_blocking(st, *core, v)) {
    release();
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    release();
    return nullptr;
  }
  as_async(self)->core = new std::shared_ptr<AsyncCore>(std::move(core));
  as_async(self)->borrow = BorrowFlag{};
  return self;
}

void async_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  if (std::shared_ptr<AsyncCore>* core = as_async(self)->core) {
    // The engine object goes now unless an operation still holds the core.
    GilRelease unlocked;
    delete core;
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

// ---- The two classes ------------------------------------------------------------------------

const AsyncApi kProcessorAsyncApi = {
    "O|OO:ProcessorAsync",
    [](void** out, const ZorModel* m, const ZorOtelConfig* o) {
      return zor_processor_create(reinterpret_cast<ZorProcessor**>(out), m, o);
    },
    "zor_processor_create returned success but a null handle.",
    [](void* h) { zor_processor_destroy(static_cast<ZorProcessor*>(h)); },
    [](void* h, std::uint32_t rate, std::size_t block, std::uint8_t variable) {
      return zor_processor_initialize(static_cast<ZorProcessor*>(h), rate, block, variable);
    },
    [](void* h, float* audio, std::size_t n) {
      return zor_processor_process(static_cast<ZorProcessor*>(h), audio, n);
    },
    [](void* h) { return zor_processor_terminate_session(static_cast<ZorProcessor*>(h)); },
    "zor_processor_terminate_session",
    true,
};

const AsyncApi kVadAsyncApi = {
    "O|OO:VadAsync",
    [](void** out, const ZorModel* m, const ZorOtelConfig* o) {
      return zor_vad_create(reinterpret_cast<ZorVad**>(out), m, o);
    },
    "zor_vad_create returned success but a null handle.",
    [](void* h) { zor_vad_destroy(static_cast<ZorVad*>(h)); },
    [](void* h, std::uint32_t rate, std::size_t block, std::uint8_t variable) {
      return zor_vad_initialize(static_cast<ZorVad*>(h), rate, block, variable);
    },
    [](void* h, float* audio, std::size_t n) {
      return zor_vad_process(static_cast<ZorVad*>(h), audio, n);
    },
    [](void* h) { return zor_vad_terminate_session(static_cast<ZorVad*>(h)); },
    "zor_vad_terminate_session",
    false,
};

constexpr const char kProcessorAsyncDoc[] =
    "ProcessorAsync(model, config=None, otel_config=None)\n--\n\n"
    "Async wrapper for Processor that offloads work to background threads.\n\n"
    "This class provides the same functionality as Processor but with async methods\n"
    "that don't block the event loop. Processing thread count is controlled by the\n"
    "`ZOR_NUM_THREADS` environment variable.\n\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/model.zormodel\")\n"
    "    >>> processor = ProcessorAsync(model)\n"
    "    >>> config = ProcessorConfig.optimal(model)\n"
    "    >>> await processor.initialize_async(config)\n"
    "    >>> output = await processor.process_async(np.zeros(config.block_size, dtype=np.float32))";

constexpr const char kProcessorInitializeDoc[] =
    "initialize_async($self, config)\n--\n\n"
    "Configure sample rate and block size asynchronously; must be called before processing\n"
    "any audio.\n\n"
    "For the lowest delay use the rate and block size from Model.get_optimal_sample_rate()\n"
    "and Model.get_optimal_block_size(). May be called again to reconfigure.";

constexpr const char kProcessorTerminateDoc[] =
    "terminate_session_async($self)\n--\n\n"
    "Terminate the processor's telemetry session asynchronously.\n\n"
    "The processor cannot process more audio after this call. The session also ends\n"
    "automatically when the processor is destroyed.";

constexpr const char kProcessorGetContextDoc[] =
    "get_context($self)\n--\n\n"
    "Returns a ProcessorContext for real-time parameter control.\n\n"
    "Waits until the operations that hold the processor have finished their engine calls,\n"
    "blocking the calling thread meanwhile.\n\n"
    "Returns:\n"
    "    ProcessorContext: a thread-safe handle onto this processor's parameters and delay.\n\n"
    "Example:\n"
    "    >>> context = processor.get_context()\n"
    "    >>> context.set_parameter(ProcessorParameter.EnhancementLevel, 0.8)";

constexpr const char kProcessorEnergyVadDoc[] =
    "get_energy_vad_context($self)\n--\n\n"
    "Returns an EnergyVadContext onto the processor's energy-based voice activity detector.\n\n"
    "Waits like get_context(). See Processor.get_energy_vad_context() for details.";

PyMethodDef kProcessorAsyncMethods[] = {
    {"initialize_async", kw_method(async_initialize), METH_VARARGS | METH_KEYWORDS,
     kProcessorInitializeDoc},
    {"process_async", kw_method(async_process), METH_VARARGS | METH_KEYWORDS,
     "process_async($self, audio)\n--\n\n"},
    {"terminate_session_async", async_terminate_session, METH_NOARGS, kProcessorTerminateDoc},
    {"get_context", async_processor_get_context, METH_NOARGS, kProcessorGetContextDoc},
    {"get_energy_vad_context", async_processor_get_energy_vad_context, METH_NOARGS,
     kProcessorEnergyVadDoc},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kVadAsyncDoc[] =
    "VadAsync(model, config=None, otel_config=None)\n--\n\n"
    "Async voice activity detector backed by a dedicated VAD model.\n\n"
    "Processing runs on the SDK's background thread pool and does not block the event loop.\n\n"
    "When enhancement and VAD run together, feed the VAD the original input audio, not the\n"
    "enhanced output of ProcessorAsync.process_async().\n\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/vad.zormodel\")\n"
    "    >>> vad = VadAsync(model, ProcessorConfig.optimal(model))\n"
    "    >>> context = vad.get_context()\n"
    "    >>> await vad.process_async(block)\n"
    "    >>> speech = context.is_speech_detected()";

PyMethodDef kVadAsyncMethods[] = {
    {"initialize_async", kw_method(async_initialize), METH_VARARGS | METH_KEYWORDS,
     "initialize_async($self, config)\n--\n\n"
     "Configures the VAD asynchronously for a sample rate and block size."},
    {"process_async", kw_method(async_process), METH_VARARGS | METH_KEYWORDS,
     "process_async($self, audio)\n--\n\n"},
    {"terminate_session_async", async_terminate_session, METH_NOARGS,
     "terminate_session_async($self)\n--\n\n"
     "Terminate the VAD's telemetry session asynchronously.\n\n"
     "The VAD cannot process more audio after this call. The session also ends automatically\n"
     "when the VAD is destroyed."},
    {"get_context", async_vad_get_context, METH_NOARGS,
     "get_context($self)\n--\n\n"
     "Returns a context for reading predictions and controlling the VAD.\n\n"
     "Waits until the operations that hold the VAD have finished their engine calls, blocking\n"
     "the calling thread meanwhile."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* make_type(PyObject* module, const char* name, const char* doc, newfunc tp_new,
                    PyMethodDef* methods) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(async_dealloc)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  PyType_Spec spec = {name, sizeof(AsyncObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                      slots};
  return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

int create_async_types(PyObject* module, ModuleState* st) {
  st->processor_async_type = make_type(module, "zor_sdk.ProcessorAsync", kProcessorAsyncDoc,
                                       async_new<kProcessorAsyncApi>, kProcessorAsyncMethods);
  if (st->processor_async_type == nullptr) return -1;
  st->vad_async_type = make_type(module, "zor_sdk.VadAsync", kVadAsyncDoc, async_new<kVadAsyncApi>,
                                 kVadAsyncMethods);
  return st->vad_async_type == nullptr ? -1 : 0;
}

ZOR_REGISTER_AREA(create_async_types);

}  // namespace

}  // namespace zor::py
