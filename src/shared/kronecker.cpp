/*
 * Checks a stored matrix against a product of 2 x 2 factors, and applies such a product to a
 * vector without forming it. The check tabulates the low qubits' entries once, then compares each
 * row in blocks as wide as the table, scaling a table row by the high qubits' entries. Rows are
 * shared among threads, and the first mismatch stops the rest early.
 */
#include "shared/kronecker.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/parallel.h"

namespace shared {
namespace {

using engine::ParallelFor;

// Qubits whose part of every entry comes from one table (2^k x 2^k entries, in L1).
constexpr unsigned kTableQubits = 6;

// Whether row `row` of the table times the high qubits' entries `high[0..count)`, in order, is
// columns [0, side) of `k` from `col0`.
ENGINE_HOT bool BlockMatches(const double* table_row, index_t side, const double* high, unsigned count,
                             StridedMatrix<double> k, index_t row, index_t col0, double* scratch) {
  std::copy(table_row, table_row + side, scratch);
  // Factors go in from low to high qubit, one at a time: multiplying the high ones together first
  // could round differently and fail an equal matrix.
  for (unsigned h = 0; h < count; ++h)
    for (index_t c = 0; c < side; ++c) scratch[c] = high[h] * scratch[c];
  bool differ = false;
  if (k.col_stride == 1) {
    const double* stored = &k(row, col0);
    // The negated equality makes a NaN count as a difference, where a plain comparison for less or
    // greater would miss it.
    for (index_t c = 0; c < side; ++c) differ |= !(scratch[c] == stored[c]);
  } else {
    for (index_t c = 0; c < side; ++c) differ |= !(scratch[c] == k(row, col0 + c));
  }
  return !differ;
}

}  // namespace

bool IsKroneckerProduct(const Matrix2* f, unsigned n, StridedMatrix<double> k) {
  const unsigned low = std::min(n, kTableQubits);
  const index_t side = index_t{1} << low, dim = index_t{1} << n;
  std::vector<double> table(side * side);
  for (index_t j = 0; j < side; ++j)
    for (index_t i = 0; i < side; ++i) {
      // Bit q of j picks the factor's row, bit q of i its column: for j = 2, i = 1 and two qubits,
      // v is f[1][2] * f[0][1].
      double v = f[0][(j & 1) * 2 + (i & 1)];
      for (unsigned q = 1; q < low; ++q) v = f[q][((j >> q) & 1) * 2 + ((i >> q) & 1)] * v;
      table[j * side + i] = v;
    }
  std::atomic<bool> equal{true};
  ParallelFor<(index_t{1} << 16)> pf;
  pf.Run(dim * dim, dim, 1, [&](index_t r0, index_t r1) {
    std::vector<double> scratch(side);
    double high[64];
    for (index_t r = r0; r < r1 && equal.load(std::memory_order_relaxed); ++r) {
      const double* table_row = &table[(r & (side - 1)) * side];
      for (index_t block = 0; block < (dim >> low); ++block) {
        // With n = 8, row 130 has low bits 2, bit 6 clear and bit 7 set; block 1 covers columns 64
        // to 127, so high becomes f[6][1], f[7][2].
        for (unsigned q = low; q < n; ++q) high[q - low] = f[q][((r >> q) & 1) * 2 + ((block >> (q - low)) & 1)];
        if (!BlockMatches(table_row, side, high, n - low, k, r, block * side, scratch.data())) {
          // Relaxed order is enough: the flag only ever goes from true to false and publishes no
          // other data.
          equal.store(false, std::memory_order_relaxed);
          return;
        }
      }
    }
  });
  return equal.load();
}

void ApplyKronecker(const Matrix2* f, unsigned n, double* x) {
  const index_t dim = index_t{1} << n;
  for (unsigned q = 0; q < n; ++q) {
    const index_t stride = index_t{1} << q;
    const Matrix2& m = f[q];
    for (index_t base = 0; base < dim; base += 2 * stride)
      for (index_t i = base; i < base + stride; ++i) {
        // Both values are read before either is overwritten, as the update is in place. Partners
        // differ in bit q alone: for q = 1 the pairs are (0,2), (1,3), (4,6), (5,7).
        const double a = x[i], b = x[i + stride];
        x[i] = m[0] * a + m[1] * b;
        x[i + stride] = m[2] * a + m[3] * b;
      }
  }
}

}  // namespace shared
