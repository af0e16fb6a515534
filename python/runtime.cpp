#include "runtime.h"

#include <pthread.h>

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
      const bool woke = cv.wait_for(lock, kBlockingIdle, [&] { return stopping || !queue.empty(); });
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
      impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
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

std::size_t parse_runtime_threads(const char* value) {
  if (value == nullptr) return 1;
  const char* p = value;
  if (*p == '+') ++p;
  if (*p == '\0') return 1;
  std::size_t n = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return 1;
    const std::size_t digit = static_cast<std::size_t>(*p - '0');
    if (n > (std::numeric_limits<std::size_t>::max() - digit) / 10) return 1;
    n = n * 10 + digit;
  }
  return n == 0 ? 1 : n;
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

}  // namespace zor::py
