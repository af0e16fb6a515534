#pragma once

// The real-time object behind processors and model VADs: one per audio stream. It owns the
// runner, the pipeline, the reblocking rings and the telemetry session, and shares a control
// block and detector states with its context handles, which may outlive it.
//
// Threads: create, initialize, process, terminate_session and destruction run on one thread at
// a time. Contexts touch only the shared records, from any thread. process() never allocates,
// locks or blocks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zor/dsp/detectors.h"
#include "zor/dsp/ring.h"
#include "zor/processor/environment.h"
#include "zor/processor/pipeline.h"
#include "zor/processor/status.h"
#include "zor/runners/runner.h"
#include "zor/telemetry/session.h"

namespace zor::processor {

// Shared between a processor and its contexts. Each field has one writing side: contexts write
// the level, bypass and the reset request; the processor writes the delay (at initialize) and
// clears the request once performed.
struct ControlBlock {
  std::atomic<std::size_t> audio_delay{0};
  std::atomic<float> enhancement_level{1.0f};
  std::atomic<bool> reset_requested{false};
  std::atomic<bool> bypass{false};
};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 192000;
// Largest block size initialize accepts: 2^20 samples, about 5.5 s at 192 kHz. Larger blocks
// (up to 2^64 - 1 from a caller) would size the reblocking rings and the delay line past any
// memory; they are refused before anything is allocated.
inline constexpr std::size_t kMaxBlockSize = std::size_t{1} << 20;

// How a processor opens its telemetry session.
struct TelemetryChoice {
  bool open = true;                                 // false: no session (tests)
  const telemetry::OtelRequest* request = nullptr;  // null: from the environment
};

class Processor {
 public:
  // Builds a processor around `runner`, which must be an enhancement, target-speaker or VAD
  // runner (kModelTypeUnsupported otherwise). A smooth mixer over a runner that reports no
  // probability is refused the same way; a session that cannot be opened is kInternal. The
  // mixer environment comes parsed (read_mixer_environment refuses a malformed one).
  static Status create(std::unique_ptr<runners::Runner> runner, const MixerEnvironment& env,
                       const TelemetryChoice& telemetry, std::unique_ptr<Processor>* out);
  ~Processor();

  Status initialize(std::uint32_t rate, std::size_t block, bool variable);
  // x written in place.
  Status process(std::span<float> x) noexcept;
  // Ends the telemetry session; may block. Harmless without a session or twice.
  void terminate_session();

  bool initialized() const noexcept { return initialized_; }
  runners::RunnerKind runner_kind() const noexcept { return runner_->kind(); }
  const std::shared_ptr<ControlBlock>& control() const noexcept { return control_; }
  std::shared_ptr<dsp::EnergyDetectorState> energy_state() const {
    return pipeline_->energy_state();
  }
  std::shared_ptr<dsp::VadDetectorState> vad_state() const { return pipeline_->vad_state(); }
  const Pipeline& pipeline() const noexcept { return *pipeline_; }

  std::size_t block_size() const noexcept { return block_; }
  std::uint32_t sample_rate() const noexcept { return rate_; }
  std::size_t audio_delay() const noexcept { return delay_; }
  std::uint64_t processed_samples() const noexcept { return processed_; }
  std::uint64_t speech_samples() const noexcept { return speech_; }

 private:
  Processor() = default;
  void dispatch(std::span<float> hop, bool active, const HopControl& control,
                HopStats& stats) noexcept;

  std::unique_ptr<runners::Runner> runner_;
  std::unique_ptr<Pipeline> pipeline_;
  std::unique_ptr<dsp::Reblocker> reblocker_;
  std::shared_ptr<ControlBlock> control_;
  std::shared_ptr<telemetry::TelemetrySession> session_;
  std::size_t base_delay_ = 0;
  std::size_t block_ = 0;
  std::uint32_t rate_ = 0;
  std::size_t delay_ = 0;
  float level_scale_ = 1.0f;
  bool initialized_ = false;
  bool was_active_ = false;
  std::uint64_t processed_ = 0;
  std::uint64_t speech_ = 0;
};

}  // namespace zor::processor
