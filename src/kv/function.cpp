/*
 * Turns a declaration such as "f(a: int, *, b=1)" and a C++ body into a callable host object.
 * Signature::parse reads the text into parameters and derives compact slot and type tables from
 * them; make_function then moves the declaration into a FunctionObject. Its vectorcall entry binds
 * the arguments into a Call, converts annotated values and runs the plain or coroutine body,
 * turning C++ exceptions into host errors on the way out. The tables borrow object pointers from
 * the parameters, so names and defaults must not be replaced after parsing.
 */
#include "kv/function.h"

#include <pybind11/pybind11.h>

#include <structmember.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "kv/coro.h"
#include "kv/errors.h"

namespace kv {

// ---------------------------------------------------------------- parsing the declaration

static std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at commas (or the given separator) outside brackets and quotes.
static std::vector<std::string_view> split_top(std::string_view s, char sep) {
  // The pieces are views into `s`, so its text must outlive them.
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (quote) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string.
      if (ch == '\\') ++i;
      else if (ch == quote) quote = 0;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '(' || ch == '[' || ch == '{') {
      ++depth;
    } else if (ch == ')' || ch == ']' || ch == '}') {
      --depth;
    } else if (ch == sep && depth == 0) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim(s.substr(start));
  // Empty text gives no pieces, but after a separator an empty tail counts: "a," gives "a" and "".
  if (!last.empty() || !out.empty()) out.push_back(last);
  return out;
}

// Finds the first `ch` outside brackets and quotes, or npos: in "s: str = 'a=b'" the search for
// '=' gives 7. Brackets and quotes are handled before the comparison, so they cannot themselves be
// searched for.
static size_t find_top(std::string_view s, char ch) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    else if (c == ch && depth == 0) return i;
  }
  return std::string_view::npos;
}

constexpr const char* kBadSignature = "bad signature '{}': {}";
constexpr const char* kNoValueGiven = "no value given for {}";
constexpr const char* kNotALiteral = "default is not a literal: {}";

static void declaration_error(std::string_view text, std::string_view why) {
  throw std::invalid_argument(sformat(kBadSignature, text, why));
}

// Turns the text of a default into a host object; `whole` is the full declaration and serves the
// error messages. A "$key" default is the object found in `defaults` itself, so calls that fall
// back on it share one object.
static py::object parse_literal(std::string_view text, const Defaults& defaults, std::string_view whole) {
  if (text == "None") return py::none();
  if (text == "True") return py::bool_(true);
  if (text == "False") return py::bool_(false);
  if (text == "()") return py::tuple();
  if (!text.empty() && text[0] == '$') {
    auto it = defaults.find(text.substr(1));
    if (it == defaults.end()) declaration_error(whole, sformat(kNoValueGiven, text));
    return it->second;
  }
  if (text.size() >= 2 && (text[0] == '\'' || text[0] == '"') && text.back() == text[0]) {
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      char ch = text[i];
      // Only \n and \t change meaning; another escaped character stands for itself. The bound
      // keeps a backslash before the closing quote from consuming that quote.
      if (ch == '\\' && i + 2 < text.size()) {
        char e = text[++i];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        out += ch;
      }
    }
    return py::str(out);
  }
  std::string num(text);
  // Text with no sign of being a float is tried as an integer first, so "7" stays an int of
  // unlimited size while "7.0" and "1e3" become floats. Text that fails as an integer still gets
  // the float attempt.
  bool is_float = num.find_first_of(".eE") != std::string::npos || num == "inf" || num == "-inf" ||
                  num == "nan";
  if (!is_float) {
    PyObject* v = PyLong_FromString(num.c_str(), nullptr, 10);
    if (v) return py::reinterpret_steal<py::object>(v);
    PyErr_Clear();
  }
  py::str as_text(num);
  PyObject* f = PyFloat_FromString(as_text.ptr());
  if (!f) {
    // The message is formatted by calls into the host, which must not start with an error pending.
    PyErr_Clear();
    declaration_error(whole, sformat(kNotALiteral, num));
  }
  return py::reinterpret_steal<py::object>(f);
}

// Works out the kind and whether None is accepted. "Optional[Dict[str, int]]" loses its wrapper,
// then its brackets, and matches "Dict". Just a union of two parts with None is unwrapped: "int |
// str | None" matches no kind and leaves both settings as they were.
static void read_annotation(Param& p, std::string_view ann) {
  p.annotation = std::string(ann);
  std::string_view base = ann;
  auto parts = split_top(ann, '|');
  if (parts.size() == 2 && (parts[0] == "None" || parts[1] == "None")) {
    p.allow_none = true;
    base = parts[0] == "None" ? parts[1] : parts[0];
  } else if (ann.substr(0, 9) == "Optional[" && ann.back() == ']') {
    p.allow_none = true;
    base = trim(ann.substr(9, ann.size() - 10));
  }
  size_t br = base.find('[');
  if (br != std::string_view::npos) base = trim(base.substr(0, br));
  static const std::pair<std::string_view, Kind> kinds[] = {
      {"int", Kind::Int},     {"float", Kind::Float}, {"str", Kind::Str},   {"dict", Kind::Dict},
      {"Dict", Kind::Dict},   {"list", Kind::List},   {"List", Kind::List}, {"tuple", Kind::Tuple},
      {"Tuple", Kind::Tuple}, {"set", Kind::Set},     {"Set", Kind::Set},   {"bool", Kind::Bool},
      {"count", Kind::Count}};
  for (auto& [n, k] : kinds)
    if (base == n) p.type = k;
  // a count is an int to everyone reading the signature
  if (p.type == Kind::Count) p.annotation.replace(p.annotation.find("count"), 5, "int");
}

// The type whose values each kind's rule hands back unchanged (see convert()).
static PyTypeObject* exact_type(Kind kind) {
  switch (kind) {
    case Kind::Int:
    case Kind::Count: return &PyLong_Type;
    case Kind::Float: return &PyFloat_Type;
    case Kind::Str: return &PyUnicode_Type;
    case Kind::Dict: return &PyDict_Type;
    case Kind::List: return &PyList_Type;
    case Kind::Tuple: return &PyTuple_Type;
    case Kind::Set: return &PySet_Type;
    case Kind::Bool: return &PyBool_Type;  // bool has no subclasses, and truth() of a bool is itself
    case Kind::Any: break;
  }
  return nullptr;
}

// Works in two passes: the first reads the tokens into parameters, the second counts them and
// fills the tables. The second has to wait because a "/" changes the kind of parameters already
// read. For "f(a, b=2, *, c)" it finds two positional parameters, one of them required. A "**"
// parameter must be declared last, since bind_any takes the indexes below n_positional to be the
// positional ones.
Signature Signature::parse(std::string_view text, const Defaults& defaults) {
  Signature sig;
  std::string_view t = trim(text);
  size_t open = t.find('(');
  if (open == std::string_view::npos || t.back() != ')') declaration_error(text, "expected name(params)");
  sig.name = std::string(trim(t.substr(0, open)));
  sig.qualname = sig.name;
  std::string_view body = t.substr(open + 1, t.size() - open - 2);
  bool keyword_only = false;
  for (std::string_view tok : split_top(body, ',')) {
    // This lets a trailing comma pass: "f(a, b,)" reads as "f(a, b)".
    if (tok.empty()) continue;
    if (tok == "/") {
      for (auto& p : sig.params)
        if (p.kind == ParamKind::PosOrKw) p.kind = ParamKind::PosOnly;
      continue;
    }
    if (tok == "*") {
      keyword_only = true;
      continue;
    }
    Param p;
    // Tested before the single asterisk, which would match this prefix too.
    if (tok.substr(0, 2) == "**") {
      p.kind = ParamKind::VarKw;
      tok.remove_prefix(2);
    } else if (tok[0] == '*') {
      p.kind = ParamKind::VarPos;
      tok.remove_prefix(1);
      // Parameters after *args can be reached by keyword only, just as after a bare "*".
      keyword_only = true;
    } else {
      p.kind = keyword_only ? ParamKind::KwOnly : ParamKind::PosOrKw;
    }
    // The default is cut off before the colon is sought, so a colon inside a default such as 'a:b'
    // is not taken for the start of an annotation.
    size_t eq = find_top(tok, '=');
    std::string_view head = trim(tok.substr(0, eq));
    if (eq != std::string_view::npos) {
      p.has_default = true;
      p.default_value = parse_literal(trim(tok.substr(eq + 1)), defaults, text);
      // With "a: int = None" a caller may then also pass None explicitly.
      if (p.default_value.is_none()) p.allow_none = true;
    }
    size_t colon = find_top(head, ':');
    p.name = std::string(trim(head.substr(0, colon)));
    if (colon != std::string_view::npos) read_annotation(p, trim(head.substr(colon + 1)));
    if (p.name.empty()) declaration_error(text, "parameter without a name");
    // Names at call sites are usually interned too, which lets bind_any match most keywords by
    // comparing pointers.
    PyObject* interned = PyUnicode_InternFromString(p.name.c_str());
    if (!interned) throw py::error_already_set();
    p.pyname = py::reinterpret_steal<py::object>(interned);
    sig.params.push_back(std::move(p));
  }
  bool seen_default = false;
  for (int i = 0; i < static_cast<int>(sig.params.size()); ++i) {
    const Param& p = sig.params[i];
    switch (p.kind) {
      case ParamKind::PosOnly:
      case ParamKind::PosOrKw:
        ++sig.n_positional;
        // Required positional parameters must come before those with defaults, so they hold
        // exactly the indexes 0 to n_required - 1. Keyword-only parameters are free to mix the
        // two.
        if (p.has_default) seen_default = true;
        else if (seen_default) declaration_error(text, "non-default parameter after a default");
        else ++sig.n_required;
        break;
      case ParamKind::VarPos: sig.varpos = i; break;
      case ParamKind::VarKw: sig.varkw = i; break;
      case ParamKind::KwOnly: sig.has_kwonly_ = true; break;
    }
    bool var = p.kind == ParamKind::VarPos || p.kind == ParamKind::VarKw;
    // Collected *args and **kwargs are never listed here, so their annotations cause no
    // conversion.
    if (p.type != Kind::Any && !var) sig.typed_.push_back({i, exact_type(p.type), p.allow_none});
    // A null keyword means no call can name the slot, so passing "args" by keyword does not reach
    // *args. A null fallback means there is no default. Both pointers are borrowed: the parameter
    // owns the objects.
    sig.slots_.push_back({var ? nullptr : p.pyname.ptr(), p.has_default ? p.default_value.ptr() : nullptr, p.kind});
  }
  // Parameters that accept either position or keyword still count as this shape.
  sig.positional_only_shape_ = sig.varpos < 0 && sig.varkw < 0 && !sig.has_kwonly_;
  return sig;
}

// Searches all the parameters, *args and **kwargs included, whereas keyword_slot() finds just
// those a caller may name.
int Signature::index(std::string_view n) const {
  for (int i = 0; i < static_cast<int>(params.size()); ++i)
    if (params[i].name == n) return i;
  return -1;
}

// ---------------------------------------------------------------- wrong calls

static std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
    if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// The Fixed style uses the bare name and the wording of the interpreter's built-in functions;
// otherwise the message reads like that of a function written in Python. For "f(a, b=1)" and three
// arguments the latter is "f() takes from 1 to 2 positional arguments but 3 were given".
void Signature::too_many(Py_ssize_t given) const {
  if (style == ArgStyle::Fixed) {
    bool exact = n_required == n_positional;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name.c_str(),
                 exact ? "exactly" : "at most", static_cast<Py_ssize_t>(n_positional),
                 n_positional == 1 ? "" : "s", given);
  } else if (n_required == n_positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", qualname.c_str(),
                 n_positional, n_positional == 1 ? "" : "s", given, given == 1 ? "was" : "were");
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd %s given",
                 qualname.c_str(), n_required, n_positional, given, given == 1 ? "was" : "were");
  }
  // Constructing this exception picks up the pending host error, so the error must be set first,
  // here and in the functions below.
  throw py::error_already_set();
}

void Signature::missing_positional(const Call& call, int first_missing) const {
  if (style == ArgStyle::Fixed) {
    // `first_missing` also serves as the number given: required parameters come first, so each one
    // before it already has a value.
    bool exact = n_required == n_positional && varpos < 0;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name.c_str(),
                 exact ? "exactly" : "at least", static_cast<Py_ssize_t>(n_required), n_required == 1 ? "" : "s",
                 static_cast<Py_ssize_t>(first_missing));
  } else {
    // This style names all the missing parameters, so it scans from the start and does not stop at
    // the first.
    std::vector<std::string> names;
    for (int i = 0; i < n_positional; ++i)
      if (!call.values[i] && !params[i].has_default) names.push_back(params[i].name);
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", qualname.c_str(),
                 names.size(), names.size() == 1 ? "" : "s", quoted_list(names).c_str());
  }
  throw py::error_already_set();
}

void Signature::missing_keyword_only(const Call& call, int first_missing) const {
  if (style == ArgStyle::Fixed) {
    PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %s", name.c_str(),
                 params[first_missing].name.c_str());
  } else {
    std::vector<std::string> names;
    for (size_t i = 0; i < params.size(); ++i)
      if (params[i].kind == ParamKind::KwOnly && !call.values[i] && !params[i].has_default)
        names.push_back(params[i].name);
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required keyword-only argument%s: %s", qualname.c_str(),
                 names.size(), names.size() == 1 ? "" : "s", quoted_list(names).c_str());
  }
  throw py::error_already_set();
}

// The key has to be a host string because of the %U format. bind_any has either matched it to an
// interned name or checked its type by then.
void Signature::duplicate(PyObject* key) const {
  if (style == ArgStyle::Fixed)
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name.c_str(), key);
  else
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", qualname.c_str(), key);
  throw py::error_already_set();
}

// `positional_only` says that the keyword does match a parameter, but one that cannot be given by
// name. With **kwargs declared such a keyword is collected there and never gets here.
void Signature::unexpected(PyObject* key, bool positional_only) const {
  const char* who = style == ArgStyle::Fixed ? name.c_str() : qualname.c_str();
  if (positional_only)
    PyErr_Format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: '%U'", who,
                 key);
  else
    PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", who, key);
  throw py::error_already_set();
}

// ---------------------------------------------------------------- binding a call

// Fills an empty slot with a new reference (the slot's old value is null, so nothing to release).
static inline void fill(py::object& slot, PyObject* value) {
  Py_INCREF(value);
  ::new (&slot) py::object(py::reinterpret_steal<py::object>(value));
}

// Applies each annotated parameter's kind; a value already of its kind is left as it is
// without a call out. (A template so it may name Signature's private list.)
template <class TypedList>
static inline void apply_kinds(const TypedList& typed, const std::vector<Param>& params, py::object* values) {
  for (const auto& t : typed) {
    // The slots listed must be filled by now, defaults included, as a null would be dereferenced.
    // The type test is exact: True passed for an int parameter has type bool and goes on to
    // convert().
    PyObject* v = values[t.index].ptr();
    if (Py_TYPE(v) == t.passes || (v == Py_None && t.allow_none)) continue;  // as convert() would give
    const Param& p = params[t.index];
    // Defaults take this path as well, so "a: float = 1" is converted on each call that leaves `a`
    // out.
    values[t.index] = convert(v, p.type, p.name, p.allow_none);
  }
}

void Signature::convert_kinds(py::object* values) const { apply_kinds(typed_, params, values); }

// The parameter a keyword names (-1 when none), when the call site's name is not
// the very object interned with the declaration.
int Signature::keyword_slot(PyObject* key) const {
  // PyUnicode_Compare needs two strings, so callers check the key's type first. A positional-only
  // parameter can be returned too; bind_any sorts that out by its kind.
  for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
    if (slots_[i].keyword && PyUnicode_Compare(key, slots_[i].keyword) == 0) return i;
  return -1;
}

// Every call that bind does not take in order comes here; the common shapes
// (interned keywords, defaults, arguments already of their kind) still take no
// allocation and no call out.
void Signature::bind_any(Call& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
  // `args` holds the positional values first and then one value per name in `kwnames`. Calling
  // "f(a, b=2, *, c)" as f(1, c=5) gives args {1, 5} and nargs 1: `a` takes args[0], `c` takes
  // args[1], and `b` falls back on 2.
  const Slot* slots = slots_.data();
  const int n = static_cast<int>(slots_.size());
  // A slot left null means "not given" to the steps below, and fill() relies on finding it null.
  call.values.assign(n);
  py::object* values = call.values.data();
  if (nargs > n_positional && varpos < 0) too_many(nargs);
  const int take = nargs < n_positional ? static_cast<int>(nargs) : n_positional;
  for (int i = 0; i < take; ++i) fill(values[i], args[i]);
  if (varpos >= 0) {
    Py_ssize_t extra = nargs > n_positional ? nargs - n_positional : 0;
    PyObject* tup = check(PyTuple_New(extra));
    for (Py_ssize_t i = 0; i < extra; ++i) {
      // PyTuple_SET_ITEM takes over a reference while `args` merely lends its own, so one is added
      // first.
      Py_INCREF(args[n_positional + i]);
      PyTuple_SET_ITEM(tup, i, args[n_positional + i]);
    }
    ::new (&values[varpos]) py::object(py::reinterpret_steal<py::object>(tup));
  }
  py::object extra_kw;
  // Made even when no keywords come, so that the body always finds a dict.
  if (varkw >= 0) extra_kw = py::dict();
  // A call site normally passes the same constant tuple of names each time, so identity is enough
  // to reuse the slots found before. Holding a reference to the tuple keeps its address from being
  // taken by another one.
  if (kwnames && kwnames == seen_kwnames_.ptr()) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      const int i = seen_slots_[k];
      // Still needed for remembered names: the same tuple may come with more positional arguments
      // than last time and so hit a slot already filled.
      if (values[i]) duplicate(PyTuple_GET_ITEM(kwnames, k));
      fill(values[i], args[nargs + k]);
    }
  } else if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // This also guards the array below: with more than kSeenKeywords names nothing is written to
    // it.
    bool all_named = nkw <= kSeenKeywords;
    short named[kSeenKeywords];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      // Names at call sites are usually interned like ours: a pointer compare first, from
      // the first parameter not given by position (an earlier one named again is found by
      // the compare by value below, as a duplicate).
      int found = -1;
      for (int i = take; i < n; ++i)
        if (slots[i].keyword == key) {
          found = i;
          break;
        }
      if (found < 0) {
        // Checked after the pointer comparison, since a key that matched there is one of our own
        // interned strings.
        if (!PyUnicode_Check(key)) {
          PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name.c_str());
          throw py::error_already_set();
        }
        found = keyword_slot(key);
      }
      // A keyword that names a positional-only parameter is treated as unknown: it goes into
      // **kwargs if declared and is an error otherwise.
      if (found >= 0 && slots[found].kind != ParamKind::PosOnly) {
        if (values[found]) duplicate(key);
        fill(values[found], value);
        if (all_named) named[k] = static_cast<short>(found);
      } else if (varkw >= 0) {
        if (PyDict_SetItem(extra_kw.ptr(), key, value) < 0) throw py::error_already_set();
        // The remembered form can express slots only, so a call that put a name into **kwargs is
        // not recorded.
        all_named = false;
      } else {
        unexpected(key, found >= 0);
      }
    }
    // Recorded only after all the keywords have been bound, so a call that fails among them leaves
    // the earlier record whole.
    if (all_named) {
      std::copy(named, named + nkw, seen_slots_);
      seen_kwnames_ = py::reinterpret_borrow<py::object>(kwnames);
    }
  }
  if (varkw >= 0) ::new (&values[varkw]) py::object(std::move(extra_kw));
  for (int i = take; i < n_positional; ++i) {  // the leading ones came positionally
    if (values[i]) continue;
    // The slots are checked in order, so this reports the first required parameter without a
    // value.
    if (!slots[i].fallback) missing_positional(call, i);
    fill(values[i], slots[i].fallback);
  }
  // Keyword-only parameters come after the positional ones, so the scan starts there and skips
  // *args and **kwargs by their kind.
  if (has_kwonly_) {
    for (int i = n_positional; i < n; ++i) {
      if (slots[i].kind != ParamKind::KwOnly || values[i]) continue;
      if (!slots[i].fallback) missing_keyword_only(call, i);
      fill(values[i], slots[i].fallback);
    }
  }
  // Conversion comes last: a call of the wrong shape fails before any value is converted, and the
  // defaults just filled in are converted too.
  apply_kinds(typed_, params, values);
}

// ---------------------------------------------------------------- Call accessors

constexpr const char* kNoParameterNamed = "no parameter named {}";

// The accessors below search by name each time they are used. An unknown name is a mismatch
// between body and declaration that no caller's argument can cause, hence std::logic_error.
size_t Call::slot(std::string_view n) const {
  int i = sig_->index(n);
  if (i < 0) throw std::logic_error(sformat(kNoParameterNamed, n));
  return static_cast<size_t>(i);
}
long long Call::i64(std::string_view n) const { return as_i64(to_int(values[slot(n)], n)); }
double Call::f64(std::string_view n) const { return as_f64(values[slot(n)]); }
bool Call::flag(std::string_view n) const {
  // The truth test may run host code and fail, which it reports as -1.
  int t = PyObject_IsTrue(values[slot(n)].ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}
std::string Call::str(std::string_view n) const {
  py::handle value = values[slot(n)];
  if (!PyUnicode_Check(value.ptr())) raise_argument_type(n, "str", value);
  return utf8(value);
}
// Valid only when the signature declares *args, and kwargs() only when it declares **kwargs;
// otherwise the index points at no slot.
py::tuple Call::args() const { return py::reinterpret_borrow<py::tuple>(values[sig_->varpos]); }
py::dict Call::kwargs() const { return py::reinterpret_borrow<py::dict>(values[sig_->varkw]); }

// ---------------------------------------------------------------- inspect

py::object Signature::inspect_signature() const {
  py::object inspect = import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::object empty = Parameter.attr("empty");
  py::list out;
  py::object builtins = import("builtins");
  for (const Param& p : params) {
    const char* kind = "POSITIONAL_OR_KEYWORD";
    switch (p.kind) {
      case ParamKind::PosOnly: kind = "POSITIONAL_ONLY"; break;
      case ParamKind::PosOrKw: break;
      case ParamKind::VarPos: kind = "VAR_POSITIONAL"; break;
      case ParamKind::KwOnly: kind = "KEYWORD_ONLY"; break;
      case ParamKind::VarKw: kind = "VAR_KEYWORD"; break;
    }
    py::object ann = empty;
    // A plain kind name becomes the builtin type, and its union with None becomes a real union
    // object. Anything more detailed, such as "Dict[str, int]", stays text.
    if (!p.annotation.empty()) {
      std::string k = kind_name(p.type);
      if (p.type != Kind::Any && p.annotation == k) {
        ann = builtins.attr(k.c_str());
      } else if (p.type != Kind::Any && (p.annotation == k + " | None" || p.annotation == "Optional[" + k + "]")) {
        ann = steal(PyNumber_Or(builtins.attr(k.c_str()).ptr(), Py_None));
      } else {
        ann = py::str(p.annotation);
      }
    }
    py::dict kw;
    // A missing default must be Parameter.empty, because None would read as a default of None.
    kw["default"] = p.has_default ? p.default_value : empty;
    kw["annotation"] = ann;
    out.append(Parameter(p.name, Parameter.attr(kind), **kw));
  }
  return inspect.attr("Signature")(out);
}

// Puts back the markers that parse() dropped. A positional-only `a`, then b=2, then a keyword-only
// `c` give "(a, /, b=2, *, c)".
std::string Signature::text_signature() const {
  std::string s = "(";
  bool slash_pending = false, star_done = false;
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (slash_pending && p.kind != ParamKind::PosOnly) {
      s += "/, ";
      slash_pending = false;
    }
    if (p.kind == ParamKind::KwOnly && !star_done) {
      s += "*, ";
      star_done = true;
    }
    if (p.kind == ParamKind::PosOnly) slash_pending = true;
    // The asterisk of *args already separates the keyword-only names, so no bare "*" may follow
    // it.
    if (p.kind == ParamKind::VarPos) {
      s += "*";
      star_done = true;
    }
    if (p.kind == ParamKind::VarKw) s += "**";
    s += p.name;
    if (p.has_default) s += "=" + utf8(py::repr(p.default_value));
    if (i + 1 < params.size()) s += ", ";
  }
  // Still pending here means the last parameter is positional-only, as in "(a, /)".
  if (slash_pending) s += params.empty() ? "/" : ", /";
  return s + ")";
}

// ---------------------------------------------------------------- the host type

namespace {

// The instance owns `decl` and a reference in each object field. `dict`, `weakrefs` and
// `signature` start null. `name` and `qualname` are the settable host copies: assigning __name__
// leaves the names in `decl`, which the call errors print, as they are.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  FunctionDecl* decl;
  PyObject* dict;
  PyObject* weakrefs;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* signature;
};

// The vectorcall entry of a function with a plain body.
PyObject* function_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const FunctionDecl& decl = *reinterpret_cast<FunctionObject*>(self)->decl;
  detail::prepare_thread();
  try {
    Call call(&decl.sig);
    decl.sig.bind(call, args, PyVectorcall_NARGS(nargsf), kwnames);
    py::object result = decl.body(call);
    // A body may return an empty object to mean None; a null result without an error set would
    // break the calling convention.
    if (!result) return Py_NewRef(Py_None);
    return result.release().ptr();
  } catch (...) {
    // No C++ exception may pass through the interpreter's own frames, so it ends here as a pending
    // host error and a null result.
    detail::translate_exception();
    return nullptr;
  }
}

// The vectorcall entry of a function with a coroutine body: the coroutine, not yet started.
PyObject* coroutine_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  const FunctionDecl& decl = *f->decl;
  detail::prepare_thread();
  try {
    Call call(&decl.sig);
    // Binding runs at the call itself, so wrong arguments raise there and not at the first await.
    decl.sig.bind(call, args, PyVectorcall_NARGS(nargsf), kwnames);
    Coro coro = decl.coro_body(std::move(call));
    // The Call points to the signature inside this function's declaration. Without this reference,
    // dropping the function while the coroutine is suspended would leave that pointer dangling.
    coro.promise().keepalive = py::reinterpret_borrow<py::object>(self);
    return detail::wrap_coroutine(std::move(coro), f->name, f->qualname).release().ptr();
  } catch (...) {
    detail::translate_exception();
    return nullptr;
  }
}

void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Untracked first, so that a collection started during the teardown does not visit a
  // half-cleared object.
  PyObject_GC_UnTrack(self);
  // Weak reference callbacks can run host code, so they are dealt with while the fields are still
  // in place.
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->signature);
  delete f->decl;
  Py_TYPE(self)->tp_free(self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->dict);
  Py_VISIT(f->signature);
  Py_VISIT(f->module);
  return 0;
}

// The two fields dropped here may be null in normal use: get_signature, for one, builds a new
// signature when it finds none.
int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->signature);
  return 0;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Looked up on the class, the function comes back as itself; looked up on an instance, it
  // becomes a method bound to it.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* function_reduce(PyObject* self, PyObject*) {
  // A string from __reduce__ tells pickle to store a global name, so the function must be
  // reachable in its module under its __qualname__.
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Built on first request and then kept, since it needs imports and one Parameter per argument.
  if (!f->signature) {
    try {
      f->signature = f->decl->sig.inspect_signature().release().ptr();
    } catch (...) {
      detail::translate_exception();
      return nullptr;
    }
  }
  return Py_NewRef(f->signature);
}

int set_signature(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // `value` is null when the attribute is deleted. The field then becomes null too, and the next
  // read builds the signature from the declaration again.
  Py_XINCREF(value);
  Py_XSETREF(f->signature, value);
  return 0;
}

PyObject* get_text_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  try {
    return PyUnicode_FromString(f->decl->sig.text_signature().c_str());
  } catch (...) {  // the text is built in C++: a failed allocation must not cross the host's frames
    detail::translate_exception();
    return nullptr;
  }
}

int set_text(PyObject** slot, PyObject* value, const char* what) {
  // Deletion arrives as a null value and is refused, so it cannot leave a null behind for the
  // getters, which take a reference without checking.
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(*slot, value);
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* v, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, v, "__qualname__");
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// PyType_FromSpec takes the "__vectorcalloffset__" entry as the place of the call pointer within
// an instance.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

PyTypeObject* build_type() {
  // Calls that arrive as a tuple and a dict go through PyVectorcall_Call to the same entry, so
  // both forms bind alike. The type keeps pointers to the getset and method tables, which must
  // therefore live as long as it does.
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
      {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
      {Py_tp_getset, function_getset},
      {Py_tp_members, function_members},
      {Py_tp_methods, function_methods},
      {0, nullptr}};
  // A method descriptor of an immutable type: the interpreter then calls `obj.m(...)` with
  // obj as the first argument, with no bound method made, and specializes the lookup.
  static PyType_Spec type_spec = {"korvid.function", sizeof(FunctionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                 Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
                             slots};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type) throw py::error_already_set();
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  // The interpreter finds the attribute dict, the weak reference list and the call pointer through
  // these offsets, so they have to follow the layout of FunctionObject. PyType_Modified then drops
  // what was cached about the type.
  t->tp_dictoffset = offsetof(FunctionObject, dict);
  t->tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
  t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  PyType_Modified(t);
  return t;
}

}  // namespace

// Each extension module links its own copy of kv, so each has its own type
// object; they behave the same.
PyTypeObject* function_type() {
  // Built on first use. If building throws, the static stays uninitialized and the next call tries
  // again.
  static PyTypeObject* type = build_type();
  return type;
}

py::object make_function(FunctionDecl decl) {
  // Fills in names left empty, then copies the qualified name into the signature, whose error
  // messages print it.
  if (decl.qualname.empty()) decl.qualname = decl.name;
  if (decl.sig.name.empty()) decl.sig.name = decl.name;
  decl.sig.qualname = decl.qualname;
  if (decl.coro_body)
    decl.doc = decl.doc.empty() ? std::string(kCoroutineDoc) : std::string(kCoroutineDoc) + "\n\n" + decl.doc;
  PyTypeObject* type = function_type();
  auto* f = PyObject_GC_New(FunctionObject, type);
  if (!f) throw py::error_already_set();
  // The entry is chosen once here, so a call need not test which kind of body it has. A
  // declaration with `coro_body` set is treated as a coroutine function.
  f->vectorcall = decl.coro_body ? coroutine_call : function_call;
  // PyObject_GC_New does not clear the fields, so each needs a value before PyObject_GC_Track,
  // after which the collector may visit them.
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->signature = nullptr;
  f->name = PyUnicode_FromString(decl.name.c_str());
  f->qualname = PyUnicode_FromString(decl.qualname.c_str());
  f->module = PyUnicode_FromString(decl.module.c_str());
  f->doc = decl.doc.empty() ? Py_NewRef(Py_None) : PyUnicode_FromString(decl.doc.c_str());
  // Read before the next line moves the declaration away.
  bool coroutine = static_cast<bool>(decl.coro_body);
  f->decl = new FunctionDecl(std::move(decl));
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  // asyncio.iscoroutinefunction() recognizes a function that is not a native coroutine function by
  // this marker object.
  if (coroutine) fn.attr("_is_coroutine") = import("asyncio.coroutines").attr("_is_coroutine");
  return fn;
}

void set_arg_style(py::handle fn, ArgStyle style) {
  // The test is for this module's own type object, so a function made by another extension's copy
  // of kv is refused as well.
  if (Py_TYPE(fn.ptr()) != function_type()) type_error("set_arg_style() needs a kv function");
  // The style is read when an error is raised, so changing it also affects functions already
  // handed out.
  reinterpret_cast<FunctionObject*>(fn.ptr())->decl->sig.style = style;
}

static FunctionDecl decl_from(std::string_view module, std::string_view sig, std::string_view doc,
                              const Defaults& defaults, std::string_view qualname) {
  // The names and doc are copied into strings, so the caller's text need not outlive this call.
  FunctionDecl decl;
  decl.sig = Signature::parse(sig, defaults);
  decl.name = decl.sig.name;
  decl.qualname = qualname.empty() ? decl.name : std::string(qualname);
  decl.module = std::string(module);
  decl.doc = std::string(doc);
  return decl;
}

py::object function(std::string_view module, std::string_view sig, Body body, std::string_view doc,
                    const Defaults& defaults, std::string_view qualname) {
  FunctionDecl decl = decl_from(module, sig, doc, defaults, qualname);
  // `coro_body` stays empty, which is what makes make_function pick the plain entry.
  decl.body = std::move(body);
  return make_function(std::move(decl));
}

py::object coroutine_function(std::string_view module, std::string_view sig, CoroBody body, std::string_view doc,
                              const Defaults& defaults, std::string_view qualname) {
  FunctionDecl decl = decl_from(module, sig, doc, defaults, qualname);
  decl.coro_body = std::move(body);
  return make_function(std::move(decl));
}

}  // namespace kv
