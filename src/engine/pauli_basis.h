// Dense 2^n x 2^n matrices in the basis of Pauli strings, and the parity
// (Walsh-Hadamard) transform of outcome distributions.
//
// A string is numbered by base-4 digits, digit q (weight 4^q) acting on qubit
// q: 0 = I, 1 = X, 2 = Y, 3 = Z. Matrices are row-major with qubit q at bit q
// of the index, as everywhere in the engine. Read with qubit q as tensor
// factor n-1-q (the leftmost factor the most significant bit), the number is
// the string's lexicographic rank written leftmost factor first (I < X < Y < Z).
#pragma once

#include <complex>
#include <cstddef>

#include "engine/types.h"

namespace engine {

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
