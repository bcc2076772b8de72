import itertools

import cirq
import numpy as np
import pytest

from korvid.core import Gate
from korvid.optimization.commutation import (CommutationAnalyzer, CommutationRelation, can_commute, commute_gates,
                                             reorder_commuting_gates)
from optimization.pass_circuits import build, layout, random_circuit, same_unitary, unitary


def gate(kind, targets, controls=None, **params):
    return Gate(gate_type=kind, targets=targets, controls=controls, parameters=params or None)


@pytest.mark.parametrize("a, b, expected", [
    (gate("CNOT", [0, 1]), gate("Z", [0]), True),
    (gate("CNOT", [0, 1]), gate("Z", [1]), False),
    (gate("Z", [1]), gate("CNOT", [0, 1]), False),
    (gate("Z", [0]), gate("CNOT", [0, 1]), True),
    (gate("Z", [0], [1]), gate("CNOT", [0, 1]), False),
    (gate("X", [0]), gate("CNOT", [0, 1]), False),
    (gate("CNOT", [0, 1]), gate("CNOT", [0, 1]), True),
    (gate("CNOT", [0, 1]), gate("CNOT", [1, 0]), False),
    (gate("CNOT", [0, 1]), gate("CNOT", [0, 2]), False),
    (gate("Z", [0]), gate("CZ", [0, 1]), False),
    (gate("CZ", [0, 1]), gate("CZ", [1, 0]), True),
    (gate("S", [0]), gate("T", [0]), True),
    (gate("RZ", [0], angle=0.3), gate("S", [0]), True),
    (gate("H", [0]), gate("H", [0]), True),
    (gate("H", [0], [1]), gate("H", [0]), False),
    (gate("X", [0], [1]), gate("X", [0], [2]), True),
    (gate("RX", [0], angle=0.1), gate("RX", [0], angle=0.7), True),
    (gate("GPI", [0], phi=0.1), gate("GPI", [0], phi=0.7), False),
    (gate("GPI2", [0], phi=0.2), gate("GPI2", [0], phi=0.2), True),
    (gate("SWAP", [0, 1]), gate("SWAP", [0, 1]), False),
    (gate("CCX", []), gate("H", [0]), True),
])
def test_rules(a, b, expected):
    assert can_commute(a, b) is expected
    assert can_commute(b, a) is expected


def test_a_verdict_of_true_is_true_of_the_matrices():
    kinds = [("H", 1), ("X", 1), ("Z", 1), ("S", 1), ("RZ", 1), ("RX", 1), ("CNOT", 2), ("CZ", 2), ("SWAP", 2)]
    placed = []
    for kind, width in kinds:
        for qubits in itertools.permutations(range(3), width):
            placed.append(build(3, (kind, list(qubits), 0.4 if kind.startswith("R") else None)))
    for a, b in itertools.product(placed, repeat=2):
        if can_commute(a.gates[0], b.gates[0]):
            ua, ub = unitary(a), unitary(b)
            assert np.allclose(ua @ ub, ub @ ua), (a.gates[0], b.gates[0])


def test_analyzer():
    c = build(3, ("H", [0]), ("X", [1]), ("H", [0]))
    a = CommutationAnalyzer(c)
    relations = a.analyze()
    assert relations == [CommutationRelation(0, 1, True, "Disjoint qubit sets"),
                         CommutationRelation(0, 2, True, "Same gate type on same qubits"),
                         CommutationRelation(1, 2, True, "Disjoint qubit sets")]
    assert a._commutation_cache == {(0, 1): True, (0, 2): True, (1, 2): True}
    assert CommutationAnalyzer(build(1)).analyze() == []
    assert a._get_commutation_reason(gate("S", [0]), gate("T", [0]), 1) == "Gates commute algebraically"
    assert a._get_commutation_reason(gate("X", [0], [2]), gate("Y", [1], [2]), True) == "Disjoint qubit sets"
    assert a._get_commutation_reason(gate("X", [0]), gate("X", [0]), 0) == "Gates do not commute"


def test_memo_and_windows():
    c = build(2, ("Z", [0]), ("S", [0]), ("H", [0]), ("Z", [0]))
    a = CommutationAnalyzer(c)
    assert a.find_commuting_window(0) == [1] and a.find_commuting_window(3, "backward") == []
    assert a.find_commuting_window(3, "Forward") == [] and a.find_commuting_window(3) == []
    assert a.check_commutation(1, 0) is True and (0, 1) in a._commutation_cache
    c.gates[1] = gate("H", [0])  # the memo keeps what it saw
    assert a.check_commutation(0, 1) is True and CommutationAnalyzer(c).check_commutation(0, 1) is False
    with pytest.raises(IndexError):
        a.check_commutation(0, 9)
    with pytest.raises(TypeError, match="direction"):
        a.find_commuting_window(0, None)


def test_commute_gates():
    c = build(2, ("H", [0]), ("X", [1]), ("Z", [1]))
    assert layout(commute_gates(c, 0, 1)) == [("X", [1], None, None), ("H", [0], None, None), ("Z", [1], None, None)]
    ends = build(2, ("Z", [1]), ("H", [0]), ("S", [1]))
    assert [g[0] for g in layout(commute_gates(ends, -1, 0))] == ["S", "H", "Z"]
    with pytest.raises(ValueError, match=r"^Gates at indices -1 and 1 do not commute$"):
        commute_gates(c, -1, 1)
    # the two ends commute, but one of them does not commute with the gate between them
    between = build(2, ("Z", [0]), ("CNOT", [1, 0]), ("Z", [0]))
    with pytest.raises(ValueError, match=r"^Gates at indices 0 and 2 do not commute$"):
        commute_gates(between, 0, 2)
    swap = build(2, ("SWAP", [0, 1]))
    with pytest.raises(ValueError, match="indices 0 and 0"):
        commute_gates(swap, 0, 0)
    assert layout(commute_gates(build(1, ("H", [0])), 0, 0)) == [("H", [0], None, None)]


def test_reorder():
    c = build(2, ("H", [0]), ("CNOT", [0, 1]), ("S", [1]))
    assert [g[0] for g in layout(reorder_commuting_gates(c))] == ["H", "CNOT", "S"]
    parallel = build(3, ("H", [0]), ("CNOT", [0, 1]), ("S", [2]))
    assert [g[0] for g in layout(reorder_commuting_gates(parallel))] == ["H", "S", "CNOT"]
    assert [g[0] for g in layout(reorder_commuting_gates(c, "locality"))] == ["H", "CNOT", "S"]
    assert [g[0] for g in layout(reorder_commuting_gates(c, "depth "))] == ["H", "CNOT", "S"]
    ctl = build(2, ("X", [1], None, [0]))
    assert layout(reorder_commuting_gates(ctl)) == [("X", [1], [0], None)]


@pytest.mark.parametrize("seed", range(10))
def test_rewrites_keep_the_unitary(seed):
    c = random_circuit(seed, n_gates=16, controls=0.15)
    assert same_unitary(c, reorder_commuting_gates(c))
    n = len(c.gates)
    for i, j in [(0, n - 1), (1, 3), (2, 5)]:
        try:
            out = commute_gates(c, i, j)
        except ValueError:
            continue
        assert same_unitary(c, out)
