// Reductions over real float64 vectors, for the vector-search side of Korvid:
// dot products, squared norms and squared Euclidean distances, one pair at a
// time or many rows against one vector on the shared thread pool. Eight fixed
// accumulators per reduction, so a result depends only on its inputs, never
// on the thread count.
#pragma once

#include "engine/types.h"

namespace shared {

using engine::index_t;

// sum a[i] * b[i] over [0, n).
double RealDot(const double* a, const double* b, index_t n);
// sum a[i]^2 over [0, n).
double RealSquaredNorm(const double* a, index_t n);
// sum (a[i] - b[i])^2 over [0, n).
double RealSquaredDistance(const double* a, const double* b, index_t n);

// out[r] = RealSquaredDistance(q, rows[r], n) for r in [0, n_rows); rows of n items each.
void RealSquaredDistances(const double* q, const double* const* rows, index_t n_rows, index_t n, double* out);
// out[r] = RealDot(q, rows[r], n) for r in [0, n_rows).
void RealDots(const double* q, const double* const* rows, index_t n_rows, index_t n, double* out);

}  // namespace shared
