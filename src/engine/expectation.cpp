/*
 * Pauli operators come in as text or pairs and become an X mask and a Z mask; the rest turns a
 * state vector into the raw sums that the header's templates scale into expectation values.
 * GroupByX gathers terms with a common X mask, MakeSweepPlan lays out the sweep of one group, and
 * PauliSweep picks the SweepRuns instance for the plan's run length. Sweeps add into the caller's
 * accumulators, so separate ranges of items can be summed apart and combined. ZOnesBlock stands
 * alone: it serves the per-qubit Z readout without masks or plans.
 */
#include "engine/expectation.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "engine/message.h"

namespace engine {
namespace {

constexpr const char* kPauliTwice = "a Pauli term names qubit {} twice";
constexpr const char* kUnknownPauli = "unknown Pauli '{}'";

// `seen` tracks named qubits, identities included, to refuse repeats.
void SetPauli(PauliTerm& t, index_t& seen, unsigned q, char p) {
  if (q >= 63) throw std::invalid_argument("Pauli qubit out of range");
  index_t bit = index_t{1} << q;
  if (seen & bit) throw std::invalid_argument(Message(kPauliTwice, q));
  seen |= bit;
  switch (p) {
    case 'I': break;
    case 'X': t.x_mask |= bit; break;
    case 'Y': t.x_mask |= bit; t.z_mask |= bit; break;
    case 'Z': t.z_mask |= bit; break;
    default: throw std::invalid_argument(Message(kUnknownPauli, p));
  }
}

}  // namespace

// Traced on "XIZY": X sets bit 0 of x_mask, Z sets bit 2 of z_mask and Y sets bit 3 of both,
// giving x_mask 9, z_mask 12 and num_y() 1.
PauliTerm PauliTerm::FromString(std::string_view paulis, double coeff) {
  PauliTerm t;
  t.coeff = coeff;
  index_t seen = 0;
  for (unsigned q = 0; q < paulis.size(); ++q) SetPauli(t, seen, q, paulis[q]);
  return t;
}

PauliTerm PauliTerm::FromPairs(const std::vector<std::pair<unsigned, char>>& ops, double coeff) {
  PauliTerm t;
  t.coeff = coeff;
  index_t seen = 0;
  for (const auto& [q, p] : ops) SetPauli(t, seen, q, p);
  return t;
}

namespace detail {
namespace {

// PauliSweep with the run length fixed at compile time.
template <unsigned RunBits, typename FP>
ENGINE_HOT void SweepRuns(const FP* v, const PauliSweepPlan& plan, index_t begin, index_t end, double* acc) {
  constexpr unsigned R = 1u << RunBits;
  const PauliGroup& g = *plan.group;
  const unsigned nt = unsigned(g.terms.size());
  const index_t x = g.x_mask;
  const index_t x_run = x & (R - 1), x_high = x & ~index_t(R - 1);
  double w_re[R], w_im[R];
  FP partner[2 * R];
  // Whole runs are processed, so begin and end must be multiples of R. The plan keeps high_bit at
  // or above RunBits, so the inserted zero leaves a run's low bits alone and R consecutive pair
  // numbers remain R consecutive indices.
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
      // An odd number of Ys cancels the real part over a pair, an even number the imaginary part.
      // With x == 0 num_y() is 0, so the unset w_im is never read.
      const double* w = g.terms[t].num_y() & 1 ? w_im : w_re;
      // Four fixed partial sums: vectorisable, and the same on every run.
      constexpr unsigned P = R < 4 ? R : 4;
      double part[P] = {};
      for (unsigned k = 0; k < R; k += P)
        for (unsigned j = 0; j < P; ++j) part[j] += sign[k + j] * w[k + j];
      double sum = 0;
      for (unsigned j = 0; j < P; ++j) sum += part[j];
      // The table covers the low bits, this parity the base's high bits. For z_mask 33, R 32 and
      // index 33, base 32 gives -1 and table entry 1 gives -1: together +1, the even parity of 33
      // & 33.
      acc[t] += std::popcount(i0 & g.terms[t].z_mask) & 1 ? -sum : sum;
    }
  }
}

}  // namespace

// The plan keeps a pointer to g, so the group must outlive it.
PauliSweepPlan MakeSweepPlan(const PauliGroup& g, unsigned num_qubits) {
  PauliSweepPlan plan{&g, 0, 0, {}, 0};
  if (g.x_mask) plan.high_bit = 63 - std::countl_zero(g.x_mask);
  // A run must not cross high_bit, or it would contain its own partners; without X it must only
  // fit the state. For x_mask 4, high_bit is 2 and runs have 4 indices, each with its partner 4
  // above.
  plan.run_bits = std::min(kPauliRunBits, g.x_mask ? plan.high_bit : num_qubits);
  const unsigned runs = 1u << plan.run_bits;
  plan.signs.resize(g.terms.size() * runs);
  for (std::size_t t = 0; t < g.terms.size(); ++t)
    for (unsigned k = 0; k < runs; ++k)
      plan.signs[t * runs + k] = std::popcount(k & g.terms[t].z_mask) & 1 ? -1.0 : 1.0;
  plan.items = (index_t{1} << num_qubits) >> (g.x_mask ? 1 : 0);
  return plan;
}

template <typename FP>
void PauliSweep(const FP* v, const PauliSweepPlan& plan, index_t begin, index_t end, double* acc) {
  switch (plan.run_bits) {
    case 0: SweepRuns<0>(v, plan, begin, end, acc); break;
    case 1: SweepRuns<1>(v, plan, begin, end, acc); break;
    case 2: SweepRuns<2>(v, plan, begin, end, acc); break;
    case 3: SweepRuns<3>(v, plan, begin, end, acc); break;
    case 4: SweepRuns<4>(v, plan, begin, end, acc); break;
    default: SweepRuns<kPauliRunBits>(v, plan, begin, end, acc); break;
  }
}

template void PauliSweep(const double*, const PauliSweepPlan&, index_t, index_t, double*);
template void PauliSweep(const float*, const PauliSweepPlan&, index_t, index_t, double*);

// Built for the baseline instruction set only: no fused multiply-add, so the values are the same on
// every machine.
template <typename FP>
void ZOnesBlock(const FP* v, unsigned num_qubits, index_t begin, index_t end, double* acc) {
  constexpr unsigned kBlockBits = std::countr_zero(static_cast<std::uint64_t>(kReduceBlock));
  static_assert((kReduceBlock & (kReduceBlock - 1)) == 0, "blocks of a power of two");
  const unsigned low = std::min(num_qubits, kBlockBits);
  double probs[kReduceBlock];
  double total = 0;
  const index_t len = end - begin;
  for (index_t i = 0; i < len; ++i) {
    double re = double(v[2 * (begin + i)]), im = double(v[2 * (begin + i) + 1]);
    probs[i] = re * re + im * im;
    total += probs[i];
  }
  // begin is a multiple of the block size, so for these qubits bit q of the offset i equals bit q
  // of the full index.
  for (unsigned q = 0; q < low; ++q) {
    double ones = 0;
    for (index_t i = 0; i < len; ++i) ones += ((i >> q) & 1) ? probs[i] : 0.0;
    acc[q] += ones;
  }
  for (unsigned q = low; q < num_qubits; ++q)
    if ((begin >> q) & 1) acc[q] += total;
  acc[num_qubits] += total;
}

template void ZOnesBlock(const double*, unsigned, index_t, index_t, double*);
template void ZOnesBlock(const float*, unsigned, index_t, index_t, double*);

// Groups keep the order of first appearance, and repeated terms stay separate entries. X and Y on
// one qubit share a group, since they differ only in z_mask.
std::vector<PauliGroup> GroupByX(const PauliSum& sum) {
  std::vector<PauliGroup> groups;
  for (const PauliTerm& t : sum) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const PauliGroup& g) { return g.x_mask == t.x_mask; });
    if (it == groups.end()) groups.push_back(PauliGroup{t.x_mask, {t}});
    else it->terms.push_back(t);
  }
  return groups;
}

}  // namespace detail
}  // namespace engine
