#include "engine/circuit.h"

#include <string>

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
  MakeMatrixAction(qubits, controls, matrix);  // throws on a bad shape
  Op op;
  op.qubits = qubits;
  op.controls = controls;
  op.matrix = std::move(matrix);
  ops_.push_back(std::move(op));
  return *this;
}

}  // namespace engine
