// ravlet's standard layers against PyTorch outputs stored by tests/engine/layer_fixtures.py
// (the file format is described there). Error measure as in the Python layer tests:
// max |ours - torch| / max |torch| over the output, bound 1e-5; pooling is exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ravlet/arena.h"
#include "ravlet/layers.h"
#include "ravlet/ops.h"

namespace ravlet {
namespace {

// The default bound on max |ours - torch| / max |torch| that expect_close applies.
constexpr float kTol = 1e-5f;

// values hold the fixture row-major; view gives the last dimension stride 1.
struct Array {
  std::vector<std::size_t> dims;
  std::vector<float> values;
};

// Layout: the 4-byte magic, a uint32 count, then per array a uint16 name length, the name, a uint8
// ndim, ndim uint32 sizes, and that many floats, all read raw in host byte order.
std::map<std::string, Array> read_fixtures() {
  const std::string path = std::string(ZOR_REPO_DIR) + "/tests/engine/data/ravlet_layers.f32pack";
  std::ifstream in(path, std::ios::binary);
  // EXPECT rather than ASSERT lets the reader continue; an unreadable file leaves count at 0 and
  // returns an empty map.
  EXPECT_TRUE(in) << path;
  auto get = [&](void* p, std::size_t n) {
    in.read(static_cast<char*>(p), static_cast<std::streamsize>(n));
  };
  char magic[4] = {};
  std::uint32_t count = 0;
  get(magic, 4);
  get(&count, 4);
  EXPECT_EQ(std::string(magic, 4), "F32P");
  std::map<std::string, Array> out;
  for (std::uint32_t i = 0; i < count && in; ++i) {
    std::uint16_t len = 0;
    get(&len, 2);
    std::string name(len, '\0');
    get(name.data(), len);
    std::uint8_t ndim = 0;
    get(&ndim, 1);
    Array a;
    // n starts at 1, so an array with ndim 0 holds one value.
    std::size_t n = 1;
    for (std::uint8_t d = 0; d < ndim; ++d) {
      std::uint32_t v = 0;
      get(&v, 4);
      a.dims.push_back(v);
      n *= v;
    }
    a.values.resize(n);
    get(a.values.data(), n * sizeof(float));
    out.emplace(std::move(name), std::move(a));
  }
  EXPECT_TRUE(in) << path << " ends early";
  return out;
}

const std::map<std::string, Array>& fixtures() {
  // The function-local static reads the file once, on first use, and all tests share the result.
  static const std::map<std::string, Array> all = read_fixtures();
  return all;
}

const Array* find(const std::string& name) {
  const auto it = fixtures().find(name);
  return it == fixtures().end() ? nullptr : &it->second;
}

// On a missing name it records a failure and returns a static empty Array, so the caller can go on
// without a dangling reference.
const Array& need(const std::string& name) {
  const Array* a = find(name);
  if (a == nullptr) {
    ADD_FAILURE() << "fixture " << name << " missing";
    static const Array empty;
    return empty;
  }
  return *a;
}

// A tensor viewing the fixture's values (weights are never written; inputs neither). A
// tensor's dimensions sit in the last of its four positions.
Tensor view(const Array& a) {
  // Dimensions are right-aligned: dims {2, 3} give shape {1, 1, 2, 3} and strides {0, 0, 3, 1}.
  const std::size_t n = a.dims.size(), lead = kMaxDims - n;
  Dims shape{1, 1, 1, 1}, strides{0, 0, 0, 0};
  std::size_t stride = 1;
  for (std::size_t k = n; k-- > 0;) {
    shape[lead + k] = a.dims[k];
    strides[lead + k] = stride;
    stride *= a.dims[k];
  }
  // The const_cast only satisfies Tensor::strided's signature.
  return Tensor::strided(const_cast<float*>(a.values.data()), a.values.size(), n, shape, strides);
}

std::optional<Tensor> optional_view(const std::string& name) {
  const Array* a = find(name);
  if (a == nullptr) return std::nullopt;
  return view(*a);
}

std::size_t arg(const Array& args, std::size_t i) {
  // Integer arguments are stored as floats in the fixture and are truncated back to sizes here.
  return static_cast<std::size_t>(args.values.at(i));
}

// The cases of one layer: "<layer>/0", "<layer>/1", ... while their output exists.
std::vector<std::string> cases(const std::string& layer) {
  std::vector<std::string> out;
  // Enumeration stops at the first index with no "/out" array, so any later cases after a gap are
  // not run.
  for (std::size_t i = 0; find(layer + "/" + std::to_string(i) + "/out"); ++i)
    out.push_back(layer + "/" + std::to_string(i));
  return out;
}

void expect_close(const Tensor& ours, const Array& ref, float tol = kTol) {
  ASSERT_EQ(ours.ndim(), ref.dims.size());
  for (std::size_t k = 0; k < ref.dims.size(); ++k)
    ASSERT_EQ(ours.size(k), ref.dims[k]) << "dim " << k;
  std::vector<float> got(ref.values.size());
  // Copying into a contiguous buffer of the reference shape lets strided outputs be compared in
  // the fixture's element order.
  copy_into(ours, Tensor::borrow(got.data(), got.size(), ref.dims));
  // scale starts at 1e-30 so an all-zero reference does not divide by zero.
  float scale = 1e-30f, err = 0.0f;
  for (std::size_t i = 0; i < got.size(); ++i) {
    scale = std::max(scale, std::fabs(ref.values[i]));
    err = std::max(err, std::fabs(got[i] - ref.values[i]));
  }
  EXPECT_LE(err / scale, tol) << "relative error " << err / scale;
}

struct RavletLayers : ::testing::Test {
  // TEST_F creates the fixture anew for each test, so each test gets fresh storage.
  std::unique_ptr<ModelStorage> storage =
      std::make_unique<ModelStorage>(1 << 16, 1 << 20, 1 << 20, 1);
};

TEST_F(RavletLayers, Conv2dMatchesTorchWithEveryAlgorithmThatApplies) {
  const auto all = cases("conv2d");
  ASSERT_FALSE(all.empty());
  for (const std::string& c : all) {
    SCOPED_TRACE(c);
    const Array& w = need(c + "/weight");
    // Indices 0 and 1 are stride, 2 and 3 padding, 4 and 5 dilation, and 6 groups.
    const Array& a = need(c + "/args");  // stride, padding, dilation (h, w each), groups
    Conv2dParams p{view(w), optional_view(c + "/bias")};
    Conv2dConfig cfg;
    cfg.groups = arg(a, 6);
    // The weight's second dimension counts input channels per group, so the total is that times
    // groups.
    cfg.in_channels = w.dims[1] * cfg.groups;
    cfg.out_channels = w.dims[0];
    cfg.kernel = {w.dims[2], w.dims[3]};
    cfg.stride = {arg(a, 0), arg(a, 1)};
    cfg.padding = {arg(a, 2), arg(a, 3)};
    cfg.dilation = {arg(a, 4), arg(a, 5)};
    cfg.bias = p.bias.has_value();
    // kAuto and kIm2col are always listed, kGroupedIm2col is added for grouped cases, and
    // kWinograd is added only when the condition below holds.
    std::vector<ConvAlgorithm> algorithms{ConvAlgorithm::kAuto, ConvAlgorithm::kIm2col};
    if (cfg.groups > 1) algorithms.push_back(ConvAlgorithm::kGroupedIm2col);
    const bool winograd = cfg.groups == 1 && cfg.kernel.w == 3 && cfg.stride.w == 1 &&
                          cfg.dilation.w == 1 && cfg.out_channels <= cfg.in_channels;
    if (winograd) algorithms.push_back(ConvAlgorithm::kWinograd);
    for (ConvAlgorithm algo : algorithms) {
      // For grouped cases kIm2col is skipped, so they run kAuto and kGroupedIm2col.
      if (algo == ConvAlgorithm::kIm2col && cfg.groups > 1) continue;
      SCOPED_TRACE(static_cast<int>(algo));
      cfg.algorithm = algo;
      // cfg is reused, with only algorithm changed for each build.
      const Conv2d layer = Conv2d::build(cfg, p);
      expect_close(layer.forward(view(need(c + "/x")), storage->arenas()), need(c + "/out"));
    }
  }
}

// Explicit padding read in place, from inputs that are views with any strides, against the
// same convolution on a padded contiguous copy: the columns are the same, so the outputs must
// be bit for bit equal.
TEST_F(RavletLayers, Conv2dReadsPaddingAndStridedInputsInPlace) {
  // Each case gives channels, groups, kernel geometry, explicit padding, the input height and
  // width, and how the input view is strided.
  struct Case {
    std::size_t cin, cout, groups;
    Size2 kernel, stride, dilation;
    ConvPadding pad;
    std::size_t h, w;
    const char*
        layout;  // "t": spatial axes transposed; "c": every other column; "r": one of two rows
  };
  const Case cases[] = {
      {2, 24, 1, {1, 8}, {1, 4}, {1, 1}, {0, 0, 3, 4}, 2, 256, "t"},  // an input block
      {6, 6, 1, {2, 3}, {1, 1}, {1, 1}, {0, 1, 1, 1}, 2, 16, "t"},    // a lookahead stage
      {8, 8, 4, {2, 3}, {1, 1}, {1, 1}, {1, 0, 1, 1}, 3, 11, "c"},    // grouped, time before
      {4, 5, 1, {1, 7}, {1, 3}, {1, 2}, {0, 0, 9, 2}, 1, 3, "c"},     // taps only in padding
      {16, 8, 1, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0}, 4, 9, "c"},    // 1 x 1 on strided columns
      {16, 8, 1, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, 9, "r"},    // 1 x 1 read in place
      {6, 4, 1, {1, 8}, {1, 1}, {1, 1}, {0, 0, 3, 4}, 1, 24, "c"},    // an up-sampling block
  };
  std::mt19937 rng(3);
  std::normal_distribution<float> d;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.cin) + "->" +
                 std::to_string(c.cout) + " kernel " + std::to_string(c.kernel.h) + "x" +
                 std::to_string(c.kernel.w));
    // The weight holds cout * (cin / groups) * kh * kw values, borrowed as cout rows.
    std::vector<float> w(c.cout * c.cin / c.groups * c.kernel.h * c.kernel.w), b(c.cout);
    for (float& v : w) v = d(rng);
    for (float& v : b) v = d(rng);
    Conv2dConfig cfg;
    cfg.in_channels = c.cin;
    cfg.out_channels = c.cout;
    cfg.groups = c.groups;
    cfg.kernel = c.kernel;
    cfg.stride = c.stride;
    cfg.dilation = c.dilation;
    const Conv2d layer = Conv2d::build(
        cfg, Conv2dParams{Tensor::borrow(w.data(), w.size(), {c.cout, w.size() / c.cout}),
                          Tensor::borrow(b.data(), b.size(), {c.cout})});
    const std::string l = c.layout;
    // The input (1, cin, h, w) as a view of a larger buffer.
    std::vector<float> buf(2 * c.cin * c.h * c.w);
    // buf is twice the dense size so every view below fits; for "c", the last element sits at (cin
    // - 1) * 2hw + (h - 1) * 2w + (w - 1) * 2.
    for (float& v : buf) v = d(rng);
    // "t" gives height stride 1 and width stride h; "c" doubles the channel, row and column
    // strides; the third layout keeps rows dense with channels 2 * h * w apart.
    const Tensor x = l == "t" ? Tensor::strided(buf.data(), buf.size(), 4, Dims{1, c.cin, c.h, c.w},
                                                Dims{0, c.h * c.w, 1, c.h})
                     : l == "c"
                         ? Tensor::strided(buf.data(), buf.size(), 4, Dims{1, c.cin, c.h, c.w},
                                           Dims{0, 2 * c.h * c.w, 2 * c.w, 2})
                         : Tensor::strided(buf.data(), buf.size(), 4, Dims{1, c.cin, c.h, c.w},
                                           Dims{0, 2 * c.h * c.w, c.w, 1});
    // One Arenas object serves both paths, so the padded copy and both outputs live in the same
    // arenas.
    Arenas arenas = storage->arenas();
    const Tensor ours = layer.forward_padded(x, c.pad, arenas);
    const Tensor padded = pad(x, c.pad.left, c.pad.right, c.pad.top, c.pad.bottom, arenas.stack);
    const Tensor ref = layer.forward(padded, arenas);
    ASSERT_TRUE(ours.same_dims(ref));
    // The shape comes from ours, which was just checked to match ref.
    const std::size_t dims[] = {ours.size(0), ours.size(1), ours.size(2), ours.size(3)};
    std::vector<float> a(ours.numel()), r(ref.numel());
    copy_into(ours, Tensor::borrow(a.data(), a.size(), dims));
    copy_into(ref, Tensor::borrow(r.data(), r.size(), dims));
    // Exact float equality: any difference in rounding or summation order fails.
    EXPECT_EQ(a, r);
  }
}

TEST_F(RavletLayers, Conv1dMatchesTorch) {
  const auto all = cases("conv1d");
  ASSERT_FALSE(all.empty());
  for (const std::string& c : all) {
    SCOPED_TRACE(c);
    const Array& w = need(c + "/weight");
    // The config is positional: total input channels, output channels, kernel, stride, padding,
    // dilation, groups, then the bias flag.
    const Array& a = need(c + "/args");  // stride, padding, dilation, groups
    Conv1dParams p{view(w), optional_view(c + "/bias")};
    const Conv1dConfig cfg{
        w.dims[1] * arg(a, 3), w.dims[0], w.dims[2], arg(a, 0), arg(a, 1), arg(a, 2), arg(a, 3),
        p.bias.has_value()};
    expect_close(Conv1d::build(cfg, p).forward(view(need(c + "/x")), storage->arenas()),
                 need(c + "/out"));
  }
}

TEST_F(RavletLayers, LinearMatchesTorch) {
  const auto all = cases("linear");
  ASSERT_FALSE(all.empty());
  for (const std::string& c : all) {
    SCOPED_TRACE(c);
    const Array& w = need(c + "/weight");
    LinearParams p{view(w), optional_view(c + "/bias")};
    // The weight is (out, in), so in_features comes from dims[1] and out_features from dims[0].
    const LinearConfig cfg{w.dims[1], w.dims[0], p.bias.has_value()};
    expect_close(Linear::build(cfg, p).forward(view(need(c + "/x")), storage->arenas()),
                 need(c + "/out"));
  }
}

TEST_F(RavletLayers, NormsMatchTorch) {
  const auto batch = cases("batchnorm");
  ASSERT_FALSE(batch.empty());
  for (const std::string& c : batch) {
    SCOPED_TRACE(c);
    const Array& g = need(c + "/weight");
    BatchNormParams p{view(g), view(need(c + "/bias")), view(need(c + "/mean")),
                      view(need(c + "/var"))};
    // The channel count is the number of scale values, and eps is 1e-5.
    const BatchNormConfig cfg{g.values.size(), 1e-5f};
    const Tensor x = view(need(c + "/x"));
    // args[0] == 1 selects BatchNorm1d; any other value selects BatchNorm2d.
    const Tensor y = arg(need(c + "/args"), 0) == 1
                         ? BatchNorm1d::build(cfg, p).forward(x, storage->arenas())
                         : BatchNorm2d::build(cfg, p).forward(x, storage->arenas());
    expect_close(y, need(c + "/out"));
  }
  const auto layer = cases("layernorm");
  ASSERT_FALSE(layer.empty());
  for (const std::string& c : layer) {
    SCOPED_TRACE(c);
    LayerNormParams p{optional_view(c + "/weight"), optional_view(c + "/bias")};
    const Tensor x = view(need(c + "/x"));
    // The normalized size is the last dimension of x, and the affine flag follows whether a weight
    // fixture exists.
    const LayerNormConfig cfg{x.size(-1), 1e-5f, p.weight.has_value()};
    expect_close(LayerNorm::build(cfg, p).forward(x, storage->arenas()), need(c + "/out"));
  }
}

// The sequence runs in `chunks` calls along time with the state in the persistent region, so
// the carried state is checked as well as the step.
TEST_F(RavletLayers, GruMatchesTorchAcrossCallsWithTheStateCarried) {
  const auto all = cases("gru");
  ASSERT_FALSE(all.empty());
  for (const std::string& c : all) {
    SCOPED_TRACE(c);
    const Array& a = need(c + "/args");  // layers, hidden, batch_first, chunks
    // args hold layers, hidden size, batch_first and chunks, in that order.
    const std::size_t layers = arg(a, 0), chunks = arg(a, 3);
    GruParams params;
    for (std::size_t l = 0; l < layers; ++l) {
      const std::string pre = c + "/" + std::to_string(l) + "/";
      // Per-layer fixtures are named "<case>/<layer>/weight_ih" and so on; biases are optional.
      params.layers[l] =
          GruLayerParams{view(need(pre + "weight_ih")), view(need(pre + "weight_hh")),
                         optional_view(pre + "bias_ih"), optional_view(pre + "bias_hh")};
    }
    const Tensor x = view(need(c + "/x"));
    GruConfig cfg;
    cfg.input_size = x.size(-1);
    cfg.hidden_size = arg(a, 1);
    cfg.num_layers = layers;
    // The bias flag is taken from layer 0 only.
    cfg.bias = params.layers[0]->bias_ih.has_value();
    cfg.batch_first = arg(a, 2) != 0;
    const Gru gru = Gru::build(cfg, params);
    const bool batched = x.ndim() == 3;
    // Time is dimension 1 only for batched batch_first input; a 2-D unbatched input has time
    // first.
    const std::size_t time_dim = batched && cfg.batch_first ? 1 : 0;
    const std::size_t steps = x.size(static_cast<std::int64_t>(time_dim));
    // Unbatched input passes 0 as the batch to make_state.
    const std::size_t batch = batched ? x.size(cfg.batch_first ? 0 : 1) : 0;
    // A separate storage gives the state its own persistent region, which outlives each forward's
    // arenas.
    ModelStorage s(1 << 16, 1 << 20, 1 << 20, 1);
    // The state is made once and passed by pointer to every chunk, so each call continues from
    // where the previous one stopped.
    const Tensor state = gru.make_state(s.persistent(), batch);
    const Array& ref = need(c + "/out");
    std::vector<float> out(ref.values.size());
    const Tensor out_view = Tensor::borrow(out.data(), out.size(), ref.dims);
    // Steps [t0, t1) along the time dimension of x and of the output.
    auto steps_of = [&](const Tensor& t, std::int64_t t0, std::int64_t t1) {
      if (t.ndim() == 2) return t.view({{t0, t1}, {}});
      return time_dim == 0 ? t.view({{t0, t1}, {}, {}}) : t.view({{}, {t0, t1}, {}});
    };
    for (std::size_t k = 0; k < chunks; ++k) {
      // Integer division splits the steps without gaps or overlap: 10 steps in 3 chunks give [0,
      // 3), [3, 6) and [6, 10).
      const auto t0 = static_cast<std::int64_t>(k * steps / chunks);
      const auto t1 = static_cast<std::int64_t>((k + 1) * steps / chunks);
      const Tensor part = gru.forward(steps_of(x, t0, t1), s.arenas(), &state);
      copy_into(part, steps_of(out_view, t0, t1));
    }
    expect_close(out_view, ref);
    // The final state is compared only after the last chunk.
    expect_close(state, need(c + "/state"));
  }
}

TEST_F(RavletLayers, PoolingMatchesTorchExactly) {
  const auto plain = cases("maxpool2d");
  ASSERT_FALSE(plain.empty());
  for (const std::string& c : plain) {
    SCOPED_TRACE(c);
    // Indices 0 and 1 are kernel, 2 and 3 stride, 4 and 5 padding, 6 and 7 dilation, and 8 is ceil
    // mode.
    const Array& a = need(c + "/args");  // kernel, stride, padding, dilation (h, w), ceil
    MaxPool2dConfig cfg;
    cfg.kernel = {arg(a, 0), arg(a, 1)};
    cfg.stride = {arg(a, 2), arg(a, 3)};
    cfg.padding = {arg(a, 4), arg(a, 5)};
    cfg.dilation = {arg(a, 6), arg(a, 7)};
    cfg.ceil_mode = arg(a, 8) != 0;
    // A tolerance of 0 demands exact equality, since max pooling only selects values.
    expect_close(MaxPool2d::build(cfg).forward(view(need(c + "/x")), storage->arenas()),
                 need(c + "/out"), 0.0f);
  }
  const auto adaptive = cases("adaptive_maxpool2d");
  ASSERT_FALSE(adaptive.empty());
  for (const std::string& c : adaptive) {
    SCOPED_TRACE(c);
    const Array& a = need(c + "/args");
    // The two args give the output height and width.
    const AdaptiveMaxPool2dConfig cfg{Size2{arg(a, 0), arg(a, 1)}};
    expect_close(AdaptiveMaxPool2d::build(cfg).forward(view(need(c + "/x")), storage->arenas()),
                 need(c + "/out"), 0.0f);
  }
}

}  // namespace
}  // namespace ravlet
