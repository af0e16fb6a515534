#pragma once

// Minimal protobuf wire writer: just what the usage report and the OTLP metrics subset need.
// Nested messages are written into their own writer and then embedded as bytes.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zor::telemetry::proto {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

class Writer {
 public:
  void varint(std::uint32_t field, std::uint64_t v) {
    tag(field, kVarint);
    raw_varint(v);
  }
  // proto3 default omission: zero scalars are not written.
  void varint_nonzero(std::uint32_t field, std::uint64_t v) {
    if (v != 0) varint(field, v);
  }
  void fixed64(std::uint32_t field, std::uint64_t v) {
    tag(field, kFixed64);
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out_.append(b, 8);
  }
  void sfixed64(std::uint32_t field, std::int64_t v) {
    fixed64(field, static_cast<std::uint64_t>(v));
  }
  void double_(std::uint32_t field, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    fixed64(field, bits);
  }
  void bytes(std::uint32_t field, std::string_view v) {
    tag(field, kLengthDelimited);
    raw_varint(v.size());
    out_.append(v);
  }
  void bytes_nonempty(std::uint32_t field, std::string_view v) {
    if (!v.empty()) bytes(field, v);
  }
  void message(std::uint32_t field, const Writer& nested) { bytes(field, nested.out_); }

  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void tag(std::uint32_t field, WireType type) { raw_varint((std::uint64_t{field} << 3) | type); }
  void raw_varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }

  std::string out_;
};

}  // namespace zor::telemetry::proto
