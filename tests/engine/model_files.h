#pragma once

// Model files written by modelkit for engine tests: a Python expression over modelkit's
// examples (E) and records (R) becomes a .zormodel file in a per-process temporary directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "zor.h"
#include "zor/telemetry/session.h"

namespace zor::test {

inline std::string modelkit_file(const std::string& name, const std::string& expression) {
  namespace fs = std::filesystem;
  const fs::path repo = ZOR_REPO_DIR;
  const fs::path dir =
      fs::temp_directory_path() / ("zor-test-models-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".zormodel");
  if (fs::exists(file)) return file.string();
  const char* py = std::getenv("ZOR_PYTHON");
  const std::string cmd = "PYTHONPATH='" + repo.string() + "' " + (py ? py : "python3") +
                          " -c 'import sys; import modelkit.examples as E; "
                          "import modelkit.records as R; import modelkit.container as C; "
                          "C.save(" +
                          expression + ", sys.argv[1])' '" + file.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return file.string();
}

// Sessions of these tests report to a closed loopback port (the backend reads these once, when
// it starts). Ending the last active session of a process waits for the final usage reports,
// which retry for seconds against a closed port; one session kept open for the whole process
// means no test ever ends the last one.
inline void quiet_telemetry() {
  static const bool done = [] {
    ::setenv("ZOR_TELEMETRY_API_URL", "http://127.0.0.1:9/v1/sdk", 0);
    ::setenv("ZOR_TELEMETRY_EVENTS_URL", "http://127.0.0.1:9/e", 0);
    ::setenv("DO_NOT_TRACK", "1", 0);
    new std::shared_ptr<zor::telemetry::TelemetrySession>(
        zor::telemetry::telemetry_session_open("keep-alive", nullptr));
    return true;
  }();
  (void)done;
}

// A loaded model handle, destroyed at scope end.
struct ModelHandle {
  explicit ModelHandle(const std::string& path) {
    quiet_telemetry();
    EXPECT_EQ(zor_model_create_from_file(&model, path.c_str()), ZOR_STATUS_SUCCESS) << path;
  }
  ~ModelHandle() { zor_model_destroy(model); }
  ModelHandle(const ModelHandle&) = delete;
  ModelHandle& operator=(const ModelHandle&) = delete;
  ZorModel* model = nullptr;
};

// Passthrough enhancement model with its true lag (lookahead 0) unless told otherwise.
inline std::string passthrough_model(unsigned rate, unsigned fft, unsigned hop,
                                     unsigned lookahead = 0, const std::string& extra = "") {
  const std::string name =
      "pt-" + std::to_string(rate) + "-" + std::to_string(fft) + "-" + std::to_string(hop) + "-" +
      std::to_string(lookahead) +
      (extra.empty() ? "" : "-x" + std::to_string(std::hash<std::string>{}(extra)));
  return modelkit_file(name, "E.model(R.Passthrough(), E.enhancement(E.stft(" +
                                 std::to_string(rate) + "," + std::to_string(fft) + "," +
                                 std::to_string(hop) +
                                 "), lookahead_frames=" + std::to_string(lookahead) + extra + "))");
}

}  // namespace zor::test
