import math

import cirq
import numpy as np
import pytest

import korvid.core.circuit_converters  # noqa: F401  (attaches UnifiedCircuit.to_cirq)
import lowering_probe as lp
from korvid.core.ambrelith import GateType, Parameter, UnifiedCircuit

ONE_QUBIT = ["H", "X", "Y", "Z", "S", "T"]
ROTATIONS = ["RX", "RY", "RZ"]


def reference_state(circuit):
    """The circuit's final state from Cirq, reordered to the engine's index order (qubit q is bit q)."""
    qubits = cirq.LineQubit.range(circuit.n_qubits)
    state = cirq.final_state_vector(circuit.to_cirq(), qubit_order=qubits, dtype=np.complex128)
    return state.reshape((2,) * circuit.n_qubits).transpose(range(circuit.n_qubits - 1, -1, -1)).reshape(-1)


def random_circuit(n, n_gates, seed):
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n)
    for _ in range(n_gates):
        kind = rng.choice(ONE_QUBIT + ROTATIONS + ["GPI", "GPI2", "CNOT", "CZ", "SWAP", "MS", "CCX", "CSWAP"])
        if kind in ONE_QUBIT:
            c.add_gate(kind, [int(rng.integers(n))])
        elif kind in ROTATIONS:
            c.add_gate(kind, [int(rng.integers(n))], parameters={"angle": float(rng.uniform(-4, 4))})
        elif kind in ("GPI", "GPI2"):
            c.add_gate(kind, [int(rng.integers(n))], parameters={"phi": float(rng.uniform(-4, 4))})
        elif kind == "MS":
            a, b = rng.choice(n, 2, replace=False)
            c.add_gate(kind, [int(a), int(b)], parameters={"phi0": float(rng.uniform(-4, 4)),
                                                         "phi1": float(rng.uniform(-4, 4)), "theta": math.pi / 4})
        elif kind in ("CNOT", "CZ", "SWAP"):
            a, b = rng.choice(n, 2, replace=False)
            c.add_gate(kind, [int(a), int(b)])
        else:
            a, b, t = rng.choice(n, 3, replace=False)
            c.add_gate(kind, [int(a), int(b), int(t)])
    return c


@pytest.mark.parametrize("n, seed", [(3, 1), (5, 2), (8, 3)])
def test_lowered_circuits_match_cirq(n, seed):
    c = random_circuit(n, 60, seed)
    assert lp.op_count(c) == len(c.gates)
    state = lp.final_state(c)
    assert abs(np.vdot(reference_state(c), state)) == pytest.approx(1.0, abs=1e-9)
    assert np.array_equal(lp.final_state(c, threads=4), state)


def test_bound_parameters_and_numpy_values_are_resolved():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.RY, [0], parameters={"angle": "theta"})
    c.add_gate(GateType.RX, [1], parameters={"angle": np.float32(0.25)})
    c.add_gate(GateType.CNOT, [0, 1])
    bound = c.bind_parameters({"theta": 0.7})
    expected = UnifiedCircuit(2)
    expected.add_gate(GateType.RY, [0], parameters={"angle": 0.7})
    expected.add_gate(GateType.RX, [1], parameters={"angle": float(np.float32(0.25))})
    expected.add_gate(GateType.CNOT, [0, 1])
    assert np.allclose(lp.final_state(bound), reference_state(expected))
    with pytest.raises(ValueError, match="Parameter 'theta' of RY has no value"):
        lp.final_state(c)


def test_bad_circuits_are_refused_before_any_state_is_touched():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, [0])
    c.gates[0].targets = [-1]
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        lp.final_state(c)
    c.gates[0].targets = [2]
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        lp.final_state(c)
    c.gates[0].targets = [0]
    c.gates.append(c.gates[0].__class__(GateType.RZ, [1]))
    with pytest.raises(ValueError, match="RZ gate needs the parameter 'angle'"):
        lp.final_state(c)
