#pragma once

// File helpers shared by the manifest cache and the model download.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zor::downloader {

// Creates or truncates `path` (0666 before the umask) and writes `bytes`. On failure the
// partial file is removed and the OS text returned.
std::optional<std::string> write_new_file(const std::filesystem::path& path,
                                          std::string_view bytes);

void remove_quietly(const std::filesystem::path& path);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(const std::string& bytes);

}  // namespace zor::downloader
