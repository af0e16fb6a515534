#pragma once

// A minimal vector abstraction, one definition per instruction set. A kernel source defines
// exactly one of RAVLET_SIMD_AVX512, RAVLET_SIMD_AVX2, RAVLET_SIMD_PORTABLE before including
// this file. Everything lives in an anonymous namespace and nothing from the standard library
// is instantiated here: inline code compiled with different target flags must never be merged
// across translation units by the linker.

#include <cstddef>
#include <cstdint>

#if defined(RAVLET_SIMD_AVX512)
#if !defined(__AVX512F__) || !defined(__FMA__)
#error "this file must be compiled with AVX-512F and FMA enabled"
#endif
#include <immintrin.h>

namespace {
struct V {
  __m512 v;
};
constexpr std::ptrdiff_t kW = 16;
inline __mmask16 tail_mask(std::ptrdiff_t n) { return static_cast<__mmask16>((1u << n) - 1u); }
inline V vzero() { return {_mm512_setzero_ps()}; }
inline V vset1(float x) { return {_mm512_set1_ps(x)}; }
inline V vload(const float* p) { return {_mm512_loadu_ps(p)}; }
inline void vstore(float* p, V a) { _mm512_storeu_ps(p, a.v); }
inline V vload_n(const float* p, std::ptrdiff_t n) {
  return {_mm512_maskz_loadu_ps(tail_mask(n), p)};
}
inline void vstore_n(float* p, V a, std::ptrdiff_t n) {
  _mm512_mask_storeu_ps(p, tail_mask(n), a.v);
}
inline V vfmadd(V a, V b, V c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
inline V vadd(V a, V b) { return {_mm512_add_ps(a.v, b.v)}; }
inline V vsub(V a, V b) { return {_mm512_sub_ps(a.v, b.v)}; }
inline V vmul(V a, V b) { return {_mm512_mul_ps(a.v, b.v)}; }
inline V vdiv(V a, V b) { return {_mm512_div_ps(a.v, b.v)}; }
inline V vmax(V a, V b) { return {_mm512_max_ps(a.v, b.v)}; }
inline V vmin(V a, V b) { return {_mm512_min_ps(a.v, b.v)}; }
inline V vabs(V a) { return {_mm512_abs_ps(a.v)}; }
inline float vhsum(V a) { return _mm512_reduce_add_ps(a.v); }
// Lane t of the result is the sum of x[t]'s lanes, for kW vectors x: pairwise sums within
// 128-bit lanes, then across them: about a third of the instructions of sixteen reductions.
inline __m512 hadd_lanes(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}
inline __m512 hadd_blocks(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}
inline V vhsum_many(const V* x) {
  __m512 q[4];
  for (int g = 0; g < 4; ++g) {
    q[g] = hadd_lanes(hadd_lanes(x[4 * g].v, x[4 * g + 1].v),
                      hadd_lanes(x[4 * g + 2].v, x[4 * g + 3].v));
  }
  return {hadd_blocks(hadd_blocks(q[0], q[1]), hadd_blocks(q[2], q[3]))};
}
inline V vround(V a) {
  return {_mm512_roundscale_ps(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
}
// 2^k for integral k in [-126, 127].
inline V vpow2i(V k) {
  __m512i e = _mm512_add_epi32(_mm512_cvtps_epi32(k.v), _mm512_set1_epi32(127));
  return {_mm512_castsi512_ps(_mm512_slli_epi32(e, 23))};
}
// a < b ? x : y, lane by lane.
inline V vselect_lt(V a, V b, V x, V y) {
  return {_mm512_mask_blend_ps(_mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ), y.v, x.v)};
}
// The even and the odd elements of the 2 kW floats a, b.
inline void vdeinterleave(V a, V b, V& even, V& odd) {
  const __m512i ie = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i io = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  even = {_mm512_permutex2var_ps(a.v, ie, b.v)};
  odd = {_mm512_permutex2var_ps(a.v, io, b.v)};
}
// e0 o0 e1 o1 ...: the first kW in lo, the rest in hi.
inline void vinterleave(V e, V o, V& lo, V& hi) {
  const __m512i il = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i ih =
      _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  lo = {_mm512_permutex2var_ps(e.v, il, o.v)};
  hi = {_mm512_permutex2var_ps(e.v, ih, o.v)};
}
}  // namespace

#elif defined(RAVLET_SIMD_AVX2)
#if !defined(__AVX2__) || !defined(__FMA__)
#error "this file must be compiled with AVX2 and FMA enabled"
#endif
#include <immintrin.h>

namespace {
struct V {
  __m256 v;
};
constexpr std::ptrdiff_t kW = 8;
alignas(64) constexpr std::int32_t kMaskTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                     0,  0,  0,  0,  0,  0,  0,  0};
inline __m256i tail_mask(std::ptrdiff_t n) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + 8 - n));
}
inline V vzero() { return {_mm256_setzero_ps()}; }
inline V vset1(float x) { return {_mm256_set1_ps(x)}; }
inline V vload(const float* p) { return {_mm256_loadu_ps(p)}; }
inline void vstore(float* p, V a) { _mm256_storeu_ps(p, a.v); }
inline V vload_n(const float* p, std::ptrdiff_t n) { return {_mm256_maskload_ps(p, tail_mask(n))}; }
inline void vstore_n(float* p, V a, std::ptrdiff_t n) { _mm256_maskstore_ps(p, tail_mask(n), a.v); }
inline V vfmadd(V a, V b, V c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
inline V vadd(V a, V b) { return {_mm256_add_ps(a.v, b.v)}; }
inline V vsub(V a, V b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline V vmul(V a, V b) { return {_mm256_mul_ps(a.v, b.v)}; }
inline V vdiv(V a, V b) { return {_mm256_div_ps(a.v, b.v)}; }
inline V vmax(V a, V b) { return {_mm256_max_ps(a.v, b.v)}; }
inline V vmin(V a, V b) { return {_mm256_min_ps(a.v, b.v)}; }
inline V vabs(V a) {
  return {_mm256_and_ps(a.v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)))};
}
inline float vhsum(V a) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(a.v), _mm256_extractf128_ps(a.v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}
// Lane t of the result is the sum of x[t]'s lanes, for kW vectors x.
inline V vhsum_many(const V* x) {
  const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(x[0].v, x[1].v), _mm256_hadd_ps(x[2].v, x[3].v));
  const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(x[4].v, x[5].v), _mm256_hadd_ps(x[6].v, x[7].v));
  return {_mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31))};
}
inline V vround(V a) {
  return {_mm256_round_ps(a.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
}
inline V vpow2i(V k) {
  __m256i e = _mm256_add_epi32(_mm256_cvtps_epi32(k.v), _mm256_set1_epi32(127));
  return {_mm256_castsi256_ps(_mm256_slli_epi32(e, 23))};
}
inline V vselect_lt(V a, V b, V x, V y) {
  return {_mm256_blendv_ps(y.v, x.v, _mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ))};
}
inline void vdeinterleave(V a, V b, V& even, V& odd) {
  // Within 128-bit lanes first (a0 a2 b0 b2 | a4 a6 b4 b6), then the 64-bit pairs in order.
  const __m256 e = _mm256_shuffle_ps(a.v, b.v, _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 o = _mm256_shuffle_ps(a.v, b.v, _MM_SHUFFLE(3, 1, 3, 1));
  even = {_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0)))};
  odd = {_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0)))};
}
inline void vinterleave(V e, V o, V& lo, V& hi) {
  const __m256 l = _mm256_unpacklo_ps(e.v, o.v);  // e0 o0 e1 o1 | e4 o4 e5 o5
  const __m256 h = _mm256_unpackhi_ps(e.v, o.v);  // e2 o2 e3 o3 | e6 o6 e7 o7
  lo = {_mm256_permute2f128_ps(l, h, 0x20)};
  hi = {_mm256_permute2f128_ps(l, h, 0x31)};
}
}  // namespace

#elif defined(RAVLET_SIMD_PORTABLE)

// Four lanes in the compiler's generic vector type: arithmetic maps to whatever vector unit
// the baseline target has (SSE2 on x86-64, the one architecture the engine builds for).
// A struct of four floats relied on the auto-vectoriser, which gave up on the larger tiles.
namespace {
constexpr std::ptrdiff_t kW = 4;
typedef float F4 __attribute__((vector_size(4 * sizeof(float))));
struct V {
  F4 v;
};
#define RAVLET_LANES(expr)                               \
  V r;                                                   \
  for (std::ptrdiff_t l = 0; l < kW; ++l) r.v[l] = expr; \
  return r
inline V vzero() { return {F4{0.0f, 0.0f, 0.0f, 0.0f}}; }
inline V vset1(float x) { return {F4{x, x, x, x}}; }
inline V vload(const float* p) {
  V r;
  __builtin_memcpy(&r.v, p, sizeof r.v);
  return r;
}
inline void vstore(float* p, V a) { __builtin_memcpy(p, &a.v, sizeof a.v); }
inline V vload_n(const float* p, std::ptrdiff_t n) { RAVLET_LANES(l < n ? p[l] : 0.0f); }
inline void vstore_n(float* p, V a, std::ptrdiff_t n) {
  for (std::ptrdiff_t l = 0; l < n; ++l) p[l] = a.v[l];
}
inline V vfmadd(V a, V b, V c) { return {a.v * b.v + c.v}; }
inline V vadd(V a, V b) { return {a.v + b.v}; }
inline V vsub(V a, V b) { return {a.v - b.v}; }
inline V vmul(V a, V b) { return {a.v * b.v}; }
inline V vdiv(V a, V b) { return {a.v / b.v}; }
inline V vmax(V a, V b) { return {a.v > b.v ? a.v : b.v}; }
inline V vmin(V a, V b) { return {a.v < b.v ? a.v : b.v}; }
inline V vabs(V a) { RAVLET_LANES(__builtin_fabsf(a.v[l])); }
inline float vhsum(V a) { return (a.v[0] + a.v[2]) + (a.v[1] + a.v[3]); }
inline V vhsum_many(const V* x) { RAVLET_LANES(vhsum(x[l])); }
inline V vround(V a) { RAVLET_LANES(__builtin_rintf(a.v[l])); }
inline float pow2i_lane(float k) {
  std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(k) + 127) << 23;
  float f;
  __builtin_memcpy(&f, &bits, sizeof f);
  return f;
}
inline V vpow2i(V k) { RAVLET_LANES(pow2i_lane(k.v[l])); }
inline V vselect_lt(V a, V b, V x, V y) { return {a.v < b.v ? x.v : y.v}; }
inline void vdeinterleave(V a, V b, V& even, V& odd) {
  even = {F4{a.v[0], a.v[2], b.v[0], b.v[2]}};
  odd = {F4{a.v[1], a.v[3], b.v[1], b.v[3]}};
}
inline void vinterleave(V e, V o, V& lo, V& hi) {
  lo = {F4{e.v[0], o.v[0], e.v[1], o.v[1]}};
  hi = {F4{e.v[2], o.v[2], e.v[3], o.v[3]}};
}
#undef RAVLET_LANES
}  // namespace

#else
#error "define one of RAVLET_SIMD_AVX512, RAVLET_SIMD_AVX2, RAVLET_SIMD_PORTABLE"
#endif
