// Host callables with a C++ body: one declaration gives the parameter list,
// the argument parsing with exact messages, and a true inspect.signature.
//
//   mod.def("qft(n_qubits: int, inverse: bool = False, *, name: str | None = None)",
//           [](kv::Call& c) -> py::object { ... c.i64("n_qubits") ... });
//
// Annotations int/float/str/dict/list/tuple/set/bool convert or check the
// argument on entry (see kinds.h); "| None", or a default of None, also admits None.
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
  void bind(Call& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;
  // inspect.Signature for the declaration.
  py::object inspect_signature() const;
  std::string text_signature() const;

 private:
  [[noreturn]] void too_many(Py_ssize_t given) const;
  [[noreturn]] void missing_positional(const Call& call, int first_missing) const;
  [[noreturn]] void missing_keyword_only(const Call& call, int first_missing) const;
  [[noreturn]] void duplicate(PyObject* key) const;
  [[noreturn]] void unexpected(PyObject* key, bool positional_only) const;
};

// Argument slots with room for a few values inline: most calls allocate nothing.
class ArgValues {
 public:
  ArgValues() = default;
  ArgValues(ArgValues&& other) noexcept { take(std::move(other)); }
  ArgValues& operator=(ArgValues&& other) noexcept {
    if (this != &other) {
      clear();
      take(std::move(other));
    }
    return *this;
  }
  ArgValues(const ArgValues& other) { copy_from(other); }
  ArgValues& operator=(const ArgValues& other) {
    if (this != &other) {
      clear();
      copy_from(other);
    }
    return *this;
  }
  ~ArgValues() { clear(); }

  void assign(size_t n) {
    clear();
    n_ = n;
    if (n > kInline) heap_.reset(new py::object[n]);
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  py::object* data() { return heap_ ? heap_.get() : inline_; }
  const py::object* data() const { return heap_ ? heap_.get() : inline_; }
  py::object& operator[](size_t i) { return data()[i]; }
  const py::object& operator[](size_t i) const { return data()[i]; }
  py::object* begin() { return data(); }
  py::object* end() { return data() + n_; }
  const py::object* begin() const { return data(); }
  const py::object* end() const { return data() + n_; }

 private:
  static constexpr size_t kInline = 6;
  void clear() {
    for (size_t i = 0; i < n_ && !heap_; ++i) inline_[i] = py::object();
    heap_.reset();
    n_ = 0;
  }
  void take(ArgValues&& other) {
    n_ = other.n_;
    if (other.heap_) {
      heap_ = std::move(other.heap_);
    } else {
      for (size_t i = 0; i < n_; ++i) inline_[i] = std::move(other.inline_[i]);
    }
    other.n_ = 0;
  }
  void copy_from(const ArgValues& other) {
    assign(other.n_);
    for (size_t i = 0; i < n_; ++i) data()[i] = other[i];
  }
  py::object inline_[kInline];
  std::unique_ptr<py::object[]> heap_;
  size_t n_ = 0;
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

class Coro;

// A callable's C++ body. It may return any host object (an empty object means
// None) or nothing at all (None).
class Body {
 public:
  Body() = default;
  Body(std::nullptr_t) {}
  template <class F, class R = std::invoke_result_t<F&, Call&>,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Body>>>
  Body(F f) {
    if constexpr (std::is_void_v<R>)
      fn_ = [f = std::move(f)](Call& c) mutable -> py::object {
        f(c);
        return py::object();
      };
    else
      fn_ = std::move(f);
  }
  py::object operator()(Call& c) const { return fn_(c); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<py::object(Call&)> fn_;
};
using CoroBody = std::function<Coro(Call)>;

struct FunctionDecl {
  std::string name;
  std::string qualname;  // defaults to name
  std::string module;
  std::string doc;
  Signature sig;
  Body body;
  CoroBody coro_body;  // set for coroutine functions instead of body
};

// The one entry that turns a declaration into a host callable. The callable binds as a
// method when stored in a class, pickles by qualified name, and is marked as a
// coroutine function when it has a coroutine body.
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

namespace detail {
// Inside a catch block: sets the host error for the C++ exception being handled. A failed
// allocation is the host's MemoryError as the host raises it, with no C++ wording; anything
// else as pybind11 translates it.
void translate_exception();
}  // namespace detail

}  // namespace kv
