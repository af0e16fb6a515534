// Test-only entry points that drive telemetry sessions directly, below the engine API, so the
// telemetry thread can be exercised before any processor exists. Present only in test builds.

#include <memory>
#include <optional>
#include <string>

#include "errors.h"
#include "hooks.h"
#include "otel_config.h"
#include "zor/telemetry/metrics.h"
#include "zor/telemetry/session.h"

namespace zor::py {
namespace {

using telemetry::TelemetrySession;
using SessionPtr = std::shared_ptr<TelemetrySession>;

// PyCapsule_GetPointer checks this name, so any object that is not a capsule made by hook_open
// makes the lookups below return null with a Python exception already set.
constexpr const char* kCapsuleName = "zor_sdk_testing.TelemetrySession";

// The capsule owns one heap-allocated shared_ptr; deleting it drops only this capsule's reference,
// so the session itself lives on while any other holder keeps one.
void capsule_destructor(PyObject* capsule) {
  delete static_cast<SessionPtr*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// Returns the raw session, valid only while the capsule is alive; null means the argument was not
// a session capsule and the error is already raised, so callers just return null.
TelemetrySession* session_of(PyObject* capsule) {
  auto* p = static_cast<SessionPtr*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  return p != nullptr ? p->get() : nullptr;
}

// Resolves the request the way the create functions will: OtelConfig -> ZorOtelConfig ->
// the telemetry request.
bool request_from(ModuleState* st, PyObject* otel, OtelRecord* record,
                  telemetry::OtelRequest* request, const telemetry::OtelRequest** out) {
  // On success *out is null when the record holds no configuration and otherwise points at the
  // caller's `request`; both `record` and `request` are caller locals that must outlive the later
  // use of *out.
  if (!otel_record_from(st, otel, record)) return false;
  *out = nullptr;
  if (const ZorOtelConfig* c = record->get()) {
    // The C config field is an integer flag, so any non-zero value enables.
    request->enable = c->enable != 0;
    request->session_id = c->session_id;
    request->export_interval_ms = c->export_interval_ms;
    *out = request;
  }
  return true;
}

// Returns a new dict, or null with an exception set; a missing session id becomes None.
PyObject* settings_dict(const telemetry::TelemetrySettings& s) {
  PyObject* sid =
      s.session_id ? PyUnicode_DecodeUTF8(s.session_id->data(),
                                          static_cast<Py_ssize_t>(s.session_id->size()), "strict")
                   : Py_NewRef(Py_None);
  if (sid == nullptr) return nullptr;
  // The `N` code hands over the reference to `sid`, so no decref is needed here; the float is cast
  // to double because the variadic `f` code reads a double.
  return Py_BuildValue("{s:O,s:N,s:L,s:f,s:K}", "metrics_enabled",
                       s.metrics_enabled ? Py_True : Py_False, "session_id", sid,
                       "export_interval_ms", static_cast<long long>(s.export_interval.count()),
                       "speech_threshold", static_cast<double>(s.speech_threshold),
                       "usage_interval_s", static_cast<unsigned long long>(s.usage_interval_s));
}

// telemetry_settings(otel_config=None, analyzer=False): resolution only, no session.
PyObject* hook_settings(PyObject* module, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"otel_config", "analyzer", nullptr};
  PyObject* otel = Py_None;
  int analyzer = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|Op:telemetry_settings", const_cast<char**>(kw),
                                   &otel, &analyzer))
    return nullptr;
  OtelRecord record;
  telemetry::OtelRequest request;
  const telemetry::OtelRequest* req = nullptr;
  // The OtelConfig is converted even when analyzer is true, so an invalid otel_config raises in
  // both modes; only the non-analyzer path uses the resolved request.
  if (!request_from(state_of_module(module), otel, &record, &request, &req)) return nullptr;
  return settings_dict(analyzer ? telemetry::analyzer_settings()
                                : telemetry::resolve_settings(req));
}

// telemetry_open(model_id, otel_config=None, analyzer=False) -> session capsule.
PyObject* hook_open(PyObject* module, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"model_id", "otel_config", "analyzer", nullptr};
  const char* model_id = nullptr;
  PyObject* otel = Py_None;
  int analyzer = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|Op:telemetry_open", const_cast<char**>(kw),
                                   &model_id, &otel, &analyzer))
    return nullptr;
  ModuleState* st = state_of_module(module);
  OtelRecord record;
  telemetry::OtelRequest request;
  const telemetry::OtelRequest* req = nullptr;
  if (!request_from(st, otel, &record, &request, &req)) return nullptr;
  SessionPtr s;
  {
    // As every constructor of the module does before it creates an engine object.
    zor_set_sdk_id(3);
    // The GIL is released only for the open call, which may block; the scope ends before
    // raise_status or any other Python API is used again.
    GilRelease unlocked;
    s = analyzer ? telemetry::telemetry_session_open_analyzer(model_id)
                 : telemetry::telemetry_session_open(model_id, req);
  }
  // An open that yields no session is reported as ZOR_STATUS_INTERNAL.
  if (!s) return raise_status(st, ZOR_STATUS_INTERNAL);
  auto* holder = new SessionPtr(std::move(s));
  PyObject* capsule = PyCapsule_New(holder, kCapsuleName, capsule_destructor);
  // When PyCapsule_New fails no destructor will ever run, so the holder is freed here and the
  // capsule error propagates through the null return.
  if (capsule == nullptr) delete holder;
  return capsule;
}

// telemetry_info(session) -> dict of the resolved settings plus session_id and version.
PyObject* hook_info(PyObject*, PyObject* capsule) {
  TelemetrySession* s = session_of(capsule);
  if (s == nullptr) return nullptr;
  // Ref owns each new object, so an early return on any failure below frees what was built;
  // release() hands the finished dict to the caller.
  Ref d(settings_dict(s->settings()));
  if (!d) return nullptr;
  Ref id(PyUnicode_FromString(s->session_id().c_str()));
  Ref version(PyUnicode_FromString(s->version().c_str()));
  // The dict gets `id` and `version` on top of the settings_dict keys; short-circuiting stops at
  // the first failure.
  if (!id || !version || PyDict_SetItemString(d.get(), "id", id.get()) < 0 ||
      PyDict_SetItemString(d.get(), "version", version.get()) < 0)
    return nullptr;
  return d.release();
}

// A missing key, or no keyword dict at all, succeeds and leaves *out untouched, so the
// TelemetryUpdate defaults stay in place.
bool field_u64(PyObject* kwds, const char* name, std::uint64_t* out) {
  PyObject* v = kwds ? PyDict_GetItemString(kwds, name) : nullptr;
  return v == nullptr || to_u64(v, name, out);
}

bool field_f64(PyObject* kwds, const char* name, double* out) {
  PyObject* v = kwds ? PyDict_GetItemString(kwds, name) : nullptr;
  if (v == nullptr) return true;
  *out = PyFloat_AsDouble(v);
  // -1.0 is also a valid float, so only -1.0 together with a pending error counts as failure.
  return !(*out == -1.0 && PyErr_Occurred());
}

// An update from keyword fields (the TelemetryUpdate names, plus elapsed_ns). `*elapsed` is
// set only when elapsed_ns was given.
bool update_from_fields(PyObject* kwds, telemetry::TelemetryUpdate* u,
                        std::optional<std::uint64_t>* elapsed) {
  // Keys are checked against this list before any value is read, so a misspelt field raises
  // TypeError instead of being silently ignored.
  static const char* kKnown[] = {
      "elapsed_ns",  "processed_ms", "vad_model",         "calls",       "speech_ms",
      "input_clips", "output_clips", "signal_power",      "noise_power", "sample_rate",
      "frame_size",  "output_delay", "enhancement_level", "bypass"};
  if (kwds != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
      bool known = false;
      for (const char* k : kKnown) known = known || PyUnicode_CompareWithASCIIString(key, k) == 0;
      if (!known) {
        PyErr_Format(PyExc_TypeError, "unknown update field %R", key);
        return false;
      }
    }
  }
  // vad_model and bypass are read as integers and collapsed to 0 or 1 below, e.g. bypass=5 stores
  // 1; the enhancement level is read as double and narrowed to float.
  std::uint64_t vad = 0, bypass = 0, ns = 0;
  double level = 0.0;
  // Evaluation stops at the first field that fails to convert; the partly filled update is then
  // discarded by the caller.
  if (!field_u64(kwds, "elapsed_ns", &ns) || !field_u64(kwds, "processed_ms", &u->processed_ms) ||
      !field_u64(kwds, "vad_model", &vad) || !field_u64(kwds, "calls", &u->calls) ||
      !field_u64(kwds, "speech_ms", &u->speech_ms) ||
      !field_u64(kwds, "input_clips", &u->input_clips) ||
      !field_u64(kwds, "output_clips", &u->output_clips) ||
      !field_f64(kwds, "signal_power", &u->signal_power) ||
      !field_f64(kwds, "noise_power", &u->noise_power) ||
      !field_u64(kwds, "sample_rate", &u->sample_rate) ||
      !field_u64(kwds, "frame_size", &u->frame_size) ||
      !field_u64(kwds, "output_delay", &u->output_delay) ||
      !field_f64(kwds, "enhancement_level", &level) || !field_u64(kwds, "bypass", &bypass))
    return false;
  u->vad_model = static_cast<std::uint8_t>(vad != 0);
  u->bypass = static_cast<std::uint8_t>(bypass != 0);
  u->enhancement_level = static_cast<float>(level);
  // Presence of the key, not the parsed value, decides, so elapsed_ns=0 still yields a given
  // duration of zero.
  if (kwds != nullptr && PyDict_GetItemString(kwds, "elapsed_ns") != nullptr) *elapsed = ns;
  return true;
}

// telemetry_update(session, **fields): one call's statistics. With elapsed_ns the call's
// duration is given instead of measured.
PyObject* hook_update(PyObject*, PyObject* args, PyObject* kwds) {
  PyObject* capsule = nullptr;
  if (!PyArg_ParseTuple(args, "O:telemetry_update", &capsule)) return nullptr;
  TelemetrySession* s = session_of(capsule);
  if (s == nullptr) return nullptr;
  telemetry::TelemetryUpdate u;
  std::optional<std::uint64_t> elapsed;
  if (!update_from_fields(kwds, &u, &elapsed)) return nullptr;
  // A given duration is published directly; otherwise the start is stamped now, flagged only when
  // metrics are enabled, and telemetry_session_update takes it from there.
  if (elapsed) {
    s->publish(u, *elapsed);
  } else {
    u.has_start = s->metrics_enabled();
    u.start = std::chrono::steady_clock::now();
    telemetry::telemetry_session_update(*s, u);
  }
  Py_RETURN_NONE;
}

// telemetry_local_exports(batches, temporality="cumulative") -> list of bytes or None.
// Without the telemetry thread: each batch (a list of update field dicts) is published into a
// session, then one collection runs and its OTLP request (None: nothing to send) is returned.
PyObject* hook_local_exports(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"batches", "temporality", nullptr};
  PyObject* batches = nullptr;
  const char* temporality = "cumulative";
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|s:telemetry_local_exports",
                                   const_cast<char**>(kw), &batches, &temporality))
    return nullptr;
  const std::string t = temporality;
  // Any string other than delta or lowmemory, a misspelling included, falls back to cumulative
  // without an error.
  const telemetry::Temporality pref = t == "delta"       ? telemetry::Temporality::kDelta
                                      : t == "lowmemory" ? telemetry::Temporality::kLowMemory
                                                         : telemetry::Temporality::kCumulative;
  telemetry::TelemetrySettings settings;
  settings.metrics_enabled = true;
  // A local session and metrics object with fixed identities; neither the telemetry thread nor
  // hook_open is involved.
  TelemetrySession session(settings, "model-l", "0.25.1-python", "sess-l");
  telemetry::SessionMetrics metrics(pref, {"sess-l", "0.25.1-python", "model-l"}, 1);

  // An empty batches sequence returns an empty list; each entry of `out` corresponds to one batch,
  // in order.
  Ref seq(PySequence_Fast(batches, "batches must be a sequence"));
  if (!seq) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (Py_ssize_t b = 0; b < PySequence_Fast_GET_SIZE(seq.get()); ++b) {
    Ref batch(
        PySequence_Fast(PySequence_Fast_GET_ITEM(seq.get(), b), "a batch must be a sequence"));
    if (!batch) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(batch.get()); ++i) {
      PyObject* fields = PySequence_Fast_GET_ITEM(batch.get(), i);
      if (!PyDict_Check(fields)) {
        PyErr_SetString(PyExc_TypeError, "an update must be a dict");
        return nullptr;
      }
      telemetry::TelemetryUpdate u;
      std::optional<std::uint64_t> elapsed;
      if (!update_from_fields(fields, &u, &elapsed)) return nullptr;
      // Updates without elapsed_ns are published with a duration of 0.
      session.publish(u, elapsed.value_or(0));
    }
    telemetry::IntervalRecord r;
    // The interval is recorded only when the session collect reports one; the metrics collect
    // still runs for each batch.
    if (session.collect(&r)) metrics.record(r);
    // The argument grows by one per batch: 2 for the first, 3 for the second.
    std::optional<std::string> body = metrics.collect(2 + static_cast<std::uint64_t>(b));
    Ref item(body ? PyBytes_FromStringAndSize(body->data(), static_cast<Py_ssize_t>(body->size()))
                  : Py_NewRef(Py_None));
    if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* hook_permits(PyObject*, PyObject* capsule) {
  TelemetrySession* s = session_of(capsule);
  if (s == nullptr) return nullptr;
  return PyBool_FromLong(telemetry::telemetry_session_permits_processing(s));
}

// Termination may block, so the GIL is released around it.
PyObject* hook_terminate(PyObject*, PyObject* capsule) {
  TelemetrySession* s = session_of(capsule);
  if (s == nullptr) return nullptr;
  {
    GilRelease unlocked;
    telemetry::telemetry_session_terminate(*s);
  }
  Py_RETURN_NONE;
}

// Needs no session; the count comes from telemetry_final_work_waits directly.
PyObject* hook_final_work_waits(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(telemetry::telemetry_final_work_waits());
}

// Keyword-taking hooks have three parameters, so they are cast through void(*)() to PyCFunction;
// METH_KEYWORDS makes Python call them with the keyword dict.
PyMethodDef kHooks[] = {
    {"telemetry_final_work_waits", hook_final_work_waits, METH_NOARGS,
     "telemetry_final_work_waits()\n--\n\n"},
    {"telemetry_settings",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hook_settings)),
     METH_VARARGS | METH_KEYWORDS, "telemetry_settings(otel_config=None, analyzer=False)\n--\n\n"},
    {"telemetry_open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hook_open)),
     METH_VARARGS | METH_KEYWORDS,
     "telemetry_open(model_id, otel_config=None, analyzer=False)\n--\n\n"},
    {"telemetry_info", hook_info, METH_O, "telemetry_info(session)\n--\n\n"},
    {"telemetry_update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hook_update)),
     METH_VARARGS | METH_KEYWORDS, "telemetry_update(session, **fields)\n--\n\n"},
    {"telemetry_local_exports",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hook_local_exports)),
     METH_VARARGS | METH_KEYWORDS,
     "telemetry_local_exports(batches, temporality=\"cumulative\")\n--\n\n"},
    {"telemetry_permits", hook_permits, METH_O, "telemetry_permits(session)\n--\n\n"},
    {"telemetry_terminate", hook_terminate, METH_O, "telemetry_terminate(session)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Adds kHooks to the hooks registry that add_testing_hooks walks to fill `_testing`.
ZOR_REGISTER_TESTING_HOOKS(kHooks);

}  // namespace
}  // namespace zor::py
