// Lowering a circuit-model circuit into the engine's operation list, done
// once per circuit. engine/host/ holds the adapters that read host objects;
// the engine itself stays free of Python, and everything after the lowering
// runs on the native Circuit without the GIL.
#pragma once

#include <pybind11/pytypes.h>

#include <span>
#include <string>
#include <vector>

#include "engine/circuit.h"
#include "engine/refusals.h"
#include "engine/shift_rule.h"

namespace engine {

// Reads `n_qubits` and `gates` of a UnifiedCircuit (or anything shaped like
// one). Each gate's `gate_type` names the kind, `targets` lists every qubit
// (control first for CNOT and CZ; `controls` is not applied), and the
// angles come from `parameters`: "angle" for RX/RY/RZ, "phi" for GPI/GPI2,
// "phi0", "phi1" and "theta" for MS. A Parameter record with a value
// contributes its value. Raises the host's ValueError for an
// unknown kind, a qubit outside [0, n_qubits), a missing angle, a
// parameter without a value or a non-finite angle (kNonFiniteAngle).
Circuit LowerUnifiedCircuit(pybind11::handle circuit);

// One gate of a UnifiedCircuit, read as LowerUnifiedCircuit reads it, as an
// operation on a register of `num_qubits` qubits (with the same refusals; a
// non-finite angle is named as gate 0).
Op LowerUnifiedGate(pybind11::handle gate, unsigned num_qubits);

// As above; a ValueError met while lowering gate `index` is handed to
// `refuse` (inside the handler, the error still pending in `error`), which
// raises the error the caller reports instead, for example one naming the gate.
using GateRefusal = void (*)(std::size_t index, pybind11::handle gate, pybind11::error_already_set& error);
Circuit LowerUnifiedCircuit(pybind11::handle circuit, GateRefusal refuse);

// As LowerUnifiedCircuit, for a backend that runs the circuit as given: a Parameter record
// still symbolic is refused (kSymbolicParameter) even when it holds a value.
Circuit LowerBoundUnifiedCircuit(pybind11::handle circuit);

// The `parameters` keys a circuit-model gate of `kind` takes its angles
// from, in the engine's order (empty for kinds without angles).
std::span<const char* const> UnifiedAngleKeys(GateKind kind);

// The host's ValueError "{kind} gate needs the parameter '{name}'": how every road that runs a
// circuit refuses a parameterised gate whose angle is missing, rather than run a made-up one.
[[noreturn]] void MissingParameter(const std::string& kind, const std::string& name);

// Angle `slot` of operation `op` of the lowered circuit comes from `parameter`.
struct AngleSource {
  std::size_t op;
  unsigned slot;
  pybind11::object parameter;  // the gate's Parameter record
  const char* key = nullptr;   // the gate's `parameters` key it is read from
  AngleSpectrum spectrum{};    // of the gate's kind and slot, for its shift rule
};

// Every angle of a UnifiedCircuit that a Parameter record gives (bound or
// not), indexed as LowerUnifiedCircuit lowers it: one operation per gate, the
// angles in the engine's order. Lets a gradient over the lowered operations
// be gathered by parameter name.
std::vector<AngleSource> ParameterAngles(pybind11::handle circuit);

// ---------------------------------------------------------------- backend-interface circuits

// What a backend-interface gate kind (korvid.backends.brisgane.GateType, read by
// member name) is to the engine.
struct InterfaceKind {
  std::optional<GateKind> kind;  // the named gate: HADAMARD -> kH, PAULI_X -> kX, ..., TOFFOLI -> kCCX
  bool measure = false;          // MEASURE: leaves the state alone
  bool phase = false;            // PHASE: diag(1, e^{i angle}), which the engine has no name for
};
InterfaceKind ReadInterfaceKind(pybind11::handle gate_type);

// Reads `n_qubits` and `gates` of a backend-interface QuantumCircuit. Each
// gate's `gate_type` names the kind, `qubits` lists its qubits (control first
// for CNOT, both controls first for TOFFOLI), and RX, RY, RZ and PHASE take
// "angle" from `parameters`. Measurements are left out: the lowered circuit
// is the state before every qubit is read. Raises the host's ValueError for a
// kind without a counterpart, a qubit outside [0, n_qubits), a missing,
// non-numeric or non-finite angle (kNonFiniteAngle, gates counted with the
// measurements), or a width the engine does not take.
Circuit LowerInterfaceCircuit(pybind11::handle circuit);

// ---------------------------------------------------------------- the angles of a circuit

// One angle of a circuit's gate, as the lowering reads it: the gate's position in `gates`, the
// `parameters` key, the value and the frequencies the angle enters the state with.
struct GateAngle {
  std::size_t gate;
  const char* key;
  double value;
  AngleSpectrum spectrum;
  std::string kind;  // the gate kind as the circuit names it
};

// Every angle of a UnifiedCircuit's gates (`interface` false: RX, RY, RZ, GPI, GPI2 and MS) or of
// a backend-interface QuantumCircuit's (RX, RY, RZ and PHASE), in gate order, with the lowering's
// refusal of a missing or non-numeric angle. Gates of other kinds are passed over.
std::vector<GateAngle> GateAngles(pybind11::handle circuit, bool interface);

}  // namespace engine
