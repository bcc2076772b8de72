"""Every gate kind of the circuit model and of the backend interface, each on a three-qubit register
between layers that make its effect show in the outcome probabilities, with the native engine's final
state as the reference every backend is held to.

Each qubit is tilted by RY and RZ before the gate and measured along a slanted axis (RX, then RY) after
it, so a diagonal gate, a phase of the wrong sign or a gate left out changes what is measured, not only
the state's phases. Targets are
out of order, so a gate applied to its wires in another order is caught too.
"""

import numpy as np
import pytest

import lowering_probe as lp
from korvid.backends.brisgane import GateType as IGate
from korvid.backends.brisgane import QuantumCircuit, QuantumGate
from korvid.core.ambrelith import GateType, UnifiedCircuit

N = 3
TILT = [(0.7, 0.4), (1.9, -1.1), (2.6, 2.3)]  # (RY, RZ) angles of each qubit before the gate
SLANT = [(0.5, 0.9), (-1.2, 0.3), (0.8, -0.6)]  # (RX, RY) angles of each qubit after it

MODEL_GATES = [
    ("H", [1], None), ("X", [2], None), ("Y", [0], None), ("Z", [1], None), ("S", [2], None), ("T", [0], None),
    ("RX", [1], {"angle": 0.9}), ("RY", [2], {"angle": -1.4}), ("RZ", [0], {"angle": 2.2}),
    ("CNOT", [2, 0], None), ("CZ", [0, 1], None), ("SWAP", [1, 2], None),
    ("GPI", [1], {"phi": 0.8}), ("GPI2", [2], {"phi": -0.6}),
    ("MS", [2, 0], {"phi0": 0.3, "phi1": 1.7, "theta": 0.5}),
    ("MS", [0, 1], {"phi0": 0.3, "phi1": -0.2, "theta": np.pi / 4}),  # fully entangling
    ("CCX", [2, 0, 1], None), ("CSWAP", [1, 2, 0], None),
]

INTERFACE_GATES = [
    ("HADAMARD", [1], None), ("PAULI_X", [2], None), ("PAULI_Y", [0], None), ("PAULI_Z", [1], None),
    ("PHASE", [2], {"angle": 0.9}), ("S", [0], None), ("T", [1], None),
    ("RX", [2], {"angle": 0.9}), ("RY", [0], {"angle": -1.4}), ("RZ", [1], {"angle": 2.2}),
    ("CNOT", [2, 0], None), ("CZ", [0, 1], None), ("SWAP", [1, 2], None), ("TOFFOLI", [2, 0, 1], None),
    ("MEASURE", [1], None),  # skipped: every qubit is measured at the end
]


def _ids(table):
    return [f"{kind}-{''.join(map(str, qubits))}" for kind, qubits, params in table]


every_model_gate = pytest.mark.parametrize("kind, targets, params", MODEL_GATES, ids=_ids(MODEL_GATES))
every_interface_gate = pytest.mark.parametrize("kind, qubits, params", INTERFACE_GATES, ids=_ids(INTERFACE_GATES))


def model_circuit(kind, targets, params):
    c = UnifiedCircuit(N)
    for q, (ry, rz) in enumerate(TILT):
        c.add_gate(GateType.RY, [q], parameters={"angle": ry})
        c.add_gate(GateType.RZ, [q], parameters={"angle": rz})
    c.add_gate(GateType[kind], list(targets), parameters=params)
    for q, (rx, ry) in enumerate(SLANT):
        c.add_gate(GateType.RX, [q], parameters={"angle": rx})
        c.add_gate(GateType.RY, [q], parameters={"angle": ry})
    return c


def interface_circuit(kind, qubits, params):
    gates = []
    for q, (ry, rz) in enumerate(TILT):
        gates += [QuantumGate(IGate.RY, [q], {"angle": ry}), QuantumGate(IGate.RZ, [q], {"angle": rz})]
    gates.append(QuantumGate(IGate[kind], list(qubits), params))
    for q, (rx, ry) in enumerate(SLANT):
        gates += [QuantumGate(IGate.RX, [q], {"angle": rx}), QuantumGate(IGate.RY, [q], {"angle": ry})]
    return QuantumCircuit(N, gates)


def engine_state(circuit):
    """The engine's final state, qubit q at bit q of the index (a circuit of either kind)."""
    if isinstance(circuit, QuantumCircuit):
        return np.asarray(lp.interface_final_state(circuit))
    return np.asarray(lp.final_state(circuit))


def engine_probabilities(circuit):
    """Outcome probabilities indexed as the engine and the IonQ service key them: qubit 0 the lowest bit."""
    return np.abs(engine_state(circuit)) ** 2


def most_significant_first(state):
    """A state with qubit q at bit q reordered so that qubit 0 is the most significant bit."""
    n = int(np.log2(len(state)))
    return np.asarray(state).reshape((2,) * n).transpose(range(n - 1, -1, -1)).reshape(-1)


def bitstring_probabilities(probabilities):
    """{bitstring: probability}, character i for qubit i, of a vector indexed with qubit 0 the lowest bit."""
    n = int(np.log2(len(probabilities)))
    return {format(k, f"0{n}b")[::-1]: float(p) for k, p in enumerate(probabilities)}


def assert_sampled(counts, probabilities, shots):
    """Counts {bitstring: n} of `shots` draws agree with {bitstring: p}: every outcome's share within five
    standard errors (and one shot), none seen that cannot occur."""
    assert sum(counts.values()) == shots
    assert set(counts) <= {k for k, p in probabilities.items() if p > 0}, counts
    for key, p in probabilities.items():
        seen = counts.get(key, 0) / shots
        assert abs(seen - p) <= 5 * np.sqrt(p * (1 - p) / shots) + 1 / shots, (key, seen, p)
