#pragma once

// Cursor over a byte range with the container's value encoding. Every read is bounds-checked
// and throws DecodeFailure; the container decoder turns that into a ContainerError of kind
// kDecode. Exceptions never leave the model library.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace zor::model::detail {

struct DecodeFailure {
  std::string message;
  std::uint64_t missing_bytes = 0;
};

DecodeFailure unexpected_end_failure(std::uint64_t missing);
[[noreturn]] void fail(std::string message);
[[noreturn]] void fail_unexpected_end(std::uint64_t missing);

bool is_valid_utf8(const std::uint8_t* p, std::size_t n);

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  const std::uint8_t* cursor() const { return bytes_.data() + pos_; }

  // Returns a pointer to the next n bytes and advances past them.
  const std::uint8_t* take(std::uint64_t n) {
    if (n > remaining()) fail_unexpected_end(n - remaining());
    const std::uint8_t* p = cursor();
    pos_ += static_cast<std::size_t>(n);
    return p;
  }

  std::uint8_t u8() { return *take(1); }

  // Variable-length unsigned integer; `bits` is the width of the field (16, 32 or 64): a form
  // wider than the field is an error.
  std::uint64_t varint(unsigned bits, const char* what);
  std::uint32_t u32(const char* what = "u32") {
    return static_cast<std::uint32_t>(varint(32, what));
  }
  std::uint64_t u64(const char* what = "u64") { return varint(64, what); }

  float f32() {
    const std::uint8_t* p = take(4);
    std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                         static_cast<std::uint32_t>(p[2]) << 16 |
                         static_cast<std::uint32_t>(p[3]) << 24;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }

  bool boolean();
  // Option tag: true when a value follows. `type` names the optional type in the error.
  bool option_tag(const char* type);
  // Variant index of an enumeration with `count` variants.
  std::uint32_t variant(const char* enumeration, std::uint32_t count);
  std::string string();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

inline std::uint16_t load_u16le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t load_u32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t load_u64le(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32le(p)) | static_cast<std::uint64_t>(load_u32le(p + 4))
                                                         << 32;
}

}  // namespace zor::model::detail
