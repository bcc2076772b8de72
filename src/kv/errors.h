// Raising the host's standard exceptions from C++ with exact messages.
#pragma once
#include <pybind11/pytypes.h>
#include <pybind11/cast.h>
#include <string>
#include <string_view>
#include <utility>

namespace kv {
namespace py = pybind11;

// Sets the host error and throws, so the C++ stack unwinds to the binding layer.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// As raise(), with the error currently being handled as the new error's __cause__.
[[noreturn]] void raise_from(PyObject* type, std::string_view message, const py::error_already_set& cause);
// As raise(), with the handled error as __context__ only: what the host does for
// an error raised inside an except block without "from".
[[noreturn]] void raise_during(PyObject* type, std::string_view message, const py::error_already_set& handled);
// Raises an existing exception instance (or class) as is.
[[noreturn]] void raise_object(py::handle exception);

[[noreturn]] inline void type_error(std::string_view m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void value_error(std::string_view m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void runtime_error(std::string_view m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void import_error(std::string_view m) { raise(PyExc_ImportError, m); }
[[noreturn]] inline void key_error(py::handle key) { PyErr_SetObject(PyExc_KeyError, key.ptr()); throw py::error_already_set(); }
[[noreturn]] inline void not_implemented(std::string_view m) { raise(PyExc_NotImplementedError, m); }
[[noreturn]] inline void timeout_error(std::string_view m) { raise(PyExc_TimeoutError, m); }
[[noreturn]] inline void attribute_error(std::string_view m) { raise(PyExc_AttributeError, m); }
[[noreturn]] inline void index_error(std::string_view m) { raise(PyExc_IndexError, m); }

// An error `except Exception` catches: interrupts and exit requests are not ordinary.
inline bool is_ordinary_error(const py::error_already_set& e) { return e.matches(PyExc_Exception); }
// str(e): the error's text as the host prints it after the type.
std::string error_text(const py::error_already_set& e);

// Every entry from the host into C++ (a call, a coroutine step) goes through these two.
namespace detail {
// Inside a catch block: sets the host error for the C++ exception being handled. A failed
// allocation is the host's MemoryError as the host raises it, with no C++ wording; anything
// else as pybind11 translates it.
void translate_exception();

// Makes the calling thread's share of the C++ runtime's thread-local data, which its first exception
// needs, while memory is there: the C library ends the process when it cannot make it then. Every
// entry from the host calls it (after the first time, it costs a load).
void prepare_thread() noexcept;
}  // namespace detail

// Reports the pending host error as unraisable ("Exception ignored in: <where>"), as a destructor
// must. Never throws, even when memory has run out.
void write_unraisable(const char* where) noexcept;

// import name, as the host's import statement does.
inline py::object import(std::string_view name) {
  PyObject* m = PyImport_ImportModule(std::string(name).c_str());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

// Throws the pending host error if a C API call reported failure (null result).
inline PyObject* check(PyObject* result) {
  if (!result) throw py::error_already_set();
  return result;
}
inline py::object steal(PyObject* result) { return py::reinterpret_steal<py::object>(check(result)); }

// Host text as C++ bytes and back. A str may hold lone surrogates (a file name that os.listdir
// decoded with surrogateescape, say), which have no strict UTF-8 form: utf8() writes them as their
// three-byte forms and text() reads those back, so text that passes through C++ returns unchanged.
inline std::string utf8(py::handle str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size)) return std::string(data, static_cast<size_t>(size));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object bytes = steal(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}
inline py::str text(std::string_view utf8_text) {
  return py::reinterpret_steal<py::str>(
      check(PyUnicode_DecodeUTF8(utf8_text.data(), static_cast<Py_ssize_t>(utf8_text.size()), "surrogatepass")));
}

// The host's texts of values, as utf8() writes them; here, below every layer that raises messages.
std::string repr(py::handle value);
std::string str(py::handle value);
std::string format(py::handle value, std::string_view format_spec);  // format(value, format_spec)
// str.format(template, *args)
template <class... Args>
std::string sformat(std::string_view tmpl, Args&&... args) {
  return utf8(text(tmpl).attr("format")(std::forward<Args>(args)...));
}

}  // namespace kv
