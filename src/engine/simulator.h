// Gate application on state vectors: single gates, dense matrices and whole
// circuits (fused by default).
#pragma once

#include "engine/buffer.h"
#include "engine/circuit.h"
#include "engine/fuser.h"
#include "engine/kernels.h"

namespace engine {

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

  // Applies actions in order.
  void Run(const std::vector<GateAction>& actions, State& s) const {
    for (const GateAction& a : actions) ApplyAction(a, s);
  }

  // Runs circuit c on s (same qubit count), fused per `options` (by default
  // to DefaultFusionWidth, which runs small states gate by gate).
  void Run(const Circuit& c, State& s, FusionOptions options = {}) const {
    CheckWidth(c, s);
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
