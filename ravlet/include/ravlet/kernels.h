#pragma once

// The numeric kernels behind matmul, the depthwise convolution and the recurrent gates, in one
// variant per instruction set. The variant is chosen once per process from what the CPU and
// the OS support; tests and benchmarks may ask for a specific variant.
//
// Weight operands are only guaranteed 4-byte aligned: no kernel assumes more of any operand.

#include <cstddef>
#include <cstdint>

namespace ravlet {

enum class Isa : std::uint8_t { kPortable = 0, kAvx2 = 1, kAvx512 = 2 };
inline constexpr int kIsaCount = 3;
const char* isa_name(Isa isa) noexcept;

// c[i*rsc + j] (= or +=) sum_p a[i*rsa + p*csa] * b[p*rsb + j*csb], for i < m, j < n, p < k.
// Strides are signed element counts. With accumulate false c is overwritten, never read.
// Never allocates, never locks.
using GemmFn = void (*)(std::size_t m, std::size_t n, std::size_t k, const float* a,
                        std::ptrdiff_t rsa, std::ptrdiff_t csa, const float* b, std::ptrdiff_t rsb,
                        std::ptrdiff_t csb, float* c, std::ptrdiff_t rsc, bool accumulate);

// A weight operand re-laid once (at model load) in the panel layout of gemm_packed, so that no
// call packs it: B is k x n, element (p, j) at b[p * rsb + j * csb]. The layout is the
// variant's own; a packed weight serves only the table that packed it.
using PackedSizeFn = std::size_t (*)(std::size_t n, std::size_t k);
using PackBFn = void (*)(std::size_t n, std::size_t k, const float* b, std::ptrdiff_t rsb,
                         std::ptrdiff_t csb, float* packed);
// As GemmFn with B given packed (packed_size(n, k) floats written by pack_b).
using GemmPackedFn = void (*)(std::size_t m, std::size_t n, std::size_t k, const float* a,
                              std::ptrdiff_t rsa, std::ptrdiff_t csa, const float* packed, float* c,
                              std::ptrdiff_t rsc, bool accumulate);

// As GemmPackedFn, overwriting c with the product plus bias[j] in every column j (a linear
// layer's bias); bias may be null. c is never read.
using GemmPackedBiasFn = void (*)(std::size_t m, std::size_t n, std::size_t k, const float* a,
                                  std::ptrdiff_t rsa, std::ptrdiff_t csa, const float* packed,
                                  float* c, std::ptrdiff_t rsc, const float* bias);

// c[i*rsc + j] = f(bias[i] + sum_p a[i*rsa + p*csa] * b[p*rsb + j*csb]), f the identity or,
// with relu, max(0, .): a layer's bias and activation applied as the sums are stored. bias may
// be null. c is never read.
using GemmBiasActFn = void (*)(std::size_t m, std::size_t n, std::size_t k, const float* a,
                               std::ptrdiff_t rsa, std::ptrdiff_t csa, const float* b,
                               std::ptrdiff_t rsb, std::ptrdiff_t csb, float* c, std::ptrdiff_t rsc,
                               const float* bias, bool relu);

// Depthwise 3 x 3 convolution of channels [c_begin, c_end): one filter per channel.
struct Depthwise3x3Args {
  const float* input;   // (C, H, W) contiguous
  const float* weight;  // (C, 1, 3, 3) contiguous
  const float* bias;    // C or null
  float* output;        // (C, Hout, Wout) contiguous
  std::size_t height, width, out_height, out_width;
  std::size_t stride_h, stride_w, pad_h, pad_w, dilation_h, dilation_w;
};
using Depthwise3x3Fn = void (*)(const Depthwise3x3Args& args, std::size_t c_begin,
                                std::size_t c_end);

// One recurrent step for `rows` sequences of `hidden` units: per sequence, gi and gh hold the
// input and hidden products with their biases, rows [r; z; n] (3 * hidden floats, sequence
// after sequence); h (hidden floats per sequence) is updated in place:
//   r = sigmoid(gi_r + gh_r), z = sigmoid(gi_z + gh_z), n = tanh(gi_n + r * gh_n),
//   h = (h - n) * z + n.
using GruGatesFn = void (*)(const float* gi, const float* gh, float* h, std::size_t hidden,
                            std::size_t rows);

// Winograd F(2, 3) along a row (see Conv2d): the input transform of `tiles` tiles of a row of
// `width` floats read from `left` positions before its start (zero outside the row): tile t
// takes d_j = row[2t - left + j], j < 4, and writes d0 - d2, d1 + d2, d2 - d1, d1 - d3 to
// v[t], v[plane + t], v[2 plane + t], v[3 plane + t].
using WinogradInputFn = void (*)(const float* row, std::ptrdiff_t left, std::size_t width,
                                 std::size_t tiles, float* v, std::size_t plane);
// The output transform of `count` tiles from the four products m0..m3 (m[q plane + i]):
// y[2i] = f(m0 + m1 + m2 + bias), y[2i + 1] = f(m1 - m2 - m3 + bias), f max(0, .) with relu.
using WinogradOutputFn = void (*)(const float* m, std::size_t plane, std::size_t count, float bias,
                                  bool relu, float* y);

// The same for F(4, 3): tile t takes d_j = row[4t - left + j], j < 6, and writes six planes,
// B^T d with the rows (4, 0, -5, 0, 1, 0), (0, -4, -4, 1, 1, 0), (0, 4, -4, -1, 1, 0),
// (0, -2, -1, 2, 1, 0), (0, 2, -1, -2, 1, 0), (0, 4, 0, -5, 0, 1); the output transform
// takes six products per tile to four outputs, A^T m with the rows (1, 1, 1, 1, 1, 0),
// (0, 1, -1, 2, -2, 0), (0, 1, 1, 4, 4, 0), (0, 1, -1, 8, -8, 1), at y[4i + j].
using Winograd4InputFn = WinogradInputFn;
using Winograd4OutputFn = WinogradOutputFn;

// In-place elementwise functions over a contiguous array.
using UnaryFn = void (*)(float* x, std::size_t n);

struct KernelTable {
  Isa isa;
  GemmFn gemm;
  Depthwise3x3Fn depthwise3x3;
  GruGatesFn gru_gates;
  UnaryFn exp;
  UnaryFn sigmoid;
  UnaryFn tanh;
  UnaryFn silu;
  PackedSizeFn packed_size;
  PackBFn pack_b;
  GemmPackedFn gemm_packed;
  GemmBiasActFn gemm_bias_act;
  GemmPackedBiasFn gemm_packed_bias;
  WinogradInputFn winograd_input;
  WinogradOutputFn winograd_output;
  Winograd4InputFn winograd4_input;
  Winograd4OutputFn winograd4_output;
};

// The variant for this process, chosen on first use (thread-safe, no allocation afterwards):
// the best this CPU runs, capped by the environment variable ZOR_RAVLET_MAX_ISA if set.
const KernelTable& kernels() noexcept;
// The cap a ZOR_RAVLET_MAX_ISA value puts on kernels(): the variant it names ("portable",
// "avx2", "avx512"), or no cap (kAvx512) for null or any other text.
Isa max_isa_from_environment(const char* value) noexcept;
// The best instruction set the CPU and the OS support.
Isa detect_isa() noexcept;
// A specific variant, or null when this CPU cannot run it.
const KernelTable* kernels_for(Isa isa) noexcept;

}  // namespace ravlet
