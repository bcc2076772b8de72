// Partial operations on a dense matrix of a bipartite system A (x) B, A the
// most significant factor: composite index i * dim_b + k is A in state i and
// B in state k. The input is read in place through its strides; only its
// leading (dim_a * dim_b) x (dim_a * dim_b) block is read, so the caller
// checks that the block fits. Outputs are contiguous, row-major.
//
// Element types: double, std::complex<double> and std::int64_t. Work is split
// over the shared thread pool for large matrices; results never depend on the
// thread count (each output element is written by one thread, and sums run in
// a fixed order).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

#include "engine/types.h"

namespace engine {

// A read-only strided matrix view; strides count elements and may be negative.
template <typename T>
struct StridedMatrix {
  const T* data;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t col_stride;

  const T& operator()(index_t r, index_t c) const {
    return data[std::ptrdiff_t(r) * row_stride + std::ptrdiff_t(c) * col_stride];
  }
};

// out[(i,k), (j,l)] = rho[(j,k), (i,l)] (A transposed), or rho[(i,l), (j,k)]
// when transpose_b. Writes the leading n x n block of out, n = dim_a * dim_b,
// whose rows are out_cols elements apart.
template <typename T>
void PartialTranspose(StridedMatrix<T> rho, index_t dim_a, index_t dim_b, bool transpose_b, T* out,
                      index_t out_cols);

// out = tr_B rho (dim_a x dim_a), or tr_A rho (dim_b x dim_b) when keep_b;
// each entry summed in increasing order of the traced index.
template <typename T>
void PartialTrace(StridedMatrix<T> rho, index_t dim_a, index_t dim_b, bool keep_b, std::complex<double>* out);

// tr_B |psi><psi| (dim_a x dim_a) of a pure state, from its leading dim_a * dim_b amplitudes and
// without forming |psi><psi|: out[i, j] = sum_k psi[i dim_b + k] conj(psi[j dim_b + k]), the
// overlaps of psi's rows when psi is read as a dim_a x dim_b matrix. Exactly Hermitian.
void ReducedStateOfPure(const std::complex<double>* psi, index_t dim_a, index_t dim_b, std::complex<double>* out);

// The realignment, dim_a^2 x dim_b^2: out[i dim_a + j, k dim_b + l] =
// rho[i dim_b + k, j dim_b + l]. Row (i, j) is block (i, j) of rho read row by
// row; a product rho_A (x) rho_B becomes vec(rho_A) vec(rho_B)^T.
template <typename T>
void Realign(StridedMatrix<T> rho, index_t dim_a, index_t dim_b, std::complex<double>* out);

}  // namespace engine
