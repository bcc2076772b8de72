// Sums, means, spreads and extremes of float64 data in numpy's own order (the pairwise sums are
// shared/pairwise_sum.h), so the statistics of the training modules agree with numpy's sum, mean,
// var, std, min, max and median to the last bit, and the reading of host sequences of numbers into
// doubles that they all start with.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <pybind11/pytypes.h>

#include "kv/array.h"
#include "kv/errors.h"
#include "kv/kinds.h"
#include "shared/pairwise_sum.h"

namespace korvid::reductions {
namespace py = pybind11;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// np.sum: the reduction starts from 0.0, so a sum of negative zeros is 0.0.
inline double sum(const std::vector<double>& v) { return 0.0 + shared::PairwiseSum(v.data(), v.size()); }

// The correctly rounded sum of the values, as math.fsum gives it (the partial sums of Shewchuk's
// algorithm, rounded once at the end, half to even); the values must be finite and their partial
// sums too.
inline double exact_sum(const std::vector<double>& values) {
  std::vector<double> partials;
  for (double x : values) {
    size_t kept = 0;
    for (double y : partials) {
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      double hi = x + y, lo = y - (hi - x);
      if (lo != 0.0) partials[kept++] = lo;
      x = hi;
    }
    partials.resize(kept);
    partials.push_back(x);
  }
  size_t n = partials.size();
  if (n == 0) return 0.0;
  double hi = partials[--n], lo = 0.0;
  while (n > 0) {
    double x = hi, y = partials[--n];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0.0) break;
  }
  if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
    double y = lo * 2.0, x = hi + y;
    if (y == x - hi) hi = x;
  }
  return hi;
}

// np.mean; NaN for no values.
inline double mean(const std::vector<double>& v) {
  return v.empty() ? kNaN : sum(v) / static_cast<double>(v.size());
}

// np.var (divisor n) around the given mean; NaN for no values.
inline double variance(const std::vector<double>& v, double mean_value) {
  if (v.empty()) return kNaN;
  std::vector<double> squares(v.size());
  for (size_t i = 0; i < v.size(); ++i) squares[i] = (v[i] - mean_value) * (v[i] - mean_value);
  return sum(squares) / static_cast<double>(v.size());
}
inline double variance(const std::vector<double>& v) { return variance(v, mean(v)); }

inline bool any_nan(const std::vector<double>& v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

// np.min / np.max of values that are not empty: a NaN anywhere makes the result NaN.
inline double minimum(const std::vector<double>& v) {
  if (any_nan(v)) return kNaN;
  return *std::min_element(v.begin(), v.end());
}
inline double maximum(const std::vector<double>& v) {
  if (any_nan(v)) return kNaN;
  return *std::max_element(v.begin(), v.end());
}

// np.median of values that are not empty: the middle value, or the mean of the two middle values;
// NaN when any value is NaN.
inline double median(std::vector<double> v) {
  if (any_nan(v)) return kNaN;
  size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  double upper = v[mid];
  if (v.size() % 2 == 1) return 0.0 + upper;
  double lower = *std::max_element(v.begin(), v.begin() + mid);
  return (0.0 + lower + upper) / 2.0;
}

// numpy.linalg.norm(vector), looked up at each call as the host's own call would be.
inline double numpy_norm(py::handle vector) {
  return kv::numpy().attr("linalg").attr("norm")(vector).cast<double>();
}

// The Euclidean norm of a float64 vector, its squares summed in order, for log lines and metrics
// (numpy's for any other array).
inline double norm(py::handle vector) {
  auto v = kv::Float64View::of(vector);
  if (!v) return numpy_norm(vector);
  double squares = 0.0;
  for (Py_ssize_t i = 0; i < v->size(); ++i) squares += (*v)[i] * (*v)[i];
  return std::sqrt(squares);
}

// A host number as a double: floats directly, anything else through the host's float conversion
// (so a value that is not a real number fails with the host's "must be real number" TypeError).
inline double real_of(PyObject* o) { return kv::as_f64(o); }

// The numbers of a host sequence, in order. Lists and tuples are read in place through the C API:
// this is the entry to every statistics loop, so it skips the iterator protocol. The length is read again at
// every item, since a value's own float conversion may shorten the list.
inline std::vector<double> reals(py::handle values) {
  py::object seq = kv::steal(PySequence_Fast(values.ptr(), "expected a sequence of numbers"));
  std::vector<double> out;
  out.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (std::optional<double> v = kv::exact_f64(item)) {
      out.push_back(*v);
    } else {
      py::object held = py::reinterpret_borrow<py::object>(item);
      out.push_back(real_of(held.ptr()));
    }
  }
  return out;
}

}  // namespace korvid::reductions
