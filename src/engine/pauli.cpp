/*
 * Multiplies Pauli strings held as bit masks, builds dense matrices from them, and converts
 * between a matrix and its string coefficients. Each string has one nonzero entry per column c, at
 * row c ^ x, so x picks the position and z only the sign. The sum builder therefore groups terms
 * by x, and the basis conversions handle one x at a time with a sign transform over z. String
 * numbers are translated to masks and back at the edges of those conversions.
 */
#include "engine/pauli.h"

#include <algorithm>
#include <bit>
#include <map>
#include <vector>

#include "engine/parallel.h"
#include "engine/types.h"

namespace engine {
namespace {

using C = std::complex<double>;

// i^k for k mod 4
constexpr C kPowersOfI[4] = {C(1, 0), C(0, 1), C(-1, 0), C(0, -1)};

}  // namespace

unsigned PauliProductPhase(index_t x1, index_t z1, index_t x2, index_t z2) {
  // Letters as 1 = X, 2 = Z, 3 = Y; a cyclic pair (XY, YZ, ZX) gives +i, the reverse -i.
  static constexpr int kPhase[4][4] = {{0, 0, 0, 0}, {0, 0, 3, 1}, {0, 1, 0, 3}, {0, 3, 1, 0}};
  // Only qubits where both strings act can add a phase; identity on either side contributes none.
  index_t both = (x1 | z1) & (x2 | z2);
  int k = 0;
  while (both) {
    unsigned q = static_cast<unsigned>(std::countr_zero(both));
    // Clears the lowest set bit, giving one pass per shared qubit.
    both &= both - 1;
    int a = static_cast<int>(((x1 >> q) & 1) | (((z1 >> q) & 1) << 1));
    int b = static_cast<int>(((x2 >> q) & 1) | (((z2 >> q) & 1) << 1));
    k += kPhase[a][b];
  }
  // Phases multiply, so exponents add modulo 4: XX times ZZ gives 3 + 3 = 6, hence 2, a factor of
  // -1.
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
      // Plain assignment is enough because the groups' X masks are distinct, so no two groups
      // reach the same column of a row.
      row[c] = sum;
    }
  }
}

}  // namespace

// An empty term list gives the zero matrix, since the row fill still runs. Terms that repeat a
// string simply add up.
void PauliSumMatrix(std::complex<double>* matrix, unsigned num_qubits, const std::vector<WeightedPauli>& terms) {
  // Terms grouped by X mask, in order of first appearance, in one flat run.
  std::map<index_t, size_t> slot;
  std::vector<std::vector<size_t>> members;
  std::vector<index_t> xs;
  for (size_t t = 0; t < terms.size(); ++t) {
    // The candidate group number is xs.size() before the push, so a new mask gets the next free
    // slot and a known one keeps its own.
    auto [it, fresh] = slot.try_emplace(terms[t].x_mask, xs.size());
    if (fresh) {
      xs.push_back(terms[t].x_mask);
      members.emplace_back();
    }
    members[it->second].push_back(t);
  }
  // X masks 1, 0, 1 make groups {0, 2} and {1}, hence starts {0, 2, 3}; the leading 0 lets group g
  // end at starts[g + 1].
  std::vector<size_t> starts{0};
  std::vector<index_t> zs;
  std::vector<std::complex<double>> ws;
  for (const auto& group : members) {
    for (size_t t : group) {
      zs.push_back(terms[t].z_mask);
      // Folding in one factor of i per Y here leaves the row loop with signs alone.
      ws.push_back(terms[t].coeff * kPowersOfI[std::popcount(terms[t].x_mask & terms[t].z_mask) & 3]);
    }
    starts.push_back(zs.size());
  }
  const index_t dim = index_t{1} << num_qubits;
  ParallelFor<(index_t{1} << 16)> pf;
  pf.Run(dim * dim, dim, 1, [&](index_t begin, index_t end) { PauliRows(matrix, dim, begin, end, xs, starts, zs, ws); });
}

// ---------------------------------------------------------------- the full basis

namespace {

// Unnormalised and in place: {1, 2, 3, 4} becomes {3, -1, 7, -1} at h = 1, then {10, -2, -4, 0} at
// h = 2. With zero qubits the single entry is unchanged.
template <typename T>
void Butterflies(unsigned num_qubits, T* v) {
  const index_t size = index_t{1} << num_qubits;
  for (index_t h = 1; h < size; h <<= 1)
    for (index_t i = 0; i < size; i += 2 * h)
      for (index_t j = i; j < i + h; ++j) {
        T a = v[j], b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
}

}  // namespace

// Y sets both masks. String 6 on two qubits has digits 2 and 1 (Y on qubit 0, X on qubit 1),
// giving x = 3 and z = 1.
PauliMasks StringMasks(unsigned num_qubits, index_t string) {
  PauliMasks m;
  for (unsigned q = 0; q < num_qubits; ++q) {
    unsigned digit = (string >> (2 * q)) & 3;
    if (digit == 1 || digit == 2) m.x |= index_t{1} << q;
    if (digit == 2 || digit == 3) m.z |= index_t{1} << q;
  }
  return m;
}

index_t StringOf(unsigned num_qubits, PauliMasks masks) {
  index_t string = 0;
  for (unsigned q = 0; q < num_qubits; ++q) {
    bool x = (masks.x >> q) & 1, z = (masks.z >> q) & 1;
    index_t digit = x ? (z ? 2 : 1) : (z ? 3 : 0);
    string |= digit << (2 * q);
  }
  return string;
}

void PauliStringMatrix(unsigned num_qubits, index_t string, C* out, std::ptrdiff_t row_stride,
                       std::ptrdiff_t col_stride) {
  const PauliMasks m = StringMasks(num_qubits, string);
  const C phase = kPowersOfI[std::popcount(m.x & m.z) & 3];
  const index_t dim = index_t{1} << num_qubits;
  for (index_t c = 0; c < dim; ++c) {
    C entry = std::popcount(c & m.z) & 1 ? -phase : phase;
    out[std::ptrdiff_t(c ^ m.x) * row_stride + std::ptrdiff_t(c) * col_stride] = entry;
  }
}

// P_{x,z}[c ^ x, c] = i^|x & z| (-1)^|c & z|: for a fixed flip mask x the strings differ only in
// their signs over c, so all d of them come from one transform of the entries m[c, c ^ x].
void PauliExpand(unsigned num_qubits, const C* m, C* coeffs) {
  const index_t dim = index_t{1} << num_qubits;
  std::vector<C> w(dim);
  for (index_t x = 0; x < dim; ++x) {
    // The trace of P m pairs P[c ^ x, c] with m[c, c ^ x], so this gathers the entries one flip
    // mask needs.
    for (index_t c = 0; c < dim; ++c) w[c] = m[c * dim + (c ^ x)];
    Butterflies(num_qubits, w.data());
    for (index_t z = 0; z < dim; ++z)
      coeffs[StringOf(num_qubits, {x, z})] = kPowersOfI[std::popcount(x & z) & 3] * w[z];
  }
}

void PauliCombine(unsigned num_qubits, const C* coeffs, C* m) {
  const index_t dim = index_t{1} << num_qubits;
  std::vector<C> v(dim);
  for (index_t x = 0; x < dim; ++x) {
    for (index_t z = 0; z < dim; ++z) v[z] = coeffs[StringOf(num_qubits, {x, z})] * kPowersOfI[std::popcount(x & z) & 3];
    Butterflies(num_qubits, v.data());
    // Each (x, c) pair names a different entry, so the loops together overwrite the whole matrix.
    for (index_t c = 0; c < dim; ++c) m[(c ^ x) * dim + c] = v[c];
  }
}

void WalshHadamard(unsigned num_qubits, double* v) { Butterflies(num_qubits, v); }
void WalshHadamard(unsigned num_qubits, C* v) { Butterflies(num_qubits, v); }

}  // namespace engine
