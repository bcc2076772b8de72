"""Backend-interface circuits lowered into the engine, checked against Cirq gate by gate."""
import math
import re

import cirq
import numpy as np
import pytest

import lowering_probe as lp
from korvid.backends.brisgane import CircuitBuilder, GateType, QuantumCircuit, QuantumGate
from korvid.core.ambrelith import GateType as ModelGate

FIXED = {GateType.HADAMARD: cirq.H, GateType.PAULI_X: cirq.X, GateType.PAULI_Y: cirq.Y, GateType.PAULI_Z: cirq.Z,
         GateType.S: cirq.S, GateType.T: cirq.T}
ANGLED = {GateType.RX: cirq.rx, GateType.RY: cirq.ry, GateType.RZ: cirq.rz,
          GateType.PHASE: lambda a: cirq.ZPowGate(exponent=a / math.pi)}  # diag(1, e^{ia})
MULTI = {GateType.CNOT: (2, cirq.CNOT), GateType.CZ: (2, cirq.CZ), GateType.SWAP: (2, cirq.SWAP),
         GateType.TOFFOLI: (3, cirq.CCX)}


def reference_state(circuit):
    """The final state from Cirq's own gates, in the engine's index order (qubit q is bit q)."""
    q = cirq.LineQubit.range(circuit.n_qubits)
    ops = []
    for g in circuit.gates:
        on = [q[i] for i in g.qubits]
        if g.gate_type in FIXED:
            ops.append(FIXED[g.gate_type].on(*on))
        elif g.gate_type in ANGLED:
            ops.append(ANGLED[g.gate_type](g.parameters["angle"]).on(*on))
        elif g.gate_type in MULTI:
            ops.append(MULTI[g.gate_type][1].on(*on))
    ops += [cirq.I(x) for x in q]
    state = cirq.final_state_vector(cirq.Circuit(ops), qubit_order=q, dtype=np.complex128)
    n = circuit.n_qubits
    return state.reshape((2,) * n).transpose(range(n - 1, -1, -1)).reshape(-1)


def random_circuit(n, n_gates, seed):
    rng = np.random.default_rng(seed)
    kinds = list(FIXED) + list(ANGLED) + list(MULTI) + [GateType.MEASURE]
    c = QuantumCircuit(n)
    for _ in range(n_gates):
        kind = kinds[rng.integers(len(kinds))]
        if kind in MULTI:
            c.add_gate(QuantumGate(kind, [int(x) for x in rng.choice(n, MULTI[kind][0], replace=False)]))
        elif kind in ANGLED:
            c.add_gate(QuantumGate(kind, [int(rng.integers(n))], {"angle": float(rng.uniform(-4, 4))}))
        else:
            c.add_gate(QuantumGate(kind, [int(rng.integers(n))]))
    return c


@pytest.mark.parametrize("n, seed", [(3, 1), (5, 2), (8, 3)])
def test_lowered_interface_circuits_match_cirq(n, seed):
    c = random_circuit(n, 80, seed)
    measured = sum(g.gate_type is GateType.MEASURE for g in c.gates)
    assert measured and lp.interface_op_count(c) == len(c.gates) - measured
    state = lp.interface_final_state(c)
    np.testing.assert_allclose(state, reference_state(c), atol=1e-9)
    assert np.array_equal(lp.interface_final_state(c, threads=4), state)


def test_builder_circuits_lower_with_their_measurements_left_out():
    bell = CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()
    np.testing.assert_allclose(lp.interface_final_state(bell), [2 ** -0.5, 0, 0, 2 ** -0.5], atol=1e-12)


def retyped(gate, kind):
    gate.gate_type = kind  # after the record checked it
    return gate


@pytest.mark.parametrize("gate, error", [
    (QuantumGate(GateType.PAULI_X, [2]), r"Qubit indices must be in range \[0, 2\), got 2"),
    (QuantumGate(GateType.PAULI_X, [-1]), r"Qubit indices must be in range \[0, 2\), got -1"),
    (QuantumGate(GateType.CNOT, [1, 1]), "a gate's qubits must be distinct"),
    (QuantumGate(GateType.TOFFOLI, [0, 1]), r"CCX acts on 3 qubit\(s\), got 2"),
    (QuantumGate(GateType.RX, [0]), "RX gate needs the parameter 'angle'"),
    (QuantumGate(GateType.PHASE, [0], {}), "PHASE gate needs the parameter 'angle'"),
    (QuantumGate(GateType.RY, [0], {"angle": "theta"}), "Parameter 'theta' of RY has no value; bind it first"),
    (QuantumGate(ModelGate.GPI, [0], {"phi": 0.1}), "Unsupported gate type: GPI"),
    (retyped(QuantumGate(GateType.PAULI_X, [0]), "FOO"), "^Unsupported gate type: FOO$"),
])
def test_bad_gates_are_refused(gate, error):
    with pytest.raises(ValueError, match=error):
        lp.interface_final_state(QuantumCircuit(2, [gate]))


@pytest.mark.parametrize("gates, message", [
    ([QuantumGate(GateType.MEASURE, [0]), QuantumGate(GateType.RX, [0], {"angle": np.inf})],
     "Gate 1 (rx) has the non-finite 'angle' inf"),  # the measurement keeps its place in the count
    ([QuantumGate(GateType.PHASE, [1], {"angle": np.nan})], "Gate 0 (p) has the non-finite 'angle' nan"),
])
def test_non_finite_angles_are_refused(gates, message):
    with pytest.raises(ValueError, match=rf"^{re.escape(message)}: rotation angles must be finite numbers$"):
        lp.interface_final_state(QuantumCircuit(2, gates))


def test_widths_beyond_the_engine_are_refused():
    with pytest.raises(ValueError, match="circuits are limited to 40 qubits"):
        lp.interface_op_count(QuantumCircuit(41))
