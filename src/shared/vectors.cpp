/*
 * Computes dot products, squared distances and scaled norms by spreading the items over eight
 * running sums and joining these in one fixed tree. The single-pair functions call the two private
 * kernels directly, while the many-row ones hand the same kernels to a template that shares the
 * rows out over the pool. A row is never divided between threads, so its sum is formed in the same
 * order as in a single-pair call.
 */
#include "shared/vectors.h"

#include <cmath>

#include "engine/parallel.h"

namespace shared {
namespace {

using engine::ParallelFor;

// Rows are split over the pool once this many items are read in one call.
using RowPolicy = ParallelFor<(index_t{1} << 15)>;

inline double Fold(const double* acc) {
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

ENGINE_HOT double Dot(const double* a, const double* b, index_t n) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  index_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (unsigned j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  // The tail goes to the first sum: for n = 10, items 8 and 9 join item 0 there.
  for (; i < n; ++i) acc[0] += a[i] * b[i];
  return Fold(acc);
}

ENGINE_HOT double SquaredDistance(const double* a, const double* b, index_t n) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  index_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (unsigned j = 0; j < 8; ++j) {
      double d = a[i + j] - b[i + j];
      acc[j] += d * d;
    }
  for (; i < n; ++i) {
    double d = a[i] - b[i];
    acc[0] += d * d;
  }
  return Fold(acc);
}

template <double (*Pair)(const double*, const double*, index_t)>
void AgainstRows(const double* q, const double* const* rows, index_t n_rows, index_t n, double* out) {
  RowPolicy pf;
  // 64 rows of 512 items reach the 32768 threshold; 63 rows do not.
  pf.Run(n_rows * n, n_rows, 1, [&](index_t begin, index_t end) {
    for (index_t r = begin; r < end; ++r) out[r] = Pair(q, rows[r], n);
  });
}

}  // namespace

double RealDot(const double* a, const double* b, index_t n) { return Dot(a, b, n); }
double RealSquaredNorm(const double* a, index_t n) { return Dot(a, a, n); }
double RealSquaredDistance(const double* a, const double* b, index_t n) { return SquaredDistance(a, b, n); }

ScaledNorm RealScaledNorm(const double* a, index_t n) {
  ScaledNorm out;
  for (index_t i = 0; i < n; ++i) {
    const double m = std::fabs(a[i]);
    // NaN has to leave here, since m > out.scale is false for it.
    if (std::isnan(m)) return {m, 0.0};
    if (m > out.scale) out.scale = m;
  }
  // Dividing by such a scale would make NaN from 0 / 0 or inf / inf.
  if (out.scale == 0.0 || std::isinf(out.scale)) return out;
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  index_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (unsigned j = 0; j < 8; ++j) {
      const double r = a[i + j] / out.scale;
      acc[j] += r * r;
    }
  for (; i < n; ++i) {
    const double r = a[i] / out.scale;
    acc[0] += r * r;
  }
  out.root = std::sqrt(Fold(acc));
  return out;
}

void RealSquaredDistances(const double* q, const double* const* rows, index_t n_rows, index_t n, double* out) {
  AgainstRows<SquaredDistance>(q, rows, n_rows, n, out);
}

void RealDots(const double* q, const double* const* rows, index_t n_rows, index_t n, double* out) {
  AgainstRows<Dot>(q, rows, n_rows, n, out);
}

}  // namespace shared
