#pragma once

#include <cstdint>

namespace zor {

inline constexpr const char* kSdkVersion = "0.25.1";
// The container format version this build reads; downloads pick files of the same version.
inline constexpr std::uint32_t kCompatibleModelVersion = 7;

}  // namespace zor
