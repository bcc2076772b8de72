import math

import numpy as np
import pytest

from korvid.core import UnifiedCircuit
from korvid.core.ambrelith import Parameter
from korvid.templates.glimmerock import (_apply_inverse_state_preparation, _apply_inversion_about_state,
                                         _apply_multi_controlled_x, _apply_multi_controlled_z,
                                         _apply_rotation_about_state, fixed_point_amplification, glimmerock,
                                         oblivious_glimmerock)
from korvid.templates.grover import create_oracle_from_bitstring
from support.templates import equal_up_to_phase, gate_memory_refusal, gates, probabilities, textbook_unitary


class Callable:
    """A gate-appending callable that counts its calls and appends the given gates."""

    def __init__(self, *gate_list):
        self.gate_list, self.calls = gate_list, 0

    def __call__(self, circuit):
        self.calls += 1
        for kind, targets, *params in self.gate_list:
            circuit.add_gate(kind, targets=list(targets), parameters=params[0] if params else None)
        return "ignored"


def layer(kind, n):
    return [(kind, [q]) for q in range(n)]


def test_two_qubit_amplification_gate_by_gate():
    prep, oracle = Callable(("H", [0]), ("H", [1])), Callable(("CZ", [0, 1]))
    c = glimmerock(2, prep, oracle)
    assert gates(c) == [("H", [0]), ("H", [1]), ("CZ", [0, 1]), ("H", [1]), ("H", [0]), ("X", [0]), ("X", [1]),
                        ("CZ", [0, 1]), ("X", [0]), ("X", [1]), ("H", [0]), ("H", [1])]


@pytest.mark.parametrize("k", [0, 1, 3])
def test_callables_are_called_per_iteration(k):
    prep, oracle = Callable(("H", [0])), Callable()
    c = glimmerock(2, prep, oracle, n_iterations=k)
    assert (prep.calls, oracle.calls) == (2 * k + 1, k)
    if k == 0:
        assert gates(c) == [("H", [0])]


@pytest.mark.parametrize("iterations", [-1, -2 ** 62])
def test_a_negative_iteration_count_is_refused_before_anything_runs(iterations):
    prep, oracle = Callable(("H", [0])), Callable()
    with pytest.raises(ValueError) as err:
        glimmerock(2, prep, oracle, n_iterations=iterations)
    assert str(err.value) == f"n_iterations must be non-negative, got {iterations}"
    assert prep.calls == oracle.calls == 0


# With callables that add nothing, a built circuit holds exactly the gates the refusal counts.
@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 10])
def test_amplifications_beyond_memory_are_refused_with_their_own_gates(n):
    prep, oracle = Callable(), Callable()
    one = len(glimmerock(n, prep, oracle, n_iterations=1).gates)
    prep.calls = oracle.calls = 0
    assert gate_memory_refusal(lambda: glimmerock(n, prep, oracle, n_iterations=2 ** 62)) == (
        one * 2 ** 62, f"{2 ** 62} amplitude amplification iterations", n)
    assert prep.calls == oracle.calls == 0


def default_iterations(n):
    return max(1, int(math.pi / 4 * math.sqrt(2.0 ** n)))


def test_fixed_point_and_oblivious_amplifications_beyond_memory_are_refused_before_anything_runs():
    prep, oracle = Callable(), Callable()
    for n in (1, 3, 6):  # X layers around one RZ per iteration
        assert len(fixed_point_amplification(n, prep, oracle).gates) == (2 * n + 1) * default_iterations(n)
    prep.calls = oracle.calls = 0
    assert gate_memory_refusal(lambda: fixed_point_amplification(120, prep, oracle)) == (
        241 * default_iterations(120), f"{default_iterations(120)} fixed-point amplitude amplification iterations", 120)
    gates_, what, width = gate_memory_refusal(lambda: oblivious_glimmerock(2, 2 ** 31, prep, oracle))
    assert (what, width) == ("one oblivious amplification", 2 + 2 ** 31) and gates_ > 2 ** 63
    assert prep.calls == oracle.calls == 0


@pytest.mark.parametrize("n, expected", [(1, 1), (2, 1), (3, 2), (5, 4)])
def test_default_iterations(n, expected):
    oracle = Callable()
    glimmerock(n, Callable(), oracle)
    assert oracle.calls == expected


def test_inverse_negates_rotations_and_reverses():
    recorded = {"angle": 0.3, "other": 7}
    prep = Callable(("RY", [0], recorded), ("CNOT", [0, 1]))
    c = UnifiedCircuit(n_qubits=2)
    assert _apply_inverse_state_preparation(c, prep) is None
    assert gates(c) == [("CNOT", [0, 1]), ("RY", [0], -0.3)]
    assert c.gates[1].parameters == {"angle": -0.3, "other": 7} and recorded == {"angle": 0.3, "other": 7}


def test_inverse_of_s_and_t_is_their_power():
    c = UnifiedCircuit(n_qubits=1)
    _apply_inverse_state_preparation(c, Callable(("S", [0]), ("T", [0])))
    assert gates(c) == [("T", [0])] * 7 + [("S", [0])] * 3
    assert len({id(g.targets) for g in c.gates}) == 10


PREPARATIONS = [
    [("H", [0]), ("S", [0]), ("T", [1]), ("CNOT", [0, 1]), ("T", [0])],
    [("RX", [0], {"angle": 0.7}), ("S", [1]), ("CZ", [0, 1]), ("Y", [1]), ("RZ", [2], {"angle": -1.1}), ("T", [2]),
     ("CCX", [0, 1, 2]), ("SWAP", [1, 2]), ("GPI", [0], {"phi": 0.4}), ("CSWAP", [2, 0, 1]), ("RY", [1], {"angle": 2})],
]


@pytest.mark.parametrize("prep_gates", PREPARATIONS)
def test_inverse_undoes_the_preparation(prep_gates):
    c = UnifiedCircuit(n_qubits=3)
    prep = Callable(*prep_gates)
    prep(c)
    _apply_inverse_state_preparation(c, prep)
    assert np.allclose(textbook_unitary(c), np.eye(8), atol=1e-12)


@pytest.mark.parametrize("kind, params", [("GPI2", {"phi": 0.2}), ("MS", {"phi0": 0.1, "phi1": 0.2})])
def test_kinds_without_an_exact_inverse_are_refused(kind, params):
    targets = [0] if kind == "GPI2" else [0, 1]
    c = UnifiedCircuit(n_qubits=2)
    with pytest.raises(NotImplementedError, match=kind):
        _apply_inverse_state_preparation(c, Callable(("H", [1]), (kind, targets, params)))
    assert c.gates == []
    with pytest.raises(NotImplementedError, match=kind):
        glimmerock(2, Callable((kind, targets, params)), Callable())


@pytest.mark.parametrize("params, error", [(None, AttributeError), ({"theta": 1.0}, KeyError)])
def test_rotation_without_an_angle_fails_in_the_inverse(params, error):
    class Prep:
        def __call__(self, circuit):
            circuit.add_gate("H", targets=[0])
            circuit.add_gate("RX", targets=[0], parameters={"angle": 1.0})
            circuit.gates[-1].parameters = params

    c = UnifiedCircuit(n_qubits=1)
    with pytest.raises(error):
        _apply_inverse_state_preparation(c, Prep())
    assert c.gates == []


def test_symbolic_angle_cannot_be_negated():
    with pytest.raises(TypeError):
        _apply_inverse_state_preparation(UnifiedCircuit(1), Callable(("RZ", [0], {"angle": Parameter("a", None, True)})))


def test_inversion_about_the_state():
    c = UnifiedCircuit(n_qubits=3)
    prep = Callable(("RY", [2], {"angle": 0.5}))
    _apply_inversion_about_state(c, prep)
    assert gates(c) == ([("RY", [2], -0.5)] + layer("X", 3) + [("H", [2]), ("CCX", [0, 1, 2]), ("H", [2])]
                        + layer("X", 3) + [("RY", [2], 0.5)])
    # the reflection 2|psi><psi| - 1 about the prepared state, up to phase
    psi = np.zeros(8)
    psi[0], psi[1] = math.cos(0.25), math.sin(0.25)  # textbook order: qubit 2 is the last bit
    assert equal_up_to_phase(textbook_unitary(c), 2 * np.outer(psi, psi) - np.eye(8))


@pytest.mark.parametrize("n, marked", [(4, "0111"), (5, "10010")])
def test_uniform_amplification_finds_the_marked_state(n, marked):
    prep = Callable(*layer("H", n))
    probs = probabilities(glimmerock(n, prep, create_oracle_from_bitstring(marked)))
    assert max(probs, key=probs.get) == marked and probs[marked] > 0.9


def test_amplification_of_a_rotated_preparation_follows_theory():
    theta = 0.9
    prep = Callable(*[("RY", [q], {"angle": theta}) for q in range(3)])
    a = math.sin(theta / 2) ** 6  # probability of "111" before amplification
    for k in (0, 1, 2):
        probs = probabilities(glimmerock(3, prep, create_oracle_from_bitstring("111"), n_iterations=k))
        assert probs["111"] == pytest.approx(math.sin((2 * k + 1) * math.asin(math.sqrt(a))) ** 2, abs=1e-9)


def test_fixed_point_angles_and_ignored_target():
    c = fixed_point_amplification(3, Callable(("H", [0])), Callable())
    assert [g[2] for g in gates(c) if g[0] == "RZ"] == [math.pi / 2, math.pi / 4]
    assert gates(fixed_point_amplification(3, Callable(("H", [0])), Callable(), 0.5)) == gates(c)
    with pytest.raises(TypeError, match="Argument 'target_amplitude'.*expected float, got str"):
        fixed_point_amplification(3, Callable(), Callable(), "0.5")


def test_rotation_about_the_state():
    c = UnifiedCircuit(n_qubits=3)
    assert _apply_rotation_about_state(c, Callable(("H", [1])), 0.25) is None
    assert gates(c) == [("H", [1])] + layer("X", 3) + [("RZ", [0], 0.25)] + layer("X", 3) + [("H", [1])]
    with pytest.raises(TypeError, match="Argument 'angle'.*expected float, got NoneType"):
        _apply_rotation_about_state(c, Callable(), None)


def test_oblivious_amplification():
    prep, oracle = Callable(("H", [0])), Callable(("Z", [1]))
    c = oblivious_glimmerock(2, 1, prep, oracle)
    assert c.n_qubits == 3 and (prep.calls, oracle.calls) == (3, 1)
    assert gates(c) == ([("H", [2]), ("H", [0]), ("Z", [1]), ("H", [0])] + layer("X", 3)
                        + [("H", [2]), ("CCX", [0, 1, 2]), ("H", [2])] + layer("X", 3) + [("H", [0])])
    assert gates(oblivious_glimmerock(2, 0, Callable(), Callable())) == layer("X", 2) + [("CZ", [0, 1])] + layer("X", 2)


def test_shared_multi_controlled_helpers():
    c = UnifiedCircuit(n_qubits=4)
    _apply_multi_controlled_z(c, [0, 1, 2, 3])
    assert equal_up_to_phase(textbook_unitary(c), np.diag([1] * 15 + [-1]))
    c = UnifiedCircuit(n_qubits=2)
    _apply_multi_controlled_x(c, [0], 1)
    assert gates(c) == [("CNOT", [0, 1])]


def test_failures():
    for call in (lambda: glimmerock(0, Callable(), Callable()), lambda: oblivious_glimmerock(1, -1, Callable(), Callable()),
                 lambda: fixed_point_amplification(-1, Callable(), Callable())):
        with pytest.raises(ValueError, match="^Circuit must have at least 1 qubit$"):
            call()
    with pytest.raises(ZeroDivisionError):
        glimmerock(2, Callable(), lambda c: 1 / 0)
    with pytest.raises(ValueError, match=r"^Qubit indices must be in range \[0, 2\), got 2$"):
        glimmerock(2, Callable(("X", [2])), Callable())
    with pytest.raises(TypeError, match=r"^glimmerock\(\) takes at least 3 positional arguments \(1 given\)$"):
        glimmerock(2)
    with pytest.raises(TypeError, match="Argument 'n_ancilla'.*expected int, got NoneType"):
        oblivious_glimmerock(2, None, Callable(), Callable())
    with pytest.raises(TypeError, match="Argument 'n_iterations'.*expected int, got list"):
        glimmerock(2, Callable(), Callable(), [])
