/*
 * The overlaps with psi are computed first and reused for every matrix entry.
 */
#include "engine/fisher.h"

#include <complex>

#include "engine/parallel.h"
#include "engine/statespace.h"

namespace engine {

void FisherInformation(const StateVector<double>& psi, const std::vector<StateVector<double>>& derivatives,
                       double* out) {
  const std::size_t n = derivatives.size();
  StateSpace<ParallelFor<>> space;
  std::vector<std::complex<double>> overlap(n);  // <d_i|psi>
  for (std::size_t i = 0; i < n; ++i) overlap[i] = space.InnerProduct(derivatives[i], psi);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) {
      const std::complex<double> g = space.InnerProduct(derivatives[i], derivatives[j]);
      // conj(overlap[j]) is <psi|d_j>. Swapping i and j conjugates both terms, which leaves the
      // real part unchanged, so one value fills both entries.
      out[i * n + j] = out[j * n + i] = 4.0 * (g - overlap[i] * std::conj(overlap[j])).real();
    }
}

}  // namespace engine
