// Unitary of a circuit. The 2^n x 2^n matrix is stored row-major in a
// 2n-qubit buffer whose high n bits index rows, so applying gate G on qubit q
// to the rows (U <- G U) is the state kernel on qubit q + n: every column is
// evolved as a state, with the same kernels, fused blocks included.
#pragma once

#include "engine/simulator.h"
#include "engine/statespace.h"

namespace engine {

template <typename For, typename FP = double>
class UnitaryCalculator {
 public:
  using Buffer = StateVector<FP>;  // 2n qubits: index = row * 2^n + column

  explicit UnitaryCalculator(For pf = For()) : for_(pf) {}

  // A new 2^n x 2^n identity.
  Buffer Identity(unsigned num_qubits) const {
    if (2 * num_qubits > 32) throw std::invalid_argument("unitaries are limited to 16 qubits");
    Buffer u = Buffer::Create(2 * num_qubits, Holding::kUnitary);
    SetIdentity(u);
    return u;
  }

  // Sets u (2n-qubit buffer) to the identity.
  void SetIdentity(Buffer& u) const {
    StateSpace<For, FP>(for_).SetAllZeros(u);
    const index_t dim = index_t{1} << (u.num_qubits() / 2);
    for (index_t i = 0; i < dim; ++i) u.data()[i * dim + i] = 1;
  }

  // u <- G u for the gate `a` on an n-qubit register (u has 2n qubits).
  void ApplyAction(const GateAction& a, Buffer& u) const {
    const unsigned n = u.num_qubits() / 2;
    if ((a.mask() >> n) != 0) throw std::invalid_argument("gate qubit out of range for the unitary");
    engine::ApplyAction(for_, Shifted(a, n), u.raw(), u.num_qubits());
  }

  // u <- U(c) u.
  void Run(const Circuit& c, Buffer& u, FusionOptions options = {}) const {
    if (2 * c.num_qubits() != u.num_qubits()) throw std::invalid_argument("circuit and unitary differ in size");
    // The buffer is as large as a 2n-qubit state: fuse for that size.
    if (options.max_qubits == 0) options.max_qubits = DefaultFusionWidth(u.num_qubits());
    for (const GateAction& a : Fuse(c, options)) ApplyAction(a, u);
  }

  // The unitary of c.
  Buffer Compute(const Circuit& c, FusionOptions options = {}) const {
    Buffer u = Identity(c.num_qubits());
    Run(c, u, options);
    return u;
  }

 private:
  For for_;
};

}  // namespace engine
