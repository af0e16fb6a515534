/*
 * Runs one model image through decoding, loading from a file and a short processing run, and can
 * patch an image's checksums. decode_exact checks both decoders against a 64-byte-aligned heap
 * copy of exactly the image's bytes. write_image then rewrites the single memfd that image_path
 * creates on its first call, so each run reuses that file. run_model_image loads the model from
 * the memfd's path and hands it to process_blocks, which takes its rate, block size and mode from
 * the image's middle byte. fix_checksums works apart from this, using read_varint, write_varint
 * and crc_of on the header.
 */
#include "model_harness.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zor/model/container.h"
#include "zor/processor/processor.h"
#include "zor/runners/runner.h"

namespace zor::fuzz {
namespace {

// Volatile stores keep the reads of tensor data and processed samples from being optimised away.
volatile float g_sink;

// Reads every decoded tensor at its first and highest reachable element; with the image in a
// heap block of exactly its size, AddressSanitizer sees any read past it.
void touch(const model::TensorView& t) {
  std::uint64_t last = 0;
  // Only the last ndim of the four shape/stride slots are used. Example: shape {…,3,5} with
  // strides {…,5,1} gives last = 2·5 + 4·1 = 14, which must be below count.
  for (std::uint32_t i = 4 - t.ndim; i < 4; ++i) {
    if (t.shape[i] == 0) return;  // no elements
    last += (t.shape[i] - 1) * t.strides[i];
  }
  if (last >= t.count) std::abort();  // the decoder promised this cannot happen
  g_sink = t.data[0] + t.data[last];
}

void decode_exact(const std::uint8_t* data, std::size_t size) {
  auto* buf =
      static_cast<std::uint8_t*>(::operator new (size == 0 ? 1 : size, std::align_val_t{64}));
  if (size != 0) std::memcpy(buf, data, size);
  {
    // Both decoders read the same bytes. Their results live in this inner scope, so views into buf
    // are gone before the block is freed.
    auto result = model::decode_container(std::span<const std::uint8_t>(buf, size));
    if (auto* c = std::get_if<model::ModelContainer>(&result)) {
      for (const auto& t : c->tensors) touch(t);
    }
    auto tensor = model::decode_standalone_tensor(std::span<const std::uint8_t>(buf, size));
    if (auto* t = std::get_if<model::TensorView>(&tensor)) touch(*t);
  }
  ::operator delete (buf, std::align_val_t{64});
}

// The image as a file, the way Model.from_file meets it: an anonymous memory file, rewritten
// for every input, loaded through its /proc path.
const std::string& image_path() {
  static const std::string path = [] {
    // The descriptor is never closed; it stays open for the whole process and is reached again
    // through the cached path.
    const int fd = ::memfd_create("zor-fuzz-model", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void write_image(const std::uint8_t* data, std::size_t size) {
  // The descriptor number is parsed back out of the cached path.
  const int fd = std::stoi(image_path().substr(std::strlen("/proc/self/fd/")));
  // Truncating first keeps a shorter image from leaving the tail of the previous one.
  if (::ftruncate(fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    // pwrite may write only part of the data, so the loop continues from the offset reached, and
    // aborts on an error or a zero-byte write.
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

constexpr std::size_t kBlocks = 4;
constexpr std::size_t kLargestBlock = 8192;

Outcome process_blocks(const std::shared_ptr<const model::LoadedModel>& model, std::uint8_t pick) {
  runners::RunnerOutcome runner = runners::create_runner(model);
  if (!runner.runner) return Outcome::kNotCreated;
  processor::MixerEnvironment env;
  processor::TelemetryChoice telemetry;
  telemetry.open = false;
  std::unique_ptr<processor::Processor> p;
  if (processor::Processor::create(std::move(runner.runner), env, telemetry, &p) !=
      processor::Status::kSuccess)
    return Outcome::kNotCreated;
  // The low two bits of pick choose the rate, where 0 means the model's optimal rate; bit 2 asks
  // for variable blocks. Example: pick 6 gives 48000 Hz, variable.
  static constexpr std::uint32_t kRates[] = {0, 16000, 48000, 8000};
  std::uint32_t rate = kRates[pick % 4];
  if (rate == 0) rate = model->optimal_sample_rate();
  std::uint64_t block = model->optimal_block_size(rate);
  // A block size of 0 or one over 8192 from the model falls back to 480 samples.
  if (block == 0 || block > kLargestBlock) block = 480;
  const bool variable = (pick & 4) != 0;
  if (p->initialize(rate, block, variable) != processor::Status::kSuccess)
    return Outcome::kNotStarted;
  std::vector<float> x(block);
  // The generator is seeded from pick, so the same image always feeds the same audio. The top 24
  // bits over 2^24, minus 0.5, give noise in [-0.5, 0.5).
  std::uint32_t lcg = pick * 2654435761u + 1;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      lcg = lcg * 1664525u + 1013904223u;
      const float noise = static_cast<float>(lcg >> 8) / 16777216.0f - 0.5f;
      x[i] = 0.3f * std::sin(0.05f * static_cast<float>(b * block + i)) + 0.2f * noise;
    }
    // A variable-block processor also gets a short block.
    const std::size_t n = variable && b == 1 ? x.size() / 2 : x.size();
    (void)p->process(std::span<float>(x.data(), n));
    for (float v : x) g_sink = v;
  }
  return Outcome::kProcessed;
}

bool read_varint(const std::uint8_t* p, std::size_t end, std::size_t* pos, std::size_t* width,
                 std::uint64_t* value) {
  if (*pos >= end) return false;
  const std::uint8_t b = p[*pos];
  // A first byte below 251 is the value itself; 251, 252 and 253 are followed by 2, 4 or 8
  // little-endian bytes; 254 and 255 are refused. Example: 252 10 00 00 00 is 16, width 5.
  std::size_t n = b < 251 ? 0 : b == 251 ? 2 : b == 252 ? 4 : b == 253 ? 8 : 99;
  if (n == 99 || *pos + 1 + n > end) return false;
  std::uint64_t v = b;
  if (n > 0) {
    v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[*pos + 1 + i]} << (8 * i);
  }
  *width = 1 + n;
  *value = v;
  *pos += 1 + n;
  return true;
}

// Writes `v` into a field of `width` bytes in that width's form, if it fits.
void write_varint(std::uint8_t* p, std::size_t width, std::uint64_t v) {
  if (width == 1) {
    if (v < 251) p[0] = static_cast<std::uint8_t>(v);
    return;
  }
  const std::size_t n = width - 1;
  // A value too wide for the field leaves the field unchanged. Eight bytes hold any value.
  if (n < 8 && v >> (8 * n) != 0) return;
  p[0] = n == 2 ? 251 : n == 4 ? 252 : 253;
  for (std::size_t i = 0; i < n; ++i) p[1 + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t crc_of(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

}  // namespace

void fix_checksums(std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  // The first two bytes give the header length, little-endian. The header follows them and the
  // body follows the header, and the varint fields start at header offset 5.
  const std::size_t h = data[0] | (std::size_t{data[1]} << 8);
  if (h < 5 || h > size - 2) return;
  std::uint8_t* header = data + 2;
  std::size_t pos = 5, w_version, w_len, w_body_crc, w_header_crc;
  std::uint64_t v;
  if (!read_varint(header, h, &pos, &w_version, &v)) return;
  const std::size_t len_at = pos;
  if (!read_varint(header, h, &pos, &w_len, &v)) return;
  const std::size_t body_crc_at = pos;
  if (!read_varint(header, h, &pos, &w_body_crc, &v)) return;
  const std::size_t covered = pos;
  if (!read_varint(header, h, &pos, &w_header_crc, &v)) return;
  const std::size_t body_len = size - 2 - h;
  write_varint(header + len_at, w_len, body_len);
  write_varint(header + body_crc_at, w_body_crc, crc_of(data + 2 + h, body_len));
  // The header CRC covers the header up to its own field. It is computed last, so it includes the
  // length and body CRC just written.
  write_varint(header + covered, w_header_crc, crc_of(header, covered));
}

Outcome run_model_image(const std::uint8_t* data, std::size_t size) {
  decode_exact(data, size);
  write_image(data, size);
  model::LoadOutcome loaded = runners::load_and_try(image_path().c_str());
  if (!loaded.model) return Outcome::kRefused;
  (void)loaded.model->container().stft();
  // An empty image picks 0.
  return process_blocks(loaded.model, size == 0 ? 0 : data[size / 2]);
}

}  // namespace zor::fuzz
