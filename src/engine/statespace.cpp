#include "engine/statespace.h"

namespace engine {
namespace detail {

// Sum of squares of raw[begin, end); eight fixed accumulators let the
// compiler vectorise without reassociating across runs.
template <typename FP>
ENGINE_HOT double SumSquares(const FP* raw, index_t begin, index_t end) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  index_t i = begin;
  for (; i + 8 <= end; i += 8)
    for (unsigned j = 0; j < 8; ++j) acc[j] += double(raw[i + j]) * double(raw[i + j]);
  for (; i < end; ++i) acc[0] += double(raw[i]) * double(raw[i]);
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// <a|b> over amplitudes [begin, end), accumulated as (re, im).
template <typename FP>
ENGINE_HOT void Dot(const FP* a, const FP* b, index_t begin, index_t end, double* out) {
  double re[4] = {0, 0, 0, 0}, im[4] = {0, 0, 0, 0};
  index_t i = begin;
  for (; i + 4 <= end; i += 4)
    for (unsigned j = 0; j < 4; ++j) {
      double ar = a[2 * (i + j)], ai = a[2 * (i + j) + 1];
      double br = b[2 * (i + j)], bi = b[2 * (i + j) + 1];
      re[j] += ar * br + ai * bi;
      im[j] += ar * bi - ai * br;
    }
  for (; i < end; ++i) {
    double ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
    re[0] += ar * br + ai * bi;
    im[0] += ar * bi - ai * br;
  }
  out[0] += (re[0] + re[1]) + (re[2] + re[3]);
  out[1] += (im[0] + im[1]) + (im[2] + im[3]);
}

// Sum over raw[begin, end) of (a - b)^2: the difference is taken per entry,
// so two nearly equal states give a small result, not a cancellation.
template <typename FP>
ENGINE_HOT double SumSquaredDifferences(const FP* a, const FP* b, index_t begin, index_t end) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  index_t i = begin;
  for (; i + 8 <= end; i += 8)
    for (unsigned j = 0; j < 8; ++j) {
      double d = double(a[i + j]) - double(b[i + j]);
      acc[j] += d * d;
    }
  for (; i < end; ++i) {
    double d = double(a[i]) - double(b[i]);
    acc[0] += d * d;
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}


template double SumSquares<float>(const float*, index_t, index_t);
template double SumSquares<double>(const double*, index_t, index_t);
template void Dot<float>(const float*, const float*, index_t, index_t, double*);
template void Dot<double>(const double*, const double*, index_t, index_t, double*);
template double SumSquaredDifferences<float>(const float*, const float*, index_t, index_t);
template double SumSquaredDifferences<double>(const double*, const double*, index_t, index_t);

}  // namespace detail
}  // namespace engine
