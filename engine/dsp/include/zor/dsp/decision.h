#pragma once

// The decision window: the hysteresis rule every per-hop speech decision uses. Speech is
// declared after N consecutive hops above the threshold and, once the measure drops, held
// while at least half of the last M hops were above.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zor::dsp {

// Longest decision window in hops (twice the longest hold).
inline constexpr std::size_t kMaxDecisionWindow = 600;

// M = min(2 * round(hold * rate / hop), 600).
std::size_t decision_window_hops(float hold_seconds, std::uint32_t rate, std::size_t hop) noexcept;
// The hold that gives the longest window, 300 hops: (600 * hop / 2) / rate seconds.
float max_hold_seconds(std::uint32_t rate, std::size_t hop) noexcept;
// Relative change below which a new threshold keeps the decision state: 2^-18.
bool threshold_changed(float current, float proposed) noexcept;

class DecisionWindow {
 public:
  std::size_t window() const noexcept { return m_; }
  std::size_t hold() const noexcept { return k_; }
  std::size_t min_hops() const noexcept { return n_; }
  float threshold() const noexcept { return threshold_; }
  bool decision() const noexcept { return decision_; }
  std::size_t consecutive() const noexcept { return consecutive_; }

  // Adopts M (<= kMaxDecisionWindow) with its K = max(M / 2, 1), clearing the state, when it
  // differs from the current one. Returns whether it did.
  bool set_window(std::size_t m) noexcept;
  void set_min_hops(std::size_t n) noexcept { n_ = n; }
  // Adopts the threshold, clearing the state, when it differs beyond the tolerance.
  bool set_threshold(float threshold) noexcept;
  // Sets the threshold unconditionally, without clearing (construction).
  void reset_threshold(float threshold) noexcept { threshold_ = threshold; }

  // One hop; returns the new decision.
  bool update(bool above) noexcept;
  // History, consecutive count and decision back to empty; parameters stay.
  void clear() noexcept;

 private:
  std::array<std::uint8_t, kMaxDecisionWindow> history_{};
  std::size_t position_ = 0;
  std::size_t count_ = 0;  // set flags in history_[0, m_)
  std::size_t m_ = 0;
  std::size_t k_ = 1;
  std::size_t n_ = 0;
  std::size_t consecutive_ = 0;
  float threshold_ = 0.0f;
  bool decision_ = false;
};

}  // namespace zor::dsp
