// libFuzzer target: a model image through load, processor creation and a few blocks of audio
// (see model_harness.h). The mutator keeps the checksums right, so the fuzzer's inputs reach
// the record decoder, the load-time checks and the network instead of stopping at the CRCs,
// and every input it saves is a file the production loader reads the same way.

#include <cstddef>
#include <cstdint>

#include "model_harness.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int /*seed*/) {
  size = LLVMFuzzerMutate(data, size, max_size);
  zor::fuzz::fix_checksums(data, size);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zor::fuzz::run_model_image(data, size);
  return 0;
}
