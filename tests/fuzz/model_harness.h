#pragma once

// One model image through everything a user's program does with it: decode, the load-time
// checks and trial run, a processor, a few blocks of audio. Shared by the libFuzzer target and
// the replay / byte-sweep driver, so a crash found by either reproduces in the other.

#include <cstddef>
#include <cstdint>

namespace zor::fuzz {

enum class Outcome {
  kRefused,     // the load refused the image
  kNotCreated,  // loaded, but no processor for it (pairing, mixer, runner unavailable)
  kNotStarted,  // processor made, its optimal configuration refused
  kProcessed,   // blocks went through the processor
};

// Runs the image; any fault is a sanitizer report or an abort inside.
Outcome run_model_image(const std::uint8_t* data, std::size_t size);

// Rewrites the header's body length, body CRC and header CRC for the bytes as they are, where
// the existing field encodings can hold the new values (the header keeps its length, so the
// data region keeps its alignment). Mutated images then get past the checksums.
void fix_checksums(std::uint8_t* data, std::size_t size);

}  // namespace zor::fuzz
