#include "kv/errors.h"

#include "kv/ops.h"

namespace kv {

void raise(PyObject* type, std::string_view message) {
  PyErr_SetObject(type, text(message).ptr());
  throw py::error_already_set();
}

void raise_from(PyObject* type, std::string_view message, const py::error_already_set& cause) {
  py::object exc = steal(PyObject_CallOneArg(type, text(message).ptr()));
  PyException_SetCause(exc.ptr(), cause.value().inc_ref().ptr());
  PyException_SetContext(exc.ptr(), cause.value().inc_ref().ptr());
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

void raise_during(PyObject* type, std::string_view message, const py::error_already_set& handled) {
  py::object exc = steal(PyObject_CallOneArg(type, text(message).ptr()));
  PyException_SetContext(exc.ptr(), handled.value().inc_ref().ptr());
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

void raise_object(py::handle exception) {
  if (PyExceptionInstance_Check(exception.ptr()))
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  else
    PyErr_SetNone(exception.ptr());
  throw py::error_already_set();
}

void write_unraisable(const char* where) noexcept {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyObject* context = PyUnicode_FromString(where);  // without it the report names no place
  if (!context) PyErr_Clear();
  PyErr_Restore(type, value, trace);
  PyErr_WriteUnraisable(context);
  Py_XDECREF(context);
}

std::string error_text(const py::error_already_set& e) { return utf8(py::str(e.value())); }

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
      if (PyErr_Occurred()) throw py::error_already_set();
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
  if (PyErr_Occurred()) throw py::error_already_set();
  return items;
}

py::object import_from(std::string_view module, std::string_view name) {
  py::object m = import(module);
  std::string attr(name);
  if (py::object value = maybe_attr(m, attr.c_str())) return value;
  py::object file = maybe_attr(m, "__file__");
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
