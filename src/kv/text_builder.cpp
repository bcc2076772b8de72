#include "kv/text_builder.h"

#include <charconv>
#include <cmath>

#include "kv/errors.h"

namespace kv {

void TextBuilder::put(py::handle text) {
  py::object s = PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::object>(text) : py::str(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  const int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  buffer_.reserve(buffer_.size() + static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) buffer_.push_back(static_cast<char32_t>(PyUnicode_READ(kind, data, i)));
}

namespace {

// round(|value| * 10^decimals) to nearest, ties to even, computed exactly from the
// double's binary value; false when it does not fit (the caller then writes digits
// by the general route).
bool scaled_exactly(double value, int decimals, std::uint64_t& out) {
  static constexpr std::uint64_t kPowers[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL};
  if (decimals < 0 || decimals > 6 || !(std::fabs(value) < 0x1p52)) return false;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);  // |value| = fraction * 2^exponent
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));  // exact: 53 bits
  const int shift = 53 - exponent;  // |value| = mantissa / 2^shift, shift > 0 below 2^52
  const unsigned __int128 numerator = static_cast<unsigned __int128>(mantissa) * kPowers[decimals];
  if (shift >= 127) {
    out = 0;  // below 2^-73: far from half a unit of the last decimal
    return true;
  }
  unsigned __int128 quotient = numerator >> shift;
  const unsigned __int128 remainder = numerator - (quotient << shift), half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (remainder > half || (remainder == half && (quotient & 1))) ++quotient;
  if ((quotient >> 64) != 0) return false;
  out = static_cast<std::uint64_t>(quotient);
  return true;
}

}  // namespace

void TextBuilder::put_fixed(double value, int decimals, bool plus) {
  if (std::isnan(value)) {
    put_ascii(plus ? "+nan" : "nan");
    return;
  }
  if (std::signbit(value)) put(U'-');
  else if (plus) put(U'+');
  if (std::isinf(value)) {
    put_ascii("inf");
    return;
  }
  char digits[330 + 64];
  std::uint64_t scaled = 0;
  if (scaled_exactly(value, decimals, scaled)) {
    char* end = std::to_chars(digits, digits + sizeof digits, scaled).ptr;
    std::size_t length = static_cast<std::size_t>(end - digits);
    const std::size_t places = static_cast<std::size_t>(decimals);
    if (length <= places) {  // leading zeros of the fraction, and the 0 before the point
      put(U'0');
      if (places) put(U'.');
      repeat(U'0', places - length);
      put_ascii(std::string_view(digits, length));
      return;
    }
    put_ascii(std::string_view(digits, length - places));
    if (places) {
      put(U'.');
      put_ascii(std::string_view(digits + length - places, places));
    }
    return;
  }
  // the largest double has 309 integer digits
  const int precision = decimals < 0 ? 0 : decimals > 60 ? 60 : decimals;
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, std::fabs(value), std::chars_format::fixed, precision);
  put_ascii(std::string_view(digits, error == std::errc() ? static_cast<std::size_t>(end - digits) : 0));
}

void TextBuilder::put_binary(std::uint64_t value, unsigned width) {
  char32_t digits[64];
  unsigned count = 0;
  do {
    digits[63 - count++] = (value & 1) ? U'1' : U'0';
    value >>= 1;
  } while (value != 0);
  if (width > count) repeat(U'0', width - count);
  put(std::u32string_view(digits + 64 - count, count));
}

void TextBuilder::put_int(long long value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  put_ascii(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

py::object TextBuilder::text() const {
  return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buffer_.data(), static_cast<Py_ssize_t>(buffer_.size())));
}

}  // namespace kv
