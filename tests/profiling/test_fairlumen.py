import math

import pytest

from korvid.core import GateType
from korvid.profiling.fairlumen import PerformanceAnalyzer, PerformanceMetrics, analyze_performance
from support.helpers import circuit


def test_empty_circuit():
    a = PerformanceAnalyzer()
    r = a.analyze_circuit(circuit(2))
    assert list(r) == ["n_qubits", "n_gates", "depth", "gate_distribution", "qubit_utilization", "parallelism_score",
                       "memory_estimate", "efficiency"]
    assert r["gate_distribution"] == {"gate_counts": {}, "single_qubit_gates": 0, "two_qubit_gates": 0,
                                      "single_to_two_ratio": math.inf, "most_common_gate": None, "unique_gate_types": 0}
    assert r["qubit_utilization"] == {"qubit_usage": {0: 0, 1: 0}, "avg_gates_per_qubit": 0.0, "max_gates_on_qubit": 0,
                                      "min_gates_on_qubit": 0, "idle_qubits": 2, "utilization_uniformity": 0.0}
    assert (r["parallelism_score"], r["memory_estimate"]) == (0.0, 64)
    assert r["efficiency"] == {"gates_per_qubit": 0.0, "gates_per_depth": 0.0, "depth_to_gates_ratio": 0.0, "sparsity": 0.0}
    s = a.suggest_optimizations(circuit(2))
    assert s[0].startswith("Low parallelism") and s[1] == "2 idle qubits detected. Consider reducing circuit width."
    assert s[2].startswith("Uneven qubit utilization") and len(s) == 3
    assert a.metrics_history == []


def test_worked_circuit():
    c = circuit(2, ("H", [0]), ("CNOT", [0, 1]))
    r = analyze_performance(c)
    d = r["gate_distribution"]
    assert d["gate_counts"] == {GateType.H: 1, GateType.CNOT: 1} and d["most_common_gate"] == GateType.H
    assert d["single_to_two_ratio"] == 1.0
    u = r["qubit_utilization"]
    assert u["qubit_usage"] == {0: 2, 1: 1} and u["avg_gates_per_qubit"] == 1.5
    assert u["utilization_uniformity"] == pytest.approx(1 - 0.5 / 1.5)
    assert (r["parallelism_score"], r["memory_estimate"]) == (0.5, 264)
    assert r["efficiency"] == {"gates_per_qubit": 1.0, "gates_per_depth": 1.0, "depth_to_gates_ratio": 1.0, "sparsity": 0.5}
    assert PerformanceAnalyzer().suggest_optimizations(c) == [
        "High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations."]
    ccx = circuit(3, ("CCX", [0, 1, 2]))
    dist = analyze_performance(ccx)["gate_distribution"]
    assert dist["gate_counts"] == {GateType.CCX: 1} and dist["single_qubit_gates"] == dist["two_qubit_gates"] == 0


def test_memory_and_comparison():
    big = circuit(26, ("H", [0]))
    assert PerformanceAnalyzer()._estimate_memory(big) == 2 ** 26 * 16 + 100
    assert any("Large memory requirement (1.07 GB)" in s for s in PerformanceAnalyzer().suggest_optimizations(big))
    assert not any("memory" in s for s in PerformanceAnalyzer().suggest_optimizations(circuit(25, ("H", [0]))))

    class Huge:
        n_qubits, depth, gates = 70, 0, []

    assert PerformanceAnalyzer()._estimate_memory(Huge()) == 2 ** 70 * 16
    ten = circuit(5, *[("H", [i % 5]) for i in range(10)])
    eight = circuit(4, *[("H", [i % 4]) for i in range(8)])
    assert (ten.depth, eight.depth) == (2, 2)
    diff = PerformanceAnalyzer().compare_circuits(ten, eight)["differences"]
    assert (diff["gate_count_diff"], diff["gate_reduction_pct"], diff["depth_reduction_pct"]) == (-2, 20.0, 0.0)
    back = PerformanceAnalyzer().compare_circuits(eight, ten)["differences"]
    assert (back["gate_count_diff"], back["gate_reduction_pct"]) == (2, -25.0)
    assert PerformanceAnalyzer().compare_circuits(circuit(1), ten)["differences"]["gate_reduction_pct"] == 0.0
    assert PerformanceMetrics(1.0, 2, 3.0, 4.0, 5.0).memory_estimate == 2
    with pytest.raises(TypeError):
        PerformanceAnalyzer("tight")
