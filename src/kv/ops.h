// Small host operations that throw on failure, so module code reads straight.
#pragma once
#include <complex>
#include <string_view>
#include <vector>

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
// a <op> b as the host gives it: an object, such as numpy's array of truth values
py::object compared(py::handle a, py::handle b, int op);

// item in container
inline bool contains(py::handle container, py::handle item) {
  int t = PySequence_Contains(container.ptr(), item.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// getattr(o, name, None) without raising: a null object when the attribute is missing
// (other errors propagate). The host's own optional lookup, as hasattr makes it: on ordinary
// objects a missing attribute creates no AttributeError, so probing for optional operations is cheap.
// The name is a str (kept by a hot path) or a C string.
inline py::object maybe_attr(py::handle o, py::handle name) {
  PyObject* v = nullptr;
  if (_PyObject_LookupAttr(o.ptr(), name.ptr(), &v) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}
inline py::object maybe_attr(py::handle o, const char* name) {
  py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
  if (!key) throw py::error_already_set();
  return maybe_attr(o, key);
}

// `from module import name`: the module's attribute, or the host's ImportError
// "cannot import name '<name>' from '<module>' (<file>)" when it has none.
py::object import_from(std::string_view module, std::string_view name);
// The same with the caller's own ImportError text when the module has no such name (errors of the
// import itself pass unchanged).
py::object import_from(std::string_view module, std::string_view name, std::string_view message);

// A host reference held for the life of the process (a module's classes, the
// libraries it imported): never released, so it stays valid through interpreter
// shutdown, and safe as a namespace-scope static. Reads as the object itself:
//   kv::Kept gate_type;            // at namespace scope
//   gate_type = cls.build();       // in the module's init
//   gate_type.attr("X"), gate_type(args...), kv::Kept::get() for a py::object
class Kept : public py::handle {
 public:
  Kept() = default;
  Kept(py::object o) : py::handle(o.release()) {}
  Kept& operator=(py::object o) {
    py::handle old = *this;
    m_ptr = o.release().ptr();
    old.dec_ref();
    return *this;
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  py::object get() const { return py::reinterpret_borrow<py::object>(*this); }
  operator py::object() const { return get(); }
};

inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// mapping.get(key): the value, or an empty object when the key is missing. A
// dict (subclasses included) is read without calling into it; other mappings
// answer through their own get, where None also counts as missing.
inline py::object get_or(py::handle mapping, py::handle key) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (v) return borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return {};
  }
  py::object v = mapping.attr("get")(key);
  return v.is_none() ? py::object() : v;
}
inline py::object get_or(py::handle mapping, const char* key) { return get_or(mapping, py::str(key)); }

// Whether obj.name still reaches `own`, the function its class was built with: not replaced by a
// subclass nor set on the object, so the caller may run that step in C++ exactly as calling it would.
inline bool own_method(py::handle obj, py::handle name, py::handle own) {
  py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
  if (!maybe_attr(cls, name).is(own)) return false;
  static PyObject* dict_name = PyUnicode_InternFromString("__dict__");
  py::object dict = maybe_attr(obj, dict_name);
  return !dict || !get_or(dict, name);
}

// `a, b, ... = value` with the host's unpacking errors: exactly n items.
std::vector<py::object> unpack(py::handle value, size_t n);

// min(a, b) and max(a, b) as the host picks: `a` unless `b` is smaller (larger).
py::object smaller(py::handle a, py::handle b);
py::object larger(py::handle a, py::handle b);

// The host's operators that pybind11's object API lacks (it has + - * / << >> & | ^, unary - and ~):
// base ** exponent, a // b, a % b, abs(value), a @ b, and operator.index(value).
py::object power(py::handle base, py::handle exponent);
py::object floor_divide(py::handle a, py::handle b);
py::object remainder(py::handle a, py::handle b);
py::object absolute(py::handle value);
py::object matmul(py::handle a, py::handle b);
py::object index(py::handle value);
// int(value) and float(value): always an exact int or float (an int or float subclass converts too,
// where pybind11's py::int_ and py::float_ would keep the object as it is).
py::object int_of(py::handle value);
py::object float_of(py::handle value);

// list(value) and tuple(value): always a new list, and an exact tuple (a tuple itself, a subclass
// converts), where pybind11's py::list and py::tuple would keep a list or tuple subclass as it is.
py::object list_of(py::handle value);
py::object tuple_of(py::handle value);

// A host complex number as a native one, by the host's conversion and with its TypeError (pybind11's
// caster would replace the error), and a native one as a host complex.
std::complex<double> as_c128(py::handle value);
py::object complex_number(std::complex<double> value);

// False only for a number (real or complex, a numpy scalar too) that holds NaN or an infinity;
// anything that is not a number counts as finite here, for its own path to refuse.
bool is_finite_number(py::handle value);

// Whether `method` is `function` bound to an object (to `self`, when given): an attribute that still
// reaches the class's own function, so a native step may stand in for calling it.
inline bool is_bound_method(py::handle method, py::handle function) {
  return PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == function.ptr();
}
inline bool is_bound_method(py::handle method, py::handle function, py::handle self) {
  return is_bound_method(method, function) && PyMethod_GET_SELF(method.ptr()) == self.ptr();
}

// del container[key], by the container's own deletion.
void del_item(py::handle container, py::handle key);

// list.append(item): in place for an exact list, through the object's own append otherwise.
void append(py::handle list, py::handle item);

// value == text, by the value's own comparison.
bool equal(py::handle value, const char* text);

// seq[start:stop], as the host slices; an empty handle is a bound left out (seq[:stop], seq[start:]).
inline py::object slice(py::handle seq, py::handle start, py::handle stop) {
  py::object cut = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
  if (!cut) throw py::error_already_set();
  PyObject* part = PyObject_GetItem(seq.ptr(), cut.ptr());
  if (!part) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(part);
}

// The interned str of a name: attribute and key names that hot paths read, made once.
inline py::object interned(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

}  // namespace kv
