#include "zor/runners/runner.h"

#include <algorithm>

#include "zor/common/check.h"

namespace zor::runners {

InputHistory::InputHistory(std::size_t bins, std::size_t frames)
    : bins_(bins), frames_(frames), data_(2 * bins * frames, 0.0f) {
  ZOR_CHECK(bins > 0 && frames > 0, "input history without bins or frames");
}

void push_history(float* planes, std::size_t bins, std::size_t frames,
                  std::span<const float> spectrum) noexcept {
  ZOR_CHECK(spectrum.size() == 2 * bins, "input history: spectrum length mismatch");
  float* re = planes;
  float* im = re + bins * frames;
  for (std::size_t f = 0; f < bins; ++f) {
    float* re_row = re + f * frames;
    float* im_row = im + f * frames;
    std::move(re_row + 1, re_row + frames, re_row);
    std::move(im_row + 1, im_row + frames, im_row);
    re_row[frames - 1] = spectrum[2 * f];
    im_row[frames - 1] = spectrum[2 * f + 1];
  }
}

void write_spectrum(const float* planes, std::size_t bins, std::span<float> spectrum) noexcept {
  ZOR_CHECK(spectrum.size() == 2 * bins, "output spectrum length mismatch");
  for (std::size_t f = 0; f < bins; ++f) {
    spectrum[2 * f] = planes[f];
    spectrum[2 * f + 1] = planes[bins + f];
  }
}

void InputHistory::push(std::span<const float> spectrum) noexcept {
  push_history(data_.data(), bins_, frames_, spectrum);
}

void InputHistory::clear() noexcept { std::fill(data_.begin(), data_.end(), 0.0f); }

Runner::~Runner() = default;

bool Runner::set_speaker_embedding(std::span<const float>) { return false; }

}  // namespace zor::runners
