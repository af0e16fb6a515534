// Test hook of the Processor: the bare engine call in a loop, the yardstick the benchmark of the
// Python call's own overhead measures against.

#include <chrono>
#include <cstring>
#include <vector>

#include "errors.h"
#include "hooks.h"
#include "instance.h"

namespace zor::py {
namespace {

// processor_engine_loop(processor, block, iterations): runs the bare engine call `iterations`
// times on a copy of `block` (float32, one dimension, C order) with the interpreter lock
// released and returns the seconds taken.
PyObject* hook_engine_loop(PyObject* module, PyObject* args) {
  PyObject *processor = nullptr, *block = nullptr;
  Py_ssize_t iterations = 0;
  if (!PyArg_ParseTuple(args, "OOn:processor_engine_loop", &processor, &block, &iterations))
    return nullptr;
  ModuleState* st = state_of_module(module);
  if (!expect_type(processor, reinterpret_cast<PyTypeObject*>(st->processor_type), "processor"))
    return nullptr;
  Py_buffer view{};
  if (PyObject_GetBuffer(block, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
  const bool float_row =
      view.format != nullptr && std::strcmp(view.format, "f") == 0 && view.ndim == 1;
  std::vector<float> original;
  if (float_row) {
    const auto* samples = static_cast<const float*>(view.buf);
    original.assign(samples, samples + view.shape[0]);
  }
  PyBuffer_Release(&view);
  if (!float_row) {
    PyErr_SetString(PyExc_TypeError, "argument 'block': expected a float32 array of one dimension");
    return nullptr;
  }
  std::vector<float> buf(original.size());
  ZorProcessor* h = reinterpret_cast<InstanceObject<ZorProcessor>*>(processor)->handle;
  ZorStatusCode s = ZOR_STATUS_SUCCESS;
  std::chrono::duration<double> elapsed{};
  {
    GilRelease unlocked;
    const auto start = std::chrono::steady_clock::now();
    // Fresh input every call, as the Python path's copy gives it.
    for (Py_ssize_t i = 0; i < iterations && s == ZOR_STATUS_SUCCESS; ++i) {
      std::memcpy(buf.data(), original.data(), buf.size() * sizeof(float));
      s = zor_processor_process(h, buf.data(), buf.size());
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

}  // namespace
}  // namespace zor::py
