// Interned names and calls through the host's vectorcall protocol.
//
//   kv::Name s_stats{"stats"};                   // at namespace scope: an interned str, made once
//   kv::Keywords kw_shots{"shots"};              // a keyword-name tuple, made once
//   kv::call(f, a, b);                           // f(a, b)
//   kv::call(f, kw_shots, circuit, 1000);        // f(circuit, shots=1000): the last values are keywords
//   kv::call_method(obj, s_stats);               // obj.stats()
//   kv::call_method(d, s_move_to_end, key);      // d.move_to_end(key)
//   kv::call_unpacked(cls, options);             // cls(**options)
//
// Arguments are host objects or anything py::cast takes. The calls own the vectorcall contract
// (the spare slot before the arguments, PY_VECTORCALL_ARGUMENTS_OFFSET), so no module writes it.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pytypes.h>
#include <pybind11/cast.h>

namespace kv {
namespace py = pybind11;

// An interned str, kept for the process. Safe at namespace scope: made when the module is loaded
// (or, failing that, when its init runs), never released.
class Name : public py::handle {
 public:
  explicit Name(const char* text);
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
  const char* text() const { return text_; }
  py::object get() const { return py::reinterpret_borrow<py::object>(*this); }
  operator py::object() const { return get(); }

 private:
  friend void make_pending_names();
  const char* text_;
};

// The keyword names of a call, as the tuple vectorcall takes; kept for the process.
class Keywords {
 public:
  Keywords(std::initializer_list<const char*> names);
  Keywords(const Keywords&) = delete;
  Keywords& operator=(const Keywords&) = delete;
  PyObject* tuple() const { return tuple_; }
  size_t size() const { return size_; }

 private:
  friend void make_pending_names();
  std::vector<const char*> texts_;  // a copy: the braced list's own array ends with the constructor
  PyObject* tuple_ = nullptr;
  size_t size_;
};

// Makes the names and keyword tuples whose constructors ran without the host (module init calls it).
void make_pending_names();

namespace detail {
// f(*args[0:n]) with args[-1] writable, as vectorcall allows; `kwnames` names the last values.
py::object vectorcall(PyObject* callable, PyObject** args, size_t n, PyObject* kwnames);
// args[0].name(*args[1:n]).
py::object vectorcall_method(PyObject* name, PyObject** args, size_t n, PyObject* kwnames);
// As vectorcall_method, but a failure with `condition` gives an empty object (the error cleared).
py::object vectorcall_method_unless(PyObject* name, PyObject** args, size_t n, PyObject* condition);
[[noreturn]] void too_few_values(size_t given, size_t keywords);

template <class T>
py::object to_object(T&& value) {
  using V = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (std::is_base_of_v<py::handle, V>) {
    return py::reinterpret_borrow<py::object>(static_cast<const py::handle&>(value));
  } else if constexpr (std::is_convertible_v<const V&, py::object>) {
    return py::object(value);  // obj.attr("x"), obj[key]
  } else if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
    return py::str(static_cast<const char*>(value));  // a string literal
  } else {
    return py::cast(std::forward<T>(value));
  }
}
template <class... A>
struct leads_with_keywords : std::false_type {};
template <class First, class... Rest>
struct leads_with_keywords<First, Rest...> : std::is_same<std::remove_cvref_t<First>, Keywords> {};
template <class... A>
concept positional_only = !leads_with_keywords<A...>::value;
}  // namespace detail

template <class... A>
  requires detail::positional_only<A...>
py::object call(py::handle f, A&&... args) {
  py::object held[] = {py::object(), detail::to_object(std::forward<A>(args))...};
  PyObject* ptrs[sizeof...(A) + 1];
  for (size_t i = 0; i <= sizeof...(A); ++i) ptrs[i] = held[i].ptr();
  return detail::vectorcall(f.ptr(), ptrs + 1, sizeof...(A), nullptr);
}

template <class... A>
py::object call(py::handle f, const Keywords& kw, A&&... args) {
  if (sizeof...(A) < kw.size()) detail::too_few_values(sizeof...(A), kw.size());
  py::object held[] = {py::object(), detail::to_object(std::forward<A>(args))...};
  PyObject* ptrs[sizeof...(A) + 1];
  for (size_t i = 0; i <= sizeof...(A); ++i) ptrs[i] = held[i].ptr();
  return detail::vectorcall(f.ptr(), ptrs + 1, sizeof...(A), kw.tuple());
}

template <class... A>
  requires detail::positional_only<A...>
py::object call_method(py::handle obj, py::handle name, A&&... args) {
  py::object held[] = {py::reinterpret_borrow<py::object>(obj), detail::to_object(std::forward<A>(args))...};
  PyObject* ptrs[sizeof...(A) + 1];
  for (size_t i = 0; i <= sizeof...(A); ++i) ptrs[i] = held[i].ptr();
  return detail::vectorcall_method(name.ptr(), ptrs, sizeof...(A) + 1, nullptr);
}

template <class... A>
py::object call_method(py::handle obj, py::handle name, const Keywords& kw, A&&... args) {
  if (sizeof...(A) < kw.size()) detail::too_few_values(sizeof...(A), kw.size());
  py::object held[] = {py::reinterpret_borrow<py::object>(obj), detail::to_object(std::forward<A>(args))...};
  PyObject* ptrs[sizeof...(A) + 1];
  for (size_t i = 0; i <= sizeof...(A); ++i) ptrs[i] = held[i].ptr();
  return detail::vectorcall_method(name.ptr(), ptrs, sizeof...(A) + 1, kw.tuple());
}

// f(**mapping), as the host's call statement does: the mapping's entries are copied into new keyword
// arguments (through keys() when it is not a dict); anything else is the host's TypeError
// "<f>() argument after ** must be a mapping, not <type>", and keys that are not text "keywords
// must be strings".
py::object call_unpacked(py::handle f, py::handle mapping);

// obj.name(*args), or an empty object when the call raises `condition` (which is then cleared); any
// other error is thrown. For hot paths where that failure is an expected outcome (a full queue): it is
// matched without a C++ throw, which would cost more than the call.
template <class... A>
py::object call_method_unless(py::handle obj, py::handle name, py::handle condition, A&&... args) {
  py::object held[] = {py::reinterpret_borrow<py::object>(obj), detail::to_object(std::forward<A>(args))...};
  PyObject* ptrs[sizeof...(A) + 1];
  for (size_t i = 0; i <= sizeof...(A); ++i) ptrs[i] = held[i].ptr();
  return detail::vectorcall_method_unless(name.ptr(), ptrs, sizeof...(A) + 1, condition.ptr());
}

// time.time() and time.perf_counter(), looked up at each call so that a patched clock is seen.
double host_time();
double host_perf_counter();

}  // namespace kv
