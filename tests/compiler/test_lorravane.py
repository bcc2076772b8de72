"""Gate decomposition: rules per native set, pass-through, logging and errors."""

import logging
import math

import cirq
import pytest

from korvid.compiler.lorravane import GateDecomposer, decompose_to_native_gates
from korvid.core import Gate, GateType, UnifiedCircuit
from korvid.core.ambrelith import Parameter
from support.dense_unitaries import WIDTHS  # held to the engine's table by test_gate_kind_lists
from support.helpers import circuit

PI = math.pi
CIRQ = {"H": cirq.H, "X": cirq.X, "Y": cirq.Y, "Z": cirq.Z, "S": cirq.S, "T": cirq.T, "CNOT": cirq.CNOT,
        "CZ": cirq.CZ, "SWAP": cirq.SWAP, "CCX": cirq.CCX}
ROTATIONS = {"RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}


def unitary(gates, n):
    qubits = cirq.LineQubit.range(n)
    ops = []
    for g in gates:
        kind = g.gate_type.value
        gate = ROTATIONS[kind](g.parameters["angle"]) if kind in ROTATIONS else CIRQ[kind]
        ops.append(gate.on(*(qubits[t] for t in g.targets)))
    return cirq.Circuit(ops).unitary(qubit_order=qubits, qubits_that_should_be_present=qubits)


def kinds(gates):
    return [(g.gate_type, g.targets, g.parameters) for g in gates]


ALL_KINDS = [("H", [1]), ("X", [0]), ("Y", [2]), ("Z", [0]), ("S", [1]), ("T", [2]), ("CZ", [2, 0]),
             ("SWAP", [0, 2]), ("CCX", [2, 0, 1]), ("RX", [1]), ("CNOT", [1, 2])]
NATIVE_SETS = [None, {GateType.RZ, GateType.RX, GateType.CNOT}, {GateType.CNOT, GateType.H},
               {"RX", "RY", "RZ", "CNOT", "H"}, set()]


@pytest.mark.parametrize("native", NATIVE_SETS, ids=["default", "rz-rx-cnot", "cnot-h", "names", "empty"])
@pytest.mark.parametrize("kind, targets", ALL_KINDS)
def test_every_output_equals_its_gate(native, kind, targets):
    params = {"angle": 0.4} if kind == "RX" else None
    gate = Gate(kind, targets=targets, parameters=params)
    out = GateDecomposer(native).decompose_gate(gate)
    assert cirq.allclose_up_to_global_phase(unitary(out, 3), unitary([gate], 3), atol=1e-9)


@pytest.mark.parametrize(
    "kind, expected",
    [
        ("H", [(GateType.RZ, [3], {"angle": PI}), (GateType.RY, [3], {"angle": PI / 2})]),
        ("X", [(GateType.RX, [3], {"angle": PI})]),
        ("Y", [(GateType.RY, [3], {"angle": PI})]),
        ("Z", [(GateType.RZ, [3], {"angle": PI})]),
        ("S", [(GateType.RZ, [3], {"angle": PI / 2})]),
        ("T", [(GateType.RZ, [3], {"angle": PI / 4})]),
    ],
)
def test_default_single_qubit_forms(kind, expected):
    out = GateDecomposer().decompose_gate(Gate(kind, targets=[3]))
    assert kinds(out) == expected
    assert all(g.controls is None and g.name is None for g in out)


def test_two_and_three_qubit_forms():
    d = GateDecomposer()
    assert kinds(d.decompose_gate(Gate("SWAP", targets=[0, 1]))) == [
        (GateType.CNOT, [0, 1], None), (GateType.CNOT, [1, 0], None), (GateType.CNOT, [0, 1], None)]
    cz = kinds(GateDecomposer({GateType.CNOT, GateType.H}).decompose_gate(Gate("CZ", targets=[4, 5])))
    assert cz == [(GateType.H, [5], None), (GateType.CNOT, [4, 5], None), (GateType.H, [5], None)]
    toffoli = d.decompose_gate(Gate("CCX", targets=[0, 1, 2]))
    assert [(g.gate_type.value, g.targets) for g in toffoli] == [
        ("H", [2]), ("CNOT", [1, 2]), ("RZ", [2]), ("CNOT", [0, 2]), ("T", [2]), ("CNOT", [1, 2]), ("RZ", [2]),
        ("CNOT", [0, 2]), ("T", [1]), ("T", [2]), ("H", [2]), ("CNOT", [0, 1]), ("T", [0]), ("RZ", [1]),
        ("CNOT", [0, 1])]
    y = kinds(GateDecomposer({GateType.RZ, GateType.RX, GateType.CNOT}).decompose_gate(Gate("Y", targets=[0])))
    assert y == [(GateType.RZ, [0], {"angle": PI}), (GateType.RX, [0], {"angle": PI})]


@pytest.mark.parametrize(
    "native, passing, warned",
    [
        (None, ["RX", "RY", "RZ", "CNOT", "CZ"], ["GPI", "GPI2", "MS", "CSWAP"]),
        ({GateType.GPI, GateType.GPI2, GateType.MS}, ["H", "X", "Y", "Z", "S", "T", "CZ", "SWAP", "CCX"],
         ["RX", "RY", "RZ", "CNOT", "CSWAP"]),
        (set(), ["H", "CZ", "CCX"], ["RX", "CNOT", "GPI", "CSWAP"]),
    ],
)
def test_pass_through_and_warnings(native, passing, warned, caplog):
    d = GateDecomposer(native)
    targets = {1: [0], 2: [0, 1], 3: [0, 1, 2]}
    with caplog.at_level(logging.WARNING, logger="korvid.compiler.lorravane"):
        for kind in passing + warned:
            gate = Gate(kind, targets=targets[WIDTHS.get(kind, 1)], parameters={"angle": 0.1})
            assert d.decompose_gate(gate)[0] is gate
    assert [r.getMessage() for r in caplog.records] == [
        f"No decomposition rule for GateType.{k}, keeping as-is" for k in warned]


def test_native_kinds_are_never_rewritten():
    d = GateDecomposer({GateType.H, GateType.RZ, GateType.RY})
    h = Gate("H", targets=[0])
    assert d.decompose_gate(h) == [h] and d.decompose_gate(h)[0] is h
    assert d.is_native("H") and d.is_native(GateType.RZ) and not d.is_native(GateType.X)


def test_native_set_is_the_callers_own():
    native = {GateType.CNOT}
    d = GateDecomposer(native)
    assert d.native_gates is native
    native.add(GateType.RX)
    assert kinds(d.decompose_gate(Gate("X", targets=[0]))) == [(GateType.RX, [0], {"angle": PI})]
    assert GateDecomposer().native_gates == {GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT}
    assert GateDecomposer().native_gates is not GateDecomposer().native_gates


def test_decompose_builds_a_new_circuit(caplog):
    theta = Parameter("theta", None, True)
    h, cz, ry = Gate("H", targets=[0]), Gate("CZ", targets=[0, 1]), Gate("RY", targets=[1], parameters={"angle": theta})
    source = circuit(2, h, cz, ry)
    source.parameters["theta"] = theta
    with caplog.at_level(logging.INFO, logger="korvid.compiler.lorravane"):
        out = decompose_to_native_gates(source)
    assert out is not source and out.n_qubits == 2
    assert kinds(out.gates[:2]) == [(GateType.RZ, [0], {"angle": PI}), (GateType.RY, [0], {"angle": PI / 2})]
    assert out.gates[2] is cz and out.gates[3] is ry and out.gates[3].parameters["angle"] is theta
    assert out.parameters == {} and out._metadata == {}
    assert source.gates == [h, cz, ry]
    assert caplog.records[-1].getMessage() == "Decomposed 3 gates to 4 native gates"


def test_empty_circuit(caplog):
    with caplog.at_level(logging.INFO, logger="korvid.compiler.lorravane"):
        out = GateDecomposer().decompose(UnifiedCircuit(n_qubits=5))
    assert out.n_qubits == 5 and out.gates == []
    assert caplog.records[-1].getMessage() == "Decomposed 0 gates to 0 native gates"


def test_errors():
    with pytest.raises(TypeError, match="native_gates"):
        GateDecomposer([GateType.RX])
    with pytest.raises(TypeError, match="native_gates"):
        decompose_to_native_gates(UnifiedCircuit(n_qubits=1), frozenset())
    bad = Gate("CCX", targets=[0, 1])
    for native in (None, set()):
        with pytest.raises(ValueError):
            GateDecomposer(native).decompose_gate(bad)
    source = circuit(3, Gate("H", targets=[0]), bad)
    with pytest.raises(ValueError):
        GateDecomposer().decompose(source)
    assert len(source.gates) == 2


def test_rules_are_reached_through_the_instance():
    class NoSwap(GateDecomposer):
        def _decompose_swap(self, gate):
            return []

    out = NoSwap().decompose(circuit(2, Gate("SWAP", targets=[0, 1]), Gate("X", targets=[1])))
    assert kinds(out.gates) == [(GateType.RX, [1], {"angle": PI})]
