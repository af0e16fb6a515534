/*
 * Validates NumPy audio arguments and reduces them to AudioView records of pointer, byte stride
 * and length, which can be read without the interpreter lock. A view is handed over in place when
 * its samples form one aligned run; otherwise it is gathered sample by sample, and the same gather
 * fills the fresh arrays that audio_copy makes.
 */
#include "audio.h"

// Defined before the NumPy include so that this file owns the shared API table that
// PyArray_ImportNumPyAPI fills.
#define PY_ARRAY_UNIQUE_SYMBOL zor_sdk_numpy_api
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>

#include "registry.h"

namespace zor::py {
namespace {

int import_numpy(PyObject*, ModuleState*) { return PyArray_ImportNumPyAPI(); }
ZOR_REGISTER_AREA(import_numpy);

}  // namespace

PyObject* process_argument(PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"audio", nullptr};
  PyObject* audio = nullptr;
  // "O" accepts any object here; the array checks come later, in audio_view.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:process", const_cast<char**>(kw), &audio))
    return nullptr;
  return audio;
}

const float* AudioView::contiguous() const noexcept {
  const bool aligned = reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0;
  if (!aligned) return nullptr;
  // With fewer than two samples the stride is never used, so a one-sample array counts as one run
  // whatever its stride.
  if (length < 2 || stride == static_cast<std::ptrdiff_t>(sizeof(float)))
    return reinterpret_cast<const float*>(data);
  return nullptr;
}

void AudioView::gather(float* out) const noexcept {
  if (stride == static_cast<std::ptrdiff_t>(sizeof(float))) {
    std::memcpy(out, data, length * sizeof(float));
    return;
  }
  // Copying each sample with memcpy avoids unaligned float loads, and a negative stride walks
  // backward: with stride -4 and length 3 it reads data, data-4 and data-8.
  for (std::size_t i = 0; i < length; ++i)
    std::memcpy(&out[i], data + static_cast<std::ptrdiff_t>(i) * stride, sizeof(float));
}

bool audio_view(PyObject* audio, const char* arg, AudioView* out) {
  if (!PyArray_Check(audio)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a numpy.ndarray, got '%.200s'", arg,
                 Py_TYPE(audio)->tp_name);
    return false;
  }
  auto* in = reinterpret_cast<PyArrayObject*>(audio);
  PyArray_Descr* d = PyArray_DESCR(in);
  // Strides are not checked and read-only arrays pass, because a view is only read.
  if (PyArray_NDIM(in) != 1 || d->type_num != NPY_FLOAT32 || !PyArray_ISNBO(d->byteorder)) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': expected a one-dimensional float32 array in native byte order",
                 arg);
    return false;
  }
  out->data = static_cast<const char*>(PyArray_DATA(in));
  out->stride = static_cast<std::ptrdiff_t>(PyArray_STRIDE(in, 0));
  out->length = static_cast<std::size_t>(PyArray_DIM(in, 0));
  return true;
}

PyObject* audio_copy(PyObject* audio, const char* arg) {
  AudioView view;
  if (!audio_view(audio, arg, &view)) return nullptr;
  const npy_intp n = static_cast<npy_intp>(view.length);
  PyObject* out = PyArray_SimpleNew(1, &n, NPY_FLOAT32);
  if (out == nullptr) return nullptr;
  // The new array is contiguous and aligned, so gather writes straight into it.
  view.gather(static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out))));
  return out;
}

float* audio_data(PyObject* array) {
  return static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

std::size_t audio_length(PyObject* array) {
  return static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(array), 0));
}

}  // namespace zor::py
