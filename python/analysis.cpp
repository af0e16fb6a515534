// Audio-quality analysis: analyzer_pair, Collector (the audio-thread half), Analyzer (the half
// that runs the model), AnalysisResult (seven float32 scores) and FileAnalyzer (five-second
// windows over audio already in memory).

#include "analysis.h"

#include <charconv>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "audio.h"
#include "errors.h"
#include "instance.h"
#include "model.h"
#include "registry.h"

namespace zor::py {
namespace {

// ---- AnalysisResult -------------------------------------------------------------------------

struct ResultObject {
  // The Python object header followed by the seven scores, held by value; the getters read fields
  // straight from this struct.
  PyObject_HEAD ZorAnalysisResult scores;
};

// One getter per float field, chosen by the pointer-to-member template argument; each returns a
// new Python float widened from float32.
template <float ZorAnalysisResult::*Field>
PyObject* result_get(PyObject* self, void*) {
  return PyFloat_FromDouble(
      static_cast<double>(reinterpret_cast<ResultObject*>(self)->scores.*Field));
}

// The shortest decimal text that reads back as the same float32, never in exponent notation,
// without a decimal point when integral (1.0 -> "1", 0.1 -> "0.1").
void append_float32(std::string& out, float v) {
  // std::to_chars with no precision gives the shortest text that reads back as the same float;
  // fixed notation of a float32 needs at most 39 integer digits, so 64 bytes hold any finite
  // value.
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Produces e.g. AnalysisResult(risk_score=0.25, speaker_reverb=0, ...) in this fixed field order;
// the table keeps each name next to its value.
PyObject* result_repr(PyObject* self) {
  const ZorAnalysisResult& s = reinterpret_cast<ResultObject*>(self)->scores;
  const struct {
    const char* prefix;
    float value;
  } parts[] = {{"AnalysisResult(risk_score=", s.risk_score},
               {", speaker_reverb=", s.speaker_reverb},
               {", speaker_loudness=", s.speaker_loudness},
               {", interfering_speech=", s.interfering_speech},
               {", noise=", s.noise},
               {", codec_degradation=", s.codec_degradation},
               {", packet_loss=", s.packet_loss}};
  std::string text;
  for (const auto& p : parts) {
    text += p.prefix;
    append_float32(text, p.value);
  }
  text += ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Each instance of a heap type holds a reference to its type, so the type is read before the
// object is freed and released after.
void result_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Joined to each docstring below by adjacent string literal concatenation.
#define ZOR_RANGE_LINE "Range: 0.0 to 1.0"

// Read-only properties: every setter is null, and the all-null entry ends the table.
PyGetSetDef kResultGetset[] = {
    {"risk_score", result_get<&ZorAnalysisResult::risk_score>, nullptr,
     "Headline audio score.\n\n"
     "Predicts the likelihood of failure of downstream models, including speech-to-text,\n"
     "voice activity detection or turn-taking, or speech-to-speech models. Lower indicates\n"
     "less problematic audio.\n\n" ZOR_RANGE_LINE,
     nullptr},
    {"speaker_reverb", result_get<&ZorAnalysisResult::speaker_reverb>, nullptr,
     "Measure of speaker distance and reverberance.\n"
     "Lower indicates less problematic audio.\n\n" ZOR_RANGE_LINE,
     nullptr},
    {"speaker_loudness", result_get<&ZorAnalysisResult::speaker_loudness>, nullptr,
     "Measure of speaker loudness.\n\n" ZOR_RANGE_LINE, nullptr},
    {"interfering_speech", result_get<&ZorAnalysisResult::interfering_speech>, nullptr,
     "Measure of interference from additional speakers present in audio.\n"
     "Lower indicates less problematic audio.\n\n" ZOR_RANGE_LINE,
     nullptr},
    {"noise", result_get<&ZorAnalysisResult::noise>, nullptr,
     "Measure of ambient or environmental noise.\n"
     "Lower indicates less problematic audio.\n\n" ZOR_RANGE_LINE,
     nullptr},
    {"codec_degradation", result_get<&ZorAnalysisResult::codec_degradation>, nullptr,
     "Measure of artifacts introduced by lossy speech codecs,\n"
     "e.g. from a low bitrate or a narrowband codec.\n"
     "Lower indicates less problematic audio.\n\n" ZOR_RANGE_LINE,
     nullptr},
    {"packet_loss", result_get<&ZorAnalysisResult::packet_loss>, nullptr,
     "Measure of audio dropouts or discontinuities in the stream,\n"
     "e.g. from packet loss, frame erasure, jitter or CPU overload.\n"
     "Lower indicates less problematic audio.\n\n" ZOR_RANGE_LINE,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_alloc returns zeroed memory, or null with a Python error set; the scores are copied in only
// on success.
PyObject* new_result(ModuleState* st, const ZorAnalysisResult& scores) {
  auto* type = reinterpret_cast<PyTypeObject*>(st->analysis_result_type);
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<ResultObject*>(obj)->scores = scores;
  return obj;
}

// ---- Collector and Analyzer -----------------------------------------------------------------

struct CollectorObject {
  // The object owns handle and destroys it in collector_dealloc.
  PyObject_HEAD ZorCollector* handle;
  // Tracks whether the engine accepted the last configuration, so buffer can raise
  // NotInitializedError without calling the engine.
  bool initialized;
  // Each method takes this through Borrow before touching the handle, keeping calls on one object
  // from overlapping.
  BorrowFlag borrow;
};

struct AnalyzerObject {
  PyObject_HEAD ZorAnalyzer* handle;
  BorrowFlag borrow;
};

CollectorObject* as_collector(PyObject* self) { return reinterpret_cast<CollectorObject*>(self); }
AnalyzerObject* as_analyzer(PyObject* self) { return reinterpret_cast<AnalyzerObject*>(self); }

// The collector is destroyed without releasing the interpreter lock, unlike the analyzer in
// analyzer_dealloc.
void collector_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  zor_collector_destroy(as_collector(self)->handle);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The null test skips the engine call for an object whose handle was never set.
void analyzer_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  if (ZorAnalyzer* h = as_analyzer(self)->handle) {
    // Ending the session may wait for its final report.
    GilRelease unlocked;
    zor_analyzer_destroy(h);
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* collector_initialize(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"config", nullptr};
  PyObject* config = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:initialize", const_cast<char**>(kw), &config))
    return nullptr;
  // Exclusive: no other call on this collector may run while it is reconfigured; a refused borrow
  // ends the call with nullptr.
  Borrow b(as_collector(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  ProcessorConfigValues v;
  if (!read_processor_config(config, "config", &v)) return nullptr;
  // The engine marks the collector uninitialized first, so a failure leaves it so here too.
  as_collector(self)->initialized = false;
  const ZorStatusCode s = zor_collector_initialize(as_collector(self)->handle, v.sample_rate,
                                                   static_cast<std::size_t>(v.block_size),
                                                   v.variable_block_size ? 1 : 0);
  // initialized stays false after a failed engine call, so later buffer calls raise
  // NotInitializedError.
  if (s != ZOR_STATUS_SUCCESS) return raise_status(state_of(self), s);
  as_collector(self)->initialized = true;
  Py_RETURN_NONE;
}

PyObject* collector_buffer(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"buffer", nullptr};
  PyObject* audio = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:buffer", const_cast<char**>(kw), &audio))
    return nullptr;
  Borrow b(as_collector(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  AudioView view;
  if (!audio_view(audio, "buffer", &view)) return nullptr;
  ModuleState* st = state_of(self);
  // Tested after the audio argument is accepted, so a malformed buffer is reported before a
  // missing configuration.
  if (!as_collector(self)->initialized) return raise_error(st, ErrorKind::kNotInitialized);
  ZorCollector* handle = as_collector(self)->handle;
  ZorStatusCode s = ZOR_STATUS_SUCCESS;
  // The engine status leaves the callback through s; a false return from read_samples_unlocked
  // ends the call with nullptr instead.
  if (!read_samples_unlocked(view, [&](const float* samples, std::size_t n) {
        s = zor_collector_buffer(handle, samples, n);
      }))
    return nullptr;
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  Py_RETURN_NONE;
}

PyObject* analyzer_analyze_buffered(PyObject* self, PyObject*) {
  Borrow b(as_analyzer(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  // Zero-initialised so no indeterminate values are read; on a failed call r is discarded.
  ZorAnalysisResult r{};
  ZorStatusCode s;
  {
    // The interpreter lock is released around the model run, while the exclusive borrow still
    // keeps other calls off this analyzer.
    GilRelease unlocked;
    s = zor_analyzer_analyze_buffered(as_analyzer(self)->handle, &r);
  }
  ModuleState* st = state_of(self);
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  return new_result(st, r);
}

PyObject* analyzer_reset(PyObject* self, PyObject*) {
  // Taken as shared rather than exclusive. Any engine failure is reported as an internal fault,
  // not a mapped status.
  Borrow b(as_analyzer(self)->borrow, Borrow::kShared);
  if (!b) return nullptr;
  if (zor_analyzer_reset(as_analyzer(self)->handle) != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(state_of(self), "zor_analyzer_reset");
  Py_RETURN_NONE;
}

PyObject* analyzer_terminate_session(PyObject* self, PyObject*) {
  Borrow b(as_analyzer(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  ZorStatusCode s;
  {
    GilRelease unlocked;
    s = zor_analyzer_terminate_session(as_analyzer(self)->handle);
  }
  if (s != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(state_of(self), "zor_analyzer_terminate_session");
  Py_RETURN_NONE;
}

// Creates the engine pair for `model_obj` (a Model): the mapped exception on failure, an internal
// fault for a success without handles.
bool create_pair(ModuleState* st, PyObject* model_obj, ZorCollector** collector,
                 ZorAnalyzer** analyzer) {
  const ZorModel* model = nullptr;
  if (!model_handle(model_obj, "model", &model)) return false;
  zor_set_sdk_id(3);
  // Both handles start null so the test below catches a success that filled only one of them.
  ZorCollector* c = nullptr;
  ZorAnalyzer* a = nullptr;
  const ZorStatusCode s = zor_analyzer_pair_create(&c, &a, model);
  if (s != ZOR_STATUS_SUCCESS) {
    raise_status(st, s);
    return false;
  }
  // Both destroy calls run even though one of the handles may be null.
  if (c == nullptr || a == nullptr) {
    zor_collector_destroy(c);
    zor_analyzer_destroy(a);
    raise_internal_fault(st, "zor_analyzer_pair_create returned success but a null handle.");
    return false;
  }
  *collector = c;
  *analyzer = a;
  return true;
}

// ---- FileAnalyzer ---------------------------------------------------------------------------

constexpr std::uint64_t kWindowSeconds = 5;

// Owns both engine handles and a Model reference; analyze_windows sets configured once the
// collector accepts a configuration.
struct FileAnalyzerObject {
  PyObject_HEAD ZorCollector* collector;
  ZorAnalyzer* analyzer;
  PyObject* model;  // strong reference: the handles need no Model, get_optimal_block_size does
  bool configured;  // the collector has been initialised at least once
  BorrowFlag borrow;
};

FileAnalyzerObject* as_file(PyObject* self) { return reinterpret_cast<FileAnalyzerObject*>(self); }

PyObject* file_analyzer_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"model", nullptr};
  PyObject* model = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:FileAnalyzer", const_cast<char**>(kw), &model))
    return nullptr;
  ModuleState* st = state_of_type(type);
  ZorCollector* c = nullptr;
  ZorAnalyzer* a = nullptr;
  // The engine pair is created before the Python object, so a failed allocation destroys both
  // handles here.
  if (!create_pair(st, model, &c, &a)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    zor_collector_destroy(c);
    zor_analyzer_destroy(a);
    return nullptr;
  }
  FileAnalyzerObject* f = as_file(self);
  f->collector = c;
  f->analyzer = a;
  // Py_NewRef adds a reference that file_analyzer_dealloc releases with Py_XDECREF.
  f->model = Py_NewRef(model);
  f->configured = false;
  f->borrow = BorrowFlag{};
  return self;
}

void file_analyzer_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  FileAnalyzerObject* f = as_file(self);
  // Only the analyzer's destruction releases the interpreter lock, since ending its session may
  // wait.
  zor_collector_destroy(f->collector);
  if (f->analyzer != nullptr) {
    GilRelease unlocked;
    zor_analyzer_destroy(f->analyzer);
  }
  Py_XDECREF(f->model);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// What went wrong while the interpreter lock was released; raised once it is held again.
struct Failure {
  // kNone means success; the failing kinds carry an engine status, the name of the engine function
  // for an internal fault, or nothing for memory exhaustion.
  enum Kind { kNone, kStatus, kInternalCall, kNoMemory } kind = kNone;
  ZorStatusCode status = ZOR_STATUS_SUCCESS;
  const char* function = nullptr;
};

// Runs all windows of one call without any Python API: it configures the collector, then for each
// window resets the analyzer, feeds block-sized chunks and stores one result, stopping at the
// first failure. On failure the caller ignores the results already pushed to out.
Failure analyze_windows(ZorCollector* collector, ZorAnalyzer* analyzer, const ZorModel* model,
                        const float* audio, std::size_t length, std::uint32_t rate,
                        std::uint64_t step, bool* configured, std::vector<ZorAnalysisResult>* out) {
  Failure f;
  // Five seconds of samples, e.g. 80000 at 16000 Hz.
  const std::uint64_t window = kWindowSeconds * rate;
  // A zero step would divide by zero in the window count below, and a zero rate gives an empty
  // window; both are refused before any engine call.
  if (rate == 0 || step == 0) return {Failure::kStatus, ZOR_STATUS_AUDIO_CONFIG_UNSUPPORTED};
  std::size_t block = 0;
  // The block size comes from the model for this rate; a failing call is an internal fault, and a
  // zero block is an unsupported rate.
  if (zor_model_get_optimal_block_size(model, rate, &block) != ZOR_STATUS_SUCCESS)
    return {Failure::kInternalCall, ZOR_STATUS_INTERNAL, "zor_model_get_optimal_block_size"};
  if (block == 0) return {Failure::kStatus, ZOR_STATUS_AUDIO_CONFIG_UNSUPPORTED};
  // The final 0 matches variable_block_size false in collector_initialize; every block passed
  // below has exactly block samples.
  if (const ZorStatusCode s = zor_collector_initialize(collector, rate, block, 0);
      s != ZOR_STATUS_SUCCESS)
    return {Failure::kStatus, s};
  *configured = true;
  const std::uint64_t L = length;
  // Windows that fit inside the audio: L 180000 with window and step 80000 gives (100000 / 80000)
  // + 1 = 2 windows, starting at 0 and 80000; audio of at most one window gives a single window.
  const std::uint64_t windows = L <= window ? 1 : (L - window) / step + 1;
  // reserve can throw bad_alloc, which is caught here and becomes kNoMemory, so no exception
  // leaves this function.
  try {
    out->reserve(static_cast<std::size_t>(windows));
  } catch (const std::bad_alloc&) {
    return {Failure::kNoMemory};
  }
  for (std::uint64_t w = 0; w < windows; ++w) {
    const std::uint64_t start = w * step;
    // Resetting before each window makes each window independent of the audio fed for the previous
    // one.
    if (zor_analyzer_reset(analyzer) != ZOR_STATUS_SUCCESS)
      return {Failure::kInternalCall, ZOR_STATUS_INTERNAL, "zor_analyzer_reset"};
    // A zero-filled scratch block for chunks that run past the end of the audio; nothrow turns an
    // allocation failure into a Failure instead of an exception.
    std::unique_ptr<float[]> tail(new (std::nothrow) float[block]());
    if (!tail) return {Failure::kNoMemory};
    // Feeds ceil(window / block) blocks: window 80000 with block 160 gives 500 blocks.
    for (std::uint64_t o = 0; o < window; o += block) {
      const std::uint64_t p = start + o;
      const float* samples = nullptr;
      // A block wholly inside the audio is passed in place; p <= L is tested first so L - p cannot
      // wrap.
      if (p <= L && L - p >= block) {
        samples = audio + p;
      } else {
        // Example: L 30000, block 160 and p 29920 copy 80 samples and leave 80 zeros; a p at or
        // past L copies nothing and passes silence.
        const std::uint64_t remaining = p < L ? L - p : 0;
        std::fill(tail.get(), tail.get() + block, 0.0f);
        std::copy(audio + (p < L ? p : L), audio + (p < L ? p : L) + remaining, tail.get());
        samples = tail.get();
      }
      if (const ZorStatusCode s = zor_collector_buffer(collector, samples, block);
          s != ZOR_STATUS_SUCCESS)
        return {Failure::kStatus, s};
    }
    ZorAnalysisResult r{};
    if (const ZorStatusCode s = zor_analyzer_analyze_buffered(analyzer, &r);
        s != ZOR_STATUS_SUCCESS)
      return {Failure::kStatus, s};
    // No reallocation happens here, since space for every window was reserved above.
    out->push_back(r);
  }
  return f;
}

PyObject* file_analyzer_analyze(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"audio", "sample_rate", "step_samples", nullptr};
  // step_obj defaults to Py_None so an omitted step can be told apart from an explicit 0, which
  // analyze_windows refuses.
  PyObject *audio = nullptr, *rate_obj = nullptr, *step_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:analyze", const_cast<char**>(kw), &audio,
                                   &rate_obj, &step_obj))
    return nullptr;
  FileAnalyzerObject* f = as_file(self);
  Borrow b(f->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  AudioView view;
  if (!audio_view(audio, "audio", &view)) return nullptr;
  std::uint32_t rate = 0;
  if (!to_u32(rate_obj, "sample_rate", &rate)) return nullptr;
  std::uint64_t step = 0;
  const bool has_step = step_obj != Py_None;
  if (has_step && !to_u64(step_obj, "step_samples", &step)) return nullptr;
  const ZorModel* model = nullptr;
  // The stored Model is resolved on each call to get the handle that
  // zor_model_get_optimal_block_size needs.
  if (!model_handle(f->model, "model", &model)) return nullptr;
  // The default step equals the window length, so windows do not overlap; with rate 0 it is 0 and
  // analyze_windows refuses it.
  if (!has_step) step = kWindowSeconds * rate;

  std::vector<ZorAnalysisResult> results;
  Failure failure;
  // analyze_windows reports through failure, which becomes a Python exception only after the
  // callback has returned.
  if (!read_samples_unlocked(view, [&](const float* samples, std::size_t n) {
        failure = analyze_windows(f->collector, f->analyzer, model, samples, n, rate, step,
                                  &f->configured, &results);
      }))
    return nullptr;
  ModuleState* st = state_of(self);
  switch (failure.kind) {
    case Failure::kNone:
      break;
    case Failure::kStatus:
      return raise_status(st, failure.status);
    case Failure::kInternalCall:
      return raise_internal_fault_call(st, failure.function);
    case Failure::kNoMemory:
      return PyErr_NoMemory();
  }
  // Ref owns the list until release, so an early return on a failed new_result frees the list with
  // the items already set.
  Ref list(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < results.size(); ++i) {
    PyObject* r = new_result(st, results[i]);
    if (r == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference returned by new_result.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), r);
  }
  return list.release();
}

// ---- Types ----------------------------------------------------------------------------------

constexpr const char kResultDoc[] =
    "The result of analyzing an audio signal with an Analyzer.\n\n"
    "Scores are in the range 0.0 to 1.0. For all fields except speaker_loudness, lower values\n"
    "indicate less problematic audio.";

constexpr const char kCollectorDoc[] =
    "Buffers audio for later analysis.\n\n"
    "The collector is designed to be placed in the audio thread, buffering audio chunks for the\n"
    "Analyzer to analyze later.\n\n"
    "Created via analyzer_pair().";

constexpr const char kAnalyzerDoc[] =
    "Runs an analysis model over the audio buffered by a Collector.\n\n"
    "Analysis models are computationally expensive, so the analyzer is designed to run on a\n"
    "non-audio thread. It has safe cross-thread access to the audio of its paired collector:\n"
    "it takes the collector's newest window without ever blocking it.\n\n"
    "Created via analyzer_pair().";

constexpr const char kFileAnalyzerDoc[] =
    "FileAnalyzer(model)\n--\n\n"
    "Analyzes complete mono audio buffers.\n\n"
    "A convenience wrapper around a Collector and Analyzer pair for non-real-time analysis of\n"
    "audio that is already loaded in memory.\n\n"
    "Each call to analyze() configures the collector for mono input with the model's optimal "
    "block\n"
    "size. It analyzes independent five-second windows, advancing the start of each window by\n"
    "step_samples.\n\n"
    "For streaming analysis, use analyzer_pair() directly.\n\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/analysis.zormodel\")\n"
    "    >>> analyzer = FileAnalyzer(model)\n"
    "    >>> results = analyzer.analyze(audio, 16000)\n"
    "    >>> print(results[0].risk_score)";

PyMethodDef kCollectorMethods[] = {
    {"initialize", kw_method(collector_initialize), METH_VARARGS | METH_KEYWORDS,
     "initialize($self, config)\n--\n\n"
     "Configure the collector for a sample rate and block size.\n\n"
     "Must be called before buffering any audio; may be called again to reconfigure, which\n"
     "starts from an empty window. Using the model's optimal sample rate and block size\n"
     "(ProcessorConfig.optimal(model)) avoids internal resampling and rebuffering.\n\n"
     "Warning: this allocates memory; do not call it from audio threads."},
    {"buffer", kw_method(collector_buffer), METH_VARARGS | METH_KEYWORDS,
     "buffer($self, buffer)\n--\n\n"
     "Append one block of mono float32 audio to the collected span.\n\n"
     "The collector keeps the span of audio the analysis model looks at and discards older\n"
     "audio as more arrives. The block must have the configured block size (at most that size\n"
     "when the block size is variable), else AudioConfigMismatchError. The audio is not\n"
     "modified. Real-time safe: a contiguous array is read in place, nothing is allocated and\n"
     "nothing waits for the analyzer. Raises NotInitializedError before initialize()."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kAnalyzerMethods[] = {
    {"analyze_buffered", analyzer_analyze_buffered, METH_NOARGS,
     "analyze_buffered($self)\n--\n\n"
     "Run the analysis model over the collector's newest span of audio.\n\n"
     "A span shorter than the model's input length (shortly after creation, initialize() or\n"
     "reset()) is padded with silence at its tail. Calling it twice without new audio analyzes\n"
     "the same span again.\n\n"
     "Warning: this is not real-time safe; avoid calling it from audio threads.\n\n"
     "Example:\n"
     "    >>> collector, analyzer = analyzer_pair(model)\n"
     "    >>> collector.initialize(ProcessorConfig.optimal(model))\n"
     "    >>> collector.buffer(block)\n"
     "    >>> print(analyzer.analyze_buffered().risk_score)"},
    {"reset", analyzer_reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Clear the state of the analyzer and its collector.\n\n"
     "Only raises a request, so it is real-time safe and may be called from any thread,\n"
     "including the audio thread: the collector clears its span at its next buffer() call,\n"
     "and until then analyze_buffered() analyzes silence. The collector stays initialized\n"
     "with its configuration."},
    {"terminate_session", analyzer_terminate_session, METH_NOARGS,
     "terminate_session($self)\n--\n\n"
     "Terminate the analyzer's telemetry session.\n\n"
     "The analyzer cannot analyze more audio afterwards (ProcessingNotAllowedError). The\n"
     "session also ends automatically when the analyzer is destroyed.\n\n"
     "Warning: this method may block and is not real-time safe."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kFileAnalyzerMethods[] = {
    {"analyze", kw_method(file_analyzer_analyze), METH_VARARGS | METH_KEYWORDS,
     "analyze($self, audio, sample_rate, step_samples=None)\n--\n\n"
     "Analyze a complete mono float32 recording in five-second windows.\n\n"
     "Windows start at 0, step_samples, 2 * step_samples, ... (step_samples defaults to five\n"
     "seconds, giving non-overlapping windows) as long as a whole window fits; audio shorter\n"
     "than five seconds is one window padded with silence. Each window is analyzed\n"
     "independently. The interpreter lock is released while analyzing.\n\n"
     "Args:\n"
     "    audio: One-dimensional float32 array.\n"
     "    sample_rate: Sample rate of the audio in Hz (8000 to 192000).\n"
     "    step_samples: Samples between window starts; None for five seconds.\n\n"
     "Returns:\n"
     "    A list with one AnalysisResult per window, in window order.\n\n"
     "Raises:\n"
     "    AudioConfigUnsupportedError: sample_rate or step_samples is 0, or the rate is\n"
     "        outside what the collector accepts."},
    {nullptr, nullptr, 0, nullptr},
};

// Builds the four heap types from specs bound to the module and stores each in the module state;
// the first failure returns -1, leaving earlier types stored.
int create_analysis_types(PyObject* module, ModuleState* st) {
  PyType_Slot result_slots[] = {
      {Py_tp_doc, const_cast<char*>(kResultDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
      {Py_tp_getset, kResultGetset},
      {0, nullptr},
  };
  // AnalysisResult, Collector and Analyzer get kNoInstantiationFlags and no tp_new; their
  // instances come from new_result and analyzer_pair.
  PyType_Spec result_spec = {"zor_sdk.AnalysisResult", sizeof(ResultObject), 0,
                             kNoInstantiationFlags, result_slots};
  st->analysis_result_type = PyType_FromModuleAndSpec(module, &result_spec, nullptr);
  if (st->analysis_result_type == nullptr) return -1;

  PyType_Slot collector_slots[] = {
      {Py_tp_doc, const_cast<char*>(kCollectorDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(collector_dealloc)},
      {Py_tp_methods, kCollectorMethods},
      {0, nullptr},
  };
  PyType_Spec collector_spec = {"zor_sdk.Collector", sizeof(CollectorObject), 0,
                                kNoInstantiationFlags, collector_slots};
  st->collector_type = PyType_FromModuleAndSpec(module, &collector_spec, nullptr);
  if (st->collector_type == nullptr) return -1;

  PyType_Slot analyzer_slots[] = {
      {Py_tp_doc, const_cast<char*>(kAnalyzerDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(analyzer_dealloc)},
      {Py_tp_methods, kAnalyzerMethods},
      {0, nullptr},
  };
  PyType_Spec analyzer_spec = {"zor_sdk.Analyzer", sizeof(AnalyzerObject), 0, kNoInstantiationFlags,
                               analyzer_slots};
  st->analyzer_type = PyType_FromModuleAndSpec(module, &analyzer_spec, nullptr);
  if (st->analyzer_type == nullptr) return -1;

  PyType_Slot file_slots[] = {
      {Py_tp_doc, const_cast<char*>(kFileAnalyzerDoc)},
      {Py_tp_new, reinterpret_cast<void*>(file_analyzer_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(file_analyzer_dealloc)},
      {Py_tp_methods, kFileAnalyzerMethods},
      {0, nullptr},
  };
  // Only FileAnalyzer has a tp_new slot, so it is the one type Python code constructs directly.
  PyType_Spec file_spec = {"zor_sdk.FileAnalyzer", sizeof(FileAnalyzerObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, file_slots};
  st->file_analyzer_type = PyType_FromModuleAndSpec(module, &file_spec, nullptr);
  return st->file_analyzer_type == nullptr ? -1 : 0;
}

ZOR_REGISTER_AREA(create_analysis_types);

}  // namespace

// Creates the engine pair first, then wraps each handle in its own Python object.
PyObject* analyzer_pair(PyObject* module, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"model", nullptr};
  PyObject* model = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:analyzer_pair", const_cast<char**>(kw), &model))
    return nullptr;
  ModuleState* st = state_of_module(module);
  ZorCollector* c = nullptr;
  ZorAnalyzer* a = nullptr;
  if (!create_pair(st, model, &c, &a)) return nullptr;
  auto* ctype = reinterpret_cast<PyTypeObject*>(st->collector_type);
  auto* atype = reinterpret_cast<PyTypeObject*>(st->analyzer_type);
  Ref collector(ctype->tp_alloc(ctype, 0));
  if (!collector) {
    zor_collector_destroy(c);
    zor_analyzer_destroy(a);
    return nullptr;
  }
  as_collector(collector.get())->handle = c;
  as_collector(collector.get())->initialized = false;
  as_collector(collector.get())->borrow = BorrowFlag{};
  // If this allocation fails, the collector Ref already owns c and destroys it through
  // collector_dealloc, so only a is destroyed here.
  Ref analyzer(atype->tp_alloc(atype, 0));
  if (!analyzer) {
    zor_analyzer_destroy(a);
    return nullptr;
  }
  as_analyzer(analyzer.get())->handle = a;
  as_analyzer(analyzer.get())->borrow = BorrowFlag{};
  // PyTuple_Pack takes its own references, and the Refs drop theirs on return, leaving the tuple
  // as the only owner.
  return PyTuple_Pack(2, collector.get(), analyzer.get());
}

const char kAnalyzerPairDoc[] =
    "analyzer_pair(model)\n--\n\n"
    "Create a Collector and Analyzer pair for an analysis model.\n\n"
    "The collector is meant for the audio thread: it only buffers audio, retaining the span the\n"
    "analysis model looks at and discarding older audio as more arrives. The analyzer runs\n"
    "separately, on another thread, because analysis models are computationally expensive.\n\n"
    "Args:\n"
    "    model: An analysis Model (other kinds raise ModelTypeUnsupportedError).\n\n"
    "Returns:\n"
    "    A tuple of (Collector, Analyzer).\n\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/analysis.zormodel\")\n"
    "    >>> collector, analyzer = analyzer_pair(model)\n"
    "    >>> collector.initialize(ProcessorConfig.optimal(model))";

}  // namespace zor::py
