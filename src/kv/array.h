// numpy arrays from C++ without pybind11/numpy.h: through numpy's own
// functions and the buffer protocol, so module files stay light.
//
//   py::object a = kv::asarray(x, "float64");          // contiguous, given dtype
//   kv::ArrayView v(a);  double* p = v.as<double>();   // pointer, shape, strides
//   py::object out = kv::empty({n, n}, "complex128");
//   py::object view = kv::adopt(ptr, bytes, deleter, "complex128", {1 << n});  // zero-copy
#pragma once
#include <complex>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pytypes.h>
#include <pybind11/cast.h>

namespace kv {
namespace py = pybind11;

// numpy.ascontiguousarray(value, dtype=dtype); dtype may be empty for "keep".
py::object asarray(py::handle value, std::string_view dtype = {});
// numpy.empty / numpy.zeros with the given shape and dtype.
py::object empty(std::initializer_list<Py_ssize_t> shape, std::string_view dtype);
py::object empty(const std::vector<Py_ssize_t>& shape, std::string_view dtype);
py::object zeros(const std::vector<Py_ssize_t>& shape, std::string_view dtype);

// A numpy array over memory owned by C++: `release` runs when the last view goes away.
py::object adopt(void* data, size_t bytes, std::function<void()> release, std::string_view dtype,
                 const std::vector<Py_ssize_t>& shape);

// The buffer of an array (or anything exporting one), held for the view's life.
class ArrayView {
 public:
  explicit ArrayView(py::handle array, bool writable = false);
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
  Py_buffer view_{};
};

}  // namespace kv
