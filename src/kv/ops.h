// Small host operations that throw on failure, so module code reads straight.
#pragma once
#include <string_view>

#include <pybind11/pytypes.h>
#include <pybind11/cast.h>

namespace kv {
namespace py = pybind11;

// bool(o)
inline bool is_true(py::handle o) {
  int t = PyObject_IsTrue(o.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// a <op> b, with op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE
inline bool compare(py::handle a, py::handle b, int op) {
  int t = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (t < 0) throw py::error_already_set();
  return t != 0;
}
inline bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

// item in container
inline bool contains(py::handle container, py::handle item) {
  int t = PySequence_Contains(container.ptr(), item.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// getattr(o, name, None) without raising: a null object when the attribute is missing
// (other errors propagate).
inline py::object maybe_attr(py::handle o, const char* name) {
  PyObject* v = PyObject_GetAttrString(o.ptr(), name);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(v);
}

// A reference kept for the life of the process (module-level classes, interned
// names): never released, so it stays valid through interpreter shutdown.
inline PyObject* forever(py::object o) { return o.release().ptr(); }
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

}  // namespace kv
