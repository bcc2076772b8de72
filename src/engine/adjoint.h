// Adjoint (reverse-mode) differentiation of <psi|O|psi>, psi = C|0...0>, with
// respect to every angle of the circuit C, for a Pauli-sum observable O.
//
// One forward run, then one backward sweep that un-applies each gate from
// two states at once (psi and lambda = O psi carried back), with inverse
// gates as conjugate-transposed matrices:
//   d<O>/d theta_k = 2 Re <lambda_k| dU_k/d theta_k |psi_{k-1}>.
// Three state vectors in memory, whatever the number of angles.
#pragma once

#include <array>
#include <bit>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "engine/buffer.h"
#include "engine/circuit.h"
#include "engine/expectation.h"
#include "engine/simulator.h"
#include "engine/statespace.h"

namespace engine {

struct AdjointResult {
  double expectation = 0;                    // <psi|O|psi>
  std::vector<std::array<double, 3>> grads;  // grads[k][j]: d<O>/d ops()[k].params[j] (j < num_params)
};

// The conjugate transpose of an operation's matrix (listed order).
Matrix AdjointMatrix(const Op& op);

// dU/d params[j] of a named kind. Every entry of a gate matrix is a constant
// or a multiple of e^{+-i w p} in each angle p (w = 1/2 for RX, RY, RZ and
// 1 for GPI, GPI2, MS), so the matrix shift identity
//   dU/dp = w (U(p + pi/2w) - U(p - pi/2w)) / 2
// is exact. Throws std::invalid_argument for kMatrix or j >= num_params.
Matrix DerivativeMatrix(const Op& op, unsigned j);

// out = O psi for a Pauli sum, with P|i> = i^nY (-1)^popcount(i & z) |i ^ x>.
template <typename For, typename FP>
void ApplyPauliSum(const For& pf, const PauliSum& sum, const StateVector<FP>& psi, StateVector<FP>& out) {
  const index_t size = psi.size();
  const std::complex<FP>* in = psi.data();
  std::complex<FP>* o = out.data();
  pf.Run(size, size, 1, [&](index_t i0, index_t i1) {
    for (index_t i = i0; i < i1; ++i) {
      std::complex<double> acc = 0;
      for (const PauliTerm& t : sum) {
        // <i| P |i ^ x>: the phase of P acting on basis state i ^ x
        const index_t src = i ^ t.x_mask;
        static constexpr std::complex<double> kIPowers[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        std::complex<double> phase = kIPowers[t.num_y() & 3];
        if (std::popcount(src & t.z_mask) & 1) phase = -phase;
        acc += t.coeff * phase * std::complex<double>(in[src]);
      }
      o[i] = std::complex<FP>(acc);
    }
  });
}

// The expectation of `observable` after `circuit` on |0...0> and its gradient
// with respect to every angle of every operation. Operations with extra
// controls must carry no angle (std::invalid_argument otherwise).
template <typename For>
AdjointResult AdjointGradients(const For& pf, const Circuit& circuit, const PauliSum& observable) {
  using State = StateVector<double>;
  const unsigned n = circuit.num_qubits();
  for (const PauliTerm& t : observable)
    if ((t.x_mask | t.z_mask) >> n) throw std::invalid_argument("Pauli term acts on a qubit the state lacks");
  for (const Op& op : circuit.ops())
    if (op.num_params && !op.controls.empty())
      throw std::invalid_argument("adjoint gradients need parameterised gates without extra controls");

  StateSpace<For> space(pf);
  Simulator<For> sim(pf);
  State psi = space.Create(n);
  sim.Run(circuit, psi);
  State lambda = State::Create(n);
  ApplyPauliSum(pf, observable, psi, lambda);
  State mu = State::Create(n);

  AdjointResult out;
  out.expectation = space.InnerProduct(psi, lambda).real();
  out.grads.assign(circuit.size(), {0.0, 0.0, 0.0});
  const OpList& ops = circuit.ops();
  for (std::size_t k = ops.size(); k-- > 0;) {
    const Op& op = ops[k];
    const GateAction inverse = MakeMatrixAction(op.qubits, op.controls, AdjointMatrix(op));
    sim.ApplyAction(inverse, psi);  // psi_{k-1}
    for (unsigned j = 0; j < op.num_params; ++j) {
      space.Copy(psi, mu);
      sim.ApplyAction(MakeMatrixAction(op.qubits, {}, DerivativeMatrix(op, j)), mu);
      out.grads[k][j] = 2.0 * space.InnerProduct(lambda, mu).real();
    }
    if (k > 0) sim.ApplyAction(inverse, lambda);
  }
  return out;
}

}  // namespace engine
