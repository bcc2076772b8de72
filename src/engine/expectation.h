// Expectation values <psi|O|psi> computed in place, without copying the state:
// Pauli strings, weighted Pauli sums and small dense observables.
#pragma once

#include <algorithm>
#include <bit>
#include <stdexcept>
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

// A sweep walks runs of 2^kPauliRunBits consecutive indices. Within a run
// the sign (-1)^popcount(i & z) is a fixed table times the sign of the run's
// base, and the partner indices i ^ x form one contiguous run too, so the
// inner loops are short fixed-length loops the compiler vectorises.
inline constexpr unsigned kPauliRunBits = 5;

struct PauliSweepPlan {
  const PauliGroup* group;
  unsigned high_bit;          // highest bit of x (x != 0)
  unsigned run_bits;          // log2 of the run length
  std::vector<double> signs;  // per term, one entry per index within a run
  index_t items;              // amplitudes (x == 0) or pairs (x != 0)
};
PauliSweepPlan MakeSweepPlan(const PauliGroup& g, unsigned num_qubits);

// Adds into acc[t], for every term t of the group, the sum over sweep items
// [begin, end): amplitude indices when x == 0, else pair numbers h whose
// index i has bit high_bit clear (partner j = i ^ x). Compiled once, in the
// engine library, for both floating types.
template <typename FP>
void PauliSweep(const FP* v, const PauliSweepPlan& plan, index_t begin, index_t end, double* acc);
extern template void PauliSweep(const double*, const PauliSweepPlan&, index_t, index_t, double*);
extern template void PauliSweep(const float*, const PauliSweepPlan&, index_t, index_t, double*);

// Factor turning a sweep sum into <P>: i^nY (w + (-1)^nY conj w) over pairs.
inline double PairFactor(unsigned num_y) {
  static constexpr double f[4] = {2.0, -2.0, -2.0, 2.0};
  return f[num_y & 3];
}

// Adds into acc[q], q < num_qubits, the probability of the indices of [begin, end) with bit q set,
// and into acc[num_qubits] their total. `begin` is a multiple of kReduceBlock and the range at most
// one block: above the block's bit count a qubit's bit is the same for the whole range.
template <typename FP>
void ZOnesBlock(const FP* v, unsigned num_qubits, index_t begin, index_t end, double* acc);
extern template void ZOnesBlock(const double*, unsigned, index_t, index_t, double*);
extern template void ZOnesBlock(const float*, unsigned, index_t, index_t, double*);

template <typename For, typename FP>
void SweepGroup(const For& pf, const FP* v, unsigned num_qubits, const PauliGroup& g, double* acc) {
  const PauliSweepPlan plan = MakeSweepPlan(g, num_qubits);
  BlockedSum(pf, plan.items, unsigned(g.terms.size()),
             [&](index_t b, index_t e, double* a) { PauliSweep(v, plan, b, e, a); }, acc);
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
  for (const detail::PauliGroup& g : detail::GroupByX(sum)) {
    std::vector<double> acc(g.terms.size());
    detail::SweepGroup(pf, s.raw(), s.num_qubits(), g, acc.data());
    for (std::size_t t = 0; t < g.terms.size(); ++t)
      total += g.terms[t].coeff * (g.x_mask ? detail::PairFactor(g.terms[t].num_y()) : 1.0) * acc[t];
  }
  return total;
}

template <typename For, typename FP>
double ExpectationValue(const For& pf, const StateVector<FP>& s, const PauliTerm& term) {
  return ExpectationValue(pf, s, PauliSum{term});
}

// <Z_q> of every qubit q (bit q of the amplitude index) in one pass over the 2^num_qubits
// interleaved amplitudes: <Z_q> = total - 2 * ones_q, with ones_q the probability of bit q set.
// Each block of the reduction sums its probabilities once, in index order; the low qubits' ones
// are summed within the block, the high qubits' taken from the block totals. The fixed blocking
// gives the same values under any policy. Engine code: the caller releases the GIL.
template <typename For, typename FP>
std::vector<double> ZExpectations(const For& pf, const FP* amplitudes, unsigned num_qubits) {
  if (num_qubits >= 63) throw std::invalid_argument("too many qubits for a state vector");
  std::vector<double> sums(num_qubits + 1);
  BlockedSum(pf, index_t{1} << num_qubits, num_qubits + 1,
             [&](index_t b, index_t e, double* acc) { detail::ZOnesBlock(amplitudes, num_qubits, b, e, acc); },
             sums.data());
  std::vector<double> z(num_qubits);
  for (unsigned q = 0; q < num_qubits; ++q) z[q] = sums[num_qubits] - 2.0 * sums[q];
  return z;
}

template <typename For, typename FP>
std::vector<double> ZExpectations(const For& pf, const StateVector<FP>& s) {
  return ZExpectations(pf, s.raw(), s.num_qubits());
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
