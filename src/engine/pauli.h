// Pauli-string algebra on bit masks and dense matrices of Pauli strings. A string is given by
// the masks of PauliTerm: X on the qubits of x only, Z on z only, Y on both; qubit q is bit q.
//
// The full basis: the 4^n strings are numbered by base-4 digits, digit q (weight 4^q) acting on qubit
// q: 0 = I, 1 = X, 2 = Y, 3 = Z. Read with qubit q as tensor factor n-1-q (the leftmost factor the
// most significant index bit), the number is the string's lexicographic rank written leftmost factor
// first (I < X < Y < Z). Matrices are row-major 2^n x 2^n.
#pragma once

#include <complex>
#include <cstddef>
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

// ---------------------------------------------------------------- the full basis

// The flip and phase masks of string s: P_s = i^popcount(x & z) X^x Z^z.
struct PauliMasks {
  index_t x = 0;
  index_t z = 0;
};
PauliMasks StringMasks(unsigned num_qubits, index_t string);

// The digit-by-digit string of masks x and z (the inverse of StringMasks).
index_t StringOf(unsigned num_qubits, PauliMasks masks);

// out[r * row_stride + c * col_stride] = P_s[r, c] for the 2^n nonzero
// entries of P_s (one per row); other entries are not written.
void PauliStringMatrix(unsigned num_qubits, index_t string, std::complex<double>* out, std::ptrdiff_t row_stride,
                       std::ptrdiff_t col_stride);

// coeffs[s] = tr(P_s m) for all 4^n strings; m is contiguous 2^n x 2^n.
void PauliExpand(unsigned num_qubits, const std::complex<double>* m, std::complex<double>* coeffs);

// m = sum_s coeffs[s] P_s (contiguous 2^n x 2^n, overwritten).
void PauliCombine(unsigned num_qubits, const std::complex<double>* coeffs, std::complex<double>* m);

// In place over 2^n entries: v[k] <- sum_b (-1)^popcount(b & k) v[b]. Applied
// to outcome probabilities p[b], entry k is the expectation of the product of
// Z-type parities over the qubits in mask k; applying it twice scales by 2^n.
void WalshHadamard(unsigned num_qubits, double* v);
void WalshHadamard(unsigned num_qubits, std::complex<double>* v);

}  // namespace engine
