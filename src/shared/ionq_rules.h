// IonQ native-gate rules: the one table of GPI, GPI2 and MS sequences that the
// IonQ compilers (circuit-model and gate-dictionary) emit. Pure data, no host
// objects.
//
// Native gates, phases in radians (IonQ's turns times 2*pi):
//   GPI(p)  = [[0, e^-ip], [e^ip, 0]]
//   GPI2(p) = [[1, -i e^-ip], [-i e^ip, 1]] / sqrt(2)
//   MS(0, 0) with theta pi/4 (IonQ's 0.25 turns): the fully entangling
//     exp(-i pi/4 X X).
// Every rule equals its gate up to a global phase, steps in circuit order
// (first step applied first); tests/shared/test_ionq_rules.py checks each one
// against cirq-ionq's unitaries.
//
// Gates without a native sequence of their own (SWAP, CCX, CSWAP) are written
// as standard gates (H, CNOT, T, T^dagger) with rules here; the same standard
// forms serve IonQ's abstract gate set, which cirq-ionq cannot serialize CZ,
// CCX or CSWAP into.
#pragma once
#include <numbers>
#include <span>

namespace shared::ionq {

inline constexpr double kMsTheta = std::numbers::pi / 4;  // fully entangling

enum class Native : unsigned char { GPI, GPI2, MS };

// One native gate of a rule. `wire` indexes the source gate's qubits in their
// listed order (0 is the control of CNOT and CZ); MS acts on wires (0, 1) with
// phases 0, 0 and theta pi/4. Its phase is theta_scale * theta + offset, theta
// being the source rotation's angle (0 for fixed gates).
struct Step {
  Native kind;
  unsigned char wire;
  double theta_scale;
  double offset;
};
using Rule = std::span<const Step>;

inline constexpr Step kH[] = {{Native::GPI2, 0, 0, std::numbers::pi / 2}, {Native::GPI, 0, 0, 0}};
inline constexpr Step kX[] = {{Native::GPI, 0, 0, 0}};
inline constexpr Step kY[] = {{Native::GPI, 0, 0, std::numbers::pi / 2}};
// GPI(b) after GPI(a) is RZ(2(b - a)) up to phase: Z, S, T and RZ are such pairs
inline constexpr Step kZ[] = {{Native::GPI, 0, 0, 0}, {Native::GPI, 0, 0, std::numbers::pi / 2}};
inline constexpr Step kS[] = {{Native::GPI, 0, 0, 0}, {Native::GPI, 0, 0, std::numbers::pi / 4}};
inline constexpr Step kT[] = {{Native::GPI, 0, 0, 0}, {Native::GPI, 0, 0, std::numbers::pi / 8}};
inline constexpr Step kTdg[] = {{Native::GPI, 0, 0, 0}, {Native::GPI, 0, 0, -std::numbers::pi / 8}};
inline constexpr Step kRZ[] = {{Native::GPI, 0, 0, 0}, {Native::GPI, 0, 0.5, 0}};
// RX(t) = RZ(pi/2) RY(-t) RZ(-pi/2) and RY(t) = RZ(pi) RY(-t) RZ(-pi), each as GPI2 . GPI . GPI2
inline constexpr Step kRX[] = {{Native::GPI2, 0, 0, std::numbers::pi / 2}, {Native::GPI, 0, 0.5, -std::numbers::pi / 2},
                              {Native::GPI2, 0, 0, std::numbers::pi / 2}};
inline constexpr Step kRY[] = {{Native::GPI2, 0, 0, std::numbers::pi}, {Native::GPI, 0, 0.5, 0},
                              {Native::GPI2, 0, 0, std::numbers::pi}};
// RY(pi/2) on c; MS; RX(-pi/2) on c and t; RY(-pi/2) on c
inline constexpr Step kCNOT[] = {{Native::GPI2, 0, 0, std::numbers::pi / 2}, {Native::MS, 0, 0, 0},
                                 {Native::GPI2, 0, 0, std::numbers::pi},     {Native::GPI2, 1, 0, std::numbers::pi},
                                 {Native::GPI2, 0, 0, -std::numbers::pi / 2}};
inline constexpr Step kCZ[] = {{Native::GPI2, 0, 0, std::numbers::pi / 2},  {Native::GPI2, 1, 0, std::numbers::pi / 2},
                               {Native::MS, 0, 0, 0},                       {Native::GPI2, 0, 0, std::numbers::pi},
                               {Native::GPI2, 0, 0, -std::numbers::pi / 2}, {Native::GPI2, 1, 0, std::numbers::pi},
                               {Native::GPI2, 1, 0, -std::numbers::pi / 2}};

inline double phase_of(const Step& s, double theta) {
  return s.theta_scale == 0 ? s.offset : s.theta_scale * theta + s.offset;
}

// ---------------------------------------------------------------- the service's units
// The rules hold radians; IonQ's service (and cirq-ionq's gates) read a native phase in turns and
// the MS angle in half turns, so theta pi/4, the fully entangling one, is its 0.25.
inline constexpr double phase_in_turns(double radians) { return radians / (2 * std::numbers::pi); }
inline constexpr double ms_angle_in_turns(double theta) { return theta / std::numbers::pi; }

// ---------------------------------------------------------------- standard forms

enum class Standard : unsigned char { H, CNOT, T, Tdg };

// One standard gate on wires of the source gate; `b` is the CNOT's target.
struct StandardStep {
  Standard kind;
  unsigned char a;
  unsigned char b;
};
using Decomposition = std::span<const StandardStep>;

inline constexpr Rule native_rule(Standard kind) {
  switch (kind) {
    case Standard::H: return kH;
    case Standard::CNOT: return kCNOT;
    case Standard::T: return kT;
    case Standard::Tdg: return kTdg;
  }
  return {};
}

inline constexpr StandardStep kCZStandard[] = {{Standard::H, 1, 0}, {Standard::CNOT, 0, 1}, {Standard::H, 1, 0}};
inline constexpr StandardStep kSWAPStandard[] = {{Standard::CNOT, 0, 1}, {Standard::CNOT, 1, 0}, {Standard::CNOT, 0, 1}};
// CCX(c1, c2, t) with six CNOTs and seven T gates
inline constexpr StandardStep kCCXStandard[] = {
    {Standard::H, 2, 0},   {Standard::CNOT, 1, 2}, {Standard::Tdg, 2, 0}, {Standard::CNOT, 0, 2},
    {Standard::T, 2, 0},   {Standard::CNOT, 1, 2}, {Standard::Tdg, 2, 0}, {Standard::CNOT, 0, 2},
    {Standard::T, 1, 0},   {Standard::T, 2, 0},    {Standard::H, 2, 0},   {Standard::CNOT, 0, 1},
    {Standard::T, 0, 0},   {Standard::Tdg, 1, 0},  {Standard::CNOT, 0, 1}};
// CSWAP(c, a, b) = CNOT(b, a) CCX(c, a, b) CNOT(b, a)
inline constexpr StandardStep kCSWAPStandard[] = {
    {Standard::CNOT, 2, 1}, {Standard::H, 2, 0},    {Standard::CNOT, 1, 2}, {Standard::Tdg, 2, 0},
    {Standard::CNOT, 0, 2}, {Standard::T, 2, 0},    {Standard::CNOT, 1, 2}, {Standard::Tdg, 2, 0},
    {Standard::CNOT, 0, 2}, {Standard::T, 1, 0},    {Standard::T, 2, 0},    {Standard::H, 2, 0},
    {Standard::CNOT, 0, 1}, {Standard::T, 0, 0},    {Standard::Tdg, 1, 0},  {Standard::CNOT, 0, 1},
    {Standard::CNOT, 2, 1}};

}  // namespace shared::ionq
