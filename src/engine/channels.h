// Kraus channels: rho -> sum_k K_k rho K_k^dagger, with ready sets for the
// common noise processes. Kraus matrices use the listed-qubit order.
#pragma once

#include <vector>

#include "engine/gates.h"

namespace engine {

struct KrausChannel {
  QubitList qubits;             // listed order, at most 2 qubits
  std::vector<Matrix> kraus;    // each 2^k x 2^k
};

// sqrt(1-p) I, sqrt(p/3) X, sqrt(p/3) Y, sqrt(p/3) Z.
std::vector<Matrix> DepolarizingKraus(double p);
// [[1, 0], [0, sqrt(1-g)]], [[0, sqrt(g)], [0, 0]].
std::vector<Matrix> AmplitudeDampingKraus(double gamma);
// [[1, 0], [0, sqrt(1-l)]], [[0, 0], [0, sqrt(l)]].
std::vector<Matrix> PhaseDampingKraus(double lambda);
// sqrt(1-p) I, sqrt(p) X.
std::vector<Matrix> BitFlipKraus(double p);
// sqrt(1-p) I, sqrt(p) Z.
std::vector<Matrix> PhaseFlipKraus(double p);

// The channel's action on a vectorised 2^n x 2^n density matrix: the
// superoperator sum_k K_k (x) conj(K_k) on the row qubits (q + n) and the
// column qubits (q), applied in one pass by the dense kernels.
GateAction SuperoperatorAction(const KrausChannel& channel, unsigned num_qubits);

}  // namespace engine
