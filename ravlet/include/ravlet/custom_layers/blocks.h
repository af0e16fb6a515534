#pragma once

// Blocks shared by the enhancement networks: the padded convolution block, the grouped linear
// and squeezed recurrent layers, the frequency pixel shuffle and the complex multi-tap
// spectrogram filter. Tensors are (batch, channels, time,
// frequency). Outputs come from the heap arena, temporaries from the stack arena.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ravlet/arena.h"
#include "ravlet/layers.h"
#include "ravlet/tensor.h"

namespace ravlet {

// Mirrors the file's Conv2dNormActParams.
struct Conv2dNormActParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNormParams> norm;
};

struct Conv2dNormActConfig {
  std::size_t in_channels = 0, out_channels = 0;
  Size2 kernel;               // (time, frequency)
  std::size_t lookahead = 0;  // zero frames after the input when padding in time
  std::size_t freq_stride = 1;
  std::size_t freq_dilation = 1;
  std::optional<Activation> activation;
  bool pad_time = false;
  bool pad_freq = true;
  bool separable = false;
  bool normalised = true;
};

// A normalised block of `in` -> `out` channels with `kernel` and `act`; everything else at the
// defaults above (stride 1, centred frequency padding, no time padding, not separable).
Conv2dNormActConfig block_config(std::size_t in, std::size_t out, Size2 kernel,
                                 std::optional<Activation> act);

// A size as the signed index type of views and reshapes.
inline std::int64_t i64(std::size_t v) { return static_cast<std::int64_t>(v); }

// A linear layer whose bias presence follows its record.
Linear linear_layer(std::size_t in, std::size_t out, const LinearParams& params);

class Conv2dNormAct {
 public:
  // Bias presence follows the records' optional tensors; an unused norm record is ignored.
  static Conv2dNormAct build(const Conv2dNormActConfig& config, const Conv2dNormActParams& params);
  // (N, C_in, T, F), any strides -> (N, C_out, T', F') from the heap arena.
  Tensor forward(const Tensor& x, Arenas arenas) const;
  // Only the first output frame of forward(x): the frames after it are never computed. For a
  // block with no time padding before its frames (lookahead = time kernel - 1), on at least a
  // time kernel's worth of frames.
  Tensor forward_first_frame(const Tensor& x, Arenas arenas) const;
  const Conv2dNormActConfig& config() const noexcept { return config_; }

 private:
  Tensor run(const Tensor& x, std::size_t t_before, std::size_t t_after, Arenas arenas) const;
  Conv2dNormActConfig config_;
  std::size_t pad_f_before_ = 0, pad_f_after_ = 0, pad_t_before_ = 0, pad_t_after_ = 0;
  Conv2d conv_;  // the norm, if any, is folded into the last convolution
  std::optional<Conv2d> pointwise_;
  bool fused_relu_ = false;  // the activation is a ReLU done by the last convolution
};

// Features split into G equal consecutive groups, one linear map per group, outputs
// concatenated in group order. Record g serves group g.
class GroupedLinear {
 public:
  // Stops with "Params should exist" when a group below G has no record.
  static GroupedLinear build(std::size_t in_features, std::size_t out_features, std::size_t groups,
                             const GroupedLinearParams& params);
  // (rows, In), any strides -> (rows, Out) from the heap arena.
  Tensor forward(const Tensor& x, Arenas arenas) const;
  // The same into `out` (rows, Out) with unit column stride; nothing is allocated.
  void forward_into(const Tensor& x, const Tensor& out) const;
  std::size_t out_features() const noexcept { return out_; }

 private:
  std::size_t in_ = 0, out_ = 0, groups_ = 1;
  std::array<Tensor, kMaxLinearGroups> weights_;
  std::array<std::optional<Tensor>, kMaxLinearGroups> biases_;
};

// Mirrors the file's SqueezedGruParams.
struct SqueezedGruParams {
  GroupedLinearParams input;
  GruParams gru;
  std::optional<GroupedLinearParams> output;
};

// grouped linear -> ReLU -> GRU -> optional (grouped linear -> ReLU). The rows of the input are
// consecutive time steps; the hidden state lives in the persistent region from build on.
class SqueezedGru {
 public:
  // out_features 0: no output layer.
  static SqueezedGru build(std::size_t in_features, std::size_t hidden, std::size_t layers,
                           std::size_t groups, std::size_t out_features,
                           const SqueezedGruParams& params, PersistentRegion& persistent);
  // (rows, In) -> (rows, hidden or Out) from the heap arena.
  Tensor forward(const Tensor& x, Arenas arenas);
  void reset();

 private:
  GroupedLinear input_;
  Gru gru_;
  std::optional<GroupedLinear> output_;
  Tensor state_;  // (layers, hidden)
};

// A view of `t` (four dimensions) with its dimensions reordered: output dimension k is input
// dimension p[k]. Shares the elements; nothing is copied.
Tensor permuted_view(const Tensor& t, std::size_t p0, std::size_t p1, std::size_t p2,
                     std::size_t p3);

// A heap-arena copy of any view.
Tensor to_heap(const Tensor& t, HeapArena& heap);

// (N, r * c, T, F) -> (N, c, T, F * r): input channel j * c + c' at position f becomes output
// channel c' at position f * r + j (the channel index varies slowest over j).
Tensor pixel_shuffle_freq(const Tensor& x, std::size_t factor, HeapArena& heap);

// Spectra x and coefficients c, both (A, 2, B, K) with any strides (plane 0 real, plane 1
// imaginary, K taps), into out (A, 2, B, 1): per (a, b) the sum over k of x * c, accumulated
// tap by tap from zero.
void complex_filter(const Tensor& x, const Tensor& c, const Tensor& out);

}  // namespace ravlet
