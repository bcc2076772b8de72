// Vectors as the quantum-database modules read them for the native reductions
// (shared/vectors.h): an exact numpy float64 array of one dimension is read in
// place; anything else is left to numpy's own arithmetic by the caller.
#pragma once
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "shared/vectors.h"
#include "kv/kv.h"

namespace korvid::core {

class DenseVector {
 public:
  // Nothing unless `value` is a one-dimensional float64 ndarray. A strided array is copied into
  // one run, a contiguous one is read where it lies.
  static std::optional<DenseVector> of(py::handle value) {
    std::optional<kv::Float64View> view = kv::Float64View::of(value);
    if (!view) return std::nullopt;
    return DenseVector(std::move(*view));
  }

  const double* data() const { return data_; }
  engine::index_t size() const { return static_cast<engine::index_t>(view_.size()); }

 private:
  explicit DenseVector(kv::Float64View view) : view_(std::move(view)) {
    data_ = view_.contiguous();
    if (!data_) {
      copy_.resize(static_cast<size_t>(view_.size()));
      for (Py_ssize_t i = 0; i < view_.size(); ++i) copy_[static_cast<size_t>(i)] = view_[i];
      data_ = copy_.data();
    }
  }

  kv::Float64View view_;
  std::vector<double> copy_;
  const double* data_ = nullptr;
};

}  // namespace korvid::core
