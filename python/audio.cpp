#include "audio.h"

#define PY_ARRAY_UNIQUE_SYMBOL zor_sdk_numpy_api
#include <numpy/arrayobject.h>

#include <cstring>

#include "registry.h"

namespace zor::py {
namespace {

int import_numpy(PyObject*, ModuleState*) { return PyArray_ImportNumPyAPI(); }
ZOR_REGISTER_AREA(import_numpy);

}  // namespace

PyObject* audio_copy(PyObject* audio, const char* arg) {
  if (!PyArray_Check(audio)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a numpy.ndarray, got '%.200s'", arg,
                 Py_TYPE(audio)->tp_name);
    return nullptr;
  }
  auto* in = reinterpret_cast<PyArrayObject*>(audio);
  PyArray_Descr* d = PyArray_DESCR(in);
  if (PyArray_NDIM(in) != 1 || d->type_num != NPY_FLOAT32 || !PyArray_ISNBO(d->byteorder)) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': expected a one-dimensional float32 array in native byte order",
                 arg);
    return nullptr;
  }
  const npy_intp n = PyArray_DIM(in, 0);
  PyObject* out = PyArray_SimpleNew(1, &n, NPY_FLOAT32);
  if (out == nullptr) return nullptr;
  float* dst = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
  const char* src = static_cast<const char*>(PyArray_DATA(in));
  const npy_intp stride = PyArray_STRIDE(in, 0);
  if (stride == static_cast<npy_intp>(sizeof(float))) {
    std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(float));
  } else {
    for (npy_intp i = 0; i < n; ++i) std::memcpy(&dst[i], src + i * stride, sizeof(float));
  }
  return out;
}

float* audio_data(PyObject* array) {
  return static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

std::size_t audio_length(PyObject* array) {
  return static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(array), 0));
}

}  // namespace zor::py
