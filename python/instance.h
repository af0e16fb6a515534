#pragma once

// What Processor and Vad share: one engine object made for a model, an initialised flag and the
// borrow flag. The engine functions come from a table, so both classes go through the same
// checks, the same error paths and the same interpreter-lock handling.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "errors.h"
#include "model.h"
#include "otel_config.h"
#include "zor.h"

namespace zor::py {

template <typename F>
PyCFunction kw_method(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <typename Handle>
struct InstanceObject {
  PyObject_HEAD Handle* handle;
  bool initialized;
  BorrowFlag borrow;
};

template <typename Handle>
struct InstanceApi {
  using HandleType = Handle;
  const char* new_format;  // constructor arguments, "O|OO:Processor"
  ZorStatusCode (*create)(Handle**, const ZorModel*, const ZorOtelConfig*);
  const char* null_handle_message;  // create reported success without a handle
  void (*destroy)(Handle*);
  ZorStatusCode (*initialize)(Handle*, std::uint32_t, std::size_t, std::uint8_t);
  ZorStatusCode (*terminate_session)(Handle*);
  const char* terminate_session_name;
};

template <const auto& Api>
using InstanceOf = InstanceObject<typename std::remove_cvref_t<decltype(Api)>::HandleType>;

template <const auto& Api>
InstanceOf<Api>* as_instance(PyObject* self) {
  return reinterpret_cast<InstanceOf<Api>*>(self);
}

template <const auto& Api>
void instance_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  if (auto* h = as_instance<Api>(self)->handle) {
    // Ending the session may wait for its final report.
    GilRelease unlocked;
    Api.destroy(h);
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Initialises with the lock held; the flag is set only on success (the engine object is left
// uninitialised by a failure either way).
template <const auto& Api>
PyObject* instance_initialize_with(PyObject* self, PyObject* config) {
  ProcessorConfigValues v;
  if (!read_processor_config(config, "config", &v)) return nullptr;
  const ZorStatusCode s =
      Api.initialize(as_instance<Api>(self)->handle, v.sample_rate,
                     static_cast<std::size_t>(v.block_size), v.variable_block_size ? 1 : 0);
  if (s != ZOR_STATUS_SUCCESS) return raise_status(state_of(self), s);
  as_instance<Api>(self)->initialized = true;
  Py_RETURN_NONE;
}

// (model, config=None, otel_config=None), with the interpreter lock held throughout.
template <const auto& Api>
PyObject* instance_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"model", "config", "otel_config", nullptr};
  PyObject *model = nullptr, *config = Py_None, *otel = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, Api.new_format, const_cast<char**>(kw), &model,
                                   &config, &otel))
    return nullptr;
  ModuleState* st = state_of_type(type);
  const ZorModel* model_h = nullptr;
  if (!model_handle(model, "model", &model_h)) return nullptr;
  if (config != Py_None &&
      !expect_type(config, reinterpret_cast<PyTypeObject*>(st->processor_config_type), "config"))
    return nullptr;
  OtelRecord record;
  if (!otel_record_from(st, otel, &record)) return nullptr;
  zor_set_sdk_id(ZOR_SDK_ID_PYTHON);
  typename std::remove_cvref_t<decltype(Api)>::HandleType* handle = nullptr;
  const ZorStatusCode s = Api.create(&handle, model_h, record.get());
  if (s != ZOR_STATUS_SUCCESS) return raise_status(st, s);
  if (handle == nullptr) return raise_internal_fault(st, Api.null_handle_message);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    Api.destroy(handle);
    return nullptr;
  }
  as_instance<Api>(self)->handle = handle;
  as_instance<Api>(self)->initialized = false;
  as_instance<Api>(self)->borrow = BorrowFlag{};
  if (config != Py_None) {
    PyObject* r = instance_initialize_with<Api>(self, config);
    if (r == nullptr) {
      Py_DECREF(self);  // releases the engine object
      return nullptr;
    }
    Py_DECREF(r);
  }
  return self;
}

template <const auto& Api>
PyObject* instance_initialize(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kw[] = {"config", nullptr};
  PyObject* config = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:initialize", const_cast<char**>(kw), &config))
    return nullptr;
  Borrow b(as_instance<Api>(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  return instance_initialize_with<Api>(self, config);
}

template <const auto& Api>
PyObject* instance_terminate_session(PyObject* self, PyObject*) {
  Borrow b(as_instance<Api>(self)->borrow, Borrow::kExclusive);
  if (!b) return nullptr;
  ZorStatusCode s;
  {
    GilRelease unlocked;
    s = Api.terminate_session(as_instance<Api>(self)->handle);
  }
  if (s != ZOR_STATUS_SUCCESS)
    return raise_internal_fault_call(state_of(self), Api.terminate_session_name);
  Py_RETURN_NONE;
}

// Wraps a new engine context handle in an object of `type`; the handle is destroyed when that
// fails. Handle objects of every context class have this layout.
template <typename Handle>
struct HandleObject {
  PyObject_HEAD Handle* handle;
};

template <typename Handle>
PyObject* wrap_handle(PyObject* type_obj, Handle* handle, void (*destroy)(Handle*)) {
  auto* type = reinterpret_cast<PyTypeObject*>(type_obj);
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) {
    destroy(handle);
    return nullptr;
  }
  reinterpret_cast<HandleObject<Handle>*>(obj)->handle = handle;
  return obj;
}

}  // namespace zor::py
