// Test hooks that run a network architecture from a .zormodel file frame by frame on NumPy
// input, so pytest can compare it with the PyTorch reference. Test builds only.

#include <cstring>
#include <memory>
#include <variant>

#include "hooks.h"
#include "ravlet/custom_layers/fast_enhancer.h"
#include "ravlet/ops.h"
#include "zor/model/loaded_model.h"
#include "zor/model/network_params.h"

namespace zor::py {
namespace {

// fast_enhancer_run(path, frames, reset_at) -> (output bytes, (persistent, stack, heap))
// frames: float32 (N, 2, F) C-contiguous, the planes of each new STFT frame. The history is
// kept the way the enhancement runner keeps it; before frame `reset_at` (if in range) the
// history and the network state are cleared. The tuple holds the arena high-water marks.
PyObject* hook_fast_enhancer_run(PyObject*, PyObject* args) {
  const char* path = nullptr;
  PyObject* frames_obj = nullptr;
  Py_ssize_t reset_at = -1;
  if (!PyArg_ParseTuple(args, "sOn", &path, &frames_obj, &reset_at)) return nullptr;
  model::LoadOutcome loaded = model::load_model_file(path);
  if (!loaded.model) {
    PyErr_Format(PyExc_ValueError, "model refused: %s", loaded.detail.c_str());
    return nullptr;
  }
  const model::ModelContainer& container = loaded.model->container();
  const auto* record = std::get_if<model::FastEnhancerParams>(&container.network);
  if (record == nullptr) {
    PyErr_SetString(PyExc_ValueError, "not a FastEnhancer model");
    return nullptr;
  }
  Py_buffer view{};
  if (PyObject_GetBuffer(frames_obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  const ravlet::FastEnhancerParams params = model::fast_enhancer_params(*record);
  const std::size_t F = params.config.bins(), T = params.config.frames;
  if (view.format == nullptr || std::strcmp(view.format, "f") != 0 || view.ndim != 3 ||
      view.shape[1] != 2 || static_cast<std::size_t>(view.shape[2]) != F) {
    PyErr_Format(PyExc_ValueError, "frames must be float32 (N, 2, %zu)", F);
    return nullptr;
  }
  const auto n = static_cast<std::size_t>(view.shape[0]);
  const auto* in = static_cast<const float*>(view.buf);

  auto storage = std::make_unique<ravlet::ModelStorage>(
      container.persistent_bytes, container.stack_bytes, container.heap_bytes, 2 * F * T);
  ravlet::FastEnhancer net = ravlet::FastEnhancer::build(params, storage->persistent());
  const ravlet::Tensor history = ravlet::Tensor::borrow(storage->input(), 2 * F * T, {1, 2, F, T});

  Ref bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * 2 * F * sizeof(float))));
  if (!bytes) return nullptr;
  auto* out = reinterpret_cast<float*>(PyBytes_AS_STRING(bytes.get()));
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<Py_ssize_t>(i) == reset_at) {
      ravlet::fill(history, 0.0f);
      net.reset();
    }
    for (std::size_t p = 0; p < 2; ++p) {
      for (std::size_t f = 0; f < F; ++f) {
        float* row = storage->input() + (p * F + f) * T;
        std::memmove(row, row + 1, (T - 1) * sizeof(float));
        row[T - 1] = in[(i * 2 + p) * F + f];
      }
    }
    const ravlet::Tensor y = net.forward(history, storage->arenas());
    ravlet::copy_into(y, ravlet::Tensor::borrow(out + i * 2 * F, 2 * F, {1, 2, F, 1}));
  }
  return Py_BuildValue("O(nnn)", bytes.get(), static_cast<Py_ssize_t>(storage->persistent().used()),
                       static_cast<Py_ssize_t>(storage->stack().peak()),
                       static_cast<Py_ssize_t>(storage->heap().peak()));
}

PyMethodDef kCustomLayerHooks[] = {
    {"fast_enhancer_run", hook_fast_enhancer_run, METH_VARARGS,
     "fast_enhancer_run(path, frames, reset_at)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ZOR_REGISTER_TESTING_HOOKS(kCustomLayerHooks);

}  // namespace
}  // namespace zor::py
