/*
 * Turns host values into the form a declared Kind asks for, or refuses them with the host's
 * TypeError. `convert` picks the rule: numeric kinds go through their converters, while containers
 * must match exactly in `exact_kind`, which `check_return` shares for results. Results are new
 * references, and every failure leaves as a C++ exception carrying the host error. The readers at
 * the end turn host numbers into native ones and differ in what they do past the native range.
 */
#include "kv/kinds.h"

#include <climits>
#include <cmath>
#include <string>

#include "kv/errors.h"

namespace kv {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Int:
    case Kind::Count: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::Dict: return "dict";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Set: return "set";
    case Kind::Bool: return "bool";
    case Kind::Any: break;
  }
  return "object";
}

// The wrong-type texts here and in check_return are the host's own, cut where it cuts them (%.200s:
// at 200 bytes), so they keep its C formatting; the other messages go through sformat.
void raise_argument_type(std::string_view name, std::string_view expected, py::handle value) {
  // A string_view need not end in a zero byte, so both are copied for %s; the temporaries live
  // until the call returns. The error must be set before error_already_set is built, since that
  // picks up the pending one.
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               std::string(name).c_str(), std::string(expected).c_str(), Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

// Looks at the type's numeric slots, so a str is no number here: "12" is refused, although
// PyNumber_Long alone would parse it.
static bool is_number(PyObject* o) {
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  return nb && (nb->nb_int || nb->nb_index || nb->nb_float);
}

py::object to_int(py::handle value, std::string_view name, bool allow_none) {
  PyObject* o = value.ptr();
  if (PyLong_CheckExact(o)) return py::reinterpret_borrow<py::object>(o);
  if (allow_none && o == Py_None) return py::none();
  if (PyFloat_Check(o) || PyLong_Check(o) || is_number(o)) return steal(PyNumber_Long(o));
  raise_argument_type(name, "int", value);
}

constexpr const char* kNotWhole = "Argument '{}' must be a whole number, got {}";

// The order matters: exact ints, None, int subclasses (True gives 1), then __index__, and only
// last the test for a whole real number.
py::object to_count(py::handle value, std::string_view name, bool allow_none) {
  PyObject* o = value.ptr();
  if (PyLong_CheckExact(o)) return py::reinterpret_borrow<py::object>(o);
  if (allow_none && o == Py_None) return py::none();
  if (PyLong_Check(o)) return steal(PyNumber_Long(o));
  if (PyIndex_Check(o)) {
    if (PyObject* index = PyNumber_Index(o)) return steal(index);
    // an array or tensor of floats refuses __index__ but truncates in int(): read it as a real number
    if (!PyErr_ExceptionMatches(PyExc_TypeError) || !Py_TYPE(o)->tp_as_number->nb_float) throw py::error_already_set();
    PyErr_Clear();
  }
  if (!PyFloat_Check(o) && !is_number(o)) raise_argument_type(name, "int", value);
  const double d = PyFloat_AsDouble(o);
  // -1.0 is also a legitimate value, so only a pending error tells failure apart.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  // 2.5 fails because its floor is 2.0. An infinity equals its own floor, so it needs the isfinite
  // test.
  if (!std::isfinite(d) || d != std::floor(d)) type_error(sformat(kNotWhole, text(name), value));
  return steal(PyNumber_Long(o));
}

py::object to_float(py::handle value, std::string_view name, bool allow_none) {
  PyObject* o = value.ptr();
  if (PyFloat_CheckExact(o)) return py::reinterpret_borrow<py::object>(o);
  if (allow_none && o == Py_None) return py::none();
  if (PyFloat_Check(o) || PyLong_Check(o) || is_number(o)) {
    // An int too large for a double raises OverflowError here instead of becoming an infinity.
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return steal(PyFloat_FromDouble(d));
  }
  raise_argument_type(name, "float", value);
}

py::object truth(py::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return py::bool_(t != 0);
}

// No conversion and no subclasses: True is not an Int, and 1 is not a Float. PyBool_Check is
// already exact because bool cannot be subclassed.
static bool exact_kind(PyObject* o, Kind kind) {
  switch (kind) {
    case Kind::Str: return PyUnicode_CheckExact(o);
    case Kind::Dict: return PyDict_CheckExact(o);
    case Kind::List: return PyList_CheckExact(o);
    case Kind::Tuple: return PyTuple_CheckExact(o);
    case Kind::Set: return PySet_CheckExact(o);
    case Kind::Int:
    case Kind::Count: return PyLong_CheckExact(o);
    case Kind::Float: return PyFloat_CheckExact(o);
    case Kind::Bool: return PyBool_Check(o);
    case Kind::Any: return true;
  }
  return false;
}

py::object exact(py::handle value, Kind kind, std::string_view name, bool allow_none) {
  PyObject* o = value.ptr();
  if (exact_kind(o, kind) || (allow_none && o == Py_None)) return py::reinterpret_borrow<py::object>(o);
  raise_argument_type(name, kind_name(kind), value);
}

// The default branch takes the containers and Str. A kind added to the enum lands there too, and
// is refused until `exact_kind` knows it.
py::object convert(py::handle value, Kind kind, std::string_view name, bool allow_none) {
  switch (kind) {
    case Kind::Any: return py::reinterpret_borrow<py::object>(value);
    case Kind::Int: return to_int(value, name, allow_none);
    case Kind::Count: return to_count(value, name, allow_none);
    case Kind::Float: return to_float(value, name, allow_none);
    case Kind::Bool:
      // Without this test None would become False, even where it is allowed.
      if (allow_none && value.is_none()) return py::none();
      return truth(value);
    default: return exact(value, kind, name, allow_none);
  }
}

// Nothing is converted: an int returned for Float gives "Expected float, got int".
py::object check_return(py::handle value, Kind kind) {
  PyObject* o = value.ptr();
  if (o == Py_None || exact_kind(o, kind)) return py::reinterpret_borrow<py::object>(o);
  PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", kind_name(kind), Py_TYPE(o)->tp_name);
  throw py::error_already_set();
}

long long as_i64(py::handle int_value) {
  long long v = PyLong_AsLongLong(int_value.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

long long clamped_i64(py::handle int_value) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(int_value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // On overflow v is -1 with no error set, so the check above lets it through and the sign of
  // `overflow` picks the bound: 2**70 gives LLONG_MAX.
  if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return v;
}

// `overflow` must be an exception type: with null, PyNumber_AsSsize_t clamps silently.
Py_ssize_t index_sized(py::handle value, PyObject* overflow) {
  Py_ssize_t i = PyNumber_AsSsize_t(value.ptr(), overflow);
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  return i;
}

// %U is type(value).__name__
constexpr const char* kNotAListIndex = "list indices must be integers or slices, not %U";

Py_ssize_t list_index(py::handle value) {
  // Tested first because the conversion's own TypeError has a different text. A negative index
  // comes back as it is, not adjusted to a length.
  if (!PyIndex_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, kNotAListIndex, steal(PyType_GetName(Py_TYPE(value.ptr()))).ptr());
    throw py::error_already_set();
  }
  return index_sized(value, PyExc_IndexError);
}

double as_f64(py::handle value) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

}  // namespace kv
