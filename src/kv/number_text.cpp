#include "kv/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace kv {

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

void append_fixed(std::string& out, double value, int decimals, bool plus) {
  if (std::isnan(value)) {
    out += plus ? "+nan" : "nan";
    return;
  }
  if (std::signbit(value)) out += '-';
  else if (plus) out += '+';
  if (std::isinf(value)) {
    out += "inf";
    return;
  }
  char digits[330 + 64];
  std::uint64_t scaled = 0;
  if (scaled_exactly(value, decimals, scaled)) {
    char* end = std::to_chars(digits, digits + sizeof digits, scaled).ptr;
    std::size_t length = static_cast<std::size_t>(end - digits);
    const std::size_t places = static_cast<std::size_t>(decimals);
    if (length <= places) {  // leading zeros of the fraction, and the 0 before the point
      out += '0';
      if (places) out += '.';
      out.append(places - length, '0');
      out.append(digits, length);
      return;
    }
    out.append(digits, length - places);
    if (places) {
      out += '.';
      out.append(digits + length - places, places);
    }
    return;
  }
  // the largest double has 309 integer digits
  const int precision = decimals < 0 ? 0 : decimals > 60 ? 60 : decimals;
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, std::fabs(value), std::chars_format::fixed, precision);
  if (error == std::errc()) out.append(digits, static_cast<std::size_t>(end - digits));
}

std::string fixed(double value, int decimals, bool plus) {
  std::string out;
  append_fixed(out, value, decimals, plus);
  return out;
}

namespace {

template <class T>
ShortestDigits shortest(T value) {
  char buf[48];
  const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  ShortestDigits d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.count++] = *p;
  const char* e = p + 1;
  if (e < end && *e == '+') ++e;  // from_chars takes no '+'
  std::from_chars(e, end, d.exponent);
  return d;
}

}  // namespace

ShortestDigits shortest_digits(double value) { return shortest(value); }
ShortestDigits shortest_digits(float value) { return shortest(value); }

}  // namespace kv
