#pragma once

#include <cstdint>

namespace zor::telemetry {

// Process-wide identity of the wrapper embedding the engine. Ids above 9 are ignored and the
// first accepted id wins, so concurrent callers always agree on one value.
void set_sdk_id(std::uint32_t id) noexcept;

// The accepted id, or 0 when none was accepted yet.
std::uint32_t sdk_id() noexcept;

}  // namespace zor::telemetry
