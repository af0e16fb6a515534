// Model.download and Model.download_async: the Python face of the downloader.

#include "model_download.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include "download_args.h"
#include "errors.h"
#include "registry.h"
#include "runtime.h"
#include "zor/downloader/downloader.h"

namespace zor::py {
namespace {

namespace dl = zor::downloader;

// Model's static methods are bound to the module, so `module` is zor_sdk. The synchronous method
// keeps the interpreter lock for the whole download, network included; download_async is the way
// to keep other threads running.
PyObject* model_download(PyObject* module, PyObject* args, PyObject* kwds) {
  ModuleState* st = state_of_module(module);
  DownloadArgs a;
  if (!parse_download_args(st, args, kwds, "OO:download", &a)) return nullptr;
  // The lock is held, so pending signals can be handled during the transfer: Ctrl-C stops the
  // download within about a second and raises KeyboardInterrupt here.
  const dl::StopCheck signalled = [] { return PyErr_CheckSignals() != 0; };
  dl::Result<std::filesystem::path> result =
      dl::download_model(a.model_id, a.download_dir, signalled);
  if (PyErr_Occurred()) return nullptr;
  return download_outcome(st, result);
}

// ---- asyncio bridge ------------------------------------------------------------------------

// Runs on the loop's thread: completes the future unless the awaiting side cancelled it.
PyObject* resolve_future(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  int ok = 0;
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "OpO", &future, &ok, &value)) return nullptr;
  Ref done(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  const int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done) Py_RETURN_NONE;
  return PyObject_CallMethod(future, ok ? "set_result" : "set_exception", "O", value);
}

PyMethodDef kResolveDef = {"_resolve_download", resolve_future, METH_VARARGS,
                           "_resolve_download(future, ok, value)\n--\n\n"};

// Set when the awaiting side cancels the future; the transfer asks it and stops, so a
// cancelled download (and the program's exit, which waits for blocking tasks) ends promptly.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
constexpr const char* kCancelCapsule = "zor_sdk.download_cancel";

void free_cancel_capsule(PyObject* capsule) {
  delete static_cast<CancelFlag*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

// future.add_done_callback target, bound to the flag's capsule.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* flag = static_cast<CancelFlag*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
  if (flag == nullptr) return nullptr;
  Ref cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  const int is_cancelled = PyObject_IsTrue(cancelled.get());
  if (is_cancelled < 0) return nullptr;
  if (is_cancelled) (*flag)->store(true);
  Py_RETURN_NONE;
}

PyMethodDef kOnDoneDef = {"_download_done", on_future_done, METH_O,
                          "_download_done(future)\n--\n\n"};

// A flag the future's cancellation sets; null with a Python error when it cannot be wired.
CancelFlag watch_cancellation(PyObject* future) {
  auto flag = std::make_unique<CancelFlag>(std::make_shared<std::atomic<bool>>(false));
  CancelFlag shared = *flag;
  Ref capsule(PyCapsule_New(flag.get(), kCancelCapsule, free_cancel_capsule));
  if (!capsule) return nullptr;
  flag.release();
  Ref callback(PyCFunction_New(&kOnDoneDef, capsule.get()));
  if (!callback) return nullptr;
  Ref r(PyObject_CallMethod(future, "add_done_callback", "O", callback.get()));
  if (!r) return nullptr;
  return shared;
}

// The Python objects one download task holds. Whichever thread drops the last reference (the
// blocking thread after the download, or the runtime's shutdown dropping a task that never
// ran) takes the interpreter lock to release them; an unresolved future is failed then, so
// nothing awaits forever.
class PendingDownload {
 public:
  PendingDownload(PyObject* module, PyObject* loop, PyObject* future)
      : module_(Ref::borrow(module)), loop_(Ref::borrow(loop)), future_(Ref::borrow(future)) {}
  PendingDownload(const PendingDownload&) = delete;
  PendingDownload& operator=(const PendingDownload&) = delete;

  ~PendingDownload() {
    if (!Py_IsInitialized()) {
      // The interpreter is gone; its objects went with it.
      (void)module_.release(), (void)loop_.release(), (void)future_.release();
      return;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    if (!resolved_) fail_with_task_error("the task was dropped before it ran");
    future_ = Ref();
    loop_ = Ref();
    module_ = Ref();
    PyGILState_Release(gil);
  }

  // The caller raises instead of resolving the future.
  void abandon() noexcept { resolved_ = true; }

  // Called on the blocking thread, without the interpreter lock.
  void finish(const dl::Result<std::filesystem::path>& result) {
    PyGILState_STATE gil = PyGILState_Ensure();
    Ref value(download_outcome(state_of_module(module_.get()), result));
    if (value) {
      post(true, value.get());
    } else {
      post_current_exception();
    }
    PyGILState_Release(gil);
  }

  void fail_with_task_error(const std::string& why) {
    const std::string text = "Task error: " + why;
    Ref exc(PyObject_CallFunction(PyExc_RuntimeError, "s#", text.data(),
                                  static_cast<Py_ssize_t>(text.size())));
    if (exc) {
      post(false, exc.get());
    } else {
      PyErr_Clear();
    }
  }

  void fail_on_thread(const std::string& why) {
    PyGILState_STATE gil = PyGILState_Ensure();
    fail_with_task_error(why);
    PyGILState_Release(gil);
  }

 private:
  void post_current_exception() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Ref t(type), v(value), b(tb);
    if (v) post(false, v.get());
  }

  // With the interpreter lock held.
  void post(bool ok, PyObject* value) {
    resolved_ = true;
    Ref resolve(PyCFunction_New(&kResolveDef, nullptr));
    Ref r;
    if (resolve) {
      r = Ref(PyObject_CallMethod(loop_.get(), "call_soon_threadsafe", "OOOO", resolve.get(),
                                  future_.get(), ok ? Py_True : Py_False, value));
    }
    // A closed loop has nobody left to tell.
    if (!r) PyErr_Clear();
  }

  Ref module_;
  Ref loop_;
  Ref future_;
  bool resolved_ = false;
};

PyObject* model_download_async(PyObject* module, PyObject* args, PyObject* kwds) {
  ModuleState* st = state_of_module(module);
  DownloadArgs a;
  if (!parse_download_args(st, args, kwds, "OO:download_async", &a)) return nullptr;

  Ref asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  Ref loop(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  Ref future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;

  std::shared_ptr<Runtime> rt = bridge_runtime();
  if (!rt || rt->is_shut_down()) {
    PyErr_SetString(PyExc_RuntimeError, "The zor_sdk background runtime has been shut down");
    return nullptr;
  }
  CancelFlag cancelled = watch_cancellation(future.get());
  if (!cancelled) return nullptr;
  auto pending = std::make_shared<PendingDownload>(module, loop.get(), future.get());

  bool spawned = false;
  try {
    spawned = rt->spawn_blocking([pending, cancelled, args = std::move(a)] {
      try {
        pending->finish(dl::download_model(args.model_id, args.download_dir,
                                           [&cancelled] { return cancelled->load(); }));
      } catch (const std::exception& e) {
        pending->fail_on_thread(e.what());
      } catch (...) {
        pending->fail_on_thread("the download ended abnormally");
      }
    });
  } catch (const std::exception& e) {
    pending->abandon();
    PyErr_Format(PyExc_RuntimeError, "Cannot start the download task: %s", e.what());
    return nullptr;
  }
  if (!spawned) {
    pending->abandon();
    PyErr_SetString(PyExc_RuntimeError, "The zor_sdk background runtime has been shut down");
    return nullptr;
  }
  return future.release();
}

constexpr const char* kDownloadDoc =
    "download(model_id, download_dir)\n--\n\n"
    "Download a model file into `download_dir` and return its full path.\n\n"
    "Fetches the model manifest from the artifact server, checks that the model `model_id`\n"
    "exists in a version compatible with this library, and downloads that file into\n"
    "`download_dir` (created if missing). A file already there is not downloaded again unless\n"
    "its SHA-256 checksum does not match the manifest, in which case it is replaced.\n\n"
    "This is a blocking operation that performs network I/O and keeps the interpreter lock\n"
    "while it runs; use `download_async` inside asyncio programs. Ctrl-C (any pending signal\n"
    "whose handler raises) stops it within about a second.\n\n"
    "The file is streamed to a temporary file beside the destination and renamed into place\n"
    "once its checksum matches. A connection must be made within 30 s, and a transfer that\n"
    "moves less than 1024 bytes per second for 60 s in a row fails; there is no limit on the\n"
    "total time. A body larger than 1 GiB fails.\n\n"
    "Raises ModelDownloadError when the download fails.";

constexpr const char* kDownloadAsyncDoc =
    "download_async(model_id, download_dir)\n--\n\n"
    "Download a model file like `download`, without blocking the event loop.\n\n"
    "Must be called while an asyncio event loop runs in this thread. Returns an awaitable\n"
    "that resolves to the full path of the model file, or raises what `download` raises.\n"
    "Arguments are checked at the call. The download itself runs on a background thread;\n"
    "cancelling the awaitable stops the transfer within about a second.";

}  // namespace

PyMethodDef kModelDownloadMethods[] = {
    {"download", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_download)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, kDownloadDoc},
    {"download_async",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_download_async)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, kDownloadAsyncDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zor::py
