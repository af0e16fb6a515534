// The model loader and the engine's model functions, driven by modelkit's table of valid and
// broken files (the same table the Python tests use).

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zor.h"
#include "zor/model/container.h"
#include "zor/model/loaded_model.h"

namespace fs = std::filesystem;
namespace zm = zor::model;

namespace {

// One row of cases.tsv: the fixture's file name without its extension, the status the C API must
// return as a plain integer, and the expected ContainerError kind spelled as kind_name spells it.
struct Case {
  std::string name;
  int status;
  std::string kind;  // container error kind, "-" for none
};

// Runs Python with modelkit importable (found from this file's location in the repository).
int run_python(const std::string& args) {
  // ZOR_REPO_DIR comes from the build as the repository root; putting it on PYTHONPATH lets `-m
  // modelkit...` and `import modelkit` resolve without installing the package.
  const fs::path repo = ZOR_REPO_DIR;
  // ZOR_PYTHON chooses the interpreter and falls back to python3 on PATH.
  const char* py = std::getenv("ZOR_PYTHON");
  const std::string cmd =
      "PYTHONPATH='" + repo.string() + "' " + (py ? py : "python3") + " " + args;
  // The command runs through the shell, so every path is wrapped in single quotes; callers only
  // check the raw status against 0.
  return std::system(cmd.c_str());
}

// Writes the fixtures once per test process.
class ModelFiles : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The process id in the directory name keeps test
  // processes running side by side from writing into each other's fixtures.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("zor-model-fixtures-" + std::to_string(::getpid()));
    // A failed assertion here only returns from SetUpTestSuite; with no cases read, the size check
    // below then fails as well.
    ASSERT_EQ(run_python("-m modelkit.fixtures '" + dir_.string() + "'"), 0);
    std::ifstream in(dir_ / "cases.tsv");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream row(line);
      Case c;
      // Fields are read with `>>`, so cases.tsv must separate them with whitespace and case names
      // cannot contain spaces.
      row >> c.name >> c.status >> c.kind;
      cases_.push_back(c);
    }
    // A lower bound on the row count catches a generator that wrote a partial or empty table,
    // which would otherwise let the loops below pass vacuously.
    ASSERT_GT(cases_.size(), 30u);
  }
  // Removes the whole directory, including big.zormodel that WeightsAreViewsIntoTheMapping writes
  // there.
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Every fixture is `<case name>.zormodel` inside the per-process directory.
  static std::string path(const std::string& name) {
    return (dir_ / (name + ".zormodel")).string();
  }
  // Reads the whole file in binary mode into a vector, which AlignedCopy then places at a chosen
  // alignment.
  static std::vector<std::uint8_t> bytes(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Shared by every test in the suite, filled once by SetUpTestSuite.
  static fs::path dir_;
  static std::vector<Case> cases_;
};

fs::path ModelFiles::dir_;
std::vector<Case> ModelFiles::cases_;

// Maps a kind to the spelling used in the third column of cases.tsv, so a table row can be
// compared as a string; "?" covers a value outside the listed cases.
const char* kind_name(zm::ContainerError::Kind k) {
  using K = zm::ContainerError::Kind;
  switch (k) {
    case K::kMisaligned:
      return "Misaligned";
    case K::kUnsupportedVersion:
      return "UnsupportedVersion";
    case K::kDecode:
      return "Decode";
    case K::kBadMagic:
      return "BadMagic";
    case K::kHeaderChecksumMismatch:
      return "HeaderChecksumMismatch";
    case K::kSizeMismatch:
      return "SizeMismatch";
    case K::kBodyChecksumMismatch:
      return "BodyChecksumMismatch";
  }
  return "?";
}

// A 64-byte aligned copy of `data` starting `offset` bytes into an aligned allocation.
struct AlignedCopy {
  // The allocation has 128 spare bytes, so the data still fits when it starts `offset` bytes in.
  // Offset 0 gives a 64-byte aligned start, and offset 4 gives one that is deliberately off by
  // four. For empty data the copy is skipped, but the span's start pointer still carries that
  // alignment.
  explicit AlignedCopy(const std::vector<std::uint8_t>& data, std::size_t offset = 0)
      : storage(static_cast<std::uint8_t*>(std::aligned_alloc(64, data.size() + 128))),
        span(storage + offset, data.size()) {
    if (!data.empty()) std::memcpy(storage + offset, data.data(), data.size());
  }
  ~AlignedCopy() { std::free(storage); }
  std::uint8_t* storage;
  std::span<const std::uint8_t> span;
};

// Returns the RssAnon value from /proc/self/status, the process's resident anonymous memory in kB.
// Other lines are skipped up to their newline, and the result is 0 when the key is not found.
std::size_t rss_anon_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "RssAnon:") {
      std::size_t kb;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

TEST_F(ModelFiles, EveryCaseLoadsWithItsStatusAndLeavesNothingMapped) {
  for (const Case& c : cases_) {
    SCOPED_TRACE(c.name);
    const std::size_t before = zm::live_mappings();
    // 0x1 is neither null nor a real model, so the test can tell whether create wrote to the
    // out-parameter at all.
    ZorModel* sentinel = reinterpret_cast<ZorModel*>(0x1);
    ZorModel* model = sentinel;
    EXPECT_EQ(zor_model_create_from_file(&model, path(c.name).c_str()), c.status);
    if (c.status == ZOR_STATUS_SUCCESS) {
      ASSERT_NE(model, sentinel);
      // live_mappings counts open file mappings. A successful load holds exactly one more until
      // destroy, and a failing load must give back any mapping it made, which the final check
      // shows.
      EXPECT_EQ(zm::live_mappings(), before + 1);
      zor_model_destroy(model);
    } else {
      EXPECT_EQ(model, sentinel);  // out-parameter untouched
    }
    EXPECT_EQ(zm::live_mappings(), before);
  }
}

TEST_F(ModelFiles, DecoderReportsTheFirstFailingCheck) {
  for (const Case& c : cases_) {
    SCOPED_TRACE(c.name);
    AlignedCopy image(bytes(c.name));
    auto result = zm::decode_container(image.span);
    // "-" marks a file the decoder must accept. Any other value names the kind the decoder must
    // report for it.
    if (c.kind == "-") {
      // The streamed message is evaluated only when the assertion fails, that is when the result
      // holds an error, so std::get cannot throw here.
      ASSERT_TRUE(std::holds_alternative<zm::ModelContainer>(result))
          << std::get<zm::ContainerError>(result).message;
    } else {
      ASSERT_TRUE(std::holds_alternative<zm::ContainerError>(result));
      EXPECT_STREQ(kind_name(std::get<zm::ContainerError>(result).kind), c.kind.c_str());
    }
  }
}

TEST_F(ModelFiles, ErrorDetails) {
  AlignedCopy v8(bytes("version-8"));
  // std::get throws if the decoder accepted the file, which gtest reports as a failure of this
  // test.
  auto e = std::get<zm::ContainerError>(zm::decode_container(v8.span));
  EXPECT_EQ(e.found_version, 8u);
  EXPECT_EQ(e.expected_version, 7u);

  AlignedCopy trailing(bytes("trailing-metadata"));
  e = std::get<zm::ContainerError>(zm::decode_container(trailing.span));
  EXPECT_EQ(e.message, "Trailing bytes in model container section");

  AlignedCopy empty(bytes("empty"));
  e = std::get<zm::ContainerError>(zm::decode_container(empty.span));
  // missing_bytes is how many bytes short the input was; for the empty fixture that is 2.
  EXPECT_EQ(e.missing_bytes, 2u);

  AlignedCopy tag(bytes("bad-option-tag"));
  e = std::get<zm::ContainerError>(zm::decode_container(tag.span));
  EXPECT_NE(e.message.find("Option<f32>"), std::string::npos) << e.message;

  AlignedCopy index(bytes("bad-network-index"));
  e = std::get<zm::ContainerError>(zm::decode_container(index.span));
  EXPECT_NE(e.message.find("ModelNetwork"), std::string::npos) << e.message;

  // Three different tensor faults all come back as kDecode; only the out-of-region one has its
  // message checked below.
  for (const char* name : {"tensor-past-region", "tensor-odd-length", "tensor-unaligned"}) {
    AlignedCopy t(bytes(name));
    e = std::get<zm::ContainerError>(zm::decode_container(t.span));
    EXPECT_EQ(e.kind, zm::ContainerError::Kind::kDecode) << name;
  }
  AlignedCopy past(bytes("tensor-past-region"));
  EXPECT_EQ(std::get<zm::ContainerError>(zm::decode_container(past.span)).message,
            "Tensor offsets outside of data region");
}

TEST_F(ModelFiles, MisalignedImageIsRefusedFirst) {
  // Even an empty or broken image: alignment is the first check.
  for (const char* name : {"fast-enhancer", "empty", "wrong-magic"}) {
    // An offset of 4 starts the image four bytes past a 64-byte boundary. Because empty and
    // wrong-magic also yield kMisaligned, alignment has to be checked before size or magic.
    AlignedCopy image(bytes(name), 4);
    auto result = zm::decode_container(image.span);
    ASSERT_TRUE(std::holds_alternative<zm::ContainerError>(result)) << name;
    EXPECT_EQ(std::get<zm::ContainerError>(result).kind, zm::ContainerError::Kind::kMisaligned);
  }
  EXPECT_EQ(zm::failure_of(zm::ContainerError::Kind::kMisaligned), zm::LoadFailure::kDataUnaligned);
}

TEST_F(ModelFiles, ApiArgumentAndFileErrors) {
  ZorModel* model = nullptr;
  EXPECT_EQ(zor_model_create_from_file(nullptr, path("dfn").c_str()), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_model_create_from_file(&model, nullptr), ZOR_STATUS_NULL_POINTER);
  // A byte of 0xFF cannot appear in valid UTF-8, so the path is rejected before any file access.
  EXPECT_EQ(zor_model_create_from_file(&model, (dir_.string() + "/\xff.zormodel").c_str()),
            ZOR_STATUS_FILE_PATH_INVALID);
  EXPECT_EQ(zor_model_create_from_file(&model, (dir_.string() + "/missing").c_str()),
            ZOR_STATUS_FILE_SYSTEM);
  // Opening a directory fails the same way as a missing file.
  EXPECT_EQ(zor_model_create_from_file(&model, dir_.c_str()), ZOR_STATUS_FILE_SYSTEM);
  // No failing call above may write to the out-parameter.
  EXPECT_EQ(model, nullptr);

  std::uint32_t rate = 0;
  std::size_t block = 0;
  EXPECT_EQ(zor_model_get_optimal_sample_rate(nullptr, &rate), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_model_get_optimal_block_size(nullptr, 48000, &block), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_model_get_id(nullptr), nullptr);
  // destroy must accept null without effect.
  zor_model_destroy(nullptr);

  ASSERT_EQ(zor_model_create_from_file(&model, path("dfn").c_str()), ZOR_STATUS_SUCCESS);
  EXPECT_EQ(zor_model_get_optimal_sample_rate(model, nullptr), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_model_get_optimal_block_size(model, 48000, nullptr), ZOR_STATUS_NULL_POINTER);
  const char* id = zor_model_get_id(model);
  EXPECT_STREQ(id, "test-model");
  // Repeated calls return the same pointer, so the id string belongs to the model and stays valid
  // until destroy.
  EXPECT_EQ(zor_model_get_id(model), id);
  zor_model_destroy(model);
}

TEST_F(ModelFiles, OptimalRateAndBlockSize) {
  struct Row {
    const char* file;  // native rate / hop
    std::uint32_t rate;
    std::uint32_t native;
    std::size_t block;
  };
  // The block is the requested rate divided by native/hop, rounded down. For example, 22050 /
  // (48000 / 480) = 220.5 gives 220, and 0xFFFFFFFF / 100 gives 42949672 without overflow. Rate 0
  // yields block 0 and still succeeds.
  const Row rows[] = {
      {"passthrough-enhancement", 16000, 48000, 160},  // 48000 / 480
      {"passthrough-enhancement", 44100, 48000, 441},
      {"passthrough-enhancement", 22050, 48000, 220},
      {"passthrough-enhancement", 0, 48000, 0},
      {"extra-header-bytes", 48000, 16000, 480},  // 16000 / 160
      {"extra-header-bytes", 44100, 16000, 441},
      {"passthrough-legacy", 48000, 48000, 480},
      {"passthrough-legacy", 16000, 48000, 160},
      {"passthrough-legacy", 0xFFFFFFFFu, 48000, 42949672},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " @ " + std::to_string(r.rate));
    ZorModel* model = nullptr;
    ASSERT_EQ(zor_model_create_from_file(&model, path(r.file).c_str()), ZOR_STATUS_SUCCESS);
    std::uint32_t native = 0;
    // Starting at 1234 makes a missing write visible.
    std::size_t block = 1234;
    EXPECT_EQ(zor_model_get_optimal_sample_rate(model, &native), ZOR_STATUS_SUCCESS);
    EXPECT_EQ(native, r.native);
    EXPECT_EQ(zor_model_get_optimal_block_size(model, r.rate, &block), ZOR_STATUS_SUCCESS);
    EXPECT_EQ(block, r.block);
    zor_model_destroy(model);
  }
}

TEST_F(ModelFiles, MappingLivesUntilTheLastReference) {
  const std::size_t before = zm::live_mappings();
  // load_model_file hands out a shared_ptr, and the mapping lives as long as any copy of it does.
  zm::LoadOutcome o = zm::load_model_file(path("dfn").c_str());
  ASSERT_TRUE(o.model) << o.detail;
  std::shared_ptr<const zm::LoadedModel> processor_ref = o.model;  // what a processor keeps
  // TensorView holds a pointer into the mapping, so reading through it after the outcome's
  // reference is gone checks that the other reference keeps the mapping alive.
  const zm::TensorView t = processor_ref->container().tensors.at(0);
  o.model.reset();
  EXPECT_EQ(zm::live_mappings(), before + 1);
  // volatile forces the read to happen instead of being optimised away.
  volatile float read = t.data[0];  // still mapped
  (void)read;
  processor_ref.reset();
  EXPECT_EQ(zm::live_mappings(), before);
}

TEST_F(ModelFiles, ConcurrentLoadsOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Four threads each make 20 loads, alternating between two files, so 80 successes are expected.
  // destroy is also called after a failed load, when model is still null.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        ZorModel* model = nullptr;
        const char* name = (i + k) % 2 ? "dfn" : "fast-enhancer";
        if (zor_model_create_from_file(&model, path(name).c_str()) == ZOR_STATUS_SUCCESS) ++ok;
        zor_model_destroy(model);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST_F(ModelFiles, WeightsAreViewsIntoTheMapping) {
  // A model with 4 MB of weights: loading must not copy them.
  const std::string big = (dir_ / "big.zormodel").string();
  // ERB filter bank and its inverse of 1025 x 512 floats each.
  ASSERT_EQ(run_python("-c \"import modelkit; from modelkit import examples as E; "
                       "modelkit.save(E.model(E.dfn(fft_size=2048, erb_bands=512), "
                       "E.enhancement(E.stft(16000, 2048, 1024))), '" +
                       big + "')\""),
            0);

  const std::size_t anon_before = rss_anon_kb();
  zm::LoadOutcome o = zm::load_model_file(big.c_str());
  ASSERT_TRUE(o.model) << o.detail;
  const std::size_t anon_after = rss_anon_kb();
  // Growth in anonymous memory must stay below 1 MB, while copying the weights would add about 4
  // MB. std::min keeps the subtraction from wrapping when RSS shrank.
  EXPECT_LT(anon_after - std::min(anon_after, anon_before), 1024u) << "KB of private memory";

  const std::uint8_t* lo = o.model->mapping();
  const std::uint8_t* hi = lo + o.model->mapping_length();
  std::uint64_t floats = 0;
  for (const zm::TensorView& t : o.model->container().tensors) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data);
    // Each tensor's bytes (count × 4-byte floats) must lie within [mapping, mapping + length).
    EXPECT_TRUE(p >= lo && p + t.count * 4 <= hi);
    floats += t.count;
  }
  // At least 1024 × 1024 floats (4 MB) makes the 1 MB bound above a real test of copying.
  EXPECT_GE(floats, 1024u * 1024u);
}

}  // namespace
