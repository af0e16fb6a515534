#include "zor/runners/runner.h"

#include <algorithm>

#include "zor/common/check.h"

namespace zor::runners {

InputHistory::InputHistory(std::size_t bins, std::size_t frames)
    : bins_(bins), frames_(frames), data_(2 * bins * frames, 0.0f) {
  ZOR_CHECK(bins > 0 && frames > 0, "input history without bins or frames");
}

void InputHistory::push(std::span<const float> spectrum) noexcept {
  ZOR_CHECK(spectrum.size() == 2 * bins_, "input history: spectrum length mismatch");
  float* re = data_.data();
  float* im = re + bins_ * frames_;
  for (std::size_t f = 0; f < bins_; ++f) {
    float* re_row = re + f * frames_;
    float* im_row = im + f * frames_;
    std::move(re_row + 1, re_row + frames_, re_row);
    std::move(im_row + 1, im_row + frames_, im_row);
    re_row[frames_ - 1] = spectrum[2 * f];
    im_row[frames_ - 1] = spectrum[2 * f + 1];
  }
}

void InputHistory::clear() noexcept { std::fill(data_.begin(), data_.end(), 0.0f); }

Runner::~Runner() = default;

bool Runner::set_speaker_embedding(std::span<const float>) { return false; }

}  // namespace zor::runners
