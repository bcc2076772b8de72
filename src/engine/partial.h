// Partial operations on a dense matrix of a composite system. The transpose
// and the realignment take a bipartite A (x) B, A the most significant
// factor: composite index i * dim_b + k is A in state i and B in state k. The
// partial trace takes any factors (TraceIndex): a bipartite split, qubits, or
// a pure state's vector. The input is read in place through its strides; only
// its leading (dim_a * dim_b) x (dim_a * dim_b) block (max_index() + 1 for a
// trace) is read, so the caller checks that it fits. Outputs are contiguous,
// row-major.
//
// Element types: double, std::complex<double> and std::int64_t. Work is split
// over the shared thread pool for large matrices; results never depend on the
// thread count (each output element is written by one thread, and sums run in
// a fixed order).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// Which subsystems of a composite index a partial trace keeps and which it
// sums over. A factor of `dim` levels in state v adds v * place to the index;
// each side is listed most significant first, so the result's index counts
// through `kept` with its last factor the fastest, and the traced states are
// summed in the same counting order of `traced`.
struct TraceIndex {
  struct Factor {
    index_t dim;
    index_t place;
  };
  std::vector<Factor> kept;
  std::vector<Factor> traced;

  // A (x) B, A the most significant factor: keeps A, or B when keep_b.
  static TraceIndex Bipartite(index_t dim_a, index_t dim_b, bool keep_b);
  // Qubits, qubit q at bit q of the index (bitorder.h). kept[0] is the most
  // significant bit of the result's index, as a gate matrix's first qubit;
  // traced qubits are counted with the lowest as the least significant bit.
  static TraceIndex Qubits(const std::vector<unsigned>& kept, const std::vector<unsigned>& traced);
  // Every qubit of an n-qubit register that is not kept is traced.
  static TraceIndex Qubits(unsigned num_qubits, const std::vector<unsigned>& kept);

  index_t kept_size() const;    // side of the result
  index_t traced_size() const;  // states summed per entry
  index_t max_index() const;    // the largest index read; the caller checks it fits
};

// out[i, j] = sum over traced states e of rho[kept_i + e, kept_j + e], each
// entry summed in the traced counting order; out is kept_size() square.
template <typename T>
void PartialTrace(StridedMatrix<T> rho, const TraceIndex& index, std::complex<double>* out);

// The same for the pure state |psi><psi| of a vector of max_index() + 1 or
// more amplitudes, without forming |psi><psi|: out[i, j] = sum over e of
// psi[kept_i + e] conj(psi[kept_j + e]). When the traced factors are the
// fastest-counting ones (a bipartite split keeping A, or the low qubits traced),
// the kept states' runs of psi are contiguous and the entries are their
// overlaps, taken as one blocked product (overlaps.h). Either way the result
// is exactly Hermitian.
void PartialTrace(const std::complex<double>* psi, const TraceIndex& index, std::complex<double>* out);

// The realignment, dim_a^2 x dim_b^2: out[i dim_a + j, k dim_b + l] =
// rho[i dim_b + k, j dim_b + l]. Row (i, j) is block (i, j) of rho read row by
// row; a product rho_A (x) rho_B becomes vec(rho_A) vec(rho_B)^T.
template <typename T>
void Realign(StridedMatrix<T> rho, index_t dim_a, index_t dim_b, std::complex<double>* out);

}  // namespace engine
