#pragma once

// The process-wide background runtime: worker threads driving one Asio io_context, plus an
// on-demand pool of blocking-task threads for work that may block (network downloads). Also the
// processing pool and the per-instance lock of the asynchronous classes. Knows nothing of Python.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
// The thread-count grammar shared by both variables; nullopt for unset, invalid or 0.
std::optional<std::size_t> parse_thread_count(const char* value);

// The runtime slot: set once by the first module execution, emptied by shutdown_runtime.
std::shared_ptr<Runtime> runtime_slot_load();
void runtime_slot_store(std::shared_ptr<Runtime> rt);
std::shared_ptr<Runtime> runtime_slot_take();

// The runtime on which every awaitable of the module runs. Kept after shutdown (then
// is_shut_down() is true and callers must refuse new work).
void bridge_runtime_offer(std::shared_ptr<Runtime> rt);
std::shared_ptr<Runtime> bridge_runtime();

// ---- Processing pool ----------------------------------------------------------------------

// A fixed set of threads that runs the engine calls of the asynchronous classes. Threads are
// named "zor-sdk-pool" and wait for work until the process ends.
class ProcessingPool {
 public:
  // Throws when the threads cannot be started (those already started are stopped first).
  explicit ProcessingPool(std::size_t threads);
  ~ProcessingPool();
  ProcessingPool(const ProcessingPool&) = delete;
  ProcessingPool& operator=(const ProcessingPool&) = delete;

  // Queues `job`. After close() the job is dropped unrun (destroyed on this thread).
  void submit(std::function<void()> job);
  // Refuses further jobs, drops the queued ones and waits until no job is running. The threads
  // stay, idle: nothing of the engine runs on them past this point (process exit).
  void close();
  std::size_t size() const noexcept;

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  std::size_t size_ = 0;
  struct Threads;
  std::unique_ptr<Threads> threads_;
};

// Pool size from ZOR_NUM_THREADS, parsed like ZOR_NUM_RUNTIME_THREADS; unset, invalid or 0 gives
// the processors available to this process (1 if unknown).
std::size_t pool_threads_from_env();

// The process's pool, built on first use and never destroyed. Null when it cannot be built; a
// later call tries again.
ProcessingPool* processing_pool();
// The pool if it was built, without building it.
ProcessingPool* processing_pool_if_built();

// ---- Instance lock --------------------------------------------------------------------------

// Asynchronous mutual exclusion: a waiter that finds the lock taken is queued (first come,
// first served) and granted the lock later by the thread that unlocks; no thread blocks except
// in lock(), the blocking acquisition of synchronous callers.
class AsyncLock {
 public:
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // The lock is now held on behalf of this waiter. Runs on the thread that acquired or
    // handed over the lock, outside the lock's own mutex; must not block.
    virtual void granted() = 0;
    // Skipped at hand-over because `cancelled` was set: it never gets the lock.
    virtual void abandoned() = 0;
    std::atomic<bool> cancelled{false};
  };

  void acquire(std::shared_ptr<Waiter> waiter);
  // Blocks the calling thread until the lock is held.
  void lock();
  // Hands the lock to the next waiter that is not cancelled, or frees it.
  void unlock();
  // Removes a waiter still in the queue; true if it was there (it will never be granted).
  bool withdraw(const Waiter* waiter);

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace zor::py
