// Model files on disk: checksums, temporary siblings, and the verified download.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include <openssl/evp.h>

#include "files.h"
#include "http.h"
#include "zor/downloader/downloader.h"

namespace zor::downloader {
namespace {

// Relaxed ordering is enough: only the uniqueness of each value matters.
std::atomic<std::uint64_t> g_temporary_counter{0};

// For example ("cannot open", "/m/a.bin", ENOENT) gives "cannot open /m/a.bin: " followed by the
// system's text for that error number.
std::string os_error(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " +
         std::error_code(err, std::generic_category()).message();
}

// Closes the descriptor on every return path of file_matches_checksum.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Only A to Z are changed, independent of locale, so other bytes compare as they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

Result<bool> file_matches_checksum(const std::filesystem::path& path,
                                   std::string_view expected_hex) {
  // O_CLOEXEC keeps the descriptor out of child processes started by other threads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DownloaderError::io(os_error("cannot open", path, errno));
  FdCloser closer{fd};

  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return DownloaderError::io("cannot set up SHA-256");
  }
  // A fixed buffer keeps memory constant whatever the file size.
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DownloaderError::io(os_error("cannot read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer, static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &digest_len);

  static constexpr char kHex[] = "0123456789abcdef";
  // SHA-256 yields 32 bytes, so only a 64-character text can match; a digest byte 0xA7 must appear
  // as "a7" or "A7".
  if (expected_hex.size() != 2 * std::size_t{digest_len}) return false;
  for (unsigned int i = 0; i < digest_len; ++i) {
    if (ascii_lower(expected_hex[2 * i]) != kHex[digest[i] >> 4] ||
        ascii_lower(expected_hex[2 * i + 1]) != kHex[digest[i] & 15]) {
      return false;
    }
  }
  return true;
}

std::filesystem::path temporary_sibling_path(const std::filesystem::path& path) {
  // fetch_add returns the previous value, so the first name in a process gets counter 0.
  const std::uint64_t n = g_temporary_counter.fetch_add(1, std::memory_order_relaxed);
  // Undecodable bytes of the name only ever come from the caller's own directory: replacing
  // them keeps the name printable and still unique through pid and counter.
  std::string name = lossy_text(path.filename().native());
  // For example "/d/model.bin" in process 4242 with counter 3 becomes
  // "/d/model.bin.4242.3.download".
  name += "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".download";
  return path.parent_path() / name;
}

bool is_plain_file_name(std::string_view filename) {
  if (filename.empty() || filename == "." || filename == "..") return false;
  // The explicit length 3 puts the NUL into the searched set; "a/b" is rejected, while "..x"
  // passes.
  return filename.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> write_new_file(const std::filesystem::path& path,
                                          std::string_view bytes) {
  // O_NOFOLLOW: a link planted at the temporary name in a shared directory must not redirect
  // the write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_error("cannot create", path, errno);
  int err = 0;
  // EINTR retries with err still 0; any other error stops the loop, and short writes advance
  // `done`.
  for (std::size_t done = 0; done < bytes.size() && err == 0;) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error; only the first error is kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return os_error("cannot write", path, err);
  }
  return std::nullopt;
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// A valid string is returned as it is, without scanning.
std::string lossy_text(const std::string& bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Longest valid sequence at p, else one replacement character for one byte.
    std::size_t len = 0;
    // The lead byte fixes a sequence's length, so at most one l validates: "\xC3\xA9" passes at l
    // = 2, while "\xC3A" fails at every length and its 'A' is handled on the next pass.
    for (std::size_t l = 1; l <= 4 && l <= static_cast<std::size_t>(end - p); ++l) {
      if (is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), l))) {
        len = l;
        break;
      }
    }
    if (len == 0) {
      // One U+FFFD per rejected byte, so "\xFF\xFE" becomes two replacement characters.
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  return out;
}

namespace {

// Whether a hex digest text names `digest` (letter case ignored; another length never does).
bool digest_matches(const unsigned char* digest, unsigned int len, std::string_view expected_hex) {
  // The same comparison as file_matches_checksum, applied to a digest already in memory.
  static constexpr char kHex[] = "0123456789abcdef";
  if (expected_hex.size() != 2 * std::size_t{len}) return false;
  for (unsigned int i = 0; i < len; ++i) {
    if (ascii_lower(expected_hex[2 * i]) != kHex[digest[i] >> 4] ||
        ascii_lower(expected_hex[2 * i + 1]) != kHex[digest[i] & 15]) {
      return false;
    }
  }
  return true;
}

// The model body on its way to disk: written and hashed as it arrives. Where the file system
// allows, the file has no name until the body is complete (O_TMPFILE), so a process killed
// mid-transfer leaves nothing behind; elsewhere it is written under its temporary name.
class BodyFile {
 public:
  explicit BodyFile(const std::filesystem::path& path) : path_(path) {
    // An empty parent means a bare file name, so the unnamed file is made in the current
    // directory.
    fd_ = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                 O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // Records which of the two ways the file was made; finish() gives a name only to the unnamed
    // kind.
    unnamed_ = fd_ >= 0;
    // O_NOFOLLOW: a link planted at the temporary name in a shared directory must not redirect
    // the write.
    if (!unnamed_)
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    // The digest context stays null here; ok() is then false, so append() refuses and never
    // touches it.
    if (fd_ < 0) {
      error_ = os_error("cannot create", path, errno);
      return;
    }
    md_.reset(EVP_MD_CTX_new());
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1)
      error_ = "cannot set up SHA-256";
  }
  // Closes the file when finish() was never reached, for example after a failed transfer.
  ~BodyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A false return makes the body sink refuse; after one write error every later append also
  // refuses, and error() keeps the OS text.
  bool append(const char* data, std::size_t n) {
    if (!ok()) return false;
    EVP_DigestUpdate(md_.get(), data, n);
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd_, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = os_error("cannot write", path_, errno);
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

  // Closes the file; true when everything reached it and the digest matches `checksum`.
  Result<bool> finish(std::string_view checksum) {
    // Clears fd_ so the destructor does not close the descriptor a second time.
    const int fd = std::exchange(fd_, -1);
    if (unnamed_ && ok()) {
      // Gives the complete file its temporary name; linking through /proc needs no privilege.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      // AT_SYMLINK_FOLLOW makes linkat follow the /proc link to the open file itself; it fails if
      // the name already exists.
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0)
        error_ = os_error("cannot create", path_, errno);
    }
    // The descriptor is closed even after an earlier error; only the first error is kept.
    if (::close(fd) != 0 && ok()) error_ = os_error("cannot write", path_, errno);
    // The digest is compared only once the body is on disk in full.
    if (!ok()) return DownloaderError::io(error_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), digest, &len);
    return digest_matches(digest, len, checksum);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool unnamed_ = false;
  std::unique_ptr<EVP_MD_CTX, MdDeleter> md_;
  std::string error_;
};

// Steps after the body is on disk beside `dest` and hashed: move it into place unless another
// downloader already did.
Result<std::filesystem::path> verify_and_place(const std::filesystem::path& tmp,
                                               const std::filesystem::path& dest,
                                               const std::string& checksum,
                                               const Result<bool>& body_ok) {
  // A failed or mismatching body is removed; a mismatch carries no text.
  if (!body_ok.ok() || !body_ok.value()) {
    remove_quietly(tmp);
    if (!body_ok.ok()) return body_ok.error();
    return DownloaderError{ErrorKind::kChecksumMismatch, {}};
  }
  // A missing destination gives false, and a failure to inspect it gives an I/O error.
  auto dest_verified = [&]() -> Result<bool> {
    std::error_code ec;
    if (!std::filesystem::exists(dest, ec)) {
      if (ec) return DownloaderError::io(os_error("cannot inspect", dest, ec.value()));
      return false;
    }
    return file_matches_checksum(dest, checksum);
  };
  // Another thread or process may have placed a verified file during this download; that file is
  // kept and this copy dropped.
  Result<bool> before = dest_verified();
  if (!before.ok() || before.value()) {
    remove_quietly(tmp);
    if (!before.ok()) return before.error();
    return dest;
  }
  // rename replaces a destination that exists but fails the checksum, in one step.
  if (::rename(tmp.c_str(), dest.c_str()) == 0) return dest;
  // Saved before dest_verified, whose calls can change errno.
  const int rename_errno = errno;
  // Even after a failed rename, a concurrent downloader may have placed the file; a verified
  // destination still counts as success.
  Result<bool> after = dest_verified();
  remove_quietly(tmp);
  if (after.ok() && after.value()) return dest;
  return DownloaderError::io(os_error("cannot move the download onto", dest, rename_errno));
}

}  // namespace

Result<std::filesystem::path> download_model_file(const ModelMetadata& entry,
                                                  const std::filesystem::path& download_dir,
                                                  const StopCheck& should_stop) {
  // Checked before the name is joined to the directory, so no path outside it is ever formed.
  if (!is_plain_file_name(entry.filename)) {
    return DownloaderError::manifest_parse("file name `" + lossy_text(entry.filename) +
                                           "` is not a plain file name inside the download "
                                           "directory");
  }
  const std::filesystem::path dest = download_dir / entry.filename;

  std::error_code ec;
  // A file that already matches is returned without touching the network.
  const bool exists = std::filesystem::exists(dest, ec);
  if (ec) return DownloaderError::io(os_error("cannot inspect", dest, ec.value()));
  if (exists) {
    Result<bool> ok = file_matches_checksum(dest, entry.checksum);
    // A read error on an existing file fails the call rather than downloading over it.
    if (!ok.ok()) return ok.error();
    if (ok.value()) return dest;
  }

  const std::filesystem::path tmp = temporary_sibling_path(dest);
  BodyFile file(tmp);
  if (!file.ok()) {
    // The named fallback may have created the file before setting up the hash failed.
    remove_quietly(tmp);
    return DownloaderError::io(file.error());
  }
  HttpRequest request;
  request.url = server_root() + entry.file;
  // The default limit is 1 << 30 bytes, or 1 GiB.
  request.max_body = static_cast<std::size_t>(transfer_limits().model_body_limit);
  // Captures `file` by reference; http_get returns before `file` leaves scope.
  request.body_sink = [&file](const char* data, std::size_t n) { return file.append(data, n); };
  if (should_stop) request.should_stop = &should_stop;
  auto answer = http_get(request);
  if (auto* failure = std::get_if<HttpFailure>(&answer)) {
    // Removes a partial named file; for an unnamed one nothing exists at tmp yet, and the
    // destructor closes it.
    remove_quietly(tmp);
    switch (failure->kind) {
      case HttpFailure::Kind::kStopped:
        return DownloaderError{ErrorKind::kInterrupted, "while fetching the model file"};
      case HttpFailure::Kind::kSinkRefused:
        // The sink refused only after append() failed, so file.error() holds the OS text.
        return DownloaderError::io(file.error());
      case HttpFailure::Kind::kTransfer:
        break;
    }
    return DownloaderError::model_file_download(std::move(failure->text));
  }
  const Result<bool> body_ok = file.finish(entry.checksum);
  return verify_and_place(tmp, dest, entry.checksum, body_ok);
}

}  // namespace zor::downloader
