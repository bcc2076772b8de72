// numpy arrays from C++ without pybind11/numpy.h: through numpy's own
// functions and the buffer protocol, so module files stay light.
//
//   py::object a = kv::ascontiguousarray(x, "float64");          // contiguous, given dtype
//   kv::ArrayView v(a);  double* p = v.as<double>();   // pointer, shape, strides
//   py::object out = kv::empty({n, n}, "complex128");
//   py::object view = kv::adopt(ptr, bytes, deleter, "complex128", {1 << n});  // zero-copy
#pragma once
#include <complex>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pytypes.h>
#include <pybind11/cast.h>

#include "kv/ops.h"

namespace kv {
namespace py = pybind11;

// numpy itself, imported on the first call and kept for the process. A module whose load imports
// numpy calls it in its init.
const Kept& numpy();
// numpy.asarray(value, dtype=dtype); dtype may be empty for "keep".
py::object asarray(py::handle value, std::string_view dtype = {});
// numpy.ascontiguousarray(value, dtype=dtype): C order, at least one dimension, as native readers of
// the buffer want it; dtype may be empty for "keep".
py::object ascontiguousarray(py::handle value, std::string_view dtype = {});
// numpy.empty / numpy.zeros with the given shape and dtype.
py::object empty(std::initializer_list<Py_ssize_t> shape, std::string_view dtype);
py::object empty(const std::vector<Py_ssize_t>& shape, std::string_view dtype);
py::object zeros(const std::vector<Py_ssize_t>& shape, std::string_view dtype);

// A numpy array over memory owned by C++: `release` runs when the last view goes away.
py::object adopt(void* data, size_t bytes, std::function<void()> release, std::string_view dtype,
                 const std::vector<Py_ssize_t>& shape);

// The buffer of an array (or anything exporting one), held for the view's life. Items at addresses
// their type cannot be loaded from (a view at an odd offset, a field of a packed record) are read
// from numpy's aligned copy; a writable view must be aligned; a reader that copies bytes itself
// asks for the buffer as it is.
class ArrayView {
 public:
  static constexpr bool kBytewise = true;
  explicit ArrayView(py::handle array, bool writable = false, bool bytewise = false);
  // The writable buffer, or null when the exporter refuses writing (a read-only array).
  static std::unique_ptr<ArrayView> try_writable(py::handle array);
  ~ArrayView();
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;

  void* data() const { return view_.buf; }
  template <class T>
  T* as() const {
    return static_cast<T*>(view_.buf);
  }
  int ndim() const { return view_.ndim; }
  Py_ssize_t shape(int axis) const { return view_.shape[axis]; }
  Py_ssize_t stride(int axis) const { return view_.strides[axis]; }  // in bytes
  Py_ssize_t size() const;                                          // number of items
  Py_ssize_t itemsize() const { return view_.itemsize; }
  bool contiguous() const;  // C order
  std::string format() const { return view_.format ? view_.format : "B"; }

 private:
  ArrayView() = default;
  Py_buffer view_{};
  py::object copy_;  // the aligned copy read in place of an unaligned array
};

// The values of an array-like as one float64 run in C order, which must hold exactly `count` of
// them: for what a callable the caller does not own hands back (a draw of the host's generator,
// which a program may have replaced), read natively only once its size is known. ValueError
// "<what> gave <n> values where <count> were asked for" otherwise. In place when the value is
// already such a run; the run is held for the object's life.
class Float64Run {
 public:
  Float64Run(py::handle values, Py_ssize_t count, std::string_view what);
  const double* data() const { return view_->as<double>(); }
  Py_ssize_t size() const { return view_->size(); }
  double operator[](Py_ssize_t i) const { return data()[i]; }

 private:
  py::object array_;
  std::unique_ptr<ArrayView> view_;
};

// A one-dimensional numpy array of 8-byte floats (T = double) or integers (T = long long) read in
// place: exactly a numpy.ndarray (subclasses may change arithmetic), any stride, and the native byte
// order in every spelling ('d', '=d', '@d', '<d' on a little-endian machine). `of` gives nothing for
// anything else, and the caller takes numpy's own path. `writable` is the same for an array the caller
// updates in place, and gives nothing for a read-only one too.
template <class T>
class VectorView {
  static_assert(sizeof(T) == 8, "8-byte items");

 public:
  static std::optional<VectorView> of(py::handle value);
  static std::optional<VectorView> writable(py::handle value);
  Py_ssize_t size() const { return view_->shape(0); }
  T operator[](Py_ssize_t i) const {
    T out;
    std::memcpy(&out, static_cast<const char*>(view_->data()) + i * view_->stride(0), sizeof(T));
    return out;
  }
  // The items as one aligned run, or null when strided or unaligned.
  const T* contiguous() const { return contiguous_ ? view_->as<T>() : nullptr; }
  // The items as one aligned run: in place when they are one, else copied into `scratch`.
  const T* run(std::vector<T>& scratch) const {
    if (const T* items = contiguous()) return items;
    scratch = values();
    return scratch.data();
  }
  std::vector<T> values() const {
    std::vector<T> out(static_cast<size_t>(size()));
    for (Py_ssize_t i = 0; i < size(); ++i) out[static_cast<size_t>(i)] = (*this)[i];
    return out;
  }
  // The same run to write, from a view made by `writable`; null otherwise.
  T* mutable_contiguous() const { return contiguous_ && writable_ ? view_->as<T>() : nullptr; }

 private:
  explicit VectorView(std::unique_ptr<ArrayView> view);
  std::unique_ptr<ArrayView> view_;
  bool contiguous_ = false;
  bool writable_ = false;
};
using Float64View = VectorView<double>;
using Int64View = VectorView<long long>;

// A two-dimensional numpy array of float64, complex128 or int64 items read in place: exactly a
// numpy.ndarray, native byte order, aligned, strides of whole items (either sign). `of` gives
// nothing for anything else, and the caller takes numpy's own path.
class MatrixView {
 public:
  enum class Item : unsigned char { Float64, Complex128, Int64 };
  static std::optional<MatrixView> of(py::handle value);

  Item item() const { return item_; }
  const char* dtype() const;  // "float64", "complex128" or "int64"
  Py_ssize_t rows() const { return view_->shape(0); }
  Py_ssize_t cols() const { return view_->shape(1); }
  Py_ssize_t row_stride() const { return row_stride_; }  // in items
  Py_ssize_t col_stride() const { return col_stride_; }
  // The first item; T is double, std::complex<double> or std::int64_t as item() says.
  template <class T>
  const T* data() const {
    return static_cast<const T*>(view_->data());
  }

 private:
  MatrixView(std::unique_ptr<ArrayView> view, Item item);
  std::unique_ptr<ArrayView> view_;
  Item item_;
  Py_ssize_t row_stride_ = 0, col_stride_ = 0;
};

// The first entry of `values` (an array, or anything numpy.asarray reads as an array of real or
// complex numbers) that is NaN or an infinity, in C order: `at` is its index as written after the
// array's name ("[2]", "[0, 1]", "" for a single number) and `value` the entry. Nothing when every
// entry is finite, and nothing for values numpy does not read as numbers (text, ragged lists,
// objects): the caller's own path says what is wrong with those.
struct NonFinite {
  std::string at;
  py::object value;
};
std::optional<NonFinite> first_non_finite(py::handle values);
// Refuses values holding one: ValueError "<name><at> is <value>: <what> must be finite numbers".
void refuse_non_finite(py::handle values, std::string_view name, std::string_view what);

// Exactly a numpy.ndarray (no subclass): what the native readers take.
bool is_exact_ndarray(py::handle value);
// The buffer's item format without a byte-order mark that names the native order ("=d", "@d" and,
// on a little-endian machine, "<d" all give "d"); a foreign order keeps its mark, so it matches no
// native format.
std::string native_format(const ArrayView& view);
// The view holds 8-byte floats ('f') or 8-byte integers ('i') in native byte order.
bool native_items(const ArrayView& view, char kind);

// The array's buffer, or null when its dtype exports none (datetime64, ...).
std::unique_ptr<ArrayView> buffer_of(py::handle array, bool bytewise = false);

template <class T>
std::optional<VectorView<T>> VectorView<T>::of(py::handle value) {
  if (!is_exact_ndarray(value)) return std::nullopt;
  std::unique_ptr<ArrayView> view = buffer_of(value, ArrayView::kBytewise);  // items read by memcpy
  if (!view || view->ndim() != 1 || !native_items(*view, std::is_floating_point_v<T> ? 'f' : 'i')) return std::nullopt;
  return VectorView(std::move(view));
}

template <class T>
std::optional<VectorView<T>> VectorView<T>::writable(py::handle value) {
  if (!is_exact_ndarray(value)) return std::nullopt;
  std::unique_ptr<ArrayView> view = ArrayView::try_writable(value);
  if (!view || view->ndim() != 1 || !native_items(*view, std::is_floating_point_v<T> ? 'f' : 'i')) return std::nullopt;
  VectorView out(std::move(view));
  out.writable_ = true;
  return out;
}

template <class T>
VectorView<T>::VectorView(std::unique_ptr<ArrayView> view) : view_(std::move(view)) {
  contiguous_ = view_->stride(0) == static_cast<Py_ssize_t>(sizeof(T)) &&
                reinterpret_cast<uintptr_t>(view_->data()) % alignof(T) == 0;
  if (view_->shape(0) <= 1) contiguous_ = reinterpret_cast<uintptr_t>(view_->data()) % alignof(T) == 0;
}

}  // namespace kv
