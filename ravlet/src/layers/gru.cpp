/*
 * Runs a multi-layer GRU over a sequence, one time step at a time. build checks and views each
 * layer's weights, pack_weights optionally adds transposed packed copies that forward then
 * prefers, and make_state allocates a hidden state that forward updates in place. Each layer's
 * output sequence becomes the next layer's input.
 */
#include <cstring>

#include "common.h"
#include "ravlet/kernels.h"
#include "ravlet/layers.h"
#include "ravlet/ops.h"

namespace ravlet {

namespace {

// A sequence of B x T feature rows; row (b, t) starts at data + b * sb + t * st, features
// contiguous.
struct Sequence {
  const float* data;
  std::ptrdiff_t sb, st;
};

}  // namespace

Gru Gru::build(const GruConfig& config, const GruParams& params) {
  ZOR_CHECKF(config.num_layers >= 1 && config.num_layers <= kMaxGruLayers,
             "GRU supports 1 to 4 layers, got %zu", config.num_layers);
  Gru g;
  g.config_ = config;
  const std::size_t H = config.hidden_size;
  for (std::size_t l = 0; l < config.num_layers; ++l) {
    ZOR_CHECK(params.layers[l].has_value(), "GruParams missing layer parameters");
    const GruLayerParams& p = *params.layers[l];
    // Layer 0 reads input_size features and every later layer reads the previous layer's H
    // outputs; for example, input_size 40 and H 64 give a weight_ih of 3 * 64 * 40 = 7680
    // elements, then 3 * 64 * 64 = 12288.
    const std::size_t in = l == 0 ? config.input_size : H;
    detail::check_param(p.weight_ih, 3 * H * in, "GRU weight_ih");
    detail::check_param(p.weight_hh, 3 * H * H, "GRU weight_hh");
    LayerWeights& w = g.layers_[l];
    w.weight_ih = p.weight_ih.view();
    w.weight_hh = p.weight_hh.view();
    if (config.bias) {
      ZOR_CHECK(p.bias_ih.has_value(),
                "GRU layer was configured with bias but no input-hidden bias was provided");
      ZOR_CHECK(p.bias_hh.has_value(),
                "GRU layer was configured with bias but no hidden-hidden bias was provided");
      detail::check_param(*p.bias_ih, 3 * H, "GRU bias_ih");
      detail::check_param(*p.bias_hh, 3 * H, "GRU bias_hh");
      w.bias_ih = p.bias_ih->view();
      w.bias_hh = p.bias_hh->view();
    }
  }
  return g;
}

void Gru::pack_weights() {
  for (std::size_t l = 0; l < config_.num_layers; ++l) {
    LayerWeights& w = layers_[l];
    const std::size_t in = l == 0 ? config_.input_size : config_.hidden_size;
    const auto rows = static_cast<std::int64_t>(3 * config_.hidden_size);
    // The weights are read as 3H x in matrices and stored transposed; forward takes the packed
    // path for any layer whose packed_ih is set.
    w.packed_ih = PackedWeight::transposed(w.weight_ih.view().reshape({rows, std::int64_t(in)}));
    w.packed_hh = PackedWeight::transposed(
        w.weight_hh.view().reshape({rows, std::int64_t(config_.hidden_size)}));
  }
}

Tensor Gru::make_state(PersistentRegion& persistent, std::size_t batch) const {
  // A batch of 0 gives the unbatched L x H state; both forms hold L * B * H floats, with B = 1 for
  // the first, which is the count forward checks.
  if (batch == 0) return persistent.allocate({config_.num_layers, config_.hidden_size});
  return persistent.allocate({config_.num_layers, batch, config_.hidden_size});
}

Tensor Gru::forward(const Tensor& x, Arenas arenas, const Tensor* state) const {
  ZOR_CHECK(x.ndim() == 2 || x.ndim() == 3, "Input must have 2 or 3 dimensions");
  const std::size_t L = config_.num_layers, H = config_.hidden_size, I = config_.input_size;
  const bool batched = x.ndim() == 3;
  const std::size_t B = !batched ? 1 : config_.batch_first ? x.size(0) : x.size(1);
  const std::size_t T = !batched ? x.size(0) : config_.batch_first ? x.size(1) : x.size(0);
  ZOR_CHECKF(x.size(-1) == I, "GRU input has %zu features, the layer takes %zu", x.size(-1), I);

  Tensor copy;
  const Tensor* src = &x;
  if (x.stride(-1) != 1) {
    copy = contiguous(x, arenas.stack);
    src = &copy;
  }
  auto s = [](const Tensor& t, std::int64_t d) { return static_cast<std::ptrdiff_t>(t.stride(d)); };
  Sequence in{src->data(), 0, s(*src, 0)};
  if (batched) {
    in.sb = config_.batch_first ? s(*src, 0) : s(*src, 1);
    in.st = config_.batch_first ? s(*src, 1) : s(*src, 0);
  }

  Tensor scratch_state;
  float* h_all = nullptr;
  // A caller's state supplies the initial hidden rows and is overwritten with each layer's final
  // ones; without one, zeros are used and then discarded.
  if (state != nullptr) {
    ZOR_CHECKF(state->is_contiguous() && state->numel() == L * B * H,
               "GRU state must be contiguous with %zu x %zu x %zu elements, got %zu", L, B, H,
               state->numel());
    h_all = state->data();
  } else {
    scratch_state = arenas.stack.allocate({L * B * H});
    fill(scratch_state, 0.0f);
    h_all = scratch_state.data();
  }

  // Every layer writes its sequence in the input's layout, with H features per row.
  Dims out_dims = x.shape();
  out_dims[3] = H;
  const std::span<const std::size_t> dims(out_dims.data() + kMaxDims - x.ndim(), x.ndim());
  const Dims out_strides = contiguous_strides(out_dims);
  // Output strides mirror the input layout: batch_first with B 2, T 5 and H 8 gives osb 40 and ost
  // 8, time-major gives osb 8 and ost 16, and unbatched gives osb 0 and ost 8.
  std::ptrdiff_t osb = 0, ost = static_cast<std::ptrdiff_t>(out_strides[2]);
  if (batched) {
    osb = static_cast<std::ptrdiff_t>(config_.batch_first ? out_strides[1] : out_strides[2]);
    ost = static_cast<std::ptrdiff_t>(config_.batch_first ? out_strides[2] : out_strides[1]);
  }

  Tensor gi = arenas.stack.allocate({B, 3 * H});
  Tensor gh = arenas.stack.allocate({B, 3 * H});
  const KernelTable& k = kernels();
  const auto h3 = static_cast<std::ptrdiff_t>(3 * H);
  Tensor prev, out;
  for (std::size_t l = 0; l < L; ++l) {
    const LayerWeights& w = layers_[l];
    const std::size_t in_features = l == 0 ? I : H;
    out = arenas.heap.allocate(dims);
    float* h = h_all + l * B * H;
    for (std::size_t t = 0; t < T; ++t) {
      const float* xt = in.data + static_cast<std::ptrdiff_t>(t) * in.st;
      if (w.packed_ih) {
        // The biases join the sums as the kernel stores them.
        auto bias = [](const std::optional<Tensor>& t) { return t ? t->data() : nullptr; };
        k.gemm_packed_bias(B, 3 * H, in_features, xt, in.sb, 1, w.packed_ih.data(), gi.data(), h3,
                           bias(w.bias_ih));
        k.gemm_packed_bias(B, 3 * H, H, h, static_cast<std::ptrdiff_t>(H), 1, w.packed_hh.data(),
                           gh.data(), h3, bias(w.bias_hh));
      } else {
        // Rows are preset to the bias or to zeros because the GEMMs below accumulate into gi and
        // gh; the weight is read with strides (1, in_features), which is its transpose, so no copy
        // is needed.
        detail::fill_rows(gi.data(), B, 3 * H, 3 * H, w.bias_ih);
        detail::fill_rows(gh.data(), B, 3 * H, 3 * H, w.bias_hh);
        k.gemm(B, 3 * H, in_features, xt, in.sb, 1, w.weight_ih.data(), 1,
               static_cast<std::ptrdiff_t>(in_features), gi.data(), h3, true);
        k.gemm(B, 3 * H, H, h, static_cast<std::ptrdiff_t>(H), 1, w.weight_hh.data(), 1,
               static_cast<std::ptrdiff_t>(H), gh.data(), h3, true);
      }
      // The gate kernel updates h in place, so the next step's hidden GEMM and the returned state
      // both see the new rows.
      k.gru_gates(gi.data(), gh.data(), h, H, B);
      float* ot = out.data() + static_cast<std::ptrdiff_t>(t) * ost;
      // When a step's batch rows lie next to each other in the output, as in the time-major
      // layout, a single copy moves all B rows.
      if (osb == static_cast<std::ptrdiff_t>(H)) {
        std::memcpy(ot, h, B * H * sizeof(float));
        continue;
      }
      for (std::size_t b = 0; b < B; ++b) {
        std::memcpy(ot + static_cast<std::ptrdiff_t>(b) * osb, h + b * H, H * sizeof(float));
      }
    }
    in = Sequence{out.data(), osb, ost};
    prev = std::move(out);  // the previous layer's sequence is released here
    out = Tensor();
  }
  return prev;
}

}  // namespace ravlet
