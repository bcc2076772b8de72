"""IonQ native-gate compiler: rules, merging, statistics, the extended passes and the demo.

Every native result is checked against the unitaries of cirq-ionq's GPI, GPI2 and MS
gates (which take turns: radians / 2*pi), up to a global phase.
"""

import copy
import logging
import math
import random
import re

import cirq
import cirq_ionq
import shared_probe
import numpy as np
import pytest
from qiskit import QuantumCircuit
from qiskit.quantum_info import Operator
from qiskit_ionq.helpers import qiskit_circ_to_ionq_circ

from korvid.ml.wendolith import GateDecomposition, IonQNativeGateCompiler, NativeGateType
from support.helpers import run_fresh
from support.paulis import X, Y, Z, rotation

PI = math.pi
TURN = 2 * math.pi


def native_op(gate, qubits):
    kind = gate["gate"].lower()
    if kind == "gpi":
        return cirq_ionq.GPIGate(phi=gate.get("phase", 0.0) / TURN).on(qubits[gate["target"]])
    if kind == "gpi2":
        return cirq_ionq.GPI2Gate(phi=gate.get("phase", 0.0) / TURN).on(qubits[gate["target"]])
    assert kind == "ms", gate
    a, b = gate["targets"]
    p0, p1 = gate["phases"]
    # the job format's entangling angle: pi/4 is the fully entangling 0.25 turns
    return cirq_ionq.MSGate(phi0=p0 / TURN, phi1=p1 / TURN, theta=gate["angle"] / PI).on(qubits[a], qubits[b])


def reference_op(gate, qubits):
    kind = gate["gate"].lower().replace("pauli_", "")
    if "controls" in gate:  # X or Z on the one target, where every control is 1
        target = gate["target"] if "target" in gate else gate["targets"][0]
        base = cirq.X if kind in ("x", "cnot") else cirq.Z
        controls = [qubits[c] for c in gate["controls"]]
        return base.controlled(len(controls)).on(*controls, qubits[target])
    if kind in ("cnot", "cz"):
        op = cirq.CNOT if kind == "cnot" else cirq.CZ
        return op(qubits[gate.get("control", 0)], qubits[gate.get("target", 1)])
    if kind == "swap":
        a, b = gate.get("targets", [0, 1])
        return cirq.SWAP(qubits[a], qubits[b])
    if kind in ("gpi", "gpi2", "ms"):
        return native_op(gate, qubits)
    q = qubits[gate.get("target", 0)]
    theta = gate.get("rotation", 0.0)
    return {"h": cirq.H, "x": cirq.X, "y": cirq.Y, "z": cirq.Z, "rx": cirq.rx(theta), "ry": cirq.ry(theta),
            "rz": cirq.rz(theta)}[kind](q)


def unitary(ops, n):
    qubits = cirq.LineQubit.range(n)
    return cirq.Circuit(ops(qubits)).unitary(qubit_order=qubits, qubits_that_should_be_present=qubits)


def assert_same_circuit(native_gates, source_gates, n):
    got = unitary(lambda qs: [native_op(g, qs) for g in native_gates], n)
    want = unitary(lambda qs: [reference_op(g, qs) for g in source_gates], n)
    assert cirq.allclose_up_to_global_phase(got, want, atol=1e-7)


@pytest.fixture
def compiler():
    return IonQNativeGateCompiler()


@pytest.fixture
def plain():
    return IonQNativeGateCompiler(optimize_depth=False)


def table_gates(rule, wires, theta=0.0):
    """The shared rule table's steps (checked against cirq-ionq in tests/engine) as gate dictionaries."""
    out = []
    for kind, wire, scale, offset in shared_probe.ionq_native_rules()[rule]:
        if kind == "ms":
            out.append({"gate": "ms", "targets": list(wires[:2]), "phases": [0.0, 0.0], "angle": PI / 4})
        else:
            out.append({"gate": kind, "target": wires[wire], "phase": offset if scale == 0 else scale * theta + offset})
    return out


RULE_CASES = [
    ({"gate": "h", "target": 0}, table_gates("H", [0])),
    ({"gate": "x", "target": 2}, table_gates("X", [2])),
    ({"gate": "PAULI_X", "target": 0}, table_gates("X", [0])),
    ({"gate": "y", "target": 0}, table_gates("Y", [0])),
    ({"gate": "pauli_y", "target": 1}, table_gates("Y", [1])),
    ({"gate": "z", "target": 0}, table_gates("Z", [0])),
    ({"gate": "pauli_z", "target": 0}, table_gates("Z", [0])),
    ({"gate": "rx", "target": 0, "rotation": 0.7}, table_gates("RX", [0], 0.7)),
    ({"gate": "rx", "target": 1, "rotation": -2.9}, table_gates("RX", [1], -2.9)),
    ({"gate": "ry", "target": 0, "rotation": 0.5}, table_gates("RY", [0], 0.5)),
    ({"gate": "ry", "target": 0, "rotation": 5.0}, table_gates("RY", [0], 5.0)),
    ({"gate": "rz", "target": 0, "rotation": 1.2}, table_gates("RZ", [0], 1.2)),
    ({"gate": "rz", "target": 2, "rotation": -0.3}, table_gates("RZ", [2], -0.3)),
    ({"gate": "cnot", "control": 0, "target": 1}, table_gates("CNOT", [0, 1])),
    ({"gate": "CNOT", "control": 2, "target": 0}, table_gates("CNOT", [2, 0])),
    ({"gate": "cz", "control": 0, "target": 2}, table_gates("CZ", [0, 2])),
    ({"gate": "cz", "control": 1, "target": 0}, table_gates("CZ", [1, 0])),
    ({"gate": "swap", "targets": [2, 0]}, table_gates("CNOT", [2, 0]) + table_gates("CNOT", [0, 2])
     + table_gates("CNOT", [2, 0])),
]


@pytest.mark.parametrize("gate, native", RULE_CASES)
def test_every_rule_is_the_tables_on_the_gates_qubits(plain, gate, native):
    result = plain._decompose_gate(gate)
    assert isinstance(result, GateDecomposition)
    assert result.native_gates == native


def test_rule_figures_and_native_forms(plain):
    cnot = plain._decompose_cnot({"control": 0, "target": 1})
    assert (cnot.fidelity_estimate, cnot.gate_count_reduction) == (0.995, 0.2)
    ms = [g for g in cnot.native_gates if g["gate"] == "ms"]
    assert ms == [{"gate": "ms", "targets": [0, 1], "phases": [0.0, 0.0], "angle": PI / 4}]
    assert list(cnot.native_gates[0]) == ["gate", "target", "phase"]
    gates = {name: {"gate": name, **({"rotation": 0.1} if name[0] == "r" else {})}
             for name in ("h", "x", "y", "z", "ry", "rz", "rx", "cz", "swap", "gpi", "t")}
    figures = {name: (plain._decompose_gate(g).fidelity_estimate, plain._decompose_gate(g).gate_count_reduction)
               for name, g in gates.items()}
    assert figures == {"h": (0.999, 0.0), "x": (0.9995, 0.0), "y": (0.9995, 0.0), "z": (0.999, 0.0),
                       "ry": (0.9995, 0.66), "rz": (0.9995, 0.66), "rx": (0.999, 0.0), "cz": (0.995, 0.0),
                       "swap": (0.985, 0.0), "gpi": (0.9995, 0.0), "t": (1.0, 0.0)}
    assert [m.value for m in NativeGateType] == ["gpi", "gpi2", "ms"]
    assert NativeGateType.GPI == "gpi"


def random_circuit(rng, n_qubits, n_gates):
    gates = []
    for _ in range(n_gates):
        kind = rng.choice(["h", "x", "y", "z", "rx", "ry", "rz", "cnot", "cz", "swap", "gpi", "gpi2"])
        a, b = rng.sample(range(n_qubits), 2)
        if kind in ("cnot", "cz"):
            gates.append({"gate": kind, "control": a, "target": b})
        elif kind == "swap":
            gates.append({"gate": kind, "targets": [a, b]})
        elif kind in ("gpi", "gpi2"):
            gates.append({"gate": kind, "target": a, "phase": rng.choice([0.0, PI / 2, PI, rng.uniform(-7, 7)])})
        elif kind in ("rx", "ry", "rz"):
            gates.append({"gate": kind, "target": a, "rotation": rng.choice([PI, -PI / 2, rng.uniform(-7, 7)])})
        else:
            gates.append({"gate": kind, "target": a})
    return gates


@pytest.mark.parametrize("seed", range(6))
def test_whole_circuits_survive_both_compilations(compiler, seed):
    rng = random.Random(seed)
    gates = random_circuit(rng, 3, 40)
    circuit = {"qubits": 3, "circuit": gates}
    standard = compiler.compile_circuit(circuit)
    assert_same_circuit(standard["circuit"], gates, 3)
    extended = compiler.compile_circuit_v4_1(circuit)
    assert_same_circuit(extended["circuit"], gates, 3)
    assert len(extended["circuit"]) <= len(standard["circuit"])


def test_repeated_and_cancelling_gates_shrink(compiler):
    def run(gates):
        return compiler.compile_circuit({"qubits": 1, "circuit": gates})["circuit"]

    # the sweep cancels the first two X and keeps the third
    assert run([{"gate": "x", "target": 0}] * 3) == [{"gate": "gpi", "target": 0, "phase": 0.0}]
    assert run([{"gate": "gpi2", "target": 0, "phase": 0.4}] * 2) == [{"gate": "gpi", "target": 0, "phase": 0.4}]
    assert run([{"gate": "gpi2", "target": 0, "phase": 3.0}, {"gate": "gpi2", "target": 0, "phase": 3.0 + PI}]) == []
    rz_pair = [{"gate": "rz", "target": 0, "rotation": 0.3}, {"gate": "rz", "target": 0, "rotation": -0.3}]
    assert len(run(rz_pair)) == 4
    assert compiler.compile_circuit_v4_1({"qubits": 1, "circuit": rz_pair})["circuit"] == []


@pytest.mark.parametrize(
    "g1, g2, expected",
    [
        ({"gate": "gpi", "target": 0, "phase": 0.3}, {"gate": "gpi", "target": 0, "phase": 0.3}, {}),
        ({"gate": "gpi", "target": 0, "phase": 0.3}, {"gate": "gpi", "target": 0, "phase": 0.3 + PI}, {}),
        ({"gate": "gpi", "target": 0}, {"gate": "gpi", "target": 0, "phase": 2 * PI}, {}),
        ({"gate": "gpi", "target": 0, "phase": 3.0}, {"gate": "gpi", "target": 0, "phase": 3.3}, None),
        ({"gate": "gpi2", "target": 1, "phase": -0.5}, {"gate": "gpi2", "target": 1, "phase": -0.5},
         {"gate": "gpi", "target": 1, "phase": 2 * PI - 0.5}),
        ({"gate": "gpi2", "target": 1, "phase": 0.5}, {"gate": "gpi2", "target": 1, "phase": 0.5 - PI}, {}),
        ({"gate": "gpi2", "target": 1, "phase": 0.5}, {"gate": "gpi2", "target": 1, "phase": 0.25}, None),
        ({"gate": "gpi", "target": 0, "phase": 0.0}, {"gate": "gpi2", "target": 0, "phase": 0.0}, None),
        ({"gate": "gpi", "target": 0, "phase": 0.0}, {"gate": "gpi", "target": 1, "phase": 0.0}, None),
        ({"gate": "GPI", "target": 0, "phase": 0.0}, {"gate": "gpi", "target": 0, "phase": 0.0}, None),
        ({"gate": "gpi", "targets": [0], "phase": 0.0}, {"gate": "gpi", "targets": [1], "phase": 0.0}, None),
        ({"gate": "ms", "targets": [0, 1]}, {"gate": "ms", "targets": [0, 1]}, None),
    ],
)
def test_pair_merges_are_exact(compiler, g1, g2, expected):
    merged = compiler._try_merge_gates(g1, g2)
    assert merged == (pytest.approx(expected) if expected else expected)
    if merged is not None:
        assert_same_circuit([merged] if merged else [], [g1, g2], 2)


def test_sweep_takes_disjoint_pairs_once(compiler):
    gates = [{"gate": "gpi2", "target": 0, "phase": 0.0}] * 3
    assert compiler._optimize_gate_sequence(gates) == [{"gate": "gpi", "target": 0, "phase": 0.0}, gates[2]]
    assert compiler._optimize_gate_sequence(gates)[1] is gates[2]


def test_without_depth_optimisation_the_rules_are_concatenated(plain):
    gates = [{"gate": "x", "target": 0}] * 2
    assert len(plain.compile_circuit({"qubits": 1, "circuit": gates})["circuit"]) == 2
    listed = [{"gate": "gpi", "target": 0}] * 2
    assert plain._optimize_gate_sequence(listed) is listed
    assert IonQNativeGateCompiler(True, False).compile_circuit({"circuit": gates}) == {"qubits": 0, "circuit": []}


def test_demo_circuit_and_statistics(compiler):
    assert compiler.get_stats() == {"total_gates_compiled": 0, "total_gates_reduced": 0, "avg_reduction_pct": 0,
                                    "avg_compilation_time_ms": 0}
    circuit = demo_circuit()
    result = compiler.compile_circuit(circuit)
    assert list(result) == ["qubits", "circuit"] and result["qubits"] == 4
    assert len(result["circuit"]) == 20
    assert_same_circuit(result["circuit"], circuit["circuit"], 4)
    stats = compiler.get_stats()
    assert stats["total_gates_compiled"] == 6
    assert stats["total_gates_reduced"] == -14
    assert stats["avg_reduction_pct"] == pytest.approx(-233.33, abs=0.01)
    assert stats["avg_compilation_time_ms"] > 0
    compiler.compile_circuit({"qubits": 1})
    assert compiler.get_stats()["total_gates_compiled"] == 6
    assert compiler.compilation_time_ms > 0


def demo_circuit():
    return {"qubits": 4, "circuit": [
        {"gate": "h", "target": 0},
        {"gate": "ry", "target": 1, "rotation": 0.5},
        {"gate": "rz", "target": 2, "rotation": 1.2},
        {"gate": "cnot", "control": 0, "target": 1},
        {"gate": "cnot", "control": 1, "target": 2},
        {"gate": "ry", "target": 3, "rotation": -0.8},
    ]}


def test_empty_and_partial_circuits(compiler):
    assert compiler.compile_circuit({}) == {"qubits": 0, "circuit": []}
    assert compiler.compile_circuit({"qubits": 3, "circuit": [], "name": "x"}) == {"qubits": 3, "circuit": []}


@pytest.mark.parametrize(
    "gate, qubit",
    [
        ({"gate": "h", "target": 2, "targets": [5]}, 2),
        ({"gate": "h", "targets": [5]}, 5),
        ({"gate": "h"}, 0),
    ],
)
def test_single_qubit_operands(plain, gate, qubit):
    assert {g["target"] for g in plain._decompose_gate(gate).native_gates} == {qubit}


def test_operand_defaults_and_bad_operands(plain):
    swap = plain._decompose_swap({"gate": "swap", "targets": [0, 1, 2], "control": 3, "target": 4}).native_gates
    assert [g["targets"] for g in swap if g["gate"] == "ms"] == [[3, 4], [4, 3], [3, 4]]
    with pytest.raises(ValueError, match="empty 'targets'"):
        plain._decompose_gate({"gate": "x", "target": 0, "targets": []})
    with pytest.raises(TypeError):
        plain._decompose_gate({"gate": "x", "targets": 3})
    with pytest.raises(TypeError, match="rotation"):
        plain._decompose_gate({"gate": "rz", "rotation": "0.3"})
    with pytest.raises(AttributeError):
        plain._decompose_gate({"gate": 7})


# ---------------------------------------------------------------- controls, operands and angles

def ry_layer(n):
    """A rotation on every qubit first, so no gate after it meets only |0>."""
    qc = QuantumCircuit(n)
    for q in range(n):
        qc.ry(0.3 + 0.4 * q, q)
    return qc


QISKIT_CONTROLLED = {
    "cx": lambda c: c.cx(1, 2),
    "cx upwards": lambda c: c.cx(2, 0),
    "cz": lambda c: c.cz(0, 1),
    "ccx": lambda c: c.ccx(0, 1, 2),
    "ccx, target between its controls": lambda c: c.ccx(2, 0, 1),
    "bell, ccx, cz": lambda c: (c.h(0), c.cx(0, 1), c.ccx(1, 0, 2), c.cz(2, 0), c.x(1)),
}


@pytest.mark.parametrize("build", QISKIT_CONTROLLED.values(), ids=QISKIT_CONTROLLED)
def test_what_qiskit_ionq_serialises_compiles_to_the_same_unitary(compiler, build):
    qc = ry_layer(3)
    build(qc)
    gates, _, _ = qiskit_circ_to_ionq_circ(qc, gateset="qis")
    assert any("controls" in g for g in gates)
    want = Operator(qc.reverse_bits()).data  # qubit 0 the most significant bit, as cirq's order here
    for compile_ in (compiler.compile_circuit, compiler.compile_circuit_v4_1):
        native = compile_({"qubits": 3, "circuit": gates})["circuit"]
        got = unitary(lambda qs: [native_op(g, qs) for g in native], 3)
        assert cirq.allclose_up_to_global_phase(got, want, atol=1e-7)


@pytest.mark.parametrize("gate", [
    {"gate": "cnot", "controls": [0, 1], "target": 2},
    {"gate": "cnot", "controls": [2, 0], "targets": [1]},
    {"gate": "cnot", "controls": [2], "targets": [0]},
    {"gate": "x", "controls": [1], "targets": [2]},
    {"gate": "PAULI_X", "controls": [2, 1], "target": 0},
    {"gate": "z", "controls": [0], "targets": [1]},
    {"gate": "cz", "controls": [2], "target": 0},
])
def test_controls_compile_exactly(plain, gate):
    assert_same_circuit(plain._decompose_gate(gate).native_gates, [gate], 3)


NAN, INF = float("nan"), float("inf")
NO_RULE = "only x and cnot with one or two controls, and z and cz with one, have a native rule"
PASSED_ON = "a gate without a native rule is passed on only without controls"
TWO_QUBITS = "an MS gate acts on exactly two distinct qubits"
# the circuit model's own refusal, word for word
REPEATED = "is given more than once: the qubits of a gate (targets and controls) must be distinct"


@pytest.mark.parametrize("gate, message", [
    ({"gate": "y", "controls": [0], "targets": [1]}, f"Gate 1 (y) has 'controls' [0]: {NO_RULE}"),
    ({"gate": "rx", "controls": [0], "targets": [1], "rotation": 0.9}, f"Gate 1 (rx) has 'controls' [0]: {NO_RULE}"),
    ({"gate": "x", "controls": [0, 1, 2], "targets": [3]}, f"Gate 1 (x) has 'controls' [0, 1, 2]: {NO_RULE}"),
    ({"gate": "cz", "controls": [0, 1], "target": 2}, f"Gate 1 (cz) has 'controls' [0, 1]: {NO_RULE}"),
    ({"gate": "swap", "controls": [0], "targets": [1, 2]}, f"Gate 1 (swap) has 'controls' [0]: {NO_RULE}"),
    ({"gate": "gpi", "controls": [0], "target": 1, "phase": 0.1}, f"Gate 1 (gpi) has 'controls' [0]: {NO_RULE}"),
    ({"gate": "cnot", "control": 0, "controls": [1], "target": 2},
     "Gate 1 (cnot) gives both 'control' and 'controls': a gate names its controls once"),
    # qiskit-ionq's phase gate p and its controlled form
    ({"gate": "z", "targets": [1], "rotation": 0.6}, "Gate 1 (z) has 'rotation', which its native rule does not read"),
    ({"gate": "z", "controls": [2], "targets": [1], "rotation": 0.6},
     "Gate 1 (z) has 'rotation', which its native rule does not read"),
    ({"gate": "h", "control": 1, "target": 0}, "Gate 1 (h) has 'control', which its native rule does not read"),
    ({"gate": "cnot", "controls": [0], "targets": [1, 2]},
     "Gate 1 (cnot) has 'targets' [1, 2]: its rule acts on one target qubit"),
    ({"gate": "rx", "target": 0}, "Gate 1 (rx) has no 'rotation': a rotation gate needs its angle in radians"),
    ({"gate": "rx", "target": 0, "angle": 0.4}, "Gate 1 (rx) has no 'rotation': a rotation gate needs its angle in radians"),
    ({"gate": "rz", "target": 0, "rotation": NAN},
     "Gate 1 (rz) has the non-finite 'rotation' nan: rotation angles must be finite numbers"),
    ({"gate": "ry", "target": 0, "rotation": -INF},
     "Gate 1 (ry) has the non-finite 'rotation' -inf: rotation angles must be finite numbers"),
    ({"gate": "gpi", "target": 0, "phase": NAN},
     "Gate 1 (gpi) has the non-finite 'phase' nan: rotation angles must be finite numbers"),
    ({"gate": "ms", "targets": [0, 1], "phases": [0.0, INF], "angle": 0.2},
     "Gate 1 (ms) has the non-finite 'phases' inf: rotation angles must be finite numbers"),
    ({"gate": "cnot", "control": 0, "target": 0}, f"Gate 1 (cnot) 'target': Qubit 0 {REPEATED}"),
    ({"gate": "x", "controls": [1, 1], "targets": [0]}, f"Gate 1 (x) 'controls': Qubit 1 {REPEATED}"),
    ({"gate": "ms", "targets": [2, 2], "phases": [0.0, 0.0], "angle": 0.2},
     f"Gate 1 (ms) 'targets': Qubit 2 {REPEATED}"),
    ({"gate": "ms", "targets": [1], "phases": [0.0], "angle": 0.2}, f"Gate 1 (ms) has 'targets' [1]: {TWO_QUBITS}"),
    ({"gate": "ms", "targets": (0, 1, 2), "phases": [0.0, 0.0], "angle": 0.2},
     f"Gate 1 (ms) has 'targets' (0, 1, 2): {TWO_QUBITS}"),
    ({"gate": "MS", "target": 0, "phases": [0.0, 0.0]}, f"Gate 1 (MS) has no 'targets': {TWO_QUBITS}"),
    ({"gate": "ms", "targets": [0, 1], "phases": [0.3], "angle": 0.2},
     "Gate 1 (ms) has 'phases' [0.3]: an MS gate takes one phase for each of its two qubits"),
    ({"gate": "ms", "targets": [0, 1], "phases": [0.1, 0.2, 0.3]},
     "Gate 1 (ms) has 'phases' [0.1, 0.2, 0.3]: an MS gate takes one phase for each of its two qubits"),
    # a gate without a rule goes on unread: with controls it would be another gate
    ({"gate": "t", "controls": [0], "target": 2}, f"Gate 1 (t) has 'controls': {PASSED_ON}"),
    ({"gate": "S", "control": 0, "target": 2}, f"Gate 1 (S) has 'control': {PASSED_ON}"),
    ({"gate": "ccx", "controls": [], "targets": [2]}, f"Gate 1 (ccx) has 'controls': {PASSED_ON}"),
    ({"controls": [1], "target": 0}, f"Gate 1 () has 'controls': {PASSED_ON}"),
    ({"gate": "x", "target": 5}, "Gate 1 (x) 'target': Qubit indices must be in range [0, 3), got 5"),
    ({"gate": "cnot", "control": -1, "target": 1}, "Gate 1 (cnot) 'control': Qubit indices must be in range [0, 3), "
                                                    "got -1"),
    ({"gate": "z", "controls": [3], "targets": [0]}, "Gate 1 (z) 'controls': Qubit indices must be in range [0, 3), "
                                                      "got 3"),
    ({"gate": "ms", "targets": [0, 4], "phases": [0.0, 0.0], "angle": 0.2},
     "Gate 1 (ms) 'targets': Qubit indices must be in range [0, 3), got 4"),
])
def test_gates_it_cannot_read_are_refused_by_name(compiler, gate, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        compiler.compile_circuit({"qubits": 3, "circuit": [{"gate": "h", "target": 0}, gate]})
    assert compiler.get_stats()["total_gates_compiled"] == 0


def test_rules_called_directly_refuse_what_they_cannot_read(plain):
    with pytest.raises(ValueError, match=rf"^Gate 0 \(x\) has 'controls' \[0, 1, 2\]: {NO_RULE}$"):
        plain._decompose_gate({"gate": "x", "controls": [0, 1, 2], "targets": [3]})
    with pytest.raises(ValueError, match=r"^Gate 0 \(x\) has 'controls' \[1\]"):
        plain._decompose_pauli_x({"gate": "x", "controls": [1], "targets": [2]})
    with pytest.raises(ValueError, match=r"^Gate 0 \(\) has 'controls' \[0, 1\]"):
        plain._decompose_cnot({"controls": [0, 1], "target": 2})
    with pytest.raises(ValueError, match=r"^Gate 0 \(rz\) has no 'rotation'"):
        plain._decompose_rz({"gate": "rz", "target": 0})
    # a circuit without "qubits" has no range to hold its qubits to
    assert len(plain.compile_circuit({"circuit": [{"gate": "x", "target": 7}]})["circuit"]) == 1


ROADS = {
    "decompose_gate": lambda c, gate: c._decompose_gate(gate),
    "compile_circuit": lambda c, gate: c.compile_circuit({"qubits": 3, "circuit": [gate]}),
    "compile_circuit_v4_1": lambda c, gate: c.compile_circuit_v4_1({"qubits": 3, "circuit": [gate]}),
}


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS)
@pytest.mark.parametrize("gate, key", [
    ({"gate": "t", "controls": [0], "target": 1}, "controls"),
    ({"gate": "sdg", "control": 2, "target": 0}, "control"),
    ({"gate": "cswap", "controls": [0], "targets": [1, 2]}, "controls"),
])
def test_a_controlled_gate_without_a_rule_is_refused_on_every_road(compiler, caplog, road, gate, key):
    with caplog.at_level(logging.WARNING, logger="korvid.ml.wendolith"):
        with pytest.raises(ValueError, match=rf"^Gate 0 \({gate['gate']}\) has '{key}': {PASSED_ON}$"):
            road(compiler, gate)
    assert caplog.records == [] and compiler.get_stats()["total_gates_compiled"] == 0


@pytest.mark.parametrize("qubit, error", [("1", TypeError), (True, TypeError), (1.5, TypeError), (None, TypeError)])
def test_qubits_are_whole_numbers(plain, qubit, error):
    with pytest.raises(error, match="target"):
        plain.compile_circuit({"qubits": 3, "circuit": [{"gate": "x", "target": qubit}]})
    assert plain.compile_circuit({"qubits": 3, "circuit": [{"gate": "x", "target": 2.0}]})["circuit"] == [
        {"gate": "gpi", "target": 2, "phase": 0.0}]


@pytest.mark.parametrize("kind, pauli", [("rx", X), ("ry", Y), ("rz", Z)])
@pytest.mark.parametrize("theta", [1e13 + 0.3, 1e17, -3.5e20, 1e300])
def test_huge_rotations_compile_to_their_own_unitary(plain, kind, pauli, theta):
    native = plain._decompose_gate({"gate": kind, "target": 0, "rotation": theta}).native_gates
    assert all(abs(g["phase"]) <= 2 * PI for g in native)
    got = unitary(lambda qs: [native_op(g, qs) for g in native], 1)
    assert cirq.allclose_up_to_global_phase(got, rotation(pauli, theta), atol=1e-9)


def test_unsupported_gates_pass_through_with_a_warning(compiler, caplog):
    t_gate, nameless, native = {"gate": "t", "target": 0}, {"target": 1}, {"gate": "GPI", "target": 0}
    with caplog.at_level(logging.WARNING, logger="korvid.ml.wendolith"):
        out = compiler.compile_circuit({"circuit": [t_gate, nameless, native, {"gate": "gpi", "target": 0}]})
    assert out["circuit"][0] is t_gate and out["circuit"][1] is nameless and out["circuit"][2] is native
    assert len(out["circuit"]) == 4
    warnings = [r.getMessage() for r in caplog.records]
    assert warnings == ["Unsupported gate type: t, passing through", "Unsupported gate type: , passing through"]


def test_argument_kinds(compiler):
    with pytest.raises(TypeError, match="Argument 'circuit' has incorrect type \\(expected dict, got list\\)"):
        compiler.compile_circuit([])
    with pytest.raises(TypeError, match="gate_dict"):
        compiler.compile_circuit({"circuit": [["h", 0]]})
    with pytest.raises(TypeError, match="gates"):
        compiler._optimize_gate_sequence(())
    with pytest.raises(TypeError, match="gate2"):
        compiler._try_merge_gates({}, None)
    assert compiler.get_stats()["total_gates_compiled"] == 0


def test_compile_logs(compiler, caplog):
    with caplog.at_level(logging.INFO, logger="korvid.ml.wendolith"):
        compiler.compile_circuit({"qubits": 1, "circuit": [{"gate": "x", "target": 0}] * 2})
    first, last = [r.getMessage() for r in caplog.records]
    assert first == "Compiling 2 gates to native format..."
    assert last.startswith("Compilation complete: 2 \u2192 0 gates (100.0% reduction) in ") and last.endswith("ms")


def test_steps_are_reached_through_the_instance():
    class Counting(IonQNativeGateCompiler):
        def _decompose_cnot(self, gate_dict):
            return GateDecomposition([{"gate": "ms", "targets": [0, 1]}], 1.0, 0.0)

        def _try_merge_gates(self, gate1, gate2):
            return None

    c = Counting()
    assert len(c.compile_circuit({"circuit": [{"gate": "swap"}]})["circuit"]) == 3
    assert len(c.compile_circuit({"circuit": [{"gate": "x"}] * 2})["circuit"]) == 2


# ---------------------------------------------------------------- extended compilation

def test_extended_compilation_without_passes_returns_the_standard_result(compiler, caplog):
    class Keeping(IonQNativeGateCompiler):
        def compile_circuit(self, circuit):
            self.last = super().compile_circuit(circuit)
            return self.last

    c = Keeping()
    with caplog.at_level(logging.INFO, logger="korvid.ml.wendolith"):
        result = c.compile_circuit_v4_1({"circuit": [{"gate": "h"}]}, enable_advanced_opts=False)
    assert result is c.last
    assert not any("v4.1" in r.getMessage() for r in caplog.records)


def test_extended_compilation_logs_and_counts(compiler, caplog):
    with caplog.at_level(logging.INFO, logger="korvid.ml.wendolith"):
        out = compiler.compile_circuit_v4_1({"qubits": 2, "circuit": [{"gate": "h"}, {"gate": "h"}]})
    assert out == {"qubits": 2, "circuit": []}
    assert caplog.records[-1].getMessage().startswith("v4.1 Enhanced compilation: 2 \u2192 0 gates in ")
    assert compiler.gates_compiled == 2
    single = compiler.compile_circuit_v4_1({"qubits": 1, "circuit": [{"gate": "h", "target": 0}]})
    assert len(single["circuit"]) == 2


def test_swap_elimination_relabels_later_gates(compiler, caplog):
    gates = [{"gate": "SWAP", "control": 0, "target": 1}, {"gate": "gpi", "target": 0},
             {"gate": "ms", "targets": [0, 2]}, {"gate": "swap", "control": 1, "target": 2},
             {"gate": "cnot", "control": 2, "target": 0}]
    before = copy.deepcopy(gates)
    with caplog.at_level(logging.DEBUG, logger="korvid.ml.wendolith"):
        out = compiler._eliminate_swap_gates_v4_1(gates)
    assert out == [{"gate": "gpi", "target": 1}, {"gate": "ms", "targets": [1, 2]},
                   {"gate": "cnot", "control": 0, "target": 1}]
    assert gates == before and out[0] is not gates[1]
    assert [r.getMessage() for r in caplog.records] == ["Eliminated SWAP(0, 1) via mapping",
                                                         "Eliminated SWAP(1, 2) via mapping"]
    assert compiler._eliminate_swap_gates_v4_1([{"gate": "swap", "targets": [0, 1]}, {"gate": "gpi", "target": 0}]) \
        == [{"gate": "gpi", "target": 0}]


def test_rotation_merging_per_qubit(compiler):
    g = lambda kind, q, p: {"gate": kind, "target": q, "phase": p}
    ms = {"gate": "ms", "targets": [0, 1], "phases": [0.0, 0.0], "angle": PI / 4}
    gates = [g("gpi2", 0, 0.5), g("gpi2", 1, 0.2), g("gpi2", 0, 0.25), ms]
    out = compiler._merge_rotations_advanced_v4_1(gates)
    assert out == [gates[0], gates[2], gates[1], ms]
    leftovers = [g("gpi2", 1, 1.0), g("gpi2", 0, 1.0)]
    assert compiler._merge_rotations_advanced_v4_1(leftovers) == [leftovers[1], leftovers[0]]
    # a gate that names no qubit may act on any: everything held comes out before it
    unknown = {"gate": "barrier"}
    assert compiler._merge_rotations_advanced_v4_1([g("gpi", 3, 0.1), unknown, g("gpi", 3, 0.1)]) \
        == [g("gpi", 3, 0.1), unknown, g("gpi", 3, 0.1)]
    empty = []
    assert compiler._merge_rotations_advanced_v4_1(empty) is empty


@pytest.mark.parametrize(
    "phases, longest",
    [
        ([("gpi", 0.0), ("gpi", 0.0)], 0),
        ([("gpi2", 0.0), ("gpi", 0.0), ("gpi2", PI), ("gpi", PI)], 0),
        ([("gpi", 1.0), ("gpi", -2.0), ("gpi", 0.5)], 1),
        ([("gpi", 0.0), ("gpi", 0.2), ("gpi", 0.0), ("gpi", 0.3)], 2),
        ([("gpi2", 0.1), ("gpi", 2.0), ("gpi2", 4.0), ("gpi2", -1.0), ("gpi", 0.7)], 3),
        ([("gpi2", 0.5), ("gpi2", 0.25)], 2),
    ],
)
def test_rotation_sequences_collapse_to_their_product(compiler, phases, longest):
    gates = [{"gate": k, "target": 0, "phase": p, "extra": "kept"} for k, p in phases]
    out = compiler._merge_rotation_sequence(gates)
    assert len(out) <= longest
    assert all(g["extra"] == "kept" for g in out)
    assert_same_circuit(out, gates, 1)


def test_rotation_sequence_edges(compiler):
    one = [{"gate": "gpi", "target": 0, "phase": -2.0}]
    assert compiler._merge_rotation_sequence(one) is one
    assert compiler._merge_rotation_sequence([]) == []
    with pytest.raises(KeyError):
        compiler._merge_rotation_sequence([{"target": 0}, {"gate": "gpi"}])
    assert compiler._get_affected_qubits({"gate": "x", "target": 2, "control": 1, "targets": [2, 3]}) == [2, 1, 2, 3]
    listed = [{"gate": "ms"}]
    assert compiler._reorder_commuting_gates_v4_1(listed) is listed


def test_benchmark_compilation(compiler):
    result = compiler.benchmark_compilation({"qubits": 2, "circuit": [{"gate": "h"}, {"gate": "h"}]}, num_runs=3)
    assert list(result) == ["v3.4", "v4.1", "improvement"]
    assert list(result["v3.4"]) == ["avg_time_ms", "std_time_ms", "gate_count"]
    assert result["v3.4"]["gate_count"] == 4 and result["v4.1"]["gate_count"] == 0
    assert result["improvement"]["gate_reduction"] == 4
    assert compiler.gates_compiled == 12
    once = compiler.benchmark_compilation({}, 1)
    assert once["v3.4"]["std_time_ms"] == 0.0 and once["v4.1"]["std_time_ms"] == 0.0
    assert once["improvement"]["gate_reduction"] == 0
    with pytest.raises(UnboundLocalError):
        compiler.benchmark_compilation({}, 0)


@pytest.mark.parametrize("num_runs", [-1, -2**63 - 1, -2**64])
def test_benchmark_with_no_runs_has_no_result_whatever_the_count(compiler, num_runs):
    with pytest.raises(UnboundLocalError, match="'result_v3_4'"):
        compiler.benchmark_compilation({}, num_runs)
    assert compiler.gates_compiled == 0


def test_main_program_logs_the_demo():
    run = run_fresh("import sys, korvid._host as h; sys.exit(h.main())", argv=("korvid.ml.wendolith",))
    lines = [line.split(":", 2)[2] for line in run.stderr.splitlines() if line.startswith("INFO:korvid.ml.wendolith")]
    assert lines[0] == "Compiling 6 gates to native format..."
    assert lines[2:8] == ["Original circuit:", "  Gates: 6", "Native circuit:", "  Gates: 20", "Native gates:",
                          "  0: {'gate': 'gpi2', 'target': 0, 'phase': 1.5707963267948966}"]
    assert lines[-3] == "Compilation statistics:"
    assert lines[-2] == "  Gate reduction: -233.3%"
    assert lines[-1].startswith("  Compilation time: ") and lines[-1].endswith("ms per gate")


def test_compiled_bell_pair_runs_as_a_bell_pair_on_the_job_service(compiler):
    from support.ionq_service import in_turns, simulate

    native = compiler.compile_circuit({"qubits": 2, "circuit": [
        {"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]})
    histogram = simulate(in_turns(native))
    assert set(histogram) == {"0", "3"} and all(abs(p - 0.5) < 1e-9 for p in histogram.values())
