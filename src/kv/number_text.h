// Numbers written natively, character for character as the host writes them: for texts of many
// numbers, where a host call per number would cost more than the text.
//
//   std::string s = kv::fixed(0.125, 2);      // format(0.125, ".2f"): "0.12"
//   kv::append_fixed(text, x, 4);             // f"{x:.4f}" appended
//   kv::ShortestDigits d = kv::shortest_digits(0.1);   // "1", exponent -1: repr's digits
#pragma once
#include <string>

namespace kv {

// format(value, ".<decimals>f"), or format(value, "+.<decimals>f") when `plus`: correctly rounded
// from the double, a minus sign for every negative value (negative zero and values that round to
// zero included), "inf" and "nan" (never "-nan").
void append_fixed(std::string& out, double value, int decimals, bool plus = false);
std::string fixed(double value, int decimals, bool plus = false);

// The shortest decimal digits that read back to a finite value (repr's digits):
// value = d.ddd x 10^exponent, the first of `count` digits before the point.
struct ShortestDigits {
  char digits[24];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);  // the digits that read back to the float

}  // namespace kv
