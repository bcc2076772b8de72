/*
 * Gives module code the host's operators, unpacking and imports as C++ calls that throw when the
 * host reports an error. Most are one C API call whose new reference goes through `steal`. The
 * longer ones choose between a direct route and the object's own protocol, or rebuild the host's
 * error messages.
 */
#include "kv/ops.h"

#include <cmath>

#include "kv/errors.h"

namespace kv {

// `b` is asked first and wins only when strictly smaller, so a tie keeps `a`: smaller(1, 1.0)
// gives the int 1. A NaN compares false, so it stays when it is `a` and is passed over when it is
// `b`. `larger` works the same way.
py::object smaller(py::handle a, py::handle b) { return borrow(compare(b, a, Py_LT) ? b.ptr() : a.ptr()); }
py::object larger(py::handle a, py::handle b) { return borrow(compare(b, a, Py_GT) ? b.ptr() : a.ptr()); }

// None as the third operand means no modulus.
py::object power(py::handle base, py::handle exponent) { return steal(PyNumber_Power(base.ptr(), exponent.ptr(), Py_None)); }
py::object floor_divide(py::handle a, py::handle b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object remainder(py::handle a, py::handle b) { return steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
py::object absolute(py::handle value) { return steal(PyNumber_Absolute(value.ptr())); }
py::object matmul(py::handle a, py::handle b) { return steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }
py::object index(py::handle value) { return steal(PyNumber_Index(value.ptr())); }
py::object int_of(py::handle value) { return steal(PyNumber_Long(value.ptr())); }
py::object float_of(py::handle value) { return steal(PyNumber_Float(value.ptr())); }
py::object compared(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }
py::object list_of(py::handle value) { return steal(PySequence_List(value.ptr())); }
py::object tuple_of(py::handle value) { return steal(PySequence_Tuple(value.ptr())); }

std::complex<double> as_c128(py::handle value) {
  Py_complex c = PyComplex_AsCComplex(value.ptr());
  // A real part of -1.0 can be genuine, as in -1+2j, so the pending error decides.
  if (c.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return {c.real, c.imag};
}
py::object complex_number(std::complex<double> value) {
  return steal(PyComplex_FromDoubles(value.real(), value.imag()));
}

bool is_finite_number(py::handle value) {
  PyObject* o = value.ptr();
  if (PyFloat_Check(o)) return std::isfinite(PyFloat_AS_DOUBLE(o));
  // An int is answered without conversion, since one such as 10**400 would overflow a double.
  if (PyLong_Check(o) || !PyNumber_Check(o)) return true;
  try {
    const std::complex<double> z = as_c128(value);  // __complex__ first, so a complex scalar keeps its part
    return std::isfinite(z.real()) && std::isfinite(z.imag());
  } catch (py::error_already_set& e) {
    // The failed conversion is now held by `e`, not pending in the host, so returning leaves no
    // error behind.
    if (!is_ordinary_error(e)) throw;
    return true;  // a number without a complex value (an array of several)
  }
}

void del_item(py::handle container, py::handle key) {
  if (PyObject_DelItem(container.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

void append(py::handle list, py::handle item) {
  // PyList_Append would bypass an override in a list subclass, so only an exact list takes this
  // route.
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
    return;
  }
  // Made on the first call that needs it and kept for the life of the process.
  static PyObject* append_name = check(PyUnicode_InternFromString("append"));
  steal(PyObject_CallMethodOneArg(list.ptr(), append_name, item.ptr()));
}

// Reads at most n + 1 items, so an endless iterator still ends in "too many values". An iterator
// passed in is therefore left advanced, past the extra item too.
std::vector<py::object> unpack(py::handle value, size_t n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (!next) {
      // PyIter_Next returns null both at the end and on failure; an error raised by the iterator
      // must not be reported as a shortage.
      if (PyErr_Occurred()) throw py::error_already_set();
      // `i` is the number of items already read: three wanted from a pair gives "expected 3, got
      // 2".
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
      throw py::error_already_set();
    }
    items.push_back(py::reinterpret_steal<py::object>(next));
  }
  if (PyObject* extra = PyIter_Next(iter.ptr())) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    throw py::error_already_set();
  }
  // A null from the last read may also be a failure, so the items are returned only once no error
  // is pending.
  if (PyErr_Occurred()) throw py::error_already_set();
  return items;
}

// The text becomes a host str, which selects the handle overload, so this does not call itself.
bool equal(py::handle value, const char* expected) { return equal(value, text(expected)); }

py::object import_from(std::string_view module, std::string_view name) {
  py::object m = import(module);
  std::string attr(name);
  // Tests for a null object, not for truth: an attribute that holds None or 0 is still found and
  // returned.
  if (py::object value = maybe_attr(m, attr.c_str())) return value;
  py::object file = maybe_attr(m, "__file__");
  // A module may have no __file__, or None there; both give "unknown location".
  std::string where = file && !file.is_none() ? utf8(py::str(file)) : "unknown location";
  raise(PyExc_ImportError, "cannot import name '" + attr + "' from '" + std::string(module) + "' (" + where + ")");
}

py::object import_from(std::string_view module, std::string_view name, std::string_view message) {
  py::object m = import(module);
  std::string attr(name);
  if (py::object value = maybe_attr(m, attr.c_str())) return value;
  raise(PyExc_ImportError, message);
}

}  // namespace kv
