#pragma once

// Invariants that ordinary input cannot break. A violation is an engine bug: we stop the
// process with a message naming the place instead of continuing with corrupt state.
// Anything a file, a caller or the network can get wrong must be a status instead.

#include <cstdio>
#include <cstdlib>

namespace zor::detail {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) noexcept {
  std::fprintf(stderr, "zor_sdk: internal invariant violated: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zor::detail

#define ZOR_CHECK(cond, msg)                                      \
  do {                                                            \
    if (!(cond)) [[unlikely]]                                     \
      ::zor::detail::check_failed((msg), __FILE__, __LINE__);     \
  } while (0)

#define ZOR_FAIL(msg) ::zor::detail::check_failed((msg), __FILE__, __LINE__)

// The same with a printf-style message (sizes, indices). The buffer lives on the stack: the
// failure path must not allocate either, it may be reached on the audio thread.
#define ZOR_FAILF(...)                                                  \
  do {                                                                  \
    char zor_fail_buf_[256];                                            \
    std::snprintf(zor_fail_buf_, sizeof zor_fail_buf_, __VA_ARGS__);    \
    ::zor::detail::check_failed(zor_fail_buf_, __FILE__, __LINE__);     \
  } while (0)

#define ZOR_CHECKF(cond, ...)             \
  do {                                    \
    if (!(cond)) [[unlikely]]             \
      ZOR_FAILF(__VA_ARGS__);             \
  } while (0)
