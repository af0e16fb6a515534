/*
 * Turns per-hop above/below votes into a debounced decision: a run of n_ votes above switches it
 * on at once, otherwise at least k_ of the last m_ votes must be above. Changing the window or the
 * threshold clears all history.
 */
#include "zor/dsp/decision.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zor/common/check.h"
#include "zor/dsp/numeric.h"

namespace zor::dsp {

std::size_t decision_window_hops(float hold_seconds, std::uint32_t rate, std::size_t hop) noexcept {
  const std::size_t hops = hops_from_seconds(hold_seconds, rate, hop);
  // The window spans twice the hold, e.g. 50 hops gives 100, and saturates at kMaxDecisionWindow
  // instead of overflowing.
  return hops >= kMaxDecisionWindow / 2 ? kMaxDecisionWindow : 2 * hops;
}

float max_hold_seconds(std::uint32_t rate, std::size_t hop) noexcept {
  return static_cast<float>(kMaxDecisionWindow * hop / 2) / static_cast<float>(rate);
}

bool threshold_changed(float current, float proposed) noexcept {
  constexpr float kTolerance = 1.0f / 262144.0f;  // 2^-18
  // A relative tolerance: equal values and shifts within 2^-18 of the larger magnitude count as
  // unchanged, so rereading a parameter each hop keeps the history.
  return std::fabs(proposed - current) >
         max_ignoring_nan(std::fabs(proposed), std::fabs(current)) * kTolerance;
}

bool DecisionWindow::set_window(std::size_t m) noexcept {
  ZOR_CHECK(m <= kMaxDecisionWindow, "decision window longer than its history");
  if (m == m_) return false;
  m_ = m;
  k_ = std::max<std::size_t>(m / 2, 1);
  clear();
  return true;
}

bool DecisionWindow::set_threshold(float threshold) noexcept {
  if (!threshold_changed(threshold_, threshold)) return false;
  threshold_ = threshold;
  clear();
  return true;
}

bool DecisionWindow::update(bool above) noexcept {
  if (m_ == 0) {
    position_ = 0;
  } else {
    // The slot after the newest vote holds the oldest one, which leaves the running count before
    // the new vote replaces it.
    position_ = position_ + 1 == m_ ? 0 : position_ + 1;
    count_ = count_ - history_[position_] + (above ? 1 : 0);
    history_[position_] = above ? 1 : 0;
  }
  if (above) {
    // Saturates so an endless run above never wraps back below n_.
    if (consecutive_ != std::numeric_limits<std::size_t>::max()) ++consecutive_;
    decision_ = consecutive_ >= n_;
  } else {
    consecutive_ = 0;
    decision_ = count_ >= k_;
  }
  return decision_;
}

void DecisionWindow::clear() noexcept {
  history_.fill(0);
  position_ = 0;
  count_ = 0;
  consecutive_ = 0;
  decision_ = false;
}

}  // namespace zor::dsp
