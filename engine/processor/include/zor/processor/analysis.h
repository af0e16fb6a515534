#pragma once

// The analysis pair. The collector sits on the audio thread: it reblocks incoming audio into
// hops, adds a faint fixed noise floor, turns each hop into the model's spectrum and keeps the
// newest window of frames, which it hands over after every hop through a triple buffer. The
// analyzer runs on any other thread: it takes the newest window without ever waiting for the
// collector, runs the analysis network over it and combines its ten scores into seven.
//
// Threads: one thread calls the collector, at most one at a time the analyzer; they share only
// the triple buffer's state byte, the slots each side owns at the moment, and the two atomic
// fields of the shared record. Collector::buffer never allocates, locks or blocks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zor/dsp/fft.h"
#include "zor/dsp/ring.h"
#include "zor/dsp/stft.h"
#include "zor/processor/status.h"
#include "zor/runners/analyzer.h"
#include "zor/telemetry/session.h"
#include "zor/telemetry/triple_buffer.h"

namespace zor::processor {

// The seven scores, in the order of the engine API's result record.
struct AnalysisResult {
  float risk_score = 0.0f;
  float speaker_reverb = 0.0f;
  float speaker_loudness = 0.0f;
  float interfering_speech = 0.0f;
  float noise = 0.0f;
  float codec_degradation = 0.0f;
  float packet_loss = 0.0f;
};

// Combines the runner's ten scores with the model's risk weights (w0, w1, w2); the larger of the
// two interfering-speech values wins, a NaN one is ignored.
AnalysisResult assemble_result(const runners::AnalysisScores& o,
                               const std::array<float, 3>& weights) noexcept;

// Low-passed xorshift noise scaled to an RMS of -65 dBFS. Digital silence would give the
// network's log spectrum no floor; this floor is the same for every stream and every rate.
class NoiseGenerator {
 public:
  static constexpr std::uint32_t kSeed = 0x5EED1EAF;
  static constexpr float kRms = 0.0005623413f;

  // Coefficient and gain for `rate`, then back to the seed.
  void configure(std::uint32_t rate);
  void reset() noexcept {
    state_ = kSeed;
    s_ = 0.0f;
  }
  // One step: the filtered noise times the gain.
  float next() noexcept;
  float coefficient() const noexcept { return g_; }
  float gain() const noexcept { return k_; }

 private:
  float step() noexcept;
  std::uint32_t state_ = kSeed;
  float s_ = 0.0f;
  float g_ = 0.0f;
  float k_ = 0.0f;
};

// One window slot: frames x bins complex values, the valid ones first (oldest frame first),
// zeros after them.
struct SpectralWindow {
  std::vector<dsp::Complex> values;
  std::size_t valid = 0;  // complex values
};

// Shared by the two halves; lives until both are gone.
struct AnalysisShared {
  std::atomic<std::uint32_t> sample_rate{0};  // written by collector initialize
  std::atomic<bool> reset_requested{false};   // set by the analyzer, cleared by the collector
  telemetry::TripleBuffer<SpectralWindow> windows;
};

// Block sizes above this are refused before anything is allocated (about 87 s at 192 kHz).
inline constexpr std::size_t kMaxCollectorBlock = std::size_t{1} << 24;

class Collector {
 public:
  Collector(const model::AnalysisMetadata& metadata, std::shared_ptr<AnalysisShared> shared,
            std::shared_ptr<telemetry::TelemetrySession> session);

  // Allocates. kAudioConfigUnsupported for a rate outside 8000..192000, a block of 0 or above
  // kMaxCollectorBlock, or a rate at which the model's hop is 0 samples. A failed call leaves
  // the collector uninitialized.
  Status initialize(std::uint32_t rate, std::size_t block, bool variable);
  // Real-time safe; `x` is only read.
  Status buffer(std::span<const float> x) noexcept;

  bool initialized() const noexcept { return initialized_; }
  std::size_t hop() const noexcept { return hop_.size(); }
  // Frames currently held (at most the window's).
  std::size_t frames_held() const noexcept { return count_; }

 private:
  void reset_stream() noexcept;
  void push_frame() noexcept;
  void publish() noexcept;

  dsp::StftSettings native_;
  std::size_t frames_, bins_;
  std::shared_ptr<AnalysisShared> shared_;
  std::shared_ptr<telemetry::TelemetrySession> session_;
  std::unique_ptr<dsp::Reblocker> reblocker_;
  std::unique_ptr<dsp::Stft> stft_;
  NoiseGenerator noise_;
  std::vector<float> hop_;           // the hop with noise added
  std::vector<dsp::Complex> frame_;  // model bins of one frame
  std::vector<dsp::Complex> ring_;   // frames x bins, circular by frame
  std::size_t head_ = 0;             // frame index of the oldest frame
  std::size_t count_ = 0;            // frames held
  bool initialized_ = false;
};

class Analyzer {
 public:
  Analyzer(std::unique_ptr<runners::AnalyzerRunner> runner, std::shared_ptr<AnalysisShared> shared,
           std::shared_ptr<telemetry::TelemetrySession> session);
  ~Analyzer();

  // Not real-time safe (runs the network). kInternal for an inconsistent window,
  // kProcessingNotAllowed once the session has ended; `out` is written only on success.
  Status analyze(AnalysisResult* out) noexcept;
  // Real-time safe: the collector clears its state at its next buffer call; until then
  // analyses see silence.
  void request_reset() noexcept { shared_->reset_requested.store(true, std::memory_order_seq_cst); }
  // Ends the session; may block. Harmless without one or twice.
  void terminate_session();

  std::uint64_t analysed_samples() const noexcept { return analysed_; }
  // The window the last analyze() ran over (empty before the first), for tests.
  std::span<const dsp::Complex> last_window() const noexcept { return last_; }
  const runners::AnalyzerRunner& runner() const noexcept { return *runner_; }

 private:
  std::unique_ptr<runners::AnalyzerRunner> runner_;
  std::shared_ptr<AnalysisShared> shared_;
  std::shared_ptr<telemetry::TelemetrySession> session_;
  std::vector<dsp::Complex> zeros_;
  std::size_t expected_len_ = 0;  // frames x bins
  std::size_t bins_ = 0;
  std::size_t min_frames_ = 0, frames_ = 0;
  std::size_t native_hop_ = 0;
  std::uint32_t native_rate_ = 0;
  std::array<float, 3> weights_{};
  std::uint64_t analysed_ = 0;
  std::span<const dsp::Complex> last_;
};

// Creates both halves around `runner`. kModelTypeUnsupported unless it is an analyzer runner
// of an Analysis model (checked before a session is opened); kInternal when the session cannot
// be opened. `open_session` false: no session (tests).
Status create_analysis_pair(std::unique_ptr<runners::Runner> runner, bool open_session,
                            std::unique_ptr<Collector>* collector,
                            std::unique_ptr<Analyzer>* analyzer);

}  // namespace zor::processor
