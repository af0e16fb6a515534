/*
 * Holds a process-wide SDK id that can be set only once, and maps ids to wrapper names.
 */
#include "zor/telemetry/sdk_id.h"

#include <atomic>

namespace zor::telemetry {
namespace {

// kUnset marks "no id accepted yet"; reading it yields 0.
constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
std::atomic<std::uint32_t> g_sdk_id{kUnset};

}  // namespace

void set_sdk_id(std::uint32_t id) noexcept {
  // Ids above 9 are ignored. The compare-exchange succeeds only from kUnset, so the first accepted
  // id sticks and later calls have no effect.
  if (id > 9) return;
  std::uint32_t expected = kUnset;
  g_sdk_id.compare_exchange_strong(expected, id, std::memory_order_acq_rel);
}

std::uint32_t sdk_id() noexcept {
  const std::uint32_t v = g_sdk_id.load(std::memory_order_acquire);
  return v == kUnset ? 0 : v;
}

}  // namespace zor::telemetry

namespace zor::telemetry {
namespace {

constexpr std::string_view kWrapperNames[10] = {
    "c", "rust", "cpp", "python", "node", "swift", "kotlin", "dotnet", "unity", "wasm",
};

}  // namespace

// Ids of 10 or more map to entry 0.
std::string_view wrapper_name(std::uint32_t id) noexcept { return kWrapperNames[id < 10 ? id : 0]; }

std::string_view current_wrapper_name() noexcept { return wrapper_name(sdk_id()); }

}  // namespace zor::telemetry
