// Parameter-shift rules: the derivative, with respect to one gate angle, of anything linear in a
// circuit's final density matrix (counts, probabilities, expectation values), from runs of the
// circuit with that angle shifted.
//
// In one angle a of one gate the density matrix is a trigonometric polynomial
// sum_{|k| <= R} c_k e^{i k w a}; the equidistant rule of 2R runs gives its derivative exactly:
//   f'(a) = sum_{mu = 1..R} c_mu (f(a + s_mu) - f(a - s_mu)),
//   s_mu = (2mu - 1) pi / (2 R w),   c_mu = w (-1)^(mu - 1) / (4 R sin^2((2mu - 1) pi / (4R))).
// R = 1, w = 1 is the familiar (f(a + pi/2) - f(a - pi/2)) / 2.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/gates.h"

namespace engine {

// Angle `slot` of a named kind, from the table of kinds (gates.h, which says why each is what it is).
inline AngleSpectrum SpectrumOf(GateKind kind, unsigned slot) { return InfoOf(kind).spectra.at(slot); }

struct Shift {
  double shift;
  double coefficient;  // of f(a + shift) - f(a - shift)
};

// The rule of the spectrum {0, +-1} (RX, RY, RZ, PHASE): ShiftRule({1, 1}) as a constant, for the
// callers whose gates all have it.
inline constexpr Shift kStandardShift{std::numbers::pi / 2, 0.5};

inline std::vector<Shift> ShiftRule(AngleSpectrum spectrum) {
  std::vector<Shift> out;
  const double r = spectrum.max, w = spectrum.base;
  for (unsigned mu = 1; mu <= spectrum.max; ++mu) {
    const double x = (2.0 * mu - 1.0) * std::numbers::pi / (2.0 * r);
    const double half = std::sin(x / 2.0);
    out.push_back({x / w, (mu % 2 ? w : -w) / (4.0 * r * half * half)});
  }
  return out;
}

}  // namespace engine
