// Gate kernels over raw interleaved (re, im) amplitude arrays.
//
// A gate with target and control qubits splits the 2^n amplitudes into
// groups: every index whose target bits are free and whose control bits are
// all 1, counted by the remaining "free" bits. Kernels process a range of
// group numbers; ApplyAction splits the range over the parallel policy.
// Within one call, kLanes groups are worked side by side so the inner loops
// run over contiguous lane arrays the compiler turns into vector code. The
// kernels themselves live in kernels.cpp, compiled once for double and float.
#pragma once

#include <algorithm>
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

// What ApplyAction hands each chunk of groups: the layout, the kernel picked
// for the action and the data in FP.
template <typename FP>
struct KernelPlan {
  Layout layout;
  ActionType type;
  unsigned num_targets;
  unsigned step;      // groups per kernel step: vector lanes, or 1
  bool contiguous;    // dense: steps are runs of amplitudes, loaded as vectors
  bool prefetch;      // the state is too large for the caches
  bool phased;        // permutation: entries other than 1
  const FP* data;     // interleaved, local order (see GateAction)
  const std::uint8_t* perm;
};

// The kernel plan for `a` on a 2^num_qubits state, `data` being a.data in FP.
template <typename FP>
KernelPlan<FP> MakePlan(const GateAction& a, unsigned num_qubits, const FP* data);

// Runs the planned kernel on groups [g0, g1) (multiples of plan.step).
template <typename FP>
void ApplyGroups(const KernelPlan<FP>& plan, FP* v, index_t g0, index_t g1);

// Compiled once, in the engine library, for both floating types.
extern template KernelPlan<double> MakePlan(const GateAction&, unsigned, const double*);
extern template KernelPlan<float> MakePlan(const GateAction&, unsigned, const float*);
extern template void ApplyGroups(const KernelPlan<double>&, double*, index_t, index_t);
extern template void ApplyGroups(const KernelPlan<float>&, float*, index_t, index_t);

}  // namespace kernels

// Applies `a` to the 2^num_qubits interleaved amplitudes at `v`.
template <typename For, typename FP>
void ApplyAction(const For& pf, const GateAction& a, FP* v, unsigned num_qubits) {
  const unsigned k = a.num_targets();
  if (k == 0 || k > kMaxGateQubits) throw std::invalid_argument("gate width out of range");
  if ((a.mask() >> num_qubits) != 0) throw std::invalid_argument("gate qubit out of range for the state");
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
  const kernels::KernelPlan<FP> plan = kernels::MakePlan(a, num_qubits, data);
  const index_t groups = plan.layout.groups;
  pf.Run(groups << k, groups, plan.step, [&](index_t g0, index_t g1) { kernels::ApplyGroups(plan, v, g0, g1); });
}

}  // namespace engine
