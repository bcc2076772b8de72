// Writing JSON text byte for byte as the host's json.dumps(value, indent=2) does, through the
// C API: UnifiedCircuit.to_json and the trainer's checkpoints are hot paths measured by
// benchmarks/circuit_bench.py and benchmarks/trainer_loop_bench.py.
#include "kv/json_text.h"

#include <atomic>
#include <charconv>
#include <cmath>

#include "kv/number_text.h"

namespace kv {

namespace {

constexpr const char kHex[] = "0123456789abcdef";

std::string class_name(py::handle o) {
  return utf8(py::str(o.attr("__class__").attr("__name__")));
}

constexpr size_t kKeptScratch = size_t{8} << 20;

// One scratch buffer for the process, lent to one writer at a time (writers hold the GIL, so a
// second one is rare and gets a buffer of its own). Not one per thread: a thread makes its
// thread-local data at first use, and the C library ends the process if memory has run out then.
struct Scratch {
  std::atomic<bool> in_use{false};
  char* data = nullptr;
  size_t cap = 0;
  ~Scratch() { std::free(data); }
};
Scratch scratch;

}  // namespace

void for_each_item(py::handle mapping, const std::function<void(py::handle, py::handle)>& fn) {
  // read in place: circuits' to_json writes every gate's parameters this way
  for (auto [key, value] : items(mapping)) fn(key, value);
}

TextBuffer::TextBuffer() {
  borrowed_ = !scratch.in_use.exchange(true, std::memory_order_acquire);
  if (borrowed_ && scratch.data) {
    data_ = scratch.data;
    cap_ = scratch.cap;
    return;
  }
  cap_ = 4096;
  data_ = static_cast<char*>(std::malloc(cap_));
  if (!data_) {
    if (borrowed_) scratch.in_use.store(false, std::memory_order_release);
    throw std::bad_alloc();
  }
}

TextBuffer::~TextBuffer() {
  if (!borrowed_) {
    std::free(data_);
    return;
  }
  if (cap_ > kKeptScratch) {  // larger texts give their buffer back
    std::free(data_);
    data_ = nullptr;
    cap_ = 0;
  }
  scratch.data = data_;  // it may have grown
  scratch.cap = cap_;
  scratch.in_use.store(false, std::memory_order_release);
}

void TextBuffer::grow(size_t extra) {
  size_t want = std::max(cap_ * 2, size_ + extra);
  char* p = static_cast<char*>(std::realloc(data_, want));
  if (!p) throw std::bad_alloc();
  data_ = p;
  cap_ = want;
}

void JsonText::newline(int level) {
  out_.reserve(1 + 2 * static_cast<size_t>(level));
  out_.put('\n');
  out_.spaces(2 * static_cast<size_t>(level));
}

void JsonText::member(bool& first, int level, std::string_view ascii_key) {
  if (!first) out_.put(',');
  first = false;
  newline(level + 1);
  out_.put('"');
  out_.put(ascii_key);
  out_.put("\": ");
}

void JsonText::member(bool& first, int level, py::handle k) {
  if (!first) out_.put(',');
  first = false;
  newline(level + 1);
  key(k);
}

constexpr const char* kCircular = "Circular reference detected";

void JsonText::enter(PyObject* container) {
  if (!open_containers_.insert(container).second) value_error(kCircular);
  if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
    open_containers_.erase(container);
    throw py::error_already_set();
  }
}

void JsonText::leave(PyObject* container) {
  Py_LeaveRecursiveCall();
  open_containers_.erase(container);
}

constexpr const char* kNotSerializable = "Object of type {} is not JSON serializable";

// Same order of tests as the host's writer: text, None, booleans, integers,
// floats, lists and tuples, dictionaries; anything else is refused.
void JsonText::value(py::handle h, int level) {
  PyObject* o = h.ptr();
  if (PyUnicode_Check(o)) string(o);
  else if (o == Py_None) out_.put("null");
  else if (o == Py_True) out_.put("true");
  else if (o == Py_False) out_.put("false");
  else if (PyLong_Check(o)) integer(o);
  else if (PyFloat_Check(o)) real(PyFloat_AS_DOUBLE(o));
  else if (PyList_Check(o) || PyTuple_Check(o)) list(h, level);
  else if (PyDict_Check(o)) dict(h, level);
  else type_error(sformat(kNotSerializable, class_name(h)));
}

void JsonText::list(py::handle h, int level) {
  PyObject* o = h.ptr();
  bool exact = PyList_CheckExact(o) || PyTuple_CheckExact(o);
  if (exact ? PySequence_Fast_GET_SIZE(o) == 0 : !is_true(h)) {
    out_.put("[]");
    return;
  }
  enter(o);
  out_.put('[');
  bool first = true;
  auto element = [&](py::handle item) {
    if (!first) out_.put(',');
    first = false;
    newline(level + 1);
    value(item, level + 1);
  };
  try {
    if (PyList_CheckExact(o)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i)
        element(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i)));
    } else if (PyTuple_CheckExact(o)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) element(PyTuple_GET_ITEM(o, i));
    } else {
      for (py::handle item : h) element(item);
    }
  } catch (...) {
    leave(o);
    throw;
  }
  newline(level);
  out_.put(']');
  leave(o);
}

void JsonText::dict(py::handle h, int level) {
  PyObject* o = h.ptr();
  if (PyDict_CheckExact(o) ? PyDict_GET_SIZE(o) == 0 : !is_true(h)) {
    out_.put("{}");
    return;
  }
  enter(o);
  out_.put('{');
  bool first = true;
  try {
    for_each_item(h, [&](py::handle k, py::handle v) {
      member(first, level, k);
      value(v, level + 1);
    });
  } catch (...) {
    leave(o);
    throw;
  }
  newline(level);
  out_.put('}');
  leave(o);
}

constexpr const char* kBadKey = "keys must be str, int, float, bool or None, not {}";

// Keys that are numbers, booleans or None are written as their JSON text, quoted.
void JsonText::key(py::handle h) {
  PyObject* k = h.ptr();
  if (PyUnicode_Check(k)) {
    string(k);
  } else {
    out_.put('"');
    if (PyFloat_Check(k)) real(PyFloat_AS_DOUBLE(k));
    else if (k == Py_True) out_.put("true");
    else if (k == Py_False) out_.put("false");
    else if (k == Py_None) out_.put("null");
    else if (PyLong_Check(k)) integer(k);
    else type_error(sformat(kBadKey, class_name(h)));
    out_.put('"');
  }
  out_.put(": ");
}

// ASCII only: quotation mark, backslash and the five short escapes, every other
// control or non-ASCII character as \uXXXX (UTF-16 units, so pairs above U+FFFF).
void JsonText::string(PyObject* s) {
  out_.put('"');
  auto escape_unit = [this](Py_UCS4 u) {
    char e[6] = {'\\', 'u', kHex[(u >> 12) & 0xf], kHex[(u >> 8) & 0xf], kHex[(u >> 4) & 0xf], kHex[u & 0xf]};
    out_.put(e, 6);
  };
  auto put = [&](Py_UCS4 c) {
    if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
      out_.put(static_cast<char>(c));
      return;
    }
    switch (c) {
      case '\\': out_.put("\\\\"); break;
      case '"': out_.put("\\\""); break;
      case '\b': out_.put("\\b"); break;
      case '\f': out_.put("\\f"); break;
      case '\n': out_.put("\\n"); break;
      case '\r': out_.put("\\r"); break;
      case '\t': out_.put("\\t"); break;
      default:
        if (c >= 0x10000) {
          Py_UCS4 v = c - 0x10000;
          escape_unit(0xd800 | ((v >> 10) & 0x3ff));
          escape_unit(0xdc00 | (v & 0x3ff));
        } else {
          escape_unit(c);
        }
    }
  };
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (PyUnicode_IS_ASCII(s)) {
    const char* data = reinterpret_cast<const char*>(PyUnicode_DATA(s));
    Py_ssize_t plain = 0;
    while (plain < n && data[plain] >= ' ' && data[plain] <= '~' && data[plain] != '\\' && data[plain] != '"')
      ++plain;
    out_.put(data, static_cast<size_t>(plain));
    for (Py_ssize_t i = plain; i < n; ++i) put(static_cast<unsigned char>(data[i]));
  } else {
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) put(PyUnicode_READ(kind, data, i));
  }
  out_.put('"');
}

// int.__repr__, also for subclasses of int (an IntEnum is written as its number).
void JsonText::integer(PyObject* o) {
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      out_.put(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
  }
  py::object text = steal(PyLong_Type.tp_repr(o));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) throw py::error_already_set();
  out_.put(utf8, static_cast<size_t>(size));
}

// float.__repr__: the shortest text that reads back to the same value, positional
// for decimal exponents -4 .. 15 and in exponent form (at least two digits) otherwise.
void JsonText::real(double d) {
  if (std::isnan(d)) {
    out_.put("NaN");
    return;
  }
  if (std::isinf(d)) {
    out_.put(d > 0 ? "Infinity" : "-Infinity");
    return;
  }
  const ShortestDigits shortest = shortest_digits(d);
  const char* digits = shortest.digits;
  const int n = shortest.count;
  const bool negative = shortest.negative;
  const int exponent = shortest.exponent;
  int point = exponent + 1;  // the value is 0.DIGITS times 10^point

  if (negative) out_.put('-');
  if (point <= -4 || point > 16) {
    out_.put(digits[0]);
    if (n > 1) {
      out_.put('.');
      out_.put(digits + 1, static_cast<size_t>(n - 1));
    }
    int shown = point - 1;
    out_.put(shown < 0 ? "e-" : "e+");
    int mag = shown < 0 ? -shown : shown;
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, mag);
    if (mag < 10) out_.put('0');
    out_.put(eb, static_cast<size_t>(er.ptr - eb));
  } else if (point <= 0) {
    out_.put("0.");
    for (int i = 0; i < -point; ++i) out_.put('0');
    out_.put(digits, static_cast<size_t>(n));
  } else if (point >= n) {
    out_.put(digits, static_cast<size_t>(n));
    for (int i = n; i < point; ++i) out_.put('0');
    out_.put(".0");
  } else {
    out_.put(digits, static_cast<size_t>(point));
    out_.put('.');
    out_.put(digits + point, static_cast<size_t>(n - point));
  }
}

py::object JsonText::text() const {
  PyObject* s = check(PyUnicode_New(static_cast<Py_ssize_t>(out_.size()), 127));
  std::memcpy(PyUnicode_DATA(s), out_.data(), out_.size());
  return py::reinterpret_steal<py::object>(s);
}

}  // namespace kv
