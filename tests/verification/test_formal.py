import math

import numpy as np
import pytest

from korvid.core import UnifiedCircuit
from korvid.verification import equivalence, formal as fo
from support.dense_unitaries import Z
from support.helpers import circuit

ROOT8 = math.sqrt(8)
XZ = [("X", [0]), ("Z", [0])]


def test_different_widths_and_unknown_names_are_answers_not_errors():
    one, two = UnifiedCircuit(1), UnifiedCircuit(2)
    for name in ("commute", "no such thing"):
        assert fo.verify_circuit_identity(one, two, name) == {"verified": False, "reason": "Different number of qubits"}
    assert fo.verify_circuit_identity(one, one, "Inverse") == {"verified": False, "reason": "Unknown property: Inverse"}


@pytest.mark.parametrize("check", [fo.verify_circuit_identity, fo.FormalVerifier().verify_relationship])
def test_docstrings_name_every_relationship_and_what_another_name_gives(check):
    import re

    one = UnifiedCircuit(1)
    listed = re.findall(r"'(inverse|equivalent|commute)'", check.__doc__)
    assert sorted(set(listed)) == ["commute", "equivalent", "inverse"]
    for name in listed:
        assert check(one, one, name)["property"] == name
    assert "'inverted'" in check.__doc__ and "Unknown property: <name>" in check.__doc__
    assert check(one, one, "inverted") == {"verified": False, "reason": "Unknown property: inverted"}


@pytest.mark.parametrize("gates1, gates2, name, verified, key, figure", [
    ([("X", [0])], [("X", [0])], "inverse", True, "distance_from_identity", 0.0),
    ([("S", [0])], [("S", [0])], "inverse", False, "distance_from_identity", 2.0),
    (XZ, XZ, "inverse", False, "distance_from_identity", ROOT8),            # the product is -I
    (XZ, XZ, "equivalent", True, "distance", 0.0),
    ([("RX", [0], {"angle": 0.4})], [("RX", [0], {"angle": -0.4})], "inverse", True, "distance_from_identity", 0.0),
    ([("RX", [0], {"angle": 0.4})], [], "equivalent", False, "distance", None),   # rotations are not skipped
    ([("X", [0])], [("Z", [1])], "commute", True, "commutator_norm", 0.0),
    ([("X", [0])], [("Z", [0])], "commute", False, "commutator_norm", ROOT8),
    ([("CZ", [0, 1])], [("RZ", [1], {"angle": 0.9})], "commute", True, "commutator_norm", 0.0),
])
def test_verify_circuit_identity(gates1, gates2, name, verified, key, figure):
    n = 1 + max(q for _, targets, *_ in gates1 + gates2 for q in targets)
    result = fo.verify_circuit_identity(circuit(n, *gates1), circuit(n, *gates2), name)
    assert list(result) == ["verified", "property", key] and result["property"] == name
    assert bool(result["verified"]) is verified
    if figure is not None:
        assert result[key] == pytest.approx(figure, abs=1e-12)


def test_check_algebraic_property():
    c = circuit(1, ("H", [0]))
    assert fo.check_algebraic_property(c, lambda u: np.allclose(u, u.conj().T), "hermitian") == {
        "verified": True, "property": "hermitian", "n_qubits": 1, "n_gates": 1}

    def refuse(u):
        raise ValueError("not today")

    assert fo.check_algebraic_property(c, refuse) == {"verified": False, "property": "", "error": "not today"}
    ambiguous = fo.check_algebraic_property(c, lambda u: u > 0, "positive")
    assert ambiguous["verified"] is False and "truth value of an array" in ambiguous["error"]
    with pytest.raises(TypeError):
        fo.check_algebraic_property(c, refuse, 3)


@pytest.mark.parametrize("gates, counts, patterns", [
    ([], {}, []),
    ([("H", [0]), ("X", [0]), ("H", [0])], {"GateType.H": 2, "GateType.X": 1}, []),
    ([("H", [0]), ("H", [0])], {"GateType.H": 2},
     ["Repeated GateType.H at position 0", "Inverse pair at position 0: GateType.H-GateType.H"]),
    ([("S", [0]), ("S", [0])], {"GateType.S": 2}, ["Repeated GateType.S at position 0"]),
    ([("CNOT", [0, 1]), ("CNOT", [0, 1])], {"GateType.CNOT": 2}, ["Repeated GateType.CNOT at position 0"]),
    ([("H", [0]), ("H", [1])], {"GateType.H": 2}, []),
    ([("X", [0])] * 3, {"GateType.X": 3},
     ["Repeated GateType.X at position 0", "Repeated GateType.X at position 1",
      "Inverse pair at position 0: GateType.X-GateType.X", "Inverse pair at position 1: GateType.X-GateType.X"]),
])
def test_symbolic_analysis_patterns(gates, counts, patterns):
    c = circuit(2, *gates)
    report = fo.symbolic_circuit_analysis(c)
    assert list(report) == ["n_qubits", "n_gates", "depth", "gate_counts", "patterns", "is_hermitian", "is_real",
                            "determinant", "determinant_magnitude"]
    assert (report["n_gates"], report["depth"]) == (len(gates), c.depth)
    assert report["gate_counts"] == counts and list(report["gate_counts"]) == list(counts)
    assert report["patterns"] == patterns


@pytest.mark.parametrize("gates, hermitian, real, determinant", [
    ([], True, True, 1),
    ([("H", [0])], True, True, -1),
    ([("S", [0])], False, False, 1j),
    ([("RY", [0], {"angle": 0.3})], False, True, 1),
])
def test_symbolic_analysis_figures(gates, hermitian, real, determinant):
    report = fo.symbolic_circuit_analysis(circuit(1, *gates))
    assert (report["is_hermitian"], report["is_real"]) == (hermitian, real)
    assert type(report["determinant"]) is complex and report["determinant"] == pytest.approx(determinant)
    assert type(report["determinant_magnitude"]) is float and report["determinant_magnitude"] == pytest.approx(1.0)


def test_transformation_and_optimization_reports():
    verifier = fo.FormalVerifier()
    original = circuit(1, ("X", [0]), ("X", [0]), ("Z", [0]))
    optimized = circuit(1, ("Z", [0]))
    r = verifier.verify_optimization(original, optimized)
    assert list(r) == ["transformation", "preserves_functionality", "input_gates", "output_gates", "gate_reduction",
                       "details", "improvements"]
    assert r["transformation"] == "optimization" and r["preserves_functionality"] and r["gate_reduction"] == 2
    assert r["improvements"] == {"gate_count_reduction": 2, "depth_reduction": 2, "original_depth": 3,
                                 "optimized_depth": 1}
    longer = verifier.verify_optimization(optimized, original)
    assert longer["gate_reduction"] == longer["improvements"]["gate_count_reduction"] == -2
    wider = verifier.verify_transformation(optimized, UnifiedCircuit(2), "widen")
    assert not wider["preserves_functionality"] and wider["details"] == {"reason": "Different number of qubits"}


def test_derived_verifier_steps_are_used():
    class Recording(fo.FormalVerifier):
        def verify_transformation(self, input_circuit, output_circuit, transformation_name):
            return {"seen": transformation_name}

        def verify_relationship(self, circuit1, circuit2, relationship):
            return {"asked": relationship}

    v = Recording()
    assert v.verify_optimization(UnifiedCircuit(1), UnifiedCircuit(1))["seen"] == "optimization"
    assert v.comprehensive_verification(UnifiedCircuit(1))["is_identity"] == {"asked": "equivalent"}


def test_operations_import_their_checks_on_use(monkeypatch):
    monkeypatch.setattr(equivalence, "check_circuit_equivalence", lambda a, b, tol: (tol, {"tolerance": tol}))
    report = fo.FormalVerifier(tolerance=0.25).verify_transformation(UnifiedCircuit(1), UnifiedCircuit(1), "t")
    assert report["preserves_functionality"] == 0.25 and report["details"] == {"tolerance": 0.25}


def test_decomposition_report():
    report = fo.FormalVerifier().verify_decomposition(-Z, circuit(1, ("S", [0]), ("S", [0])))
    assert report == {"decomposition_correct": True,
                      "details": {"distance": 0.0, "n_gates": 2, "depth": 2, "correct": True}}
    wrong = fo.FormalVerifier().verify_decomposition(Z, circuit(1, ("RZ", [0], {"angle": 1.0})))
    assert not wrong["decomposition_correct"]


@pytest.mark.parametrize("gates, verified, distance, properties_identity", [
    ([("X", [0]), ("X", [0])], True, 0.0, True),
    ([("H", [0])], False, 1.0, False),
    (XZ * 2, True, 0.0, False),    # -I: the identity up to phase, not the identity itself
])
def test_comprehensive_verification(gates, verified, distance, properties_identity):
    report = fo.FormalVerifier().comprehensive_verification(circuit(1, *gates))
    assert list(report) == ["properties", "symbolic_analysis", "is_identity"]
    assert report["is_identity"]["property"] == "equivalent" and bool(report["is_identity"]["verified"]) is verified
    assert report["is_identity"]["distance"] == pytest.approx(distance, abs=1e-12)
    assert bool(report["properties"]["summary"]["is_identity"]) is properties_identity
