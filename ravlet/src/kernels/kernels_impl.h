#pragma once

// The kernels, written once over the vector type of simd.h and compiled once per instruction
// set. The including file defines RAVLET_KERNEL_TABLE_FN, the name of its table accessor.

#include "ravlet/kernels.h"
#include "simd.h"

namespace {

using std::ptrdiff_t;

inline ptrdiff_t imin(ptrdiff_t a, ptrdiff_t b) { return a < b ? a : b; }
inline ptrdiff_t imax(ptrdiff_t a, ptrdiff_t b) { return a > b ? a : b; }

// ---- Exponential family ------------------------------------------------------------------
// Cephes single-precision exp: k = round(x log2 e), r = x - k ln2 in two parts, exp(r) by a
// degree-5 polynomial, scaled by 2^k. The input is clamped so 2^k stays a normal float.

inline V vexp(V x) {
  x = vmin(vmax(x, vset1(-87.0f)), vset1(88.0f));
  V k = vround(vmul(x, vset1(1.44269504088896341f)));
  V r = vsub(x, vmul(k, vset1(0.693359375f)));
  r = vfmadd(k, vset1(2.12194440e-4f), r);
  V p = vset1(1.9875691500e-4f);
  p = vfmadd(p, r, vset1(1.3981999507e-3f));
  p = vfmadd(p, r, vset1(8.3334519073e-3f));
  p = vfmadd(p, r, vset1(4.1665795894e-2f));
  p = vfmadd(p, r, vset1(1.6666665459e-1f));
  p = vfmadd(p, r, vset1(5.0000001201e-1f));
  V y = vadd(vfmadd(vmul(p, r), r, r), vset1(1.0f));
  return vmul(y, vpow2i(k));
}

inline V vsigmoid(V x) {
  V one = vset1(1.0f);
  return vdiv(one, vadd(one, vexp(vsub(vzero(), x))));
}

// tanh through exp(-2x); small arguments use the odd Cephes polynomial instead, where
// 1 - e^(-2x) would cancel.
inline V vtanh(V x) {
  V one = vset1(1.0f);
  V e = vexp(vmul(x, vset1(-2.0f)));
  V big = vdiv(vsub(one, e), vadd(one, e));
  V z = vmul(x, x);
  V p = vset1(-5.70498872745e-3f);
  p = vfmadd(p, z, vset1(2.06390887954e-2f));
  p = vfmadd(p, z, vset1(-5.37397155531e-2f));
  p = vfmadd(p, z, vset1(1.33314422036e-1f));
  p = vfmadd(p, z, vset1(-3.33332819422e-1f));
  V small = vfmadd(vmul(p, z), x, x);
  return vselect_lt(vabs(x), vset1(0.625f), small, big);
}

template <class F>
inline void map_inplace(float* x, ptrdiff_t n, F f) {
  ptrdiff_t i = 0;
  for (; i + kW <= n; i += kW) vstore(x + i, f(vload(x + i)));
  if (i < n) vstore_n(x + i, f(vload_n(x + i, n - i)), n - i);
}

void exp_inplace(float* x, std::size_t n) {
  map_inplace(x, static_cast<ptrdiff_t>(n), [](V v) { return vexp(v); });
}
void sigmoid_inplace(float* x, std::size_t n) {
  map_inplace(x, static_cast<ptrdiff_t>(n), [](V v) { return vsigmoid(v); });
}
void tanh_inplace(float* x, std::size_t n) {
  map_inplace(x, static_cast<ptrdiff_t>(n), [](V v) { return vtanh(v); });
}
void silu_inplace(float* x, std::size_t n) {
  map_inplace(x, static_cast<ptrdiff_t>(n), [](V v) { return vmul(v, vsigmoid(v)); });
}

// In two passes over a row, the sigmoids of r and z first, then n and the update, so that
// consecutive vectors' exponentials are independent: in one pass per vector the chain of
// three exponentials fills the scheduler and the core waits on it (a third slower here).
[[gnu::always_inline]] inline void gru_gates_row(const float* gi, const float* gh, float* h,
                                                 ptrdiff_t n) {
  constexpr ptrdiff_t kChunk = 64;
  alignas(64) float rz[2][kChunk];
  for (ptrdiff_t j0 = 0; j0 < n; j0 += kChunk) {
    const ptrdiff_t len = imin(kChunk, n - j0);
    auto each = [&](auto body) {
      ptrdiff_t j = 0;
      for (; j + kW <= len; j += kW) {
        body(
            j, [](const float* p) { return vload(p); }, [](float* p, V v) { vstore(p, v); });
      }
      if (j < len) {
        const ptrdiff_t t = len - j;
        body(
            j, [t](const float* p) { return vload_n(p, t); },
            [t](float* p, V v) { vstore_n(p, v, t); });
      }
    };
    const float* i0 = gi + j0;
    const float* h0 = gh + j0;
    float* hj = h + j0;
    each([&](ptrdiff_t j, auto load, auto store) {
      store(rz[0] + j, vsigmoid(vadd(load(i0 + j), load(h0 + j))));
      store(rz[1] + j, vsigmoid(vadd(load(i0 + n + j), load(h0 + n + j))));
    });
    each([&](ptrdiff_t j, auto load, auto store) {
      const V c = vtanh(vfmadd(load(rz[0] + j), load(h0 + 2 * n + j), load(i0 + 2 * n + j)));
      store(hj + j, vfmadd(vsub(load(hj + j), c), load(rz[1] + j), c));
    });
  }
}

// All rows in one call: one row's few vectors overlap with the next row's instead of each
// row paying a call.
void gru_gates(const float* gi, const float* gh, float* h, std::size_t hidden, std::size_t rows) {
  const ptrdiff_t n = static_cast<ptrdiff_t>(hidden);
  for (std::size_t row = 0; row < rows; ++row, gi += 3 * n, gh += 3 * n, h += n) {
    gru_gates_row(gi, gh, h, n);
  }
}

// ---- GEMM ---------------------------------------------------------------------------------
// Register tiles of a few rows by up to kNr columns (kNv vectors) over a panel of B with unit
// column stride: either B itself, or a copy packed into a buffer on the call stack. The A
// operand is read element by element, so any A layout works. Up to kDotMaxRows rows with both
// operands contiguous along k (linear layers and recurrent steps: x times W transposed) use
// dot products instead, which need no transposing copy of the weight.

// Tiles of up to kNv vectors of B per row: six rows of four (24 accumulators) or eight rows
// of fewer fill AVX-512's 32 registers; 16 registers leave room for six rows of two. Wide
// tiles read A from L2 fewer times per call, since every panel of B needs all of A once.
constexpr ptrdiff_t kNv = kW == 16 ? 4 : 2;
constexpr ptrdiff_t kNr = kNv * kW;
template <int NV>
constexpr int kRows = kW == 16 && NV < 4 ? 8 : 6;
// A packed panel (k rows of whole vectors, dense) holds at most this many floats, 32 kB with
// AVX-512, so it shares L1 with the rows of A in flight; narrow panels take more rows of k.
constexpr ptrdiff_t kPanelFloats = kW == 16 ? 8192 : 4096;
constexpr ptrdiff_t kDotMaxRows = 32;
// Aligning B in the dot products pays from this depth on, and only for vectors of 32 bytes
// or more: four-lane vectors straddle cache lines too rarely to repay the extra step.
constexpr ptrdiff_t kDotAlignMinK = 8 * kW;
constexpr bool kDotAlign = kW >= 8;

// What a tile does to its sums before storing them: add a per-row bias (convolutions) or a
// per-column one (linear layers), clamp at zero. The caller offsets `bias` to the tile's first
// row and `col_bias` to the panel's first column.
struct Epilogue {
  const float* bias = nullptr;
  bool relu = false;
  const float* col_bias = nullptr;
};

// NV vectors of B per row of the tile; nr of its columns are stored, all of them when nr is
// NV * kW. With Copy, the B rows loaded are also stored to `copy` as a dense packed panel, so
// packing costs no separate pass and its loads overlap the arithmetic.
template <int MR, int NV, bool Copy = false>
void gemm_tile(ptrdiff_t kc, const float* a, ptrdiff_t rsa, ptrdiff_t csa, const float* b,
               ptrdiff_t rsb, float* c, ptrdiff_t rsc, ptrdiff_t nr, bool acc, Epilogue epi,
               float* copy = nullptr) {
  V cc[MR][NV];
  for (int i = 0; i < MR; ++i) {
    for (int v = 0; v < NV; ++v) cc[i][v] = vzero();
  }
  for (ptrdiff_t p = 0; p < kc; ++p) {
    V bv[NV];
    for (int v = 0; v < NV; ++v) bv[v] = vload(b + v * kW);
    if constexpr (Copy) {
      for (int v = 0; v < NV; ++v) vstore(copy + (p * NV + v) * kW, bv[v]);
    }
    const float* ap = a + p * csa;
    for (int i = 0; i < MR; ++i) {
      const V ai = vset1(ap[i * rsa]);
      for (int v = 0; v < NV; ++v) cc[i][v] = vfmadd(ai, bv[v], cc[i][v]);
    }
    b += rsb;
  }
  if (epi.bias != nullptr) {
    for (int i = 0; i < MR; ++i) {
      const V bi = vset1(epi.bias[i]);
      for (int v = 0; v < NV; ++v) cc[i][v] = vadd(cc[i][v], bi);
    }
  }
  if (nr == NV * kW) {
    if (epi.col_bias != nullptr) {
      for (int v = 0; v < NV; ++v) {
        const V bv = vload(epi.col_bias + v * kW);
        for (int i = 0; i < MR; ++i) cc[i][v] = vadd(cc[i][v], bv);
      }
    }
    for (int i = 0; i < MR; ++i) {
      float* ci = c + i * rsc;
      for (int v = 0; v < NV; ++v) {
        if (acc) cc[i][v] = vadd(cc[i][v], vload(ci + v * kW));
        if (epi.relu) cc[i][v] = vmax(cc[i][v], vzero());
        vstore(ci + v * kW, cc[i][v]);
      }
    }
    return;
  }
  // Unrolled like the full store: a variable index would keep the accumulators in memory,
  // spilled on the full path too.
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    float* ci = c + i * rsc;
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
      const ptrdiff_t nv = imin(imax(nr - v * kW, 0), kW);
      if (nv > 0) {
        if (epi.col_bias != nullptr) cc[i][v] = vadd(cc[i][v], vload_n(epi.col_bias + v * kW, nv));
        if (acc) cc[i][v] = vadd(cc[i][v], vload_n(ci + v * kW, nv));
        if (epi.relu) cc[i][v] = vmax(cc[i][v], vzero());
        vstore_n(ci + v * kW, cc[i][v], nv);
      }
    }
  }
}

template <int NV>
void gemm_tile_rows(ptrdiff_t mr, ptrdiff_t kc, const float* a, ptrdiff_t rsa, ptrdiff_t csa,
                    const float* b, ptrdiff_t rsb, float* c, ptrdiff_t rsc, ptrdiff_t nr, bool acc,
                    Epilogue epi) {
  switch (mr) {
    case 8:
      if constexpr (kRows<NV> >= 8) {
        return gemm_tile<8, NV>(kc, a, rsa, csa, b, rsb, c, rsc, nr, acc, epi);
      }
      break;
    case 7:
      if constexpr (kRows<NV> >= 7) {
        return gemm_tile<7, NV>(kc, a, rsa, csa, b, rsb, c, rsc, nr, acc, epi);
      }
      break;
    case 6:
      return gemm_tile<6, NV>(kc, a, rsa, csa, b, rsb, c, rsc, nr, acc, epi);
    case 5:
      return gemm_tile<5, NV>(kc, a, rsa, csa, b, rsb, c, rsc, nr, acc, epi);
    case 4:
      return gemm_tile<4, NV>(kc, a, rsa, csa, b, rsb, c, rsc, nr, acc, epi);
    case 3:
      return gemm_tile<3, NV>(kc, a, rsa, csa, b, rsb, c, rsc, nr, acc, epi);
    case 2:
      return gemm_tile<2, NV>(kc, a, rsa, csa, b, rsb, c, rsc, nr, acc, epi);
    default:
      return gemm_tile<1, NV>(kc, a, rsa, csa, b, rsb, c, rsc, nr, acc, epi);
  }
}

// All row tiles of one panel of nr <= NV * kW columns. B is either packed already (row stride
// NV * kW) or, when `in_place`, read where it lies. Then, if several row tiles will read it, the
// first one also packs it into `panel` for the others: B rows a power-of-two apart fall into
// few cache sets and would not stay in L1.
template <int NV>
void gemm_panel(ptrdiff_t m, ptrdiff_t kc, const float* a, ptrdiff_t rsa, ptrdiff_t csa,
                const float* b, ptrdiff_t rsb, bool in_place, float* panel, float* c, ptrdiff_t rsc,
                ptrdiff_t nr, bool acc, Epilogue epi) {
  constexpr ptrdiff_t MR = kRows<NV>;
  ptrdiff_t i = 0;
  auto rows_from = [&](ptrdiff_t r) {
    Epilogue e = epi;
    if (e.bias != nullptr) e.bias += r;
    return e;
  };
  if (in_place && m > MR) {
    gemm_tile<MR, NV, true>(kc, a, rsa, csa, b, rsb, c, rsc, nr, acc, epi, panel);
    i = MR;
    b = panel;
    rsb = NV * kW;
  }
  // The remaining rows in tiles of near-equal height: a thin last tile would run short of
  // independent accumulators.
  // The shorter tiles first; one division per panel, not one per tile.
  const ptrdiff_t tiles = (m - i + MR - 1) / MR;
  if (tiles == 0) return;
  const ptrdiff_t short_rows = (m - i) / tiles, longer_from = tiles - (m - i) % tiles;
  for (ptrdiff_t t = 0; t < tiles; ++t) {
    const ptrdiff_t rows = short_rows + (t >= longer_from ? 1 : 0);
    gemm_tile_rows<NV>(rows, kc, a + i * rsa, rsa, csa, b, rsb, c + i * rsc, rsc, nr, acc,
                       rows_from(i));
    i += rows;
  }
}

// A narrow panel (the last one, or all of a narrow C) takes a tile only as wide as it needs.
void gemm_panel_any(ptrdiff_t m, ptrdiff_t kc, const float* a, ptrdiff_t rsa, ptrdiff_t csa,
                    const float* b, ptrdiff_t rsb, bool in_place, float* panel, float* c,
                    ptrdiff_t rsc, ptrdiff_t nr, bool acc, Epilogue epi = {}) {
  switch ((nr + kW - 1) / kW) {
    case 4:
      if constexpr (kNv >= 4) {
        return gemm_panel<4>(m, kc, a, rsa, csa, b, rsb, in_place, panel, c, rsc, nr, acc, epi);
      }
      break;
    case 3:
      if constexpr (kNv >= 3) {
        return gemm_panel<3>(m, kc, a, rsa, csa, b, rsb, in_place, panel, c, rsc, nr, acc, epi);
      }
      break;
    case 2:
      return gemm_panel<2>(m, kc, a, rsa, csa, b, rsb, in_place, panel, c, rsc, nr, acc, epi);
    default:
      return gemm_panel<1>(m, kc, a, rsa, csa, b, rsb, in_place, panel, c, rsc, nr, acc, epi);
  }
}

// Copies kc x nr elements of B into a dense panel of whole vectors, zero beyond nr.
void pack_b(ptrdiff_t kc, ptrdiff_t nr, const float* b, ptrdiff_t rsb, ptrdiff_t csb,
            float* panel) {
  const ptrdiff_t nv = (nr + kW - 1) / kW;
  const ptrdiff_t prs = nv * kW;
  if (csb == 1) {
    for (ptrdiff_t p = 0; p < kc; ++p) {
      const float* row = b + p * rsb;
      float* dst = panel + p * prs;
      for (ptrdiff_t v = 0; v < nv; ++v) {
        const ptrdiff_t w = imin(nr - v * kW, kW);
        vstore(dst + v * kW, w == kW ? vload(row + v * kW) : vload_n(row + v * kW, w));
      }
    }
    return;
  }
  if (rsb == 1) {
    for (ptrdiff_t j = 0; j < nr; ++j) {
      const float* col = b + j * csb;
      for (ptrdiff_t p = 0; p < kc; ++p) panel[p * prs + j] = col[p];
    }
  } else {
    for (ptrdiff_t p = 0; p < kc; ++p) {
      const float* row = b + p * rsb;
      for (ptrdiff_t j = 0; j < nr; ++j) panel[p * prs + j] = row[j * csb];
    }
  }
  for (ptrdiff_t p = 0; p < kc; ++p) {
    for (ptrdiff_t j = nr; j < prs; ++j) panel[p * prs + j] = 0.0f;
  }
}

// One step of the dot products over t <= kW elements from p: all MR x NC accumulators.
template <int MR, int NC, bool Partial>
[[gnu::always_inline]] inline void dot_step(V (&s)[MR][NC], const float* a, ptrdiff_t rsa,
                                            const float* b, ptrdiff_t csb, ptrdiff_t p,
                                            ptrdiff_t t) {
  V av[MR];
  for (int i = 0; i < MR; ++i) {
    av[i] = Partial ? vload_n(a + i * rsa + p, t) : vload(a + i * rsa + p);
  }
  for (int q = 0; q < NC; ++q) {
    const V bv = Partial ? vload_n(b + q * csb + p, t) : vload(b + q * csb + p);
    for (int i = 0; i < MR; ++i) s[i][q] = vfmadd(av[i], bv, s[i][q]);
  }
}

// C tiles as dot products when both A rows and B columns are contiguous along k: MR rows
// share each loaded B column and NC columns share each loaded A row. Inlined: for short rows
// a call per tile costs as much as the tile.
template <int MR, int NC, bool Align>
[[gnu::always_inline]] inline void dot_tile(ptrdiff_t k, const float* a, ptrdiff_t rsa,
                                            const float* b, ptrdiff_t csb, float* c, ptrdiff_t rsc,
                                            bool acc) {
  V s[MR][NC];
  for (int i = 0; i < MR; ++i) {
    for (int q = 0; q < NC; ++q) s[i][q] = vzero();
  }
  // A partial first step brings B's loads onto vector boundaries: a load that straddles two
  // cache lines costs two. The caller asks for it only when all B columns share an alignment.
  ptrdiff_t head = 0;
  if constexpr (Align) {
    head = static_cast<ptrdiff_t>(-(reinterpret_cast<std::uintptr_t>(b) / sizeof(float)) &
                                  static_cast<std::uintptr_t>(kW - 1));
    if (head > 0) dot_step<MR, NC, true>(s, a, rsa, b, csb, 0, head);
  }
  const ptrdiff_t kt = k - (k - head) % kW;
  for (ptrdiff_t p = head; p < kt; p += kW) dot_step<MR, NC, false>(s, a, rsa, b, csb, p, kW);
  if (kt < k) dot_step<MR, NC, true>(s, a, rsa, b, csb, kt, k - kt);
  // Whole vectors of sums at once: one horizontal sum per accumulator would cost as much as
  // the products of a short row.
  if constexpr (MR * NC % kW == 0) {
    const V* flat = &s[0][0];
    for (int g = 0; g < MR * NC; g += kW) {
      alignas(64) float sums[kW];
      vstore(sums, vhsum_many(flat + g));
      for (int t = 0; t < kW; ++t) {
        float* ci = c + (g + t) / NC * rsc + (g + t) % NC;
        *ci = sums[t] + (acc ? *ci : 0.0f);
      }
    }
  } else {
    for (int i = 0; i < MR; ++i) {
      for (int q = 0; q < NC; ++q) {
        float* ci = c + i * rsc + q;
        *ci = vhsum(s[i][q]) + (acc ? *ci : 0.0f);
      }
    }
  }
}

template <int MR, bool Align>
void dot_rows(ptrdiff_t n, ptrdiff_t k, const float* a, ptrdiff_t rsa, const float* b,
              ptrdiff_t csb, float* c, ptrdiff_t rsc, bool acc) {
  // One row needs eight columns in flight to cover the FMA latency.
  constexpr int kCols = MR == 1 ? 8 : 4;
  ptrdiff_t j = 0;
  for (; j + kCols <= n; j += kCols) {
    dot_tile<MR, kCols, Align>(k, a, rsa, b + j * csb, csb, c + j, rsc, acc);
  }
  for (; j < n; ++j) dot_tile<MR, 1, Align>(k, a, rsa, b + j * csb, csb, c + j, rsc, acc);
}

template <bool Align>
void gemm_dot_rows(ptrdiff_t m, ptrdiff_t n, ptrdiff_t k, const float* a, ptrdiff_t rsa,
                   const float* b, ptrdiff_t csb, float* c, ptrdiff_t rsc, bool acc) {
  for (ptrdiff_t i = 0; i < m; i += 4) {
    const float* ai = a + i * rsa;
    float* ci = c + i * rsc;
    switch (imin(4, m - i)) {
      case 4:
        dot_rows<4, Align>(n, k, ai, rsa, b, csb, ci, rsc, acc);
        break;
      case 3:
        dot_rows<3, Align>(n, k, ai, rsa, b, csb, ci, rsc, acc);
        break;
      case 2:
        dot_rows<2, Align>(n, k, ai, rsa, b, csb, ci, rsc, acc);
        break;
      default:
        dot_rows<1, Align>(n, k, ai, rsa, b, csb, ci, rsc, acc);
        break;
    }
  }
}

void gemm_dot(ptrdiff_t m, ptrdiff_t n, ptrdiff_t k, const float* a, ptrdiff_t rsa, const float* b,
              ptrdiff_t csb, float* c, ptrdiff_t rsc, bool acc) {
  auto run = [&](ptrdiff_t nb, const float* bj, float* cj) {
    if (kDotAlign && k >= kDotAlignMinK && csb % kW == 0) {
      gemm_dot_rows<true>(m, nb, k, a, rsa, bj, csb, cj, rsc, acc);
    } else {
      gemm_dot_rows<false>(m, nb, k, a, rsa, bj, csb, cj, rsc, acc);
    }
  };
  // Several row groups take four B columns at a time, so those stay in L1 for all of them
  // instead of being streamed from L2 once per group.
  if (m > 4) {
    for (ptrdiff_t j = 0; j < n; j += 4) run(imin(4, n - j), b + j * csb, c + j);
  } else {
    run(n, b, c);
  }
}

void gemm_impl(std::size_t m_, std::size_t n_, std::size_t k_, const float* a, ptrdiff_t rsa,
               ptrdiff_t csa, const float* b, ptrdiff_t rsb, ptrdiff_t csb, float* c, ptrdiff_t rsc,
               bool accumulate, Epilogue epi) {
  const auto m = static_cast<ptrdiff_t>(m_);
  const auto n = static_cast<ptrdiff_t>(n_);
  const auto k = static_cast<ptrdiff_t>(k_);
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (!accumulate) {
      for (ptrdiff_t i = 0; i < m; ++i) {
        for (ptrdiff_t j = 0; j < n; ++j) c[i * rsc + j] = 0.0f;
      }
    }
    return;
  }
  if (rsb == 1 && csa == 1 && m <= kDotMaxRows) {
    gemm_dot(m, n, k, a, rsa, b, csb, c, rsc, accumulate);
    return;
  }
  alignas(64) float panel[kPanelFloats];
  for (ptrdiff_t j = 0; j < n; j += kNr) {
    const ptrdiff_t nr = imin(kNr, n - j);
    const ptrdiff_t prs = (nr + kW - 1) / kW * kW;
    const ptrdiff_t kc_max = kPanelFloats / prs;
    // A tile reads whole vectors of B rows, so B serves in place only when its rows are
    // contiguous and the panel is whole vectors wide. Otherwise it is packed here.
    const bool in_place = csb == 1 && nr == prs;
    for (ptrdiff_t pc = 0; pc < k; pc += kc_max) {
      const ptrdiff_t kc = imin(kc_max, k - pc);
      const float* bp = b + pc * rsb + j * csb;
      if (!in_place) pack_b(kc, nr, bp, rsb, csb, panel);
      // The bias joins the first k block, the clamp waits for the last.
      const Epilogue e{pc == 0 ? epi.bias : nullptr, epi.relu && pc + kc == k};
      gemm_panel_any(m, kc, a + pc * csa, rsa, csa, in_place ? bp : panel, in_place ? rsb : prs,
                     in_place, panel, c + j, rsc, nr, accumulate || pc > 0, e);
    }
  }
}

void gemm(std::size_t m, std::size_t n, std::size_t k, const float* a, ptrdiff_t rsa, ptrdiff_t csa,
          const float* b, ptrdiff_t rsb, ptrdiff_t csb, float* c, ptrdiff_t rsc, bool accumulate) {
  gemm_impl(m, n, k, a, rsa, csa, b, rsb, csb, c, rsc, accumulate, Epilogue{});
}

// c = relu?(a b + bias per row): the bias and the clamp applied to the sums in registers, so
// no pass writes the bias before nor clamps after. The dot-product and empty-depth shapes,
// rare here, take the plain product and separate passes.
void gemm_bias_act(std::size_t m_, std::size_t n_, std::size_t k_, const float* a, ptrdiff_t rsa,
                   ptrdiff_t csa, const float* b, ptrdiff_t rsb, ptrdiff_t csb, float* c,
                   ptrdiff_t rsc, const float* bias, bool relu) {
  const auto m = static_cast<ptrdiff_t>(m_);
  const auto n = static_cast<ptrdiff_t>(n_);
  if ((rsb == 1 && csa == 1 && m <= kDotMaxRows) || k_ == 0) {
    for (ptrdiff_t i = 0; i < m; ++i) {
      for (ptrdiff_t j = 0; j < n; ++j) c[i * rsc + j] = bias != nullptr ? bias[i] : 0.0f;
    }
    gemm_impl(m_, n_, k_, a, rsa, csa, b, rsb, csb, c, rsc, true, Epilogue{});
    if (relu) {
      for (ptrdiff_t i = 0; i < m; ++i) {
        for (ptrdiff_t j = 0; j < n; ++j)
          c[i * rsc + j] = c[i * rsc + j] > 0.0f ? c[i * rsc + j] : 0.0f;
      }
    }
    return;
  }
  gemm_impl(m_, n_, k_, a, rsa, csa, b, rsb, csb, c, rsc, false, Epilogue{bias, relu});
}

// ---- Pre-packed B ---------------------------------------------------------------------------
// Panels of kNr columns one after the other, each k rows of whole vectors (the last panel as
// few vectors as its columns need, zero beyond n): exactly what gemm packs per call, done once.

std::size_t packed_size(std::size_t n, std::size_t k) { return k * ((n + kW - 1) / kW * kW); }

void pack_weight(std::size_t n_, std::size_t k_, const float* b, ptrdiff_t rsb, ptrdiff_t csb,
                 float* packed) {
  const auto n = static_cast<ptrdiff_t>(n_);
  const auto k = static_cast<ptrdiff_t>(k_);
  for (ptrdiff_t j = 0; j < n; j += kNr) {
    pack_b(k, imin(kNr, n - j), b + j * csb, rsb, csb, packed + j * k);
  }
}

void gemm_packed_impl(std::size_t m_, std::size_t n_, std::size_t k_, const float* a, ptrdiff_t rsa,
                      ptrdiff_t csa, const float* packed, float* c, ptrdiff_t rsc, bool accumulate,
                      const float* col_bias) {
  const auto m = static_cast<ptrdiff_t>(m_);
  const auto n = static_cast<ptrdiff_t>(n_);
  const auto k = static_cast<ptrdiff_t>(k_);
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (!accumulate) {
      for (ptrdiff_t i = 0; i < m; ++i) {
        for (ptrdiff_t j = 0; j < n; ++j) c[i * rsc + j] = col_bias != nullptr ? col_bias[j] : 0.0f;
      }
    }
    return;
  }
  for (ptrdiff_t j = 0; j < n; j += kNr) {
    const ptrdiff_t nr = imin(kNr, n - j);
    const ptrdiff_t prs = (nr + kW - 1) / kW * kW;
    const float* panel = packed + j * k;
    // k blocks as in gemm, so that every row tile finds the block in L1.
    const ptrdiff_t kc_max = kPanelFloats / prs;
    for (ptrdiff_t pc = 0; pc < k; pc += kc_max) {
      const ptrdiff_t kc = imin(kc_max, k - pc);
      Epilogue e;
      if (pc == 0 && col_bias != nullptr) e.col_bias = col_bias + j;
      gemm_panel_any(m, kc, a + pc * csa, rsa, csa, panel + pc * prs, prs, false, nullptr, c + j,
                     rsc, nr, accumulate || pc > 0, e);
    }
  }
}

void gemm_packed(std::size_t m, std::size_t n, std::size_t k, const float* a, ptrdiff_t rsa,
                 ptrdiff_t csa, const float* packed, float* c, ptrdiff_t rsc, bool accumulate) {
  gemm_packed_impl(m, n, k, a, rsa, csa, packed, c, rsc, accumulate, nullptr);
}

// c = a b + bias per column: a linear layer's bias joins the sums in registers, so no pass
// writes it into c beforehand and no tile reads c back.
void gemm_packed_bias(std::size_t m, std::size_t n, std::size_t k, const float* a, ptrdiff_t rsa,
                      ptrdiff_t csa, const float* packed, float* c, ptrdiff_t rsc,
                      const float* bias) {
  gemm_packed_impl(m, n, k, a, rsa, csa, packed, c, rsc, false, bias);
}

// Input tiles [lo, hi) go kW at a time, the rest one by one. The last inner tiles are one more
// vector step ending at hi, overlapping tiles already written (with the same values) rather
// than one by one.
template <class Scalar, class Vector>
inline void winograd_walk(ptrdiff_t nt, ptrdiff_t lo, ptrdiff_t hi, Scalar scalar, Vector vector) {
  for (ptrdiff_t t = 0; t < lo; ++t) scalar(t);
  ptrdiff_t t = lo;
  for (; t + kW <= hi; t += kW) vector(t);
  if (t < hi) {
    if (hi - lo >= kW) {
      vector(hi - kW);
    } else {
      for (; t < hi; ++t) scalar(t);
    }
  }
  for (t = hi; t < nt; ++t) scalar(t);
}

// ---- Winograd F(2, 3) transforms ---------------------------------------------------------
// kW tiles at a time: the even and odd inputs of 2 kW + 2 floats split into d0..d3.

void winograd_input(const float* row, ptrdiff_t left, std::size_t width, std::size_t tiles,
                    float* v, std::size_t plane_) {
  const auto w = static_cast<ptrdiff_t>(width), nt = static_cast<ptrdiff_t>(tiles);
  const auto plane = static_cast<ptrdiff_t>(plane_);
  auto scalar = [&](ptrdiff_t t) {
    float d[4];
    for (ptrdiff_t j = 0; j < 4; ++j) {
      const ptrdiff_t i = 2 * t - left + j;
      d[j] = i >= 0 && i < w ? row[i] : 0.0f;
    }
    v[t] = d[0] - d[2];
    v[plane + t] = d[1] + d[2];
    v[2 * plane + t] = d[2] - d[1];
    v[3 * plane + t] = d[1] - d[3];
  };
  // Tiles [lo, hi) lie inside the row.
  const ptrdiff_t lo = imin(nt, (left + 1) / 2);
  const ptrdiff_t span = w - 4 + left;
  const ptrdiff_t hi = span < 0 ? lo : imax(lo, imin(nt, span / 2 + 1));
  auto vector = [&](ptrdiff_t t) {
    const float* s = row + 2 * t - left;
    V d0, d1, d2, d3;
    vdeinterleave(vload(s), vload(s + kW), d0, d1);
    vdeinterleave(vload(s + 2), vload(s + 2 + kW), d2, d3);
    vstore(v + t, vsub(d0, d2));
    vstore(v + plane + t, vadd(d1, d2));
    vstore(v + 2 * plane + t, vsub(d2, d1));
    vstore(v + 3 * plane + t, vsub(d1, d3));
  };
  winograd_walk(nt, lo, hi, scalar, vector);
}

void winograd_output(const float* m, std::size_t plane_, std::size_t count, float bias, bool relu,
                     float* y) {
  const auto plane = static_cast<ptrdiff_t>(plane_), n = static_cast<ptrdiff_t>(count);
  const V b = vset1(bias);
  auto pair = [&](V m0, V m1, V m2, V m3, V& e, V& o) {
    e = vadd(vadd(vadd(m0, m1), m2), b);
    o = vadd(vsub(vsub(m1, m2), m3), b);
    if (relu) {
      e = vmax(e, vzero());
      o = vmax(o, vzero());
    }
  };
  ptrdiff_t i = 0;
  for (; i + kW <= n; i += kW) {
    V e, o, lo, hi;
    pair(vload(m + i), vload(m + plane + i), vload(m + 2 * plane + i), vload(m + 3 * plane + i), e,
         o);
    vinterleave(e, o, lo, hi);
    vstore(y + 2 * i, lo);
    vstore(y + 2 * i + kW, hi);
  }
  for (; i < n; ++i) {
    float e = m[i] + m[plane + i] + m[2 * plane + i] + bias;
    float o = m[plane + i] - m[2 * plane + i] - m[3 * plane + i] + bias;
    if (relu) {
      e = e > 0.0f ? e : 0.0f;
      o = o > 0.0f ? o : 0.0f;
    }
    y[2 * i] = e;
    y[2 * i + 1] = o;
  }
}

// F(4, 3): kW tiles at a time from 4 kW + 8 floats split four ways.
void winograd4_input(const float* row, ptrdiff_t left, std::size_t width, std::size_t tiles,
                     float* v, std::size_t plane_) {
  const auto w = static_cast<ptrdiff_t>(width), nt = static_cast<ptrdiff_t>(tiles);
  const auto plane = static_cast<ptrdiff_t>(plane_);
  auto scalar = [&](ptrdiff_t t) {
    float d[6];
    for (ptrdiff_t j = 0; j < 6; ++j) {
      const ptrdiff_t i = 4 * t - left + j;
      d[j] = i >= 0 && i < w ? row[i] : 0.0f;
    }
    v[t] = 4.0f * d[0] - 5.0f * d[2] + d[4];
    v[plane + t] = -4.0f * d[1] - 4.0f * d[2] + d[3] + d[4];
    v[2 * plane + t] = 4.0f * d[1] - 4.0f * d[2] - d[3] + d[4];
    v[3 * plane + t] = -2.0f * d[1] - d[2] + 2.0f * d[3] + d[4];
    v[4 * plane + t] = 2.0f * d[1] - d[2] - 2.0f * d[3] + d[4];
    v[5 * plane + t] = 4.0f * d[1] - 5.0f * d[3] + d[5];
  };
  auto split4 = [](const float* s, V& p0, V& p1, V& p2, V& p3) {
    V e0, o0, e1, o1;
    vdeinterleave(vload(s), vload(s + kW), e0, o0);
    vdeinterleave(vload(s + 2 * kW), vload(s + 3 * kW), e1, o1);
    vdeinterleave(e0, e1, p0, p2);
    vdeinterleave(o0, o1, p1, p3);
  };
  auto vector = [&](ptrdiff_t t) {
    const float* s = row + 4 * t - left;
    V d0, d1, d2, d3, d4, d5, unused6, unused7;
    split4(s, d0, d1, d2, d3);
    split4(s + 4, d4, d5, unused6, unused7);
    const V four = vset1(4.0f), five = vset1(5.0f), two = vset1(2.0f);
    vstore(v + t, vadd(vsub(vmul(four, d0), vmul(five, d2)), d4));
    vstore(v + plane + t, vadd(vadd(vsub(vmul(vset1(-4.0f), d1), vmul(four, d2)), d3), d4));
    vstore(v + 2 * plane + t, vadd(vsub(vsub(vmul(four, d1), vmul(four, d2)), d3), d4));
    vstore(v + 3 * plane + t, vadd(vadd(vsub(vmul(vset1(-2.0f), d1), d2), vmul(two, d3)), d4));
    vstore(v + 4 * plane + t, vadd(vsub(vsub(vmul(two, d1), d2), vmul(two, d3)), d4));
    vstore(v + 5 * plane + t, vadd(vsub(vmul(four, d1), vmul(five, d3)), d5));
  };
  // Vector steps read 4 kW + 8 floats from 4t - left: tiles [lo, hi) keep them in the row.
  const ptrdiff_t lo = imin(nt, (left + 3) / 4);
  const ptrdiff_t span = w - 8 + left;
  const ptrdiff_t hi = span < 0 ? lo : imax(lo, imin(nt, span / 4 + 1));
  winograd_walk(nt, lo, hi, scalar, vector);
}

void winograd4_output(const float* m, std::size_t plane_, std::size_t count, float bias, bool relu,
                      float* y) {
  const auto plane = static_cast<ptrdiff_t>(plane_), n = static_cast<ptrdiff_t>(count);
  auto tile = [&](V m0, V m1, V m2, V m3, V m4, V m5, V(&o)[4]) {
    const V b = vset1(bias);
    const V s12 = vadd(m1, m2), d12 = vsub(m1, m2), s34 = vadd(m3, m4), d34 = vsub(m3, m4);
    o[0] = vadd(vadd(vadd(m0, s12), s34), b);
    o[1] = vadd(vadd(d12, vmul(vset1(2.0f), d34)), b);
    o[2] = vadd(vadd(s12, vmul(vset1(4.0f), s34)), b);
    o[3] = vadd(vadd(vadd(d12, vmul(vset1(8.0f), d34)), m5), b);
    if (relu) {
      for (V& x : o) x = vmax(x, vzero());
    }
  };
  ptrdiff_t i = 0;
  for (; i + kW <= n; i += kW) {
    V o[4];
    tile(vload(m + i), vload(m + plane + i), vload(m + 2 * plane + i), vload(m + 3 * plane + i),
         vload(m + 4 * plane + i), vload(m + 5 * plane + i), o);
    V a0, a1, b0, b1, q0, q1, q2, q3;
    vinterleave(o[0], o[2], a0, a1);
    vinterleave(o[1], o[3], b0, b1);
    vinterleave(a0, b0, q0, q1);
    vinterleave(a1, b1, q2, q3);
    vstore(y + 4 * i, q0);
    vstore(y + 4 * i + kW, q1);
    vstore(y + 4 * i + 2 * kW, q2);
    vstore(y + 4 * i + 3 * kW, q3);
  }
  if (i < n) {
    const ptrdiff_t t = n - i;
    V o[4];
    tile(vload_n(m + i, t), vload_n(m + plane + i, t), vload_n(m + 2 * plane + i, t),
         vload_n(m + 3 * plane + i, t), vload_n(m + 4 * plane + i, t),
         vload_n(m + 5 * plane + i, t), o);
    alignas(64) float lanes[4][kW];
    for (int j = 0; j < 4; ++j) vstore(lanes[j], o[j]);
    for (ptrdiff_t k = 0; k < t; ++k) {
      for (int j = 0; j < 4; ++j) y[4 * (i + k) + j] = lanes[j][k];
    }
  }
}

// ---- Depthwise 3 x 3 -----------------------------------------------------------------------
// Per output row, the input rows that fall inside the image are gathered once; columns whose
// three taps all fall inside are computed with vectors (unit stride only), the border columns
// one by one.

void depthwise3x3(const ravlet::Depthwise3x3Args& g, std::size_t c_begin, std::size_t c_end) {
  const auto H = static_cast<ptrdiff_t>(g.height), W = static_cast<ptrdiff_t>(g.width);
  const auto Ho = static_cast<ptrdiff_t>(g.out_height), Wo = static_cast<ptrdiff_t>(g.out_width);
  const auto sh = static_cast<ptrdiff_t>(g.stride_h), sw = static_cast<ptrdiff_t>(g.stride_w);
  const auto ph = static_cast<ptrdiff_t>(g.pad_h), pw = static_cast<ptrdiff_t>(g.pad_w);
  const auto dh = static_cast<ptrdiff_t>(g.dilation_h), dw = static_cast<ptrdiff_t>(g.dilation_w);
  // Output columns [lo, hi) have all three taps inside the row.
  ptrdiff_t lo = 0, hi = Wo;
  if (sw == 1) {
    lo = imin(imax(pw, 0), Wo);
    hi = imax(imin(W + pw - 2 * dw, Wo), lo);
  } else {
    lo = hi = 0;
  }
  for (auto ch = static_cast<ptrdiff_t>(c_begin); ch < static_cast<ptrdiff_t>(c_end); ++ch) {
    const float* in = g.input + ch * H * W;
    const float* w = g.weight + ch * 9;
    const float bias = g.bias != nullptr ? g.bias[ch] : 0.0f;
    float* out = g.output + ch * Ho * Wo;
    for (ptrdiff_t oh = 0; oh < Ho; ++oh) {
      const float* rows[3];
      float wk[3][3];
      int nrows = 0;
      for (int kh = 0; kh < 3; ++kh) {
        const ptrdiff_t ih = oh * sh - ph + kh * dh;
        if (ih < 0 || ih >= H) continue;
        rows[nrows] = in + ih * W;
        for (int kw = 0; kw < 3; ++kw) wk[nrows][kw] = w[kh * 3 + kw];
        ++nrows;
      }
      float* orow = out + oh * Wo;
      auto scalar_col = [&](ptrdiff_t ow) {
        float s = bias;
        for (int r = 0; r < nrows; ++r) {
          for (int kw = 0; kw < 3; ++kw) {
            const ptrdiff_t iw = ow * sw - pw + kw * dw;
            if (iw >= 0 && iw < W) s += wk[r][kw] * rows[r][iw];
          }
        }
        orow[ow] = s;
      };
      for (ptrdiff_t ow = 0; ow < lo; ++ow) scalar_col(ow);
      if (hi > lo) {
        V wv[3][3];
        for (int r = 0; r < nrows; ++r) {
          for (int kw = 0; kw < 3; ++kw) wv[r][kw] = vset1(wk[r][kw]);
        }
        const V bv = vset1(bias);
        ptrdiff_t ow = lo;
        for (; ow + kW <= hi; ow += kW) {
          V s = bv;
          for (int r = 0; r < nrows; ++r) {
            const float* src = rows[r] + ow - pw;
            s = vfmadd(wv[r][0], vload(src), s);
            s = vfmadd(wv[r][1], vload(src + dw), s);
            s = vfmadd(wv[r][2], vload(src + 2 * dw), s);
          }
          vstore(orow + ow, s);
        }
        if (ow < hi) {
          const ptrdiff_t t = hi - ow;
          V s = bv;
          for (int r = 0; r < nrows; ++r) {
            const float* src = rows[r] + ow - pw;
            s = vfmadd(wv[r][0], vload_n(src, t), s);
            s = vfmadd(wv[r][1], vload_n(src + dw, t), s);
            s = vfmadd(wv[r][2], vload_n(src + 2 * dw, t), s);
          }
          vstore_n(orow + ow, s, t);
        }
      }
      for (ptrdiff_t ow = hi > lo ? hi : lo; ow < Wo; ++ow) scalar_col(ow);
    }
  }
}

}  // namespace

namespace ravlet::detail {

const KernelTable* RAVLET_KERNEL_TABLE_FN() noexcept {
  static constexpr KernelTable kTable{
      RAVLET_KERNEL_ISA, gemm,
      depthwise3x3,      gru_gates,
      exp_inplace,       sigmoid_inplace,
      tanh_inplace,      silu_inplace,
      packed_size,       pack_weight,
      gemm_packed,       gemm_bias_act,
      gemm_packed_bias,  winograd_input,
      winograd_output,   winograd4_input,
      winograd4_output,
  };
  return &kTable;
}

}  // namespace ravlet::detail
