// Manifest records, their JSON forms, lookup and the freshness rules.

#include <limits>

#include <nlohmann/json.hpp>

#include "http.h"
#include "zor/downloader/downloader.h"

namespace zor::downloader {
namespace {

using nlohmann::json;

// Only space and tab count as whitespace in header values.
bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space_or_tab(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space_or_tab(s.back())) s.remove_suffix(1);
  return s;
}

// nlohmann prefixes its texts with "[json.exception.<kind>.<id>] "; the rest is the useful part.
std::string reader_text(const std::exception& e) {
  std::string_view w = e.what();
  if (w.starts_with("[json.exception.")) {
    if (auto end = w.find("] "); end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

// Thrown by the member readers below and caught only by parse_manifest and parse_cached_manifest,
// so no ShapeError leaves this file.
struct ShapeError {
  std::string text;
};

// where is a dotted path such as "models.foo.versions.v3" that locates the defect in the message.
const json& member(const json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end()) throw ShapeError{where + ": missing field `" + name + "`"};
  return *it;
}

const json& object_member(const json& object, const char* name, const std::string& where) {
  const json& v = member(object, name, where);
  if (!v.is_object()) throw ShapeError{where + "." + name + ": expected an object"};
  return v;
}

std::string string_member(const json& object, const char* name, const std::string& where) {
  const json& v = member(object, name, where);
  if (!v.is_string()) throw ShapeError{where + "." + name + ": expected a string"};
  return v.get<std::string>();
}

// A manifest needs a "models" object whose entries each have a "versions" object of records with
// string fields file, filename and checksum; extra fields are ignored and an empty "models" yields
// an empty manifest.
Manifest manifest_from_json(const json& root) {
  if (!root.is_object()) throw ShapeError{"the manifest is not a JSON object"};
  Manifest manifest;
  for (const auto& [id, model] : object_member(root, "models", "manifest").items()) {
    const std::string where = "models." + id;
    if (!model.is_object()) throw ShapeError{where + ": expected an object"};
    ManifestModel& out = manifest.models[id];
    for (const auto& [key, meta] : object_member(model, "versions", where).items()) {
      const std::string at = where + ".versions." + key;
      if (!meta.is_object()) throw ShapeError{at + ": expected an object"};
      // Any version key is accepted here; only find_compatible_entry gives keys like "v3" a
      // meaning.
      out.versions[key] =
          ModelMetadata{string_member(meta, "file", at), string_member(meta, "filename", at),
                        string_member(meta, "checksum", at)};
    }
  }
  return manifest;
}

// Uses ordered_json so fields come out in a fixed order: file, filename, checksum.
nlohmann::ordered_json manifest_to_json(const Manifest& manifest) {
  nlohmann::ordered_json models = nlohmann::ordered_json::object();
  for (const auto& [id, model] : manifest.models) {
    nlohmann::ordered_json versions = nlohmann::ordered_json::object();
    for (const auto& [key, m] : model.versions) {
      versions[key] = {{"file", m.file}, {"filename", m.filename}, {"checksum", m.checksum}};
    }
    models[id] = {{"versions", std::move(versions)}};
  }
  return {{"models", std::move(models)}};
}

}  // namespace

std::string DownloaderError::message() const {
  switch (kind) {
    case ErrorKind::kIo:
      return "I/O error: " + text;
    case ErrorKind::kManifestDownload:
      return "Failed to download manifest: " + text;
    case ErrorKind::kManifestParse:
      return "Failed to parse manifest: " + text;
    case ErrorKind::kModelNotFound:
      return "Model `" + text + "` not found in manifest";
    case ErrorKind::kMissingCompatibleVersion:
      return "Model `" + text + "` missing compatible version v" + std::to_string(version);
    case ErrorKind::kModelFileDownload:
      return "Failed to download model file: " + text;
    case ErrorKind::kChecksumMismatch:
      return "Checksum mismatch for downloaded model";
    case ErrorKind::kInterrupted:
      return "Download interrupted: " + text;
  }
  // Reached only for a kind value outside the enumerators.
  return "unknown download failure";
}

Result<ModelMetadata> find_compatible_entry(const Manifest& manifest, std::string_view model_id,
                                            std::uint32_t version) {
  auto model = manifest.models.find(std::string(model_id));
  if (model == manifest.models.end()) {
    return DownloaderError{ErrorKind::kModelNotFound, std::string(model_id)};
  }
  // Version 3 is looked up under the key "v3".
  auto entry = model->second.versions.find("v" + std::to_string(version));
  if (entry == model->second.versions.end()) {
    return DownloaderError{ErrorKind::kMissingCompatibleVersion, std::string(model_id), version};
  }
  return entry->second;
}

// Returns 0 for empty, non-digit or overflowing text, so a bad value reads as zero. For example,
// 18446744073709551615 parses, but 18446744073709551616 returns 0.
std::uint64_t parse_header_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit before n * 10 + digit could exceed the uint64 maximum.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

// Accepts tab and printable ASCII only, so CR, LF, other control bytes and all bytes above 0x7e
// fail.
bool is_clean_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

Freshness freshness_from_headers(const std::vector<std::string>& cache_control_values,
                                 const std::optional<std::string>& age_value) {
  std::string joined;
  for (const std::string& v : cache_control_values) {
    // Values with forbidden bytes are dropped whole before the lists are joined.
    if (!is_clean_header_value(v)) continue;
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  Freshness out;
  std::optional<std::uint64_t> max_age;
  // Keeps the smallest max-age seen; no-cache counts as max-age 0.
  auto candidate = [&](std::uint64_t v) { max_age = max_age ? std::min(*max_age, v) : v; };
  std::string_view rest = joined;
  // Runs at least once when any value came in, even if every value was dropped and joined is
  // empty.
  for (bool more = !cache_control_values.empty(); more;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) rest.remove_prefix(comma + 1);
    if (iequals(piece, "no-cache")) {
      candidate(0);
    } else if (iequals(piece, "no-store")) {
      out.no_store = true;
      // no-store ends the scan and suppresses max_age.
      break;
    } else if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      if (iequals(trim(piece.substr(0, eq)), "max-age")) {
        // A malformed number parses as 0, which leaves the manifest stale at once.
        candidate(parse_header_u64(trim(piece.substr(eq + 1))));
      }
    }
  }
  // Without any max-age or no-cache, max_age stays unset.
  if (out.no_store || !max_age) return out;
  const std::uint64_t age = age_value ? parse_header_u64(trim(*age_value)) : 0;
  // Subtracts the time already spent in caches and floors at 0. max-age=600 with Age 100 gives
  // 500; with Age 700 it gives 0.
  out.max_age = *max_age > age ? *max_age - age : 0;
  return out;
}

bool is_fresh(const CachedManifest& cached, std::uint64_t now) {
  // A clock set back before fetched_at, or a max_age of 0, makes the entry stale.
  return now >= cached.fetched_at && now - cached.fetched_at < cached.max_age;
}

std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point t) {
  // Floor, so that a moment just before 1970 counts as before it.
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Times before 1970 have no value; for example, half a second before floors to -1.
  if (s < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}

// Accepts only shortest-form UTF-8 up to U+10FFFF without surrogates; C0, C1 and F5 to FF can
// never start a sequence.
bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is invalid.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    p += len;
  }
  return true;
}

Result<Manifest> parse_manifest(std::string_view json_text) {
  try {
    return manifest_from_json(json::parse(json_text));
  } catch (const json::exception& e) {
    // Syntax errors and type errors from the reader both become kManifestParse.
    return DownloaderError::manifest_parse(reader_text(e));
  } catch (const ShapeError& e) {
    return DownloaderError::manifest_parse(e.text);
  }
}

// Any defect, including a bad manifest inside the entry, yields nullopt, so a damaged cache reads
// as having no cache.
std::optional<CachedManifest> parse_cached_manifest(std::string_view json_text) {
  try {
    const json root = json::parse(json_text);
    if (!root.is_object()) return std::nullopt;
    CachedManifest out;
    const json& fetched_at = member(root, "fetched_at", "cache");
    const json& max_age = member(root, "max_age", "cache");
    // Rejects negative, fractional and non-numeric times.
    if (!fetched_at.is_number_unsigned() || !max_age.is_number_unsigned()) return std::nullopt;
    out.fetched_at = fetched_at.get<std::uint64_t>();
    out.max_age = max_age.get<std::uint64_t>();
    // A missing or null etag means no tag.
    if (auto etag = root.find("etag"); etag != root.end() && !etag->is_null()) {
      // The tag goes back out in a request header: it must be one we could have received.
      if (!etag->is_string() || !is_clean_header_value(etag->get_ref<const std::string&>())) {
        return std::nullopt;
      }
      out.etag = etag->get<std::string>();
    }
    out.manifest = manifest_from_json(member(root, "manifest", "cache"));
    return out;
  } catch (const json::exception&) {
    return std::nullopt;
  } catch (const ShapeError&) {
    return std::nullopt;
  }
}

// Field order is fixed by ordered_json; parse_cached_manifest reads the same four fields.
std::string serialize_cached_manifest(const CachedManifest& cached) {
  nlohmann::ordered_json root;
  root["fetched_at"] = cached.fetched_at;
  root["max_age"] = cached.max_age;
  root["etag"] = cached.etag ? nlohmann::ordered_json(*cached.etag) : nullptr;
  root["manifest"] = manifest_to_json(cached.manifest);
  // The replace handler turns invalid UTF-8 in strings into U+FFFD instead of throwing, and
  // ensure_ascii is off, so non-ASCII text is written as is.
  return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zor::downloader
