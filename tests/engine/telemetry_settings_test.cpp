/*
 * Tests how telemetry settings come from environment variables and from an OtelRequest, with fixed
 * fallbacks for unset or malformed values. resolve_settings merges the two sources, while
 * analyzer_settings reads only some of them. The same file covers session-id UTF-8 repair, the
 * wrapper-name table, and endpoint choice from BuiltInHosts plus override variables and
 * DO_NOT_TRACK. ScopedEnv with nullptr stands for an unset variable.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "telemetry_env.h"
#include "zor.h"
#include "zor/telemetry/endpoints.h"
#include "zor/telemetry/sdk_id.h"
#include "zor/telemetry/settings.h"

namespace zor::telemetry {
namespace {

using zor::test::ScopedEnv;

// Only the exact string "1" enables. Whitespace, a leading zero, other words, the empty string, a
// non-ASCII byte and an unset variable all disable.
TEST(TelemetrySettings, EnableFlagIsExactlyOne) {
  const std::pair<const char*, bool> table[] = {
      {nullptr, false}, {"1", true}, {"true", false}, {"1 ", false},
      {" 1", false},    {"", false}, {"01", false},   {"\xff", false},
  };
  for (auto [value, expected] : table) {
    EXPECT_EQ(parse_enable_flag(value), expected) << (value ? value : "(unset)");
  }
}

// Accepts decimal digits with at most one leading plus over the full 64-bit range, and 0 stays 0.
// Anything else, including one past the maximum, falls back to 5 instead of wrapping or clamping.
TEST(TelemetrySettings, UsageIntervalParsing) {
  const std::pair<const char*, std::uint64_t> table[] = {
      {nullptr, 5},
      {"7", 7},
      {"+7", 7},
      {"0", 0},
      {"600", 600},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 5},  // beyond 2^64 - 1
      {"-1", 5},
      {"", 5},
      {"+", 5},
      {"abc", 5},
      {"7s", 5},
      {" 7", 5},
      {"++7", 5},
  };
  for (auto [value, expected] : table) {
    EXPECT_EQ(parse_usage_interval(value), expected) << (value ? value : "(unset)");
  }
}

// The threshold is read in decibels and turned into linear power, 10^(dB/10): -20 gives 0.01 and
// 10 gives 10. Unset or unparsable input means -40 dB, that is 1e-4. Exponent form such as "-2e1"
// is accepted; hex and surrounding spaces are rejected.
TEST(TelemetrySettings, SpeechThresholdIsDecibelsToLinearPower) {
  const std::pair<const char*, float> table[] = {
      {nullptr, 1e-4f}, {"-40", 1e-4f},  {"-20", 1e-2f},  {"0", 1.0f},     {"10", 10.0f},
      {"-20.0", 1e-2f}, {"abc", 1e-4f},  {"", 1e-4f},     {" -20", 1e-4f}, {"-20 ", 1e-4f},
      {"0x10", 1e-4f},  {"-2e1", 1e-2f}, {"\xff", 1e-4f},
  };
  for (auto [value, expected] : table) {
    // The tolerance is relative to the expected value, so the 1e-4 entries are checked as tightly
    // as the 10.0 one.
    EXPECT_NEAR(parse_speech_threshold(value), expected, expected * 1e-5f)
        << (value ? value : "(unset)");
  }
}

TEST(TelemetrySettings, RequestOverridesEnvironment) {
  ScopedEnv enable("ZOR_SDK_OTEL_ENABLE", "1");
  ScopedEnv interval("ZOR_TELEMETRY_INTERVAL", "+9");
  ScopedEnv threshold("ZOR_SDK_OTEL_SNR_SPEECH_THRESHOLD", "-20");

  // With no request, the environment alone decides. The export interval stays at its 60000 ms
  // default, and "+9" parses to 9.
  const TelemetrySettings from_env = resolve_settings(nullptr);
  EXPECT_TRUE(from_env.metrics_enabled);
  EXPECT_FALSE(from_env.session_id.has_value());
  EXPECT_EQ(from_env.export_interval, std::chrono::milliseconds(60'000));
  EXPECT_EQ(from_env.usage_interval_s, 9u);
  EXPECT_NEAR(from_env.speech_threshold, 0.01f, 1e-7f);

  // enable=false wins over the variable; a 0 interval keeps the default, 1500 is 1.5 s.
  OtelRequest off{false, "abc", 0};
  // The request's false beats the variable's "1", and its session id is taken. Its 0 interval
  // keeps the default, while the usage interval still comes from the environment.
  const TelemetrySettings s = resolve_settings(&off);
  EXPECT_FALSE(s.metrics_enabled);
  EXPECT_EQ(s.session_id, "abc");
  EXPECT_EQ(s.export_interval, std::chrono::milliseconds(60'000));
  EXPECT_EQ(s.usage_interval_s, 9u);

  // A null session id in the request leaves the id absent; a nonzero interval is used as
  // milliseconds.
  OtelRequest on{true, nullptr, 1500};
  EXPECT_EQ(resolve_settings(&on).export_interval, std::chrono::milliseconds(1500));
  EXPECT_FALSE(resolve_settings(&on).session_id.has_value());
}

TEST(TelemetrySettings, AnalyzerNeverExportsMetrics) {
  ScopedEnv enable("ZOR_SDK_OTEL_ENABLE", "1");
  ScopedEnv interval("ZOR_TELEMETRY_INTERVAL", "11");
  // The enable variable is ignored here, but the usage-interval variable is still honoured.
  const TelemetrySettings s = analyzer_settings();
  EXPECT_FALSE(s.metrics_enabled);
  EXPECT_FALSE(s.session_id.has_value());
  EXPECT_EQ(s.export_interval, std::chrono::milliseconds(60'000));
  EXPECT_EQ(s.usage_interval_s, 11u);
}

// Valid multi-byte sequences pass through unchanged. Each invalid byte becomes its own replacement
// sequence, so the three-byte encoded surrogate yields three of them, and a lone lead byte yields
// one.
TEST(TelemetrySettings, SessionIdInvalidUtf8IsReplaced) {
  EXPECT_EQ(utf8_lossy("plain-id"), "plain-id");
  EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(utf8_lossy("\xc3"), "\xef\xbf\xbd");  // truncated sequence
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  OtelRequest req{true, "s\xfe", 0};
  // resolve_settings applies the same repair to a request's session id.
  EXPECT_EQ(resolve_settings(&req).session_id, "s\xef\xbf\xbd");
}

// Ids 0 to 9 each map to a distinct, non-empty, lower-case ASCII name of at most 10 characters.
// The id the module sets must be the one named "python".
TEST(TelemetryWrapperNames, DistinctShortLowerCaseWithPythonAtThree) {
  EXPECT_EQ(wrapper_name(3), "python");
  EXPECT_EQ(ZOR_SDK_ID_PYTHON, 3u);  // the id the module sets is the one named "python"
  for (std::uint32_t i = 0; i < 10; ++i) {
    const std::string_view n = wrapper_name(i);
    EXPECT_FALSE(n.empty());
    EXPECT_LE(n.size(), 10u);
    for (char c : n) EXPECT_TRUE(c >= 'a' && c <= 'z') << n;
    for (std::uint32_t j = 0; j < i; ++j) EXPECT_NE(n, wrapper_name(j));
  }
}

TEST(TelemetryEndpoints, OnlyExactStagingSelectsStaging) {
  ScopedEnv url("ZOR_TELEMETRY_API_URL", nullptr);
  const BuiltInHosts hosts{"https://usage.test/v1/sdk/", "https://staging.test/v1/sdk", ""};
  const std::pair<const char*, std::string_view> table[] = {
      {nullptr, "https://usage.test/v1/sdk"},      {"staging", "https://staging.test/v1/sdk"},
      {"Staging", "https://usage.test/v1/sdk"},    {"staging ", "https://usage.test/v1/sdk"},
      {"production", "https://usage.test/v1/sdk"}, {"\xff", "https://usage.test/v1/sdk"},
  };
  for (auto [value, expected] : table) {
    ScopedEnv env("ZOR_TELEMETRY_ENV", value);
    EXPECT_EQ(api_base_url_from_env(hosts), expected) << (value ? value : "(unset)");
  }
}

// When the built-in hosts are empty, no environment value yields a service URL.
TEST(TelemetryEndpoints, NoServiceUnlessBuiltInOrNamed) {
  ScopedEnv url("ZOR_TELEMETRY_API_URL", nullptr);
  ScopedEnv events("ZOR_TELEMETRY_EVENTS_URL", nullptr);
  for (const char* env : {static_cast<const char*>(nullptr), "staging"}) {
    ScopedEnv e("ZOR_TELEMETRY_ENV", env);
    EXPECT_EQ(api_base_url_from_env(BuiltInHosts{"", "", ""}), "");
  }
  EXPECT_EQ(events_url_from_env(BuiltInHosts{"", "", ""}), "");
  // The default build carries no host at all.
  EXPECT_EQ(kBuiltInApiBase, "");
  EXPECT_EQ(kBuiltInStagingApiBase, "");
  EXPECT_EQ(kBuiltInEventsUrl, "");
}

TEST(TelemetryEndpoints, OverridesAndDoNotTrack) {
  const BuiltInHosts hosts{"https://usage.test/v1/sdk", "https://staging.test/v1/sdk",
                           "https://events.test/e/"};
  {
    ScopedEnv env("ZOR_TELEMETRY_ENV", "staging");
    ScopedEnv url("ZOR_TELEMETRY_API_URL", "http://127.0.0.1:9/api/");
    // An explicit API URL beats the staging choice and also loses its trailing slash.
    EXPECT_EQ(api_base_url_from_env(hosts), "http://127.0.0.1:9/api");
  }
  {
    // Set but empty silences a build that has a service.
    ScopedEnv url("ZOR_TELEMETRY_API_URL", "");
    ScopedEnv events("ZOR_TELEMETRY_EVENTS_URL", "");
    // A variable that is set but empty turns the service off even when a host is built in.
    EXPECT_EQ(api_base_url_from_env(hosts), "");
    EXPECT_EQ(events_url_from_env(hosts), "");
  }
  {
    ScopedEnv url("ZOR_TELEMETRY_EVENTS_URL", nullptr);
    // Unlike the API base, the events URL keeps its trailing slash.
    EXPECT_EQ(events_url_from_env(hosts), "https://events.test/e/");
  }
  {
    ScopedEnv url("ZOR_TELEMETRY_EVENTS_URL", "http://127.0.0.1:9/e/");
    EXPECT_EQ(events_url_from_env(hosts), "http://127.0.0.1:9/e/");
  }
  // Error events are disabled only by the exact value "1". "true", "0" and "1 " leave them on.
  const std::pair<const char*, bool> table[] = {
      {nullptr, true}, {"1", false}, {"true", true}, {"0", true}, {"1 ", true}};
  for (auto [value, enabled] : table) {
    ScopedEnv dnt("DO_NOT_TRACK", value);
    EXPECT_EQ(error_events_enabled_from_env(), enabled) << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace zor::telemetry
