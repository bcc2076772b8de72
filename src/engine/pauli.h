// Pauli-string algebra on bit masks and dense matrices of Pauli strings. A string is given by
// the masks of PauliTerm: X on the qubits of x only, Z on z only, Y on both; qubit q is bit q.
#pragma once

#include <complex>
#include <vector>

#include "engine/types.h"

namespace engine {

// P(x1, z1) P(x2, z2) = i^k P(x1 ^ x2, z1 ^ z2): returns k in 0..3.
unsigned PauliProductPhase(index_t x1, index_t z1, index_t x2, index_t z2);

struct WeightedPauli {
  index_t x_mask = 0, z_mask = 0;
  std::complex<double> coeff;
};

// Writes the dense 2^n x 2^n row-major matrix of a sum of Pauli strings over `matrix` (every entry,
// so it need not be zeroed), with P|c> = i^nY (-1)^popcount(c & z) |c ^ x>. Row by row: the entry (r, r ^ x) sums, in term order, the terms whose
// X mask is x; rows are split over the engine's threads for large matrices.
void PauliSumMatrix(std::complex<double>* matrix, unsigned num_qubits, const std::vector<WeightedPauli>& terms);

}  // namespace engine
