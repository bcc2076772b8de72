/*
 * Converts amplitude indices to text and back in two character orders, with one pair of functions
 * for each. The pairs are not interchangeable: index 6 of 3 qubits is "011" in the first and "110"
 * in the second. Both parsers read the empty string as 0.
 */
#include "engine/bitorder.h"

#include <algorithm>

#include "engine/message.h"

namespace engine {

std::string IndexToBitstring(index_t index, std::size_t num_qubits) {
  std::string s(num_qubits, '0');
  // Shifting a 64-bit index by 64 or more is undefined, so later characters keep their '0'.
  for (std::size_t q = 0; q < num_qubits && q < 64; ++q)
    if ((index >> q) & 1) s[q] = '1';
  return s;
}

index_t BitstringToIndex(std::string_view bits) {
  if (bits.size() > 63) throw std::invalid_argument("bitstring longer than 63 qubits");
  index_t index = 0;
  for (std::size_t q = 0; q < bits.size(); ++q) {
    if (bits[q] == '1')
      index |= index_t{1} << q;
    else if (bits[q] != '0')
      throw std::invalid_argument("bitstring characters must be '0' or '1'");
  }
  return index;
}

std::string IndexToBase2(index_t index, std::size_t num_qubits) {
  // Starting at 1 gives index 0 one digit; index 6 needs 3, so 5 qubits give "00110".
  std::size_t digits = 1;
  while (digits < 64 && index >> digits) ++digits;
  std::string s(std::max(digits, num_qubits), '0');
  for (std::size_t q = 0; q < digits; ++q)
    if ((index >> q) & 1) s[s.size() - 1 - q] = '1';
  return s;
}

constexpr const char* kBase2TooLong = "base-2 text of {} characters: an index holds at most 63";
constexpr const char* kBase2Character = "base-2 text holds a character other than '0' and '1' at {}";

index_t Base2ToIndex(std::string_view bits) {
  if (bits.size() > 63) throw std::invalid_argument(Message(kBase2TooLong, bits.size()));
  index_t index = 0;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] != '0' && bits[i] != '1')
      throw std::invalid_argument(Message(kBase2Character, i));
    // Each character doubles what came before: "110" runs through 1, 3 and 6.
    index = (index << 1) | index_t(bits[i] == '1');
  }
  return index;
}

}  // namespace engine
