import pytest

from korvid.analysis import complexity
from korvid.analysis.mollebrin import (CircuitMetrics, analyze_circuit_structure, compute_critical_path_length,
                                       compute_entanglement_measure, compute_parallelism_score)
from support.helpers import circuit


def test_worked_circuit():
    c = circuit(3, ("H", [0]), ("H", [1]), ("CNOT", [0, 1]), ("H", [2]), ("X", [2]))
    m = CircuitMetrics(c)
    assert m.find_parallel_layers() == [[0, 1, 3], [2, 4]]
    assert m.find_parallel_layers() is m.find_parallel_layers()
    assert m.count_entangling_gates() == 1 and m.compute_entanglement_measure() == 0.2
    assert m.compute_connectivity_requirements() == {(0, 1)}
    assert m.analyze_qubit_usage() == {"gate_counts_per_qubit": [2, 2, 2], "idle_time_per_qubit": [1, 0, 0],
                                       "total_qubits": 3, "active_qubits": 3}
    assert m.compute_critical_path_length() == c.depth == 2
    assert m.compute_parallelism_score() == pytest.approx(1 - 2 / 5)
    s = analyze_circuit_structure(c)
    assert list(s) == ["total_gates", "entangling_gates", "entanglement_measure", "parallelism_score",
                       "critical_path_length", "qubit_usage", "connectivity_requirements", "parallel_layers"]
    assert (s["total_gates"], s["connectivity_requirements"], s["parallel_layers"]) == (5, 1, 2)
    assert compute_entanglement_measure(c) == 0.2 and compute_critical_path_length(circuit=c) == 2
    assert compute_parallelism_score(c) == pytest.approx(0.6)


def test_empty_circuit_and_controls():
    e = CircuitMetrics(circuit(2))
    assert (e.count_entangling_gates(), e.compute_entanglement_measure(), e.compute_parallelism_score()) == (0, 0.0, 0.0)
    assert e.find_parallel_layers() == [] and e.compute_connectivity_requirements() == set()
    assert e.summary()["parallel_layers"] == 0
    c = circuit(3)
    c.add_gate("X", [1], controls=[0])
    c.add_gate("CCX", [2, 1], controls=[0])
    c.add_gate("CCX", [0, 1, 2])
    m = CircuitMetrics(c)
    assert m.count_entangling_gates() == 3
    assert m.compute_connectivity_requirements() == {(0, 1), (1, 2)}
    idle = circuit(2, ("H", [0]), ("H", [1]), ("H", [1]), ("H", [0]))
    assert CircuitMetrics(idle).analyze_qubit_usage()["idle_time_per_qubit"] == [2, 0]


def test_caches_keep_their_first_answer():
    c = circuit(2, ("CNOT", [0, 1]))
    m = CircuitMetrics(c)
    assert m.count_entangling_gates() == 1
    c.add_gate("CZ", [0, 1])
    assert m.count_entangling_gates() == 1 and m.compute_entanglement_measure() == 0.5


def test_a_failed_count_caches_nothing():
    class Broken:
        targets = property(lambda self: (_ for _ in ()).throw(RuntimeError("unreadable")))

    class Circuit:
        n_qubits = 2
        gates = [type("G", (), {"targets": [0, 1], "controls": None})(), Broken()]

    m = CircuitMetrics(Circuit())
    with pytest.raises(RuntimeError):
        m.count_entangling_gates()
    assert m._entangling_gates is None
    Circuit.gates = Circuit.gates[:1]
    assert m.count_entangling_gates() == 1


def test_depth_comes_from_the_complexity_module(monkeypatch):
    from korvid.analysis import mollebrin
    monkeypatch.setattr(mollebrin, "compute_circuit_depth", lambda c: 0)
    assert compute_parallelism_score(circuit(1, ("H", [0]))) == 0.0
    monkeypatch.setattr(mollebrin, "compute_circuit_depth", lambda c: 2)
    assert compute_parallelism_score(circuit(1, *[("H", [0])] * 5)) == pytest.approx(0.6)


def test_complexity_stand_in():
    c = circuit(3, ("H", [0]), ("CNOT", [0, 1]), ("CCX", [0, 1, 2]))
    c.add_gate("X", [2], controls=[1])
    cc = complexity.CircuitComplexity(c)
    assert (cc.single_qubit_gate_count(), cc.two_qubit_gate_count(), cc.total_gates(), cc.depth()) == (1, 2, 4, c.depth)
    assert complexity.compute_circuit_depth(c) == c.depth
    assert cc.summary()["two_qubit_gates"] == 2
