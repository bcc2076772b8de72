// Shared by the neural layers: the synchronous call of the quantum-core layers, and the row
// normalisation (inputs / (norm + 1e-8)) that amplitude encoding and the encoding layer share,
// computed in numpy's own order of operations so the figures match numpy's to the bit.
#pragma once
#include <cmath>
#include <cstring>
#include <string_view>

#include "kv/kv.h"
#include "korvid/ml/common/reductions.h"

namespace korvid::layers {
namespace py = pybind11;

inline constexpr const char* kSyncInAsync =
    "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead.";

// __call__(self, inputs, training=False): call_async(inputs, training), looked up on the object, run
// to completion on the thread's current event loop, or on a new one installed as current when the
// thread has none. Inside a running loop it refuses. The loop is never closed.
inline py::object sync_call(kv::Call& c) {
  return kv::run_sync(c.self().attr("call_async")(c["inputs"], c["training"]), kSyncInAsync);
}

inline py::object numpy() { return kv::import("numpy"); }

// dtype.name of an array, or "" for anything else.
inline std::string dtype_name(py::handle array) {
  py::object dtype = kv::maybe_attr(array, "dtype");
  if (!dtype) return {};
  py::object name = kv::maybe_attr(dtype, "name");
  return name ? py::str(name).cast<std::string>() : std::string();
}

// True for a C-contiguous array of exactly numpy's ndarray type (not a subclass such as matrix) of
// `ndim` dimensions in the machine's byte order. numpy reduces other layouts in another order.
inline bool plain_array(py::handle value, int ndim) {
  py::object np = numpy();
  if (!Py_IS_TYPE(value.ptr(), reinterpret_cast<PyTypeObject*>(np.attr("ndarray").ptr()))) return false;
  if (py::int_(value.attr("ndim")).cast<int>() != ndim) return false;
  if (!kv::is_true(value.attr("flags").attr("c_contiguous"))) return false;
  return kv::is_true(value.attr("dtype").attr("isnative"));
}

enum class RowNorm : unsigned char { L2, L1 };

// Strided 2-D view of an array's elements of type T.
template <class T>
struct Grid {
  const char* base;
  Py_ssize_t rows, cols, row_stride, col_stride;  // strides in bytes
  T at(Py_ssize_t r, Py_ssize_t c) const {
    T v;
    std::memcpy(&v, base + r * row_stride + c * col_stride, sizeof(T));
    return v;
  }
};

// One row's norm as numpy forms it: the squares (or absolute values) summed pairwise in T, then
// the square root for L2.
template <class T>
T row_norm(const Grid<T>& g, Py_ssize_t r, RowNorm norm) {
  auto square = [&](size_t c) { T x = g.at(r, static_cast<Py_ssize_t>(c)); return x * x; };
  auto magnitude = [&](size_t c) { return std::fabs(g.at(r, static_cast<Py_ssize_t>(c))); };
  size_t n = static_cast<size_t>(g.cols);
  // the reduction starts from numpy's identity 0
  if (norm == RowNorm::L1) return T(0) + ml::pairwise_sum_of<T>(magnitude, 0, n);
  return std::sqrt(T(0) + ml::pairwise_sum_of<T>(square, 0, n));
}

template <class T>
py::object normalize_grid(py::handle array, RowNorm norm, const char* dtype) {
  kv::ArrayView in(array);
  Grid<T> g{static_cast<const char*>(in.data()), in.shape(0), in.shape(1), in.stride(0), in.stride(1)};
  py::object out = kv::empty({g.rows, g.cols}, dtype);
  kv::ArrayView view(out, true);
  T* o = view.as<T>();
  {
    kv::release_gil unlocked;
    // 1e-8 as numpy adds a Python float to an array of T: converted to T first
    const T eps = static_cast<T>(1e-8);
    for (Py_ssize_t r = 0; r < g.rows; ++r) {
      T d = row_norm(g, r, norm) + eps;
      for (Py_ssize_t c = 0; c < g.cols; ++c) o[r * g.cols + c] = g.at(r, c) / d;
    }
  }
  return out;
}

// inputs / (norms + 1e-8) with the norms of the rows along axis 1, for a plain 2-D array of
// float64 or float32 (kept in its type), or of integers or bools under L2 (taken as float64, as
// numpy's norm takes them). An empty object for any other input: the caller asks numpy itself.
inline py::object normalize_rows(py::handle inputs, RowNorm norm) {
  if (!plain_array(inputs, 2)) return {};
  std::string dtype = dtype_name(inputs);
  if (dtype == "float64") return normalize_grid<double>(inputs, norm, "float64");
  if (dtype == "float32") return normalize_grid<float>(inputs, norm, "float32");
  bool integral = dtype == "bool" || dtype.rfind("int", 0) == 0 || dtype.rfind("uint", 0) == 0;
  if (norm == RowNorm::L2 && integral) return normalize_grid<double>(kv::asarray(inputs, "float64"), norm, "float64");
  return {};
}

// numpy.concatenate([rows, full((n, width - cols), value, dtype)], axis=1) for a C-contiguous 2-D
// float64 or float32 array `rows`, into a new array of `dtype` ("float64" or "float32"); an empty
// object when `rows` is of another kind.
inline py::object pad_columns(py::handle rows, Py_ssize_t width, double value, const char* dtype) {
  std::string from = dtype_name(rows);
  if (from != "float64" && from != "float32") return {};
  kv::ArrayView in(rows);
  if (in.ndim() != 2 || !in.contiguous()) return {};
  Py_ssize_t n = in.shape(0), cols = in.shape(1);
  py::object out = kv::empty({n, width}, dtype);
  kv::ArrayView view(out, true);
  auto fill = [&](auto* o, const auto* src) {
    using Out = std::remove_pointer_t<decltype(o)>;
    const Out pad = static_cast<Out>(value);
    kv::release_gil unlocked;
    for (Py_ssize_t r = 0; r < n; ++r) {
      for (Py_ssize_t c = 0; c < cols; ++c) o[r * width + c] = static_cast<Out>(src[r * cols + c]);
      for (Py_ssize_t c = cols; c < width; ++c) o[r * width + c] = pad;
    }
  };
  bool out64 = std::string_view(dtype) == "float64";
  if (from == "float64") {
    if (out64) fill(view.as<double>(), in.as<double>());
    else fill(view.as<float>(), in.as<double>());
  } else {
    if (out64) fill(view.as<double>(), in.as<float>());
    else fill(view.as<float>(), in.as<float>());
  }
  return out;
}

}  // namespace korvid::layers
