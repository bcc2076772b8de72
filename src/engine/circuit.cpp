/*
 * Collects checked operations in order and rebuilds them under new qubit numbers. Both append
 * paths validate before they touch the list, so a failed check leaves the circuit as it was.
 * Relabelled goes through the same paths on a fresh circuit, which is how repeated or out-of-range
 * new indices are caught, and Reversed only supplies it with a map.
 */
#include "engine/circuit.h"

#include <string>

#include "engine/message.h"

namespace engine {

GateAction Op::Action() const {
  if (kind == GateKind::kMatrix) return MakeMatrixAction(qubits, controls, matrix);
  return MakeAction(kind, qubits, controls, params.data(), num_params);
}

Circuit::Circuit(unsigned num_qubits) : num_qubits_(num_qubits) {
  if (num_qubits > 40) throw std::invalid_argument("circuits are limited to 40 qubits");
}

Circuit& Circuit::Append(GateKind kind, const QubitList& qubits, const double* params, unsigned num_params,
                         const QubitList& controls) {
  if (kind == GateKind::kMatrix) throw std::invalid_argument("use AppendMatrix for MATRIX gates");
  // Must precede the copy below, which writes num_params values into the three slots of
  // Op::params.
  CheckArity(kind, qubits.size(), num_params);
  CheckQubitIndices(qubits, controls, num_qubits_);
  Op op;
  op.kind = kind;
  op.qubits = qubits;
  op.controls = controls;
  op.num_params = num_params;
  for (unsigned i = 0; i < num_params; ++i) op.params[i] = params[i];
  ops_.push_back(std::move(op));
  return *this;
}

Circuit& Circuit::AppendMatrix(const QubitList& qubits, Matrix matrix, const QubitList& controls) {
  CheckQubitIndices(qubits, controls, num_qubits_);
  // The result is dropped; the call has to come before the matrix is moved into the operation.
  MakeMatrixAction(qubits, controls, matrix);  // throws on a bad shape
  // The kind stays at its default, kMatrix, which sends Action() to its matrix branch.
  Op op;
  op.qubits = qubits;
  op.controls = controls;
  op.matrix = std::move(matrix);
  ops_.push_back(std::move(op));
  return *this;
}

constexpr const char* kNoNewIndex = "qubit {} has no new index";

Circuit Relabelled(const Circuit& c, unsigned num_qubits, const std::vector<unsigned>& to) {
  auto renamed = [&](const QubitList& qubits) {
    QubitList out;
    for (unsigned q : qubits) {
      // Only qubits that an operation uses are looked up, so an idle one needs no entry.
      if (q >= to.size()) throw std::invalid_argument(Message(kNoNewIndex, q));
      out.push_back(to[q]);
    }
    return out;
  };
  Circuit out(num_qubits);
  out.reserve(c.size());
  for (const Op& op : c.ops()) {
    if (op.kind == GateKind::kMatrix)
      out.AppendMatrix(renamed(op.qubits), op.matrix, renamed(op.controls));
    else
      out.Append(op.kind, renamed(op.qubits), op.params.data(), op.num_params, renamed(op.controls));
  }
  return out;
}

Circuit Reversed(const Circuit& c) {
  const unsigned n = c.num_qubits();
  std::vector<unsigned> to(n);
  // For n = 3 the map is {2, 1, 0}. It is its own inverse, so reversing twice restores the
  // circuit.
  for (unsigned q = 0; q < n; ++q) to[q] = n - 1 - q;
  return Relabelled(c, n, to);
}

}  // namespace engine
