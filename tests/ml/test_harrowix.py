import asyncio
import dataclasses
import gc
import re
import threading
import time

import pytest

from korvid.backends.brisgane import ExecutionResult, QuantumCircuit
from korvid.backends.hallowen import QsimBackend
from korvid.backends.ostrakel import LightningBackend
from korvid.core.ambrelith import GateType, UnifiedCircuit
from korvid.ml.harrowix import BackendConfig, BackendStats, MultiBackendOrchestrator

LOGGER = "korvid.ml.harrowix"


def circuits(n):
    return [QuantumCircuit(1, metadata={"tag": i}) for i in range(n)]


def result_for(circuit, shots, backend):
    return ExecutionResult({"0": shots}, {"0": 1.0}, shots, {"tag": circuit.metadata["tag"], "backend": backend})


def tags(results):
    return [r.metadata["tag"] for r in results]


def ran_on(results):
    return [r.metadata["backend"] for r in results]


# ---------------------------------------------------------------- fake backends


class Instant:
    """A backend with execute_circuit only; `fail` names circuit tags that raise."""

    def __init__(self, name, fail=(), delay=0.0):
        self.name, self.fail, self.delay = name, set(fail), delay
        self.calls = []
        self.in_flight = self.peak = 0

    async def execute_circuit(self, circuit, shots):
        tag = circuit.metadata["tag"]
        self.calls.append(tag)
        self.in_flight += 1
        self.peak = max(self.peak, self.in_flight)
        try:
            await asyncio.sleep(self.delay)
        finally:
            self.in_flight -= 1
        if tag in self.fail:
            raise RuntimeError(f"{self.name} lost circuit {tag}")
        return result_for(circuit, shots, self.name)


class CoroutineBatch:
    """execute_batch is a coroutine function; `extra` results are added (negative: dropped)."""

    def __init__(self, name, extra=0, error=None, delay=0.0, events=None):
        self.name, self.extra, self.error, self.delay = name, extra, error, delay
        self.batches = []
        self.events = events if events is not None else []
        self.thread = None

    async def execute_batch(self, circuits, shots):
        self.thread = threading.get_ident()
        self.batches.append(tags(circuits))
        self.events.append(f"{self.name} start")
        await asyncio.sleep(self.delay)
        self.events.append(f"{self.name} end")
        if self.error:
            raise self.error
        results = [result_for(c, shots, self.name) for c in circuits]
        if self.extra < 0:
            return results[:self.extra]
        return results + results[:self.extra]


class BlockingBatch:
    """A blocking execute_batch, as the simulators and the IonQ hardware backend have."""

    def __init__(self, name, seconds=0.0):
        self.name, self.seconds = name, seconds
        self.thread = None

    def execute_batch(self, circuits, shots):
        self.thread = threading.get_ident()
        time.sleep(self.seconds)
        return [result_for(c, shots, self.name) for c in circuits]


class AwaitableBatch:
    """A plain execute_batch that hands back an awaitable instead of results."""

    def __init__(self, name):
        self.name = name

    def execute_batch(self, circuits, shots):
        async def later():
            return [result_for(c, shots, self.name) for c in circuits]
        return later()


def orchestrator(*backends, priorities=None):
    priorities = priorities or [len(backends) - i for i in range(len(backends))]
    return MultiBackendOrchestrator([BackendConfig(b, b.name, p) for b, p in zip(backends, priorities)])


@pytest.fixture
def clock(monkeypatch):
    class Clock:
        now = 500.0

    c = Clock()
    monkeypatch.setattr(time, "time", lambda: c.now)
    return c


# ---------------------------------------------------------------- records


def test_records_are_dataclasses():
    assert BackendConfig.__doc__ == "Configuration for a backend" and BackendStats.__doc__ == "Statistics for a backend"
    config = [(f.name, f.default) for f in dataclasses.fields(BackendConfig)]
    assert config == [("backend", dataclasses.MISSING), ("name", dataclasses.MISSING), ("priority", 0),
                      ("max_circuits", 100), ("enabled", True)]
    stats = [(f.name, f.default) for f in dataclasses.fields(BackendStats)]
    assert stats == [("total_circuits", 0), ("total_time_ms", 0.0), ("failures", 0), ("average_time_ms", 0.0),
                     ("last_used", None), ("availability", 1.0)]
    assert BackendConfig("b", "x") == BackendConfig("b", "x", 0, 100, True) != BackendConfig("b", "x", enabled=False)
    assert BackendStats() == BackendStats(0, 0.0, 0, 0.0, None, 1.0)


@pytest.mark.parametrize("outcomes, availability", [
    ([False], 0.1),
    ([False] + [True] * 5, 0.1),  # successes never raise it again
    ([False] + [True] * 8 + [False], 0.8),
    ([True] * 3, 1.0),
    ([True, True, True, False], 0.75),
    ([None], 0.1),  # an absent success counts as a failure
])
def test_availability_moves_only_when_a_failure_is_recorded(outcomes, availability):
    stats = BackendStats()
    for success in outcomes:
        stats.update(2, success)
    assert stats.availability == pytest.approx(availability)
    assert stats.total_circuits == len(outcomes) and stats.failures == sum(not s for s in outcomes)
    assert stats.total_time_ms == 2.0 * len(outcomes) and stats.average_time_ms == 2.0
    assert type(stats.total_time_ms) is float


def test_update_reads_the_clock_and_checks_kinds(clock):
    stats = BackendStats()
    stats.update(3.5)
    assert (stats.last_used, stats.failures, stats.availability) == (500.0, 0, 1.0)
    with pytest.raises(TypeError):
        stats.update("3")


# ---------------------------------------------------------------- construction, selection, partitions


def test_construction(log_lines):
    lines = log_lines(LOGGER)
    configs = [BackendConfig(Instant("a"), "a"), BackendConfig(Instant("b"), "b", enabled=False),
               BackendConfig(Instant("a2"), "a")]
    o = MultiBackendOrchestrator(configs)
    assert o.backends is configs and list(o.backend_stats) == ["a", "b"]
    assert all(s == BackendStats() for s in o.backend_stats.values())
    assert (o.total_circuits_executed, o.total_time_ms) == (0, 0.0)
    assert lines("INFO") == ["Initialized multi-backend orchestrator with 3 backends: ['a', 'b', 'a']"]
    with pytest.raises(ValueError, match="^At least one backend must be provided$"):
        MultiBackendOrchestrator([])
    with pytest.raises(TypeError):
        MultiBackendOrchestrator(tuple(configs))


@pytest.mark.parametrize("configs, order", [
    # (name, priority, availability, enabled)
    ([("a", 1, 1.0, True), ("b", 2, 1.0, True), ("c", 0, 1.0, True)], "bac"),
    ([("a", 1, 0.5, True), ("b", 1, 0.9, True), ("c", 1, 0.9, True)], "bca"),
    ([("a", 1, 1.0, True), ("b", 1, 1.0, True), ("c", 1, 1.0, True)], "abc"),
    ([("a", 3, 0.1, True), ("b", 1, 1.0, True), ("c", 5, 1.0, False)], "ab"),
    ([("a", 0, 1.0, False)], ""),
])
def test_selection_by_priority_then_availability(configs, order):
    o = MultiBackendOrchestrator([BackendConfig(Instant(n), n, p, enabled=e) for n, p, _, e in configs])
    for n, _, availability, _ in configs:
        o.backend_stats[n].availability = availability
    assert "".join(c.name for c in o._get_enabled_backends()) == order


def test_selection_reads_the_records_afresh():
    o = orchestrator(Instant("a"), Instant("b"))
    assert [c.name for c in o._get_enabled_backends()] == ["a", "b"]
    o.backends[1].priority = 10
    o.backends[0].enabled = False
    assert [c.name for c in o._get_enabled_backends()] == ["b"]


def test_partitions_deal_circuits_round_robin(log_lines):
    lines = log_lines(LOGGER)
    o = orchestrator(Instant("A"), Instant("B"), Instant("C"))
    cs = circuits(7)
    parts = o._partition_circuits(cs, o.backends)
    assert [tags(p) for p in parts] == [[0, 3, 6], [1, 4], [2, 5]] and parts[0][0] is cs[0]
    assert [tags(p) for p in o._partition_circuits(cs[:2], o.backends)] == [[0], [1], []]
    assert lines("DEBUG") == ["Partitioned 7 circuits: 3 to A, 2 to B, 2 to C", "Partitioned 2 circuits: 1 to A, 1 to B, 0 to C"]
    assert o._partition_circuits([], []) == []


# ---------------------------------------------------------------- distributed runs


@pytest.mark.parametrize("preserve_order, expected", [(False, [0, 2, 4, 1, 3]), (True, [0, 1, 2, 3, 4])])
def test_five_circuits_over_two_backends(preserve_order, expected, log_lines):
    lines = log_lines(LOGGER)
    a, b = CoroutineBatch("A"), CoroutineBatch("B")
    o = orchestrator(a, b, priorities=[2, 1])
    results = asyncio.run(o.execute_distributed(circuits(5), shots=9.7, preserve_order=preserve_order))
    assert tags(results) == expected and {r.total_shots for r in results} == {9}
    assert a.batches == [[0, 2, 4]] and b.batches == [[1, 3]]
    assert lines("INFO")[1] == "Distributing 5 circuits across 2 backends (shots=9)"
    assert "Partitioned 5 circuits: 3 to A, 2 to B" in lines("DEBUG")
    assert lines("INFO")[-1].startswith("Distributed execution complete: 5 circuits, ")
    stats = o.get_statistics()
    assert stats["total_circuits_executed"] == 5 and stats["backends"]["A"]["total_circuits"] == 1


def test_default_order_is_the_input_order():
    results = asyncio.run(orchestrator(Instant("A"), Instant("B"), Instant("C")).execute_distributed(circuits(8)))
    assert tags(results) == list(range(8)) and ran_on(results) == list("ABCABCAB")


def test_fewer_circuits_than_backends_leaves_the_rest_idle(log_lines):
    lines = log_lines(LOGGER)
    a, b, c = Instant("A"), Instant("B"), Instant("C")
    o = orchestrator(a, b, c)
    assert tags(asyncio.run(o.execute_distributed(circuits(2)))) == [0, 1]
    assert c.calls == [] and o.get_statistics()["backends"]["C"]["total_circuits"] == 0
    assert "Partitioned 2 circuits: 1 to A, 1 to B, 0 to C" in lines("DEBUG")
    assert not [line for line in lines("DEBUG") if "on C" in line]


def test_empty_batch_and_nothing_enabled(log_lines):
    lines = log_lines(LOGGER)
    o = MultiBackendOrchestrator([BackendConfig(Instant("a"), "a", enabled=False)])
    lines.clear()
    before = o.get_statistics()
    assert asyncio.run(o.execute_distributed([])) == [] and lines() == []
    with pytest.raises(RuntimeError, match="^No enabled backends available$"):
        asyncio.run(o.execute_distributed(circuits(2)))
    assert lines() == ["Distributing 2 circuits across 1 backends (shots=1000)"]
    assert o.get_statistics() == before


@pytest.mark.parametrize("call", [
    lambda o: o.execute_distributed(tuple(circuits(2))),
    lambda o: o.execute_distributed(circuits(2), shots="5"),
    lambda o: o._execute_on_backend(Instant("a"), circuits(1), 5, 7, 0),
    lambda o: o._execute_on_backend(Instant("a"), circuits(1), 5, "a", "0"),
    lambda o: o._partition_circuits(circuits(1), tuple(o.backends)),
])
def test_wrong_argument_kinds_are_refused(call):
    o = orchestrator(Instant("a"))
    with pytest.raises(TypeError):
        outcome = call(o)
        asyncio.run(outcome) if asyncio.iscoroutine(outcome) else outcome
    assert o.backends[0].backend.calls == []


def test_partitions_run_concurrently_and_all_finish_before_fallback(log_lines):
    lines = log_lines(LOGGER)
    events = []
    fast_fail = CoroutineBatch("A", error=RuntimeError("A is down"), events=events)
    slow = CoroutineBatch("B", delay=0.05, events=events)
    o = orchestrator(fast_fail, slow)
    results = asyncio.run(o.execute_distributed(circuits(4)))
    # B's own partition finished before its fallback run for A's circuits began
    assert events == ["A start", "B start", "A end", "B end", "B start", "B end"]
    assert tags(results) == [0, 1, 2, 3] and ran_on(results) == ["B"] * 4
    assert slow.batches == [[1, 3], [0, 2]]
    errors = lines("ERROR")
    assert len(errors) == 2 and errors[0].startswith("Backend A failed after ") and errors[0].endswith("ms: A is down")
    assert errors[1] == "Backend A failed: A is down"
    assert "Retrying 2 circuits on fallback backend B" in lines("INFO")
    assert "Executing 2 circuits on B (partition -1)" in lines("DEBUG")
    assert any(re.fullmatch(r"Backend B completed 2 circuits in \d+\.\d\dms", m) for m in lines("DEBUG"))
    stats = o.get_statistics()
    a_stats = stats["backends"]["A"]
    assert (a_stats["total_circuits"], a_stats["failures"], a_stats["availability"]) == (1, 1, 0.1)
    assert stats["backends"]["B"]["total_circuits"] == 2 and stats["backends"]["B"]["failures"] == 0
    assert stats["total_circuits_executed"] == 4
    # in partition order, the fallback's results take the failed partition's place
    assert tags(asyncio.run(o.execute_distributed(circuits(4), preserve_order=False))) == [0, 2, 1, 3]


def test_fallback_order_skips_the_failed_name_and_disabled_configs(log_lines):
    lines = log_lines(LOGGER)
    down = CoroutineBatch("down", error=RuntimeError("down"))
    twin = CoroutineBatch("twin")  # shares the failed backend's name
    off = CoroutineBatch("off")
    also_down = CoroutineBatch("also", error=ValueError("also down"))
    good = CoroutineBatch("good")
    o = MultiBackendOrchestrator([BackendConfig(down, "X", 9), BackendConfig(twin, "X", 8),
                                  BackendConfig(off, "off", 7, enabled=False), BackendConfig(also_down, "also", 6),
                                  BackendConfig(good, "good", 5)])
    assert asyncio.run(o._execute_with_fallback(circuits(3), 10, o.backends[0])) == [
        result_for(c, 10, "good") for c in circuits(3)]
    assert twin.batches == [] and off.batches == [] and also_down.batches == [[0, 1, 2]]
    assert lines("INFO")[1:] == ["Retrying 3 circuits on fallback backend also",
                                 "Retrying 3 circuits on fallback backend good"]
    assert lines("ERROR")[-1] == "Fallback backend also also failed: also down"


def test_no_fallback_left_fails_the_call(log_lines):
    lines = log_lines(LOGGER)
    a = Instant("A", fail={2})
    o = orchestrator(a)
    with pytest.raises(RuntimeError, match="^All backends failed to execute 5 circuits$"):
        asyncio.run(o.execute_distributed(circuits(5)))
    stats = o.get_statistics()
    assert (stats["total_circuits_executed"], stats["total_time_ms"]) == (0, 0.0)
    assert stats["backends"]["A"]["failures"] == 1
    assert not [line for line in lines("INFO") if line.startswith("Distributed execution complete")]


def test_two_partitions_failing_the_same_call_may_serve_as_each_others_fallback():
    # A fails circuit 0 only, B fails circuit 1 only: each takes over the other's partition
    o = orchestrator(Instant("A", fail={0}), Instant("B", fail={1}))
    results = asyncio.run(o.execute_distributed(circuits(2)))
    assert tags(results) == [0, 1] and ran_on(results) == ["B", "A"]


@pytest.mark.parametrize("extra", [-1, 1])
def test_a_wrong_result_count_is_that_backends_failure(extra, log_lines):
    lines = log_lines(LOGGER)
    o = orchestrator(CoroutineBatch("A", extra=extra), CoroutineBatch("B"))
    results = asyncio.run(o.execute_distributed(circuits(5)))
    assert tags(results) == [0, 1, 2, 3, 4] and ran_on(results) == ["B"] * 5
    got = 3 + extra
    assert lines("ERROR")[1] == f"Backend A failed: Backend returned {got} results for 3 circuits"
    assert o.get_statistics()["backends"]["A"]["failures"] == 1


def test_blocking_batch_runs_in_a_worker_thread():
    async def main():
        beats = 0
        stop = asyncio.Event()

        async def heartbeat():
            nonlocal beats
            while not stop.is_set():
                beats += 1
                await asyncio.sleep(0.005)

        beat = asyncio.create_task(heartbeat())
        results = await o.execute_distributed(circuits(4))
        stop.set()
        await beat
        return results, beats, threading.get_ident()

    blocking, coroutine, awaitable = BlockingBatch("slow", seconds=0.2), CoroutineBatch("co"), AwaitableBatch("aw")
    o = orchestrator(blocking, coroutine, awaitable)
    results, beats, loop_thread = asyncio.run(main())
    assert tags(results) == [0, 1, 2, 3] and ran_on(results) == ["slow", "co", "aw", "slow"]
    assert blocking.thread != loop_thread and coroutine.thread == loop_thread
    assert beats >= 10  # the loop kept running while the blocking batch held its thread
    assert o.get_statistics()["backends"]["slow"]["failures"] == 0


def test_per_circuit_runs_are_concurrent_and_a_failure_leaves_no_unretrieved_error(caplog):
    caplog.set_level("ERROR", logger="asyncio")
    flaky = Instant("A", fail={0, 2}, delay=0.01)
    steady = Instant("B", delay=0.01)
    o = orchestrator(flaky, steady)

    async def run_and_linger():
        try:
            return await o.execute_distributed(circuits(6))
        finally:
            await asyncio.sleep(0.05)

    results = asyncio.run(run_and_linger())
    assert tags(results) == list(range(6)) and flaky.peak == 3
    assert ran_on(results) == ["B"] * 6
    gc.collect()
    assert not [r for r in caplog.records if r.name == "asyncio"]


def test_cancelling_the_caller_passes_through_untouched(log_lines):
    lines = log_lines(LOGGER)
    o = orchestrator(CoroutineBatch("A", delay=5), Instant("B", delay=5))

    async def main():
        task = asyncio.ensure_future(o.execute_distributed(circuits(4)))
        await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert lines("ERROR") == [] and not [line for line in lines("INFO") if "Retrying" in line]
    assert all(s["total_circuits"] == 0 for s in o.get_statistics()["backends"].values())


def test_a_cancellation_raised_inside_a_partition_is_not_a_backend_failure(log_lines):
    lines = log_lines(LOGGER)
    o = orchestrator(CoroutineBatch("A", error=asyncio.CancelledError()), CoroutineBatch("B"))
    with pytest.raises(asyncio.CancelledError):
        asyncio.run(o.execute_distributed(circuits(4)))
    assert lines("ERROR") == [] and o.get_statistics()["backends"]["A"]["total_circuits"] == 0
    assert o.backends[1].backend.batches == [[1, 3]]  # no fallback run


def test_a_run_that_cannot_be_made_leaves_no_coroutine_unawaited(recwarn):
    a = CoroutineBatch("A")
    o = MultiBackendOrchestrator([BackendConfig(a, "A", 2), BackendConfig(CoroutineBatch("B"), 5, 1)])
    with pytest.raises(TypeError):
        asyncio.run(o.execute_distributed(circuits(2)))
    gc.collect()
    assert a.batches == [] and not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


# ---------------------------------------------------------------- statistics


def test_statistics_and_reset(clock):
    o = MultiBackendOrchestrator([BackendConfig(CoroutineBatch("a"), "a"), BackendConfig(CoroutineBatch("b"), "b")])
    assert o.get_statistics() == {
        "total_circuits_executed": 0, "total_time_ms": 0.0, "average_time_per_circuit_ms": 0.0,
        "backends": {n: {"total_circuits": 0, "average_time_ms": 0.0, "failures": 0, "availability": 1.0}
                     for n in "ab"}}
    asyncio.run(o.execute_distributed(circuits(3)))
    stats = o.get_statistics()
    assert stats["total_circuits_executed"] == 3 and stats["backends"]["a"]["total_circuits"] == 1
    assert o.backend_stats["a"].last_used == 500.0
    o.backends[1].name = "renamed"
    o.reset_statistics()
    assert list(o.backend_stats) == ["a", "renamed"]
    assert o.get_statistics()["total_circuits_executed"] == 0 and o.total_time_ms == 0.0


# ---------------------------------------------------------------- real simulators


def basis_circuit(k, n_qubits=3):
    c = UnifiedCircuit(n_qubits)
    for q in range(n_qubits):
        if k >> q & 1:
            c.add_gate(GateType.X, [q])
    return c


def test_a_batch_over_lightning_and_qsim_comes_back_in_input_order():
    o = MultiBackendOrchestrator([BackendConfig(LightningBackend(), "lightning"), BackendConfig(QsimBackend(), "qsim")])
    results = asyncio.run(o.execute_distributed([basis_circuit(k) for k in range(8)], shots=20))
    # bitstring character q is qubit q
    assert [r.counts for r in results] == [{format(k, "03b")[::-1]: 20} for k in range(8)]
    assert [r.metadata["backend"] for r in results] == ["lightning", "qsim"] * 4
    stats = o.get_statistics()["backends"]
    assert stats["lightning"]["total_circuits"] == stats["qsim"]["total_circuits"] == 1
    assert stats["lightning"]["failures"] == stats["qsim"]["failures"] == 0
