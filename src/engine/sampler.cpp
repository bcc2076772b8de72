#include "engine/sampler.h"

namespace engine {
namespace detail {

std::vector<double> SortedUniforms(std::uint64_t shots, double scale, Generator& rng) {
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

namespace {

// log(k!) less its Stirling approximation (k + 1/2) log(k + 1) - (k + 1) + log(2 pi) / 2.
double StirlingTail(std::uint64_t k) {
  static constexpr double kSmall[10] = {0.081061466795327258, 0.041340695955409294, 0.027677925684998339,
                                        0.020790672103765093, 0.016644691189821192, 0.013876128823070748,
                                        0.011896709945891770, 0.010411265261972096, 0.0092554621827127329,
                                        0.0083305634333628713};
  if (k < 10) return kSmall[k];
  const double r = 1.0 / double(k + 1), rr = r * r;
  return (1.0 / 12 - (1.0 / 360 - rr / 1260) * rr) * r;
}

// Inversion from 0 up, for means below 10 (p <= 1/2): about n p + 1 steps. A
// walk past the far tail (probability below 1e-20) starts again.
std::uint64_t BinomialInversion(Generator& rng, std::uint64_t n, double p) {
  const double q = 1 - p, ratio = p / q;
  const double start = std::exp(double(n) * std::log1p(-p));
  const double mean = double(n) * p;
  const std::uint64_t bound = std::min<double>(double(n), mean + 10 * std::sqrt(mean * q + 1));
  for (;;) {
    double u = OpenUniform(rng), mass = start;
    std::uint64_t k = 0;
    while (u > mass && k < bound) {
      u -= mass;
      ++k;
      mass *= ratio * double(n - k + 1) / double(k);
    }
    if (u <= mass) return k;
  }
}

// Transformed rejection with decomposition (Hoermann 1993), for means of 10 and
// more (p <= 1/2): a few uniforms per draw, exact acceptance.
std::uint64_t BinomialRejection(Generator& rng, std::uint64_t n, double p) {
  const double q = 1 - p, dn = double(n);
  const double npq = dn * p * q, spq = std::sqrt(npq);
  const double b = 1.15 + 2.53 * spq;
  const double a = -0.0873 + 0.0248 * b + 0.01 * p;
  const double c = dn * p + 0.5;
  const double alpha = (2.83 + 5.1 / b) * spq;
  const double v_r = 0.92 - 4.2 / b;
  const double r = p / q, nr = (dn + 1) * r;
  const auto m = std::uint64_t(std::floor((dn + 1) * p));
  for (;;) {
    double v = OpenUniform(rng), u;
    if (v <= 0.86 * v_r) {  // inside the hat's central box: accepted at once
      u = v / v_r - 0.43;
      return std::uint64_t(std::floor((2 * a / (0.5 - std::abs(u)) + b) * u + c));
    }
    if (v >= v_r) {
      u = OpenUniform(rng) - 0.5;
    } else {
      u = v / v_r - 0.93;
      u = std::copysign(0.5, u) - u;
      v = OpenUniform(rng) * v_r;
    }
    const double us = 0.5 - std::abs(u);
    const double kf = std::floor((2 * a / us + b) * u + c);
    if (kf < 0 || kf > dn) continue;
    const auto k = std::uint64_t(kf);
    v = v * alpha / (a / (us * us) + b);
    const std::uint64_t km = k > m ? k - m : m - k;
    if (km <= 15) {  // the ratio f(k) / f(m) by its recurrence
      double f = 1;
      if (m < k)
        for (std::uint64_t i = m + 1; i <= k; ++i) f *= nr / double(i) - r;
      else
        for (std::uint64_t i = k + 1; i <= m; ++i) v *= nr / double(i) - r;
      if (v <= f) return k;
      continue;
    }
    v = std::log(v);
    const double dkm = double(km);
    const double rho = (dkm / npq) * (((dkm / 3 + 0.625) * dkm + 1.0 / 6) / npq + 0.5);
    const double t = -dkm * dkm / (2 * npq);
    if (v < t - rho) return k;
    if (v > t + rho) continue;
    const double nm = dn - double(m) + 1, nk = dn - double(k) + 1;
    const double h = (double(m) + 0.5) * std::log((double(m) + 1) / (r * nm)) + StirlingTail(m) + StirlingTail(n - m);
    if (v <= h + (dn + 1) * std::log(nm / nk) + (double(k) + 0.5) * std::log(nk * r / (double(k) + 1)) -
                 StirlingTail(k) - StirlingTail(n - k))
      return k;
  }
}

}  // namespace

std::uint64_t Binomial(Generator& rng, std::uint64_t n, double p) {
  if (n == 0 || !(p > 0)) return 0;
  if (p >= 1) return n;
  if (p > 0.5) return n - Binomial(rng, n, 1 - p);
  return double(n) * p < 10 ? BinomialInversion(rng, n, p) : BinomialRejection(rng, n, p);
}

}  // namespace detail

std::vector<index_t> ShotsFromCounts(const Counts& counts, std::uint64_t seed) {
  std::vector<index_t> shots;
  for (const auto& [index, n] : counts) shots.insert(shots.end(), n, index);
  detail::Generator rng(seed);
  for (std::size_t i = shots.size(); i > 1; --i) {
    // Multiply-shift gives an index below i without modulo bias worth noting.
    std::size_t j = std::size_t((static_cast<unsigned __int128>(rng()) * i) >> 64);
    std::swap(shots[i - 1], shots[j]);
  }
  return shots;
}

}  // namespace engine
