// Expectation values <psi|O|psi> computed in place, without copying the state:
// Pauli strings, weighted Pauli sums and small dense observables.
#pragma once

#include <algorithm>
#include <bit>
#include <type_traits>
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

// A sweep walks runs of 2^RunBits consecutive indices. Within a run the sign
// (-1)^popcount(i & z) is a fixed table times the sign of the run's base, and
// the partner indices i ^ x form one contiguous run too, so the inner loops
// are short fixed-length loops the compiler vectorises.
inline constexpr unsigned kPauliRunBits = 5;

struct PauliSweepPlan {
  const PauliGroup* group;
  unsigned high_bit;          // highest bit of x (x != 0)
  unsigned run_bits;          // log2 of the run length
  std::vector<double> signs;  // per term, one entry per index within a run
};

// Adds into acc[t], for every term t, the sum over sweep items
// [begin, end): amplitude indices when x == 0, else pair numbers h whose
// index i has bit high_bit clear (partner j = i ^ x).
template <unsigned RunBits, typename FP>
ENGINE_HOT void PauliSweep(const FP* v, const PauliSweepPlan& plan, index_t begin, index_t end, double* acc) {
  constexpr unsigned R = 1u << RunBits;
  const PauliGroup& g = *plan.group;
  const unsigned nt = unsigned(g.terms.size());
  const index_t x = g.x_mask;
  const index_t x_run = x & (R - 1), x_high = x & ~index_t(R - 1);
  double w_re[R], w_im[R];
  FP partner[2 * R];
  for (index_t h = begin; h < end; h += R) {
    const index_t i0 = x ? InsertZeroBit(h, plan.high_bit) : h;
    const FP* a = v + 2 * i0;
    if (x == 0) {
      for (unsigned k = 0; k < R; ++k) w_re[k] = double(a[2 * k]) * a[2 * k] + double(a[2 * k + 1]) * a[2 * k + 1];
    } else {
      // The partners of a run form one run too, in xor-permuted order: copy
      // them into place so the products below are straight vector loops.
      const FP* b = v + 2 * (i0 ^ x_high);
      for (unsigned k = 0; k < R; ++k) {
        partner[2 * k] = b[2 * (k ^ x_run)];
        partner[2 * k + 1] = b[2 * (k ^ x_run) + 1];
      }
      for (unsigned k = 0; k < R; ++k) {
        double ar = a[2 * k], ai = a[2 * k + 1], br = partner[2 * k], bi = partner[2 * k + 1];
        w_re[k] = br * ar + bi * ai;  // conj(psi_j) psi_i
        w_im[k] = br * ai - bi * ar;
      }
    }
    for (unsigned t = 0; t < nt; ++t) {
      const double* sign = plan.signs.data() + std::size_t(t) * R;
      const double* w = g.terms[t].num_y() & 1 ? w_im : w_re;
      // Four fixed partial sums: vectorisable, and the same on every run.
      constexpr unsigned P = R < 4 ? R : 4;
      double part[P] = {};
      for (unsigned k = 0; k < R; k += P)
        for (unsigned j = 0; j < P; ++j) part[j] += sign[k + j] * w[k + j];
      double sum = 0;
      for (unsigned j = 0; j < P; ++j) sum += part[j];
      acc[t] += std::popcount(i0 & g.terms[t].z_mask) & 1 ? -sum : sum;
    }
  }
}

// Factor turning a sweep sum into <P>: i^nY (w + (-1)^nY conj w) over pairs.
inline double PairFactor(unsigned num_y) {
  static constexpr double f[4] = {2.0, -2.0, -2.0, 2.0};
  return f[num_y & 3];
}

template <typename For, typename FP>
void SweepGroup(const For& pf, const FP* v, unsigned num_qubits, const PauliGroup& g, double* acc) {
  PauliSweepPlan plan{&g, 0, 0, {}};
  if (g.x_mask) plan.high_bit = 63 - std::countl_zero(g.x_mask);
  plan.run_bits = std::min(kPauliRunBits, g.x_mask ? plan.high_bit : num_qubits);
  const unsigned runs = 1u << plan.run_bits;
  plan.signs.resize(g.terms.size() * runs);
  for (std::size_t t = 0; t < g.terms.size(); ++t)
    for (unsigned k = 0; k < runs; ++k)
      plan.signs[t * runs + k] = std::popcount(k & g.terms[t].z_mask) & 1 ? -1.0 : 1.0;
  const index_t items = (index_t{1} << num_qubits) >> (g.x_mask ? 1 : 0);
  const unsigned nt = unsigned(g.terms.size());
  auto sweep = [&](auto bits) {
    BlockedSum(pf, items, nt, [&](index_t b, index_t e, double* a) {
      PauliSweep<decltype(bits)::value>(v, plan, b, e, a);
    }, acc);
  };
  switch (plan.run_bits) {
    case 0: sweep(std::integral_constant<unsigned, 0>{}); break;
    case 1: sweep(std::integral_constant<unsigned, 1>{}); break;
    case 2: sweep(std::integral_constant<unsigned, 2>{}); break;
    case 3: sweep(std::integral_constant<unsigned, 3>{}); break;
    case 4: sweep(std::integral_constant<unsigned, 4>{}); break;
    default: sweep(std::integral_constant<unsigned, kPauliRunBits>{}); break;
  }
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
