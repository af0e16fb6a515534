#include "runtime.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

namespace zor::py {
namespace {

// Linux caps thread names at 15 characters; "zor-sdk-async-runtime" is cut to this.
constexpr const char* kWorkerName = "zor-sdk-async-r";
constexpr const char* kBlockingName = "zor-sdk-block";
// Blocking threads are started on demand up to this many and retire after idling this long.
constexpr std::size_t kMaxBlockingThreads = 512;
constexpr auto kBlockingIdle = std::chrono::seconds(10);

// For the calling thread: SCHED_BATCH, the normal policy except that waking up never preempts a
// running thread. Runtime and pool threads are woken by the event loop's thread (a job
// submitted) and by each other (a job's outcome) while the loop's thread still runs Python with
// the interpreter lock; preempting it only parks the lock on a descheduled thread, which the
// runtime thread then waits for. On a busy machine that turned a 20 us round trip into 60 to
// 250 us. Failure leaves the default policy.
void no_wakeup_preemption() {
  sched_param param{};
  param.sched_priority = 0;
  (void)sched_setscheduler(0, SCHED_BATCH, &param);
}

// Named from the starting side, so the name is visible as soon as the thread exists.
void name_thread(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> workers;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  struct BlockingThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> retired;
  };
  std::vector<BlockingThread> blocking;  // started and not yet joined
  std::size_t idle = 0;
  std::size_t live = 0;
  bool stopping = false;
  std::atomic<bool> shut_down{false};

  explicit Impl(std::size_t n)
      : io(n > static_cast<std::size_t>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(n)),
        guard(asio::make_work_guard(io)) {}

  void blocking_loop(std::atomic<bool>* retired) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      ++idle;
      const bool woke =
          cv.wait_for(lock, kBlockingIdle, [&] { return stopping || !queue.empty(); });
      --idle;
      if (stopping || !woke) break;
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // drop captures before taking the lock again
      lock.lock();
    }
    --live;
    retired->store(true);
  }

  // Joins threads that retired after idling, so the list stays bounded. Called with mu held;
  // a retired thread is past its last use of the lock, so joining cannot deadlock.
  void reap_retired() {
    std::erase_if(blocking, [](BlockingThread& b) {
      if (!b.retired->load()) return false;
      b.thread.join();
      return true;
    });
  }
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>(workers)) {
  try {
    impl_->workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      impl_->workers.emplace_back([io = &impl_->io] {
        no_wakeup_preemption();
        io->run();
      });
      name_thread(impl_->workers.back(), kWorkerName);
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() noexcept { return impl_->io; }

std::size_t Runtime::worker_count() const noexcept { return impl_->workers.size(); }

bool Runtime::spawn_blocking(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (impl_->stopping) return false;
  impl_->queue.push_back(std::move(task));
  if (impl_->idle >= impl_->queue.size() || impl_->live >= kMaxBlockingThreads) {
    impl_->cv.notify_one();
    return true;
  }
  impl_->reap_retired();
  ++impl_->live;
  try {
    auto retired = std::make_shared<std::atomic<bool>>(false);
    std::thread t([impl = impl_.get(), r = retired.get()] { impl->blocking_loop(r); });
    name_thread(t, kBlockingName);
    impl_->blocking.push_back({std::move(t), std::move(retired)});
  } catch (...) {
    --impl_->live;
    impl_->queue.pop_back();
    throw;
  }
  return true;
}

void Runtime::shutdown() {
  if (!impl_) return;
  if (impl_->shut_down.exchange(true)) return;
  impl_->guard.reset();
  impl_->io.stop();
  for (std::thread& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  std::vector<Impl::BlockingThread> blocking;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
    blocking.swap(impl_->blocking);
  }
  impl_->cv.notify_all();
  for (Impl::BlockingThread& b : blocking) {
    if (b.thread.joinable()) b.thread.join();
  }
}

bool Runtime::is_shut_down() const noexcept { return impl_->shut_down.load(); }

std::optional<std::size_t> parse_thread_count(const char* value) {
  if (value == nullptr) return std::nullopt;
  const char* p = value;
  if (*p == '+') ++p;
  if (*p == '\0') return std::nullopt;
  std::size_t n = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(*p - '0');
    if (n > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return n;
}

std::size_t parse_runtime_threads(const char* value) {
  return parse_thread_count(value).value_or(1);
}

std::size_t runtime_threads_from_env() {
  // A value that is not valid UTF-8 also falls back to 1; it can never pass the digit check.
  return parse_runtime_threads(std::getenv("ZOR_NUM_RUNTIME_THREADS"));
}

namespace {
std::atomic<std::shared_ptr<Runtime>> g_slot;
std::atomic<std::shared_ptr<Runtime>> g_bridge;
}  // namespace

std::shared_ptr<Runtime> runtime_slot_load() { return g_slot.load(); }
void runtime_slot_store(std::shared_ptr<Runtime> rt) { g_slot.store(std::move(rt)); }
std::shared_ptr<Runtime> runtime_slot_take() { return g_slot.exchange(nullptr); }

void bridge_runtime_offer(std::shared_ptr<Runtime> rt) {
  std::shared_ptr<Runtime> expected;
  g_bridge.compare_exchange_strong(expected, std::move(rt));
}

std::shared_ptr<Runtime> bridge_runtime() { return g_bridge.load(); }

// ---- Processing pool ----------------------------------------------------------------------

namespace {
constexpr const char* kPoolName = "zor-sdk-pool";

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}
}  // namespace

struct ProcessingPool::Threads {
  std::vector<std::thread> list;
};

ProcessingPool::ProcessingPool(std::size_t threads) : threads_(std::make_unique<Threads>()) {
  try {
    threads_->list.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      threads_->list.emplace_back([this] { loop(); });
      name_thread(threads_->list.back(), kPoolName);
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_->list) t.join();
    throw;
  }
  size_ = threads;
}

// Only a pool that failed half-way or a test pool is ever destroyed; the process's pool lives
// until the process ends.
ProcessingPool::~ProcessingPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_->list) {
    if (t.joinable()) t.join();
  }
}

void ProcessingPool::loop() {
  no_wakeup_preemption();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the job counts as finished
    lock.lock();
    if (--running_ == 0 && closed_) idle_cv_.notify_all();
  }
}

namespace {
// Destroys a job the pool will not run. Destroying one can hand an instance lock on, whose next
// job is then dropped too: such drops queue behind the outermost one instead of nesting, so a
// long queue of operations cannot overflow the stack.
void drop_job(std::function<void()> job) {
  thread_local std::deque<std::function<void()>>* draining = nullptr;
  if (draining != nullptr) {
    draining->push_back(std::move(job));
    return;
  }
  std::deque<std::function<void()>> queue;
  queue.push_back(std::move(job));
  draining = &queue;
  while (!queue.empty()) {
    std::function<void()> next = std::move(queue.front());
    queue.pop_front();
    next = nullptr;
  }
  draining = nullptr;
}
}  // namespace

void ProcessingPool::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  drop_job(std::move(job));
}

void ProcessingPool::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    idle_cv_.wait(lock, [&] { return running_ == 0; });
  }
  for (std::function<void()>& job : dropped) drop_job(std::move(job));
}

std::size_t ProcessingPool::size() const noexcept { return size_; }

std::size_t pool_threads_from_env() {
  return parse_thread_count(std::getenv("ZOR_NUM_THREADS")).value_or(available_processors());
}

namespace {
std::mutex g_pool_mu;
std::atomic<ProcessingPool*> g_pool{nullptr};
}  // namespace

ProcessingPool* processing_pool() {
  if (ProcessingPool* p = g_pool.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> lock(g_pool_mu);
  if (ProcessingPool* p = g_pool.load(std::memory_order_acquire)) return p;
  try {
    // Never deleted: its threads may be inside an engine call until the very end.
    auto* p = new ProcessingPool(pool_threads_from_env());
    g_pool.store(p, std::memory_order_release);
    return p;
  } catch (...) {
    return nullptr;
  }
}

ProcessingPool* processing_pool_if_built() { return g_pool.load(std::memory_order_acquire); }

// ---- Instance lock --------------------------------------------------------------------------

void AsyncLock::acquire(std::shared_ptr<Waiter> waiter) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_) {
      queue_.push_back(std::move(waiter));
      return;
    }
    held_ = true;
  }
  waiter->granted();
}

namespace {
class BlockingWaiter final : public AsyncLock::Waiter {
 public:
  void granted() override {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
    cv_.notify_one();
  }
  void abandoned() override {}
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};
}  // namespace

void AsyncLock::lock() {
  auto waiter = std::make_shared<BlockingWaiter>();
  acquire(waiter);
  waiter->wait();
}

void AsyncLock::unlock() {
  for (;;) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (next->cancelled.load(std::memory_order_acquire)) {
      next->abandoned();
      continue;
    }
    next->granted();
    return;
  }
}

bool AsyncLock::withdraw(const Waiter* waiter) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->get() == waiter) {
      queue_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace zor::py
