// The gate set: kinds, their matrices, and the kernel form (GateAction) each
// kind is applied with.
//
// Matrices given to or returned by this header use the listed-qubit order of
// bitorder.h: the first listed qubit is the most significant bit of the
// matrix index. Angles are in radians:
//   RX(t) = exp(-i t X/2)   RY(t) = exp(-i t Y/2)   RZ(t) = exp(-i t Z/2)
//   S = diag(1, i)          T = diag(1, e^{i pi/4})
//   GPI(p)  = [[0, e^{-ip}], [e^{ip}, 0]]
//   GPI2(p) = 1/sqrt2 [[1, -i e^{-ip}], [-i e^{ip}, 1]]
//   MS(p0, p1[, t = pi/4]) on (a, b):
//     [[c, 0, 0, -i e^{-i(p0+p1)} s], [0, c, -i e^{-i(p0-p1)} s, 0],
//      [0, -i e^{i(p0-p1)} s, c, 0], [-i e^{i(p0+p1)} s, 0, 0, c]]
//     with c = cos t, s = sin t; the default t = pi/4 is the fully entangling gate.
//   CNOT(control, target), CZ(a, b), SWAP(a, b), CCX(c1, c2, target),
//   CSWAP(control, a, b).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/types.h"

namespace engine {

using Matrix = std::vector<std::complex<double>>;  // row-major, square

enum class GateKind : std::uint8_t {
  kH, kX, kY, kZ, kS, kT, kRX, kRY, kRZ,
  kCNOT, kCZ, kSWAP, kGPI, kGPI2, kMS, kCCX, kCSWAP,
  kMatrix,  // a dense user matrix on 1..kMaxGateQubits qubits
};

// The kinds the circuit model names (its GateType members, in this order): every kind before
// kMatrix. InfoOf(GateKind(k)) for k below this is the one table of every fact about a kind but its
// matrix (GateMatrix's switch, which has no default arm: -Werror=switch names a kind left out); the
// circuit model, the lowering, the shift rules, the optimisation passes and the circuit writer read it.
inline constexpr unsigned kNamedKindCount = static_cast<unsigned>(GateKind::kMatrix);

inline constexpr unsigned kMaxAngles = 3;

// The frequencies an angle enters the density matrix with: multiples of `base` up to `max` of them
// ({0, 0} for a slot without an angle). The shift rules (shift_rule.h) are built from it.
struct AngleSpectrum {
  unsigned max;
  double base;
  bool operator==(const AngleSpectrum&) const = default;
};

struct GateInfo {
  GateKind kind;           // the row's own kind: the table is checked to be in kind order
  std::string_view name;   // as the circuit model spells the kind ("CNOT", ...)
  unsigned num_qubits;     // 0 for kMatrix (any count)
  unsigned min_params;
  unsigned max_params;
  // Of each of the max_params angles, in the engine's order: the circuit model's `parameters` key
  // it is read from, and its spectrum.
  std::array<const char*, kMaxAngles> keys;
  std::array<AngleSpectrum, kMaxAngles> spectra;
  // The period of every angle in whole turns (2 pi): 2 for RX, RY and RZ, which turn by half their
  // angle; 0 for a kind without angles.
  unsigned period_turns;
};

// Name, qubit count, parameter counts, keys, spectra and period of a kind.
const GateInfo& InfoOf(GateKind kind);

// Whether `rows`, another module's table with a row per named kind (a `kind` member each), has
// exactly one row for each, in kind order: for a static_assert beside the table, so that a kind
// added to the engine's table alone stops the build where a row is missing.
template <class Row, std::size_t N>
constexpr bool RowsFollowKinds(const Row (&rows)[N]) {
  if (N != kNamedKindCount) return false;
  for (std::size_t k = 0; k < N; ++k)
    if (rows[k].kind != static_cast<GateKind>(k)) return false;
  return true;
}

// Throws std::invalid_argument unless a `kind` gate may have `num_qubits`
// qubits and `num_params` parameters (kMatrix: 1..kMaxGateQubits qubits).
void CheckArity(GateKind kind, unsigned num_qubits, unsigned num_params);

// Throws std::invalid_argument unless every qubit of `qubits` and `controls`
// is below `num_qubits` and none repeats.
void CheckQubitIndices(const QubitList& qubits, const QubitList& controls, unsigned num_qubits = 63);

// The kind named `name` ("H", "CNOT", ... exactly as the circuit model spells
// them); empty when there is none.
std::optional<GateKind> KindFromName(std::string_view name);

// The dense matrix of a named kind with its parameters (listed-qubit order).
// Throws std::invalid_argument for kMatrix or a wrong parameter count.
Matrix GateMatrix(GateKind kind, const double* params, unsigned num_params);

// An angle of a `kind` gate moved by whole periods (InfoOf(kind).period_turns) into the range of
// one period about 0, where GateMatrix gives the same matrix, phases included: 4 pi for RX, RY and
// RZ (they turn by half their angle), 2 pi for the phases and theta of GPI, GPI2 and MS. Angles
// already in that range, non-finite ones and those of kinds without angles come back as they are.
// The rest go through the sine and cosine, whose arguments are reduced exactly: a remainder by the
// rounded period would lose every digit of a huge angle. For a library that narrows angles to
// single precision.
double PrincipalAngle(GateKind kind, double angle);

// How a gate reaches the kernels.
enum class ActionType : std::uint8_t {
  kDense,        // data: D x D matrix
  kDiagonal,     // data: D diagonal entries
  kPermutation,  // out[r] = data[r] * in[perm[r]]
};

// The kernel form of a gate on D = 2^targets.size() amplitudes per group.
// Unlike the listed order used elsewhere, targets here are ascending and bit j
// of the local index is targets[j] (little-endian, like amplitude indices),
// which is what the kernels walk. The gate acts where every control qubit is 1.
struct GateAction {
  ActionType type = ActionType::kDense;
  QubitList targets;
  QubitList controls;
  Matrix data;
  std::array<std::uint8_t, 1u << kMaxGateQubits> perm{};

  unsigned num_targets() const { return targets.size(); }
  unsigned dim() const { return 1u << targets.size(); }
  // Every qubit the action touches.
  index_t mask() const { return targets.mask() | controls.mask(); }
};

// Kernel form of a named kind on `qubits` (listed order, as for the matrix),
// acting only where the extra `controls` are all 1.
GateAction MakeAction(GateKind kind, const QubitList& qubits, const QubitList& controls,
                      const double* params, unsigned num_params);

// Kernel form of a dense `matrix` on listed `qubits`; diagonal matrices get
// the diagonal kernel.
GateAction MakeMatrixAction(const QubitList& qubits, const QubitList& controls, Matrix matrix);

// Turns a kDense action into kDiagonal or kPermutation when its matrix has
// that shape, so cheaper kernels apply it.
void Specialise(GateAction& a);

// The same action as a kDense one (the inverse of Specialise).
GateAction Densified(GateAction a);

// The same action with every entry conjugated (for rho -> U rho U^dagger).
GateAction Conjugated(GateAction a);

// The same action with every qubit index raised by `offset` (row qubits of a
// row-major 2^n x 2^n buffer sit at offset n).
GateAction Shifted(GateAction a, unsigned offset);

}  // namespace engine
