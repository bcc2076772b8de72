// The refusals every road that builds or runs a circuit shares, one text each:
// the circuit model, the engine's lowering and every backend raise them, filled
// by kv::sformat where they meet the host. Plain text, so the engine itself can
// use them too.
#pragma once

namespace engine {

// How every road that runs a circuit refuses an angle that is NaN or an infinity: the gate's
// index in the circuit, its kind, the parameter's key (repr) and the value. The engine would
// run it and give states of NaN.
inline constexpr const char* kNonFiniteAngle =
    "Gate {} ({}) has the non-finite {} {}: rotation angles must be finite numbers";

// How the circuit model and every backend refuse a qubit outside [0, n_qubits): the qubit count,
// then the qubit.
inline constexpr const char* kQubitOutOfRange = "Qubit indices must be in range [0, {}), got {}";

// How the circuit model and the IonQ JSON compiler refuse a gate that names one qubit twice: the
// qubit.
inline constexpr const char* kRepeatedQubit =
    "Qubit {} is given more than once: the qubits of a gate (targets and controls) must be distinct";

// How a backend refuses a Parameter record left symbolic in a circuit it is to run.
inline constexpr const char* kSymbolicParameter =
    "Parameter '{}' is symbolic; bind a value to it before running the circuit";

// A gate kind a conversion has no counterpart for, named as the circuit names it.
inline constexpr const char* kUnsupportedGate = "Unsupported gate type: {}";

}  // namespace engine
