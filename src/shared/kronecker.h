// Kronecker products of 2 x 2 real matrices, one per qubit, as a tensored
// readout calibration makes them: K = F_{n-1} (x) ... (x) F_1 (x) F_0, so F_q
// acts on bit q of the index and K[j, i] = prod_q F_q[bit q of j, bit q of i].
// An entry is multiplied out as a product built factor by factor gives it:
// F_0's entry, times F_1's, ..., times F_{n-1}'s last.
#pragma once

#include <array>

#include "engine/partial.h"
#include "engine/types.h"

namespace shared {

using engine::index_t;
using engine::StridedMatrix;
using Matrix2 = std::array<double, 4>;  // row-major

// Whether the leading 2^n x 2^n block of k is that product bit for bit (a NaN
// never matches), read in place.
bool IsKroneckerProduct(const Matrix2* factors, unsigned n, StridedMatrix<double> k);

// x <- K x over 2^n entries, one qubit at a time (qubit 0 first): with the
// factors' inverses, the solve of K y = x.
void ApplyKronecker(const Matrix2* factors, unsigned n, double* x);

}  // namespace shared
