// Kernel plans (which loop applies an action, and its data in FP) and the
// 256-bit loops; the 512-bit ones are in kernels_wide.cpp.
#include "engine/kernels.h"

#include <atomic>

#define ENGINE_LOOP ENGINE_HOT
#include "engine/kernel_loops.h"

namespace engine {
namespace {

unsigned DetectedVectorBits() {
#ifdef ENGINE_WIDE_LOOPS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) return 512;
#endif
  return 256;
}

std::atomic<unsigned> g_vector_cap{0};

}  // namespace

unsigned VectorBits() {
  static const unsigned detected = DetectedVectorBits();
  const unsigned cap = g_vector_cap.load(std::memory_order_relaxed);
  return cap && cap < detected ? cap : detected;
}

unsigned LimitVectorBits(unsigned bits) { return g_vector_cap.exchange(bits); }

namespace kernels {

#ifdef ENGINE_WIDE_LOOPS
// The 512-bit dense loops, in kernels_wide.cpp; only plans marked wide.
template <typename FP>
void ApplyWide(const KernelPlan<FP>& p, FP* v, index_t i0, index_t i1);
extern template void ApplyWide(const KernelPlan<double>&, double*, index_t, index_t);
extern template void ApplyWide(const KernelPlan<float>&, float*, index_t, index_t);
#endif

namespace {

// From what state size on the kernels prefetch: a state in cache gains
// nothing and pays for the extra instructions.
inline constexpr index_t kPrefetchMinAmplitudes = index_t{1} << 18;

// Whether steps of B groups are runs of B consecutive amplitudes: no fixed
// qubit below log2 B.
inline bool ConsecutiveGroups(const Layout& L, unsigned B) {
  return L.groups % B == 0 && (L.num_fixed == 0 || (index_t{1} << L.fixed[0]) >= B);
}

// Points p.data at a.data in FP, converting into p.storage (from `at` on)
// for float.
template <typename FP>
void SetData(KernelPlan<FP>& p, const GateAction& a, std::size_t at) {
  if constexpr (std::is_same_v<FP, double>) {
    p.data = reinterpret_cast<const double*>(a.data.data());
  } else {
    for (std::size_t i = 0; i < a.data.size(); ++i) {
      p.storage[at + 2 * i] = FP(a.data[i].real());
      p.storage[at + 2 * i + 1] = FP(a.data[i].imag());
    }
    p.data = p.storage.data() + at;
  }
}

template <typename FP>
constexpr std::size_t ConvertedSize(std::size_t entries) {
  return std::is_same_v<FP, double> ? 0 : 2 * entries;
}

// Makes p a kLaneDense plan with B lanes when the dense action a has targets
// inside the vector and no control there. Coefficient layout (see LaneDense):
// for input vector li, lane move s and output vector lo, B real parts then B
// imaginary ones, lane t holding M[row][col] with
//   row = local index of (offset of lo) | t,
//   col = local index of (offset of li) | (t ^ lane bits picked by s).
template <typename FP>
bool MakeLanePlan(KernelPlan<FP>& p, const GateAction& a, unsigned num_qubits, unsigned B) {
#ifdef ENGINE_VECTOR_SHUFFLE
  const unsigned shift = unsigned(__builtin_ctz(B));
  if (a.controls.mask() & (B - 1)) return false;
  const unsigned k = a.num_targets();
  QubitList high;
  std::array<unsigned, kMaxGateQubits> high_local{};  // local bit of each high target
  unsigned m = 0;
  for (unsigned j = 0; j < k; ++j) {
    if (a.targets[j] < shift) {
      p.lane_bits[m++] = a.targets[j];
    } else {
      high_local[high.size()] = j;
      high.push_back(a.targets[j]);
    }
  }
  if (m == 0 || num_qubits < shift + high.size() + a.controls.size()) return false;
  p.layout = Layout(high, a.controls, num_qubits);
  p.loop = Loop::kLaneDense;
  p.lanes = B;
  p.num_lane_targets = m;
  p.items = p.layout.groups >> shift;
  p.grain = 1;

  const unsigned dh = 1u << high.size(), dm = 1u << m, dim = 1u << k;
  std::array<unsigned, 1u << kMaxGateQubits> high_index{};  // local index of lo's offset
  for (unsigned l = 0; l < dh; ++l)
    for (unsigned i = 0; i < high.size(); ++i)
      if ((l >> i) & 1) high_index[l] |= 1u << high_local[i];
  std::array<unsigned, 16> lane_index{};  // local index of lane t's offset
  for (unsigned t = 0; t < B; ++t)
    for (unsigned j = 0; j < k; ++j)
      if (a.targets[j] < shift && ((t >> a.targets[j]) & 1)) lane_index[t] |= 1u << j;
  std::array<unsigned, 16> moves{};  // lane bits picked by s
  for (unsigned s = 0; s < dm; ++s)
    for (unsigned i = 0; i < m; ++i)
      if ((s >> i) & 1) moves[s] |= 1u << p.lane_bits[i];

  const std::size_t converted = ConvertedSize<FP>(a.data.size());
  const std::size_t pad = 64 / sizeof(FP);
  p.storage.assign(converted + pad + std::size_t(2) * B * dh * dm * dh, FP(0));
  SetData(p, a, 0);
  FP* c = p.storage.data() + converted;
  c += (64 - reinterpret_cast<std::uintptr_t>(c) % 64) % 64 / sizeof(FP);
  p.lane_coeffs = c;
  for (unsigned li = 0; li < dh; ++li)
    for (unsigned s = 0; s < dm; ++s)
      for (unsigned lo = 0; lo < dh; ++lo, c += 2 * B)
        for (unsigned t = 0; t < B; ++t) {
          const unsigned row = high_index[lo] | lane_index[t], col = high_index[li] | lane_index[t ^ moves[s]];
          const std::complex<double> x = a.data[std::size_t(row) * dim + col];
          c[t] = FP(x.real());
          c[B + t] = FP(x.imag());
        }
  return true;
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
      if (p.loop == Loop::kLaneDense || p.contiguous) VectorDense<K, B>(p, v, g0, g1);
      else if (p.lanes == 1) DenseGroups<K, 1, false, false>(v, L, p.data, g0, g1);
      else p.prefetch ? DenseGroups<K, B, false, true>(v, L, p.data, g0, g1)
                      : DenseGroups<K, B, false, false>(v, L, p.data, g0, g1);
      break;
    case ActionType::kDiagonal:
      p.lanes == 1 ? DiagonalGroups<K, 1>(v, L, p.data, g0, g1) : DiagonalGroups<K, B>(v, L, p.data, g0, g1);
      break;
    case ActionType::kPermutation:
      if (p.phased) p.lanes == 1 ? PermuteGroups<K, 1, true>(v, L, p.perm, p.data, g0, g1)
                                 : PermuteGroups<K, B, true>(v, L, p.perm, p.data, g0, g1);
      else p.lanes == 1 ? PermuteGroups<K, 1, false>(v, L, p.perm, p.data, g0, g1)
                        : PermuteGroups<K, B, false>(v, L, p.perm, p.data, g0, g1);
      break;
  }
}

}  // namespace

template <typename FP>
KernelPlan<FP> MakePlan(const GateAction& a, unsigned num_qubits) {
  const unsigned k = a.num_targets();
  if (k == 0 || k > kMaxGateQubits) throw std::invalid_argument("gate width out of range");
  if ((a.mask() >> num_qubits) != 0) throw std::invalid_argument("gate qubit out of range for the state");
  KernelPlan<FP> p(a, num_qubits);
  const Layout& L = p.layout;
  p.items = L.groups;
  p.work = L.groups << k;
  p.prefetch = p.work >= kPrefetchMinAmplitudes;
  p.phased = std::any_of(a.data.begin(), a.data.end(), [](const auto& x) { return x != 1.0; });
  p.perm = a.perm.data();
  constexpr unsigned kNarrow = kLanes<FP>;
  if (a.type == ActionType::kDense) {
    // Whole vectors where the layout allows, the widest first; a wide lane
    // plan beats a narrow contiguous one (twice the lanes, same arithmetic).
    const unsigned widest = VectorBits();
    for (unsigned bits = widest; bits >= 256; bits /= 2) {
      const unsigned B = bits / 8 / sizeof(FP);
#ifdef ENGINE_VECTOR_SHUFFLE
      if (ConsecutiveGroups(L, B)) {
        p.lanes = p.grain = B;
        p.contiguous = true;
        p.wide = bits > 256;
        break;
      }
#endif
      if (MakeLanePlan(p, a, num_qubits, B)) {
        p.wide = bits > 256;
        return p;
      }
    }
    // Otherwise lanes gathered from scattered groups (they need not be
    // consecutive), or one group at a time.
    if (!p.contiguous && L.groups % kNarrow == 0) p.lanes = p.grain = kNarrow;
  } else if (ConsecutiveGroups(L, kNarrow)) {
    p.lanes = p.grain = kNarrow;
  }
  p.storage.resize(ConvertedSize<FP>(a.data.size()));
  SetData(p, a, 0);
  return p;
}

template <typename FP>
void ApplyGroups(const KernelPlan<FP>& plan, FP* v, index_t i0, index_t i1) {
#ifdef ENGINE_WIDE_LOOPS
  if (plan.wide) return ApplyWide(plan, v, i0, i1);
#endif
  switch (plan.num_targets) {
    case 1: ApplyGroupsK<1>(plan, v, i0, i1); break;
    case 2: ApplyGroupsK<2>(plan, v, i0, i1); break;
    case 3: ApplyGroupsK<3>(plan, v, i0, i1); break;
    case 4: ApplyGroupsK<4>(plan, v, i0, i1); break;
    case 5: ApplyGroupsK<5>(plan, v, i0, i1); break;
  }
}

template KernelPlan<double> MakePlan(const GateAction&, unsigned);
template KernelPlan<float> MakePlan(const GateAction&, unsigned);
template void ApplyGroups(const KernelPlan<double>&, double*, index_t, index_t);
template void ApplyGroups(const KernelPlan<float>&, float*, index_t, index_t);

}  // namespace kernels
}  // namespace engine
