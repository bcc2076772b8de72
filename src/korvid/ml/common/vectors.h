// Parameter vectors made natively for the gradient modules that probe a circuit function.
#pragma once
#include <cstring>
#include <vector>

#include "kv/kv.h"

namespace korvid::ml {

// A new float64 array holding θ with entry i moved by `step` (no entry moved when i < 0).
inline py::object moved_copy(const std::vector<double>& theta, Py_ssize_t i, double step) {
  py::object out = kv::empty({static_cast<Py_ssize_t>(theta.size())}, "float64");
  kv::ArrayView view(out, true);
  double* v = view.as<double>();
  if (!theta.empty()) std::memcpy(v, theta.data(), theta.size() * sizeof(double));
  if (i >= 0) v[i] += step;
  return out;
}

}  // namespace korvid::ml
