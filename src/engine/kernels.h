// Gate kernels over raw interleaved (re, im) amplitude arrays.
//
// A gate with target and control qubits splits the 2^n amplitudes into
// groups: every index whose target bits are free and whose control bits are
// all 1, counted by the remaining "free" bits. Kernels process a range of
// group numbers; ApplyAction splits the range over the parallel policy.
// Within one call, a vector's worth of groups (its lanes) are worked side by
// side so the inner loops run over contiguous lane arrays the compiler turns
// into vector code. A dense gate on the qubits inside one vector (the lowest
// log2(lanes) qubits) works on whole vectors instead, moving amplitudes
// between lanes. The kernels live in kernels.cpp (256-bit vectors) and
// kernels_wide.cpp (512-bit, where the CPU has them), compiled once for
// double and float.
#pragma once

#include <algorithm>
#include <type_traits>
#include <vector>

#include "engine/gates.h"
#include "engine/parallel.h"

namespace engine {

// Width in bits of the vectors the dense kernels use: 512 where the CPU has
// AVX-512 (x86-64-v4), else 256.
unsigned VectorBits();

// Caps VectorBits() at `bits` (256 or 512; 0 lifts the cap) for plans made
// from now on, and returns the previous cap. Results are bit-for-bit the same
// under any thread count at one width, but may differ in the last bits
// between widths, whose kernels sum in different orders. For tests.
unsigned LimitVectorBits(unsigned bits);

namespace kernels {

inline constexpr unsigned kMaxFixed = 2 * QubitList::kCapacity;

// Maps group numbers to amplitude indices for one gate.
struct Layout {
  unsigned num_fixed = 0;                      // target + control qubits
  std::array<unsigned, kMaxFixed> fixed{};     // target and control qubits, ascending
  index_t control_bits = 0;                    // set in every group's base index
  std::array<index_t, 1u << kMaxGateQubits> offset{};  // local index -> index offset
  index_t groups = 0;

  Layout(const GateAction& a, unsigned num_qubits) : Layout(a.targets, a.controls, num_qubits) {}

  // `targets` in local-index order (bit j of the local index is targets[j]).
  Layout(const QubitList& targets, const QubitList& controls, unsigned num_qubits) {
    for (unsigned q : targets) fixed[num_fixed++] = q;
    for (unsigned q : controls) fixed[num_fixed++] = q;
    std::sort(fixed.begin(), fixed.begin() + num_fixed);
    control_bits = controls.mask();
    for (unsigned l = 0; l < (1u << targets.size()); ++l) {
      index_t off = 0;
      for (unsigned j = 0; j < targets.size(); ++j)
        if ((l >> j) & 1) off |= index_t{1} << targets[j];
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

// Which loop runs a plan.
enum class Loop : std::uint8_t {
  kGroups,      // per group (dense, diagonal, permutation), `lanes` groups at a time
  kLaneDense,   // dense with targets inside the vector: whole vectors, lanes mixed
};

// What ApplyAction hands each chunk of work: the layout, the loop picked for
// the action and the data in FP. Plans are made once per action and state
// size and may be reused on any state of that size (Simulator::Run does, per
// cache-sized chunk).
template <typename FP>
struct KernelPlan {
  Layout layout;      // kLaneDense: high targets and controls only; groups of whole vectors
  ActionType type;
  Loop loop = Loop::kGroups;
  unsigned num_targets;
  unsigned lanes = 1;        // vector lanes of the loop (kLaneDense), or groups per step
  bool wide = false;         // run by the 512-bit loops
  bool contiguous = false;   // dense: steps are runs of amplitudes, loaded as vectors
  bool prefetch = false;     // the state is too large for the caches
  bool phased = false;       // permutation: entries other than 1
  index_t items = 0;         // units of work: groups, or vector groups for kLaneDense
  index_t grain = 1;         // split the items at multiples of this
  index_t work = 0;          // amplitudes touched, for the parallel policy
  const FP* data = nullptr;  // interleaved, local order (see GateAction)
  const std::uint8_t* perm = nullptr;
  // kLaneDense: the targets inside the vector as lane bits, ascending, and
  // per-lane coefficients (see MakePlan in kernels.cpp).
  std::array<unsigned, kMaxGateQubits> lane_bits{};
  unsigned num_lane_targets = 0;
  const FP* lane_coeffs = nullptr;

  std::vector<FP> storage;  // data converted to FP (float), lane coefficients

  KernelPlan(const GateAction& a, unsigned num_qubits) : layout(a, num_qubits), type(a.type),
                                                          num_targets(a.num_targets()) {}
  // data and lane_coeffs may point into storage, which a move keeps in place.
  KernelPlan(KernelPlan&&) = default;
  KernelPlan(const KernelPlan&) = delete;
  KernelPlan& operator=(const KernelPlan&) = delete;
};

// The kernel plan for `a` on a 2^num_qubits state. `a` must outlive it.
// Throws std::invalid_argument for a gate too wide or outside the state.
template <typename FP>
KernelPlan<FP> MakePlan(const GateAction& a, unsigned num_qubits);

// Runs the planned kernel on items [i0, i1) (multiples of plan.grain).
template <typename FP>
void ApplyGroups(const KernelPlan<FP>& plan, FP* v, index_t i0, index_t i1);

// Runs the whole plan on the state at v under policy pf.
template <typename For, typename FP>
void RunPlan(const For& pf, const KernelPlan<FP>& plan, FP* v) {
  pf.Run(plan.work, plan.items, plan.grain, [&](index_t i0, index_t i1) { ApplyGroups(plan, v, i0, i1); });
}

// Compiled once, in the engine library, for both floating types.
extern template KernelPlan<double> MakePlan(const GateAction&, unsigned);
extern template KernelPlan<float> MakePlan(const GateAction&, unsigned);
extern template void ApplyGroups(const KernelPlan<double>&, double*, index_t, index_t);
extern template void ApplyGroups(const KernelPlan<float>&, float*, index_t, index_t);

}  // namespace kernels

// Applies `a` to the 2^num_qubits interleaved amplitudes at `v`.
template <typename For, typename FP>
void ApplyAction(const For& pf, const GateAction& a, FP* v, unsigned num_qubits) {
  kernels::RunPlan(pf, kernels::MakePlan<FP>(a, num_qubits), v);
}

}  // namespace engine
