// The one mapping between qubits, amplitude indices and bitstrings.
//
//   Amplitude index: little-endian. Qubit q is bit q of the index, so in a
//   3-qubit state amplitude 6 = 0b110 is |q0=0, q1=1, q2=1>.
//
//   Bitstring: text of '0'/'1' as the circuit model prints outcomes, qubit 0
//   first. Character i is qubit i, so index 6 of 3 qubits reads "011".
//
//   Base-2 text: the other order counts come in, qubit 0 the rightmost
//   character: the index written in base 2, so index 6 of 3 qubits reads "110".
//
//   Gate matrices: for a gate listed on qubits (t0, t1, ..., tk-1) the row and
//   column index of its 2^k x 2^k matrix has t0 as the MOST significant bit
//   (the textbook |t0 t1 ...> order). CNOT(control, target) is therefore
//   [[1,0,0,0],[0,1,0,0],[0,0,0,1],[0,0,1,0]].
//
//   Unitaries and density matrices are row-major 2^n x 2^n arrays whose row and
//   column indices are amplitude indices (little-endian as above).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/types.h"

namespace engine {

// Bitstring of `index` over `num_qubits` qubits; character i is qubit i (a
// qubit past the index's 64 bits reads '0').
std::string IndexToBitstring(index_t index, std::size_t num_qubits);

// Inverse of IndexToBitstring; throws std::invalid_argument on characters
// other than '0' and '1' or more than 63 characters.
index_t BitstringToIndex(std::string_view bits);

// Base-2 text of `index`, qubit 0 rightmost, zero-padded to `num_qubits`
// characters as format(index, "0{num_qubits}b") writes it: an index of more
// bits keeps them all, and index 0 of no qubits reads "0".
std::string IndexToBase2(index_t index, std::size_t num_qubits);

// Inverse of IndexToBase2: the index whose base-2 digits the text writes, its first character the
// most significant (qubit 0 rightmost). "110" is 6, "0110" is 6 too, "1" is 1 and "" is 0. Throws
// std::invalid_argument on a character other than '0' and '1' or more than 63 characters.
index_t Base2ToIndex(std::string_view bits);

}  // namespace engine
