// Argument kinds: the conversions and exact-type checks applied on entry.
#pragma once
#include <pybind11/pytypes.h>
#include <pybind11/cast.h>
#include <optional>
#include <string_view>

namespace kv {
namespace py = pybind11;

enum class Kind : unsigned char { Any, Int, Float, Str, Dict, List, Tuple, Set, Bool, Count };

// Name of the kind as the host writes its type ("int", "str", ...); "object" for Any.
const char* kind_name(Kind kind);

// "Argument '<name>' has incorrect type (expected <expected>, got <type of value>)"
[[noreturn]] void raise_argument_type(std::string_view name, std::string_view expected, py::handle value);

// A host int passes unchanged; any other number goes through the host's int
// conversion (floats truncate toward zero, bool gives 0 or 1); anything else is a TypeError.
py::object to_int(py::handle value, std::string_view name, bool allow_none = false);
// A count (`count` in a signature, shown as `int`): a host int passes unchanged, anything the host
// takes as an index (operator.index) becomes an int, another real number only when it is whole (2.0
// gives 2). A fraction, NaN or an infinity is a TypeError naming the value, as range(1.5) refuses one;
// anything else is the TypeError of to_int.
py::object to_count(py::handle value, std::string_view name, bool allow_none = false);
// Any real number becomes a host float; anything else is a TypeError.
py::object to_float(py::handle value, std::string_view name, bool allow_none = false);
// The value's truth, as the host's bool.
py::object truth(py::handle value);
// Exactly the host's str/dict/list/tuple/set (subclasses refused), or None when allowed.
py::object exact(py::handle value, Kind kind, std::string_view name, bool allow_none = false);

inline py::object exact_str(py::handle v, std::string_view n, bool none = false) { return exact(v, Kind::Str, n, none); }
inline py::object exact_dict(py::handle v, std::string_view n, bool none = false) { return exact(v, Kind::Dict, n, none); }
inline py::object exact_list(py::handle v, std::string_view n, bool none = false) { return exact(v, Kind::List, n, none); }

// Applies one kind's rule; Any passes the value through.
py::object convert(py::handle value, Kind kind, std::string_view name, bool allow_none);

// Checks a returned value: "Expected <kind>, got <type>" unless it is exactly that kind or None.
py::object check_return(py::handle value, Kind kind);

// Native views of already converted values.
long long as_i64(py::handle int_value);
double as_f64(py::handle value);

// The fast paths of native loops, read in place: a value of the plain kind gives its native form,
// anything else nothing (no error set), and the caller takes the host's road. Inline: they sit in
// the innermost loops.
// An exact int (not a bool nor a subclass) within 64 bits; a larger int gives nothing.
inline std::optional<long long> exact_i64(py::handle value) {
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);  // cannot fail on an exact int
  if (overflow) return std::nullopt;
  return v;
}
// An exact float (a subclass may answer arithmetic its own way).
inline std::optional<double> exact_f64(py::handle value) {
  if (!PyFloat_CheckExact(value.ptr())) return std::nullopt;
  return PyFloat_AS_DOUBLE(value.ptr());
}
// A str's text when every character is ASCII, one byte each, valid while the str lives. A subclass
// gives its stored text (not what its methods would say): a caller that means exactly str checks
// PyUnicode_CheckExact too.
inline std::optional<std::string_view> ascii_view(py::handle value) {
  PyObject* o = value.ptr();
  if (!PyUnicode_Check(o) || !PyUnicode_IS_ASCII(o)) return std::nullopt;
  return std::string_view(static_cast<const char*>(PyUnicode_DATA(o)), static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
}

// An integer as a native bound, values past the native range clamped to it (a host int's size never
// raises here; a non-integer gets the host's TypeError).
long long clamped_i64(py::handle int_value);
// An index-sized integer as the host's list takes a length or an index (operator.index first): past
// the native range `overflow` is raised, OverflowError for a length, IndexError for an index.
Py_ssize_t index_sized(py::handle value, PyObject* overflow);
// A list index as the host reads one: "list indices must be integers or slices, not {type}" for a
// non-index, IndexError past the native range.
Py_ssize_t list_index(py::handle value);

}  // namespace kv
