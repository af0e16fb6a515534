#pragma once

#include <cstdint>
#include <string_view>

namespace zor::telemetry {

// Process-wide identity of the wrapper embedding the engine. Ids above 9 are ignored and the
// first accepted id wins, so concurrent callers always agree on one value.
void set_sdk_id(std::uint32_t id) noexcept;

// The accepted id, or 0 when none was accepted yet.
std::uint32_t sdk_id() noexcept;

// Fixed short lower-case name of the integration behind each id 0..9 (ZOR_SDK_ID_PYTHON is 3);
// an id outside that range yields the name of id 0.
std::string_view wrapper_name(std::uint32_t id) noexcept;

// wrapper_name(sdk_id()).
std::string_view current_wrapper_name() noexcept;

}  // namespace zor::telemetry
