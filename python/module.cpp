// Module entry of zor_sdk: multi-phase initialisation, the background runtime, the library
// functions, and the published contents in their fixed order.

#include <exception>
#include <memory>
#include <string>

#include "analysis.h"
#include "errors.h"
#include "module_state.h"
#include "pyhelpers.h"
#include "registry.h"
#include "runtime.h"
#include "zor.h"

namespace zor::py {
namespace {

// The engine's version string is decoded as strict UTF-8 with an explicit length. If the bytes are
// not valid UTF-8, the decode error is cleared and the fixed string "unknown" is returned instead,
// so this raises only if that fallback string cannot be allocated.
PyObject* get_sdk_version(PyObject*, PyObject*) {
  const char* v = zor_get_sdk_version();
  PyObject* s =
      PyUnicode_DecodeUTF8(v, static_cast<Py_ssize_t>(std::char_traits<char>::length(v)), "strict");
  if (s == nullptr) {
    PyErr_Clear();
    return PyUnicode_FromString("unknown");
  }
  return s;
}

PyObject* get_compatible_model_version(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLong(zor_get_compatible_model_version());
}

// Takes one argument, positional or as the keyword `id`. to_u32 checks its type and range and
// raises with the name "id", and only a value that passes reaches the engine, so a rejected value
// leaves the engine's setting as it was.
PyObject* set_sdk_id(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"id", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:set_sdk_id", const_cast<char**>(kw), &obj))
    return nullptr;
  std::uint32_t id;
  if (!to_u32(obj, "id", &id)) return nullptr;
  zor_set_sdk_id(id);
  Py_RETURN_NONE;
}

// runtime_slot_take empties the slot. A second call, or the atexit call after a manual one, finds
// nothing and returns None at once, which is what makes later calls do nothing.
PyObject* shutdown_runtime(PyObject*, PyObject*) {
  std::shared_ptr<Runtime> rt = runtime_slot_take();
  if (!rt) Py_RETURN_NONE;
  {
    // A task completing on a runtime thread needs the interpreter lock to resolve its future;
    // joining with the lock held would deadlock.
    GilRelease unlocked;
    // Shutdown and the reset both happen inside the unlocked scope. If this was the last
    // reference, the runtime's destruction also runs without the interpreter lock.
    rt->shutdown();
    rt.reset();
    // Engine calls of the asynchronous classes still running finish now, before the interpreter
    // and the engine's globals go; the pool's threads stay, idle.
    if (ProcessingPool* pool = processing_pool_if_built()) pool->close();
  }
  Py_RETURN_NONE;
}

// Null-terminated table. module_exec binds each entry to the module and lists it in `__all__` in
// this order, so these names come first in `__all__`.
PyMethodDef kFunctions[] = {
    {"get_sdk_version", get_sdk_version, METH_NOARGS,
     "get_sdk_version()\n--\n\n"
     "Return the version of the zor_sdk core library.\n\n"
     "This is the version of the engine inside the module, which is not necessarily the\n"
     "version of the Python package."},
    {"get_compatible_model_version", get_compatible_model_version, METH_NOARGS,
     "get_compatible_model_version()\n--\n\n"
     "Return the .zormodel format version this build loads.\n\n"
     "Model downloads use the same number to pick compatible model files."},
    {"set_sdk_id", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_sdk_id)),
     METH_VARARGS | METH_KEYWORDS, "set_sdk_id(id)\n--\n\n"},
    {"analyzer_pair", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(analyzer_pair)),
     METH_VARARGS | METH_KEYWORDS, kAnalyzerPairDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Kept static because the function object built from it by build_runtime_once points at this
// definition for as long as atexit holds that function.
PyMethodDef kShutdownDef = {
    "shutdown_runtime", shutdown_runtime, METH_NOARGS,
    "shutdown_runtime()\n--\n\n"
    "Shut the background runtime down and wait for all of its threads to exit.\n\n"
    "Registered with atexit at import, so it runs at the very start of interpreter\n"
    "finalisation while every thread state is still alive. The interpreter lock is released\n"
    "while waiting, because a task that is completing needs the lock on its runtime thread to\n"
    "resolve its asyncio future and to drop the Python objects it captured. Once it returns no\n"
    "runtime thread touches Python any more; later calls do nothing."};

int add_to_all(PyObject* all, const char* name) {
  Ref n(PyUnicode_FromString(name));
  if (!n) return -1;
  return PyList_Append(all, n.get());
}

// PyModule_AddObjectRef takes its own reference, so callers can pass the borrowed type pointers
// held in ModuleState.
int add_object(PyObject* module, PyObject* all, const char* name, PyObject* obj) {
  if (PyModule_AddObjectRef(module, name, obj) < 0) return -1;
  return add_to_all(all, name);
}

// If the slot already holds a runtime, as when the module is executed again in the same process,
// nothing is built and no second atexit hook is registered. The thread count comes from
// runtime_threads_from_env, and an exception from the Runtime constructor becomes a RuntimeError.
int build_runtime_once(PyObject* module) {
  if (runtime_slot_load()) return 0;
  const std::size_t n = runtime_threads_from_env();
  std::shared_ptr<Runtime> rt;
  try {
    rt = std::make_shared<Runtime>(n);
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "Failed to build the background runtime: %s", e.what());
    return -1;
  }
  runtime_slot_store(rt);
  bridge_runtime_offer(rt);

  // The shutdown function is bound with the module as its self and the module's name as its
  // `__module__`, the same way the library functions are bound below.
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref name(PyModule_GetNameObject(module));
  if (!name) return -1;
  Ref fn(PyCFunction_NewEx(&kShutdownDef, module, name.get()));
  if (!fn) return -1;
  Ref r(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return r ? 0 : -1;
}

// Order: error types first, then each registered area fills its type slots in the state, then the
// runtime, then publication. Any step returning -1 ends execution with its Python error set.
int module_exec(PyObject* module) {
  ModuleState* st = state_of_module(module);
  if (create_error_types(module, st) < 0) return -1;
  // Areas create their classes into the state; the order of publication is fixed below.
  for (AreaInit init : area_registry()) {
    if (init(module, st) < 0) return -1;
  }

  if (build_runtime_once(module) < 0) return -1;

  Ref all(PyList_New(0));
  if (!all) return -1;
  for (PyMethodDef* f = kFunctions; f->ml_name != nullptr; ++f) {
    Ref name(PyModule_GetNameObject(module));
    if (!name) return -1;
    Ref fn(PyCFunction_NewEx(f, module, name.get()));
    if (!fn || add_object(module, all.get(), f->ml_name, fn.get()) < 0) return -1;
  }

  // This table, not the order of the area registry, fixes publication order. A slot its area left
  // null is skipped, so that name is neither an attribute nor in `__all__`.
  const struct {
    const char* name;
    PyObject* type;
  } classes[] = {
      {"Model", st->model_type},
      {"OtelConfig", st->otel_config_type},
      {"ProcessorContext", st->processor_context_type},
      {"ProcessorConfig", st->processor_config_type},
      {"ProcessorParameter", st->processor_parameter_type},
      {"Processor", st->processor_type},
      {"ProcessorAsync", st->processor_async_type},
      {"EnergyVadContext", st->energy_vad_context_type},
      {"VadParameter", st->vad_parameter_type},
      {"VadContext", st->vad_context_type},
      {"Vad", st->vad_type},
      {"VadAsync", st->vad_async_type},
      {"AnalysisResult", st->analysis_result_type},
      {"Collector", st->collector_type},
      {"Analyzer", st->analyzer_type},
      {"FileAnalyzer", st->file_analyzer_type},
  };
  for (const auto& c : classes) {
    if (c.type != nullptr && add_object(module, all.get(), c.name, c.type) < 0) return -1;
  }
  // One exception type for each ErrorKind below kCount, which is 15 here (kParameterOutOfRange
  // through kUnknown), each published under error_name and listed after the classes.
  for (int i = 0; i < static_cast<int>(ErrorKind::kCount); ++i) {
    if (add_object(module, all.get(), error_name(static_cast<ErrorKind>(i)), st->errors[i]) < 0)
      return -1;
  }
  // `__all__` goes in last, holding exactly the names published above: functions, then classes,
  // then errors. shutdown_runtime is not among them.
  return PyModule_AddObjectRef(module, "__all__", all.get());
}

// Visits the same sixteen type slots that module_clear clears, and the error types through
// traverse_error_types. Py_VISIT skips null slots, so areas that were never built are fine.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = state_of_module(module);
  if (st == nullptr) return 0;
  if (traverse_error_types(st, visit, arg) < 0) return -1;
  for (PyObject* t :
       {st->model_type, st->otel_config_type, st->processor_context_type, st->processor_config_type,
        st->processor_parameter_type, st->processor_type, st->processor_async_type,
        st->energy_vad_context_type, st->vad_parameter_type, st->vad_context_type, st->vad_type,
        st->vad_async_type, st->analysis_result_type, st->collector_type, st->analyzer_type,
        st->file_analyzer_type}) {
    Py_VISIT(t);
  }
  return 0;
}

// Py_CLEAR nulls each slot after dropping its reference, so a second run (a collector clear
// followed by module_free) drops nothing twice. This list must stay in step with ModuleState and
// module_traverse.
int module_clear(PyObject* module) {
  ModuleState* st = state_of_module(module);
  if (st == nullptr) return 0;
  clear_error_types(st);
  for (PyObject** t :
       {&st->model_type, &st->otel_config_type, &st->processor_context_type,
        &st->processor_config_type, &st->processor_parameter_type, &st->processor_type,
        &st->processor_async_type, &st->energy_vad_context_type, &st->vad_parameter_type,
        &st->vad_context_type, &st->vad_type, &st->vad_async_type, &st->analysis_result_type,
        &st->collector_type, &st->analyzer_type, &st->file_analyzer_type}) {
    Py_CLEAR(*t);
  }
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// Only an exec slot: the interpreter creates the module object and its zero-filled state, which
// matches the null initialisers of ModuleState.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

}  // namespace

// Each module object gets its own ModuleState of sizeof(ModuleState) bytes. state_of_type finds
// the module by this definition's address through PyType_GetModuleByDef.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "zor_sdk",
    "Real-time speech enhancement, voice activity detection and audio-quality analysis.",
    sizeof(ModuleState),
    nullptr,
    kSlots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace zor::py

// With multi-phase initialisation PyModuleDef_Init returns the definition itself; the interpreter
// then creates the module and runs module_exec.
PyMODINIT_FUNC PyInit_zor_sdk(void) { return PyModuleDef_Init(&zor::py::g_module_def); }
