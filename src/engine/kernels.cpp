#include "engine/kernels.h"

#include <cstring>

namespace engine {
namespace kernels {
namespace {

// How far ahead (in groups) the kernels prefetch, and from what state size
// on: a state in cache gains nothing and pays for the extra instructions.
inline constexpr index_t kPrefetchGroups = 4;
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


template <unsigned K, typename FP>
void ApplyGroupsK(const KernelPlan<FP>& p, FP* v, index_t g0, index_t g1) {
  constexpr unsigned B = kLanes<FP>;
  const Layout& L = p.layout;
  switch (p.type) {
    case ActionType::kDense:
      if (p.step == 1) DenseGroups<K, 1, false, false>(v, L, p.data, g0, g1);
      else if (p.contiguous) p.prefetch ? DenseGroups<K, B, true, true>(v, L, p.data, g0, g1)
                                        : DenseGroups<K, B, true, false>(v, L, p.data, g0, g1);
      else p.prefetch ? DenseGroups<K, B, false, true>(v, L, p.data, g0, g1)
                      : DenseGroups<K, B, false, false>(v, L, p.data, g0, g1);
      break;
    case ActionType::kDiagonal:
      p.step == 1 ? DiagonalGroups<K, 1>(v, L, p.data, g0, g1) : DiagonalGroups<K, B>(v, L, p.data, g0, g1);
      break;
    case ActionType::kPermutation:
      if (p.phased) p.step == 1 ? PermuteGroups<K, 1, true>(v, L, p.perm, p.data, g0, g1)
                                : PermuteGroups<K, B, true>(v, L, p.perm, p.data, g0, g1);
      else p.step == 1 ? PermuteGroups<K, 1, false>(v, L, p.perm, p.data, g0, g1)
                       : PermuteGroups<K, B, false>(v, L, p.perm, p.data, g0, g1);
      break;
  }
}

}  // namespace

template <typename FP>
KernelPlan<FP> MakePlan(const GateAction& a, unsigned num_qubits, const FP* data) {
  constexpr unsigned B = kLanes<FP>;
  KernelPlan<FP> p{Layout(a, num_qubits), a.type, a.num_targets(), 1, false, false, false, data, a.perm.data()};
  const Layout& L = p.layout;
  const bool runs = ConsecutiveGroups(L, B);
  p.prefetch = (L.groups << p.num_targets) >= kPrefetchMinAmplitudes;
  p.phased = std::any_of(a.data.begin(), a.data.end(), [](const auto& x) { return x != 1.0; });
  if (a.type == ActionType::kDense) {
    // Dense steps need B groups but not consecutive ones.
    if (L.groups % B == 0) p.step = B;
    p.contiguous = p.step == B && Contiguous(L, B);
  } else if (runs) {
    p.step = B;
  }
  return p;
}

template <typename FP>
void ApplyGroups(const KernelPlan<FP>& plan, FP* v, index_t g0, index_t g1) {
  switch (plan.num_targets) {
    case 1: ApplyGroupsK<1>(plan, v, g0, g1); break;
    case 2: ApplyGroupsK<2>(plan, v, g0, g1); break;
    case 3: ApplyGroupsK<3>(plan, v, g0, g1); break;
    case 4: ApplyGroupsK<4>(plan, v, g0, g1); break;
    case 5: ApplyGroupsK<5>(plan, v, g0, g1); break;
  }
}

template KernelPlan<double> MakePlan(const GateAction&, unsigned, const double*);
template KernelPlan<float> MakePlan(const GateAction&, unsigned, const float*);
template void ApplyGroups(const KernelPlan<double>&, double*, index_t, index_t);
template void ApplyGroups(const KernelPlan<float>&, float*, index_t, index_t);

}  // namespace kernels
}  // namespace engine
