/*
 * Collects input audio into a sliding window of spectral frames on one side and runs an analysis
 * model over that window on the other. Collector reblocks incoming blocks into hops, adds
 * low-level calibrated noise, takes one STFT frame per hop, keeps the newest frames in a ring and
 * republishes the whole window oldest-first after every hop through the shared three-slot buffer.
 * Analyzer takes the newest published window, checks its size, runs the model on it and folds the
 * scores into an AnalysisResult. Both share AnalysisShared: while its reset flag is set the
 * Analyzer reads an all-zero window, and the Collector clears the stream, then the flag, on its
 * next buffer call.
 */
#include "zor/processor/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zor/common/check.h"
#include "zor/common/denormals.h"
#include "zor/dsp/numeric.h"
#include "zor/processor/pipeline.h"
#include "zor/processor/processor.h"

namespace zor::processor {

namespace {

// Steps run by NoiseGenerator::configure to measure the filtered noise's mean square before
// scaling it.
constexpr std::size_t kNoiseCalibrationSteps = 400000;

}  // namespace

AnalysisResult assemble_result(const runners::AnalysisScores& o,
                               const std::array<float, 3>& w) noexcept {
  using namespace runners;
  AnalysisResult r;
  // The weights pair crosswise with the classes: with o = {0.2, 0.5, 0.3} for classes 0, 1, 2 and
  // w = {1, 2, 3}, the score is 0.2*2 + 0.3*1 + 0.5*3 = 2.2.
  r.risk_score = o[kRiskClass0] * w[1] + o[kRiskClass2] * w[0] + o[kRiskClass1] * w[2];
  r.speaker_reverb = o[kSpeakerReverb];
  r.speaker_loudness = o[kSpeakerLoudness];
  // The two interfering-speech outputs are reduced to one value through dsp::max_ignoring_nan.
  r.interfering_speech = dsp::max_ignoring_nan(o[kInterferingSpeechA], o[kInterferingSpeechB]);
  r.noise = o[kNoise];
  r.codec_degradation = o[kCodecDegradation];
  r.packet_loss = o[kPacketLoss];
  return r;
}

// ---- NoiseGenerator ----------------------------------------------------------------------

float NoiseGenerator::step() noexcept {
  // Xorshift step with shifts 13, 17 and 5; a zero state would stay zero.
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  // Scaling a 32-bit state by 2^-32 gives [0, 1), and doubling minus one gives a uniform value in
  // [-1, 1).
  const float u = static_cast<float>(state_) * 2.3283064e-10f * 2.0f - 1.0f;  // 2^-32
  // One-pole lowpass over the uniform noise, so successive outputs are correlated and their spread
  // is narrower than the input's.
  s_ = s_ * g_ + u * (1.0f - g_);
  return s_;
}

void NoiseGenerator::configure(std::uint32_t rate) {
  // The pole is 0.99^(16000 / rate), which holds the filter's time constant in seconds at every
  // rate: 0.99 at 16 kHz, about 0.99666 at 48 kHz.
  g_ = static_cast<float>(std::pow(0.99, 16000.0 / static_cast<double>(rate)));
  reset();
  double energy = 0.0;
  // Mean square of the filtered noise over the calibration run; k_ = sqrt(N / energy) * kRms then
  // scales next() to an RMS of kRms.
  for (std::size_t i = 0; i < kNoiseCalibrationSteps; ++i) {
    const double s = step();
    energy += s * s;
  }
  k_ = static_cast<float>(std::sqrt(static_cast<double>(kNoiseCalibrationSteps) / energy) *
                          static_cast<double>(kRms));
  // Restarting after calibration leaves the stream in the same state a plain reset() gives.
  reset();
}

float NoiseGenerator::next() noexcept { return k_ * step(); }

// ---- Collector ---------------------------------------------------------------------------

Collector::Collector(const model::AnalysisMetadata& metadata,
                     std::shared_ptr<AnalysisShared> shared,
                     std::shared_ptr<telemetry::TelemetrySession> session)
    : native_(stft_settings(metadata.stft)),
      frames_(metadata.window_frames),
      bins_(metadata.stft.fft_size / 2 + 1),
      shared_(std::move(shared)),
      session_(std::move(session)),
      frame_(bins_),
      ring_(frames_ * bins_) {}

Status Collector::initialize(std::uint32_t rate, std::size_t block, bool variable) {
  // initialized_ drops first, so any refusal below leaves buffer() returning kNotInitialized.
  initialized_ = false;
  if (rate < kMinSampleRate || rate > kMaxSampleRate) return Status::kAudioConfigUnsupported;
  // Hop at this rate from the native one, floored, in 64 bits so the product cannot overflow: a
  // native hop of 160 at 16 kHz gives 480 at 48 kHz and 441 at 44.1 kHz.
  const std::size_t h = static_cast<std::size_t>(static_cast<std::uint64_t>(rate) *
                                                 native_.hop_size / native_.sample_rate);
  // A rate too low for a whole hop gives h == 0 and is refused.
  if (block == 0 || block > kMaxCollectorBlock || h == 0) return Status::kAudioConfigUnsupported;
  dsp::StftGeometry g;
  if (dsp::stft_geometry(native_, rate, &g) != dsp::StftError::kNone)
    return Status::kAudioConfigUnsupported;
  // The STFT derives its own geometry for the rate; it must match the hop and bin count the ring
  // was sized for.
  ZOR_CHECK(g.hop_size == h && g.model_bins == bins_, "collector: STFT geometry mismatch");
  reblocker_ = std::make_unique<dsp::Reblocker>(block, h, variable, false);
  stft_ = std::make_unique<dsp::Stft>(g);
  noise_.configure(rate);
  hop_.assign(h, 0.0f);
  count_ = 0;
  head_ = 0;
  // With count_ at zero this publishes an all-zero window, so frames from an earlier configuration
  // are not analysed.
  publish();
  shared_->sample_rate.store(rate, std::memory_order_relaxed);
  initialized_ = true;
  return Status::kSuccess;
}

void Collector::reset_stream() noexcept {
  reblocker_->clear();
  stft_->reset();
  noise_.reset();
  count_ = 0;
  head_ = 0;
  publish();
}

// Ring of frames_ slots of bins_ values each; head_ is the oldest slot and count_ the filled ones.
// Once full, with frames_ = 4, the fifth frame overwrites slot 0 and head_ moves to 1.
void Collector::push_frame() noexcept {
  if (count_ == frames_) {
    // Full: the newest frame takes the oldest one's place.
    std::copy(frame_.begin(), frame_.end(),
              ring_.begin() + static_cast<std::ptrdiff_t>(head_ * bins_));
    head_ = (head_ + 1) % frames_;
    return;
  }
  // Until the ring is full head_ stays 0, so the next frame lands at slot count_.
  const std::size_t slot = (head_ + count_) % frames_;
  std::copy(frame_.begin(), frame_.end(),
            ring_.begin() + static_cast<std::ptrdiff_t>(slot * bins_));
  ++count_;
}

void Collector::publish() noexcept {
  SpectralWindow& back = shared_->windows.writer_slot();
  dsp::Complex* out = back.values.data();
  // Oldest first: from the head to the end of the ring, then from its start.
  const std::size_t first = std::min(count_, frames_ - head_);
  // With frames_ = 4, head_ = 1 and count_ = 4, first = 3 copies slots 1 to 3 and slot 0 follows;
  // before the ring fills, the second copy is empty.
  std::memcpy(out, ring_.data() + head_ * bins_, first * bins_ * sizeof(dsp::Complex));
  std::memcpy(out + first * bins_, ring_.data(), (count_ - first) * bins_ * sizeof(dsp::Complex));
  // Slots not yet filled are zeroed and valid counts only filled values, so the reader never sees
  // an earlier stream's frames.
  std::fill(out + count_ * bins_, out + frames_ * bins_, dsp::Complex{0.0f, 0.0f});
  back.valid = count_ * bins_;
  shared_->windows.publish_in_place();
}

Status Collector::buffer(std::span<const float> x) noexcept {
  if (!initialized_) return Status::kNotInitialized;
  const common::FlushDenormals flush;
  // The reset runs on this thread before any new audio, and the flag drops only afterwards, so the
  // Analyzer keeps reading zeros rather than a half-cleared window.
  if (shared_->reset_requested.load(std::memory_order_seq_cst)) {
    reset_stream();
    shared_->reset_requested.store(false, std::memory_order_seq_cst);
  }
  const bool ok = reblocker_->consume(x, [&](std::span<float> hop) {
    // Noise is added into hop_, a copy, so the caller's samples stay as they are; each hop yields
    // one frame and one publication.
    for (std::size_t i = 0; i < hop.size(); ++i) hop_[i] = hop[i] + noise_.next();
    stft_->analyze(hop_, frame_);
    push_frame();
    publish();
  });
  return ok ? Status::kSuccess : Status::kAudioConfigMismatch;
}

// ---- Analyzer ----------------------------------------------------------------------------

Analyzer::Analyzer(std::unique_ptr<runners::AnalyzerRunner> runner,
                   std::shared_ptr<AnalysisShared> shared,
                   std::shared_ptr<telemetry::TelemetrySession> session)
    : runner_(std::move(runner)), shared_(std::move(shared)), session_(std::move(session)) {
  // std::get throws if the runner's metadata is not analysis metadata.
  const auto& md = std::get<model::AnalysisMetadata>(runner_->metadata());
  bins_ = md.stft.fft_size / 2 + 1;
  frames_ = md.window_frames;
  min_frames_ = md.min_frames;
  expected_len_ = frames_ * bins_;
  // Window analysed while a reset is pending, sized like a full published window.
  zeros_.assign(expected_len_, dsp::Complex{0.0f, 0.0f});
  native_hop_ = md.stft.hop_size;
  native_rate_ = md.stft.sample_rate;
  weights_ = md.risk_weights;
}

Analyzer::~Analyzer() {
  if (session_) telemetry::telemetry_session_terminate(*session_);
}

void Analyzer::terminate_session() {
  if (session_) telemetry::telemetry_session_terminate(*session_);
}

Status Analyzer::analyze(AnalysisResult* out) noexcept {
  const common::FlushDenormals flush;
  const bool permitted = telemetry::telemetry_session_permits_processing(session_.get());
  const std::vector<dsp::Complex>* window = &zeros_;
  // While a reset is pending the stale window is skipped and the all-zero one analysed.
  if (!shared_->reset_requested.load(std::memory_order_seq_cst)) {
    auto& windows = shared_->windows;
    windows.acquire();
    // kInternal if no window has ever been acquired from the shared buffer.
    if (!windows.acquired_once()) return Status::kInternal;
    window = &windows.current().values;
  }
  const std::size_t len = window->size();
  // Only a window of exactly frames_ × bins_ complex values is accepted; anything else is
  // kInternal.
  if (len != expected_len_ || len % bins_ != 0 || len / bins_ < min_frames_ ||
      len / bins_ > frames_)
    return Status::kInternal;
  const std::size_t frames = len / bins_;
  last_ = *window;
  runners::AnalysisScores scores{};
  if (permitted) {
    // analysed_ counts native-rate samples, one hop per frame: 100 frames of hop 160 at 16 kHz add
    // 16000, reported below as 1000 ms.
    analysed_ += frames * native_hop_;
    // Complex values go to the runner as 2 * len interleaved floats.
    scores = runner_->analyze({reinterpret_cast<const float*>(window->data()), 2 * len});
  }
  // Telemetry is updated even when processing is not permitted; *out is then left untouched.
  if (session_) {
    telemetry::TelemetryUpdate update;
    update.processed_ms = analysed_ * 1000 / native_rate_;
    update.calls = 0;
    telemetry::telemetry_session_update(*session_, update);
  }
  if (!permitted) return Status::kProcessingNotAllowed;
  *out = assemble_result(scores, weights_);
  return Status::kSuccess;
}

// ---- Pair creation -----------------------------------------------------------------------

Status create_analysis_pair(std::unique_ptr<runners::Runner> runner, bool open_session,
                            std::unique_ptr<Collector>* collector,
                            std::unique_ptr<Analyzer>* analyzer) {
  ZOR_CHECK(runner != nullptr, "analysis pair without a runner");
  const auto* md = std::get_if<model::AnalysisMetadata>(&runner->metadata());
  auto* analysis = dynamic_cast<runners::AnalyzerRunner*>(runner.get());
  // The runner must report the analyzer kind, carry analysis metadata and be an AnalyzerRunner
  // object; any mismatch is kModelTypeUnsupported.
  if (runner->kind() != runners::RunnerKind::kAnalyzer || md == nullptr || analysis == nullptr)
    return Status::kModelTypeUnsupported;
  std::shared_ptr<telemetry::TelemetrySession> session;
  if (open_session) {
    session = telemetry::telemetry_session_open_analyzer(runner->model_id());
    // A failed session open is kInternal, and neither output is written.
    if (!session) return Status::kInternal;
  }
  auto shared = std::make_shared<AnalysisShared>();
  const std::size_t len = md->window_frames * (md->stft.fft_size / 2 + 1);
  // Every slot gets the full window size, since publish() writes frames_ × bins_ values into
  // whichever slot is the writer's.
  for (std::size_t i = 0; i < 3; ++i)
    shared->windows.slot(i).values.assign(len, dsp::Complex{0.0f, 0.0f});
  // An all-zero window is published from the start, so an analysis before any audio succeeds.
  shared->windows.publish_in_place();
  auto c = std::make_unique<Collector>(*md, shared, session);
  // Ownership passes to the Analyzer's pointer, built from the downcast pointer to the same
  // object; the Collector is made first, so a throw there leaves the runner owned by its original
  // pointer.
  runner.release();
  *analyzer = std::make_unique<Analyzer>(std::unique_ptr<runners::AnalyzerRunner>(analysis),
                                         std::move(shared), std::move(session));
  *collector = std::move(c);
  return Status::kSuccess;
}

}  // namespace zor::processor
