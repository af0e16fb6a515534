// Test hooks of the asynchronous classes: an instrumented engine process call that records how
// many calls are inside the engine at once, per instance and in total, and can be slowed down.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "async_wrappers.h"
#include "hooks.h"

namespace zor::py {
namespace {

struct Probe {
  std::mutex mu;
  struct Instrumented {
    ZorStatusCode (*process)(void*, float*, std::size_t);
    double delay_seconds;
    long in_flight;
  };
  std::map<void*, Instrumented> handles;
  long in_flight = 0;
  long max_same = 0;
  long max_total = 0;
  long calls = 0;
};

Probe& probe() {
  static Probe* p = new Probe;  // pool threads may use it until the process ends
  return *p;
}

ZorStatusCode instrumented_process(void* handle, float* audio, std::size_t n) {
  Probe& p = probe();
  ZorStatusCode (*real)(void*, float*, std::size_t);
  double delay;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    Probe::Instrumented& h = p.handles.at(handle);
    real = h.process;
    delay = h.delay_seconds;
    ++p.in_flight;
    p.max_same = std::max(p.max_same, ++h.in_flight);
    p.max_total = std::max(p.max_total, p.in_flight);
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  const ZorStatusCode s = real(handle, audio, n);
  {
    std::lock_guard<std::mutex> lock(p.mu);
    --p.handles.at(handle).in_flight;
    --p.in_flight;
    ++p.calls;
  }
  return s;
}

AsyncCore* async_core(ModuleState* st, PyObject* obj) {
  if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(st->processor_async_type) &&
      Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(st->vad_async_type)) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'instance': expected ProcessorAsync or VadAsync, got '%.200s'",
                 Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<AsyncObject*>(obj)->core->get();
}

// async_instrument(instance, delay_seconds): from now on every engine process call of this
// ProcessorAsync or VadAsync sleeps `delay_seconds` before the real call and is counted. Call it
// while no operation of the instance is in flight.
PyObject* hook_async_instrument(PyObject* module, PyObject* args) {
  PyObject* obj = nullptr;
  double delay = 0.0;
  if (!PyArg_ParseTuple(args, "Od:async_instrument", &obj, &delay)) return nullptr;
  AsyncCore* core = async_core(state_of_module(module), obj);
  if (core == nullptr) return nullptr;
  Probe& p = probe();
  std::lock_guard<std::mutex> lock(p.mu);
  if (core->api->process != instrumented_process) {
    // An address may come back for a later instance: the entry is made afresh.
    p.handles[core->handle] = {core->api->process, delay, 0};
    auto* api = new AsyncApi(*core->api);  // lives as long as the instance may; a test leak
    api->process = instrumented_process;
    core->api = api;
  } else {
    p.handles.at(core->handle).delay_seconds = delay;
  }
  Py_RETURN_NONE;
}

// async_probe(): {"in_flight", "max_same", "max_total", "calls"} since the last reset.
PyObject* hook_async_probe(PyObject*, PyObject*) {
  Probe& p = probe();
  std::lock_guard<std::mutex> lock(p.mu);
  return Py_BuildValue("{s:l,s:l,s:l,s:l}", "in_flight", p.in_flight, "max_same", p.max_same,
                       "max_total", p.max_total, "calls", p.calls);
}

// async_probe_reset(): the maxima restart from what is in flight now, the count from zero.
PyObject* hook_async_probe_reset(PyObject*, PyObject*) {
  Probe& p = probe();
  std::lock_guard<std::mutex> lock(p.mu);
  p.max_same = 0;
  for (const auto& [handle, h] : p.handles) p.max_same = std::max(p.max_same, h.in_flight);
  p.max_total = p.in_flight;
  p.calls = 0;
  Py_RETURN_NONE;
}

PyMethodDef kAsyncHooks[] = {
    {"async_instrument", hook_async_instrument, METH_VARARGS,
     "async_instrument(instance, delay_seconds)\n--\n\n"},
    {"async_probe", hook_async_probe, METH_NOARGS, "async_probe()\n--\n\n"},
    {"async_probe_reset", hook_async_probe_reset, METH_NOARGS, "async_probe_reset()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ZOR_REGISTER_TESTING_HOOKS(kAsyncHooks);

}  // namespace
}  // namespace zor::py
