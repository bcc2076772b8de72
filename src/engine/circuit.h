// The operation list a circuit is lowered to once: opcode, qubits (listed
// order, see bitorder.h), optional extra controls and bound angles.
//
//   engine::Circuit c(3);
//   c.H(0).CNOT(0, 1).RZ(2, 0.5).Append(GateKind::kMS, {1, 2}, {0.0, 0.25});
#pragma once

#include <vector>

#include "engine/gates.h"

namespace engine {

struct Op {
  GateKind kind = GateKind::kMatrix;
  QubitList qubits;    // listed order: the first is the matrix's most significant bit
  QubitList controls;  // extra controls: the gate acts where all are 1
  std::array<double, 3> params{};
  unsigned num_params = 0;
  Matrix matrix;  // kMatrix only, listed order

  // The kernel form of this operation.
  GateAction Action() const;
};

using OpList = std::vector<Op>;

class Circuit {
 public:
  explicit Circuit(unsigned num_qubits);

  unsigned num_qubits() const { return num_qubits_; }
  const OpList& ops() const { return ops_; }
  std::size_t size() const { return ops_.size(); }
  void reserve(std::size_t n) { ops_.reserve(n); }

  // Appends a named gate. Throws std::invalid_argument when the qubit count,
  // a qubit index (range, repeats) or the parameter count is wrong; nothing
  // is appended then.
  Circuit& Append(GateKind kind, const QubitList& qubits, const double* params, unsigned num_params,
                  const QubitList& controls = {});
  Circuit& Append(GateKind kind, std::initializer_list<unsigned> qubits,
                  std::initializer_list<double> params = {}) {
    return Append(kind, QubitList(qubits), params.begin(), unsigned(params.size()));
  }
  // Appends a dense 2^k x 2^k matrix (listed order) on k <= kMaxGateQubits qubits.
  Circuit& AppendMatrix(const QubitList& qubits, Matrix matrix, const QubitList& controls = {});

  Circuit& H(unsigned q) { return Append(GateKind::kH, {q}); }
  Circuit& X(unsigned q) { return Append(GateKind::kX, {q}); }
  Circuit& Y(unsigned q) { return Append(GateKind::kY, {q}); }
  Circuit& Z(unsigned q) { return Append(GateKind::kZ, {q}); }
  Circuit& S(unsigned q) { return Append(GateKind::kS, {q}); }
  Circuit& T(unsigned q) { return Append(GateKind::kT, {q}); }
  Circuit& RX(unsigned q, double theta) { return Append(GateKind::kRX, {q}, {theta}); }
  Circuit& RY(unsigned q, double theta) { return Append(GateKind::kRY, {q}, {theta}); }
  Circuit& RZ(unsigned q, double theta) { return Append(GateKind::kRZ, {q}, {theta}); }
  Circuit& CNOT(unsigned control, unsigned target) { return Append(GateKind::kCNOT, {control, target}); }
  Circuit& CZ(unsigned a, unsigned b) { return Append(GateKind::kCZ, {a, b}); }
  Circuit& SWAP(unsigned a, unsigned b) { return Append(GateKind::kSWAP, {a, b}); }
  Circuit& GPI(unsigned q, double phi) { return Append(GateKind::kGPI, {q}, {phi}); }
  Circuit& GPI2(unsigned q, double phi) { return Append(GateKind::kGPI2, {q}, {phi}); }
  Circuit& MS(unsigned a, unsigned b, double phi0, double phi1) { return Append(GateKind::kMS, {a, b}, {phi0, phi1}); }
  Circuit& CCX(unsigned c1, unsigned c2, unsigned target) { return Append(GateKind::kCCX, {c1, c2, target}); }
  Circuit& CSWAP(unsigned control, unsigned a, unsigned b) { return Append(GateKind::kCSWAP, {control, a, b}); }

 private:
  unsigned num_qubits_;
  OpList ops_;
};

// c on a register of `num_qubits` qubits with qubit q renamed to[q] (controls
// too): the same gates in the same order and listed roles. Throws
// std::invalid_argument when `to` misses a qubit of c or the new indices
// clash or leave the register.
Circuit Relabelled(const Circuit& c, unsigned num_qubits, const std::vector<unsigned>& to);

// c with qubit q renamed n-1-q: the circuit whose amplitude and unitary
// indices read with qubit 0 as the most significant bit.
Circuit Reversed(const Circuit& c);

}  // namespace engine
