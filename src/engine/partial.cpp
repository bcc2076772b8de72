#include "engine/partial.h"

#include <algorithm>
#include <type_traits>

#include "engine/parallel.h"

namespace engine {
namespace {

using C = std::complex<double>;

// Side of the square tiles a block transpose walks, so both tiles stay in cache.
constexpr index_t kTile = 32;

template <typename T>
C ToComplex(const T& v) {
  if constexpr (std::is_same_v<T, C>) return v;
  else return C(double(v), 0.0);
}

}  // namespace

template <typename T>
void PartialTranspose(StridedMatrix<T> rho, index_t dim_a, index_t dim_b, bool transpose_b, T* out,
                      index_t out_cols) {
  const index_t n = dim_a * dim_b;
  ParallelFor<> pf;
  if (!transpose_b) {
    // Block (i, j) of the result is block (j, i) of rho: row by row copies.
    pf.Run(n * n, n, 1, [&](index_t r0, index_t r1) {
      for (index_t r = r0; r < r1; ++r) {
        const index_t i = r / dim_b, k = r % dim_b;
        T* row = out + r * out_cols;
        for (index_t j = 0; j < dim_a; ++j)
          for (index_t l = 0; l < dim_b; ++l) row[j * dim_b + l] = rho(j * dim_b + k, i * dim_b + l);
      }
    });
    return;
  }
  // Block (i, j) of the result is block (i, j) of rho transposed, tile by tile.
  const index_t tiles = (dim_b + kTile - 1) / kTile;
  pf.Run(n * n, dim_a * tiles, 1, [&](index_t u0, index_t u1) {
    for (index_t u = u0; u < u1; ++u) {
      const index_t i = u / tiles, k0 = (u % tiles) * kTile, k1 = std::min(dim_b, k0 + kTile);
      for (index_t j = 0; j < dim_a; ++j)
        for (index_t l0 = 0; l0 < dim_b; l0 += kTile) {
          const index_t l1 = std::min(dim_b, l0 + kTile);
          for (index_t l = l0; l < l1; ++l)
            for (index_t k = k0; k < k1; ++k)
              out[(i * dim_b + k) * out_cols + j * dim_b + l] = rho(i * dim_b + l, j * dim_b + k);
        }
    }
  });
}

template <typename T>
void PartialTrace(StridedMatrix<T> rho, index_t dim_a, index_t dim_b, bool keep_b, C* out) {
  ParallelFor<> pf;
  if (!keep_b) {
    pf.Run(dim_a * dim_a * dim_b, dim_a, 1, [&](index_t i0, index_t i1) {
      for (index_t i = i0; i < i1; ++i) {
        C* row = out + i * dim_a;
        std::fill(row, row + dim_a, C(0.0, 0.0));
        for (index_t k = 0; k < dim_b; ++k)
          for (index_t j = 0; j < dim_a; ++j) row[j] += ToComplex(rho(i * dim_b + k, j * dim_b + k));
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
      for (index_t k = 0; k < dim_b; ++k)
        for (index_t l = 0; l < dim_b; ++l) row[k * dim_b + l] = ToComplex(rho(i * dim_b + k, j * dim_b + l));
    }
  });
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
