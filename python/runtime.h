#pragma once

// The process-wide background runtime: worker threads driving one Asio io_context, plus an
// on-demand pool of blocking-task threads for work that may block (network downloads).
// Knows nothing of Python.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

namespace zor::py {

class Runtime {
 public:
  // Starts `workers` threads. Throws std::system_error when a thread cannot be started (the
  // threads already started are stopped and joined first).
  explicit Runtime(std::size_t workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept;

  // Runs `task` on a blocking-task thread, starting one when none is idle. Returns false,
  // without running or keeping the task, once the runtime is shut down.
  bool spawn_blocking(std::function<void()> task);

  // Stops the io_context, lets running blocking tasks finish, drops queued ones and joins every
  // thread. Idempotent.
  void shutdown();
  bool is_shut_down() const noexcept;

  std::size_t worker_count() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Worker count from ZOR_NUM_RUNTIME_THREADS: an optional single '+' then decimal digits, no
// whitespace, no overflow; anything else, unset, or 0 gives 1.
std::size_t runtime_threads_from_env();
std::size_t parse_runtime_threads(const char* value);

// The runtime slot: set once by the first module execution, emptied by shutdown_runtime.
std::shared_ptr<Runtime> runtime_slot_load();
void runtime_slot_store(std::shared_ptr<Runtime> rt);
std::shared_ptr<Runtime> runtime_slot_take();

// The runtime on which every awaitable of the module runs. Kept after shutdown (then
// is_shut_down() is true and callers must refuse new work).
void bridge_runtime_offer(std::shared_ptr<Runtime> rt);
std::shared_ptr<Runtime> bridge_runtime();

}  // namespace zor::py
