// Test hooks of the downloader: downloads and manifest fetches with the interpreter lock
// released, so a server in this process can answer, and its clock and manifest slot.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "download_args.h"
#include "errors.h"
#include "hooks.h"
#include "zor/downloader/downloader.h"

namespace zor::py {
namespace {

namespace dl = zor::downloader;

std::atomic<std::int64_t> g_fixed_clock{0};

std::chrono::system_clock::time_point fixed_clock() {
  return std::chrono::system_clock::time_point{} + std::chrono::seconds(g_fixed_clock.load());
}

// The downloader with the interpreter lock released, so a server in this process can answer.
PyObject* hook_download_model(PyObject* module, PyObject* args, PyObject* kwds) {
  ModuleState* st = state_of_module(module);
  DownloadArgs a;
  if (!parse_download_args(st, args, kwds, "OO:download_model", &a)) return nullptr;
  std::optional<dl::Result<std::filesystem::path>> result;
  {
    GilRelease unlocked;
    result.emplace(dl::download_model(a.model_id, a.download_dir));
  }
  return download_outcome(st, *result);
}

PyObject* hook_downloader_reset(PyObject*, PyObject*) {
  dl::testing::clear_manifest_slot();
  Py_RETURN_NONE;
}

// None restores the system clock; an int (seconds since 1970, negative allowed) freezes it.
PyObject* hook_downloader_set_clock(PyObject*, PyObject* arg) {
  if (arg == Py_None) {
    dl::testing::set_clock(nullptr);
    Py_RETURN_NONE;
  }
  long long seconds = PyLong_AsLongLong(arg);
  if (seconds == -1 && PyErr_Occurred()) return nullptr;
  g_fixed_clock.store(seconds);
  dl::testing::set_clock(fixed_clock);
  Py_RETURN_NONE;
}

constexpr const char* kManifestCapsule = "zor_sdk_testing.manifest";

void free_manifest_capsule(PyObject* capsule) {
  delete static_cast<dl::SharedManifest*>(PyCapsule_GetPointer(capsule, kManifestCapsule));
}

// fetch_manifest(download_dir, previous): `previous` is None or a handle from an earlier call.
// Returns (handle, the record as cache-file JSON, identity of the shared record).
PyObject* hook_fetch_manifest(PyObject* module, PyObject* args) {
  PyObject* dir_obj = nullptr;
  PyObject* previous_obj = nullptr;
  if (!PyArg_ParseTuple(args, "OO:fetch_manifest", &dir_obj, &previous_obj)) return nullptr;
  std::string dir;
  if (!to_path_text(state_of_module(module), dir_obj, "download_dir", &dir)) return nullptr;
  dl::SharedManifest previous;
  if (previous_obj != Py_None) {
    auto* held =
        static_cast<dl::SharedManifest*>(PyCapsule_GetPointer(previous_obj, kManifestCapsule));
    if (held == nullptr) return nullptr;
    previous = *held;
  }
  std::optional<dl::Result<dl::SharedManifest>> result;
  {
    GilRelease unlocked;
    result.emplace(dl::fetch_manifest(dir, previous));
  }
  if (!result->ok())
    return raise_download_error(state_of_module(module), result->error().message());
  const dl::SharedManifest& m = result->value();
  const std::string json = dl::serialize_cached_manifest(*m);
  auto held = std::make_unique<dl::SharedManifest>(m);
  Ref capsule(PyCapsule_New(held.get(), kManifestCapsule, free_manifest_capsule));
  if (!capsule) return nullptr;
  held.release();
  // The object's address tells tests whether two calls returned the very same manifest.
  return Py_BuildValue("(Os#K)", capsule.get(), json.data(), static_cast<Py_ssize_t>(json.size()),
                       static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(m.get())));
}

PyMethodDef kDownloadHooks[] = {
    {"fetch_manifest", hook_fetch_manifest, METH_VARARGS,
     "fetch_manifest(download_dir, previous)\n--\n\n"},
    {"download_model",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hook_download_model)),
     METH_VARARGS | METH_KEYWORDS, "download_model(model_id, download_dir)\n--\n\n"},
    {"downloader_reset", hook_downloader_reset, METH_NOARGS, "downloader_reset()\n--\n\n"},
    {"downloader_set_clock", hook_downloader_set_clock, METH_O,
     "downloader_set_clock(seconds)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ZOR_REGISTER_TESTING_HOOKS(kDownloadHooks);

}  // namespace
}  // namespace zor::py
