#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "zor.h"
#include "zor/telemetry/sdk_id.h"

TEST(Library, VersionsAreFixed) {
  EXPECT_STREQ(zor_get_sdk_version(), "0.25.1");
  // The same static string every time: callers may keep the pointer.
  EXPECT_EQ(zor_get_sdk_version(), zor_get_sdk_version());
  EXPECT_EQ(zor_get_compatible_model_version(), 7u);
}

TEST(Library, StatusCodesKeepTheirNumbers) {
  const std::pair<ZorStatusCode, int> table[] = {
      {ZOR_STATUS_SUCCESS, 0},
      {ZOR_STATUS_NULL_POINTER, 1},
      {ZOR_STATUS_PARAMETER_OUT_OF_RANGE, 2},
      {ZOR_STATUS_NOT_INITIALIZED, 3},
      {ZOR_STATUS_AUDIO_CONFIG_UNSUPPORTED, 4},
      {ZOR_STATUS_AUDIO_CONFIG_MISMATCH, 5},
      {ZOR_STATUS_PROCESSING_NOT_ALLOWED, 6},
      {ZOR_STATUS_INTERNAL, 7},
      {ZOR_STATUS_MODEL_INVALID, 100},
      {ZOR_STATUS_MODEL_VERSION_UNSUPPORTED, 101},
      {ZOR_STATUS_FILE_PATH_INVALID, 102},
      {ZOR_STATUS_FILE_SYSTEM, 103},
      {ZOR_STATUS_MODEL_DATA_UNALIGNED, 104},
      {ZOR_STATUS_MODEL_TYPE_UNSUPPORTED, 105},
  };
  for (auto [code, value] : table) EXPECT_EQ(code, value);
}

// The sdk id is process-wide and set-once, so the whole sequence lives in one test.
TEST(Library, SdkIdFirstAcceptedValueWins) {
  EXPECT_EQ(zor::telemetry::sdk_id(), 0u);
  zor_set_sdk_id(12);  // ignored
  zor_set_sdk_id(10);  // ignored
  EXPECT_EQ(zor::telemetry::sdk_id(), 0u);

  // Concurrent first callers agree on exactly one of their values.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::uint32_t id = 3; id <= 9; ++id) {
    threads.emplace_back([&go, id] {
      while (!go.load()) {
      }
      zor_set_sdk_id(id);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  const std::uint32_t winner = zor::telemetry::sdk_id();
  EXPECT_GE(winner, 3u);
  EXPECT_LE(winner, 9u);
  zor_set_sdk_id(2);
  zor_set_sdk_id(0);
  EXPECT_EQ(zor::telemetry::sdk_id(), winner);
}
