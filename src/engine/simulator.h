// Gate application on state vectors: single gates, dense matrices and whole
// circuits (fused by default).
#pragma once

#include "engine/buffer.h"
#include "engine/circuit.h"
#include "engine/fuser.h"
#include "engine/kernels.h"

namespace engine {

// Runs of consecutive actions on qubits below kCacheBlockQubits act on each
// 2^kCacheBlockQubits-amplitude chunk of a larger state on its own, so such
// a run is applied chunk by chunk, the whole run while the chunk is in
// cache: one sweep through memory for the run instead of one per action.
// States of fewer than kCacheBlockMinQubits qubits (too few chunks to keep
// every thread busy, and mostly in cache anyway) are swept per action. Both
// are fixed, not derived from the thread count, so results never depend on it.
inline constexpr unsigned kCacheBlockQubits = 16;
inline constexpr unsigned kCacheBlockMinQubits = kCacheBlockQubits + 5;

// How Simulator::Run goes through memory: the actions in the order applied
// (actions below the cache-block qubits overtake pending wider ones they
// share no qubit with, so runs grow longer), cut into sweeps. A chunked
// sweep applies its actions one cache-sized chunk at a time.
struct SweepPlan {
  struct Sweep {
    std::size_t begin, end;  // into order
    bool chunked;
  };
  std::vector<const GateAction*> order;
  std::vector<Sweep> sweeps;
};
SweepPlan PlanSweeps(const std::vector<GateAction>& actions, unsigned num_qubits);

template <typename For, typename FP = double>
class Simulator {
 public:
  using State = StateVector<FP>;

  explicit Simulator(For pf = For()) : for_(pf) {}
  const For& policy() const { return for_; }

  // Applies a kernel action (see gates.h) to s.
  void ApplyAction(const GateAction& a, State& s) const { engine::ApplyAction(for_, a, s.raw(), s.num_qubits()); }

  // Applies one operation of a circuit to s.
  void ApplyGate(const Op& op, State& s) const { ApplyAction(op.Action(), s); }

  // Applies a dense 2^k x 2^k matrix (listed order, k <= kMaxGateQubits) to
  // `qubits` of s, where every qubit of `controls` is 1.
  void ApplyMatrix(const QubitList& qubits, const Matrix& m, State& s, const QubitList& controls = {}) const {
    ApplyAction(MakeMatrixAction(qubits, controls, m), s);
  }

  // Applies actions in order (cache-blocked, see PlanSweeps).
  void Run(const std::vector<GateAction>& actions, State& s) const {
    const SweepPlan sweeps = PlanSweeps(actions, s.num_qubits());
    const index_t chunk = index_t{1} << kCacheBlockQubits;
    FP* raw = s.raw();
    std::vector<kernels::KernelPlan<FP>> plans;
    for (const SweepPlan::Sweep& sweep : sweeps.sweeps) {
      if (!sweep.chunked) {
        for (std::size_t k = sweep.begin; k < sweep.end; ++k) ApplyAction(*sweeps.order[k], s);
        continue;
      }
      // Every chunk is a state of kCacheBlockQubits qubits: one plan per
      // action serves them all.
      plans.clear();
      plans.reserve(sweep.end - sweep.begin);
      for (std::size_t k = sweep.begin; k < sweep.end; ++k)
        plans.push_back(kernels::MakePlan<FP>(*sweeps.order[k], kCacheBlockQubits));
      for_.Run(s.size(), s.size() / chunk, 1, [&](index_t c0, index_t c1) {
        for (index_t c = c0; c < c1; ++c)
          for (const kernels::KernelPlan<FP>& p : plans) kernels::ApplyGroups(p, raw + 2 * c * chunk, 0, p.items);
      });
    }
  }

  // Runs circuit c on s (same qubit count), fused per `options` (by default
  // to DefaultFusionWidth, which runs small states gate by gate).
  void Run(const Circuit& c, State& s, FusionOptions options = {}) const {
    CheckWidth(c, s);
    // Nothing to fuse and no chunked sweeps: each gate's action is made and
    // applied in turn, never held in a list (on a small state the list's
    // allocations cost more than the kernels).
    if (options.max_qubits == 0 && DefaultFusionWidth(c.num_qubits()) == 0 && c.num_qubits() < kCacheBlockMinQubits)
      return RunUnfused(c, s);
    Run(Fuse(c, options), s);
  }

  // Runs c gate by gate, each with its specialised kernel.
  void RunUnfused(const Circuit& c, State& s) const {
    CheckWidth(c, s);
    for (const Op& op : c.ops()) ApplyGate(op, s);
  }

 private:
  static void CheckWidth(const Circuit& c, const State& s) {
    if (c.num_qubits() != s.num_qubits()) throw std::invalid_argument("circuit and state differ in qubit count");
  }

  For for_;
};

}  // namespace engine
