/*
 * Helpers shared by runners for moving between interleaved complex spectra and planar buffers,
 * plus Runner's defaults.
 */
#include "zor/runners/runner.h"

#include <algorithm>

#include "zor/common/check.h"

namespace zor::runners {

// Each bin's row in both planes shifts left by one, dropping its oldest frame; the new value goes
// in the last column. With bins 2 and frames 3, spectrum[2] lands at re[1·3+2].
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

// Reads the first `bins` floats as real parts and the next `bins` as imaginary parts, then
// interleaves them as re, im pairs per bin.
void write_spectrum(const float* planes, std::size_t bins, std::span<float> spectrum) noexcept {
  ZOR_CHECK(spectrum.size() == 2 * bins, "output spectrum length mismatch");
  for (std::size_t f = 0; f < bins; ++f) {
    spectrum[2 * f] = planes[f];
    spectrum[2 * f + 1] = planes[bins + f];
  }
}

Runner::~Runner() = default;

// By default a runner rejects a speaker embedding.
bool Runner::set_speaker_embedding(std::span<const float>) { return false; }

}  // namespace zor::runners
