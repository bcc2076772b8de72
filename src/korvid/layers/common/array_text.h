// numpy's text form of a one-dimensional float64 or float32 array, in full and round-trip, built
// natively: numpy's own formatting takes milliseconds for a thousand values, and a bound circuit
// record carries one such array per sample. The text is character for character what numpy's repr
// gives under printoptions(threshold=sys.maxsize, floatmode="unique") with its other options at
// their defaults (a line width of the caller's choosing); the caller checks that they are.
#pragma once
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "korvid/layers/common/layers.h"

namespace korvid::layers {

inline int decimal_width(int v) {
  int n = 1;
  for (v = v < 0 ? -v : v; v >= 10; v /= 10) ++n;
  return n;
}

// Lengths of a value's parts as numpy's first pass writes them (trailing zeros dropped, the point
// kept): positional integer part (with sign) and fraction; scientific fraction and exponent digits.
inline int whole_width(const kv::ShortestDigits& d) { return d.negative + (d.exponent >= 0 ? d.exponent + 1 : 1); }
inline int fraction_width(const kv::ShortestDigits& d) {
  if (d.count == 1 && d.digits[0] == '0') return 0;
  return d.exponent >= 0 ? std::max(d.count - d.exponent - 1, 0) : -d.exponent - 1 + d.count;
}

inline void put_exponent(std::string& out, int e, int min_digits) {
  out += 'e';
  out += e < 0 ? '-' : '+';
  int width = decimal_width(e);
  out.append(static_cast<size_t>(std::max(min_digits - width, 0)), '0');
  out += std::to_string(e < 0 ? -e : e);
}

// numpy's words for the values, every one of the same width, laid out as its repr wraps a
// one-dimensional array after "array(" (the closing ")", then the "," or "]" after each word,
// taken off the line width).
template <class T>
std::string float_lines(const char* base, Py_ssize_t n, Py_ssize_t stride, size_t line_width) {
  auto at = [&](Py_ssize_t i) {
    T x;
    std::memcpy(&x, base + i * stride, sizeof x);
    return x;
  };
  // the choice of the scientific form, made in T as numpy makes it
  bool any_nonzero = false, neginf = false, nonfinite = false;
  T max_val = 0, min_val = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    T x = at(i);
    if (!std::isfinite(x)) {
      nonfinite = true;
      neginf |= std::isinf(x) && x < 0;
      continue;
    }
    if (x == 0) continue;
    T a = std::fabs(x);
    if (!any_nonzero || a > max_val) max_val = a;
    if (!any_nonzero || a < min_val) min_val = a;
    any_nonzero = true;
  }
  const T cutoff = std::is_same_v<T, float> ? T(1e6) : T(1e8);
  bool exp_format = any_nonzero && (max_val >= cutoff || min_val < static_cast<T>(0.0001) ||
                                    max_val / min_val > static_cast<T>(1000.));

  std::vector<kv::ShortestDigits> digits(static_cast<size_t>(n));
  int pad_left = 0, pad_right = 0, precision = 0, exp_size = 2;
  for (Py_ssize_t i = 0; i < n; ++i) {
    T x = at(i);
    if (!std::isfinite(x)) continue;
    kv::ShortestDigits& d = digits[static_cast<size_t>(i)] = kv::shortest_digits(x);
    if (exp_format) {
      pad_left = std::max(pad_left, d.negative + 1);
      precision = std::max(precision, d.count - 1);
      exp_size = std::max(exp_size, decimal_width(d.exponent));
    } else {
      pad_left = std::max(pad_left, whole_width(d));
      pad_right = std::max(pad_right, fraction_width(d));
    }
  }
  if (exp_format) pad_right = exp_size + 2 + precision;
  if (nonfinite) pad_left = std::max({pad_left, 3 - (pad_right + 1), 3 + int(neginf) - (pad_right + 1)});
  const size_t width = static_cast<size_t>(pad_left + pad_right + 1);

  const size_t indent = 7;  // " " and one per character of "array("
  const size_t elem_width = line_width - 2;
  std::string out = "[";
  out.reserve(static_cast<size_t>(n) * (width + 2) + 16);
  size_t line = indent;
  std::string word;
  for (Py_ssize_t i = 0; i < n; ++i) {
    T x = at(i);
    word.clear();
    if (!std::isfinite(x)) {
      const char* text = std::isnan(x) ? "nan" : (x < 0 ? "-inf" : "inf");
      word.append(width - std::strlen(text), ' ');
      word += text;
    } else {
      const kv::ShortestDigits& d = digits[static_cast<size_t>(i)];
      if (exp_format) {
        word.append(static_cast<size_t>(pad_left - d.negative - 1), ' ');
        if (d.count - 1 < precision) {
          // numpy writes the digits past the shortest ones as the exact value's, the last rounded:
          // the correctly rounded form to that precision
          char buf[512];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(x), std::chars_format::scientific,
                                         precision);
          (void)ec;
          const char* e = std::find(static_cast<const char*>(buf), static_cast<const char*>(end), 'e');
          word.append(static_cast<const char*>(buf), e);
          if (precision == 0) word += '.';
          int exponent = 0;
          const char* digits_at = e + 1;
          if (*digits_at == '+') ++digits_at;
          std::from_chars(digits_at, static_cast<const char*>(end), exponent);
          put_exponent(word, exponent, exp_size);
        } else {
          if (d.negative) word += '-';
          word += d.digits[0];
          word += '.';
          word.append(d.digits + 1, static_cast<size_t>(d.count - 1));
          put_exponent(word, d.exponent, exp_size);
        }
      } else {
        word.append(static_cast<size_t>(pad_left - whole_width(d)), ' ');
        if (d.negative) word += '-';
        int frac = fraction_width(d);
        if (d.exponent >= 0) {
          for (int k = 0; k <= d.exponent; ++k) word += k < d.count ? d.digits[k] : '0';
          word += '.';
          if (frac) word.append(d.digits + d.exponent + 1, static_cast<size_t>(frac));
        } else {
          word += "0.";
          word.append(static_cast<size_t>(-d.exponent - 1), '0');
          word.append(d.digits, static_cast<size_t>(d.count));
        }
        word.append(static_cast<size_t>(pad_right - frac), ' ');
      }
    }
    if (line + width > elem_width && line > indent) {
      out.pop_back();  // the blank after the last comma
      out += "\n       ";
      line = indent;
    }
    out += word;
    line += width;
    if (i + 1 < n) {
      out += ", ";
      line += 2;
    }
  }
  return out + "]";
}

// The repr of `array`, when it is a plain one-dimensional float64 or float32 array with at least
// one element; an empty string otherwise.
inline std::string float_array_text(py::handle array, size_t line_width) {
  if (!kv::is_exact_ndarray(array)) return {};
  kv::ArrayView view(array);
  if (view.ndim() != 1 || view.shape(0) == 0) return {};
  Elem kind = element_of(view.format(), view.itemsize());
  const char* base = static_cast<const char*>(view.data());
  std::string text = "array(";
  if (kind == Elem::F64) return text + float_lines<double>(base, view.shape(0), view.stride(0), line_width) + ")";
  if (kind != Elem::F32) return {};
  text += float_lines<float>(base, view.shape(0), view.stride(0), line_width) + ",";
  // numpy puts the dtype on a new line when it would run past the line width
  const std::string extra = "dtype=float32)";
  size_t newline = text.rfind('\n');
  size_t last = newline == std::string::npos ? text.size() : text.size() - newline - 1;
  return text + (last + extra.size() + 1 > line_width ? "\n" + std::string(6, ' ') : " ") + extra;
}

// ---------------------------------------------------------------- the host's repr of plain values

// Appends repr(value) for the plain values a circuit record is made of (exact str of printable
// ASCII without quotes or backslashes, exact int, exact float, exact list and dict of those, and
// float arrays through float_array_text) and returns true; false, with `out` left partly written,
// for anything else, so the caller asks the host. `depth` bounds the walk: a container inside
// itself is the host's to print.
inline bool append_plain_repr(py::handle value, std::string& out, size_t line_width, int depth = 0) {
  PyObject* o = value.ptr();
  if (depth > 16) return false;
  if (PyUnicode_CheckExact(o)) {
    std::optional<std::string_view> text = kv::ascii_view(value);
    if (!text) return false;
    for (char ch : *text)
      if (ch < 0x20 || ch > 0x7e || ch == '\'' || ch == '\\') return false;
    out += '\'';
    out += *text;
    out += '\'';
    return true;
  }
  if (PyLong_CheckExact(o)) {
    std::optional<long long> v = kv::exact_i64(value);
    if (!v) return false;  // a larger int is the host's to print
    out += std::to_string(*v);
    return true;
  }
  if (std::optional<double> x = kv::exact_f64(value)) {
    // the host's own float repr, in its own memory
    char* text = PyOS_double_to_string(*x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw py::error_already_set();
    out += text;
    PyMem_Free(text);
    return true;
  }
  if (PyList_CheckExact(o)) {
    out += '[';
    Py_ssize_t i = 0;
    for (py::handle item : kv::each(value)) {
      if (i++) out += ", ";
      if (!append_plain_repr(item, out, line_width, depth + 1)) return false;
    }
    out += ']';
    return true;
  }
  if (PyDict_CheckExact(o)) {
    out += '{';
    Py_ssize_t i = 0;
    for (auto [k, v] : kv::items(value)) {
      if (i++) out += ", ";
      if (!append_plain_repr(k, out, line_width, depth + 1)) return false;
      out += ": ";
      if (!append_plain_repr(v, out, line_width, depth + 1)) return false;
    }
    out += '}';
    return true;
  }
  if (line_width == 0) return false;
  std::string array = float_array_text(value, line_width);
  if (array.empty()) return false;
  out += array;
  return true;
}

}  // namespace korvid::layers
