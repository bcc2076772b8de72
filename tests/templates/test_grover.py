import itertools

import numpy as np
import pytest

from korvid.backends.backend_manager import MockQuantumBackend
from korvid.backends.hallowen import QsimBackend
from korvid.backends.ostrakel import LightningBackend
from korvid.core import GateType, UnifiedCircuit
from korvid.templates.grover import (_apply_diffusion, _apply_multi_controlled_x, _apply_multi_controlled_z,
                                     create_oracle_from_bitstring, grover_circuit, grover_diffusion, grover_search)
from support.templates import equal_up_to_phase, gate_memory_refusal, gates, kinds, probabilities, textbook_unitary

MCZ3 = [("H", [2]), ("CCX", [0, 1, 2]), ("H", [2])]


def layer(kind, n):
    return [(kind, [q]) for q in range(n)]


class CountingOracle:
    def __init__(self):
        self.calls = 0

    def __call__(self, circuit):
        self.calls += 1
        return "ignored"


def mcx_matrix(n, controls, target):
    """Textbook-order matrix of X on `target` where every control is 1 (qubit 0 most significant)."""
    m = np.zeros((2 ** n, 2 ** n))
    for k in range(2 ** n):
        bits = [(k >> (n - 1 - q)) & 1 for q in range(n)]
        if all(bits[c] for c in controls):
            bits[target] ^= 1
        m[sum(b << (n - 1 - q) for q, b in enumerate(bits)), k] = 1
    return m


def test_one_qubit_search_default():
    oracle = CountingOracle()
    c = grover_circuit(1, lambda circ: circ.add_gate("Y", targets=[0]))
    assert gates(c) == [("H", [0]), ("Y", [0]), ("H", [0]), ("X", [0]), ("Z", [0]), ("X", [0]), ("H", [0])]
    grover_circuit(1, oracle)
    assert oracle.calls == 1


@pytest.mark.parametrize("n, expected", [
    (2, layer("H", 2) + layer("X", 2) + [("CZ", [0, 1])] + layer("X", 2) + layer("H", 2)),
    (3, layer("H", 3) + layer("X", 3) + MCZ3 + layer("X", 3) + layer("H", 3)),
    (3.5, layer("H", 3) + layer("X", 3) + MCZ3 + layer("X", 3) + layer("H", 3)),  # truncated, as documented
])
def test_small_diffusion_operators(n, expected):
    assert gates(grover_diffusion(n)) == expected
    n = int(n)
    c = UnifiedCircuit(n_qubits=n)
    assert _apply_diffusion(c) is None and gates(c) == expected


def test_four_qubit_diffusion_is_the_exact_reflection():
    c = grover_diffusion(4)
    assert len(c.gates) == 8 + 17 + 8
    assert set(kinds(c)[8:25]) == {"RZ", "CNOT", "CCX"}
    reflection = np.full((16, 16), 2 / 16) - np.eye(16)  # 2|s><s| - 1
    assert equal_up_to_phase(textbook_unitary(c), reflection)


@pytest.mark.parametrize("n, limit", [(12, 1500), (20, 5000)])
def test_diffusion_grows_quadratically(n, limit):
    assert len(grover_diffusion(n).gates) <= limit


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6, 7, 8])
def test_multi_controlled_z_flips_only_all_ones(n):
    c = UnifiedCircuit(n_qubits=n)
    _apply_multi_controlled_z(c, list(range(n)))
    assert equal_up_to_phase(textbook_unitary(c), np.diag([1] * (2 ** n - 1) + [-1]))


@pytest.mark.parametrize("n, controls, target", [
    (2, [1], 0), (3, [2, 0], 1), (4, [0, 1, 2], 3), (4, [3, 0, 2], 1), (5, [4, 1, 3, 0], 2), (5, [0, 1, 2], 4),
    (6, [5, 0, 3, 1, 4], 2), (7, [6, 2, 0, 4, 1, 5], 3), (8, [7, 1, 6, 0, 5, 2, 4], 3), (8, [0, 2, 4, 6], 7),
    (8, [1, 2, 3, 4, 5, 6], 0),
])
def test_multi_controlled_x_is_exact(n, controls, target):
    # idle qubits of the wider circuits must come through untouched
    c = UnifiedCircuit(n_qubits=n)
    assert _apply_multi_controlled_x(c, controls, target) is None
    assert equal_up_to_phase(textbook_unitary(c), mcx_matrix(n, controls, target))
    assert {q for g in c.gates for q in g.targets} <= {*controls, target}


def test_three_controls_no_longer_fire_on_the_middle_control_alone():
    # the former CNOT-CCX-CNOT chain flipped the target for b = 1 and a = c
    for a, c_ in itertools.product((0, 1), repeat=2):
        circuit = UnifiedCircuit(n_qubits=4)
        for q, bit in ((0, a), (1, 1), (2, c_)):
            if bit:
                circuit.add_gate("X", targets=[q])
        _apply_multi_controlled_x(circuit, [0, 1, 2], 3)
        flipped = {b: p for b, p in probabilities(circuit).items() if p > 0.5}
        assert list(flipped) == [f"{a}1{c_}{int(a and c_)}"]


@pytest.mark.parametrize("call, message", [
    (lambda c: _apply_multi_controlled_x(c, [0, 1], 1), r"target 1 is also a control in controls \[0, 1\]"),
    (lambda c: _apply_multi_controlled_x(c, [2], 2), r"target 2 is also a control in controls \[2\]"),
    (lambda c: _apply_multi_controlled_x(c, [0, 2, 0], 1), r"control 0 appears more than once in controls \[0, 2, 0\]"),
    (lambda c: _apply_multi_controlled_z(c, [1, 1]), r"qubit 1 appears more than once in qubits \[1, 1\]"),
    (lambda c: _apply_multi_controlled_z(c, [0, 1, 2, 1]), r"qubit 1 appears more than once in qubits \[0, 1, 2, 1\]"),
])
def test_helpers_refuse_repeated_qubits(call, message):
    c = UnifiedCircuit(n_qubits=4)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(c)
    assert c.gates == []


def test_helpers_keep_the_small_forms_and_the_given_list():
    c = UnifiedCircuit(n_qubits=3)
    one, two = [2], [0, 2]
    _apply_multi_controlled_z(c, one)
    _apply_multi_controlled_z(c, two)
    _apply_multi_controlled_x(c, [1], 0)
    _apply_multi_controlled_x(c, [1, 2], 0)
    assert gates(c) == [("Z", [2]), ("CZ", [0, 2]), ("CNOT", [1, 0]), ("CCX", [1, 2, 0])]
    assert c.gates[0].targets is one and c.gates[1].targets is two
    empty = UnifiedCircuit(n_qubits=2)
    _apply_multi_controlled_z(empty, [])
    _apply_multi_controlled_x(empty, [], 1)
    assert gates(empty) == [("X", [1])]


@pytest.mark.parametrize("bitstring, expected", [
    ("101", [("X", [1])] + MCZ3 + [("X", [1])]),
    ("111", MCZ3),
    ("000", layer("X", 3) + MCZ3 + layer("X", 3)),
    ("1a0", [("X", [2])] + MCZ3 + [("X", [2])]),
])
def test_bitstring_oracles(bitstring, expected):
    oracle = create_oracle_from_bitstring(bitstring)
    c = UnifiedCircuit(n_qubits=3)
    assert oracle(c) is None and gates(c) == expected


def test_oracle_marks_its_bitstring_with_qubit_0_first():
    c = UnifiedCircuit(n_qubits=4)
    create_oracle_from_bitstring("1000")(c)
    diagonal = np.diag(textbook_unitary(c))
    marked = [k for k in range(16) if diagonal[k] / diagonal[0] == pytest.approx(-1)]
    assert marked == [0b1000]  # textbook index: qubit 0 is the leading bit


def test_callables_and_their_names():
    oracle = create_oracle_from_bitstring("01")
    assert (oracle.__name__, oracle.__qualname__) == ("oracle", "create_oracle_from_bitstring.<locals>.oracle")
    with pytest.raises(TypeError, match=r"^oracle\(\) takes exactly 1 positional argument \(0 given\)$"):
        oracle()


@pytest.mark.parametrize("n, expected", [(1, 1), (2, 1), (3, 2), (4, 3), (5, 4), (6, 6), (7, 8), (8, 12), (10, 25)])
def test_default_iteration_counts(n, expected):
    oracle = CountingOracle()
    grover_circuit(n, oracle)
    assert oracle.calls == expected


@pytest.mark.parametrize("iterations, calls", [(0, 0), (2.9, 2), (1.5, 1), (True, 1)])
def test_explicit_iteration_counts(iterations, calls):
    oracle = CountingOracle()
    c = grover_circuit(3, oracle, n_iterations=iterations)
    assert oracle.calls == calls
    if calls == 0:
        assert gates(c) == layer("H", 3)


@pytest.mark.parametrize("iterations", [-1, -3, -0.5 - 1, -2 ** 70])
def test_a_negative_iteration_count_is_refused_before_anything_runs(iterations):
    oracle = CountingOracle()
    for call in (lambda: grover_circuit(3, oracle, iterations), lambda: grover_search(3, ["101"], iterations)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == f"n_iterations must be non-negative, got {int(iterations)}"
    assert oracle.calls == 0


# The refusal counts the template's own gates exactly (a caller's oracle only adds to them): the
# gates of one iteration, read from a built circuit, times the iterations, plus the H layer.
@pytest.mark.parametrize("n", range(1, 13))
def test_iterations_beyond_memory_are_refused_with_the_circuits_own_gates(n):
    oracle = CountingOracle()
    per_iteration = len(grover_circuit(n, oracle, 1).gates) - n
    assert gate_memory_refusal(lambda: grover_circuit(n, oracle, 2 ** 40)) == (
        n + per_iteration * 2 ** 40, f"{2 ** 40} Grover iterations", n)
    assert oracle.calls == 1
    ones = "1" * n  # its oracle adds only the multi-controlled Z
    searched = len(grover_search(n, [ones, ones], 1).gates) - n
    assert gate_memory_refusal(lambda: grover_search(n, [ones, ones], 2 ** 62))[0] == n + searched * 2 ** 62


@pytest.mark.parametrize("n, marked", [(4, "1011"), (4, "0000"), (5, "01101")])
def test_search_finds_the_marked_bitstring(n, marked):
    probs = probabilities(grover_circuit(n, create_oracle_from_bitstring(marked)))
    assert max(probs, key=probs.get) == marked and probs[marked] > 0.9


def test_search_for_several_states():
    probs = probabilities(grover_search(4, ["0110", "1001"], n_iterations=2))
    assert sorted(probs, key=probs.get)[-2:] in (["0110", "1001"], ["1001", "0110"])
    assert probs["0110"] + probs["1001"] > 0.9
    twice = probabilities(grover_search(3, ["101", "101"], n_iterations=1))
    assert all(p == pytest.approx(1 / 8) for p in twice.values())  # the two flips cancel
    diffusion_only = grover_search(2, [], n_iterations=2)
    assert gates(diffusion_only) == layer("H", 2) + gates(grover_diffusion(2)) * 2
    oracle = CountingOracle()
    assert len(grover_search(3, []).gates) == len(grover_circuit(3, lambda c: oracle(c)).gates)
    assert oracle.calls == 2


@pytest.mark.parametrize("make", [LightningBackend, QsimBackend, MockQuantumBackend])
@pytest.mark.parametrize("n, marked", [(3, "101"), (4, "0110")])
def test_a_search_run_on_a_backend_finds_its_marked_item(make, n, marked):
    # Toffoli and the multi-controlled Z it is built from must reach the simulator, not be left out
    shots = 2000
    counts = make().execute(grover_search(n, [marked]), shots=shots).counts
    assert max(counts, key=counts.get) == marked and counts[marked] / shots > 0.9


def test_failures():
    with pytest.raises(ValueError, match=r"^Bitstring length 2 != n_qubits 3$"):
        create_oracle_from_bitstring("10")(UnifiedCircuit(n_qubits=3))
    with pytest.raises(ValueError, match=r"^Bitstring length 2 != n_qubits 3$"):
        grover_search(3, ["10"])
    assert gates(grover_search(3, ["10"], n_iterations=0)) == layer("H", 3)
    with pytest.raises(TypeError, match=r"Argument 'bitstring' has incorrect type \(expected str, got int\)"):
        grover_search(2, ["01", 5])
    with pytest.raises(TypeError, match=r"Argument 'marked_states'.*expected list, got tuple"):
        grover_search(2, ("01",))
    with pytest.raises(TypeError, match=r"Argument 'bitstring'.*expected str, got NoneType"):
        create_oracle_from_bitstring(None)
    with pytest.raises(ValueError, match="^Circuit must have at least 1 qubit$"):
        grover_circuit(0, CountingOracle())
    with pytest.raises(ValueError, match=r"^Qubit indices must be in range \[0, 2\), got 5$"):
        grover_circuit(2, lambda c: c.add_gate(GateType.X, targets=[5]))
    with pytest.raises(KeyError):
        grover_circuit(2, lambda c: {}["boom"])
    with pytest.raises(TypeError, match="Argument 'n_iterations'.*expected int, got str"):
        grover_circuit(2, CountingOracle(), "2")
