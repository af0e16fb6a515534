/*
 * Validates and decodes a model image laid out as a two-byte little-endian header length, a header
 * (magic, format version, body length, body CRC-32, header CRC-32), and a body holding a four-byte
 * metadata length, the metadata, padding and a tensor data region aligned to kContainerAlignment.
 * decode_container runs its checks in a fixed order and returns a ContainerError at the first
 * failure. After the checks pass, it decodes the metadata with the data region installed so tensor
 * records can resolve into it. The helpers build ContainerError values, and truncation errors
 * carry the number of missing bytes. decode_standalone_tensor decodes one tensor record with no
 * container around it.
 */
#include "zor/model/container.h"

#include <zlib.h>

#include <string>

#include "byte_reader.h"
#include "records_decode.h"
#include "tensor_decode.h"

namespace zor::model {
namespace {

using detail::ByteReader;
using detail::DecodeFailure;

// Computes a zlib CRC-32 starting from its initial value. A body of 3·2^30 + 5 bytes is fed as
// three 2^30-byte pieces and one 5-byte piece, which gives the same value as a single call.
std::uint32_t crc32_of(const std::uint8_t* p, std::uint64_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed large bodies in pieces.
  while (n > 0) {
    const uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

ContainerError error(ContainerError::Kind kind, std::string message) {
  ContainerError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

ContainerError decode_error(const DecodeFailure& f) {
  ContainerError e = error(ContainerError::Kind::kDecode, f.message);
  e.missing_bytes = f.missing_bytes;
  return e;
}

// missing is how many more bytes the decode would have needed beyond the end it hit.
ContainerError unexpected_end(std::uint64_t missing) {
  return decode_error(detail::unexpected_end_failure(missing));
}

}  // namespace

// Every metadata alternative except legacy enhancement carries its own STFT settings; the legacy
// one falls back to the fixed kLegacyStft.
const StftConfig& ModelContainer::stft() const {
  switch (metadata_kind()) {
    case MetadataKind::kEnhancement:
      return std::get<EnhancementMetadata>(metadata).stft;
    case MetadataKind::kTseEnhancement:
      return std::get<TseEnhancementMetadata>(metadata).stft;
    case MetadataKind::kVad:
      return std::get<VadMetadata>(metadata).stft;
    case MetadataKind::kAnalysis:
      return std::get<AnalysisMetadata>(metadata).stft;
    case MetadataKind::kEnrollment:
      return std::get<EnrollmentMetadata>(metadata).stft;
    case MetadataKind::kLegacyEnhancement:
      break;
  }
  return kLegacyStft;
}

DecodeResult decode_container(std::span<const std::uint8_t> bytes) {
  using Kind = ContainerError::Kind;
  const std::uint8_t* base = bytes.data();
  const std::uint64_t len = bytes.size();

  // 1. The data region's alignment is derived from the start of the image.
  if (reinterpret_cast<std::uintptr_t>(base) % kContainerAlignment != 0)
    return error(Kind::kMisaligned, "Model data must be aligned to 64 bytes");

  // 2. Header length.
  if (len < 2) return unexpected_end(2 - len);
  // len - 2 cannot wrap because len >= 2 was checked just above. With len = 10 and h = 20, the
  // check below reports 12 missing bytes.
  const std::uint64_t h = detail::load_u16le(base);
  if (h > len - 2) return unexpected_end(h - (len - 2));

  // 3. Header fields after the magic, read from the header bytes only.
  if (h < 5) return unexpected_end(5 - h);
  const std::uint8_t* header = base + 2;
  std::uint32_t version, body_crc, header_crc;
  std::uint64_t body_len;
  std::size_t crc_covered;
  try {
    // Reads start after the five magic bytes. The four fields take 4 + 8 + 4 + 4 = 20 bytes, so a
    // header under 25 bytes ends in a DecodeFailure here, before the magic is ever compared.
    ByteReader r(std::span<const std::uint8_t>(header + 5, h - 5));
    version = r.u32("format_version");
    body_len = r.u64("body_len");
    body_crc = r.u32("body_crc");
    // This is the reader position after version, body_len and body_crc, plus the 5 magic bytes,
    // which gives 21. header_crc itself lies outside the range it checks.
    crc_covered = 5 + r.position();
    header_crc = r.u32("header_crc");
  } catch (const DecodeFailure& f) {
    return decode_error(f);
  }

  // 4. Magic.
  for (int i = 0; i < 5; ++i) {
    if (header[i] != kContainerMagic[i]) return error(Kind::kBadMagic, "Bad magic bytes");
  }

  // 5. Version.
  if (version != kContainerFormatVersion) {
    ContainerError e = error(Kind::kUnsupportedVersion,
                             "Unsupported format version " + std::to_string(version) +
                                 ", expected " + std::to_string(kContainerFormatVersion));
    e.found_version = version;
    e.expected_version = kContainerFormatVersion;
    return e;
  }

  // 6. Header checksum: magic through body_crc; trailing header bytes are not covered.
  if (crc32_of(header, crc_covered) != header_crc)
    return error(Kind::kHeaderChecksumMismatch, "Header checksum mismatch");

  // 7. The body is exactly the rest of the file.
  if (len - 2 - h != body_len)
    return error(Kind::kSizeMismatch, "File length does not match the header's body length");

  // 8. metadata_len fits the body.
  const std::uint8_t* body = base + 2 + h;
  // Step 7 only made body_len equal to the remaining file length, which can still be under 4, so
  // this check is still needed.
  if (body_len < 4) return unexpected_end(4 - body_len);
  const std::uint64_t m = detail::load_u32le(body);
  if (m > body_len - 4) return unexpected_end(m - (body_len - 4));

  // 9. Body checksum, the metadata_len field included.
  if (crc32_of(body, body_len) != body_crc)
    return error(Kind::kBodyChecksumMismatch, "Body checksum mismatch");

  // 10. Padding up to the 64-byte aligned data region.
  const std::uint64_t metadata_end = 6 + h + m;
  // metadata_end is the file offset just past the metadata: 2 length bytes + h + 4 metadata_len
  // bytes + m. With h = 25 and m = 100 it is 131, and 131 % 64 = 3, so padding is 61 and the
  // region starts at 192. An end already on a multiple of 64 gets padding 0 through the outer
  // modulo.
  const std::uint64_t padding =
      (kContainerAlignment - metadata_end % kContainerAlignment) % kContainerAlignment;
  const std::uint64_t after_metadata = body_len - 4 - m;
  if (after_metadata < padding) return unexpected_end(padding - after_metadata);
  // base was checked to be 64-byte aligned, so region's address is aligned as well.
  const std::uint8_t* region = base + metadata_end + padding;
  const std::uint64_t region_len = after_metadata - padding;

  // 11.-13. Metadata with the region installed for tensor references.
  std::vector<TensorView> tensors;
  // The scope is created before the metadata reader and lives until the function returns, so it
  // covers every tensor decoded inside read_model_container. The tensors vector it was given is
  // moved into the result afterwards.
  detail::TensorDecodeScope scope(region, region_len, &tensors);
  try {
    ByteReader r(std::span<const std::uint8_t>(body + 4, m));
    ModelContainer container = detail::read_model_container(r);
    container.tensors = std::move(tensors);
    // The metadata must be consumed exactly; leftover bytes inside m are rejected even after a
    // successful decode.
    if (r.remaining() != 0)
      return error(Kind::kDecode, "Trailing bytes in model container section");
    return container;
  } catch (const DecodeFailure& f) {
    return decode_error(f);
  }
}

// No TensorDecodeScope is set up here, and the whole input must be exactly one tensor record.
std::variant<TensorView, ContainerError> decode_standalone_tensor(
    std::span<const std::uint8_t> bytes) {
  try {
    ByteReader r(bytes);
    TensorView t = detail::read_tensor(r);
    if (r.remaining() != 0)
      return error(ContainerError::Kind::kDecode, "Trailing bytes after tensor");
    return t;
  } catch (const DecodeFailure& f) {
    return decode_error(f);
  }
}

}  // namespace zor::model
