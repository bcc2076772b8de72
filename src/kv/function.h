// Host callables with a C++ body: one declaration gives the parameter list,
// the argument parsing with exact messages, and a true inspect.signature.
//
//   mod.def("qft(n_qubits: int, inverse: bool = False, *, name: str | None = None)",
//           [](kv::Call& c) -> py::object { ... c.i64("n_qubits") ... });
//
// Annotations int/float/str/dict/list/tuple/set/bool convert or check the
// argument on entry (see kinds.h); "| None", or a default of None, also admits None.
// `count` is an int that refuses a fraction (2.0 passes, 2.5 is a TypeError); the
// signature shows it as int.
// Defaults are literals (None, True, False, numbers, quoted text, ()) or $name,
// taken from the map given with the signature.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <pybind11/pytypes.h>
#include <pybind11/cast.h>

#include "kv/coro.h"
#include "kv/kinds.h"

namespace kv {
namespace py = pybind11;

enum class ParamKind : unsigned char { PosOnly, PosOrKw, VarPos, KwOnly, VarKw };

// Which family of messages a wrong call gets.
//   Fixed: "f() takes exactly 2 positional arguments (1 given)" and its companions.
//   Host:  the messages the host gives for its own functions ("f() missing 1 required ...").
enum class ArgStyle : unsigned char { Fixed, Host };

struct Param {
  std::string name;
  py::object pyname;  // interned, so keyword lookup is usually a pointer compare
  ParamKind kind = ParamKind::PosOrKw;
  Kind type = Kind::Any;
  bool allow_none = false;
  bool has_default = false;
  py::object default_value;
  std::string annotation;  // as written, for inspect
};

using Defaults = std::map<std::string, py::object, std::less<>>;

class Call;

class Signature {
 public:
  Signature() = default;
  // "name(params)" or "(params)"; params as in a host def.
  static Signature parse(std::string_view text, const Defaults& defaults = {});

  std::string name;      // the callable's name, used by the Fixed messages
  std::string qualname;  // used by the Host messages
  ArgStyle style = ArgStyle::Fixed;
  std::vector<Param> params;
  int n_positional = 0;  // positional-only plus positional-or-keyword
  int n_required = 0;    // leading positional parameters without default
  int varpos = -1;
  int varkw = -1;

  int index(std::string_view name) const;  // -1 when absent
  // Parses a vectorcall's arguments into call.values; throws the host's TypeError.
  // Inline for the usual method call (every parameter given in order); the rest is bind_any.
  inline void bind(Call& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;
  // inspect.Signature for the declaration.
  py::object inspect_signature() const;
  std::string text_signature() const;

 private:
  [[noreturn]] void too_many(Py_ssize_t given) const;
  [[noreturn]] void missing_positional(const Call& call, int first_missing) const;
  [[noreturn]] void missing_keyword_only(const Call& call, int first_missing) const;
  [[noreturn]] void duplicate(PyObject* key) const;
  [[noreturn]] void unexpected(PyObject* key, bool positional_only) const;
  int keyword_slot(PyObject* key) const;
  void bind_any(Call& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;
  void convert_kinds(py::object* values) const;

  // What bind needs of each parameter, packed together; worked out by parse (so the
  // parameter list is not to be changed afterwards).
  struct Slot {
    PyObject* keyword = nullptr;   // the interned name; null for *args and **kwargs
    PyObject* fallback = nullptr;  // the default, if any (params holds the reference)
    ParamKind kind = ParamKind::PosOrKw;
  };
  // A parameter whose kind converts or checks the argument; a value of exactly
  // `passes` (or None where allowed) is already what the conversion would give.
  struct Typed {
    int index;
    PyTypeObject* passes;
    bool allow_none;
  };
  std::vector<Slot> slots_;
  std::vector<Typed> typed_;
  bool has_kwonly_ = false;
  bool positional_only_shape_ = false;  // no *args, **kwargs or keyword-only parameters
  // A call site passes the same tuple of keyword names every time: the last one whose
  // names all went to named parameters, and their slots (the reference keeps the tuple,
  // so its address means these names). The GIL guards them.
  static constexpr int kSeenKeywords = 8;
  mutable py::object seen_kwnames_;
  mutable short seen_slots_[kSeenKeywords] = {};
};

// Argument slots with room for a few values inline: most calls allocate nothing.
// Every inline slot from n_ on is null, so a fresh or cleared set needs no setting up.
class ArgValues {
 public:
  ArgValues() noexcept {
#pragma GCC unroll 8
    for (size_t i = 0; i < kInline; ++i) ::new (&inline_[i]) py::object();
  }
  ArgValues(ArgValues&& other) noexcept : ArgValues() { take(other); }
  ArgValues& operator=(ArgValues&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  ArgValues(const ArgValues& other) : ArgValues() { copy_from(other); }
  ArgValues& operator=(const ArgValues& other) {
    if (this != &other) {
      clear();
      copy_from(other);
    }
    return *this;
  }
  // the slots from n_ on are null: nothing to release there
  ~ArgValues() {
    if (data_ != inline_) delete[] data_;
    else
      for (size_t i = 0; i < n_; ++i) inline_[i].~object();
  }

  // n empty slots.
  void assign(size_t n) {
    clear();
    if (n > kInline) data_ = new py::object[n];
    n_ = n;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  py::object* data() { return data_; }
  const py::object* data() const { return data_; }
  py::object& operator[](size_t i) { return data_[i]; }
  const py::object& operator[](size_t i) const { return data_[i]; }
  py::object* begin() { return data_; }
  py::object* end() { return data_ + n_; }
  const py::object* begin() const { return data_; }
  const py::object* end() const { return data_ + n_; }

 private:
  friend class Signature;
  static constexpr size_t kInline = 6;
  // Takes n new references from args when this set is empty and they fit inline.
  bool fill_fresh(PyObject* const* args, size_t n) noexcept {
    if (n_ != 0 || data_ != inline_ || n > kInline) return false;
    for (size_t i = 0; i < n; ++i) {
      Py_INCREF(args[i]);
      ::new (&inline_[i]) py::object(py::reinterpret_steal<py::object>(args[i]));
    }
    n_ = n;
    return true;
  }
  void clear() noexcept {
    if (data_ != inline_) {
      delete[] data_;
      data_ = inline_;
    } else {
      for (size_t i = 0; i < n_; ++i) inline_[i] = py::object();
    }
    n_ = 0;
  }
  void take(ArgValues& other) noexcept {  // this one is empty
    if (other.data_ != other.inline_) {
      data_ = other.data_;
      other.data_ = other.inline_;
    } else {
      // all of them, the null ones too: a fixed-size copy, cheaper than a loop over n_
#pragma GCC unroll 8
      for (size_t i = 0; i < kInline; ++i) ::new (&inline_[i]) py::object(std::move(other.inline_[i]));
    }
    n_ = other.n_;
    other.n_ = 0;
  }
  void copy_from(const ArgValues& other) {
    assign(other.n_);
    for (size_t i = 0; i < n_; ++i) data_[i] = other.data_[i];
  }
  py::object* data_ = inline_;  // inline_ or a heap array of n_
  size_t n_ = 0;
  union {  // constructed and released by hand, as the invariant above allows
    py::object inline_[kInline];
  };
};

// The parsed arguments of one call, one value per declared parameter (the
// *args slot holds a tuple, the **kwargs slot a dict). Owns its references,
// so a coroutine body may keep it.
class Call {
 public:
  explicit Call(const Signature* sig) : sig_(sig) {}
  const Signature& signature() const { return *sig_; }

  py::object operator[](size_t i) const { return values[i]; }
  py::object operator[](std::string_view name) const { return values[slot(name)]; }
  py::object get(std::string_view name) const { return values[slot(name)]; }
  bool is_none(std::string_view name) const { return values[slot(name)].is_none(); }

  long long i64(std::string_view name) const;
  double f64(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::string str(std::string_view name) const;
  py::tuple args() const;    // the *args tuple
  py::dict kwargs() const;   // the **kwargs dict
  py::object self() const { return values[0]; }

  ArgValues values;

 private:
  size_t slot(std::string_view name) const;
  const Signature* sig_;
};

inline void Signature::bind(Call& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
  if (nargs == n_positional && !kwnames && positional_only_shape_ && call.values.fill_fresh(args, nargs)) {
    if (!typed_.empty()) convert_kinds(call.values.data());
    return;
  }
  bind_any(call, args, nargs, kwnames);
}

// A callable's C++ body. It may return any host object (an empty object means
// None) or nothing at all (None). A body without captures is kept as a plain
// function pointer, so calling it is one indirect call.
class Body {
 public:
  using Plain = py::object (*)(Call&);
  Body() = default;
  Body(std::nullptr_t) {}
  template <class F, class R = std::invoke_result_t<F&, Call&>,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Body>>>
  Body(F f) {
    if constexpr (std::is_void_v<R>) {
      if constexpr (std::is_class_v<F> && std::is_convertible_v<F, void (*)(Call&)> &&
                    std::is_default_constructible_v<F>) {
        // a lambda without captures: it can be made anew inside the plain function
        plain_ = [](Call& c) -> py::object {
          F{}(c);
          return py::object();
        };
      } else {
        fn_ = [f = std::move(f)](Call& c) mutable -> py::object {
          f(c);
          return py::object();
        };
      }
    } else if constexpr (std::is_convertible_v<F, Plain>) {
      plain_ = f;
    } else {
      fn_ = std::move(f);
    }
  }
  py::object operator()(Call& c) const { return plain_ ? plain_(c) : fn_(c); }
  explicit operator bool() const { return plain_ || static_cast<bool>(fn_); }

 private:
  Plain plain_ = nullptr;
  std::function<py::object(Call&)> fn_;
};

// A coroutine function's C++ body: takes the parsed call and returns the not yet
// started coroutine. Like Body, one without captures is kept as a plain pointer.
class CoroBody {
 public:
  using Plain = Coro (*)(Call&&);
  CoroBody() = default;
  CoroBody(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, CoroBody> &&
                                              std::is_invocable_r_v<Coro, F&, Call>>>
  CoroBody(F f) {
    if constexpr (std::is_class_v<F> && std::is_convertible_v<F, Coro (*)(Call)> &&
                  std::is_default_constructible_v<F>) {
      // a lambda without captures, made anew here: the call moves only into the coroutine's own parameter
      plain_ = [](Call&& c) -> Coro { return F{}(std::move(c)); };
    } else {
      fn_ = std::move(f);
    }
  }
  Coro operator()(Call&& c) const { return plain_ ? plain_(std::move(c)) : fn_(std::move(c)); }
  explicit operator bool() const { return plain_ || static_cast<bool>(fn_); }

 private:
  Plain plain_ = nullptr;
  std::function<Coro(Call)> fn_;
};

struct FunctionDecl {
  std::string name;
  std::string qualname;  // defaults to name
  std::string module;
  std::string doc;
  Signature sig;
  Body body;
  CoroBody coro_body;  // set for coroutine functions instead of body
};

// The first line of every coroutine function's docstring: nothing else in help() tells it from a
// plain function, and a call that is not awaited does nothing at all.
inline constexpr std::string_view kCoroutineDoc =
    "Coroutine: await the call; a call that is never awaited runs nothing.";

// The one entry that turns a declaration into a host callable. The callable binds as a
// method when stored in a class, pickles by qualified name, and is marked as a
// coroutine function when it has a coroutine body (its docstring then opens with kCoroutineDoc).
py::object make_function(FunctionDecl decl);

// Shorthands: a function or closure whose name and parameters come from the signature text.
py::object function(std::string_view module, std::string_view sig, Body body, std::string_view doc = {},
                    const Defaults& defaults = {}, std::string_view qualname = {});
py::object coroutine_function(std::string_view module, std::string_view sig, CoroBody body,
                              std::string_view doc = {}, const Defaults& defaults = {},
                              std::string_view qualname = {});

// Switches a kv callable to the given family of wrong-call messages.
void set_arg_style(py::handle fn, ArgStyle style);

// The host type of kv callables (for isinstance checks in tests).
PyTypeObject* function_type();

}  // namespace kv
