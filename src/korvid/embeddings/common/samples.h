// What the encodings ask of the data they are given: one sample, a vector of features. Header-only.
#pragma once

#include "kv/kv.h"

namespace korvid::embeddings {

inline constexpr const char* kNotOneSample =
    "data must be one sample, a one-dimensional vector of features; got shape {}";

// Refuses an array or tensor of other than one dimension (a batch where one sample is meant, whose
// rows would become angles) naming its shape; other sequences are read as they come.
inline void refuse_other_than_one_sample(py::handle data) {
  py::object shape = kv::maybe_attr(data, "shape");
  if (!shape) return;
  py::object dims = kv::tuple_of(shape);
  if (py::len(dims) != 1) kv::value_error(kv::sformat(kNotOneSample, dims));
}

}  // namespace korvid::embeddings
