// Sampling measurement outcomes from a seeded generator (std::mt19937_64).
//
// Shots are drawn as sorted uniforms (normalised sums of exponential
// spacings, O(shots)) and matched against the cumulative probabilities in one
// sweep, block-parallel with the fixed blocking of BlockPartials; the counts
// therefore depend only on the seed, never on the thread count.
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

// Uniform in (0, 1) from 53 random bits; fixed here so a seed means the same
// draws with any standard library.
inline double OpenUniform(std::mt19937_64& rng) { return (double(rng() >> 11) + 0.5) * 0x1.0p-53; }

// `shots` values sorted ascending, uniform in [0, scale).
std::vector<double> SortedUniforms(std::uint64_t shots, double scale, std::mt19937_64& rng);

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
  std::vector<double> prefix(partial.size() + 1, 0.0);
  for (std::size_t b = 0; b < partial.size(); ++b) prefix[b + 1] = prefix[b] + partial[b];
  const double total = prefix.back();
  if (!(total > 0) || !std::isfinite(total)) throw std::invalid_argument("probabilities must sum to a positive number");
  if (shots == 0) return {};

  std::mt19937_64 rng(seed);
  std::vector<double> u = detail::SortedUniforms(shots, total, rng);
  const std::size_t blocks = partial.size();
  std::vector<Counts> found(blocks);
  pf.Run(size, blocks, 1, [&](index_t b0, index_t b1) {
    for (index_t b = b0; b < b1; ++b) {
      auto lo = std::lower_bound(u.begin(), u.end(), prefix[b]);
      auto hi = b + 1 == blocks ? u.end() : std::lower_bound(lo, u.end(), prefix[b + 1]);
      if (lo == hi) continue;
      Counts& out = found[b];
      double c = 0;
      index_t last_positive = b * kReduceBlock;
      for (index_t i = b * kReduceBlock, e = std::min(size, (b + 1) * kReduceBlock); i < e && lo != hi; ++i) {
        double w = weight(i);
        if (w <= 0) continue;
        last_positive = i;
        c += w;
        std::uint64_t n = 0;
        while (lo != hi && *lo - prefix[b] < c) ++lo, ++n;
        if (n) out.emplace_back(i, n);
      }
      // Rounding can leave the top draws just past the block's running sum.
      if (lo != hi) {
        std::uint64_t n = std::uint64_t(hi - lo);
        if (!out.empty() && out.back().first == last_positive) out.back().second += n;
        else out.emplace_back(last_positive, n);
      }
    }
  });
  Counts counts;
  for (Counts& c : found) counts.insert(counts.end(), c.begin(), c.end());
  return counts;
}

// Measures every qubit of s `shots` times (s need not be normalised).
template <typename For, typename FP>
Counts SampleCounts(const For& pf, const StateVector<FP>& s, std::uint64_t shots, std::uint64_t seed) {
  const FP* v = s.raw();
  return SampleWeights(pf, s.size(), [v](index_t i) {
    return double(v[2 * i]) * v[2 * i] + double(v[2 * i + 1]) * v[2 * i + 1];
  }, shots, seed);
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
