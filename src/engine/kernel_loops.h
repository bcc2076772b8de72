// The kernels' inner loops, shared by kernels.cpp (256-bit vectors) and
// kernels_wide.cpp (512-bit). Only those two files include this header, each
// after defining ENGINE_LOOP, the target attribute its loops compile with.
// Everything here has internal linkage, so the two builds never mix.
#pragma once

#include <cstring>

#include "engine/kernels.h"

#ifndef ENGINE_LOOP
#error "define ENGINE_LOOP before including engine/kernel_loops.h"
#endif

#define ENGINE_INLINE inline __attribute__((always_inline))

#if defined(__GNUC__) && !defined(__clang__)
#define ENGINE_VECTOR_SHUFFLE 1  // __builtin_shuffle: whole-vector loads, stores and lane moves
#endif

namespace engine {
namespace kernels {
namespace {

// B lanes of FP as one vector (split by the compiler into what the target
// has), or FP itself for B == 1.
template <typename FP, unsigned B>
struct LanesOf {
  typedef FP type __attribute__((vector_size(B * sizeof(FP))));
};
template <typename FP>
struct LanesOf<FP, 1> {
  using type = FP;
};

template <typename FP, unsigned B>
using MaskOf = typename LanesOf<std::conditional_t<sizeof(FP) == 8, std::int64_t, std::int32_t>, B>::type;

template <unsigned B, typename V, typename FP>
ENGINE_INLINE void SetLane(V& v, unsigned t, FP x) {
  if constexpr (B == 1) v = x;
  else v[t] = x;
}
template <unsigned B, typename V>
ENGINE_INLINE auto GetLane(const V& v, unsigned t) {
  if constexpr (B == 1) return v;
  else return v[t];
}

#ifdef ENGINE_VECTOR_SHUFFLE
// Splits 2B interleaved values at p into B real and B imaginary parts.
template <unsigned B, typename V, typename FP>
ENGINE_INLINE void LoadSplit(const FP* p, V& re, V& im) {
  MaskOf<FP, B> even, odd;
  for (unsigned t = 0; t < B; ++t) even[t] = 2 * t, odd[t] = 2 * t + 1;
  V lo, hi;
  std::memcpy(&lo, p, sizeof(V));
  std::memcpy(&hi, p + B, sizeof(V));
  re = __builtin_shuffle(lo, hi, even);
  im = __builtin_shuffle(lo, hi, odd);
}
// The inverse of LoadSplit.
template <unsigned B, typename V, typename FP>
ENGINE_INLINE void StoreJoined(FP* p, const V& re, const V& im) {
  MaskOf<FP, B> first, second;
  for (unsigned t = 0; t < B / 2; ++t) {
    first[2 * t] = t, first[2 * t + 1] = B + t;
    second[2 * t] = B / 2 + t, second[2 * t + 1] = B + B / 2 + t;
  }
  V lo = __builtin_shuffle(re, im, first), hi = __builtin_shuffle(re, im, second);
  std::memcpy(p, &lo, sizeof(V));
  std::memcpy(p + B, &hi, sizeof(V));
}

#endif

// Independent sums per output row, so that R rows give at least 8
// accumulation chains: enough to keep two FMA units busy through their
// latency. The terms (n of them) are dealt out to the sums in turn.
constexpr unsigned Sums(unsigned rows, unsigned n) {
  unsigned s = rows >= 4 ? 1 : 4 / rows;
  return s < n ? s : n;
}

template <typename FP, typename V, unsigned S, unsigned R>
ENGINE_INLINE void Zero(V (&ar)[S][R], V (&ai)[S][R]) {
#pragma GCC unroll 16
  for (unsigned j = 0; j < S * R; ++j) ar[j / R][j % R] = ai[j / R][j % R] = V{} * FP(0);
}

// Adds every sum into sums[0], in a fixed order.
template <typename V, unsigned S, unsigned R>
ENGINE_INLINE void Combine(V (&ar)[S][R], V (&ai)[S][R]) {
#pragma GCC unroll 4
  for (unsigned j = 1; j < S; ++j)
#pragma GCC unroll 4
    for (unsigned r = 0; r < R; ++r) ar[0][r] += ar[j][r], ai[0][r] += ai[j][r];
}

// out = M in on every group in [g0, g1); m is D x D interleaved, row-major,
// in local index order. B groups are processed side by side as vector lanes,
// R output rows at a time, so 2R accumulators in registers keep the FMA units
// busy instead of waiting on one dependency chain (S sums per row where R is
// small, see Sums). With Contiguous, the B groups of a step are B
// consecutive amplitudes (no fixed qubit below log2 B), loaded and stored as
// whole vectors.
template <unsigned K, unsigned B, bool Contiguous, bool Prefetch, typename FP>
ENGINE_LOOP void DenseGroups(FP* __restrict v, const Layout& L, const FP* __restrict m, index_t g0, index_t g1) {
  using V = typename LanesOf<FP, B>::type;
  constexpr unsigned D = 1u << K;
  constexpr unsigned R = D < 4 ? D : 4;
  constexpr unsigned S = Sums(R, D);
  // Local copies: v may alias nothing the compiler can see, so it keeps
  // these in registers across the stores.
  index_t off[D];
  for (unsigned l = 0; l < D; ++l) off[l] = 2 * L.offset[l];
  const Layout layout = L;
  V vr[D], vi[D];
  index_t base[B];
  for (index_t g = g0; g < g1; g += B) {
    if constexpr (Contiguous) {
      base[0] = 2 * layout.Base(g);
    } else {
      for (unsigned t = 0; t < B; ++t) base[t] = 2 * layout.Base(g + t);
    }
    if (Prefetch && g + B < g1) {
      // D scattered streams defeat the hardware prefetcher: ask for the
      // next step (its first group's lines, or all of a contiguous one's).
      const index_t ahead = 2 * layout.Base(g + B);
      for (unsigned l = 0; l < D; ++l)
        for (unsigned c = 0; c < (Contiguous ? 2 * B * sizeof(FP) : 1); c += 64)
          __builtin_prefetch(v + ahead + off[l] + c / sizeof(FP), 1);
    }
    for (unsigned l = 0; l < D; ++l) {
      if constexpr (Contiguous) {
        LoadSplit<B>(v + base[0] + off[l], vr[l], vi[l]);
      } else {
        for (unsigned t = 0; t < B; ++t) {
          SetLane<B>(vr[l], t, v[base[t] + off[l]]);
          SetLane<B>(vi[l], t, v[base[t] + off[l] + 1]);
        }
      }
    }
    for (unsigned r0 = 0; r0 < D; r0 += R) {
      V ar[S][R], ai[S][R];
      Zero<FP>(ar, ai);
      const FP* row = m + 2 * D * r0;
      for (unsigned l0 = 0; l0 < D; l0 += S) {
#pragma GCC unroll 4
        for (unsigned j = 0; j < S; ++j) {
          const unsigned l = l0 + j;
#pragma GCC unroll 4
          for (unsigned r = 0; r < R; ++r) {
            const FP mr = row[2 * (D * r + l)], mi = row[2 * (D * r + l) + 1];
            ar[j][r] += mr * vr[l];
            ai[j][r] += mr * vi[l];
            ar[j][r] -= mi * vi[l];
            ai[j][r] += mi * vr[l];
          }
        }
      }
      Combine(ar, ai);
#pragma GCC unroll 4
      for (unsigned r = 0; r < R; ++r) {
        if constexpr (Contiguous) {
          StoreJoined<B>(v + base[0] + off[r0 + r], ar[0][r], ai[0][r]);
        } else {
          for (unsigned t = 0; t < B; ++t) {
            v[base[t] + off[r0 + r]] = GetLane<B>(ar[0][r], t);
            v[base[t] + off[r0 + r] + 1] = GetLane<B>(ai[0][r], t);
          }
        }
      }
    }
  }
}

#ifdef ENGINE_VECTOR_SHUFFLE
// One step of LaneDense on G vector groups at once (bases in `base`): each
// coefficient vector loaded serves all G, so the loop is bound by the FMA
// units rather than by loads.
template <unsigned H, unsigned M, unsigned B, unsigned G, typename FP, typename Mask>
ENGINE_INLINE void LaneDenseStep(FP* __restrict v, const index_t (&base)[G], const index_t* off, const Mask* moves,
                                 const FP* __restrict coeffs) {
  using V = typename LanesOf<FP, B>::type;
  constexpr unsigned DH = 1u << H, DM = 1u << M;
  constexpr unsigned R = DH < 4 ? DH : 4;
  // The sums as for two groups even when there is one, so that a group's
  // result never depends on whether it went alone.
  constexpr unsigned S = Sums(R * 2, DH * DM);  // divides DM
  // Every input is read before the first output is written.
  V xr[G][DH], xi[G][DH];
#pragma GCC unroll 2
  for (unsigned q = 0; q < G; ++q)
    for (unsigned l = 0; l < DH; ++l) LoadSplit<B>(v + base[q] + off[l], xr[q][l], xi[q][l]);
  for (unsigned r0 = 0; r0 < DH; r0 += R) {
    V ar[G][S][R], ai[G][S][R];
#pragma GCC unroll 2
    for (unsigned q = 0; q < G; ++q) Zero<FP>(ar[q], ai[q]);
    for (unsigned l = 0; l < DH; ++l)
      for (unsigned s0 = 0; s0 < DM; s0 += S) {
#pragma GCC unroll 4
        for (unsigned j = 0; j < S; ++j) {
          V pr[G], pi[G];
#pragma GCC unroll 2
          for (unsigned q = 0; q < G; ++q) {
            pr[q] = __builtin_shuffle(xr[q][l], moves[s0 + j]);
            pi[q] = __builtin_shuffle(xi[q][l], moves[s0 + j]);
          }
          const FP* c = coeffs + 2 * B * ((l * DM + s0 + j) * DH + r0);
#pragma GCC unroll 4
          for (unsigned r = 0; r < R; ++r) {
            V cr, ci;
            std::memcpy(&cr, c + 2 * B * r, sizeof(V));
            std::memcpy(&ci, c + 2 * B * r + B, sizeof(V));
#pragma GCC unroll 2
            for (unsigned q = 0; q < G; ++q) {
              ar[q][j][r] += cr * pr[q];
              ai[q][j][r] += cr * pi[q];
              ar[q][j][r] -= ci * pi[q];
              ai[q][j][r] += ci * pr[q];
            }
          }
        }
      }
#pragma GCC unroll 2
    for (unsigned q = 0; q < G; ++q) {
      Combine(ar[q], ai[q]);
#pragma GCC unroll 4
      for (unsigned r = 0; r < R; ++r) StoreJoined<B>(v + base[q] + off[r0 + r], ar[q][0][r], ai[q][0][r]);
    }
  }
}

// A dense gate with M of its targets inside the vector (lane bits) and H
// above. Item g is one vector group: the 2^H vectors of B consecutive
// amplitudes at the high targets' offsets from its base. With P_s(x) the
// vector x with lane t moved to lane t ^ (the lane bits picked by s),
//   out[lo] = sum over li < 2^H, s < 2^M of C[li][s][lo] * P_s(in[li]),
// C holding per-lane coefficients (MakePlan), so every lane gets its own
// matrix row. The same multiplications per amplitude as DenseGroups; the
// lane moves are one shuffle each, kept in registers. Two groups go at a
// time where the range allows (LaneDenseStep), each summed the same way.
template <unsigned H, unsigned M, unsigned B, typename FP>
ENGINE_LOOP void LaneDense(FP* __restrict v, const KernelPlan<FP>& p, index_t i0, index_t i1) {
  constexpr unsigned DH = 1u << H, DM = 1u << M;
  constexpr unsigned kShift = __builtin_ctz(B);
  const Layout layout = p.layout;
  index_t off[DH];
  for (unsigned l = 0; l < DH; ++l) off[l] = 2 * layout.offset[l];
  MaskOf<FP, B> moves[DM];
  for (unsigned s = 0; s < DM; ++s) {
    unsigned x = 0;
    for (unsigned i = 0; i < M; ++i)
      if ((s >> i) & 1) x |= 1u << p.lane_bits[i];
    for (unsigned t = 0; t < B; ++t) moves[s][t] = t ^ x;
  }
  const FP* __restrict coeffs = p.lane_coeffs;
  const bool prefetch = p.prefetch;
  for (index_t g = i0; g < i1;) {
    if (prefetch && g + 2 < i1) {
      const index_t ahead = 2 * layout.Base((g + 2) << kShift);
      for (unsigned l = 0; l < DH; ++l)
        for (unsigned c = 0; c < 2 * B * sizeof(FP); c += 64) __builtin_prefetch(v + ahead + off[l] + c / sizeof(FP), 1);
    }
    if (g + 2 <= i1) {
      const index_t base[2] = {2 * layout.Base(g << kShift), 2 * layout.Base((g + 1) << kShift)};
      LaneDenseStep<H, M, B, 2>(v, base, off, moves, coeffs);
      g += 2;
    } else {
      const index_t base[1] = {2 * layout.Base(g << kShift)};
      LaneDenseStep<H, M, B, 1>(v, base, off, moves, coeffs);
      g += 1;
    }
  }
}
#endif

// Multiplies local index l of every group by d[l] (interleaved). With B > 1
// the B groups of a step are B consecutive amplitudes (see Contiguous).
template <unsigned K, unsigned B, typename FP>
ENGINE_LOOP void DiagonalGroups(FP* __restrict v, const Layout& L, const FP* __restrict d, index_t g0, index_t g1) {
  constexpr unsigned D = 1u << K;
  index_t off[D];
  for (unsigned l = 0; l < D; ++l) off[l] = 2 * L.offset[l];
  const Layout layout = L;
  for (index_t g = g0; g < g1; g += B) {
    const index_t base = 2 * layout.Base(g);
    for (unsigned l = 0; l < D; ++l) {
      FP* p = v + base + off[l];
      const FP dr = d[2 * l], di = d[2 * l + 1];
      for (unsigned t = 0; t < B; ++t) {
        FP r = p[2 * t], m = p[2 * t + 1];
        p[2 * t] = r * dr - m * di;
        p[2 * t + 1] = r * di + m * dr;
      }
    }
  }
}

// out[l] = phase[l] * in[perm[l]] on every group; without phases only moves.
// B as for DiagonalGroups.
template <unsigned K, unsigned B, bool Phased, typename FP>
ENGINE_LOOP void PermuteGroups(FP* __restrict v, const Layout& L, const std::uint8_t* perm, const FP* __restrict ph,
                               index_t g0, index_t g1) {
  constexpr unsigned D = 1u << K;
  index_t off[D];
  unsigned from[D];
  for (unsigned l = 0; l < D; ++l) off[l] = 2 * L.offset[l], from[l] = perm[l];
  const Layout layout = L;
  FP in[D][2 * B];
  for (index_t g = g0; g < g1; g += B) {
    const index_t base = 2 * layout.Base(g);
    for (unsigned l = 0; l < D; ++l) std::memcpy(in[l], v + base + off[l], sizeof(in[l]));
    for (unsigned l = 0; l < D; ++l) {
      FP* p = v + base + off[l];
      const FP* q = in[from[l]];
      if constexpr (Phased) {
        const FP pr = ph[2 * l], pi = ph[2 * l + 1];
        for (unsigned t = 0; t < B; ++t) {
          p[2 * t] = q[2 * t] * pr - q[2 * t + 1] * pi;
          p[2 * t + 1] = q[2 * t] * pi + q[2 * t + 1] * pr;
        }
      } else {
        std::memcpy(p, q, sizeof(in[l]));
      }
    }
  }
}

// The dense loops of a plan with `B` lanes: whole vectors (contiguous or
// lane-mixing), the only kinds kernels_wide.cpp runs.
template <unsigned K, unsigned B, typename FP>
ENGINE_INLINE void VectorDense(const KernelPlan<FP>& p, FP* v, index_t i0, index_t i1) {
#ifdef ENGINE_VECTOR_SHUFFLE
  if (p.loop == Loop::kGroups) {
    p.prefetch ? DenseGroups<K, B, true, true>(v, p.layout, p.data, i0, i1)
               : DenseGroups<K, B, true, false>(v, p.layout, p.data, i0, i1);
    return;
  }
  constexpr unsigned kMaxM = K < __builtin_ctz(B) ? K : __builtin_ctz(B);
  switch (p.num_lane_targets) {
    case 1: LaneDense<K - 1, 1, B>(v, p, i0, i1); break;
    case 2: if constexpr (kMaxM >= 2) LaneDense<K - 2, 2, B>(v, p, i0, i1); break;
    case 3: if constexpr (kMaxM >= 3) LaneDense<K - 3, 3, B>(v, p, i0, i1); break;
    case 4: if constexpr (kMaxM >= 4) LaneDense<K - 4, 4, B>(v, p, i0, i1); break;
  }
#endif
}

template <unsigned B, typename FP>
ENGINE_INLINE void VectorDenseK(const KernelPlan<FP>& p, FP* v, index_t i0, index_t i1) {
  switch (p.num_targets) {
    case 1: VectorDense<1, B>(p, v, i0, i1); break;
    case 2: VectorDense<2, B>(p, v, i0, i1); break;
    case 3: VectorDense<3, B>(p, v, i0, i1); break;
    case 4: VectorDense<4, B>(p, v, i0, i1); break;
    case 5: VectorDense<5, B>(p, v, i0, i1); break;
  }
}

}  // namespace
}  // namespace kernels
}  // namespace engine
