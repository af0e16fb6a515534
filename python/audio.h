#pragma once

// The audio-buffer convention of every processing entry point: a NumPy array (or subclass) of
// exactly one dimension and dtype float32 in native byte order, any strides (negative and
// non-contiguous included), possibly read-only; samples are taken in logical index order.

#include <cstddef>
#include <memory>
#include <new>

#include "pyhelpers.h"

namespace zor::py {

// The samples of an audio argument where they lie. Valid while the array is alive; reading them
// needs no interpreter lock.
struct AudioView {
  const char* data = nullptr;
  std::ptrdiff_t stride = 0;  // bytes between samples
  std::size_t length = 0;

  // The samples as one aligned run of floats, or null when they have to be gathered first.
  const float* contiguous() const noexcept;
  // Copies the samples into `out` (length floats) in logical order.
  void gather(float* out) const noexcept;
};

// Calls `read(samples, length)` on the samples of `view` with the interpreter lock released:
// in place when they lie in one aligned run, else from a copy gathered first (an empty view
// reads a valid pointer to nothing). `read` must not touch Python. False with MemoryError set
// when the copy cannot be had; `read` has not run then.
template <typename Read>
bool read_samples_unlocked(const AudioView& view, Read&& read) {
  static const float kNothing = 0.0f;
  bool no_memory = false;
  {
    GilRelease unlocked;
    const float* samples = view.length == 0 ? &kNothing : view.contiguous();
    std::unique_ptr<float[]> gathered;
    if (samples == nullptr) {
      gathered.reset(new (std::nothrow) float[view.length]);
      if (gathered) {
        view.gather(gathered.get());
        samples = gathered.get();
      }
    }
    if (samples == nullptr) {
      no_memory = true;
    } else {
      read(samples, view.length);
    }
  }
  if (no_memory) PyErr_NoMemory();
  return !no_memory;
}

// The single argument `audio` of a process(audio) call (borrowed from the call's arguments), or
// null with the argument error set.
PyObject* process_argument(PyObject* args, PyObject* kwds);

// Checks `audio` against the convention; false with TypeError naming `arg` otherwise.
bool audio_view(PyObject* audio, const char* arg, AudioView* out);

// A new contiguous float32 array holding a copy of `audio`, or null with TypeError naming
// `arg`. The caller's array is never written.
PyObject* audio_copy(PyObject* audio, const char* arg);

// The data of an array made by audio_copy.
float* audio_data(PyObject* array);
std::size_t audio_length(PyObject* array);

}  // namespace zor::py
