// numpy's pairwise summation, for the modules whose sums, means and norms must be numpy's to the
// last bit (the training statistics, the layers' and the data adapters' row norms): the same
// additions in the same order as numpy's reduction loop over one contiguous run.
#pragma once

#include <cstddef>

namespace shared {

// value(first) + ... + value(first + n - 1), accumulated in T as numpy's loop for that element type
// does: eight running sums in blocks, halves above 128 values.
template <class T, class Value>
inline T PairwiseSumOf(const Value& value, size_t first, size_t n) {
  if (n < 8) {
    T sum = 0;
    for (size_t i = 0; i < n; ++i) sum += value(first + i);
    return sum;
  }
  if (n <= 128) {
    T r[8];
    for (size_t j = 0; j < 8; ++j) r[j] = value(first + j);
    size_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (size_t j = 0; j < 8; ++j) r[j] += value(first + i + j);
    T sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += value(first + i);
    return sum;
  }
  size_t half = n / 2;
  half -= half % 8;
  return PairwiseSumOf<T>(value, first, half) + PairwiseSumOf<T>(value, first + half, n - half);
}

// a[0] + ... + a[n - 1] in numpy's order.
inline double PairwiseSum(const double* a, size_t n) {
  return PairwiseSumOf<double>([a](size_t i) { return a[i]; }, 0, n);
}

}  // namespace shared
