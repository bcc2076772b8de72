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

// The Euclidean norm of n doubles as scale * root: scale the largest magnitude, root the norm of the
// entries divided by it (between 1 and sqrt(n)), so that no square overflows or underflows and the norm
// of finite entries is never lost (the LAPACK nrm2 result, which numpy.linalg.norm's sum of squares is
// not past about 1e154 or below 1e-154). The scale is 0 for an all-zero vector, NaN when an entry is
// NaN, else an infinity when an entry is one; root is then 0. A complex vector is its 2n doubles.
struct ScaledNorm {
  double scale = 0.0;
  double root = 0.0;
  // The norm itself, an infinity when finite entries have a norm past the double range.
  double value() const { return scale * root; }
};
ScaledNorm RealScaledNorm(const double* a, index_t n);

// out[r] = RealSquaredDistance(q, rows[r], n) for r in [0, n_rows); rows of n items each.
void RealSquaredDistances(const double* q, const double* const* rows, index_t n_rows, index_t n, double* out);
// out[r] = RealDot(q, rows[r], n) for r in [0, n_rows).
void RealDots(const double* q, const double* const* rows, index_t n_rows, index_t n, double* out);

}  // namespace shared
