// What the kernel modules ask of the data they are given: samples as the rows of a 2-D (samples,
// features) array, and features that are finite numbers (a NaN feature would become a NaN angle
// and fill the matrix with NaN). Header-only.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "kv/kv.h"

namespace korvid::kernels {

inline constexpr const char* kNotSamples =
    "{} must be a 2-D (samples, features) array, one feature vector per row; got shape {}";

// Refuses a data vector (or a dataset) called `name` that holds NaN or an infinity.
inline void refuse_non_finite_features(py::handle values, std::string_view name) {
  kv::refuse_non_finite(values, name, "features");
}

// Refuses a dataset of numbers whose rows are single numbers rather than feature vectors (a 1-D
// array), then one holding a non-finite feature. An empty dataset has no rows to judge; one number
// has no length, which the caller's len() refuses, and data numpy does not read as numbers is left
// to the feature map.
inline void check_samples(py::handle dataset, std::string_view name) {
  py::object array;
  try {
    array = kv::asarray(dataset);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    return;  // ragged or otherwise not an array: the feature map says what it makes of it
  }
  const long long ndim = kv::as_i64(array.attr("ndim"));
  if (ndim == 0) return;
  const std::string kind = kv::utf8(py::str(array.attr("dtype").attr("kind")));
  const bool numbers = kind == "f" || kind == "c" || kind == "i" || kind == "u" || kind == "b";
  if (numbers && ndim == 1 && kv::as_i64(array.attr("size")) > 0)
    kv::value_error(kv::sformat(kNotSamples, kv::text(name), array.attr("shape")));
  refuse_non_finite_features(array, name);
}

}  // namespace korvid::kernels
