/*
 * Resolves telemetry settings from environment variables and an optional request. Its strict
 * parsers fall back to defaults on malformed input, and it provides UTF-8 validation plus a lossy
 * repair for text from outside.
 */
#include "zor/telemetry/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zor::telemetry {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence starting at s[i], or 0 if none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // The bounds follow the well-formed UTF-8 ranges. C0, C1 and F5 and above never start a
  // sequence. E0 and F0 narrow the second byte to rule out overlong forms, ED excludes surrogates,
  // and F4 caps the code point at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

bool is_utf8(const char* s) {
  const std::string_view v(s);
  for (std::size_t i = 0; i < v.size();) {
    const std::size_t n = utf8_sequence_length(v, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    // Each invalid byte is replaced by one U+FFFD and skipped, so two stray bytes become two
    // replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool parse_enable_flag(const char* value) {
  // Only the exact string "1" enables; values such as "true" or "yes" do not.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

float parse_speech_threshold(const char* value) {
  float db = kDefaultSpeechThresholdDb;
  // A plain decimal number only: no surrounding blanks and no hexadecimal forms, which strtof
  // would otherwise accept.
  if (value != nullptr && *value != '\0' && is_utf8(value) &&
      std::strpbrk(value, " \t\n\v\f\rxX") == nullptr) {
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(value, &end);
    if (end != value && *end == '\0') db = v;
  }
  // Converts dB to a power ratio: -20 dB gives amplitude 0.1 and returns 0.01.
  const float amplitude = std::pow(10.0f, db / 20.0f);
  return amplitude * amplitude;
}

std::uint64_t parse_usage_interval(const char* value) {
  if (value == nullptr) return kDefaultUsageIntervalS;
  const char* p = value;
  // "+30" gives 30. An empty string, any non-digit, or a value that would overflow uint64 gives
  // the default; zero is accepted as is.
  if (*p == '+') ++p;
  if (*p == '\0') return kDefaultUsageIntervalS;
  std::uint64_t v = 0;
  for (; *p != '\0'; ++p) {
    if (!is_digit(*p)) return kDefaultUsageIntervalS;
    const std::uint64_t d = static_cast<std::uint64_t>(*p - '0');
    if (v > (UINT64_MAX - d) / 10) return kDefaultUsageIntervalS;
    v = v * 10 + d;
  }
  return v;
}

TelemetrySettings resolve_settings(const OtelRequest* request) {
  TelemetrySettings s;
  s.usage_interval_s = parse_usage_interval(std::getenv("ZOR_TELEMETRY_INTERVAL"));
  s.metrics_enabled = parse_enable_flag(std::getenv("ZOR_SDK_OTEL_ENABLE"));
  s.speech_threshold = parse_speech_threshold(std::getenv("ZOR_SDK_OTEL_SNR_SPEECH_THRESHOLD"));
  if (request != nullptr) {
    // A request overrides the environment enable flag, and a zero export interval keeps the
    // default.
    s.metrics_enabled = request->enable;
    if (request->session_id != nullptr) s.session_id = utf8_lossy(request->session_id);
    if (request->export_interval_ms != 0) {
      // Far beyond any useful period, and small enough for timers counting nanoseconds.
      constexpr std::uint64_t kMaxIntervalMs = 1'000'000'000'000ull;
      s.export_interval = std::chrono::milliseconds(
          static_cast<std::int64_t>(std::min(request->export_interval_ms, kMaxIntervalMs)));
    }
  }
  return s;
}

TelemetrySettings analyzer_settings() {
  TelemetrySettings s;
  s.usage_interval_s = parse_usage_interval(std::getenv("ZOR_TELEMETRY_INTERVAL"));
  s.speech_threshold = parse_speech_threshold(std::getenv("ZOR_SDK_OTEL_SNR_SPEECH_THRESHOLD"));
  s.metrics_enabled = false;
  return s;
}

}  // namespace zor::telemetry
