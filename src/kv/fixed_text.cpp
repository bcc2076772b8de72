/*
 * Appends numbers to a caller's string as fixed-point decimals or zero-padded binary digits.
 */
#include "kv/fixed_text.h"

#include <charconv>
#include <cmath>

namespace kv {

void append_fixed(std::string& out, double value, int decimals, bool plus) {
  if (std::isnan(value)) {
    out += plus ? "+nan" : "nan";
    return;
  }
  // This tests the sign bit, so negative zero gets no plus and keeps its minus.
  if (plus && !std::signbit(value)) out += '+';
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // the largest double has 309 integer digits
  char buffer[330 + 32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  out.append(buffer, error == std::errc() ? end : buffer);
}

void append_binary(std::string& out, std::uint64_t value, unsigned width) {
  // Zero still has one digit. For 5 the loop stops at 3, so width 8 puts five zeros before "101".
  unsigned digits = 1;
  while (digits < 64 && (value >> digits) != 0) ++digits;
  if (width > digits) out.append(width - digits, '0');
  for (unsigned bit = digits; bit-- > 0;) out += ((value >> bit) & 1) ? '1' : '0';
}

}  // namespace kv
