#pragma once

// Invariants that ordinary input cannot break. A violation is an engine bug: we stop the
// process with a message naming the place instead of continuing with corrupt state.
// Anything a file, a caller or the network can get wrong must be a status instead.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace zor::detail {

// A failed invariant while a model's trial run is under way (see TrialScope). The trial runs a
// freshly built runner once at load, so a file whose contents the engine cannot run is refused
// there instead of stopping the program later.
class TrialFailure : public std::exception {
 public:
  explicit TrialFailure(const char* what) noexcept { std::strncpy(what_, what, sizeof what_ - 1); }
  const char* what() const noexcept override { return what_; }

 private:
  char what_[256] = {};
};

inline thread_local bool t_trial_run = false;

// While alive, invariant failures on this thread throw TrialFailure instead of stopping the
// program. Only code that can be unwound (no noexcept frame between it and the scope) may run
// inside one.
class TrialScope {
 public:
  TrialScope() noexcept : previous_(t_trial_run) { t_trial_run = true; }
  ~TrialScope() { t_trial_run = previous_; }
  TrialScope(const TrialScope&) = delete;
  TrialScope& operator=(const TrialScope&) = delete;

 private:
  bool previous_;
};

// Not noexcept: it throws inside a TrialScope. Everywhere else it stops the program.
[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  if (t_trial_run) [[unlikely]]
    throw TrialFailure(what);
  std::fprintf(stderr, "zor_sdk: internal invariant violated: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zor::detail

#define ZOR_CHECK(cond, msg)                                  \
  do {                                                        \
    if (!(cond)) [[unlikely]]                                 \
      ::zor::detail::check_failed((msg), __FILE__, __LINE__); \
  } while (0)

#define ZOR_FAIL(msg) ::zor::detail::check_failed((msg), __FILE__, __LINE__)

// The same with a printf-style message (sizes, indices). The buffer lives on the stack: the
// failure path must not allocate either, it may be reached on the audio thread.
#define ZOR_FAILF(...)                                               \
  do {                                                               \
    char zor_fail_buf_[256];                                         \
    std::snprintf(zor_fail_buf_, sizeof zor_fail_buf_, __VA_ARGS__); \
    ::zor::detail::check_failed(zor_fail_buf_, __FILE__, __LINE__);  \
  } while (0)

#define ZOR_CHECKF(cond, ...) \
  do {                        \
    if (!(cond)) [[unlikely]] \
      ZOR_FAILF(__VA_ARGS__); \
  } while (0)
