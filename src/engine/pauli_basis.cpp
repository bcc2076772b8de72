/*
 * Numbers Pauli strings, writes their matrices, and moves a dense matrix into and out of the
 * string basis. Both directions fix a flip mask x, which selects 2^n matrix entries, and use the
 * same butterfly transform to trade column index c for phase mask z. Nothing is normalised, so
 * expanding and then combining returns 2^n times the input.
 */
#include "engine/pauli_basis.h"

#include <bit>
#include <vector>

namespace engine {
namespace {

using C = std::complex<double>;

// i^k for k mod 4
C PowerOfI(unsigned k) {
  static const C powers[4] = {C(1, 0), C(0, 1), C(-1, 0), C(0, -1)};
  return powers[k & 3];
}

// Each pass combines entries whose indices differ in one bit, so n passes replace the 4^n sign
// products of a direct sum.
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

PauliMasks StringMasks(unsigned num_qubits, index_t string) {
  PauliMasks m;
  for (unsigned q = 0; q < num_qubits; ++q) {
    unsigned digit = (string >> (2 * q)) & 3;
    if (digit == 1 || digit == 2) m.x |= index_t{1} << q;
    if (digit == 2 || digit == 3) m.z |= index_t{1} << q;
  }
  return m;
}

// Mask bits at or above num_qubits are ignored. Masks x = 3, z = 1 on two qubits give digits 2 and
// 1, so 2 + 4 = 6.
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
  const C phase = PowerOfI(std::popcount(m.x & m.z));
  const index_t dim = index_t{1} << num_qubits;
  for (index_t c = 0; c < dim; ++c) {
    // For Y on one qubit the phase is i: column 0 puts i in row 1, and column 1 puts -i in row 0.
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
    for (index_t c = 0; c < dim; ++c) w[c] = m[c * dim + (c ^ x)];
    // After this w is indexed by z instead of c, which is why the phase, a function of z, is
    // applied afterwards. The output must not overlap m, which later x values still read.
    Butterflies(num_qubits, w.data());
    for (index_t z = 0; z < dim; ++z)
      coeffs[StringOf(num_qubits, {x, z})] = PowerOfI(std::popcount(x & z)) * w[z];
  }
}

void PauliCombine(unsigned num_qubits, const C* coeffs, C* m) {
  const index_t dim = index_t{1} << num_qubits;
  std::vector<C> v(dim);
  for (index_t x = 0; x < dim; ++x) {
    // Here z is the input index, so the phase has to go in before the transform sums over z.
    for (index_t z = 0; z < dim; ++z) v[z] = coeffs[StringOf(num_qubits, {x, z})] * PowerOfI(std::popcount(x & z));
    Butterflies(num_qubits, v.data());
    for (index_t c = 0; c < dim; ++c) m[(c ^ x) * dim + c] = v[c];
  }
}

void WalshHadamard(unsigned num_qubits, double* v) { Butterflies(num_qubits, v); }
void WalshHadamard(unsigned num_qubits, C* v) { Butterflies(num_qubits, v); }

}  // namespace engine
