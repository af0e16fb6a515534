/*
 * Tests the downloader's manifest layer: cache freshness from Cache-Control and Age headers,
 * strict decimal header numbers, the freshness window on a Unix-seconds clock, JSON parsing of the
 * manifest and of the cached record that wraps it, lookup of a compatible model version, error
 * message texts and UTF-8 validation. The cached record holds fetched_at, max_age, an optional
 * etag and the manifest. It serializes compactly in a fixed key order and parses back to the same
 * text. Failures are DownloaderError values whose message() prefixes a text chosen by the error
 * kind.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zor/downloader/downloader.h"

namespace zd = zor::downloader;

namespace {

// Holds the Cache-Control lines and optional Age header for one case, with the expected remaining
// lifetime and no-store flag.
struct FreshnessCase {
  std::vector<std::string> cache_control;
  std::optional<std::string> age;
  std::uint64_t max_age;
  bool no_store;
};

TEST(DownloaderFreshness, FromResponseHeaders) {
  // Remaining lifetime is max-age minus Age, floored at 0: 300 - 100 gives 200 and 300 - 400 gives
  // 0. A later max-age replaces an earlier one, so 60 then 30 gives 30. no-store in any position
  // forces 0 and sets the flag. Bare no-cache gives 0, but no-cache with a quoted argument leaves
  // max-age=10 in force.
  const FreshnessCase cases[] = {
      {{"public, max-age=300"}, "100", 200, false},
      {{"max-age=600, no-cache"}, std::nullopt, 0, false},
      {{"max-age=60"}, std::nullopt, 60, false},
      {{"max-age=60", "max-age=30"}, std::nullopt, 30, false},
      {{"no-store"}, std::nullopt, 0, true},
      {{"max-age=300, no-store"}, std::nullopt, 0, true},
      {{"no-store, max-age=300"}, std::nullopt, 0, true},
      {{}, "5", 0, false},
      {{"max-age=300"}, "400", 0, false},
      {{"  MAX-AGE = 120 ", "Private"}, " 20 ", 100, false},
      {{"max-age=+90"}, "+10", 80, false},
      {{"max-age=300"}, "ten", 300, false},
      {{"max-age=abc", "max-age=100"}, std::nullopt, 0, false},
      {{"max-age=18446744073709551616"}, std::nullopt, 0, false},
      {{"max-age=18446744073709551615"}, "1", 18446744073709551614u, false},
      {{"max-age=300\x80", "max-age=50"}, std::nullopt, 50, false},
      {{"no-cache=\"set-cookie\", max-age=10"}, std::nullopt, 10, false},
      {{"must-revalidate,,max-age=10"}, std::nullopt, 10, false},
  };
  for (const FreshnessCase& c : cases) {
    // Directives ignore case and surrounding spaces, and an unreadable Age counts as 0. A
    // non-numeric or overflowing max-age gives 0; with "abc" this holds even though max-age=100
    // follows. A line containing a byte above 0x7F is skipped, so the next line's max-age=50
    // applies.
    const zd::Freshness f = zd::freshness_from_headers(c.cache_control, c.age);
    std::string label = c.cache_control.empty() ? "(none)" : c.cache_control.front();
    EXPECT_EQ(f.max_age, c.max_age) << label;
    EXPECT_EQ(f.no_store, c.no_store) << label;
  }
}

TEST(DownloaderFreshness, HeaderNumbers) {
  // Only an optional single '+' followed by decimal digits parses. Anything else gives 0,
  // including the empty string, a bare sign, a minus, an inner space, hex, and values above 2^64 -
  // 1.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"", 0},
      {"+", 0},
      {"-1", 0},
      {"4 2", 0},
      {"0x10", 0},
      {"++1", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
  };
  for (auto [text, value] : cases) EXPECT_EQ(zd::parse_header_u64(text), value) << text;
}

TEST(DownloaderFreshness, FreshWindowAndClockBefore1970) {
  struct Case {
    std::uint64_t fetched_at, max_age, now;
    bool fresh;
  };
  // Fresh means fetched_at <= now < fetched_at + max_age: with 100 and 300, now = 100 and now =
  // 399 are fresh, while 400 is not.
  const Case cases[] = {
      {100, 300, 100, true},  {100, 300, 399, true},
      {100, 300, 400, false}, {100, 300, 99, false},  // clock moved backwards
      {100, 0, 100, false},                           // max_age 0 is never fresh
      {0, 1, 0, true},  // fetched and read before 1970: both clamp to 0
      {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    zd::CachedManifest m;
    m.fetched_at = c.fetched_at;
    m.max_age = c.max_age;
    EXPECT_EQ(zd::is_fresh(m, c.now), c.fresh) << c.fetched_at << " " << c.max_age << " " << c.now;
  }
  using std::chrono::system_clock;
  // Times before the epoch, even by 1 ms, have no Unix seconds; later times truncate, so 1.5 s
  // gives 1.
  EXPECT_EQ(zd::unix_seconds(system_clock::time_point{} - std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(zd::unix_seconds(system_clock::time_point{} - std::chrono::milliseconds(1)),
            std::nullopt);
  EXPECT_EQ(zd::unix_seconds(system_clock::time_point{}), 0u);
  EXPECT_EQ(zd::unix_seconds(system_clock::time_point{} + std::chrono::milliseconds(1500)), 1u);
}

TEST(DownloaderManifest, ParseKeepsListedFieldsAndIgnoresOthers) {
  // Unknown keys such as schema, note and size are ignored, and whitespace after the JSON is
  // accepted. Versions are kept by key, so both v7 and v6 survive.
  auto m = zd::parse_manifest(R"({"schema":2,"models":{"fast":{"note":"x","versions":{
      "v7":{"file":"a/fast.zormodel","filename":"fast.zormodel","checksum":"AB","size":3},
      "v6":{"file":"f6","filename":"f6","checksum":"cd"}}}}}  )"
                              "\n\t");
  ASSERT_TRUE(m.ok()) << m.error().message();
  const zd::ModelMetadata want{"a/fast.zormodel", "fast.zormodel", "AB"};
  EXPECT_EQ(m.value().models.at("fast").versions.at("v7"), want);
  EXPECT_EQ(m.value().models.at("fast").versions.size(), 2u);
}

TEST(DownloaderManifest, ParseFailuresNameTheProblem) {
  // Text or a second value after the object is a parse error. Other failures name the JSON path of
  // the field at fault.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"models":{}} x)", "parse error"},
      {R"({"models":{}}{})", "parse error"},
      {R"({"models":[]})", "manifest.models: expected an object"},
      {R"({})", "missing field `models`"},
      {R"([1])", "not a JSON object"},
      {R"({"models":{"m":{}}})", "models.m: missing field `versions`"},
      {R"({"models":{"m":{"versions":{"v7":{"file":"f","filename":"n"}}}}})",
       "models.m.versions.v7: missing field `checksum`"},
      {R"({"models":{"m":{"versions":{"v7":{"file":1,"filename":"n","checksum":"c"}}}}})",
       "models.m.versions.v7.file: expected a string"},
  };
  for (auto [text, expected] : cases) {
    auto m = zd::parse_manifest(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error().kind, zd::ErrorKind::kManifestParse);
    EXPECT_NE(m.error().message().find(expected), std::string::npos) << m.error().message();
    EXPECT_TRUE(m.error().message().starts_with("Failed to parse manifest: "));
  }
}

TEST(DownloaderManifest, CacheRecordIsCompactInFieldAndByteOrder) {
  zd::CachedManifest empty;
  empty.fetched_at = 100;
  empty.max_age = 300;
  // With no etag, the record writes null, and the keys appear in a fixed order.
  EXPECT_EQ(zd::serialize_cached_manifest(empty),
            R"({"fetched_at":100,"max_age":300,"etag":null,"manifest":{"models":{}}})");

  zd::CachedManifest full;
  full.fetched_at = 18446744073709551615u;
  full.max_age = 0;
  full.etag = "W/\"a b\"";
  // Model ids are written in byte order: "Z" before "a" before "b", with the id whose first byte
  // is 0xC3 last.
  for (const char* id : {"b", "\xC3\xA9", "a", "Z"}) {
    full.manifest.models[id].versions["v7"] = {std::string("f/") + id, "n", "C0"};
  }
  const std::string text = zd::serialize_cached_manifest(full);
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 1) << "compact: only the tag's space";
  const auto pos = [&](const char* key) { return text.find(std::string("\"") + key + "\":{"); };
  EXPECT_LT(pos("Z"), pos("a"));
  EXPECT_LT(pos("a"), pos("b"));
  EXPECT_LT(pos("b"), pos("\xC3\xA9"));
  EXPECT_NE(text.find(R"({"file":"f/a","filename":"n","checksum":"C0"})"), std::string::npos);

  // Parsing the text and serializing it again must reproduce it byte for byte, including the
  // largest possible fetched_at.
  auto back = zd::parse_cached_manifest(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->fetched_at, full.fetched_at);
  EXPECT_EQ(back->etag, full.etag);
  EXPECT_EQ(back->manifest.models.size(), 4u);
  EXPECT_EQ(zd::serialize_cached_manifest(*back), text);
}

TEST(DownloaderManifest, CacheFileReadingIsStrict) {
  const char* manifest = R"("manifest":{"models":{}})";
  auto with = [&](const std::string& head) { return "{" + head + manifest + "}"; };
  EXPECT_TRUE(zd::parse_cached_manifest(with(R"("fetched_at":1,"max_age":2,)")));  // no etag
  EXPECT_TRUE(zd::parse_cached_manifest(with(R"("fetched_at":1,"max_age":2,"etag":"x",)")));
  // The record is rejected for a negative or fractional fetched_at, a missing max_age, a
  // non-string etag, a tag containing CR/LF, a missing manifest key, or text that is not JSON.
  const std::string bad[] = {
      with(R"("fetched_at":-1,"max_age":2,)"),
      with(R"("fetched_at":1.5,"max_age":2,)"),
      with(R"("fetched_at":1,)"),
      with(R"("fetched_at":1,"max_age":2,"etag":7,)"),
      // A tag that could not have come from a header must not go back out in one.
      with(R"("fetched_at":1,"max_age":2,"etag":"a\r\nx-evil: 1",)"),
      R"({"fetched_at":1,"max_age":2})",
      "not json",
  };
  for (const std::string& text : bad) EXPECT_FALSE(zd::parse_cached_manifest(text)) << text;
}

TEST(DownloaderManifest, CompatibleEntryLookup) {
  zd::Manifest m;
  // Lookup is case-sensitive on the model id and needs the key "v" followed by the requested
  // number. A model that lists only another version fails with the missing-version message.
  m.models["Fast"].versions["v7"] = {"f", "fast.zormodel", "00"};
  m.models["old"].versions["v6"] = {"o", "old.zormodel", "00"};
  ASSERT_TRUE(zd::find_compatible_entry(m, "Fast", 7).ok());
  EXPECT_EQ(zd::find_compatible_entry(m, "Fast", 7).value().filename, "fast.zormodel");
  EXPECT_EQ(zd::find_compatible_entry(m, "fast", 7).error().message(),
            "Model `fast` not found in manifest");
  EXPECT_EQ(zd::find_compatible_entry(m, "old", 7).error().message(),
            "Model `old` missing compatible version v7");
  EXPECT_TRUE(zd::find_compatible_entry(m, "old", 6).ok());
}

TEST(DownloaderErrors, Messages) {
  using K = zd::ErrorKind;
  // The third field supplies the version number in the missing-version text. The empty detail of
  // kChecksumMismatch does not appear in its message.
  const std::pair<zd::DownloaderError, const char*> cases[] = {
      {{K::kIo, "disk full"}, "I/O error: disk full"},
      {{K::kManifestDownload, "timeout"}, "Failed to download manifest: timeout"},
      {{K::kManifestParse, "bad"}, "Failed to parse manifest: bad"},
      {{K::kModelNotFound, "m"}, "Model `m` not found in manifest"},
      {{K::kMissingCompatibleVersion, "m", 7}, "Model `m` missing compatible version v7"},
      {{K::kModelFileDownload, "404"}, "Failed to download model file: 404"},
      {{K::kChecksumMismatch, ""}, "Checksum mismatch for downloaded model"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(DownloaderManifest, Utf8Validation) {
  // NUL is ordinary UTF-8 and passes. A truncated sequence or a lone continuation byte fails.
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x8E\xA7", true},
      {"\xC3", false},
      {"\x80", false},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE0\x80\xAF", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& [bytes, ok] : cases) EXPECT_EQ(zd::is_valid_utf8(bytes), ok) << bytes;
}

}  // namespace
