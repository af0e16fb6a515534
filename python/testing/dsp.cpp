// Test hooks over the signal-processing rings, for property tests driven from Python.

#include <vector>

#include "hooks.h"
#include "pyhelpers.h"
#include "zor/dsp/ring.h"

namespace zor::py {
namespace {

// reblock(block, hop, variable, calls) -> (delay, refused_calls, output)
// Streams 1, 2, 3, ... through a reblocker in calls of the given lengths; every hop passes
// unchanged. Refused calls contribute no output.
PyObject* hook_reblock(PyObject*, PyObject* args) {
  PyObject *block_obj, *hop_obj, *variable_obj, *calls_obj;
  if (!PyArg_ParseTuple(args, "OOOO:reblock", &block_obj, &hop_obj, &variable_obj, &calls_obj))
    return nullptr;
  std::size_t block = 0, hop = 0;
  bool variable = false;
  if (!to_size(block_obj, "block", &block) || !to_size(hop_obj, "hop", &hop) ||
      !to_bool(variable_obj, "variable", &variable))
    return nullptr;
  // Each size is capped at 2**20 (1048576) so that a property test cannot make this hook allocate
  // without limit.
  if (block == 0 || hop == 0 || block > (1u << 20) || hop > (1u << 20)) {
    PyErr_SetString(PyExc_ValueError, "block and hop must be in 1..2**20");
    return nullptr;
  }
  Ref calls(PySequence_Fast(calls_obj, "argument 'calls': expected a sequence"));
  if (!calls) return nullptr;
  std::vector<std::size_t> lengths;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(calls.get()); ++i) {
    std::size_t n;
    if (!to_size(PySequence_Fast_GET_ITEM(calls.get(), i), "calls[i]", &n)) return nullptr;
    if (n > (1u << 20)) {
      PyErr_SetString(PyExc_ValueError, "call lengths must be at most 2**20");
      return nullptr;
    }
    lengths.push_back(n);
  }

  // The callback changes nothing, so whatever process() leaves in `buffer` is the input stream as
  // delayed by the reblocker, and that is what gets collected.
  dsp::Reblocker reblocker(block, hop, variable, true);
  std::vector<float> output, buffer;
  std::size_t refused = 0;
  float next = 1.0f;
  for (std::size_t n : lengths) {
    buffer.resize(n);
    for (float& v : buffer) v = next++;
    // A false return means the call was refused; its samples are left out of the output.
    if (reblocker.process(buffer, [](std::span<float>) {})) {
      output.insert(output.end(), buffer.begin(), buffer.end());
    } else {
      ++refused;
      // Rewinds the counter so the next call sends the same values again. For example, with next
      // at 4, a refused call of 3 sends 4, 5, 6, and next returns to 4.
      next -= static_cast<float>(n);
    }
  }
  Ref out(PyList_New(static_cast<Py_ssize_t>(output.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < output.size(); ++i) {
    PyObject* v = PyFloat_FromDouble(output[i]);
    // If this fails, `out` still has empty slots; the Ref drops the list, and CPython's list
    // deallocation skips null items.
    if (v == nullptr) return nullptr;
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), v);
  }
  // "O" takes its own reference, so releasing `out` at scope end leaves the tuple's reference
  // intact.
  return Py_BuildValue("(nnO)", static_cast<Py_ssize_t>(reblocker.delay()),
                       static_cast<Py_ssize_t>(refused), out.get());
}

PyMethodDef kDspHooks[] = {
    {"reblock", hook_reblock, METH_VARARGS, "reblock(block, hop, variable, calls)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ZOR_REGISTER_TESTING_HOOKS(kDspHooks);

}  // namespace zor::py
