#pragma once

// ProcessorAsync and VadAsync share one instance record: the engine object, its initialised
// flag and the instance lock that keeps the operations of one instance from overlapping.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "module_state.h"
#include "runtime.h"
#include "zor.h"

namespace zor::py {

// The engine functions of one asynchronous class, on an untyped handle so that one table type
// serves the processor and the VAD.
struct AsyncApi {
  const char* new_format;  // "O|OO:ProcessorAsync"
  ZorStatusCode (*create)(void** out, const ZorModel* model, const ZorOtelConfig* otel);
  const char* null_handle_message;
  void (*destroy)(void* handle);
  ZorStatusCode (*initialize)(void* handle, std::uint32_t rate, std::size_t block,
                              std::uint8_t variable);
  // Processes `audio` in place (the VAD only reads it).
  ZorStatusCode (*process)(void* handle, float* audio, std::size_t n);
  ZorStatusCode (*terminate_session)(void* handle);
  const char* terminate_session_name;
  bool returns_audio;  // process_async resolves to the processed array, else to None
};

// Shared by the Python object and every operation in flight; the engine object goes with the
// last of them.
struct AsyncCore {
  AsyncCore(const AsyncApi* a, void* h) : api(a), handle(h) {}
  ~AsyncCore() { api->destroy(handle); }
  AsyncCore(const AsyncCore&) = delete;
  AsyncCore& operator=(const AsyncCore&) = delete;

  const AsyncApi* api;
  void* handle;
  bool initialized = false;  // read and written only while `lock` is held
  AsyncLock lock;
};

struct AsyncObject {
  PyObject_HEAD std::shared_ptr<AsyncCore>* core;
  BorrowFlag borrow;
};

}  // namespace zor::py
