// Shared by the neural layers: the synchronous call of the quantum-core layers, and the row
// normalisation (inputs / (norm + 1e-8)) that amplitude encoding and the encoding layer share,
// computed in numpy's own order of operations so the figures match numpy's to the bit.
#pragma once
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "kv/kv.h"
#include "shared/pairwise_sum.h"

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

// self.<name> = the argument of that name, for each name in order.
inline void store_arguments(kv::Call& c, std::initializer_list<const char*> names) {
  py::object self = c.self();
  for (const char* name : names) self.attr(name) = c[name];
}

// get_config's form: a new dictionary of the named attributes, in order.
inline py::dict attributes(py::handle self, std::initializer_list<const char*> names) {
  py::dict config;
  for (const char* name : names) config[name] = self.attr(name);
  return config;
}

// Element kinds the native paths take, in the machine's byte order.
enum class Elem : unsigned char { Other, F64, F32, I8, I16, I32, I64, U8, U16, U32, U64, Bool };

// The kind of a buffer's elements from its struct format ("d", "f", "l", ...; a byte-order prefix
// means another order and gives Other).
inline Elem element_of(const std::string& format, Py_ssize_t itemsize) {
  if (format.size() != 1) return Elem::Other;
  char f = format[0];
  if (f == 'd') return Elem::F64;
  if (f == 'f') return Elem::F32;
  if (f == '?') return Elem::Bool;
  bool is_signed = f == 'b' || f == 'h' || f == 'i' || f == 'l' || f == 'q';
  bool is_unsigned = f == 'B' || f == 'H' || f == 'I' || f == 'L' || f == 'Q';
  if (!is_signed && !is_unsigned) return Elem::Other;
  switch (itemsize) {
    case 1: return is_signed ? Elem::I8 : Elem::U8;
    case 2: return is_signed ? Elem::I16 : Elem::U16;
    case 4: return is_signed ? Elem::I32 : Elem::U32;
    case 8: return is_signed ? Elem::I64 : Elem::U64;
    default: return Elem::Other;
  }
}

inline bool is_integral(Elem e) { return e != Elem::Other && e != Elem::F64 && e != Elem::F32; }

// The element kind of a C-contiguous array of exactly numpy's ndarray type (not a subclass such as
// matrix) with `ndim` dimensions; Other for anything else. numpy reduces other layouts in another
// order. Read through the buffer protocol: no host attribute lookups on the hot path.
inline Elem plain_elements(py::handle value, int ndim) {
  if (!kv::is_exact_ndarray(value)) return Elem::Other;
  kv::ArrayView view(value);
  if (view.ndim() != ndim || !view.contiguous()) return Elem::Other;
  return element_of(view.format(), view.itemsize());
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
  if (norm == RowNorm::L1) return T(0) + shared::PairwiseSumOf<T>(magnitude, 0, n);
  return std::sqrt(T(0) + shared::PairwiseSumOf<T>(square, 0, n));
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
  Elem e = plain_elements(inputs, 2);
  if (e == Elem::F64) return normalize_grid<double>(inputs, norm, "float64");
  if (e == Elem::F32) return normalize_grid<float>(inputs, norm, "float32");
  if (norm == RowNorm::L2 && is_integral(e))
    return normalize_grid<double>(kv::ascontiguousarray(inputs, "float64"), norm, "float64");
  return {};
}

// numpy.concatenate([rows, full((n, width - cols), value, dtype)], axis=1) for a plain 2-D float64
// or float32 array `rows`, into a new array of element kind `to` (F64 or F32); an empty object when
// `rows` is of another kind or already wider than `width` (the caller's figures may have changed
// since it compared them).
inline py::object pad_columns(py::handle rows, Py_ssize_t width, double value, Elem to) {
  Elem from = plain_elements(rows, 2);
  if ((from != Elem::F64 && from != Elem::F32) || (to != Elem::F64 && to != Elem::F32)) return {};
  kv::ArrayView in(rows);
  Py_ssize_t n = in.shape(0), cols = in.shape(1);
  if (cols > width) return {};
  py::object out = kv::empty({n, width}, to == Elem::F64 ? "float64" : "float32");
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
  if (from == Elem::F64) {
    if (to == Elem::F64) fill(view.as<double>(), in.as<double>());
    else fill(view.as<float>(), in.as<double>());
  } else {
    if (to == Elem::F64) fill(view.as<double>(), in.as<float>());
    else fill(view.as<float>(), in.as<float>());
  }
  return out;
}

}  // namespace korvid::layers
