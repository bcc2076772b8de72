#include "engine/pauli.h"

#include <algorithm>
#include <bit>
#include <map>

#include "engine/parallel.h"
#include "engine/types.h"

namespace engine {

unsigned PauliProductPhase(index_t x1, index_t z1, index_t x2, index_t z2) {
  // Letters as 1 = X, 2 = Z, 3 = Y; a cyclic pair (XY, YZ, ZX) gives +i, the reverse -i.
  static constexpr int kPhase[4][4] = {{0, 0, 0, 0}, {0, 0, 3, 1}, {0, 1, 0, 3}, {0, 3, 1, 0}};
  index_t both = (x1 | z1) & (x2 | z2);
  int k = 0;
  while (both) {
    unsigned q = static_cast<unsigned>(std::countr_zero(both));
    both &= both - 1;
    int a = static_cast<int>(((x1 >> q) & 1) | (((z1 >> q) & 1) << 1));
    int b = static_cast<int>(((x2 >> q) & 1) | (((z2 >> q) & 1) << 1));
    k += kPhase[a][b];
  }
  return static_cast<unsigned>(k & 3);
}

namespace {

// Rows [begin, end) of the matrix from terms grouped by X mask (group g: xs[g], terms starts[g]..starts[g+1]).
ENGINE_HOT void PauliRows(std::complex<double>* matrix, index_t dim, index_t begin, index_t end,
                          const std::vector<index_t>& xs, const std::vector<size_t>& starts,
                          const std::vector<index_t>& zs, const std::vector<std::complex<double>>& ws) {
  for (index_t r = begin; r < end; ++r) {
    std::complex<double>* row = matrix + r * dim;
    std::fill(row, row + dim, std::complex<double>{});
    for (size_t g = 0; g < xs.size(); ++g) {
      const index_t c = r ^ xs[g];
      std::complex<double> sum{};
      for (size_t k = starts[g]; k < starts[g + 1]; ++k) sum += (std::popcount(c & zs[k]) & 1) ? -ws[k] : ws[k];
      row[c] = sum;
    }
  }
}

}  // namespace

void PauliSumMatrix(std::complex<double>* matrix, unsigned num_qubits, const std::vector<WeightedPauli>& terms) {
  static const std::complex<double> kI[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  // Terms grouped by X mask, in order of first appearance, in one flat run.
  std::map<index_t, size_t> slot;
  std::vector<std::vector<size_t>> members;
  std::vector<index_t> xs;
  for (size_t t = 0; t < terms.size(); ++t) {
    auto [it, fresh] = slot.try_emplace(terms[t].x_mask, xs.size());
    if (fresh) {
      xs.push_back(terms[t].x_mask);
      members.emplace_back();
    }
    members[it->second].push_back(t);
  }
  std::vector<size_t> starts{0};
  std::vector<index_t> zs;
  std::vector<std::complex<double>> ws;
  for (const auto& group : members) {
    for (size_t t : group) {
      zs.push_back(terms[t].z_mask);
      ws.push_back(terms[t].coeff * kI[std::popcount(terms[t].x_mask & terms[t].z_mask) & 3]);
    }
    starts.push_back(zs.size());
  }
  const index_t dim = index_t{1} << num_qubits;
  ParallelFor<(index_t{1} << 16)> pf;
  pf.Run(dim * dim, dim, 1, [&](index_t begin, index_t end) { PauliRows(matrix, dim, begin, end, xs, starts, zs, ws); });
}

}  // namespace engine
