/*
 * Appends host strings and numbers to one buffer of code points, writing numbers to a local
 * scratch first, and makes a host str of the whole buffer on request.
 */
#include "kv/text_builder.h"

#include <charconv>
#include <cmath>

#include "kv/errors.h"
#include "kv/number_text.h"

namespace kv {

void TextBuilder::put(py::handle text) {
  py::object s = PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::object>(text) : py::str(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  // A str stores its code points in 1, 2 or 4 bytes each; kind tells PyUnicode_READ which.
  const int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  buffer_.reserve(buffer_.size() + static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) buffer_.push_back(static_cast<char32_t>(PyUnicode_READ(kind, data, i)));
}

void TextBuilder::put_fixed(double value, int decimals, bool plus) {
  std::string digits;
  append_fixed(digits, value, decimals, plus);
  put_ascii(digits);
}

void TextBuilder::put_binary(std::uint64_t value, unsigned width) {
  char32_t digits[64];
  unsigned count = 0;
  // Digits fill the array from its right end, and do-while gives zero its one digit. For value 5
  // and width 5, count ends at 3, so two zeros go before 101.
  do {
    digits[63 - count++] = (value & 1) ? U'1' : U'0';
    value >>= 1;
  } while (value != 0);
  if (width > count) repeat(U'0', width - count);
  put(std::u32string_view(digits + 64 - count, count));
}

void TextBuilder::put_int(long long value) {
  char digits[24];
  // The longest value, the minimum long long, takes 20 characters, so the conversion always fits.
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  put_ascii(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

py::object TextBuilder::text() const {
  return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buffer_.data(), static_cast<Py_ssize_t>(buffer_.size())));
}

}  // namespace kv
