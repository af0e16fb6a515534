#pragma once

// The audio-buffer convention of every processing entry point: a NumPy array (or subclass) of
// exactly one dimension and dtype float32 in native byte order, any strides (negative and
// non-contiguous included), possibly read-only; samples are taken in logical index order.

#include <cstddef>

#include "pyhelpers.h"

namespace zor::py {

// A new contiguous float32 array holding a copy of `audio`, or null with TypeError naming
// `arg`. The caller's array is never written.
PyObject* audio_copy(PyObject* audio, const char* arg);

// The data of an array made by audio_copy.
float* audio_data(PyObject* array);
std::size_t audio_length(PyObject* array);

}  // namespace zor::py
