import collections
import logging
import math
import time

import pytest

from korvid.backends.brisgane import CircuitBuilder
from korvid.core.ambrelith import UnifiedCircuit
from korvid.optimization.pendralo import AdaptiveBatchScheduler, CircuitComplexityEstimator


def calls(scheduler, depth, n, complexity=None):
    return [scheduler.get_batch_size(depth, complexity) for _ in range(n)]


def with_history(latencies, **settings):
    scheduler = AdaptiveBatchScheduler(**settings)
    for latency in latencies:
        scheduler.record_execution(10, latency)
    return scheduler


# ---------------------------------------------------------------- get_batch_size

@pytest.mark.parametrize("depth, size", [(0, 1), (1, 1), (9, 2), (10, 10), (49, 49), (50, 50), (1000, 100),
                                         (-5, 1), (10.9, 10), (True, 1)])
def test_clamped_target_by_queue_depth(depth, size):
    assert AdaptiveBatchScheduler(learning_rate=1.0).get_batch_size(depth) == size


@pytest.mark.parametrize("depth, sizes", [
    (60, [6, 11, 15, 19, 23, 26, 29, 32]),
    (500, [10, 19, 27, 34, 40, 46]),
    (20, [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11]),
    (10, [1] * 5),
])
def test_smoothed_sequences(depth, sizes):
    assert calls(AdaptiveBatchScheduler(), depth, len(sizes)) == sizes


@pytest.mark.parametrize("rate, complexity, size", [
    (1.0, 50.0, 36), (1.0, 0.0, 60), (1.0, -100.0, 100), (1.0, math.inf, 1), (1.0, 100, 22), (0.1, 50.0, 4)])
def test_complexity_scales_the_base(rate, complexity, size):
    assert AdaptiveBatchScheduler(learning_rate=rate).get_batch_size(60, complexity) == size


@pytest.mark.parametrize("latencies, size", [
    ([151.0] * 10, 60),
    ([151.0] * 11, 48),
    ([150.0] * 11, 60),
    ([49.0] * 11, 72),
    ([50.0] * 11, 60),
    ([1000.0] * 10 + [1.0], 48),   # the mean covers the whole history
    ([49.0] * 10 + [math.nan], 60),  # a NaN mean changes nothing
])
def test_latency_feedback(latencies, size):
    assert with_history(latencies, learning_rate=1.0).get_batch_size(60) == size


def test_smoothing_order_and_the_lower_guard():
    scheduler = AdaptiveBatchScheduler(min_batch_size=3, learning_rate=0.05)
    assert (0.95 * 3 + 0.05 * 3) == 2.9999999999999996
    assert calls(scheduler, 3, 3) == [3, 3, 3]
    assert scheduler.current_batch_size == 2 and scheduler.stats()["current_batch_size"] == 2


@pytest.mark.parametrize("complexity, error, message", [
    (math.nan, ValueError, "cannot convert float NaN to integer"),
    (-1e6, OverflowError, "cannot convert float infinity to integer"),
])
def test_non_finite_truncation_fails_like_int(complexity, error, message):
    scheduler = AdaptiveBatchScheduler()
    scheduler.get_batch_size(60)
    with pytest.raises(error, match=f"^{message}$"):
        scheduler.get_batch_size(60, complexity)
    assert scheduler.current_batch_size == 6


def test_non_finite_blend_fails_like_int():
    scheduler = AdaptiveBatchScheduler(learning_rate=1e308)  # the blend overflows to infinity
    with pytest.raises(OverflowError):
        scheduler.get_batch_size(60)
    assert scheduler.current_batch_size == 1


def test_settings_are_read_when_each_call_runs():
    scheduler = AdaptiveBatchScheduler(learning_rate=1.0)
    scheduler.max_batch_size = 40
    scheduler.min_batch_size = 5
    assert scheduler.get_batch_size(1000) == 40 and scheduler.get_batch_size(1) == 5
    assert AdaptiveBatchScheduler(min_batch_size=9, max_batch_size=4, learning_rate=1.0).get_batch_size(60) == 9


# ---------------------------------------------------------------- record_execution, stats, reset

def test_record_and_stats(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 123.5)
    scheduler = AdaptiveBatchScheduler()
    assert type(scheduler.history) is collections.deque and scheduler.history.maxlen == 100
    scheduler.record_execution(10, 50.0)
    assert list(scheduler.history) == [{"batch_size": 10, "latency_ms": 50.0, "circuit_complexity": None,
                                        "timestamp": 123.5, "throughput": 200.0}]
    stats = scheduler.stats()
    assert stats == {"total_batches": 1, "total_circuits": 10, "total_time_sec": 0.05, "avg_throughput": 200.0,
                     "current_batch_size": 1, "recent_avg_latency_ms": 50.0, "recent_avg_throughput": 200.0,
                     "history_size": 1}
    assert list(stats) == ["total_batches", "total_circuits", "total_time_sec", "avg_throughput",
                           "current_batch_size", "recent_avg_latency_ms", "recent_avg_throughput", "history_size"]
    assert scheduler.get_batch_size(60) == 6


def test_a_zero_latency_records_nothing():
    scheduler = with_history([20.0])
    with pytest.raises(ZeroDivisionError):
        scheduler.record_execution(10, 0.0)
    assert len(scheduler.history) == 1 and scheduler.total_batches == 1 and scheduler.total_time_ms == 20.0


def test_stats_average_the_last_twenty_records():
    scheduler = with_history([float(i) for i in range(1, 26)])
    stats = scheduler.stats()
    assert stats["recent_avg_latency_ms"] == sum(range(6, 26)) / 20 and stats["history_size"] == 25
    assert stats["total_batches"] == 25 and stats["total_circuits"] == 250


def test_bounded_history():
    small = with_history([151.0] * 8, history_size=5, learning_rate=1.0)
    assert len(small.history) == 5 and small.stats()["total_batches"] == 8
    assert small.stats()["history_size"] == 5 and small.get_batch_size(60) == 60
    none_kept = with_history([10.0] * 30, history_size=0)
    assert none_kept.stats() == {"total_batches": 0, "total_circuits": 0, "avg_throughput": 0,
                                 "current_batch_size": 1}
    assert none_kept.total_batches == 30
    with pytest.raises(ValueError):
        AdaptiveBatchScheduler(history_size=-1)


def test_reset_returns_to_the_constructed_state():
    scheduler = with_history([5.0] * 12, min_batch_size=2, max_batch_size=50, history_size=30)
    calls(scheduler, 60, 4)
    scheduler.reset()
    assert (scheduler.current_batch_size, len(scheduler.history), scheduler.history.maxlen) == (2, 0, 30)
    assert (scheduler.total_batches, scheduler.total_circuits, scheduler.total_time_ms) == (0, 0, 0)
    assert (scheduler.min_batch_size, scheduler.max_batch_size) == (2, 50)
    fresh = scheduler.stats()
    assert list(fresh) == ["total_batches", "total_circuits", "avg_throughput", "current_batch_size"]
    assert type(fresh["avg_throughput"]) is int


@pytest.mark.parametrize("call, name", [
    (lambda s: s.get_batch_size("5"), "queue_depth"),
    (lambda s: s.get_batch_size(5, "1"), "circuit_complexity"),
    (lambda s: s.record_execution(None, 1.0), "batch_size"),
    (lambda s: s.record_execution(1, 2.0, []), "circuit_complexity"),
    (lambda s: AdaptiveBatchScheduler(max_batch_size="10"), "max_batch_size"),
])
def test_arguments_are_checked_on_entry(call, name):
    scheduler = AdaptiveBatchScheduler()
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        call(scheduler)
    assert scheduler.current_batch_size == 1 and not scheduler.history


# ---------------------------------------------------------------- CircuitComplexityEstimator

class Gate:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        if isinstance(self.text, BaseException):
            raise self.text
        return self.text


class Op:
    def __init__(self, gate):
        self.gate = gate


class Circuit:
    """What estimate reads of a Cirq circuit: all_qubits() and moments of operations."""

    def __init__(self, n_qubits, *moments, qubits=None):
        self.qubits = set(range(n_qubits)) if qubits is None else qubits
        self.moments = moments

    def all_qubits(self):
        if isinstance(self.qubits, BaseException):
            raise self.qubits
        return self.qubits

    def __iter__(self):
        return iter(self.moments)


def ops(*texts):
    return [Op(None if t is None else Gate(t)) for t in texts]


@pytest.mark.parametrize("circuit, score", [
    (Circuit(2, ops("H"), ops("CNOT")), 11 * math.log2(3)),
    (Circuit(1, ops("RX(0.5)")), 2.0),
    (Circuit(1, ops("Rx(0.5π)")), 5.0),
    (Circuit(3, ops("TOFFOLI", "SWAP"), ops("CZ", "X", "Y", "Z", "RY", "RZ")), 82 * 2.0),
    (Circuit(1, ops(None)), 5.0),
    (Circuit(0, ops("H")), 0.0),
    (Circuit(4), 0.0),
    (UnifiedCircuit(2), 50.0),
    (CircuitBuilder(2).h(0).build(), 50.0),
    ([Op(Gate("H"))], 50.0),
    (None, 50.0),
    (Circuit(1, qubits=RuntimeError("no qubits")), 50.0),
    (Circuit(1, qubits=3), 50.0),
    (Circuit(1, 7), 50.0),
    (Circuit(1, [object()]), 50.0),
    (Circuit(1, [Op(Gate(ValueError("no text")))]), 50.0),
])
def test_estimate(circuit, score):
    assert CircuitComplexityEstimator().estimate(circuit) == pytest.approx(score, rel=1e-15)


def test_estimate_reads_the_cost_table_it_holds():
    estimator = CircuitComplexityEstimator()
    assert list(estimator.gate_costs.items())[:2] == [("X", 1), ("Y", 1)] and len(estimator.gate_costs) == 11
    estimator.gate_costs = {"H": 2.5}
    assert estimator.estimate(Circuit(1, ops("H", "X"))) == 7.5
    estimator.gate_costs = {"H": "x"}
    assert estimator.estimate(Circuit(1, ops("H"))) == 50.0
    estimator.gate_costs = object()
    assert estimator.estimate(Circuit(1, ops("H"))) == 50.0


def test_estimate_lets_interrupts_through():
    with pytest.raises(KeyboardInterrupt):
        CircuitComplexityEstimator().estimate(Circuit(1, qubits=KeyboardInterrupt()))


def test_estimate_of_a_cirq_circuit():
    cirq = pytest.importorskip("cirq")
    q = cirq.LineQubit.range(2)
    bell = cirq.Circuit(cirq.H(q[0]), cirq.CNOT(q[0], q[1]))
    assert CircuitComplexityEstimator().estimate(bell) == 11 * math.log2(3)
    # cirq writes rotations as Rx(...): no entry of the table, so the default cost
    assert str(cirq.rx(0.5)).startswith("Rx(")
    assert CircuitComplexityEstimator().estimate(cirq.Circuit(cirq.rx(0.5)(q[0]))) == 5.0


def test_nothing_is_logged(caplog):
    caplog.set_level(logging.DEBUG)
    scheduler = with_history([151.0] * 12)
    scheduler.get_batch_size(60, 10.0)
    scheduler.stats()
    scheduler.reset()
    CircuitComplexityEstimator().estimate(None)
    assert caplog.records == []
