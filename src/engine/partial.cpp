#include "engine/partial.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "engine/overlaps.h"
#include "engine/parallel.h"

namespace engine {
namespace {

using C = std::complex<double>;

// Side of the square tiles a block transpose walks. Rows of a power-of-two matrix fall on the same
// cache sets; eight of them, two lines each at most, stay within the L1's associativity.
constexpr index_t kTile = 8;

template <typename T>
C ToComplex(const T& v) {
  if constexpr (std::is_same_v<T, C>) return v;
  else return C(double(v), 0.0);
}

}  // namespace

// dst[0, len) <- src[0, stride, 2 stride, ...): a plain copy when the source is contiguous.
template <typename T>
inline void CopyRun(const T* src, std::ptrdiff_t stride, index_t len, T* dst) {
  if (stride == 1) {
    std::copy(src, src + len, dst);
    return;
  }
  if (len == kTile) {  // a whole tile row: a fixed count the compiler unrolls
    for (index_t x = 0; x < kTile; ++x) dst[x] = src[std::ptrdiff_t(x) * stride];
    return;
  }
  for (index_t x = 0; x < len; ++x) dst[x] = src[std::ptrdiff_t(x) * stride];
}

template <typename T>
void PartialTranspose(StridedMatrix<T> rho, index_t dim_a, index_t dim_b, bool transpose_b, T* out,
                      index_t out_cols) {
  const index_t n = dim_a * dim_b;
  ParallelFor<> pf;
  if (!transpose_b) {
    // Block (i, j) of the result is block (j, i) of rho: runs of dim_b copied row by row.
    pf.Run(n * n, n, 1, [&](index_t r0, index_t r1) {
      for (index_t r = r0; r < r1; ++r) {
        const index_t i = r / dim_b, k = r % dim_b;
        T* row = out + r * out_cols;
        for (index_t j = 0; j < dim_a; ++j)
          CopyRun(&rho(j * dim_b + k, i * dim_b), rho.col_stride, dim_b, row + j * dim_b);
      }
    });
    return;
  }
  // Block (i, j) of the result is block (i, j) of rho transposed, tile by tile: each result row
  // of a tile is written in order from one column of the source tile.
  const index_t tiles = (dim_b + kTile - 1) / kTile;
  pf.Run(n * n, dim_a * tiles, 1, [&](index_t u0, index_t u1) {
    for (index_t u = u0; u < u1; ++u) {
      const index_t i = u / tiles, k0 = (u % tiles) * kTile, k1 = std::min(dim_b, k0 + kTile);
      for (index_t j = 0; j < dim_a; ++j)
        for (index_t l0 = 0; l0 < dim_b; l0 += kTile) {
          const index_t len = std::min(dim_b, l0 + kTile) - l0;
          for (index_t k = k0; k < k1; ++k)
            CopyRun(&rho(i * dim_b + l0, j * dim_b + k), rho.row_stride, len,
                    out + (i * dim_b + k) * out_cols + j * dim_b + l0);
        }
    }
  });
}

template <typename T>
void PartialTrace(StridedMatrix<T> rho, index_t dim_a, index_t dim_b, bool keep_b, C* out) {
  ParallelFor<> pf;
  if (!keep_b) {
    pf.Run(dim_a * dim_a * dim_b, dim_a, 1, [&](index_t i0, index_t i1) {
      // each entry sums the diagonal of block (i, j): one constant stride
      const std::ptrdiff_t step = rho.row_stride + rho.col_stride;
      for (index_t i = i0; i < i1; ++i)
        for (index_t j = 0; j < dim_a; ++j) {
          const T* diagonal = &rho(i * dim_b, j * dim_b);
          C sum(0.0, 0.0);
          for (index_t k = 0; k < dim_b; ++k) sum += ToComplex(diagonal[std::ptrdiff_t(k) * step]);
          out[i * dim_a + j] = sum;
        }
    });
    return;
  }
  pf.Run(dim_b * dim_b * dim_a, dim_b, 1, [&](index_t i0, index_t i1) {
    for (index_t i = i0; i < i1; ++i) {
      C* row = out + i * dim_b;
      std::fill(row, row + dim_b, C(0.0, 0.0));
      for (index_t k = 0; k < dim_a; ++k)
        for (index_t j = 0; j < dim_b; ++j) row[j] += ToComplex(rho(k * dim_b + i, k * dim_b + j));
    }
  });
}

template <typename T>
void Realign(StridedMatrix<T> rho, index_t dim_a, index_t dim_b, C* out) {
  const index_t cols = dim_b * dim_b;
  ParallelFor<> pf;
  pf.Run(dim_a * dim_a * cols, dim_a * dim_a, 1, [&](index_t r0, index_t r1) {
    for (index_t r = r0; r < r1; ++r) {
      const index_t i = r / dim_a, j = r % dim_a;
      C* row = out + r * cols;
      for (index_t k = 0; k < dim_b; ++k) {
        const T* src = &rho(i * dim_b + k, j * dim_b);
        for (index_t l = 0; l < dim_b; ++l) row[k * dim_b + l] = ToComplex(src[std::ptrdiff_t(l) * rho.col_stride]);
      }
    }
  });
}

void ReducedStateOfPure(const C* psi, index_t dim_a, index_t dim_b, C* out) {
  std::vector<const C*> rows(dim_a);
  for (index_t i = 0; i < dim_a; ++i) rows[i] = psi + i * dim_b;
  // the overlaps <row_i|row_j> are the conjugates of the entries
  SelfOverlapMatrix(rows.data(), dim_a, dim_b, out);
  for (index_t i = 0; i < dim_a * dim_a; ++i) out[i] = std::conj(out[i]);
}

#define ENGINE_PARTIAL(T)                                                                          \
  template void PartialTranspose(StridedMatrix<T>, index_t, index_t, bool, T*, index_t);           \
  template void PartialTrace(StridedMatrix<T>, index_t, index_t, bool, C*);                        \
  template void Realign(StridedMatrix<T>, index_t, index_t, C*);
ENGINE_PARTIAL(double)
ENGINE_PARTIAL(C)
ENGINE_PARTIAL(std::int64_t)
#undef ENGINE_PARTIAL

}  // namespace engine
