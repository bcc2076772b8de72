/*
 * Builds the operator sets of common noise processes and turns a set into a single gate on a
 * vectorised density matrix. The builders check their parameter before taking square roots, and
 * each set they return satisfies sum K^dagger K = I, so the trace is kept. SuperoperatorAction
 * checks qubits and sizes itself but leaves that condition to whoever supplies the operators.
 */
#include "engine/channels.h"

#include <cmath>
#include <string>

#include "engine/message.h"

namespace engine {
namespace {

using C = std::complex<double>;

constexpr const char* kNotAProbability = "{} must lie in [0, 1]";

void CheckProbability(double p, const char* what) {
  // Written as a negation so that NaN, which fails these comparisons, is rejected too.
  if (!(p >= 0.0 && p <= 1.0)) throw std::invalid_argument(Message(kNotAProbability, what));
}

}  // namespace

std::vector<Matrix> DepolarizingKraus(double p) {
  CheckProbability(p, "depolarizing probability");
  // The weights obey a^2 + 3b^2 = 1: p = 0.75 gives a = b = 0.5, which mixes a one-qubit state
  // completely.
  double a = std::sqrt(1 - p), b = std::sqrt(p / 3);
  return {{a, 0, 0, a}, {0, b, b, 0}, {0, C(0, -b), C(0, b), 0}, {b, 0, 0, -b}};
}

std::vector<Matrix> AmplitudeDampingKraus(double gamma) {
  CheckProbability(gamma, "amplitude damping gamma");
  return {{1, 0, 0, std::sqrt(1 - gamma)}, {0, std::sqrt(gamma), 0, 0}};
}

std::vector<Matrix> PhaseDampingKraus(double lambda) {
  CheckProbability(lambda, "phase damping lambda");
  return {{1, 0, 0, std::sqrt(1 - lambda)}, {0, 0, 0, std::sqrt(lambda)}};
}

std::vector<Matrix> BitFlipKraus(double p) {
  CheckProbability(p, "bit flip probability");
  double a = std::sqrt(1 - p), b = std::sqrt(p);
  return {{a, 0, 0, a}, {0, b, b, 0}};
}

std::vector<Matrix> PhaseFlipKraus(double p) {
  CheckProbability(p, "phase flip probability");
  double a = std::sqrt(1 - p), b = std::sqrt(p);
  return {{a, 0, 0, a}, {b, 0, 0, -b}};
}

GateAction SuperoperatorAction(const KrausChannel& ch, unsigned num_qubits) {
  const unsigned k = ch.qubits.size();
  if (k == 0 || 2 * k > kMaxGateQubits) throw std::invalid_argument("Kraus channels act on 1 or 2 qubits");
  if (ch.kraus.empty()) throw std::invalid_argument("a Kraus channel needs at least one operator");
  // Checked against n although the buffer has 2n qubits: a column qubit n would really be row
  // qubit 0.
  CheckQubitIndices(ch.qubits, {}, num_qubits);
  const std::size_t d = std::size_t{1} << k, dd = d * d;
  // Listed order (rows first) makes the superoperator the plain Kronecker
  // product K (x) conj(K): its index is (row << k) | column.
  Matrix super(dd * dd, 0.0);
  for (const Matrix& K : ch.kraus) {
    if (K.size() != dd) throw std::invalid_argument("Kraus operator has the wrong size");
    for (std::size_t r1 = 0; r1 < d; ++r1)
      for (std::size_t c1 = 0; c1 < d; ++c1)
        for (std::size_t r2 = 0; r2 < d; ++r2)
          for (std::size_t c2 = 0; c2 < d; ++c2)
            super[(r1 * d + r2) * dd + (c1 * d + c2)] += K[r1 * d + c1] * std::conj(K[r2 * d + c2]);
  }
  // Row qubits come first because the first listed is the most significant, matching r1 * d + r2
  // above. Qubit 1 of 3 lists (4, 1).
  QubitList listed;
  for (unsigned q : ch.qubits) listed.push_back(q + num_qubits);
  for (unsigned q : ch.qubits) listed.push_back(q);
  return MakeMatrixAction(listed, {}, super);
}

}  // namespace engine
