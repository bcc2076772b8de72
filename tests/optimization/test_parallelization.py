import pytest
import qiskit

from korvid.core import GateType
from korvid.optimization.parallelization import (ParallelizationAnalyzer, analyze_critical_path,
                                                 compute_circuit_depth, estimate_execution_time,
                                                 find_parallel_layers, get_parallelism_profile,
                                                 optimize_for_parallelism)
from optimization.pass_circuits import build, layout, random_circuit, same_unitary


def ids(layers):
    return [[i for i, _ in layer.gates] for layer in layers]


def test_empty_circuit():
    c = build(2)
    a = ParallelizationAnalyzer(c)
    assert find_parallel_layers(c) == [] and compute_circuit_depth(c) == 0 == a.compute_depth()
    assert get_parallelism_profile(c) == []
    stats = a.get_parallelism_stats()
    assert stats == {"total_gates": 0, "depth": 0, "avg_parallelism": 0, "max_parallelism": 0, "efficiency": 0}
    assert all(type(v) is int for v in stats.values())
    assert a.visualize_layers() == "Circuit Depth: 0 layers\nTotal Gates: 0\n"
    assert layout(optimize_for_parallelism(c)) == [] and optimize_for_parallelism(c) is not c
    assert analyze_critical_path(c) == {"critical_qubit": -1, "critical_path_length": 0, "critical_path_gates": [],
                                        "qubit_depths": {}}
    assert estimate_execution_time(c) == 0.0


def test_gates_sharing_a_qubit_keep_their_order():
    c = build(2, ("H", [0]), ("CNOT", [0, 1]), ("X", [1]))
    layers = find_parallel_layers(c)
    assert ids(layers) == [[0], [1], [2]]
    assert [l.qubits_used for l in layers] == [{0}, {0, 1}, {1}]
    assert [(l.layer_id, l.depth_position) for l in layers] == [(0, 0), (1, 1), (2, 2)]
    assert layers[1].gates[0][1] is c.gates[1]
    assert get_parallelism_profile(c) == [1, 1, 1]
    a = ParallelizationAnalyzer(c)
    assert a.get_parallelism_stats() == {"total_gates": 3, "depth": 3, "avg_parallelism": 1.0, "max_parallelism": 1,
                                         "efficiency": 1.0}
    assert a.visualize_layers() == ("Circuit Depth: 3 layers\nTotal Gates: 3\n\nLayer 0:\n  Gate 0: GateType.H on qubits [0]\n\n"
                                    "Layer 1:\n  Gate 1: GateType.CNOT on qubits [0,1]\n\nLayer 2:\n"
                                    "  Gate 2: GateType.X on qubits [1]\n")
    assert estimate_execution_time(c) == 4.0
    assert estimate_execution_time(c, {GateType.H: 5.0}) == 7.0
    assert estimate_execution_time(c, {}) == 3.0
    assert analyze_critical_path(c) == {"critical_qubit": 0, "critical_path_length": 2, "critical_path_gates": [0, 1],
                                        "qubit_depths": {0: 2, 1: 2}}
    with pytest.raises(TypeError, match="gate_times"):
        estimate_execution_time(c, [1.0])


def test_parallel_gates_share_a_layer():
    c = build(3, ("X", [0]), ("X", [0]), ("H", [1]), ("CCX", [0, 1, 2]), ("H", [2]))
    assert ids(find_parallel_layers(c)) == [[0, 2], [1], [3], [4]]
    assert [g[0] for g in layout(optimize_for_parallelism(c))] == ["X", "H", "X", "CCX", "H"]
    mixed = build(3, ("CCX", [0, 1, 2]), ("H", [0]), ("S", [1]))
    assert estimate_execution_time(mixed) == 4.0 + 1.0


def test_controls_occupy_their_qubits():
    c = build(2, ("X", [1], None, [0]), ("H", [0]))
    assert ids(find_parallel_layers(c)) == [[0], [1]]
    assert find_parallel_layers(c)[0].qubits_used == {0, 1}
    assert "Gate 0: GateType.X on qubits [1]" in ParallelizationAnalyzer(c).visualize_layers()
    assert layout(optimize_for_parallelism(c)) == [("X", [1], [0], None), ("H", [0], None, None)]
    assert analyze_critical_path(c)["qubit_depths"] == {1: 1, 0: 2}


def qiskit_depth(c):
    q = qiskit.QuantumCircuit(c.n_qubits)
    for g in c.gates:
        q.append(qiskit.circuit.library.UnitaryGate([[1, 0], [0, 1]] if len(g.targets) == 1 else
                                                     [[1 if i == j else 0 for j in range(4)] for i in range(4)]),
                 list(g.targets))
    return q.depth()


@pytest.mark.parametrize("seed", range(8))
def test_depth_is_qiskits_and_regrouping_keeps_the_unitary(seed):
    c = random_circuit(seed, n_qubits=4, n_gates=40)
    assert compute_circuit_depth(c) == qiskit_depth(c)
    assert sum(get_parallelism_profile(c)) == 40
    assert same_unitary(c, optimize_for_parallelism(c))
