// Gate kernels over raw interleaved (re, im) amplitude arrays.
//
// A gate with target and control qubits splits the 2^n amplitudes into
// groups: every index whose target bits are free and whose control bits are
// all 1, counted by the remaining "free" bits. Kernels process a range of
// group numbers; ApplyAction splits the range over the parallel policy.
// Within one call, kLanes groups are worked side by side so the inner loops
// run over contiguous lane arrays the compiler turns into vector code.
#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/gates.h"
#include "engine/parallel.h"

namespace engine {
namespace kernels {

inline constexpr unsigned kMaxFixed = 2 * QubitList::kCapacity;

// Maps group numbers to amplitude indices for one gate.
struct Layout {
  unsigned num_fixed = 0;                      // target + control qubits
  std::array<unsigned, kMaxFixed> fixed{};     // target and control qubits, ascending
  index_t control_bits = 0;                    // set in every group's base index
  std::array<index_t, 1u << kMaxGateQubits> offset{};  // local index -> index offset
  index_t groups = 0;

  Layout(const GateAction& a, unsigned num_qubits) {
    for (unsigned q : a.targets) fixed[num_fixed++] = q;
    for (unsigned q : a.controls) fixed[num_fixed++] = q;
    std::sort(fixed.begin(), fixed.begin() + num_fixed);
    control_bits = a.controls.mask();
    for (unsigned l = 0; l < a.dim(); ++l) {
      index_t off = 0;
      for (unsigned j = 0; j < a.num_targets(); ++j)
        if ((l >> j) & 1) off |= index_t{1} << a.targets[j];
      offset[l] = off;
    }
    groups = index_t{1} << (num_qubits - num_fixed);
  }

  // Index of the first amplitude (local index 0) of group g.
  index_t Base(index_t g) const {
    for (unsigned j = 0; j < num_fixed; ++j) g = InsertZeroBit(g, fixed[j]);
    return g | control_bits;
  }
};

// How far ahead (in groups) the kernels prefetch, and from what state size
// on: a state in cache gains nothing and pays for the extra instructions.
inline constexpr index_t kPrefetchGroups = 16;
inline constexpr index_t kPrefetchMinAmplitudes = index_t{1} << 18;

// B lanes of FP: a 256-bit vector (split into two on targets without AVX),
// or FP itself for B == 1.
template <typename FP, unsigned B>
struct LanesOf {
  typedef FP type __attribute__((vector_size(B * sizeof(FP))));
};
template <typename FP>
struct LanesOf<FP, 1> {
  using type = FP;
};

template <unsigned B, typename V, typename FP>
inline void SetLane(V& v, unsigned t, FP x) {
  if constexpr (B == 1) v = x;
  else v[t] = x;
}
template <unsigned B, typename V>
inline auto GetLane(const V& v, unsigned t) {
  if constexpr (B == 1) return v;
  else return v[t];
}

#if defined(__GNUC__) && !defined(__clang__)
#define ENGINE_VECTOR_SHUFFLE 1
// Splits 2B interleaved values at p into B real and B imaginary parts.
template <unsigned B, typename V, typename FP>
inline void LoadSplit(const FP* p, V& re, V& im) {
  using Mask = typename LanesOf<std::conditional_t<sizeof(FP) == 8, std::int64_t, std::int32_t>, B>::type;
  Mask even, odd;
  for (unsigned t = 0; t < B; ++t) even[t] = 2 * t, odd[t] = 2 * t + 1;
  V lo, hi;
  std::memcpy(&lo, p, sizeof(V));
  std::memcpy(&hi, p + B, sizeof(V));
  re = __builtin_shuffle(lo, hi, even);
  im = __builtin_shuffle(lo, hi, odd);
}
// The inverse of LoadSplit.
template <unsigned B, typename V, typename FP>
inline void StoreJoined(FP* p, const V& re, const V& im) {
  using Mask = typename LanesOf<std::conditional_t<sizeof(FP) == 8, std::int64_t, std::int32_t>, B>::type;
  Mask first, second;
  for (unsigned t = 0; t < B / 2; ++t) {
    first[2 * t] = t, first[2 * t + 1] = B + t;
    second[2 * t] = B / 2 + t, second[2 * t + 1] = B + B / 2 + t;
  }
  V lo = __builtin_shuffle(re, im, first), hi = __builtin_shuffle(re, im, second);
  std::memcpy(p, &lo, sizeof(V));
  std::memcpy(p + B, &hi, sizeof(V));
}
#endif

// out = M in on every group in [g0, g1); m is D x D interleaved, row-major,
// in local index order. B groups are processed side by side as vector lanes,
// R output rows at a time, so 2R accumulators in registers keep the FMA units
// busy instead of waiting on one dependency chain. With Contiguous, the B
// groups of a step are B consecutive amplitudes (no fixed qubit below
// log2 B), loaded and stored as whole vectors.
template <unsigned K, unsigned B, bool Contiguous, bool Prefetch, typename FP>
ENGINE_HOT void DenseGroups(FP* __restrict v, const Layout& L, const FP* __restrict m, index_t g0, index_t g1) {
  using V = typename LanesOf<FP, B>::type;
  constexpr unsigned D = 1u << K;
  constexpr unsigned R = D < 4 ? D : 4;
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
    if (Prefetch && g + kPrefetchGroups < g1) {
      // D scattered streams defeat the hardware prefetcher: ask ahead.
      const index_t ahead = 2 * layout.Base(g + kPrefetchGroups);
      for (unsigned l = 0; l < D; ++l) __builtin_prefetch(v + ahead + off[l], 1);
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
      V ar[R], ai[R];
#pragma GCC unroll 4
      for (unsigned r = 0; r < R; ++r) ar[r] = ai[r] = V{} * FP(0);
      const FP* row = m + 2 * D * r0;
      for (unsigned l = 0; l < D; ++l) {
#pragma GCC unroll 4
        for (unsigned r = 0; r < R; ++r) {
          const FP mr = row[2 * (D * r + l)], mi = row[2 * (D * r + l) + 1];
          ar[r] += mr * vr[l];
          ai[r] += mr * vi[l];
          ar[r] -= mi * vi[l];
          ai[r] += mi * vr[l];
        }
      }
#pragma GCC unroll 4
      for (unsigned r = 0; r < R; ++r) {
        if constexpr (Contiguous) {
          StoreJoined<B>(v + base[0] + off[r0 + r], ar[r], ai[r]);
        } else {
          for (unsigned t = 0; t < B; ++t) {
            v[base[t] + off[r0 + r]] = GetLane<B>(ar[r], t);
            v[base[t] + off[r0 + r] + 1] = GetLane<B>(ai[r], t);
          }
        }
      }
    }
  }
}

// Multiplies local index l of every group by d[l] (interleaved). With B > 1
// the B groups of a step are B consecutive amplitudes (see Contiguous).
template <unsigned K, unsigned B, typename FP>
ENGINE_HOT void DiagonalGroups(FP* __restrict v, const Layout& L, const FP* __restrict d, index_t g0, index_t g1) {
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
ENGINE_HOT void PermuteGroups(FP* __restrict v, const Layout& L, const std::uint8_t* perm, const FP* __restrict ph,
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

// Whether steps of B groups are runs of B consecutive amplitudes: no fixed
// qubit below log2 B.
inline bool ConsecutiveGroups(const Layout& L, unsigned B) {
  return L.groups % B == 0 && (L.num_fixed == 0 || (index_t{1} << L.fixed[0]) >= B);
}

// Whether the dense kernel can load and store whole vectors.
inline bool Contiguous(const Layout& L, unsigned lanes) {
#ifdef ENGINE_VECTOR_SHUFFLE
  return ConsecutiveGroups(L, lanes);
#else
  return false;
#endif
}

// Each kernel over all groups, split by the policy in steps of B groups.
template <unsigned K, unsigned B, bool Contiguous, bool Prefetch, typename For, typename FP>
void RunDense(const For& pf, const Layout& L, const FP* m, FP* v) {
  pf.Run(L.groups << K, L.groups, B,
         [&](index_t g0, index_t g1) { DenseGroups<K, B, Contiguous, Prefetch>(v, L, m, g0, g1); });
}
template <unsigned K, unsigned B, typename For, typename FP>
void RunDiagonal(const For& pf, const Layout& L, const FP* d, FP* v) {
  pf.Run(L.groups << K, L.groups, B, [&](index_t g0, index_t g1) { DiagonalGroups<K, B>(v, L, d, g0, g1); });
}
template <unsigned K, unsigned B, bool Phased, typename For, typename FP>
void RunPermute(const For& pf, const Layout& L, const std::uint8_t* perm, const FP* ph, FP* v) {
  pf.Run(L.groups << K, L.groups, B,
         [&](index_t g0, index_t g1) { PermuteGroups<K, B, Phased>(v, L, perm, ph, g0, g1); });
}

template <unsigned K, typename For, typename FP>
void Dispatch(const For& pf, const GateAction& a, const Layout& L, const FP* data, FP* v) {
  constexpr unsigned B = kLanes<FP>;
  const bool runs = ConsecutiveGroups(L, B);
  switch (a.type) {
    case ActionType::kDense: {
      const bool prefetch = (L.groups << K) >= kPrefetchMinAmplitudes;
      if (L.groups % B != 0) RunDense<K, 1, false, false>(pf, L, data, v);
      else if (Contiguous(L, B)) prefetch ? RunDense<K, B, true, true>(pf, L, data, v)
                                          : RunDense<K, B, true, false>(pf, L, data, v);
      else prefetch ? RunDense<K, B, false, true>(pf, L, data, v) : RunDense<K, B, false, false>(pf, L, data, v);
      break;
    }
    case ActionType::kDiagonal:
      runs ? RunDiagonal<K, B>(pf, L, data, v) : RunDiagonal<K, 1>(pf, L, data, v);
      break;
    case ActionType::kPermutation: {
      const bool phased = std::any_of(a.data.begin(), a.data.end(), [](const auto& p) { return p != 1.0; });
      const std::uint8_t* perm = a.perm.data();
      if (phased) runs ? RunPermute<K, B, true>(pf, L, perm, data, v) : RunPermute<K, 1, true>(pf, L, perm, data, v);
      else runs ? RunPermute<K, B, false>(pf, L, perm, data, v) : RunPermute<K, 1, false>(pf, L, perm, data, v);
      break;
    }
  }
}

}  // namespace kernels

// Applies `a` to the 2^num_qubits interleaved amplitudes at `v`.
template <typename For, typename FP>
void ApplyAction(const For& pf, const GateAction& a, FP* v, unsigned num_qubits) {
  const unsigned k = a.num_targets();
  if (k == 0 || k > kMaxGateQubits) throw std::invalid_argument("gate width out of range");
  if ((a.mask() >> num_qubits) != 0) throw std::invalid_argument("gate qubit out of range for the state");
  kernels::Layout L(a, num_qubits);
  const FP* data;
  std::array<FP, 2u << (2 * kMaxGateQubits)> converted;
  if constexpr (std::is_same_v<FP, double>) {
    data = reinterpret_cast<const double*>(a.data.data());
  } else {
    for (std::size_t i = 0; i < a.data.size(); ++i) {
      converted[2 * i] = FP(a.data[i].real());
      converted[2 * i + 1] = FP(a.data[i].imag());
    }
    data = converted.data();
  }
  switch (k) {
    case 1: kernels::Dispatch<1>(pf, a, L, data, v); break;
    case 2: kernels::Dispatch<2>(pf, a, L, data, v); break;
    case 3: kernels::Dispatch<3>(pf, a, L, data, v); break;
    case 4: kernels::Dispatch<4>(pf, a, L, data, v); break;
    case 5: kernels::Dispatch<5>(pf, a, L, data, v); break;
  }
}

}  // namespace engine
