/*
 * Tests the model downloader's file handling: comparing a file's hash against a hex digest, naming
 * temporary sibling files, the plain-file-name rule, and download_model_file when the server
 * cannot be reached. Each test runs in a fresh temporary directory, with the server root variable
 * pointed at a local port so that any request fails quickly. A local file that already matches its
 * checksum is returned without a request. A failed or refused download leaves the directory as it
 * was.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "zor/downloader/downloader.h"

namespace fs = std::filesystem;
namespace zd = zor::downloader;

namespace {

// The tests expect this digest to match a file holding the three bytes "abc", in either hex case.
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class DownloaderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent runs and separate tests apart, and remove_all first
    // clears anything left over from an earlier run.
    dir_ = fs::temp_directory_path() /
           ("zor-dl-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A port nothing listens on: any request fails at once instead of leaving the machine.
    ::setenv(zd::kServerRootVariable, "http://127.0.0.1:9/", 1);
  }
  void TearDown() override {
    ::unsetenv(zd::kServerRootVariable);
    fs::remove_all(dir_);
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before it is used.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(DownloaderFiles, ChecksumComparison) {
  const fs::path abc = write("abc", "abc");
  std::string upper = kAbcSha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The uppercase digest matches. A digest one character short or one too long, an empty digest,
  // or one differing in its last or first character does not.
  const std::pair<std::string, bool> cases[] = {
      {kAbcSha256, true},
      {upper, true},
      {std::string(kAbcSha256).substr(0, 63), false},
      {std::string(kAbcSha256) + "0", false},
      {"", false},
      {std::string(kAbcSha256).substr(0, 63) + "e", false},
      {"Ca7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", false},
  };
  for (const auto& [digest, match] : cases) {
    auto r = zd::file_matches_checksum(abc, digest);
    // A mismatch is a successful result with the value false; only a failure to read is an error.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), match) << digest;
  }
  // A million bytes cross many 8 KiB reads and end in a partial one.
  const fs::path big = write("big", std::string(1'000'000, 'a'));
  EXPECT_TRUE(zd::file_matches_checksum(
                  big, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
                  .value());
  // An empty file still produces a value rather than an error.
  EXPECT_TRUE(
      zd::file_matches_checksum(write("empty", ""),
                                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
          .value());
}

TEST_F(DownloaderFiles, ChecksumOfUnreadablePathIsAnIoError) {
  // A missing file and a directory both fail with kIo, and the message must contain the path.
  for (const fs::path& p : {dir_ / "missing", dir_}) {
    auto r = zd::file_matches_checksum(p, kAbcSha256);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, zd::ErrorKind::kIo);
    EXPECT_NE(r.error().message().find(p.string()), std::string::npos) << r.error().message();
  }
}

TEST_F(DownloaderFiles, TemporarySiblingNames) {
  const std::string pid = std::to_string(::getpid());
  const fs::path a = zd::temporary_sibling_path(dir_ / "model.zormodel");
  const fs::path b = zd::temporary_sibling_path(dir_ / "model.zormodel");
  EXPECT_EQ(a.parent_path(), dir_);
  const std::string prefix = "model.zormodel." + pid + ".";
  ASSERT_TRUE(a.filename().string().starts_with(prefix)) << a;
  EXPECT_TRUE(a.filename().string().ends_with(".download"));
  // Extracts the counter by stripping the prefix and parsing up to the next dot.
  const auto counter = [&](const fs::path& p) {
    std::string s = p.filename().string().substr(prefix.size());
    return std::stoull(s.substr(0, s.find('.')));
  };
  EXPECT_EQ(counter(b), counter(a) + 1);

  // With an empty file name, the result still starts with a dot followed by the pid.
  EXPECT_TRUE(zd::temporary_sibling_path(dir_ / "").filename().string().starts_with("." + pid));
  // An invalid byte in the name is replaced by the three-byte sequence spelled out below rather
  // than copied through raw.
  const fs::path odd = zd::temporary_sibling_path(dir_ /
                                                  "a\xFF"
                                                  "b");
  EXPECT_TRUE(
      odd.filename().string().starts_with("a\xEF\xBF\xBD"
                                          "b." +
                                          pid))
      << odd;
}

TEST_F(DownloaderFiles, PlainFileNames) {
  // Leading dots are allowed unless the whole name is "." or "..". Slashes or backslashes,
  // absolute paths, the empty name and an embedded NUL are refused.
  const std::pair<std::string, bool> cases[] = {
      {"model.zormodel", true},
      {"..model", true},
      {"a b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"/etc/passwd", false},
      {"sub/model", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(zd::is_plain_file_name(name), ok) << name;
}

TEST_F(DownloaderFiles, VerifiedFileInPlaceNeedsNoNetwork) {
  write("m.zormodel", "abc");
  std::string upper = kAbcSha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The remote path is never fetched, so success shows that the local file, checked against an
  // uppercase digest, was accepted without a request.
  auto r = zd::download_model_file({"never/fetched", "m.zormodel", upper}, dir_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), dir_ / "m.zormodel");
}

TEST_F(DownloaderFiles, FailedDownloadLeavesOldFileAndNoTemporary) {
  write("m.zormodel", "old");
  // The local file holds "old", which does not match the digest, so a download is attempted and
  // fails. The error message includes the URL built from the server root and the file path.
  auto r = zd::download_model_file({"m.zormodel", "m.zormodel", kAbcSha256}, dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, zd::ErrorKind::kModelFileDownload) << r.error().message();
  EXPECT_NE(r.error().message().find("127.0.0.1:9/m.zormodel"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(read(dir_ / "m.zormodel"), "old");
  // Exactly one entry remains: the old file, with no temporary sibling left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(DownloaderFiles, UnsafeFileNamesAreRefusedBeforeAnyWrite) {
  // Each name fails with the manifest-parse wording, and the directory stays empty, so the check
  // happens before anything is created.
  for (const char* name : {"../escape.zormodel", "/tmp/abs.zormodel", "sub/x"}) {
    auto r = zd::download_model_file({"f", name, kAbcSha256}, dir_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("Failed to parse manifest: file name `") + name +
                                       "` is not a plain file name inside the download directory");
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
