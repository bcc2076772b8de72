// Sampling measurement outcomes from seeded generators (splitmix64).
//
// Counts are drawn as one multinomial by successive binomial draws: the shots
// are split over the fixed blocks of BlockPartials by block weight, then each
// block splits its shots over its outcomes the same way, in time proportional
// to the outcomes, not the shots. A block holding few shots for its outcomes
// draws them as sorted uniforms matched against its running sum instead. Each
// block draws from its own generator, so the counts depend only on the seed,
// never on the thread count.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/buffer.h"
#include "engine/parallel.h"

namespace engine {

// (outcome index, count) in ascending index order, outcomes that occurred.
using Counts = std::vector<std::pair<index_t, std::uint64_t>>;

namespace detail {

// splitmix64: a 64-bit state and no setup, so each reduction block can draw from
// a generator of its own at no cost.
class Generator {
 public:
  using result_type = std::uint64_t;
  explicit Generator(std::uint64_t seed) : state_(seed) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// The generator of reduction block `block` of a draw seeded with `seed`: its
// start is a hash of both, so the blocks' streams never meet in practice.
inline Generator BlockGenerator(std::uint64_t seed, index_t block) {
  Generator mix(seed ^ (0xD1B54A32D192ED03ULL * (std::uint64_t(block) + 1)));
  return Generator(mix());
}

// Uniform in (0, 1) from 53 random bits; fixed here so a seed means the same
// draws with any standard library.
inline double OpenUniform(Generator& rng) { return (double(rng() >> 11) + 0.5) * 0x1.0p-53; }

// `shots` values sorted ascending, uniform in [0, scale).
std::vector<double> SortedUniforms(std::uint64_t shots, double scale, Generator& rng);

// A binomial(n, p) draw, exact (inversion for small means, transformed
// rejection above), with the same draws for a seed with any standard library.
std::uint64_t Binomial(Generator& rng, std::uint64_t n, double p);

// Below this many shots per outcome a block draws sorted uniforms (a logarithm
// per shot) rather than a binomial per outcome.
inline constexpr std::uint64_t kShotsPerOutcomeForBinomials = 2;

// The first outcome from i on (end for none) whose running sum `sum` passes
// `next`, updating the sum and the last outcome of positive weight. Out of
// line: inlined, the compiler keeps the sum in memory for the caller's calls,
// a store and a load in every step of the sweep.
template <typename Weight>
[[gnu::noinline]] index_t RunPast(Weight& weight, index_t i, index_t end, double next, double& sum,
                                  index_t& last_positive) {
  double c = sum;
  index_t positive = last_positive;
  for (; i < end; ++i) {
    const double w = weight(i);
    if (w <= 0) continue;
    positive = i;
    c += w;
    if (next < c) break;
  }
  sum = c;
  last_positive = positive;
  return i;
}

// Splits `shots` over [begin, end) by weight(i), the weights summing to
// `total`: one binomial draw per positive weight, of the shots not yet placed,
// in ascending order, with take(i, n) for each n drawn (0 included). Returns
// the shots rounding left unplaced, for `last_positive`, the last positive
// weight seen (unchanged when there is none).
template <typename Weight, typename Take>
std::uint64_t SplitByBinomials(Weight& weight, index_t begin, index_t end, double total, std::uint64_t shots,
                               Generator& rng, index_t& last_positive, Take&& take) {
  double rest = total;
  for (index_t i = begin; i < end && shots > 0; ++i) {
    const double w = weight(i);
    if (w <= 0) continue;
    last_positive = i;
    const double p = w / rest;
    const std::uint64_t n = p >= 1 ? shots : Binomial(rng, shots, p);
    rest -= w;
    shots -= n;
    take(i, n);
  }
  return shots;
}

// Splits `shots` over the outcomes [begin, end) of weight(i), whose weights sum
// to `total`, appending the outcomes drawn to `out` in ascending order.
template <typename Weight>
void SampleBlock(Weight& weight, index_t begin, index_t end, double total, std::uint64_t shots,
                 Generator& rng, Counts& out) {
  index_t last_positive = begin;
  if (shots >= kShotsPerOutcomeForBinomials * std::uint64_t(end - begin)) {
    shots = SplitByBinomials(weight, begin, end, total, shots, rng, last_positive, [&](index_t i, std::uint64_t n) {
      if (n) out.emplace_back(i, n);
    });
  } else {
    std::vector<double> u = SortedUniforms(shots, total, rng);
    auto lo = u.begin();
    double c = 0;
    for (index_t i = begin; lo != u.end(); ++i) {
      i = RunPast(weight, i, end, *lo, c, last_positive);
      if (i == end) break;
      std::uint64_t n = 0;
      while (lo != u.end() && *lo < c) ++lo, ++n;
      out.emplace_back(i, n);
    }
    shots = std::uint64_t(u.end() - lo);
  }
  // Rounding can leave the last draws just past the running sum.
  if (shots) {
    if (!out.empty() && out.back().first == last_positive) out.back().second += shots;
    else out.emplace_back(last_positive, shots);
  }
}

}  // namespace detail

// Draws `shots` outcomes i in [0, size) with probability weight(i) / sum.
// Throws std::invalid_argument when the weights do not sum to a positive
// finite number.
template <typename For, typename Weight>
Counts SampleWeights(const For& pf, index_t size, Weight&& weight, std::uint64_t shots, std::uint64_t seed) {
  std::vector<double> partial = BlockPartials(pf, size, 1, [&](index_t b, index_t e, double* acc) {
    double c = 0;
    for (index_t i = b; i < e; ++i) c += weight(i);
    acc[0] = c;
  });
  double total = 0;
  for (double w : partial) total += w;
  if (!(total > 0) || !std::isfinite(total)) throw std::invalid_argument("probabilities must sum to a positive number");
  if (shots == 0) return {};

  // The shots of each block, then each block's outcomes.
  const std::size_t blocks = partial.size();
  std::vector<std::uint64_t> in_block(blocks, 0);
  detail::Generator rng(seed);
  auto block_weight = [&](index_t b) { return partial[b]; };
  index_t last_positive = 0;
  const std::uint64_t left = detail::SplitByBinomials(block_weight, 0, index_t(blocks), total, shots, rng,
                                                      last_positive, [&](index_t b, std::uint64_t n) { in_block[b] = n; });
  in_block[last_positive] += left;

  std::vector<Counts> found(blocks);
  pf.Run(size, blocks, 1, [&](index_t b0, index_t b1) {
    for (index_t b = b0; b < b1; ++b) {
      if (in_block[b] == 0) continue;
      detail::Generator block_rng = blocks == 1 ? rng : detail::BlockGenerator(seed, b);
      detail::SampleBlock(weight, b * kReduceBlock, std::min(size, (b + 1) * kReduceBlock), partial[b], in_block[b],
                          block_rng, found[b]);
    }
  });
  if (blocks == 1) return std::move(found[0]);
  Counts counts;
  for (Counts& c : found) counts.insert(counts.end(), c.begin(), c.end());
  return counts;
}

inline constexpr const char* kNonFiniteState =
    "cannot sample a state whose amplitudes are not all finite (NaN or infinity)";

// Measures every qubit of s `shots` times (s need not be normalised). Throws
// std::invalid_argument (kNonFiniteState) for a state holding NaN or an infinity:
// any counts drawn from it would be made up.
template <typename For, typename FP>
Counts SampleCounts(const For& pf, const StateVector<FP>& s, std::uint64_t shots, std::uint64_t seed) {
  const FP* v = s.raw();
  try {
    return SampleWeights(pf, s.size(), [v](index_t i) {
      return double(v[2 * i]) * v[2 * i] + double(v[2 * i + 1]) * v[2 * i + 1];
    }, shots, seed);
  } catch (const std::invalid_argument&) {
    // looked for only once the weights failed, so a sound state pays nothing
    if (!std::all_of(v, v + 2 * s.size(), [](FP x) { return std::isfinite(x); }))
      throw std::invalid_argument(kNonFiniteState);
    throw;
  }
}

// Samples outcomes of a probability vector p[0 .. size).
template <typename For>
Counts SampleProbabilities(const For& pf, const double* p, index_t size, std::uint64_t shots, std::uint64_t seed) {
  return SampleWeights(pf, size, [p](index_t i) { return p[i]; }, shots, seed);
}

// The individual shots behind `counts`, in a random order drawn from `seed`
// (for per-shot memory; counts alone need no order).
std::vector<index_t> ShotsFromCounts(const Counts& counts, std::uint64_t seed);

}  // namespace engine
