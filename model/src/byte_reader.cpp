/*
 * Decodes the container's primitive values through a bounds-checked cursor. These are a
 * one-byte-tagged variable-length integer, booleans and option tags limited to 0 or 1, enumeration
 * indices checked against their count, and length-prefixed UTF-8 strings. Every failure throws
 * DecodeFailure; missing_bytes is nonzero only for a short read.
 */
#include "byte_reader.h"

#include <string>

namespace zor::model::detail {

void fail(std::string message) { throw DecodeFailure{std::move(message), 0}; }

DecodeFailure unexpected_end_failure(std::uint64_t missing) {
  return DecodeFailure{"Unexpected end of input: " + std::to_string(missing) + " more bytes needed",
                       missing};
}

void fail_unexpected_end(std::uint64_t missing) { throw unexpected_end_failure(missing); }

// For example, C3 A9 gives len 2, cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80
// and so accepted. C0 80 yields 0, which is below 0x80, so this overlong form is rejected.
bool is_valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A multi-byte sequence cut off by the end of the range is invalid; i < n here, so n - i
    // cannot wrap.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past the last code point are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Bytes below 251 are the value itself. For example, FB 10 27 reads a 2-byte little-endian 10000.
// Tag 252 needs a field of at least 32 bits, 253 needs 64 bits, and any other tag falls through to
// fail.
std::uint64_t ByteReader::varint(unsigned bits, const char* what) {
  const std::uint8_t b = u8();
  if (b < 251) return b;
  switch (b) {
    case 251:
      return load_u16le(take(2));
    case 252:
      if (bits < 32) break;
      return load_u32le(take(4));
    case 253:
      if (bits < 64) break;
      return load_u64le(take(8));
    default:
      break;
  }
  fail(std::string("Invalid integer encoding for ") + what + ": tag " + std::to_string(b));
}

bool ByteReader::boolean() {
  const std::uint8_t b = u8();
  if (b > 1) fail("Invalid bool value " + std::to_string(b));
  return b == 1;
}

bool ByteReader::option_tag(const char* type) {
  const std::uint8_t b = u8();
  if (b > 1) fail("Invalid tag " + std::to_string(b) + " for Option<" + type + ">");
  return b == 1;
}

std::uint32_t ByteReader::variant(const char* enumeration, std::uint32_t count) {
  const std::uint32_t index = u32(enumeration);
  if (index >= count)
    fail("Invalid variant index " + std::to_string(index) + " for enum " + enumeration);
  return index;
}

// take() rejects a length beyond the remaining bytes before the casts, so an accepted length
// always fits in size_t.
std::string ByteReader::string() {
  const std::uint64_t len = u64("string length");
  const std::uint8_t* p = take(len);
  if (!is_valid_utf8(p, static_cast<std::size_t>(len))) fail("Invalid UTF-8 in string");
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
}

}  // namespace zor::model::detail
