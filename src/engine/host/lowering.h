// Lowering a circuit-model circuit into the engine's operation list, done
// once per circuit. engine/host/ holds the adapters that read host objects;
// the engine itself stays free of Python, and everything after the lowering
// runs on the native Circuit without the GIL.
#pragma once

#include <pybind11/pytypes.h>

#include "engine/circuit.h"

namespace engine {

// Reads `n_qubits` and `gates` of a UnifiedCircuit (or anything shaped like
// one). Each gate's `gate_type` names the kind, `targets` lists every qubit
// (control first for CNOT and CZ; `controls` is not applied), and the
// angles come from `parameters`: "angle" for RX/RY/RZ, "phi" for GPI/GPI2,
// "phi0", "phi1" and "theta" (default pi/4, fully entangling) for MS. A bound
// Parameter record contributes its value. Raises the host's ValueError for an
// unknown kind, a qubit outside [0, n_qubits), a missing angle or a
// parameter without a value.
Circuit LowerUnifiedCircuit(pybind11::handle circuit);

}  // namespace engine
