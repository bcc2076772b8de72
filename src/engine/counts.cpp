/*
 * Tallies equal outcomes into parallel lists of keys and counts, in ascending order. CountRows
 * packs rows of 0 and 1 into words with column 0 as the top bit, so that integer order equals row
 * order, then tallies or sorts the words; other values go through an ordered map. CountOutcomes
 * starts from indices whose low bit is qubit 0, so it must reverse the bits before sorting.
 */
#include "engine/counts.h"

#include <algorithm>
#include <map>

#include "engine/bitorder.h"

namespace engine {

namespace {

void add_key(RowCounts& out, uint64_t packed, int64_t n_cols, long long count) {
  std::string key(static_cast<size_t>(n_cols), '0');
  for (int64_t col = 0; col < n_cols; ++col)
    if ((packed >> (n_cols - 1 - col)) & 1u) key[static_cast<size_t>(col)] = '1';
  out.keys.push_back(std::move(key));
  out.counts.push_back(count);
}

}  // namespace

RowCounts CountRows(const int64_t* data, int64_t n_rows, int64_t n_cols) {
  RowCounts out;
  // A row must fit one 64-bit word; the scan then stops at the first value other than 0 or 1.
  bool binary = n_cols <= 64;
  for (int64_t i = 0; binary && i < n_rows * n_cols; ++i) binary = data[i] == 0 || data[i] == 1;
  if (binary) {
    std::vector<uint64_t> packed(static_cast<size_t>(n_rows));
    for (int64_t r = 0; r < n_rows; ++r) {
      uint64_t v = 0;
      for (int64_t col = 0; col < n_cols; ++col) v = (v << 1) | static_cast<uint64_t>(data[r * n_cols + col]);
      packed[static_cast<size_t>(r)] = v;
    }
    // Few columns and many rows: one tally per possible row instead of a sort, same order.
    if (n_cols < 32 && (int64_t{1} << n_cols) <= 4 * n_rows) {
      // Ten columns take this path from 256 rows on, since 1024 <= 4 * 256. The table thus stays
      // within four entries per row, and walking it upwards yields sorted keys.
      std::vector<long long> tally(size_t{1} << n_cols, 0);
      for (uint64_t v : packed) ++tally[v];
      for (size_t v = 0; v < tally.size(); ++v)
        if (tally[v]) add_key(out, v, n_cols, tally[v]);
      return out;
    }
    std::sort(packed.begin(), packed.end());
    for (size_t i = 0; i < packed.size();) {
      // The range [i, j) spans one run of equal words, so its length is the count.
      size_t j = i;
      while (j < packed.size() && packed[j] == packed[i]) ++j;
      add_key(out, packed[i], n_cols, static_cast<long long>(j - i));
      i = j;
    }
    return out;
  }
  // The map compares values, not text: row {2} comes before {10}, though "10" sorts before "2" as
  // a string.
  std::map<std::vector<int64_t>, long long> seen;
  for (int64_t r = 0; r < n_rows; ++r) ++seen[std::vector<int64_t>(data + r * n_cols, data + (r + 1) * n_cols)];
  for (const auto& [row, count] : seen) {
    std::string key;
    for (int64_t v : row) key += std::to_string(v);
    out.keys.push_back(std::move(key));
    out.counts.push_back(count);
  }
  return out;
}

RowCounts CountOutcomes(const Counts& counts, unsigned num_qubits) {
  // text order is the order of the indices read with qubit 0 as the top bit
  std::vector<std::pair<index_t, std::uint64_t>> order;
  order.reserve(counts.size());
  for (const auto& [index, n] : counts) {
    index_t reversed = 0;
    // Moves bit q to bit num_qubits - 1 - q: index 6 of 3 qubits, 0b110, becomes 0b011 and is
    // written "011".
    for (unsigned q = 0; q < num_qubits; ++q) reversed |= ((index >> q) & 1) << (num_qubits - 1 - q);
    order.emplace_back(reversed, n);
  }
  std::sort(order.begin(), order.end());
  RowCounts out;
  out.keys.reserve(order.size());
  out.counts.reserve(order.size());
  for (const auto& [reversed, n] : order) {
    std::string key(num_qubits, '0');
    for (unsigned q = 0; q < num_qubits; ++q)
      if ((reversed >> (num_qubits - 1 - q)) & 1) key[q] = '1';
    out.keys.push_back(std::move(key));
    out.counts.push_back(static_cast<long long>(n));
  }
  return out;
}

}  // namespace engine
