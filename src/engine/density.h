// Density-matrix evolution. rho (2^n x 2^n, row-major) lives in a 2n-qubit
// buffer: bits [n, 2n) of the index are the row, bits [0, n) the column.
// U rho U^dagger is then the state kernel of U on the row qubits (q + n)
// followed by conj(U) on the column qubits (q); a Kraus channel is one pass
// of its superoperator over both (see channels.h).
#pragma once

#include "engine/channels.h"
#include "engine/expectation.h"
#include "engine/simulator.h"
#include "engine/statespace.h"

namespace engine {

template <typename FP>
struct DensityMatrix {
  StateVector<FP> buffer;  // 2n qubits
  unsigned num_qubits() const { return buffer.num_qubits() / 2; }
  index_t dim() const { return index_t{1} << num_qubits(); }
  std::complex<FP>* data() { return buffer.data(); }
  const std::complex<FP>* data() const { return buffer.data(); }
};

template <typename For, typename FP = double>
class DensitySimulator {
 public:
  using Density = DensityMatrix<FP>;

  explicit DensitySimulator(For pf = For()) : for_(pf) {}

  // A new n-qubit density matrix set to |0...0><0...0|.
  Density Create(unsigned num_qubits) const {
    if (2 * num_qubits > 32) throw std::invalid_argument("density matrices are limited to 16 qubits");
    return Density{StateSpace<For, FP>(for_).Create(2 * num_qubits, Holding::kDensityMatrix)};
  }

  // Sets rho to |psi><psi| (psi with rho's qubit count).
  void SetPureState(Density& rho, const StateVector<FP>& psi) const {
    if (psi.num_qubits() != rho.num_qubits()) throw std::invalid_argument("state and density matrix differ in size");
    const std::complex<FP>* p = psi.data();
    std::complex<FP>* d = rho.data();
    const index_t dim = rho.dim();
    for_.Run(dim * dim, dim, 1, [&](index_t r0, index_t r1) {
      for (index_t r = r0; r < r1; ++r)
        for (index_t c = 0; c < dim; ++c) d[r * dim + c] = p[r] * std::conj(p[c]);
    });
  }

  // rho <- U rho U^dagger for one gate.
  void ApplyAction(const GateAction& a, Density& rho) const {
    const unsigned n = rho.num_qubits();
    if ((a.mask() >> n) != 0) throw std::invalid_argument("gate qubit out of range for the density matrix");
    engine::ApplyAction(for_, Shifted(a, n), rho.buffer.raw(), 2 * n);
    engine::ApplyAction(for_, Conjugated(a), rho.buffer.raw(), 2 * n);
  }

  // rho <- U rho U^dagger for one operation of a circuit.
  void ApplyGate(const Op& op, Density& rho) const { ApplyAction(op.Action(), rho); }

  // rho <- sum_k K_k rho K_k^dagger.
  void ApplyChannel(const KrausChannel& ch, Density& rho) const {
    const unsigned n = rho.num_qubits();
    engine::ApplyAction(for_, SuperoperatorAction(ch, n), rho.buffer.raw(), 2 * n);
  }

  // rho <- U(c) rho U(c)^dagger, fused per `options`.
  void Run(const Circuit& c, Density& rho, FusionOptions options = {}) const {
    if (c.num_qubits() != rho.num_qubits()) throw std::invalid_argument("circuit and density matrix differ in size");
    for (const GateAction& a : Fuse(c, options)) ApplyAction(a, rho);
  }

  // tr(rho).
  double Trace(const Density& rho) const {
    const index_t dim = rho.dim();
    const FP* v = rho.buffer.raw();
    double out;
    BlockedSum(for_, dim, 1, [&](index_t b, index_t e, double* acc) {
      for (index_t r = b; r < e; ++r) acc[0] += v[2 * (r * dim + r)];
    }, &out);
    return out;
  }

  // tr(rho^2) (= sum |rho_rc|^2 for Hermitian rho).
  double Purity(const Density& rho) const { return StateSpace<For, FP>(for_).Norm2(rho.buffer); }

  // The diagonal rho_ii into probs[0 .. 2^n).
  void Probabilities(const Density& rho, double* probs) const {
    const index_t dim = rho.dim();
    const FP* v = rho.buffer.raw();
    for_.Run(dim, dim, 1, [&](index_t b, index_t e) {
      for (index_t r = b; r < e; ++r) probs[r] = v[2 * (r * dim + r)];
    });
  }

  // tr(rho sum_t coeff_t P_t) = sum_t coeff_t sum_r rho[r][r ^ x] i^nY (-1)^popcount(r & z).
  double ExpectationValue(const Density& rho, const PauliSum& sum) const {
    const index_t dim = rho.dim();
    const FP* v = rho.buffer.raw();
    double total = 0;
    for (const PauliTerm& t : sum) {
      if ((t.x_mask | t.z_mask) >> rho.num_qubits()) throw std::invalid_argument("Pauli term acts on a qubit rho lacks");
      const unsigned ny = t.num_y() & 3;
      double out;
      BlockedSum(for_, dim, 1, [&](index_t b, index_t e, double* acc) {
        for (index_t r = b; r < e; ++r) {
          index_t i = 2 * (r * dim + (r ^ t.x_mask));
          // Real part of i^nY * rho[r][r ^ x].
          double w = ny == 0 ? v[i] : ny == 1 ? -v[i + 1] : ny == 2 ? -v[i] : v[i + 1];
          acc[0] += std::popcount(r & t.z_mask) & 1 ? -w : w;
        }
      }, &out);
      total += t.coeff * out;
    }
    return total;
  }

 private:
  For for_;
};

}  // namespace engine
