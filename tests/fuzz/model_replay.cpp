// Runs model images through the fuzz harness without libFuzzer.
//   model_replay FILE|DIR...              every file (a directory: every file in it)
//   model_replay --sweep FILE [FIRST END] every byte of FILE in [FIRST, END), each changed in
//                                         several ways with the checksums fixed up; END
//                                         "metadata" is the end of the header and metadata
//   model_replay --mutate N SEED FILE...  N random variants of the files (a few flips, byte
//                                         writes, insertions, deletions each, checksums fixed
//                                         up): a short, reproducible fuzz run without libFuzzer
// A fault stops the program (abort or sanitizer report) and names the file or the byte.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_harness.h"

namespace {

using zor::fuzz::Outcome;

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Tally {
  std::uint64_t counts[4] = {};
  void add(Outcome o) { ++counts[static_cast<int>(o)]; }
  void print(const char* what) const {
    std::printf(
        "%s: %llu refused at load, %llu loaded without a processor, %llu not started, "
        "%llu processed\n",
        what, static_cast<unsigned long long>(counts[0]),
        static_cast<unsigned long long>(counts[1]), static_cast<unsigned long long>(counts[2]),
        static_cast<unsigned long long>(counts[3]));
  }
};

// Byte changes of the sweep: flips of the lowest and highest bit, zero, all ones, +1.
std::uint8_t mutate(std::uint8_t b, int pattern) {
  switch (pattern) {
    case 0:
      return b ^ 0x01;
    case 1:
      return b ^ 0x80;
    case 2:
      return 0x00;
    case 3:
      return 0xFF;
    default:
      return static_cast<std::uint8_t>(b + 1);
  }
}
constexpr int kPatterns = 5;

// The variant being run, reported by the fault handler (with AddressSanitizer, set
// ASAN_OPTIONS=abort_on_error=1 so that its reports end here too).
volatile std::size_t g_byte = 0;
volatile int g_pattern = 0;

void on_fault(int sig) {
  char text[96];
  const int n = std::snprintf(text, sizeof text, "\nfault at byte %zu pattern %d\n",
                              static_cast<std::size_t>(g_byte), static_cast<int>(g_pattern));
  if (n > 0) (void)::write(2, text, static_cast<std::size_t>(n));
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

int sweep(const char* file, std::size_t first, const char* end_arg) {
  const std::vector<std::uint8_t> original = read_all(file);
  if (original.size() < 8) {
    std::fprintf(stderr, "cannot read %s\n", file);
    return 2;
  }
  std::size_t end = end_arg == nullptr ? SIZE_MAX : std::strtoull(end_arg, nullptr, 10);
  if (end_arg != nullptr && std::string(end_arg) == "metadata") {
    const std::size_t h = original[0] | (std::size_t{original[1]} << 8);
    if (h + 6 > original.size()) return 2;
    std::size_t m = 0;
    for (int i = 0; i < 4; ++i) m |= std::size_t{original[2 + h + i]} << (8 * i);
    end = 6 + h + m;
  }
  if (end > original.size()) end = original.size();
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_fault);
  Tally tally;
  std::vector<std::uint8_t> image;
  for (std::size_t i = first; i < end; ++i) {
    for (int p = 0; p < kPatterns; ++p) {
      const std::uint8_t b = mutate(original[i], p);
      if (b == original[i]) continue;
      image = original;
      image[i] = b;
      zor::fuzz::fix_checksums(image.data(), image.size());
      g_byte = i;
      g_pattern = p;
      tally.add(zor::fuzz::run_model_image(image.data(), image.size()));
    }
  }
  tally.print("sweep");
  return 0;
}

// Mutations weighted towards the header and metadata, where one byte changes the structure; the
// tensor data behind them only changes numbers.
int mutate_randomly(std::uint64_t count, std::uint64_t seed,
                    const std::vector<std::string>& files) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& f : files) {
    seeds.push_back(read_all(f));
    if (seeds.back().size() < 8) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 2;
    }
  }
  if (seeds.empty()) return 2;
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_fault);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state](std::uint64_t bound) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return bound == 0 ? 0 : state % bound;
  };
  Tally tally;
  for (std::uint64_t n = 0; n < count; ++n) {
    std::vector<std::uint8_t> image = seeds[next(seeds.size())];
    const std::size_t h = image[0] | (std::size_t{image[1]} << 8);
    const std::size_t structure = std::min(image.size(), 6 + h + 4096);
    const std::uint64_t edits = 1 + next(4);
    for (std::uint64_t e = 0; e < edits && !image.empty(); ++e) {
      const std::size_t at = next(4) != 0 ? next(structure) : next(image.size());
      if (at >= image.size()) continue;
      switch (next(5)) {
        case 0:
          image[at] ^= static_cast<std::uint8_t>(1u << next(8));
          break;
        case 1:
          image[at] = static_cast<std::uint8_t>(next(256));
          break;
        case 2:
          image[at] = next(2) != 0 ? 0xFF : 0x00;
          break;
        case 3:
          image.insert(image.begin() + at, static_cast<std::uint8_t>(next(256)));
          break;
        default:
          image.erase(image.begin() + at, image.begin() + std::min(image.size(), at + 1 + next(8)));
      }
    }
    zor::fuzz::fix_checksums(image.data(), image.size());
    g_byte = n;  // the variant's number: rerun with the same seed and count n + 1 to see it
    tally.add(zor::fuzz::run_model_image(image.data(), image.size()));
  }
  tally.print("mutate");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--mutate") {
    return mutate_randomly(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                           std::vector<std::string>(argv + 4, argv + argc));
  }
  if (argc >= 3 && std::string(argv[1]) == "--sweep") {
    const std::size_t first = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    return sweep(argv[2], first, argc > 4 ? argv[4] : nullptr);
  }
  Tally tally;
  for (int a = 1; a < argc; ++a) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(argv[a])) {
      for (const auto& e : std::filesystem::directory_iterator(argv[a]))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.emplace_back(argv[a]);
    }
    for (const auto& f : files) {
      std::fprintf(stderr, "%s\n", f.c_str());
      const std::vector<std::uint8_t> image = read_all(f);
      tally.add(zor::fuzz::run_model_image(image.data(), image.size()));
    }
  }
  tally.print("replay");
  // An empty directory would pass without running anything.
  const std::uint64_t total = tally.counts[0] + tally.counts[1] + tally.counts[2] + tally.counts[3];
  return total == 0 ? 2 : 0;
}
