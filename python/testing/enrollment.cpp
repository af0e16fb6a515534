// Test hooks for speaker enrollment: the enrollment runner on NumPy spectra, and enrollment end
// to end into a target-speaker runner. Kinds 1 and 4 have no public Python API; these let
// pytest and the benchmarks reach them. Test builds only.

#include <time.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hooks.h"
#include "zor/model/loaded_model.h"
#include "zor/runners/enrollment.h"

namespace zor::py {
namespace {

std::shared_ptr<const model::LoadedModel> load(const char* path) {
  model::LoadOutcome loaded = model::load_model_file(path);
  if (!loaded.model)
    PyErr_Format(PyExc_ValueError, "%s: model refused: %s", path, loaded.detail.c_str());
  return loaded.model;
}

// A C-contiguous float32 buffer of `ndim` dimensions, released at scope end.
struct FloatBuffer {
  Py_buffer view{};
  bool held = false;
  ~FloatBuffer() {
    if (held) PyBuffer_Release(&view);
  }
  bool get(PyObject* obj, int ndim, const char* what) {
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
    held = true;
    if (view.format == nullptr || std::strcmp(view.format, "f") != 0 || view.ndim != ndim) {
      PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous float32 array of %d dimensions",
                   what, ndim);
      return false;
    }
    return true;
  }
  std::span<const float> floats() const {
    return {static_cast<const float*>(view.buf),
            static_cast<std::size_t>(view.len) / sizeof(float)};
  }
};

PyObject* refuse(const runners::EnrollmentResult& r) {
  static const char* const kNames[] = {"ok", "unsupported model", "invalid model", "invalid input",
                                       "target mismatch"};
  PyErr_Format(PyExc_ValueError, "enrollment failed (%s): %s", kNames[static_cast<int>(r.status)],
               r.message.c_str());
  return nullptr;
}

PyObject* float_bytes(const float* data, std::size_t n) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                   static_cast<Py_ssize_t>(n * sizeof(float)));
}

double seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// enrollment_embed(path, spectra, repeats=1)
//   -> (embedding bytes, (stack peak, heap peak, storage bytes), [(wall s, thread CPU s), ...])
// spectra: float32 (T, F, 2), the interleaved (re, im) pairs of each frame. The first tuple
// holds the runner's arena high-water marks and the size of its arena buffer plus input buffer;
// the list the time of each of `repeats` calls on the same runner (for benchmarks).
PyObject* hook_enrollment_embed(PyObject*, PyObject* args) {
  const char* path = nullptr;
  PyObject* spectra_obj = nullptr;
  Py_ssize_t repeats = 1;
  if (!PyArg_ParseTuple(args, "sO|n", &path, &spectra_obj, &repeats)) return nullptr;
  if (repeats < 1) {
    PyErr_Format(PyExc_ValueError, "repeats must be at least 1, got %zd", repeats);
    return nullptr;
  }
  const std::shared_ptr<const model::LoadedModel> model = load(path);
  if (!model) return nullptr;
  FloatBuffer spectra;
  if (!spectra.get(spectra_obj, 3, "spectra")) return nullptr;
  runners::RunnerOutcome made = runners::create_runner(model);
  auto* runner = dynamic_cast<runners::EnrollmentRunner*>(made.runner.get());
  if (runner == nullptr) {
    return refuse({runners::EnrollmentStatus::kInvalidModel,
                   {},
                   runners::EnrollmentRunner::model_error(*model)});
  }
  runners::EnrollmentResult r;
  std::vector<std::pair<double, double>> times(static_cast<std::size_t>(repeats));
  Py_BEGIN_ALLOW_THREADS for (auto& [wall, cpu] : times) {
    wall = seconds(CLOCK_MONOTONIC);
    cpu = seconds(CLOCK_THREAD_CPUTIME_ID);
    r = runner->embed(spectra.floats());
    wall = seconds(CLOCK_MONOTONIC) - wall;
    cpu = seconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
    if (!r.ok()) break;
  }
  Py_END_ALLOW_THREADS if (!r.ok()) return refuse(r);
  Ref bytes(float_bytes(r.embedding.data(), r.embedding.size()));
  if (!bytes) return nullptr;
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [wall, cpu] : times) {
    Ref item(Py_BuildValue("(dd)", wall, cpu));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  ravlet::ModelStorage& s = runner->storage();
  return Py_BuildValue("O(nnn)O", bytes.get(), static_cast<Py_ssize_t>(s.stack().peak()),
                       static_cast<Py_ssize_t>(s.heap().peak()),
                       static_cast<Py_ssize_t>(s.buffer_bytes() + s.input_len() * sizeof(float)),
                       list.get());
}

// enroll_and_enhance(enrollment_path, spectra, tse_path, frames) -> (embedding bytes, output)
// Enrolls the speaker of `spectra` (as for enrollment_embed) into a target-speaker runner of
// the model at tse_path, then runs it on `frames`, float32 (N, 2, F) planes of consecutive STFT
// frames; the output bytes hold the (N, 2, F) enhanced planes.
PyObject* hook_enroll_and_enhance(PyObject*, PyObject* args) {
  const char *enrollment_path = nullptr, *tse_path = nullptr;
  PyObject *spectra_obj = nullptr, *frames_obj = nullptr;
  if (!PyArg_ParseTuple(args, "sOsO", &enrollment_path, &spectra_obj, &tse_path, &frames_obj))
    return nullptr;
  const std::shared_ptr<const model::LoadedModel> enrollment = load(enrollment_path);
  if (!enrollment) return nullptr;
  const std::shared_ptr<const model::LoadedModel> tse = load(tse_path);
  if (!tse) return nullptr;
  FloatBuffer spectra, frames;
  if (!spectra.get(spectra_obj, 3, "spectra") || !frames.get(frames_obj, 3, "frames"))
    return nullptr;
  runners::RunnerOutcome made = runners::create_runner(tse);
  if (!made.runner || made.runner->kind() != runners::RunnerKind::kTseEnhancement) {
    PyErr_Format(PyExc_ValueError, "%s is not a target-speaker model", tse_path);
    return nullptr;
  }
  runners::Runner& target = *made.runner;
  const auto n = static_cast<std::size_t>(frames.view.shape[0]);
  const auto bins = static_cast<std::size_t>(frames.view.shape[2]);
  const std::size_t model_bins = tse->container().stft().fft_size / 2 + 1;
  if (frames.view.shape[1] != 2 || bins != model_bins) {
    PyErr_Format(PyExc_ValueError, "frames must be (N, 2, %zu) planes", model_bins);
    return nullptr;
  }
  runners::EnrollmentResult r;
  Py_BEGIN_ALLOW_THREADS r = runners::enroll_speaker(enrollment, spectra.floats(), target);
  Py_END_ALLOW_THREADS if (!r.ok()) return refuse(r);
  std::vector<float> out(n * 2 * bins), s(2 * bins);
  const float* in = frames.floats().data();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t f = 0; f < bins; ++f) {
      s[2 * f] = in[(2 * i) * bins + f];
      s[2 * f + 1] = in[(2 * i + 1) * bins + f];
    }
    target.process(s);
    for (std::size_t f = 0; f < bins; ++f) {
      out[(2 * i) * bins + f] = s[2 * f];
      out[(2 * i + 1) * bins + f] = s[2 * f + 1];
    }
  }
  Ref embedding(float_bytes(r.embedding.data(), r.embedding.size()));
  if (!embedding) return nullptr;
  Ref output(float_bytes(out.data(), out.size()));
  if (!output) return nullptr;
  return Py_BuildValue("OO", embedding.get(), output.get());
}

PyMethodDef kEnrollmentHooks[] = {
    {"enrollment_embed", hook_enrollment_embed, METH_VARARGS,
     "enrollment_embed(path, spectra, repeats=1)\n--\n\n"},
    {"enroll_and_enhance", hook_enroll_and_enhance, METH_VARARGS,
     "enroll_and_enhance(enrollment_path, spectra, tse_path, frames)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ZOR_REGISTER_TESTING_HOOKS(kEnrollmentHooks);

}  // namespace
}  // namespace zor::py
