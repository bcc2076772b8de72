#include "engine/sampler.h"

namespace engine {
namespace detail {

std::vector<double> SortedUniforms(std::uint64_t shots, double scale, std::mt19937_64& rng) {
  // The partial sums of shots + 1 exponential variables, divided by the full
  // sum, are distributed as sorted uniforms.
  std::vector<double> u(shots);
  double sum = 0;
  for (std::uint64_t k = 0; k < shots; ++k) {
    sum += -std::log(OpenUniform(rng));
    u[k] = sum;
  }
  sum += -std::log(OpenUniform(rng));
  const double f = scale / sum;
  for (double& x : u) x *= f;
  return u;
}

}  // namespace detail

std::vector<index_t> ShotsFromCounts(const Counts& counts, std::uint64_t seed) {
  std::vector<index_t> shots;
  for (const auto& [index, n] : counts) shots.insert(shots.end(), n, index);
  std::mt19937_64 rng(seed);
  for (std::size_t i = shots.size(); i > 1; --i) {
    // Multiply-shift gives an index below i without modulo bias worth noting.
    std::size_t j = std::size_t((static_cast<unsigned __int128>(rng()) * i) >> 64);
    std::swap(shots[i - 1], shots[j]);
  }
  return shots;
}

}  // namespace engine
