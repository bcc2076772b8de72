// Expectation values <psi|O|psi> computed in place, without copying the state:
// Pauli strings, weighted Pauli sums and small dense observables.
#pragma once

#include <bit>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/buffer.h"
#include "engine/kernels.h"

namespace engine {

// coeff * P with P a tensor product of Paulis: X on the qubits of x_mask only,
// Z on z_mask only, Y on both.
struct PauliTerm {
  double coeff = 1.0;
  index_t x_mask = 0;
  index_t z_mask = 0;

  // From text such as "XIZY": character i acts on qubit i, as in bitstrings.
  static PauliTerm FromString(std::string_view paulis, double coeff = 1.0);
  // From (qubit, 'X'|'Y'|'Z'|'I') pairs; a qubit may appear once.
  static PauliTerm FromPairs(const std::vector<std::pair<unsigned, char>>& ops, double coeff = 1.0);

  unsigned num_y() const { return std::popcount(x_mask & z_mask); }
};

using PauliSum = std::vector<PauliTerm>;

namespace detail {

// Terms that share an X mask are measured in one sweep.
struct PauliGroup {
  index_t x_mask;
  std::vector<PauliTerm> terms;
};
std::vector<PauliGroup> GroupByX(const PauliSum& sum);

// Adds into acc[t], for every term t of the group, the sum over the indices
// [begin, end) of the sweep (see ExpectationValue for what an index means).
template <typename FP>
ENGINE_HOT void PauliSweep(const FP* v, const PauliGroup& g, unsigned high_bit, index_t begin, index_t end,
                           double* acc) {
  const unsigned nt = unsigned(g.terms.size());
  if (g.x_mask == 0) {
    for (index_t i = begin; i < end; ++i) {
      double p = double(v[2 * i]) * v[2 * i] + double(v[2 * i + 1]) * v[2 * i + 1];
      for (unsigned t = 0; t < nt; ++t) acc[t] += std::popcount(i & g.terms[t].z_mask) & 1 ? -p : p;
    }
    return;
  }
  const index_t low = (index_t{1} << high_bit) - 1;
  for (index_t h = begin; h < end; ++h) {
    index_t i = ((h & ~low) << 1) | (h & low);  // the partner j = i ^ x has high_bit set
    index_t j = i ^ g.x_mask;
    double ar = v[2 * i], ai = v[2 * i + 1], br = v[2 * j], bi = v[2 * j + 1];
    double re = br * ar + bi * ai;  // conj(psi_j) psi_i
    double im = br * ai - bi * ar;
    for (unsigned t = 0; t < nt; ++t) {
      double w = g.terms[t].num_y() & 1 ? im : re;
      acc[t] += std::popcount(i & g.terms[t].z_mask) & 1 ? -w : w;
    }
  }
}

// Factor turning a sweep sum into <P>: i^nY (w + (-1)^nY conj w) over pairs.
inline double PairFactor(unsigned num_y) {
  static constexpr double f[4] = {2.0, -2.0, -2.0, 2.0};
  return f[num_y & 3];
}

}  // namespace detail

// <psi|sum_t coeff_t P_t|psi> for a normalised or unnormalised psi. The sum
// is deterministic for any policy. P|i> = i^nY (-1)^popcount(i & z) |i ^ x>,
// so terms without X or Y sum signed probabilities, and the others sum
// conj(psi_{i^x}) psi_i over pairs, visiting each pair once.
template <typename For, typename FP>
double ExpectationValue(const For& pf, const StateVector<FP>& s, const PauliSum& sum) {
  const index_t limit = s.size() - 1;
  for (const PauliTerm& t : sum)
    if ((t.x_mask | t.z_mask) & ~limit) throw std::invalid_argument("Pauli term acts on a qubit the state lacks");
  double total = 0;
  const FP* v = s.raw();
  for (const detail::PauliGroup& g : detail::GroupByX(sum)) {
    const unsigned nt = unsigned(g.terms.size());
    const unsigned high = g.x_mask ? 63 - std::countl_zero(g.x_mask) : 0;
    const index_t items = g.x_mask ? s.size() / 2 : s.size();
    std::vector<double> acc(nt);
    BlockedSum(pf, items, nt, [&](index_t b, index_t e, double* a) { detail::PauliSweep(v, g, high, b, e, a); },
               acc.data());
    for (unsigned t = 0; t < nt; ++t) {
      double factor = g.x_mask ? detail::PairFactor(g.terms[t].num_y()) : 1.0;
      total += g.terms[t].coeff * factor * acc[t];
    }
  }
  return total;
}

template <typename For, typename FP>
double ExpectationValue(const For& pf, const StateVector<FP>& s, const PauliTerm& term) {
  return ExpectationValue(pf, s, PauliSum{term});
}

// <psi|M|psi> for a dense 2^k x 2^k matrix M on listed `qubits` (k <= 5);
// complex because M need not be Hermitian.
template <typename For, typename FP>
std::complex<double> ExpectationValue(const For& pf, const StateVector<FP>& s, const QubitList& qubits,
                                      const Matrix& m) {
  GateAction a = Densified(MakeMatrixAction(qubits, {}, m));
  if ((a.mask() >> s.num_qubits()) != 0) throw std::invalid_argument("observable qubit out of range");
  kernels::Layout L(a, s.num_qubits());
  const FP* v = s.raw();
  const unsigned dim = a.dim();
  double out[2];
  BlockedSum(pf, L.groups, 2, [&](index_t g0, index_t g1, double* acc) {
    for (index_t g = g0; g < g1; ++g) {
      index_t base = L.Base(g);
      for (unsigned r = 0; r < dim; ++r) {
        std::complex<double> row = 0;
        for (unsigned c = 0; c < dim; ++c) {
          index_t i = base + L.offset[c];
          row += a.data[r * dim + c] * std::complex<double>(v[2 * i], v[2 * i + 1]);
        }
        index_t i = base + L.offset[r];
        std::complex<double> z = std::conj(std::complex<double>(v[2 * i], v[2 * i + 1])) * row;
        acc[0] += z.real();
        acc[1] += z.imag();
      }
    }
  }, out);
  return {out[0], out[1]};
}

}  // namespace engine
