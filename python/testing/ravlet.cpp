// Test hooks that run single inference layers on NumPy arrays, so pytest can compare them
// with the reference framework. Arrays come in through the buffer protocol (float32, C order);
// results go back as (bytes, shape) for the test to wrap. Test builds only.

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "hooks.h"
#include "ravlet/kernels.h"
#include "ravlet/layers.h"
#include "ravlet/ops.h"

namespace zor::py {
namespace {

// Generous arenas for one hook call; the layers check every size against them.
constexpr std::size_t kRegionBytes = std::size_t{4} << 20;

// Keeps a buffer view alive for as long as the tensor borrowed from it; copying is deleted because
// two copies would release the same view twice.
class Array {
 public:
  Array() = default;
  // Only a view actually acquired is released; a failed GetBuffer leaves held_ false.
  ~Array() {
    if (held_) PyBuffer_Release(&view_);
  }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // Accepts a C-contiguous float32 buffer of 1 to 4 dimensions.
  bool load(PyObject* obj, const char* name) {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
    // Set before the format check, so an array rejected for its type or rank still has its view
    // released by the destructor.
    held_ = true;
    if (view_.format == nullptr || std::strcmp(view_.format, "f") != 0 || view_.ndim < 1 ||
        view_.ndim > 4) {
      PyErr_Format(PyExc_TypeError, "%s: expected a float32 array of 1 to 4 dimensions", name);
      return false;
    }
    // Dimensions come from the buffer's shape and the element count from its byte length, e.g.
    // shape (2, 3) with len 24 gives 6 elements.
    std::vector<std::size_t> dims(view_.shape, view_.shape + view_.ndim);
    tensor_ = ravlet::Tensor::borrow(static_cast<const float*>(view_.buf),
                                     static_cast<std::size_t>(view_.len) / sizeof(float), dims);
    return true;
  }
  const ravlet::Tensor& tensor() const { return tensor_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  ravlet::Tensor tensor_;
};

// Loads an optional array (None gives nullopt) into `store` and returns its view.
bool load_optional(PyObject* obj, const char* name, Array& store,
                   std::optional<ravlet::Tensor>* out) {
  // None leaves both *out and store untouched, so the optional stays empty and no view is held.
  if (obj == Py_None) return true;
  if (!store.load(obj, name)) return false;
  *out = store.tensor().view();
  return true;
}

// Allocates an uninitialised bytes object of numel * 4 bytes and copies the tensor into it through
// a borrowed tensor over that storage.
PyObject* result(const ravlet::Tensor& t) {
  Ref bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(t.numel() * sizeof(float))));
  if (!bytes) return nullptr;
  auto* dst = reinterpret_cast<float*>(PyBytes_AS_STRING(bytes.get()));
  // The shape array has four slots and the code reads its trailing ndim entries as the real
  // dimensions; for a 2-D tensor that is slots 2 and 3.
  ravlet::copy_into(t, ravlet::Tensor::borrow(dst, t.numel(),
                                              std::span<const std::size_t>(
                                                  t.shape().data() + 4 - t.ndim(), t.ndim())));
  Ref shape(PyTuple_New(static_cast<Py_ssize_t>(t.ndim())));
  if (!shape) return nullptr;
  for (std::size_t d = 0; d < t.ndim(); ++d) {
    PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(d),
                     PyLong_FromSize_t(t.size(static_cast<std::int64_t>(d))));
  }
  // PyTuple_Pack takes its own references, so the Refs can release theirs.
  return PyTuple_Pack(2, bytes.get(), shape.get());
}

// Every hook call builds fresh arenas of kRegionBytes each, so no state carries over between
// calls.
std::unique_ptr<ravlet::ModelStorage> storage() {
  return std::make_unique<ravlet::ModelStorage>(kRegionBytes, kRegionBytes, kRegionBytes, 1);
}

PyObject* hook_linear(PyObject*, PyObject* args) {
  PyObject *xo, *wo, *bo;
  if (!PyArg_ParseTuple(args, "OOO:ravlet_linear", &xo, &wo, &bo)) return nullptr;
  Array x, w, b;
  ravlet::LinearParams p;
  // Loads run left to right and stop at the first failure, whose exception is returned; Arrays
  // already loaded release their views on return.
  if (!x.load(xo, "x") || !w.load(wo, "weight") || !load_optional(bo, "bias", b, &p.bias)) {
    return nullptr;
  }
  p.weight = w.tensor().view();
  // The weight is read as (out, in): a weight of shape (8, 16) gives 16 input and 8 output
  // features, and the bias flag follows whether a bias was given.
  ravlet::LinearConfig c{w.tensor().size(1), w.tensor().size(0), p.bias.has_value()};
  auto s = storage();
  ravlet::Linear layer = ravlet::Linear::build(c, p);
  return result(layer.forward(x.tensor(), s->arenas()));
}

// ravlet_conv(x, weight, bias, stride, padding, dilation, groups, algorithm): a 3-D weight
// selects the 1-D layer (stride etc. then use their second element).
PyObject* hook_conv(PyObject*, PyObject* args) {
  PyObject *xo, *wo, *bo;
  Py_ssize_t sh, sw, ph, pw, dh, dw, groups;
  int algorithm;
  // Stride, padding and dilation each arrive as a pair of integers, the algorithm as a plain int.
  if (!PyArg_ParseTuple(args, "OOO(nn)(nn)(nn)ni:ravlet_conv", &xo, &wo, &bo, &sh, &sw, &ph, &pw,
                        &dh, &dw, &groups, &algorithm)) {
    return nullptr;
  }
  Array x, w, b;
  ravlet::Conv2dParams p;
  if (!x.load(xo, "x") || !w.load(wo, "weight") || !load_optional(bo, "bias", b, &p.bias)) {
    return nullptr;
  }
  p.weight = w.tensor().view();
  const ravlet::Tensor& wt = w.tensor();
  const auto g = static_cast<std::size_t>(groups);
  auto s = storage();
  // A 3-D weight (out, in/groups, kernel) picks Conv1d with the second element of each pair;
  // weight (16, 4, 3) with groups 2 gives 8 input channels, 16 output channels and kernel 3.
  if (wt.ndim() == 3) {
    ravlet::Conv1dConfig c{wt.size(1) * g,
                           wt.size(0),
                           wt.size(2),
                           static_cast<std::size_t>(sw),
                           static_cast<std::size_t>(pw),
                           static_cast<std::size_t>(dw),
                           g,
                           p.bias.has_value()};
    return result(ravlet::Conv1d::build(c, p).forward(x.tensor(), s->arenas()));
  }
  // Otherwise the weight is read as 4-D (out, in/groups, kh, kw), and the algorithm integer is
  // cast straight to the enum.
  ravlet::Conv2dConfig c;
  c.in_channels = wt.size(1) * g;
  c.out_channels = wt.size(0);
  c.kernel = {wt.size(2), wt.size(3)};
  c.stride = {static_cast<std::size_t>(sh), static_cast<std::size_t>(sw)};
  c.padding = {static_cast<std::size_t>(ph), static_cast<std::size_t>(pw)};
  c.dilation = {static_cast<std::size_t>(dh), static_cast<std::size_t>(dw)};
  c.groups = g;
  c.bias = p.bias.has_value();
  c.algorithm = static_cast<ravlet::ConvAlgorithm>(algorithm);
  ravlet::Conv2d layer = ravlet::Conv2d::build(c, p);
  return result(layer.forward(x.tensor(), s->arenas()));
}

PyObject* hook_batchnorm(PyObject*, PyObject* args) {
  PyObject *xo, *go, *bo, *mo, *vo;
  float eps;
  int spatial;
  if (!PyArg_ParseTuple(args, "OOOOOfi:ravlet_batchnorm", &xo, &go, &bo, &mo, &vo, &eps,
                        &spatial)) {
    return nullptr;
  }
  Array x, g, b, m, v;
  if (!x.load(xo, "x") || !g.load(go, "weight") || !b.load(bo, "bias") ||
      !m.load(mo, "running_mean") || !v.load(vo, "running_var")) {
    return nullptr;
  }
  // All four tensors are required here, unlike the optional bias of the other layers.
  ravlet::BatchNormParams p{g.tensor().view(), b.tensor().view(), m.tensor().view(),
                            v.tensor().view()};
  // The feature count is the weight's element count.
  ravlet::BatchNormConfig c{g.tensor().numel(), eps};
  auto s = storage();
  // spatial 1 selects the 1-D layer; every other value selects the 2-D layer.
  if (spatial == 1)
    return result(ravlet::BatchNorm1d::build(c, p).forward(x.tensor(), s->arenas()));
  return result(ravlet::BatchNorm2d::build(c, p).forward(x.tensor(), s->arenas()));
}

PyObject* hook_layernorm(PyObject*, PyObject* args) {
  PyObject *xo, *wo, *bo;
  float eps;
  if (!PyArg_ParseTuple(args, "OOOf:ravlet_layernorm", &xo, &wo, &bo, &eps)) return nullptr;
  Array x, w, b;
  ravlet::LayerNormParams p;
  if (!x.load(xo, "x") || !load_optional(wo, "weight", w, &p.weight) ||
      !load_optional(bo, "bias", b, &p.bias)) {
    return nullptr;
  }
  // The normalised size is x's last dimension; the config's flag follows only whether a weight was
  // given, independent of the bias.
  ravlet::LayerNormConfig c{x.tensor().size(-1), eps, p.weight.has_value()};
  auto s = storage();
  return result(ravlet::LayerNorm::build(c, p).forward(x.tensor(), s->arenas()));
}

// ravlet_gru(x, layers, hidden, batch_first, chunks): layers is a sequence of
// (w_ih, w_hh, b_ih | None, b_hh | None). The sequence runs in `chunks` calls along time with
// the state kept in the persistent region between them; returns (output, final state).
PyObject* hook_gru(PyObject*, PyObject* args) {
  PyObject *xo, *layers_obj;
  Py_ssize_t hidden, chunks;
  int batch_first;
  if (!PyArg_ParseTuple(args, "OOnpn:ravlet_gru", &xo, &layers_obj, &hidden, &batch_first,
                        &chunks)) {
    return nullptr;
  }
  Array x;
  if (!x.load(xo, "x")) return nullptr;
  Ref layers(PySequence_Fast(layers_obj, "layers must be a sequence"));
  if (!layers) return nullptr;
  const Py_ssize_t L = PySequence_Fast_GET_SIZE(layers.get());
  // Rejected before any layer is parsed, since the fixed arrays below hold at most four layers.
  if (L < 1 || L > 4 || chunks < 1) {
    PyErr_SetString(PyExc_ValueError, "1 to 4 layers and at least one chunk");
    return nullptr;
  }
  // One Array per weight and bias of each layer keeps every buffer borrowed until the function
  // returns, as the layer views point into them.
  Array arrays[4][4];
  ravlet::GruParams params;
  bool bias = true;
  for (Py_ssize_t l = 0; l < L; ++l) {
    PyObject *wi, *wh, *bi, *bh;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(layers.get(), l), "OOOO", &wi, &wh, &bi, &bh)) {
      return nullptr;
    }
    ravlet::GruLayerParams p;
    if (!arrays[l][0].load(wi, "w_ih") || !arrays[l][1].load(wh, "w_hh") ||
        !load_optional(bi, "b_ih", arrays[l][2], &p.bias_ih) ||
        !load_optional(bh, "b_hh", arrays[l][3], &p.bias_hh)) {
      return nullptr;
    }
    p.weight_ih = arrays[l][0].tensor().view();
    p.weight_hh = arrays[l][1].tensor().view();
    // The bias flag stays true only if every layer supplied b_ih; b_hh does not affect it.
    bias = bias && p.bias_ih.has_value();
    params.layers[l] = std::move(p);
  }
  const ravlet::Tensor& xt = x.tensor();
  ravlet::GruConfig c{xt.size(-1), static_cast<std::size_t>(hidden), static_cast<std::size_t>(L),
                      bias, batch_first != 0};
  ravlet::Gru gru = ravlet::Gru::build(c, params);
  auto s = storage();
  const bool batched = xt.ndim() == 3;
  // A 2-D input is unbatched and gets batch 0; for 3-D input, batch_first (2, 10, 5) gives batch
  // 2, time dimension 1 and T 10.
  const std::size_t batch = batched ? (c.batch_first ? xt.size(0) : xt.size(1)) : 0;
  const std::int64_t tdim = batched && c.batch_first ? 1 : 0;
  ravlet::Tensor state = gru.make_state(s->persistent(), batch);
  ravlet::Dims out_dims = xt.shape();
  // Output has x's shape with the last dimension replaced by the hidden size.
  out_dims[3] = c.hidden_size;
  ravlet::Tensor out = ravlet::Tensor::owned(
      std::span<const std::size_t>(out_dims.data() + 4 - xt.ndim(), xt.ndim()));
  const std::size_t T = xt.size(tdim);
  for (std::size_t k = 0; k < static_cast<std::size_t>(chunks); ++k) {
    // Integer split of T into chunks: T 10 in 3 chunks gives [0,3), [3,6), [6,10); with more
    // chunks than steps some ranges are empty and are skipped.
    const auto t0 = static_cast<std::int64_t>(T * k / chunks);
    const auto t1 = static_cast<std::int64_t>(T * (k + 1) / chunks);
    if (t0 == t1) continue;
    auto slice = [&](const ravlet::Tensor& t) {
      return tdim == 0 ? t.view({ravlet::Range{t0, t1}})
                       : t.view({ravlet::Range{}, ravlet::Range{t0, t1}});
    };
    // State is updated in place through the pointer, so each chunk continues from where the
    // previous one ended.
    ravlet::Tensor y = gru.forward(slice(xt), s->arenas(), &state);
    ravlet::copy_into(y, slice(out));
  }
  // The second result is the final state after the last chunk.
  Ref a(result(out));
  Ref b(result(state));
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

PyObject* hook_maxpool2d(PyObject*, PyObject* args) {
  PyObject* xo;
  Py_ssize_t kh, kw, sh, sw, ph, pw, dh, dw;
  int ceil_mode;
  if (!PyArg_ParseTuple(args, "O(nn)(nn)(nn)(nn)p:ravlet_maxpool2d", &xo, &kh, &kw, &sh, &sw, &ph,
                        &pw, &dh, &dw, &ceil_mode)) {
    return nullptr;
  }
  Array x;
  if (!x.load(xo, "x")) return nullptr;
  // Narrowing helper that casts each parsed size to std::size_t.
  auto z = [](Py_ssize_t v) { return static_cast<std::size_t>(v); };
  ravlet::MaxPool2dConfig c{
      {z(kh), z(kw)}, {z(sh), z(sw)}, {z(ph), z(pw)}, {z(dh), z(dw)}, ceil_mode != 0};
  auto s = storage();
  return result(ravlet::MaxPool2d::build(c).forward(x.tensor(), s->arenas()));
}

PyObject* hook_adaptive_maxpool2d(PyObject*, PyObject* args) {
  PyObject* xo;
  Py_ssize_t oh, ow;
  if (!PyArg_ParseTuple(args, "O(nn):ravlet_adaptive_maxpool2d", &xo, &oh, &ow)) return nullptr;
  Array x;
  if (!x.load(xo, "x")) return nullptr;
  // Takes the target output height and width; kernel and stride are left to the layer.
  ravlet::AdaptiveMaxPool2dConfig c{{static_cast<std::size_t>(oh), static_cast<std::size_t>(ow)}};
  auto s = storage();
  return result(ravlet::AdaptiveMaxPool2d::build(c).forward(x.tensor(), s->arenas()));
}

// ravlet_elementwise(x, op): op is an activation index (0-6) or -1 for softmax over the last
// dimension. Works on a copy.
PyObject* hook_elementwise(PyObject*, PyObject* args) {
  PyObject* xo;
  int op;
  if (!PyArg_ParseTuple(args, "Oi:ravlet_elementwise", &xo, &op)) return nullptr;
  Array x;
  if (!x.load(xo, "x")) return nullptr;
  // Index 1 is rejected as well as anything outside -1 to 6.
  if (op < -1 || op > 6 || op == 1) {
    PyErr_Format(PyExc_ValueError, "op %d is not an activation index or -1", op);
    return nullptr;
  }
  const ravlet::Tensor& xt = x.tensor();
  // The copy means the activation runs in place on owned memory, never on the caller's buffer.
  ravlet::Tensor y = ravlet::Tensor::owned(
      std::span<const std::size_t>(xt.shape().data() + 4 - xt.ndim(), xt.ndim()));
  ravlet::copy_into(xt, y);
  if (op == -1) {
    ravlet::softmax(y);
  } else {
    ravlet::apply_activation(y, static_cast<ravlet::Activation>(op));
  }
  return result(y);
}

// Reports the name of the instruction set of the kernel set in use, as a Python string.
PyObject* hook_isa(PyObject*, PyObject*) {
  return PyUnicode_FromString(ravlet::isa_name(ravlet::kernels().isa));
}

// Null-terminated like every hooks table; METH_VARARGS hooks receive their arguments as one tuple
// for PyArg_ParseTuple.
PyMethodDef kRavletHooks[] = {
    {"ravlet_linear", hook_linear, METH_VARARGS, "ravlet_linear(x, weight, bias)\n--\n\n"},
    {"ravlet_conv", hook_conv, METH_VARARGS,
     "ravlet_conv(x, weight, bias, stride, padding, dilation, groups, algorithm)\n--\n\n"},
    {"ravlet_batchnorm", hook_batchnorm, METH_VARARGS,
     "ravlet_batchnorm(x, weight, bias, running_mean, running_var, eps, spatial_dims)\n--\n\n"},
    {"ravlet_layernorm", hook_layernorm, METH_VARARGS,
     "ravlet_layernorm(x, weight, bias, eps)\n--\n\n"},
    {"ravlet_gru", hook_gru, METH_VARARGS,
     "ravlet_gru(x, layers, hidden, batch_first, chunks)\n--\n\n"},
    {"ravlet_maxpool2d", hook_maxpool2d, METH_VARARGS,
     "ravlet_maxpool2d(x, kernel, stride, padding, dilation, ceil_mode)\n--\n\n"},
    {"ravlet_adaptive_maxpool2d", hook_adaptive_maxpool2d, METH_VARARGS,
     "ravlet_adaptive_maxpool2d(x, output)\n--\n\n"},
    {"ravlet_elementwise", hook_elementwise, METH_VARARGS, "ravlet_elementwise(x, op)\n--\n\n"},
    {"ravlet_isa", hook_isa, METH_NOARGS, "ravlet_isa()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Adds these hooks to the registry that testing_exec binds at import.
ZOR_REGISTER_TESTING_HOOKS(kRavletHooks);

}  // namespace
}  // namespace zor::py
