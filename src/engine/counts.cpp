#include "engine/counts.h"

#include <algorithm>
#include <map>

namespace engine {

RowCounts CountRows(const int64_t* data, int64_t n_rows, int64_t n_cols) {
  RowCounts out;
  bool binary = n_cols <= 64;
  for (int64_t i = 0; binary && i < n_rows * n_cols; ++i) binary = data[i] == 0 || data[i] == 1;
  if (binary) {
    std::vector<uint64_t> packed(static_cast<size_t>(n_rows));
    for (int64_t r = 0; r < n_rows; ++r) {
      uint64_t v = 0;
      for (int64_t col = 0; col < n_cols; ++col) v = (v << 1) | static_cast<uint64_t>(data[r * n_cols + col]);
      packed[static_cast<size_t>(r)] = v;
    }
    std::sort(packed.begin(), packed.end());
    for (size_t i = 0; i < packed.size();) {
      size_t j = i;
      while (j < packed.size() && packed[j] == packed[i]) ++j;
      std::string key(static_cast<size_t>(n_cols), '0');
      for (int64_t col = 0; col < n_cols; ++col)
        if ((packed[i] >> (n_cols - 1 - col)) & 1u) key[static_cast<size_t>(col)] = '1';
      out.keys.push_back(std::move(key));
      out.counts.push_back(static_cast<long long>(j - i));
      i = j;
    }
    return out;
  }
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

}  // namespace engine
