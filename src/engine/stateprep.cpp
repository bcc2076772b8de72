#include "engine/stateprep.h"

#include <cmath>
#include <cstdint>

namespace engine {

namespace {

using Index = std::uint64_t;

Index Gray(Index i) { return i ^ (i >> 1); }

// In place: v[g] becomes sum over c of (-1)^popcount(c & g) * v[c].
void Walsh(std::vector<double>& v) {
  const Index size = v.size();
  for (Index h = 1; h < size; h <<= 1)
    for (Index i = 0; i < size; i += 2 * h)
      for (Index j = i; j < i + h; ++j) {
        const double a = v[j], b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
}

// The CNOTs onto `target` from each control whose bit is set in `mask`; bit j of a
// control pattern is wire (m - 1 - j), since wire 0 is the most significant.
void Flip(std::vector<PrepGate>& out, Index mask, unsigned m, unsigned target) {
  for (unsigned j = 0; j < m; ++j)
    if ((mask >> j) & 1) out.push_back({PrepGate::kCNOT, m - 1 - j, target, 0.0});
}

// sum over c of |c><c| (x) R(alpha[c]) on wire `target` = m, controlled by wires 0..m-1.
// Written as rotations theta_i interleaved with CNOTs along a Gray-code cycle: the X
// a CNOT puts on the target flips the sign of each later rotation, so pattern c
// sees sum_i (-1)^popcount(c & gray(i)) theta_i, which the Walsh transform inverts.
void Uniform(std::vector<PrepGate>& out, PrepGate::Kind kind, std::vector<double> alpha, unsigned m) {
  bool any = false;
  for (double a : alpha) any = any || a != 0.0;
  if (!any) return;
  Walsh(alpha);
  const Index size = alpha.size();
  const double scale = 1.0 / static_cast<double>(size);
  Index applied = 0;  // the control bits whose CNOTs have been applied since the cycle began, by parity
  for (Index i = 0; i < size; ++i) {
    const double theta = alpha[Gray(i)] * scale;
    if (theta == 0.0) continue;
    Flip(out, applied ^ Gray(i), m, m);
    applied = Gray(i);
    out.push_back({kind, m, 0, theta});
  }
  Flip(out, applied, m, m);  // the cycle closes: every X on the target is undone
}

}  // namespace

std::vector<PrepGate> PrepareState(const std::complex<double>* amplitudes, unsigned k) {
  std::vector<PrepGate> out;
  if (k == 0) return out;
  const Index size = Index{1} << k;
  bool real = true;
  for (Index b = 0; b < size; ++b) real = real && amplitudes[b].imag() == 0.0;

  // norm[l][c]: the norm of the amplitudes whose first l wires read c
  std::vector<std::vector<double>> norm(k + 1);
  norm[k].resize(size);
  for (Index b = 0; b < size; ++b) norm[k][b] = std::abs(amplitudes[b]);
  for (unsigned l = k; l-- > 0;) {
    norm[l].resize(Index{1} << l);
    for (Index c = 0; c < norm[l].size(); ++c) norm[l][c] = std::hypot(norm[l + 1][2 * c], norm[l + 1][2 * c + 1]);
  }
  for (unsigned l = 0; l < k; ++l) {
    std::vector<double> alpha(Index{1} << l);
    const bool signs = real && l + 1 == k;  // the last split carries each real amplitude's sign
    for (Index c = 0; c < alpha.size(); ++c)
      alpha[c] = signs ? 2.0 * std::atan2(amplitudes[2 * c + 1].real(), amplitudes[2 * c].real())
                       : 2.0 * std::atan2(norm[l + 1][2 * c + 1], norm[l + 1][2 * c]);
    Uniform(out, PrepGate::kRY, std::move(alpha), l);
  }
  if (real) return out;

  // RZ(w) = diag(e^{-iw/2}, e^{iw/2}): each split takes the difference of its halves'
  // mean phases and leaves their mean to the split above; the last mean is global.
  std::vector<double> mean(size);
  for (Index b = 0; b < size; ++b) mean[b] = std::arg(amplitudes[b]);
  for (unsigned l = k; l-- > 0;) {
    std::vector<double> omega(Index{1} << l), up(Index{1} << l);
    for (Index c = 0; c < omega.size(); ++c) {
      omega[c] = mean[2 * c + 1] - mean[2 * c];
      up[c] = 0.5 * (mean[2 * c] + mean[2 * c + 1]);
    }
    Uniform(out, PrepGate::kRZ, std::move(omega), l);
    mean = std::move(up);
  }
  return out;
}

}  // namespace engine
