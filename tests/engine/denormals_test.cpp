// Flush-to-zero on the audio path: subnormal numbers read and produced as zero while the engine
// processes, and the caller's floating-point mode handed back unchanged.

#include <gtest/gtest.h>

#include <vector>

#include "model_files.h"
#include "zor.h"
#include "zor/common/denormals.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>

namespace {

using zor::test::ModelHandle;
using zor::test::passthrough_model;

constexpr unsigned kFtzDaz = 0x8040;

// The control bits of MXCSR; the low six are sticky exception flags set by any arithmetic.
unsigned mode() { return _mm_getcsr() & ~0x3Fu; }

float product(volatile float a, volatile float b) { return a * b; }

TEST(FlushDenormals, SubnormalsAreZeroInsideTheScopeOnly) {
  const unsigned before = mode();
  const float tiny = 1e-30f, subnormal = 1e-40f;
  EXPECT_NE(product(tiny, 1e-10f), 0.0f);
  EXPECT_NE(product(subnormal, 1e30f), 0.0f);
  {
    const zor::common::FlushDenormals flush;
    EXPECT_EQ(product(tiny, 1e-10f), 0.0f);      // a subnormal result is flushed
    EXPECT_EQ(product(subnormal, 1e30f), 0.0f);  // a subnormal operand reads as zero
    EXPECT_EQ(product(2.0f, 3.0f), 6.0f);
  }
  EXPECT_EQ(mode(), before);
}

TEST(FlushDenormals, ProcessHandsTheCallersModeBack) {
  ModelHandle m(passthrough_model(48000, 960, 480));
  const ZorOtelConfig off{0, nullptr, 0};
  ZorProcessor* p = nullptr;
  ASSERT_EQ(zor_processor_create(&p, m.model, &off), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_processor_initialize(p, 48000, 480, 0), ZOR_STATUS_SUCCESS);
  std::vector<float> block(480, 1e-40f);
  const unsigned saved = _mm_getcsr();
  for (const unsigned callers : {saved & ~kFtzDaz, saved | kFtzDaz}) {
    _mm_setcsr(callers);
    EXPECT_EQ(zor_processor_process(p, block.data(), block.size()), ZOR_STATUS_SUCCESS);
    EXPECT_EQ(mode(), callers & ~0x3Fu);
  }
  _mm_setcsr(saved);
  zor_processor_destroy(p);
}

}  // namespace
#endif
