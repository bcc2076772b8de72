#include "engine/bitorder.h"

namespace engine {

std::string IndexToBitstring(index_t index, unsigned num_qubits) {
  std::string s(num_qubits, '0');
  for (unsigned q = 0; q < num_qubits; ++q)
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

}  // namespace engine
