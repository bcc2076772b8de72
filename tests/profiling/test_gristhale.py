import collections
import math
import time

import pytest

from korvid.profiling.gristhale import OptimizationProfiler, OptimizationResult, profile_optimization
from support.helpers import circuit


def sized(gates, depth):
    """A circuit of `gates` gates and the given depth: a chain on qubit 0, the rest on other qubits."""
    c = circuit(max(gates - depth + 1, 1))
    for i in range(gates):
        c.add_gate("H", [0 if i < depth else i - depth + 1])
    assert (len(c.gates), c.depth) == (gates, depth)
    return c


def test_worked_result_and_report():
    r = profile_optimization(sized(10, 5), sized(7, 4))
    assert (r.gate_reduction, r.depth_reduction, r.gate_reduction_pct, r.depth_reduction_pct) == (3, 1, 30.0, 20.0)
    assert r.optimization_time == 0.0 and r.preserves_functionality is True
    report = OptimizationProfiler().generate_report(r).split("\n")
    assert len(report) == 14 and report[0] == "=" * 60 and report[1] == "OPTIMIZATION PROFILE REPORT"
    assert report[5] == "Gate Reduction: 3 (30.00%)" and report[9] == "Depth Reduction: 1 (20.00%)"
    assert report[11] == "Optimization Time: 0.000000 seconds" and report[12] == "Preserves Functionality: \u2713 Yes"
    grown = profile_optimization(sized(10, 5), sized(12, 6))
    assert OptimizationProfiler().generate_report(grown).split("\n")[5] == "Gate Reduction: -2 (-20.00%)"
    assert profile_optimization(circuit(1), sized(4, 4)).gate_reduction_pct == 0.0


def test_results_kept_in_any_sequence():
    p = OptimizationProfiler()
    p.results = collections.deque()
    r = p.profile_optimization(sized(10, 5), sized(7, 4))
    assert list(p.results) == [r] and p.get_statistics()["n_optimizations"] == 1


def test_verification_verdicts():
    p = OptimizationProfiler()
    a, b = sized(4, 2), sized(2, 1)
    assert p.profile_optimization(a, b, lambda x, y: (1,)).preserves_functionality == (1,)

    def raises(x, y):
        raise ValueError("no")

    failed = p.profile_optimization(a, b, raises)
    assert failed.preserves_functionality is False
    assert p.generate_report(failed).split("\n")[12] == "Preserves Functionality: \u2717 No"

    def interrupt(x, y):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        p.profile_optimization(a, b, interrupt)
    stats = p.get_statistics()
    assert (stats["n_optimizations"], stats["successful_optimizations"], stats["failed_optimizations"]) == (2, 1, 1)


def test_timing_comparison_and_benchmark(monkeypatch):
    clock = iter(range(100))
    monkeypatch.setattr(time, "perf_counter", lambda: float(next(clock)))
    p = OptimizationProfiler()
    r = p.profile_optimization_with_timing(sized(4, 2), lambda c: sized(2, 1))
    assert r.optimization_time == 1.0 and p.results == [r]
    cmp = p.compare_optimizations(sized(10, 5), {"a": sized(7, 4), "b": sized(7, 5)})
    assert list(cmp) == ["a", "b", "best_gate_reduction", "best_depth_reduction"]
    assert (cmp["best_gate_reduction"], cmp["best_depth_reduction"]) == ("a", "a") and len(p.results) == 3
    assert p.compare_optimizations(sized(1, 1), {}) == {}
    bench = p.benchmark_optimization([sized(4, 2), sized(6, 3)], lambda c: sized(2, 1))
    assert bench["n_circuits"] == 2 and bench["total_time"] == 2.0 and bench["success_rate"] == 1.0
    assert [x.original_gates for x in bench["results"]] == [4, 6]
    empty = OptimizationProfiler().benchmark_optimization([], lambda c: c)
    assert (empty["n_circuits"], empty["total_time"], empty["success_rate"], empty["results"]) == (0, 0, 0.0, [])
    assert math.isnan(empty["avg_time"])
    assert OptimizationProfiler().get_statistics() == {}
    assert OptimizationResult(1, 1, 1, 1, 0.0, 0, 0, 0.0, 0.0, True).gate_reduction == 0
