#pragma once

// Golden cases of the deep-filtering networks, written by tests/engine/golden_dfn.py: random
// weights exported by modelkit, random frames and the PyTorch reference's outputs for them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "zor/model/loaded_model.h"

namespace zor::test {

inline constexpr std::size_t kGoldenFrames = 200;
// The reference clears its history and state before this frame, as a runner reset does.
inline constexpr std::size_t kGoldenResetAt = 117;

struct Golden {
  std::string path;  // the model file
  std::shared_ptr<const model::LoadedModel> model;
  std::size_t bins = 0;
  std::vector<float> frames;       // N x 2 x F planes
  std::vector<float> spectra;      // N x 2 x F, enhancement networks
  std::vector<float> probability;  // N, networks with a speech head
  std::vector<float> speaker;      // target-speaker networks
};

inline std::vector<float> read_f32(const std::filesystem::path& path) {
  std::vector<float> v;
  std::ifstream in(path, std::ios::binary);
  if (!in) return v;
  in.seekg(0, std::ios::end);
  v.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()),
          static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// Each case is written once per process, into a per-process temporary directory.
inline const Golden& golden(const std::string& name) {
  namespace fs = std::filesystem;
  // The files go when the process ends (a mapped model stays readable after its file is gone).
  struct Root {
    fs::path dir = fs::temp_directory_path() / ("zor-golden-dfn-" + std::to_string(::getpid()));
    ~Root() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  static const Root root;
  static std::map<std::string, Golden> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  const fs::path repo = ZOR_REPO_DIR;
  const fs::path dir = root.dir / name;
  const char* py = std::getenv("ZOR_PYTHON");
  const std::string cmd = "PYTHONPATH='" + repo.string() + "' " + (py ? py : "python3") + " '" +
                          (repo / "tests/engine/golden_dfn.py").string() + "' " + name + " '" +
                          dir.string() + "'";
  Golden& g = cache[name];
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  g.path = (dir / "model.zormodel").string();
  model::LoadOutcome loaded = model::load_model_file(g.path.c_str());
  EXPECT_TRUE(loaded.model) << loaded.detail;
  g.model = loaded.model;
  g.frames = read_f32(dir / "frames.f32");
  g.spectra = read_f32(dir / "spectra.f32");
  g.probability = read_f32(dir / "probability.f32");
  g.speaker = read_f32(dir / "speaker.f32");
  g.bins = g.frames.size() / (2 * kGoldenFrames);
  return g;
}

// Frame i of `planes` (N x 2 x F) as F interleaved (re, im) pairs.
inline std::vector<float> interleaved(const std::vector<float>& planes, std::size_t i,
                                      std::size_t bins) {
  std::vector<float> s(2 * bins);
  for (std::size_t f = 0; f < bins; ++f) {
    s[2 * f] = planes[(2 * i) * bins + f];
    s[2 * f + 1] = planes[(2 * i + 1) * bins + f];
  }
  return s;
}

}  // namespace zor::test
