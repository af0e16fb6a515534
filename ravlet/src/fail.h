#pragma once

// Invariant failures with a formatted message (sizes, indices). The buffer lives on the stack:
// the failure path must not allocate either, it may be reached on the audio thread.

#include <cstdio>

#include "zor/common/check.h"

#define RAVLET_FAILF(...)                                               \
  do {                                                                  \
    char ravlet_fail_buf_[256];                                         \
    std::snprintf(ravlet_fail_buf_, sizeof ravlet_fail_buf_, __VA_ARGS__); \
    ::zor::detail::check_failed(ravlet_fail_buf_, __FILE__, __LINE__);  \
  } while (0)

#define RAVLET_CHECKF(cond, ...)          \
  do {                                    \
    if (!(cond)) [[unlikely]]             \
      RAVLET_FAILF(__VA_ARGS__);          \
  } while (0)
