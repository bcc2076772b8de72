// State preparation: the RY, RZ and CNOT gates that take |0...0> on k wires to
// given amplitudes, up to a global phase, by uniformly controlled rotations.
//
//   Wire 0 is the MOST significant bit of an amplitude's index (the order in
//   which bitstrings are read), so amplitudes[b] belongs to the basis state
//   whose wire w is bit (k - 1 - w) of b.
//
// Magnitudes come from one uniformly controlled RY per wire, top down; phases
// from one uniformly controlled RZ per wire. Real amplitudes take their signs
// in the last RY and need no RZ. Rotations of angle 0 are left out, and the
// CNOTs between two rotations that remain collapse to their parity.
#pragma once

#include <complex>
#include <vector>

namespace engine {

struct PrepGate {
  enum Kind : unsigned char { kRY, kRZ, kCNOT };
  Kind kind;
  unsigned wire;     // the rotated wire, or the CNOT's control
  unsigned target;   // the CNOT's target (unused for rotations)
  double angle;      // the rotation angle (unused for CNOT)
};

// The gates in time order. `amplitudes` holds 2^k values with a non-zero norm;
// they need not be normalised.
std::vector<PrepGate> PrepareState(const std::complex<double>* amplitudes, unsigned k);

}  // namespace engine
