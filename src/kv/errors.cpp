#include "kv/errors.h"

namespace kv {

void raise(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw py::error_already_set();
}

void raise_from(PyObject* type, std::string_view message, const py::error_already_set& cause) {
  py::str text(message.data(), message.size());
  py::object exc = steal(PyObject_CallOneArg(type, text.ptr()));
  PyException_SetCause(exc.ptr(), cause.value().inc_ref().ptr());
  PyException_SetContext(exc.ptr(), cause.value().inc_ref().ptr());
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

void raise_during(PyObject* type, std::string_view message, const py::error_already_set& handled) {
  py::str text(message.data(), message.size());
  py::object exc = steal(PyObject_CallOneArg(type, text.ptr()));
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

}  // namespace kv
