#pragma once

// The standard layers networks are assembled from. A layer is built once from its
// hyper-parameters and a parameter record of borrowed weight views; its forward step takes
// input tensors and the runner's arenas, returns its output from the heap arena, and never
// touches the general-purpose allocator. Temporaries come from the stack arena and are
// released before the step returns. Layouts are channels first; weights are (out, in, kernel).
//
// Weights must stay alive (the mapped model) for as long as the layer. A layer run on many
// rows at once may also keep a packed copy of a weight (pack_weights), made when it is built.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "ravlet/arena.h"
#include "ravlet/tensor.h"

namespace ravlet {

// ---- Packed weights ------------------------------------------------------------------------

// A weight operand re-laid once in the panel layout of the active kernels' gemm_packed, so
// that no call packs it again. Owns its storage (64-byte aligned); made at build time, never
// on the audio path.
class PackedWeight {
 public:
  PackedWeight() = default;
  // B for products x * W^T with W an (n, k) matrix view (a layer's (out, in) weight).
  static PackedWeight transposed(const Tensor& w);
  const float* data() const noexcept { return data_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  std::unique_ptr<float[]> storage_;
  float* data_ = nullptr;
};

// ---- Activations ---------------------------------------------------------------------------

enum class Activation : std::uint8_t {
  kRelu = 0,
  kLeakyRelu = 1,  // no slope is stored: unsupported, stops with "Unsupported activation"
  kGelu = 2,
  kSigmoid = 3,
  kSilu = 4,
  kTanh = 5,
  kIdentity = 6,
};

// In place; a contiguous tensor is processed as one flat array.
void apply_activation(const Tensor& t, Activation act);
void apply_activation(const Tensor& t, std::optional<Activation> act);

// ---- Parameter records (plain views, filled by the model reader) ---------------------------
// Each mirrors the file's record of the same name, field for field; GruParams and
// GroupedLinearParams hold the file's slot records, `header` being the slot count.

struct LinearParams {
  Tensor weight;               // (Out, In)
  std::optional<Tensor> bias;  // (Out)
};

// Same byte layout as LinearParams: weight (C_out, C_in / groups, kH, kW) or, for the 1-D
// convolution, (C_out, C_in / groups, k).
struct Conv2dParams {
  Tensor weight;
  std::optional<Tensor> bias;  // (C_out)
};
using Conv1dParams = Conv2dParams;

struct BatchNormParams {
  Tensor weight;  // gamma (C)
  Tensor bias;    // beta (C)
  Tensor running_mean;
  Tensor running_var;
};
using BatchNorm2dParams = BatchNormParams;
using BatchNorm1dParams = BatchNormParams;

struct LayerNormParams {
  std::optional<Tensor> weight;  // (n)
  std::optional<Tensor> bias;    // (n)
};

struct GruLayerParams {
  Tensor weight_ih;               // (3H, I), rows [r; z; n]
  Tensor weight_hh;               // (3H, H)
  std::optional<Tensor> bias_ih;  // (3H)
  std::optional<Tensor> bias_hh;  // (3H)
};

inline constexpr std::size_t kMaxGruLayers = 4;
struct GruParams {
  std::uint64_t header = 0;  // carried by the file, not used by the layer
  std::array<std::optional<GruLayerParams>, kMaxGruLayers> layers;
};

inline constexpr std::size_t kMaxLinearGroups = 8;
struct GroupedLinearParams {
  std::uint64_t header = 0;
  std::array<std::optional<LinearParams>, kMaxLinearGroups> groups;
};

// ---- Configurations ------------------------------------------------------------------------

// A two-dimensional extent, stride, padding or dilation: h along time (or height), w along
// frequency (or width). The file stores it as a U64Pair (first = h).
struct Size2 {
  std::size_t h = 1, w = 1;
};

struct LinearConfig {
  std::size_t in_features = 0, out_features = 0;
  bool bias = true;
};

enum class ConvAlgorithm : std::uint8_t {
  kAuto,
  kIm2col,
  kGroupedIm2col,
  kDepthwise3x3,
  kWinograd,
};

struct Conv2dConfig {
  std::size_t in_channels = 0, out_channels = 0;
  Size2 kernel, stride{1, 1}, padding{0, 0}, dilation{1, 1};
  std::size_t groups = 1;
  bool bias = true;
  // kAuto: depthwise 3 x 3 when it applies, grouped im2col for groups > 1, Winograd along the
  // width when it applies (kernel width 3, unit stride and dilation there, no groups, no more
  // outputs than inputs), else im2col. Winograd takes tiles of two outputs, F(2, 3), with the
  // AVX-512 kernels and of four, F(4, 3), with the others, and falls back to im2col on an
  // output width the tile does not divide.
  ConvAlgorithm algorithm = ConvAlgorithm::kAuto;
};

struct Conv1dConfig {
  std::size_t in_channels = 0, out_channels = 0;
  std::size_t kernel = 1, stride = 1, padding = 0, dilation = 1, groups = 1;
  bool bias = true;
};

struct BatchNormConfig {
  std::size_t channels = 0;
  float eps = 1e-5f;
};

struct LayerNormConfig {
  std::size_t size = 0;
  float eps = 1e-5f;
  bool affine = true;
};

struct GruConfig {
  std::size_t input_size = 0, hidden_size = 0, num_layers = 1;
  bool bias = true;
  bool batch_first = false;
};

struct MaxPool2dConfig {
  Size2 kernel, stride, padding{0, 0}, dilation{1, 1};
  bool ceil_mode = false;
};

struct AdaptiveMaxPool2dConfig {
  Size2 output;
};

// ---- Layers --------------------------------------------------------------------------------

class Linear {
 public:
  static Linear build(const LinearConfig& config, const LinearParams& params);
  // Input of 1 to 4 dimensions with last dimension In; output keeps the leading dimensions.
  Tensor forward(const Tensor& x, Arenas arenas) const;
  const LinearConfig& config() const noexcept { return config_; }
  // Keeps the weight packed for the kernels' panel path: worth it where the layer runs on
  // tens of rows per call (per-call packing, or dot products over short rows, cost more than
  // the products); a matrix-vector layer is best left on the weight as stored.
  void pack_weights();

 private:
  LinearConfig config_;
  Tensor weight_;
  std::optional<Tensor> bias_;
  PackedWeight packed_;
};

// Zero rows before (top) and after (bottom) the input and columns before (left) and after
// (right) it.
struct ConvPadding {
  std::size_t top = 0, bottom = 0, left = 0, right = 0;
};

class Conv2d {
 public:
  static Conv2d build(const Conv2dConfig& config, const Conv2dParams& params);
  // (C, H, W) or (N, C, H, W), any strides.
  Tensor forward(const Tensor& x, Arenas arenas) const;
  // The same with this padding instead of the layer's own (which must be none), read in place:
  // no padded copy of the input is made. Not for the depthwise kernel.
  Tensor forward_padded(const Tensor& x, const ConvPadding& pad, Arenas arenas) const;
  ConvAlgorithm algorithm() const noexcept { return config_.algorithm; }
  std::size_t out_size(std::size_t in, std::size_t k, std::size_t s, std::size_t p,
                       std::size_t d) const;
  // Folds a per-output-channel affine map y * scale + shift (an inference batch norm) into
  // the weights and bias, which the layer then owns: one pass over the output fewer per call.
  void fold_affine(const float* scale, const float* shift);
  // Clamps the output at zero as it is stored (a ReLU after the layer, fused). Not for the
  // depthwise kernel.
  void fuse_relu();

 private:
  friend class Conv1d;
  // One input item: element (c, h, w) at data[c * cs + h * hs + w * ws].
  struct Plane {
    const float* data;
    std::ptrdiff_t cs, hs, ws;
    std::size_t height, width;
  };
  ConvPadding symmetric_padding() const noexcept {
    return {config_.padding.h, config_.padding.h, config_.padding.w, config_.padding.w};
  }
  // One item into out (C_out, Hout, Wout); the depthwise kernel needs it contiguous.
  void forward_item(const Plane& x, const ConvPadding& pad, const Tensor& out, Arenas arenas) const;
  void forward_winograd(const Plane& x, const ConvPadding& pad, const Tensor& out,
                        Arenas arenas) const;
  void transform_weights();
  Tensor forward_any(const Tensor& x, std::size_t item_dims, const ConvPadding& pad,
                     Arenas arenas) const;
  Conv2dConfig config_;
  Tensor weight_;  // viewed as (C_out, C_in / groups * kH * kW)
  std::optional<Tensor> bias_;
  std::unique_ptr<float[]> folded_;  // weights then bias, once an affine map is folded in
  // Winograd: the tile + 2 transformed filters, each (C_out, C_in * kH), one after the other.
  std::unique_ptr<float[]> winograd_;
  std::size_t winograd_tile_ = 2;
  bool relu_ = false;
};

class Conv1d {
 public:
  static Conv1d build(const Conv1dConfig& config, const Conv1dParams& params);
  // (C, L) or (N, C, L).
  Tensor forward(const Tensor& x, Arenas arenas) const;

 private:
  Conv2d conv_;
};

class BatchNorm {
 public:
  static BatchNorm build(const BatchNormConfig& config, const BatchNormParams& params);
  // Channels at dimension -3 for the 2-D layer, -2 for the 1-D layer; the input must have
  // `spatial_dims` + 1 or + 2 dimensions.
  Tensor forward(const Tensor& x, Arenas arenas, std::size_t spatial_dims) const;

 private:
  BatchNormConfig config_;
  Tensor weight_, bias_, mean_, var_;
};

class BatchNorm2d {
 public:
  static BatchNorm2d build(const BatchNormConfig& c, const BatchNormParams& p) {
    return BatchNorm2d(BatchNorm::build(c, p));
  }
  Tensor forward(const Tensor& x, Arenas arenas) const { return bn_.forward(x, arenas, 2); }

 private:
  explicit BatchNorm2d(BatchNorm bn) : bn_(std::move(bn)) {}
  BatchNorm bn_;
};

class BatchNorm1d {
 public:
  static BatchNorm1d build(const BatchNormConfig& c, const BatchNormParams& p) {
    return BatchNorm1d(BatchNorm::build(c, p));
  }
  Tensor forward(const Tensor& x, Arenas arenas) const { return bn_.forward(x, arenas, 1); }

 private:
  explicit BatchNorm1d(BatchNorm bn) : bn_(std::move(bn)) {}
  BatchNorm bn_;
};

class LayerNorm {
 public:
  static LayerNorm build(const LayerNormConfig& config, const LayerNormParams& params);
  Tensor forward(const Tensor& x, Arenas arenas) const;

 private:
  LayerNormConfig config_;
  std::optional<Tensor> weight_, bias_;
};

class Gru {
 public:
  static Gru build(const GruConfig& config, const GruParams& params);
  // x: (T, I) unbatched, (B, T, I) batch first or (T, B, I). state: (L, H) unbatched or
  // (L, B, H), updated in place so the next call continues from it; keep it in the
  // persistent region (make_state). Without a state the call starts from zeros and keeps
  // nothing. Output: the last layer's h' for every step, shaped like x with H last.
  Tensor forward(const Tensor& x, Arenas arenas, const Tensor* state = nullptr) const;
  // A zero state for `batch` items (0: unbatched) in the persistent region.
  Tensor make_state(PersistentRegion& persistent, std::size_t batch = 0) const;
  const GruConfig& config() const noexcept { return config_; }
  // As Linear::pack_weights, for both products of every layer: for a GRU run on a batch of
  // tens of items per step.
  void pack_weights();

 private:
  struct LayerWeights {
    Tensor weight_ih, weight_hh;
    std::optional<Tensor> bias_ih, bias_hh;
    PackedWeight packed_ih, packed_hh;
  };
  GruConfig config_;
  std::array<LayerWeights, kMaxGruLayers> layers_;
};

class MaxPool2d {
 public:
  static MaxPool2d build(const MaxPool2dConfig& config);
  // (C, H, W) or (N, C, H, W).
  Tensor forward(const Tensor& x, Arenas arenas) const;
  static std::size_t out_size(std::size_t in, std::size_t k, std::size_t s, std::size_t p,
                              std::size_t d, bool ceil_mode);

 private:
  MaxPool2dConfig config_;
};

class AdaptiveMaxPool2d {
 public:
  static AdaptiveMaxPool2d build(const AdaptiveMaxPool2dConfig& config);
  Tensor forward(const Tensor& x, Arenas arenas) const;

 private:
  AdaptiveMaxPool2dConfig config_;
};

}  // namespace ravlet
