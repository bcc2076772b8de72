// Counting sampled outcome rows: distinct rows in ascending lexicographic
// order with their multiplicities (what numpy's unique over rows gives).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sampler.h"

namespace engine {

struct RowCounts {
  std::vector<std::string> keys;  // each row's values written as digits, column 0 first
  std::vector<long long> counts;
};

// rows: n_rows x n_cols int64 values, row-major. Rows of 0/1 values up to 64
// columns are packed into words and sorted; anything else goes through a map.
RowCounts CountRows(const int64_t* rows, int64_t n_rows, int64_t n_cols);

// Sampled counts over `num_qubits` qubits as the rows they stand for would be
// counted: bitstrings (character q is qubit q) in ascending text order.
RowCounts CountOutcomes(const Counts& counts, unsigned num_qubits);

}  // namespace engine
