#pragma once

// Model download: fetches a model file by identifier from the artifact server into a caller's
// directory, verified by SHA-256 against the server's manifest. Blocking; safe to call from any
// number of threads and processes at once for the same directory.
//
// The manifest is cached twice with HTTP caching semantics: in one process-wide slot shared by
// all directories, and in ".manifest-cache.json" inside each download directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zor::downloader {

// ---- Errors --------------------------------------------------------------------------------

enum class ErrorKind {
  kIo,
  kManifestDownload,
  kManifestParse,
  kModelNotFound,
  kMissingCompatibleVersion,
  kModelFileDownload,
  kChecksumMismatch,
  kInterrupted,  // the caller's StopCheck asked to stop
};

struct DownloaderError {
  ErrorKind kind;
  // The embedded text: OS, HTTP client or JSON reader text, or the model identifier.
  std::string text;
  std::uint32_t version = 0;  // kMissingCompatibleVersion only

  static DownloaderError io(std::string t) { return {ErrorKind::kIo, std::move(t)}; }
  static DownloaderError manifest_download(std::string t) {
    return {ErrorKind::kManifestDownload, std::move(t)};
  }
  static DownloaderError manifest_parse(std::string t) {
    return {ErrorKind::kManifestParse, std::move(t)};
  }
  static DownloaderError model_file_download(std::string t) {
    return {ErrorKind::kModelFileDownload, std::move(t)};
  }

  // The user-facing text, e.g. "Model `x` missing compatible version v7".
  std::string message() const;
};

inline constexpr std::string_view kUnaskedNotModified =
    "Server reported the manifest unchanged without being asked";

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(DownloaderError error) : v_(std::move(error)) {}
  bool ok() const noexcept { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const DownloaderError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DownloaderError> v_;
};

// ---- Manifest records ----------------------------------------------------------------------

struct ModelMetadata {
  std::string file;      // server path, appended verbatim to the server root
  std::string filename;  // local file name inside the download directory
  std::string checksum;  // SHA-256, hex, any letter case
  bool operator==(const ModelMetadata&) const = default;
};

struct ManifestModel {
  std::map<std::string, ModelMetadata> versions;  // "v7" -> entry
};

struct Manifest {
  std::map<std::string, ManifestModel> models;
};

struct CachedManifest {
  std::uint64_t fetched_at = 0;  // UNIX seconds, 0 if the clock was before 1970
  std::uint64_t max_age = 0;     // freshness lifetime from fetched_at
  std::optional<std::string> etag;
  Manifest manifest;
};

using SharedManifest = std::shared_ptr<const CachedManifest>;

inline constexpr std::string_view kCacheFileName = ".manifest-cache.json";
inline constexpr std::size_t kManifestBodyLimit = 10u * 1024u * 1024u;
inline constexpr std::string_view kDefaultServerRoot = "https://artifacts.velmora.ai/zor-sdk/";
inline constexpr const char* kServerRootVariable = "ZOR_MODEL_BASE_URL";

// Limits of every request. A connection must be made within `connect_timeout_ms`; a transfer
// that moves fewer than `low_speed_bytes` per second for `low_speed_seconds` in a row fails
// (a stalled or trickling server). There is no limit on a transfer's total time, so a large
// model on a slow link still arrives. A model body larger than `model_body_limit` bytes fails
// (it is written to disk as it arrives, so an endless body would otherwise fill the disk).
struct TransferLimits {
  long connect_timeout_ms = 30'000;
  long low_speed_bytes = 1024;
  long low_speed_seconds = 60;
  std::uint64_t model_body_limit = std::uint64_t{1} << 30;
};

// The limits in force (testing::set_transfer_limits changes them).
TransferLimits transfer_limits();

// Asked during a transfer, about once a second while it waits and with every piece of data
// that arrives; returning true stops the download with kInterrupted. Runs on the downloading
// thread.
using StopCheck = std::function<bool()>;

// ---- Entry operation -----------------------------------------------------------------------

// Returns the path of the verified model file (directory / entry filename), or the failure.
Result<std::filesystem::path> download_model(std::string_view model_id,
                                             const std::filesystem::path& download_dir,
                                             const StopCheck& should_stop = {});

// ---- Inner operations (exposed for tests) --------------------------------------------------

// The server root: ZOR_MODEL_BASE_URL when set and not empty (a trailing '/' added), else the
// built-in origin. Read on every call.
std::string server_root();

// `previous` is null, or the manifest the caller holds and found wanting (forces revalidation).
Result<SharedManifest> fetch_manifest(const std::filesystem::path& download_dir,
                                      const SharedManifest& previous,
                                      const StopCheck& should_stop = {});

Result<ModelMetadata> find_compatible_entry(const Manifest& manifest, std::string_view model_id,
                                            std::uint32_t version);

// The body goes straight into a temporary file beside the destination while it is hashed;
// memory use does not grow with the file.
Result<std::filesystem::path> download_model_file(const ModelMetadata& entry,
                                                  const std::filesystem::path& download_dir,
                                                  const StopCheck& should_stop = {});

// SHA-256 of the file compared with `expected_hex` (letter case ignored; a digest of another
// length never matches). Open and read failures are errors.
Result<bool> file_matches_checksum(const std::filesystem::path& path,
                                   std::string_view expected_hex);

// "<name>.<pid>.<counter>.download" beside `path`; the counter is process-wide.
std::filesystem::path temporary_sibling_path(const std::filesystem::path& path);

// A manifest file name is used only if it names a plain file directly inside the download
// directory: not empty, not "." or "..", no '/', '\\' or NUL. Anything else could write
// elsewhere.
bool is_plain_file_name(std::string_view filename);

// Freshness lifetime and no-store from the response's header values, in order of arrival.
struct Freshness {
  std::uint64_t max_age = 0;
  bool no_store = false;
};
Freshness freshness_from_headers(const std::vector<std::string>& cache_control_values,
                                 const std::optional<std::string>& age_value);

// Unsigned decimal with an optional leading '+'; anything else, and overflow, gives 0.
std::uint64_t parse_header_u64(std::string_view text);

// Header values we keep: visible ASCII, spaces and tabs only.
bool is_clean_header_value(std::string_view value);

bool is_fresh(const CachedManifest& cached, std::uint64_t now);

// UNIX seconds of `t`, or nullopt when it lies before 1970.
std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point t);

// JSON forms. Parsing reports the reader's text; serialising gives compact JSON with the
// fields in record order and map keys in byte order.
Result<Manifest> parse_manifest(std::string_view json_text);
std::optional<CachedManifest> parse_cached_manifest(std::string_view json_text);
std::string serialize_cached_manifest(const CachedManifest& cached);

bool is_valid_utf8(std::string_view bytes);

namespace testing {
// Replaces the wall clock of the downloader; null restores the system clock.
using ClockFn = std::chrono::system_clock::time_point (*)();
#ifdef ZOR_DOWNLOADER_TEST_SEAMS
void set_clock(ClockFn clock);
// Empties the process-wide manifest slot.
void clear_manifest_slot();
// Replaces the transfer limits of later requests (tests shorten the stall time).
void set_transfer_limits(const TransferLimits& limits);
#endif
}  // namespace testing

}  // namespace zor::downloader
