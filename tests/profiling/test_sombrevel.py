import collections
import math
import time

import pytest

from korvid.core import GateType
from korvid.profiling.sombrevel import CircuitProfile, CircuitProfiler, GateProfile, profile_circuit
from support.helpers import circuit


@pytest.fixture
def counter(monkeypatch):
    """perf_counter advancing by one second per read; sleep recorded, not slept."""
    state = {"t": 0.0, "sleeps": []}

    def tick():
        state["t"] += 1.0
        return state["t"]

    monkeypatch.setattr(time, "perf_counter", tick)
    monkeypatch.setattr(time, "sleep", lambda s: state["sleeps"].append(s))
    return state


def test_profile_with_a_step_counter(counter):
    c = circuit(2, ("H", [0]), ("CNOT", [0, 1]), ("H", [1]))
    p = CircuitProfiler()
    prof = p.profile_circuit(c)
    assert counter["sleeps"] == [1e-6] * 3
    assert [g.execution_time for g in prof.gate_profiles] == [1.0, 1.0, 1.0]
    assert [g.position for g in prof.gate_profiles] == [0, 1, 2]
    assert prof.gate_profiles[1].targets is c.gates[1].targets
    assert prof.total_time == 7.0 and prof.avg_gate_time == pytest.approx(7 / 3)
    assert prof.gate_counts == {GateType.H: 2, GateType.CNOT: 1} and list(prof.gate_counts) == [GateType.H, GateType.CNOT]
    assert p.profiles == [prof]
    assert p.get_gate_time_distribution(prof) == {GateType.H: 2.0, GateType.CNOT: 1.0}
    s = p.get_summary(prof)
    assert list(s) == ["n_qubits", "n_gates", "depth", "total_time", "avg_gate_time", "min_gate_time", "max_gate_time",
                       "std_gate_time", "gate_counts", "time_per_qubit", "time_per_gate"]
    assert (s["min_gate_time"], s["max_gate_time"], s["std_gate_time"], s["time_per_qubit"]) == (1.0, 1.0, 0.0, 3.5)
    assert s["gate_counts"] is prof.gate_counts
    seen = []
    p.profile_circuit(c, seen.append)
    assert seen == c.gates and len(p.profiles) == 2


def test_profiles_kept_in_any_sequence():
    p = CircuitProfiler()
    p.profiles = collections.deque()
    prof = p.profile_circuit(circuit(1, ("H", [0])))
    assert list(p.profiles) == [prof]


def test_bottlenecks_and_comparison():
    g = [GateProfile(GateType.H, [0], t, i) for i, t in enumerate([0.5, 2.0, 2.0, 0.1])]
    prof = CircuitProfile(1, 4, 4, 5.0, g)
    p = CircuitProfiler()
    assert p.get_bottlenecks(prof) == [g[1], g[2]]
    assert p.get_bottlenecks(prof, 1.0) == [] and p.get_bottlenecks(prof, 0.0)[-1] is g[3]
    same = p.compare_profiles(prof, prof)
    assert same == {"time_diff": 0.0, "time_ratio": 1.0, "gate_count_diff": 0, "depth_diff": 0, "speedup": 1.0}
    zero = CircuitProfile(1, 0, 0, 0.0)
    assert p.compare_profiles(zero, prof)["time_ratio"] == math.inf and p.compare_profiles(prof, zero)["speedup"] == math.inf
    assert CircuitProfile(1, 0, 0, 1.0, avg_gate_time=5.0).avg_gate_time == 5.0
    assert CircuitProfile(1, 0, 0, 1.0).gate_profiles is not CircuitProfile(1, 0, 0, 1.0).gate_profiles


def test_empty_circuit_and_errors():
    prof = profile_circuit(circuit(2))
    assert (prof.n_gates, prof.depth, prof.gate_profiles, prof.gate_counts, prof.avg_gate_time) == (0, 0, [], {}, 0.0)
    s = CircuitProfiler().get_summary(prof)
    assert (s["min_gate_time"], s["max_gate_time"], s["std_gate_time"], s["time_per_gate"]) == (0.0, 0.0, 0.0, 0.0)
    assert s["time_per_qubit"] == prof.total_time / 2
    p = CircuitProfiler()
    with pytest.raises(ZeroDivisionError):
        p.profile_circuit(circuit(1, ("H", [0])), lambda g: 1 / 0)
    assert p.profiles == []
    assert all(g.execution_time >= 1e-6 for g in profile_circuit(circuit(1, ("H", [0]), ("X", [0]))).gate_profiles)
