import math

import cirq
import numpy as np
import pytest

import korvid.core.circuit_converters  # noqa: F401  (attaches UnifiedCircuit.to_cirq)
from korvid.core import GateType, UnifiedCircuit
from korvid.verification import equivalence as eq
from support.dense_unitaries import CNOT, H, I2, S, X, Z, dense_unitary, random_circuit
from support.helpers import circuit

PI = math.pi

# One gate of every kind with angles, at two angles each, and the fixed multi-qubit kinds, on a
# register wider than the gate so the placement and the bit order are exercised too.
GATE_CASES = [
    ("RX", [1], {"angle": 0.3}), ("RX", [2], {"angle": -2.1}),
    ("RY", [0], {"angle": 0.3}), ("RY", [1], {"angle": 4.0}),
    ("RZ", [2], {"angle": 0.3}), ("RZ", [0], {"angle": -1.2}),
    ("GPI", [1], {"phi": 0.4}), ("GPI", [0], {"phi": -2.5}),
    ("GPI2", [2], {"phi": 0.4}), ("GPI2", [1], {"phi": 1.9}),
    ("MS", [0, 2], {"phi0": 0.2, "phi1": -0.7, "theta": np.pi / 4}), ("MS", [2, 1], {"phi0": 1.1, "phi1": 0.3, "theta": 0.5}),
    ("CNOT", [0, 1], None), ("CNOT", [2, 0], None),
    ("CZ", [1, 2], None), ("SWAP", [0, 2], None),
    ("CCX", [0, 1, 2], None), ("CCX", [2, 0, 1], None),
    ("CSWAP", [0, 1, 2], None), ("CSWAP", [1, 2, 0], None),
]


@pytest.mark.parametrize("kind, targets, params", GATE_CASES)
def test_every_gate_kind_gives_its_own_unitary(kind, targets, params):
    c = circuit(3, ("H", [0]), ("T", [1]), (kind, targets, params))
    u = eq._circuit_to_matrix(c)
    assert u.dtype == np.complex128 and u.shape == (8, 8)
    assert np.allclose(u, dense_unitary(c), atol=1e-12)
    # no kind counts as the identity any more: each one is told apart from the circuit without it
    assert not eq.circuits_equal_up_to_phase(c, circuit(3, ("H", [0]), ("T", [1])))


@pytest.mark.parametrize("n, seed", [(1, 0), (2, 1), (3, 2), (4, 3), (5, 4), (6, 5)])
def test_random_circuits_match_cirq_up_to_phase(n, seed):
    c = random_circuit(n, 40, seed)
    reference = cirq.unitary(c.to_cirq())   # line qubits in order: qubit 0 the most significant bit
    equivalent, distance = eq.check_unitary_equivalence(eq._circuit_to_matrix(c), reference)
    assert equivalent and abs(distance) < 1e-12


def test_basis_order_puts_qubit_zero_first():
    u = eq._circuit_to_matrix(circuit(2, ("H", [0])))
    assert np.allclose(u[:, 0], [1 / math.sqrt(2), 0, 1 / math.sqrt(2), 0])
    assert np.array_equal(eq._circuit_to_matrix(circuit(2, ("CNOT", [0, 1]))).real, CNOT.real)
    swaps_1_and_3 = np.eye(4)[[0, 3, 2, 1]]
    assert np.array_equal(eq._circuit_to_matrix(circuit(2, ("CNOT", [1, 0]))), swaps_1_and_3)


@pytest.mark.parametrize("first, second", [
    ([("CNOT", [0, 1])], [("CNOT", [1, 0])]),
    ([("RX", [0], {"angle": 0.3})], [("RX", [0], {"angle": 0.31})]),
    ([("RX", [0], {"angle": 0.3})], [("RX", [1], {"angle": 0.3})]),
    ([("MS", [0, 1], {"phi0": 0.1, "phi1": 0.2, "theta": 0.5})], [("MS", [0, 1], {"phi0": 0.2, "phi1": 0.1, "theta": 0.5})]),
    ([("GPI", [0], {"phi": 0.5})], [("GPI2", [0], {"phi": 0.5})]),
    ([("CCX", [0, 1, 2])], [("CCX", [0, 2, 1])]),
])
def test_circuits_differing_in_a_gate_angle_or_control_are_told_apart(first, second):
    a, b = circuit(3, *first), circuit(3, *second)
    assert not eq.check_circuit_equivalence(a, b)[0]
    assert eq.check_circuit_equivalence(a, a)[0]


def test_controls_are_carried_not_applied_and_bound_parameters_give_their_value():
    plain = circuit(2, ("X", [0]))
    with_controls = UnifiedCircuit(2).add_gate(GateType.X, [0], controls=[1])
    assert np.array_equal(eq._circuit_to_matrix(with_controls), eq._circuit_to_matrix(plain))
    symbolic = circuit(1, ("RY", [0], {"angle": "theta"}))
    bound = symbolic.bind_parameters({"theta": 0.7})
    assert np.allclose(eq._circuit_to_matrix(bound), dense_unitary(circuit(1, ("RY", [0], {"angle": 0.7}))))


def coinciding_qubits():
    c = circuit(2, ("H", [0]), ("CNOT", [0, 1]))
    c.gates[1].targets = [1, 1]
    return c


@pytest.mark.parametrize("make, message", [
    (lambda: circuit(1, ("X", [0]), ("RX", [0], {"angle": "theta"})),
     r"gate 1 \(GateType.RX\) has no unitary: Parameter 'theta' of RX has no value"),
    (lambda: circuit(1, ("RZ", [0], {"phase": 0.2})), r"gate 0 \(GateType.RZ\) has no unitary: RZ gate needs the parameter 'angle'"),
    (lambda: circuit(2, ("MS", [0, 1], {"phi0": 0.1})), r"gate 0 \(GateType.MS\) .*'phi1'"),
    (coinciding_qubits, r"gate 1 \(GateType.CNOT\) has no unitary: a gate's qubits must be distinct"),
    (lambda: UnifiedCircuit(17), "unitaries are limited to 16 qubits"),
])
def test_circuits_without_a_unitary_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        eq._circuit_to_matrix(make())


def test_gate_table_and_one_qubit_operator():
    assert list(eq.gate_matrices) == [GateType.X, GateType.Y, GateType.Z, GateType.H, GateType.S, GateType.T]
    for kind, expected in zip("XZHS", (X, Z, H, S)):
        assert np.array_equal(eq.gate_matrices[GateType[kind]], expected)
    assert np.allclose(eq._single_qubit_gate_matrix(H, 0, 2), np.kron(H, I2))
    assert np.allclose(eq._single_qubit_gate_matrix(S, 2, 3), np.kron(np.eye(4), S))
    assert np.array_equal(eq._single_qubit_gate_matrix(H, 2, 2), np.eye(4))   # no such qubit
    assert np.array_equal(eq._single_qubit_gate_matrix(H, 0, 0), [[1.0]])
    with pytest.raises(ValueError, match="2 by 2"):
        eq._single_qubit_gate_matrix(np.eye(3), 0, 2)


def test_cnot_permutation_and_its_refusals():
    m = eq._cnot_matrix(3, 2, 0)
    for column in range(8):
        row = column ^ 0b100 if column & 1 else column
        assert m[row, column] == 1 and abs(m[:, column]).sum() == 1
    for control, target in [(3, 0), (0, 3), (-1, 0), (0, -2)]:
        with pytest.raises(ValueError, match="^negative shift count$"):
            eq._cnot_matrix(3, control, target)
    with pytest.raises(ValueError, match="different qubits"):
        eq._cnot_matrix(2, 1, 1)


# ---------------------------------------------------------------- equivalence of arrays

def test_unitary_equivalence_up_to_phase():
    u = dense_unitary(random_circuit(3, 12, 9))
    equivalent, distance = eq.check_unitary_equivalence(u, np.exp(2.5j) * u)
    assert type(equivalent) is np.bool_ and equivalent and type(distance) is float and abs(distance) < 1e-14
    assert eq.check_unitary_equivalence(X, Z) == (False, 1.0)
    assert eq.check_unitary_equivalence(np.eye(2), np.eye(4)) == (False, math.inf)
    assert type(eq.check_unitary_equivalence(np.eye(2), np.eye(4))[0]) is bool


@pytest.mark.parametrize("u1, u2, tolerance, expected", [
    (np.eye(2, dtype=complex), np.eye(2, dtype=complex), 0.0, (False, 0.0)),        # strict comparison
    (np.eye(2, dtype=complex), 2 * np.eye(2, dtype=complex), 1e-10, (True, -1.0)),  # no unitarity check
    (np.eye(3), -np.eye(3), 1e-10, (True, 0.0)),                                    # real, side not 2^k
    (np.asfortranarray(H + 0j), np.asfortranarray(H + 0j) * 1j, 1e-10, (True, 0.0)),
])
def test_unitary_equivalence_edge_cases(u1, u2, tolerance, expected):
    equivalent, distance = eq.check_unitary_equivalence(u1, u2, tolerance)
    assert bool(equivalent) is expected[0] and distance == pytest.approx(expected[1], abs=1e-15)


def test_unitaries_are_compared_by_the_memory_they_hold():
    class Shaped(np.ndarray):
        shape = property(lambda self: (4, 4))  # what the caller compares, not what the buffer holds

    small = np.eye(2, dtype=complex).view(Shaped)
    for u1, u2 in [(np.eye(4, dtype=complex), small), (small, np.eye(4, dtype=complex))]:
        with pytest.raises(ValueError, match="mismatch"):  # numpy's product of the two, not a read past one
            eq.check_unitary_equivalence(u1, u2)


@pytest.mark.parametrize("s1, s2, expected", [
    ([1, 0], [-1, 0], (True, 0.0)), ([1, 0], [2, 0], (True, 0.0)), ([1, 0], [0, 1], (False, 1.0)),
])
def test_state_equivalence(s1, s2, expected):
    assert eq.check_state_equivalence(np.array(s1, float), np.array(s2, float)) == expected


def test_zero_state_gives_not_a_number():
    with np.errstate(invalid="ignore"):
        equivalent, distance = eq.check_state_equivalence(np.zeros(2), np.array([1.0, 0.0]))
    assert not equivalent and math.isnan(distance)


# ---------------------------------------------------------------- circuits

def test_circuit_equivalence_details_and_widths():
    a = circuit(2, ("S", [0]), ("S", [0]), ("X", [1]))
    b = circuit(2, ("Z", [0]), ("X", [1]))
    equivalent, details = eq.check_circuit_equivalence(a, b)
    assert type(equivalent) is np.bool_ and equivalent
    assert list(details) == ["unitary_distance", "n_qubits", "circuit1_depth", "circuit2_depth",
                             "circuit1_gates", "circuit2_gates"]
    assert details["unitary_distance"] == pytest.approx(0.0, abs=1e-15)
    assert [details[k] for k in list(details)[1:]] == [2, 2, 1, 3, 2]
    assert eq.check_circuit_equivalence(UnifiedCircuit(3), UnifiedCircuit(3)) == (
        True, {"unitary_distance": 0.0, "n_qubits": 3, "circuit1_depth": 0, "circuit2_depth": 0,
               "circuit1_gates": 0, "circuit2_gates": 0})
    assert eq.check_circuit_equivalence(a, UnifiedCircuit(1)) == (False, {"reason": "Different number of qubits"})
    assert eq.circuits_equal_up_to_phase(a, UnifiedCircuit(1)) is False
    assert eq.circuits_equal_up_to_phase(circuit(1, ("T", [0]), ("T", [0])), circuit(1, ("S", [0])))


def test_checker_reports_phase_difference_and_reads_its_tolerance_afresh():
    checker = eq.EquivalenceChecker()
    u = dense_unitary(random_circuit(2, 8, 4))
    report = checker.check_unitary(u, np.exp(4.0j) * u)
    assert list(report) == ["equivalent", "distance", "global_phase", "matrix_norm_diff"]
    assert report["equivalent"] and report["global_phase"] == pytest.approx(4.0 - 2 * PI)
    assert report["matrix_norm_diff"] == pytest.approx(np.linalg.norm(u - np.exp(4.0j) * u))
    assert checker.check_unitary(X, Z)["global_phase"] is None
    checker.tolerance = 0.0
    assert not checker.check_unitary(np.eye(2), np.eye(2))["equivalent"]


@pytest.mark.parametrize("n, probed", [(1, [0, 1]), (2, [0, 1, 2, 3]), (4, [0, 1, 2, 3])])
def test_checker_probes_at_most_four_basis_states(n, probed):
    a = circuit(n, ("S", [0]), ("S", [0]), ("X", [n - 1]))
    b = circuit(n, ("Z", [0]), ("X", [n - 1]))
    report = eq.EquivalenceChecker().check_circuit(a, b)
    assert report["equivalent"] and list(report) == ["equivalent", "details", "basis_state_tests"]
    assert [p["input_state"] for p in report["basis_state_tests"]] == probed
    assert all(p["equivalent"] and abs(p["distance"]) < 1e-12 for p in report["basis_state_tests"])


def test_checker_probes_tell_which_basis_states_differ():
    report = eq.EquivalenceChecker().check_circuit(circuit(2, ("CNOT", [0, 1])), UnifiedCircuit(2))
    assert not report["equivalent"]
    assert [bool(p["equivalent"]) for p in report["basis_state_tests"]] == [True, True, False, False]
    assert eq.EquivalenceChecker().check_circuit(UnifiedCircuit(1), UnifiedCircuit(2)) == {
        "equivalent": False, "details": {"reason": "Different number of qubits"}}


def test_compare_multiple_circuits():
    checker = eq.EquivalenceChecker()
    xx, empty, x = circuit(1, ("X", [0]), ("X", [0])), UnifiedCircuit(1), circuit(1, ("X", [0]))
    report = checker.compare_multiple_circuits([xx, empty, x, UnifiedCircuit(2), xx])
    assert report["n_circuits"] == 5 and report["equivalence_matrix"].dtype == bool
    assert report["equivalence_matrix"].tolist() == [
        [True, True, False, False, True], [True, True, False, False, True], [False, False, True, False, False],
        [False, False, False, True, False], [True, True, False, False, True]]
    assert type(report["all_equivalent"]) is np.bool_ and not report["all_equivalent"]
    none = checker.compare_multiple_circuits([])
    assert none["n_circuits"] == 0 and none["equivalence_matrix"].shape == (0, 0) and none["all_equivalent"]
    assert checker.compare_multiple_circuits([x])["equivalence_matrix"].tolist() == [[True]]
