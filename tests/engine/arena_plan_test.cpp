// The arena sizes the exporter writes against what the engine uses, for every preset. The
// exporter derives its sizes from its allocation plan (modelkit/export.py, the *_arena_bytes
// walks), a bound that mirrors the order in which the networks' forward steps allocate; nothing
// else ties the two together. kPlan below records, per preset, the sizes written and the
// engine's high-water marks after a few frames: a change of the exporter's plan or of the
// engine's allocations fails here until the other side is reviewed with it and the row
// updated (the failure prints the row as it stands now).

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "ravlet/custom_layers/dfn.h"
#include "ravlet/custom_layers/fast_enhancer.h"
#include "ravlet/kernels.h"
#include "ravlet/ops.h"
#include "zor/model/loaded_model.h"
#include "zor/model/network_params.h"

namespace zor::test {
namespace {

namespace fs = std::filesystem;

// persistent, stack, heap (bytes)
using Sizes = std::array<std::size_t, 3>;

struct PlanRow {
  const char* preset;
  Sizes written;  // the exporter's sizes in the file
  Sizes used;     // persistent used, stack and heap high-water marks of the engine
  // The same with the AVX2 and portable kernels, whose Winograd convolutions take tiles of
  // four outputs (six planes of a quarter of the width) instead of two.
  Sizes used_narrow;
};

// The written sizes are a bound (every temporary and output of a call counted as if none were
// released); the engine's marks sit well below it.
const PlanRow kPlan[] = {
    {"fastenhancer-t", {2560, 532992, 308288}, {2560, 36864, 47104}, {2560, 30720, 47104}},
    {"fastenhancer-b", {10368, 1154048, 697152}, {10368, 73728, 97536}, {10368, 61440, 97536}},
    {"fastenhancer-s", {20736, 1679872, 1072704}, {20736, 98304, 121344}, {20736, 81920, 121344}},
    {"fastenhancer-t-48k", {2560, 600320, 334912}, {2560, 36864, 47104}, {2560, 30720, 47104}},
    {"fastenhancer-b-48k", {10368, 1272064, 723776}, {10368, 73728, 97536}, {10368, 61440, 97536}},
    {"fastenhancer-s-48k",
     {20736, 1831680, 1099328},
     {20736, 98304, 121344},
     {20736, 81920, 121344}},
    {"dfn", {5120, 526208, 386048}, {5120, 35904, 67968}, {5120, 35648, 67968}},
    {"dfn-vad", {5120, 646528, 484736}, {5120, 84800, 84352}, {5120, 68416, 84352}},
    {"dfn-tse", {7168, 529792, 395264}, {7168, 35904, 67968}, {7168, 35648, 67968}},
    {"dfn-vad-detector", {1024, 359808, 271104}, {1024, 84800, 67968}, {1024, 68416, 67968}},
    {"dfn-vad-small", {384, 41344, 29312}, {384, 7232, 6656}, {384, 7232, 6656}},
};

// The frames each network runs before the marks are read; the marks settle on the first.
constexpr std::size_t kFrames = 3;

fs::path write_presets() {
  static const struct Dir {
    fs::path path = fs::temp_directory_path() / ("zor-arena-plan-" + std::to_string(::getpid()));
    Dir() {
      const fs::path repo = ZOR_REPO_DIR;
      const char* py = std::getenv("ZOR_PYTHON");
      const std::string cmd = "PYTHONPATH='" + repo.string() + "' " + (py ? py : "python3") + " '" +
                              (repo / "tests/engine/arena_presets.py").string() + "' '" +
                              path.string() + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

void fill_random(const ravlet::Tensor& t, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  for (std::size_t i = 0; i < t.len(); ++i) t.data()[i] = d(rng);
}

// Builds the network of `container` on storage of the written sizes and runs kFrames frames
// on a random history, as the runner would; returns the marks.
Sizes run_network(const model::ModelContainer& container) {
  auto storage = [&](std::size_t input_len) {
    return std::make_unique<ravlet::ModelStorage>(container.persistent_bytes, container.stack_bytes,
                                                  container.heap_bytes, input_len);
  };
  std::unique_ptr<ravlet::ModelStorage> s;
  auto run = [&](auto& net, std::size_t F, std::size_t T, auto&& step) {
    const ravlet::Tensor history = ravlet::Tensor::borrow(s->input(), 2 * F * T, {1, 2, F, T});
    for (std::size_t i = 0; i < kFrames; ++i) {
      fill_random(history, static_cast<unsigned>(i + 1));
      step(net, history);
    }
  };
  if (const auto* r = std::get_if<model::FastEnhancerParams>(&container.network)) {
    const ravlet::FastEnhancerParams p = model::fast_enhancer_params(*r);
    const std::size_t F = p.config.bins(), T = p.config.frames;
    s = storage(2 * F * T);
    ravlet::FastEnhancer net = ravlet::FastEnhancer::build(p, s->persistent());
    run(net, F, T, [&](auto& n, const ravlet::Tensor& h) { (void)n.forward(h, s->arenas()); });
  } else if (const auto* r = std::get_if<model::DfnParams>(&container.network)) {
    const ravlet::DfnParams p = model::dfn_params(*r);
    const std::size_t F = p.config.bins(), K = p.config.df_order;
    s = storage(2 * F * K);
    ravlet::Dfn net = ravlet::Dfn::build(p, s->persistent());
    if (net.speaker_embedding_size() > 0) {
      std::vector<float> embedding(net.speaker_embedding_size(), 0.5f);
      net.set_speaker_embedding(embedding, s->arenas());
    }
    run(net, F, K, [&](auto& n, const ravlet::Tensor& h) {
      std::optional<float> probability;
      (void)n.forward(h, s->arenas(), &probability);
    });
  } else if (const auto* r = std::get_if<model::DfnVadParams>(&container.network)) {
    const ravlet::DfnVadParams p = model::dfn_vad_params(*r);
    const std::size_t F = p.config.bins(), K = p.config.df_order;
    s = storage(2 * F * K);
    ravlet::DfnVad net = ravlet::DfnVad::build(p, s->persistent());
    run(net, F, K, [&](auto& n, const ravlet::Tensor& h) { (void)n.forward(h, s->arenas()); });
  } else {
    ADD_FAILURE() << "no network runner in this test for the model's record";
    return {};
  }
  return {s->persistent().used(), s->stack().peak(), s->heap().peak()};
}

std::string row_text(const std::string& preset, const Sizes& w, const Sizes& u, const Sizes& n) {
  auto three = [](const Sizes& v) {
    return "{" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) +
           "}";
  };
  return "{\"" + preset + "\", " + three(w) + ", " + three(u) + ", " + three(n) + "},";
}

TEST(ArenaPlan, ExporterSizesAndEngineMarksAreTheRecordedOnesForEveryPreset) {
  const fs::path dir = write_presets();
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    files += entry.path().extension() == ".zormodel";
  // A preset added to modelkit needs its row here.
  EXPECT_EQ(files, std::size(kPlan));
  for (const PlanRow& row : kPlan) {
    SCOPED_TRACE(row.preset);
    const fs::path path = dir / (std::string(row.preset) + ".zormodel");
    model::LoadOutcome loaded = model::load_model_file(path.c_str());
    ASSERT_TRUE(loaded.model) << loaded.detail;
    const model::ModelContainer& c = loaded.model->container();
    const Sizes written = {c.persistent_bytes, c.stack_bytes, c.heap_bytes};
    const Sizes used = run_network(c);
    const bool narrow = ravlet::kernels().isa != ravlet::Isa::kAvx512;
    const std::string now =
        row_text(row.preset, written, narrow ? row.used : used, narrow ? used : row.used_narrow);
    EXPECT_EQ(written, row.written) << "exporter's plan changed; the row is now\n" << now;
    EXPECT_EQ(used, narrow ? row.used_narrow : row.used)
        << "engine's allocations changed with the " << ravlet::isa_name(ravlet::kernels().isa)
        << " kernels; the row is now\n"
        << now;
    // Whatever the rows say, the written sizes must hold what the engine uses.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_LE(used[k], written[k]) << "region " << k;
  }
}

}  // namespace
}  // namespace zor::test
