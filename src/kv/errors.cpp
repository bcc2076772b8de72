#include "kv/errors.h"

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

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

std::string repr(py::handle value) { return utf8(py::repr(value)); }
std::string str(py::handle value) { return utf8(py::str(value)); }
std::string format(py::handle value, std::string_view format_spec) {
  return utf8(steal(PyObject_Format(value.ptr(), text(format_spec).ptr())));
}

namespace detail {

namespace {

// A failed conversion between host values and C++ ones is the caller's value of the wrong kind; its
// text names the host type only (the binding library's own names the C++ one, or a build switch).
void set_conversion_error(const char* what) {
  std::string_view text(what);
  constexpr std::string_view kLead = "Python instance of type ";
  size_t at = text.find(kLead);
  if (at != std::string_view::npos) {
    std::string_view type = text.substr(at + kLead.size());
    type = type.substr(0, type.find(" to C++"));
    if (type.starts_with("<class ") && type.ends_with(">")) type = type.substr(7, type.size() - 8);
    PyErr_SetString(PyExc_TypeError, ("unsupported value of type " + std::string(type)).c_str());
    return;
  }
  PyErr_SetString(PyExc_TypeError, "unsupported value");
}

bool names_the_implementation(std::string_view text) {
  for (std::string_view word : {"C++", "std::", "PYBIND11", "pybind11"})
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

void prepare_thread() noexcept {
  // read into a volatile: the library declares the call pure, so a result left unused drops it
  [[maybe_unused]] volatile int pending = std::uncaught_exceptions();
}

// A container asked for more than it can hold (std::length_error) is a failed allocation too. A
// failed allocation that says what was asked for (the engine's buffers do) keeps its text.
void translate_exception() {
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    if (names_the_implementation(e.what())) PyErr_NoMemory();
    else PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const py::cast_error& e) {
    set_conversion_error(e.what());
  } catch (const py::error_already_set&) {
    py::detail::try_translate_exceptions();
  } catch (const std::exception& e) {
    if (!names_the_implementation(e.what())) {
      py::detail::try_translate_exceptions();
      return;
    }
    PyErr_SetString(PyExc_RuntimeError, "internal error");
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
}

}  // namespace detail

}  // namespace kv
