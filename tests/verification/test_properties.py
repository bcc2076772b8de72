import math

import numpy as np
import pytest

from korvid.core import GateType, UnifiedCircuit
from korvid.verification import properties as pr
from support.dense_unitaries import ANGLE_KEYS, H, S, Z, dense_unitary, full_operator, gate_matrix, random_circuit
from support.helpers import circuit

ROOT8 = math.sqrt(8)


def test_module_and_class_documentation():
    assert pr.__doc__ == "Property verification for quantum circuits."
    assert pr.PropertyVerifier.__doc__ == "Class for verifying various circuit properties."


@pytest.mark.parametrize("matrix, tolerance, expected", [
    (np.ones((2, 3)), 1e-10, (False, math.inf)),
    (np.eye(2), 1e-10, (True, 0.0)),
    (np.array([[1.0, 1.0], [0.0, 1.0]]), 1e-10, (False, math.sqrt(3))),
    (np.array([[1.0, 1.0], [0.0, 1.0]]), math.sqrt(3), (False, math.sqrt(3))),   # strict
])
def test_is_unitary(matrix, tolerance, expected):
    assert pr.is_unitary(matrix, tolerance) == expected


def generic_norm(kind1, kind2, targets1, targets2, n):
    """The dense commutator norm at the generic angles: sqrt 2 for the first gate, sqrt 3 for the second."""
    ops = []
    for kind, targets, angle in ((kind1, targets1, math.sqrt(2)), (kind2, targets2, math.sqrt(3))):
        gate = circuit(n, (kind, targets, {k: angle for k in ANGLE_KEYS.get(kind, ())} or None)).gates[0]
        ops.append(full_operator(gate_matrix(gate), targets, n))
    a, b = ops
    return np.linalg.norm(a @ b - b @ a)


@pytest.mark.parametrize("kind1, kind2, targets1, targets2, n, commute", [
    ("X", "Z", [0], [0], 1, False), ("X", "X", [0], [1], 2, True),
    ("Z", "CNOT", [0], [0, 1], 2, True), ("X", "CNOT", [0], [0, 1], 2, False),
    ("RX", "RX", [0], [0], 1, True), ("RX", "RZ", [1], [1], 3, False), ("RX", "X", [0], [0], 1, True),
    ("RZ", "CZ", [1], [0, 1], 2, True), ("RY", "SWAP", [0], [0, 2], 3, False), ("RZ", "T", [2], [2], 3, True),
    ("GPI", "GPI", [0], [0], 2, False), ("GPI2", "X", [1], [1], 2, False),
    ("MS", "MS", [0, 1], [0, 1], 2, False), ("MS", "RZ", [0, 1], [2], 3, True),
    ("CCX", "X", [0, 1, 2], [2], 3, True), ("CSWAP", "CNOT", [2, 0, 1], [0, 1], 4, False),
])
def test_check_commutativity_at_generic_angles(kind1, kind2, targets1, targets2, n, commute):
    ok, norm = pr.check_commutativity(GateType[kind1], GateType[kind2], targets1, targets2, n)
    assert type(ok) is np.bool_ and bool(ok) is commute and type(norm) is float
    assert norm == pytest.approx(generic_norm(kind1, kind2, targets1, targets2, n), abs=1e-12)


def test_check_commutativity_exact_figures_and_text_kinds():
    assert pr.check_commutativity(GateType.X, GateType.Z, [0], [0], 1) == (False, ROOT8)
    assert pr.check_commutativity(GateType.X, GateType.CNOT, [0], [0, 1], 2) == (False, ROOT8)
    assert pr.check_commutativity("Z", "CNOT", [0], [0, 1], 2) == (True, 0.0)


@pytest.mark.parametrize("args, message", [
    ((GateType.X, GateType.Z, [0], [0], 0), "Circuit must have at least 1 qubit"),
    ((GateType.X, GateType.Z, [2], [0], 2), r"Qubit indices must be in range \[0, 2\)"),
    ((GateType.CNOT, GateType.Z, [0], [0], 2), "GateType.CNOT requires exactly 2 target qubits"),
    (("XX", GateType.Z, [0], [0], 1), "'XX' is not a valid GateType"),
])
def test_check_commutativity_refusals(args, message):
    with pytest.raises(ValueError, match=message):
        pr.check_commutativity(*args)


def test_analyze_commutativity_report():
    verifier = pr.PropertyVerifier()
    report = verifier.analyze_commutativity(circuit(2, ("X", [0]), ("Z", [0]), ("X", [1])))
    assert list(report) == ["n_gates", "commute_matrix", "n_commuting_pairs", "total_pairs", "commutativity_ratio"]
    assert report["commute_matrix"].tolist() == [[True, False, True], [False, True, True], [True, True, True]]
    assert (report["n_commuting_pairs"], report["total_pairs"]) == (2, 3)
    assert report["commutativity_ratio"] == 0.6666666666666666
    empty = verifier.analyze_commutativity(UnifiedCircuit(1))
    assert empty["commute_matrix"].shape == (0, 0) and empty["commutativity_ratio"] == 1.0
    one = verifier.analyze_commutativity(circuit(1, ("RX", [0], {"angle": 0.1})))
    assert one["commute_matrix"].tolist() == [[True]] and one["total_pairs"] == 0


def test_analyze_commutativity_agrees_with_pairwise_checks():
    c = random_circuit(4, 14, 21)
    matrix = pr.PropertyVerifier().analyze_commutativity(c)["commute_matrix"]
    for i, a in enumerate(c.gates):
        for j, b in enumerate(c.gates[i + 1:], i + 1):
            expected = pr.check_commutativity(a.gate_type, b.gate_type, a.targets, b.targets, 4)[0]
            assert matrix[i, j] == matrix[j, i] == expected


def test_analyze_commutativity_raises_the_first_pair_error():
    c = circuit(2, ("H", [0]), ("X", [1]), ("Z", [0]))
    c.gates[2].targets = [0, 1]
    with pytest.raises(ValueError, match="GateType.Z requires exactly 1 target qubit"):
        pr.PropertyVerifier().analyze_commutativity(c)
    c.gates = c.gates[2:]   # one gate: no pair is tested
    assert pr.PropertyVerifier().analyze_commutativity(c)["n_gates"] == 1


@pytest.mark.parametrize("gates, identity, distance", [
    ([("S", [0])] * 4, True, 0.0),
    ([("X", [0]), ("Z", [0]), ("X", [0]), ("Z", [0])], False, ROOT8),     # -I: a global phase counts
    ([("RX", [0], {"angle": 2 * math.pi})], False, ROOT8),                 # RX(2 pi) = -I
    ([("RZ", [0], {"angle": 0.5})], False, None),                          # rotations are not the identity
])
def test_verify_identity(gates, identity, distance):
    report = pr.PropertyVerifier().verify_identity(circuit(1, *gates))
    assert bool(report["is_identity"]) is identity and report["n_gates"] == len(gates)
    if distance is not None:
        assert report["distance_from_identity"] == pytest.approx(distance, abs=1e-12)


@pytest.mark.parametrize("target, gates, correct, distance", [
    (Z, [("S", [0]), ("S", [0])], True, 0.0),
    (-Z, [("S", [0]), ("S", [0])], True, 0.0),
    (np.eye(2), [("H", [0])], False, 1.0),
    (H, [("RZ", [0], {"angle": math.pi}), ("RY", [0], {"angle": math.pi / 2})], True, 0.0),
    (H, [("RY", [0], {"angle": math.pi / 2})], False, None),
    (np.eye(4), [("H", [0])], False, math.inf),
])
def test_verify_lorravane(target, gates, correct, distance):
    ok, details = pr.verify_lorravane(target, circuit(1, *gates))
    assert bool(ok) is correct and list(details) == ["distance", "n_gates", "depth", "correct"]
    assert (details["n_gates"], details["depth"], details["correct"]) == (len(gates), len(gates), ok)
    if distance is not None:
        assert details["distance"] == pytest.approx(distance, abs=1e-12)


def test_reversibility():
    assert pr.is_reversible(circuit(2, ("H", [0]), ("CNOT", [0, 1])))
    assert pr.is_reversible(object()) is False
    assert pr.is_reversible(circuit(1, ("RX", [0], {"angle": "theta"}))) is False
    report = pr.PropertyVerifier().verify_reversibility(circuit(2, ("H", [0]), ("CNOT", [0, 1])))
    assert report == {"is_reversible": True, "can_construct_inverse": True, "n_qubits": 2}
    broken = circuit(2, ("H", [0]))
    broken.gates[0].targets = [5]
    assert pr.PropertyVerifier().verify_reversibility(broken) == {
        "is_reversible": False, "can_construct_inverse": False, "n_qubits": 2}


def test_check_all_properties_summary_and_zero_tolerance():
    report = pr.PropertyVerifier().check_all_properties(UnifiedCircuit(1))
    assert list(report) == ["unitarity", "reversibility", "commutativity", "identity", "summary"]
    assert report["summary"] == {"is_unitary": True, "is_reversible": True, "is_identity": True,
                                 "n_qubits": 1, "n_gates": 0, "depth": 0}
    strict = pr.PropertyVerifier(tolerance=0.0).check_all_properties(circuit(1, ("H", [0])))["summary"]
    assert (bool(strict["is_unitary"]), bool(strict["is_reversible"]), bool(strict["is_identity"])) == (False, True, False)


def test_check_all_properties_goes_through_the_instance():
    class Lenient(pr.PropertyVerifier):
        def verify_identity(self, circuit):
            return {"is_identity": "by decree"}

    report = Lenient().check_all_properties(circuit(1, ("X", [0])))
    assert report["identity"] == {"is_identity": "by decree"} and report["summary"]["is_identity"] == "by decree"

    class Broken(pr.PropertyVerifier):
        def verify_unitarity(self, circuit):
            return {}

    with pytest.raises(KeyError, match="is_unitary"):
        Broken().check_all_properties(UnifiedCircuit(1))


def test_unitarity_report():
    c = random_circuit(3, 20, 2)
    report = pr.PropertyVerifier().verify_unitarity(c)
    assert list(report) == ["is_unitary", "deviation", "n_qubits", "n_gates", "depth"]
    assert report["is_unitary"] and report["deviation"] < 1e-12
    assert (report["n_qubits"], report["n_gates"], report["depth"]) == (3, 20, c.depth)
    assert np.allclose(pr._circuit_to_matrix(c), dense_unitary(c))
