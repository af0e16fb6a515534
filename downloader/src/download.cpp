// The manifest caches and the download procedure with its one retry.

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "files.h"
#include "http.h"
#include "zor/common/version.h"
#include "zor/downloader/downloader.h"

namespace zor::downloader {
namespace {

constexpr long kManifestTimeoutMs = 30'000;

std::atomic<testing::ClockFn> g_clock{nullptr};

std::optional<std::uint64_t> read_clock() {
  testing::ClockFn fn = g_clock.load();
  return unix_seconds(fn ? fn() : std::chrono::system_clock::now());
}

// The process-wide slot. Its lock is held across all manifest I/O, so one process asks the
// server at most once at a time and waiters reuse what the holder fetched.
struct ManifestSlot {
  std::mutex mu;
  SharedManifest manifest;
};

// Function-local static initialisation runs once even when threads race the first call, so all
// callers share one slot.
ManifestSlot& slot() {
  static ManifestSlot* s = new ManifestSlot;  // never destroyed: downloads may outlive statics
  return *s;
}

// A missing, unreadable, non-UTF-8 or unparsable cache file all give nullopt, which callers treat
// as no cache, so a damaged file only costs a full fetch.
std::optional<CachedManifest> read_cache_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string bytes = std::move(text).str();
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return parse_cached_manifest(bytes);
}

// Cache-file trouble never fails a fetch: a write that does not complete leaves the previous
// file (or none).
void write_cache_file(const std::filesystem::path& file, const CachedManifest& record) {
  // Pid and counter make the temporary name distinct for every writer, so concurrent writers never
  // share one; the rename then replaces the file in one step, and readers see the old or the new
  // content whole.
  const std::filesystem::path tmp = temporary_sibling_path(file);
  // write_new_file already removed its partial file on failure, so nothing is left behind here.
  if (write_new_file(tmp, serialize_cached_manifest(record))) return;
  if (::rename(tmp.c_str(), file.c_str()) != 0) remove_quietly(tmp);
}

// Only the first value is considered: if it holds a control byte, the record gets no ETag rather
// than a later value.
std::optional<std::string> first_clean(const std::vector<std::string>& values) {
  if (values.empty() || !is_clean_header_value(values.front())) return std::nullopt;
  return values.front();
}

}  // namespace

#ifdef ZOR_DOWNLOADER_TEST_SEAMS
namespace testing {
void set_clock(ClockFn clock) { g_clock.store(clock); }
// Takes the lock so the reset cannot interleave with a fetch that holds it.
void clear_manifest_slot() {
  std::lock_guard<std::mutex> lock(slot().mu);
  slot().manifest.reset();
}
}  // namespace testing
#endif

std::string server_root() {
  const char* env = std::getenv(kServerRootVariable);
  std::string root = env != nullptr && env[0] != '\0' ? env : std::string(kDefaultServerRoot);
  if (!root.ends_with('/')) root += '/';
  return root;
}

Result<SharedManifest> fetch_manifest(const std::filesystem::path& download_dir,
                                      const SharedManifest& previous,
                                      const StopCheck& should_stop) {
  // Read before waiting for the lock: a slot manifest with fetched_at at or after this moment was
  // fetched by another caller during the wait.
  const std::optional<std::uint64_t> start = read_clock();
  ManifestSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mu);
  // A clock before 1970 counts as 0 here.
  const std::uint64_t now = read_clock().value_or(0);

  if (!previous && s.manifest && is_fresh(*s.manifest, now)) return s.manifest;
  // Another caller refreshed the manifest while this one waited for the lock.
  if (previous && s.manifest && s.manifest != previous &&
      (!start || s.manifest->fetched_at >= *start)) {
    // With no start time (clock before 1970), any slot manifest other than the one held counts as
    // the refresh; otherwise, with start 1000, one fetched at 1003 qualifies and one fetched at
    // 990 does not.
    return s.manifest;
  }

  const std::filesystem::path cache_file = download_dir / kCacheFileName;
  // Read even for a forced revalidation, because its ETag makes the request conditional.
  std::optional<CachedManifest> cached = read_cache_file(cache_file);
  if (!previous && cached && is_fresh(*cached, now)) {
    // Promoted into the slot so later callers in this process, for any directory, reuse it without
    // reading a file.
    s.manifest = std::make_shared<const CachedManifest>(std::move(*cached));
    return s.manifest;
  }

  HttpRequest request;
  request.url = server_root() + "manifest.json";
  request.timeout_ms = kManifestTimeoutMs;
  request.max_body = kManifestBodyLimit;
  if (cached) request.if_none_match = cached->etag;
  // Points at the caller's function, which outlives the blocking http_get.
  if (should_stop) request.should_stop = &should_stop;
  auto answer = http_get(request);
  if (auto* failure = std::get_if<HttpFailure>(&answer)) {
    if (failure->kind == HttpFailure::Kind::kStopped)
      return DownloaderError{ErrorKind::kInterrupted, "while fetching the manifest"};
    return DownloaderError::manifest_download(std::move(failure->text));
  }
  HttpResponse& response = std::get<HttpResponse>(answer);

  auto record = std::make_shared<CachedManifest>();
  // Taken after the response arrives, so the lifetime counts from arrival, not from when the
  // request was sent.
  record->fetched_at = read_clock().value_or(0);
  const Freshness freshness =
      freshness_from_headers(response.values("cache-control"), [&]() -> std::optional<std::string> {
        auto ages = response.values("age");
        if (ages.empty()) return std::nullopt;
        return ages.front();
      }());
  // no-store zeroes the lifetime even when a max-age was also sent.
  record->max_age = freshness.no_store ? 0 : freshness.max_age;
  const std::optional<std::string> etag = first_clean(response.values("etag"));

  // A 304 without a cache record means no If-None-Match was sent, so the status is rejected rather
  // than answered with nothing.
  if (response.status == 304) {
    if (!cached) return DownloaderError::manifest_download(std::string(kUnaskedNotModified));
    record->manifest = std::move(cached->manifest);
    // A 304 without its own usable ETag keeps the old one, so the next request stays conditional.
    record->etag = etag ? etag : cached->etag;
  } else {
    if (!is_valid_utf8(response.body)) {
      return DownloaderError::manifest_download("the manifest is not valid UTF-8");
    }
    Result<Manifest> parsed = parse_manifest(response.body);
    if (!parsed.ok()) return parsed.error();
    record->manifest = std::move(parsed.value());
    // A 200 without a usable ETag clears it, making the next request unconditional.
    record->etag = etag;
  }

  // no-store also deletes a copy stored earlier, so the file never outlives the server's
  // instruction.
  if (freshness.no_store) {
    remove_quietly(cache_file);
  } else {
    write_cache_file(cache_file, *record);
  }
  // Replaced on a 304 too: the new fetched_at restarts the lifetime.
  s.manifest = std::move(record);
  return s.manifest;
}

Result<std::filesystem::path> download_model(std::string_view model_id,
                                             const std::filesystem::path& download_dir,
                                             const StopCheck& should_stop) {
  std::error_code ec;
  // Succeeds without error when the directory already exists.
  std::filesystem::create_directories(download_dir, ec);
  if (ec) {
    return DownloaderError::io("cannot create directory " + download_dir.string() + ": " +
                               ec.message());
  }

  // Null previous lets the slot and the cache file answer without the network.
  Result<SharedManifest> manifest = fetch_manifest(download_dir, nullptr, should_stop);
  if (!manifest.ok()) return manifest.error();
  Result<ModelMetadata> entry =
      find_compatible_entry(manifest.value()->manifest, model_id, kCompatibleModelVersion);
  if (!entry.ok()) {
    // The cached manifest may predate the model: ask the server once before giving up.
    manifest = fetch_manifest(download_dir, manifest.value(), should_stop);
    if (!manifest.ok()) return manifest.error();
    entry = find_compatible_entry(manifest.value()->manifest, model_id, kCompatibleModelVersion);
    // The second lookup's error is final; the server is asked only once per call.
    if (!entry.ok()) return entry.error();
  }

  Result<std::filesystem::path> file =
      download_model_file(entry.value(), download_dir, should_stop);
  // A stop request is returned at once, never retried.
  if (file.ok() || file.error().kind == ErrorKind::kInterrupted) return file;

  // A stale manifest may name a file or checksum the server has since replaced: one forced
  // revalidation, and one more download only if the entry changed.
  Result<SharedManifest> fresh = fetch_manifest(download_dir, manifest.value(), should_stop);
  // A failed revalidation reports the original download error, which is the one the caller needs.
  if (!fresh.ok()) return file;
  Result<ModelMetadata> fresh_entry =
      find_compatible_entry(fresh.value()->manifest, model_id, kCompatibleModelVersion);
  // An unchanged entry would fetch the same file again, so the first error stands.
  if (!fresh_entry.ok() || fresh_entry.value() == entry.value()) return file;
  // The second download's outcome is returned as it is, with no further retry.
  return download_model_file(fresh_entry.value(), download_dir, should_stop);
}

}  // namespace zor::downloader
