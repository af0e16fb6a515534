// Test hooks of the model reader: the engine's own view of a decoded file, for cross-checks
// with modelkit, and the count of file mappings alive.

#include <optional>
#include <string>
#include <variant>

#include "hooks.h"
#include "zor/model/loaded_model.h"

namespace zor::py {
namespace {

namespace zm = zor::model;

// Reports a duration to Python as a float number of seconds, taken from as_seconds().
PyObject* duration_value(const zm::Duration& d) { return PyFloat_FromDouble(d.as_seconds()); }

// Gives None when the file has no VAD block; otherwise a tuple of (sensitivity, minimum speech
// seconds, hold seconds).
PyObject* vad_value(const std::optional<zm::VadConfig>& v) {
  if (!v) Py_RETURN_NONE;
  // The "N" codes hand the new floats from duration_value to the tuple without adding a reference,
  // so nothing here needs a decref.
  return Py_BuildValue("(dNN)", static_cast<double>(v->sensitivity),
                       duration_value(v->minimum_speech_duration),
                       duration_value(v->speech_hold_duration));
}

PyObject* opt_f32(const std::optional<float>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}

// Absent config gives None; otherwise an 8-tuple with the three durations in seconds, then four
// floats, then the routing delay in seconds, in field order.
PyObject* dynamic_oa_value(const std::optional<zm::DynamicOaConfig>& v) {
  if (!v) Py_RETURN_NONE;
  return Py_BuildValue(
      "(NNNddddN)", duration_value(v->smoothing_time), duration_value(v->minimum_speech_duration),
      duration_value(v->speech_hold_duration), static_cast<double>(v->vad_threshold_low_clip),
      static_cast<double>(v->vad_threshold_max), static_cast<double>(v->max_dry_wet),
      static_cast<double>(v->routing_threshold), duration_value(v->routing_delay));
}

// Metadata fields after the STFT, as a tuple in file order.
PyObject* metadata_fields(const zm::ModelMetadata& md) {
  // Tries each metadata alternative in turn; each builds its own tuple shape, so tests must know
  // which kind they decoded before unpacking.
  if (auto* m = std::get_if<zm::EnhancementMetadata>(&md))
    return Py_BuildValue("(KNNNN)", m->lookahead_frames, opt_f32(m->default_enhancement_level),
                         opt_f32(m->enhancement_level_scale), vad_value(m->vad),
                         dynamic_oa_value(m->dynamic_oa));
  if (auto* m = std::get_if<zm::TseEnhancementMetadata>(&md))
    return Py_BuildValue("(KKNNNN)", m->lookahead_frames, m->max_enrollment_frames,
                         opt_f32(m->default_enhancement_level), opt_f32(m->enhancement_level_scale),
                         vad_value(m->vad), dynamic_oa_value(m->dynamic_oa));
  if (auto* m = std::get_if<zm::VadMetadata>(&md))
    return Py_BuildValue("(KN)", m->lookahead_frames, vad_value(m->vad));
  if (auto* m = std::get_if<zm::AnalysisMetadata>(&md)) {
    // Streaming is optional: (hop, history) when present, else a new reference to None, because
    // the "N" below consumes one reference.
    PyObject* streaming =
        m->streaming ? Py_BuildValue("(KK)", m->streaming->hop_frames, m->streaming->history_frames)
                     : Py_NewRef(Py_None);
    return Py_BuildValue("(KK(ddd)N)", m->window_frames, m->min_frames,
                         static_cast<double>(m->risk_weights[0]),
                         static_cast<double>(m->risk_weights[1]),
                         static_cast<double>(m->risk_weights[2]), streaming);
  }
  if (auto* m = std::get_if<zm::EnrollmentMetadata>(&md))
    return Py_BuildValue("(KKKK)", m->sizes[0], m->sizes[1], m->sizes[2], m->sizes[3]);
  // Any metadata alternative not matched above yields an empty tuple rather than an error.
  return PyTuple_New(0);
}

// decode_model(path) -> dict with the decoded container's kinds, sizes, STFT, metadata fields
// and every tensor as (byte offset in the file, element count, shape, strides).
PyObject* hook_decode_model(PyObject*, PyObject* arg) {
  std::string path;
  if (!to_utf8(arg, "path", &path)) return nullptr;
  // A missing model in the outcome means failure; the engine's detail text becomes the ValueError
  // message.
  zm::LoadOutcome o = zm::load_model_file(path.c_str());
  if (!o.model) {
    PyErr_Format(PyExc_ValueError, "load failed: %s", o.detail.c_str());
    return nullptr;
  }
  // The container reference belongs to o.model, which stays alive until the function returns.
  const zm::ModelContainer& c = o.model->container();
  Ref tensors(PyList_New(0));
  if (!tensors) return nullptr;
  for (const zm::TensorView& t : c.tensors) {
    // The tensor data lies inside the file mapping, so subtracting the mapping start gives its
    // byte offset in the file; data at mapping + 128 gives 128.
    const auto offset = reinterpret_cast<const std::uint8_t*>(t.data) - o.model->mapping();
    // On any early return the Ref wrappers release the partly built tuples and list.
    Ref shape(PyTuple_New(t.ndim)), strides(PyTuple_New(t.ndim));
    if (!shape || !strides) return nullptr;
    for (std::uint32_t i = 0; i < t.ndim; ++i) {
      PyTuple_SET_ITEM(shape.get(), i, PyLong_FromUnsignedLongLong(t.dim(i)));
      PyTuple_SET_ITEM(strides.get(), i, PyLong_FromUnsignedLongLong(t.stride(i)));
    }
    // "O" adds its own reference to shape and strides, so their Refs can still drop theirs at the
    // end of the loop body.
    Ref item(Py_BuildValue("(LKOO)", static_cast<long long>(offset), t.count, shape.get(),
                           strides.get()));
    if (!item || PyList_Append(tensors.get(), item.get()) < 0) return nullptr;
  }
  const zm::StftConfig& s = c.stft();
  // The fields tuple is consumed through "N", while tensors uses "O" and its Ref releases the
  // local reference; kinds and enums are reported as plain unsigned integers.
  return Py_BuildValue(
      "{s:s,s:K,s:K,s:K,s:I,s:I,s:(IKKIIK),s:N,s:O,s:K}", "id", c.id.c_str(), "persistent_bytes",
      c.persistent_bytes, "stack_bytes", c.stack_bytes, "heap_bytes", c.heap_bytes, "network",
      static_cast<unsigned>(c.network_kind()), "metadata", static_cast<unsigned>(c.metadata_kind()),
      "stft", s.sample_rate, s.fft_size, s.window_size, static_cast<unsigned>(s.window_type),
      static_cast<unsigned>(s.window_symmetry), s.hop_size, "fields", metadata_fields(c.metadata),
      "tensors", tensors.get(), "mapping_length",
      static_cast<unsigned long long>(o.model->mapping_length()));
}

PyObject* hook_live_mappings(PyObject*, PyObject*) {
  return PyLong_FromSize_t(zm::live_mappings());
}

// The table ends with a null entry, which testing_exec's walk relies on; the "--" docstrings give
// Python the signature line.
PyMethodDef kModelHooks[] = {
    {"decode_model", hook_decode_model, METH_O, "decode_model(path)\n--\n\n"},
    {"live_mappings", hook_live_mappings, METH_NOARGS, "live_mappings()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Runs at static initialisation, so the table is in the registry before zor_sdk_testing is
// imported.
ZOR_REGISTER_TESTING_HOOKS(kModelHooks);

}  // namespace
}  // namespace zor::py
