"""AsyncQuantumExecutor: futures, batching, polling, time-outs, the cache and shutdown."""
import asyncio
import textwrap
import time

import pytest

from korvid.runtime import velloran
from korvid.runtime.mirrowen import SimulatorClient
from korvid.runtime.velloran import AsyncQuantumExecutor
from support.helpers import run_fresh
from support.meddlers import MeddlingText, emptied

LOGGER = "korvid.runtime.velloran"


@pytest.fixture
def lines(log_lines):
    return log_lines(LOGGER)


class InstantClient:
    """Every job is complete at once; results are ('r', circuit). Records each call."""

    def __init__(self, status="completed", short_by=0):
        self.status = status
        self.short_by = short_by
        self.batches = []
        self.calls = []

    async def submit_batch(self, circuits):
        self.batches.append(list(circuits))
        job_id = f"job{len(self.batches)}"
        self.calls.append(("submit", job_id))
        return job_id

    async def get_status(self, job_id):
        self.calls.append(("status", job_id))
        return self.status

    async def get_results(self, job_id):
        circuits = self.batches[int(job_id[3:]) - 1]
        return [("r", c) for c in circuits[:len(circuits) - self.short_by]]

    async def cancel_job(self, job_id):
        self.calls.append(("cancel", job_id))


class GatedClient(InstantClient):
    """Jobs stay at `status` until released by id."""

    def __init__(self, status="running"):
        super().__init__()
        self.waiting = status
        self.released = set()

    async def get_status(self, job_id):
        self.calls.append(("status", job_id))
        return "completed" if job_id in self.released else self.waiting


def run(coro):
    return asyncio.run(coro)


async def until(predicate, limit=500):
    """Lets the worker pass until predicate() holds (each pass sleeps 10 ms)."""
    for _ in range(limit):
        if predicate():
            return
        await asyncio.sleep(0.005)
    raise AssertionError("condition never held")


# ---------------------------------------------------------------- construction


def test_new_executor_fields_and_stats():
    client = InstantClient()
    ex = AsyncQuantumExecutor(backend_instance=client, cache_size=5)
    assert list(vars(ex)) == ["backend_name", "max_concurrent", "batch_size", "mirrowen", "cache", "pending_queue",
                              "in_flight", "_worker_task", "_running", "stats"]
    assert (ex.backend_name, ex.max_concurrent, ex.batch_size, ex.mirrowen) == ("custom", 100, 20, client)
    assert ex.cache.max_size == 5 and len(ex.pending_queue) == 0 and ex.in_flight == {}
    assert ex._worker_task is None and ex._running is False
    assert ex.get_stats() == {"total_submitted": 0, "total_completed": 0, "total_failed": 0, "cache_hits": 0,
                              "cache_misses": 0, "pending_queue_size": 0, "in_flight_jobs": 0, "cache_size": 0,
                              "cache_hit_rate": 0.0}


def test_default_backend_is_a_simulator_client_with_the_kwargs():
    ex = AsyncQuantumExecutor(backend_kwargs={"label": "x"})
    assert type(ex.mirrowen) is SimulatorClient and ex.mirrowen.options == {"label": "x"}
    assert ex.backend_name == "simulator"


def test_client_comes_from_the_module_at_each_construction(monkeypatch):
    made = []
    monkeypatch.setattr(velloran, "SimulatorClient", lambda **kw: made.append(kw) or "client")
    assert AsyncQuantumExecutor(backend_kwargs={"a": 1}).mirrowen == "client" and made == [{"a": 1}]


def test_named_instance_gives_its_name():
    client = InstantClient()
    client.name = "mine"
    assert AsyncQuantumExecutor(backend_instance=client).backend_name == "mine"


@pytest.mark.parametrize("kwargs, kind, text", [
    ({"backend": 3}, TypeError, "'backend'"),
    ({"max_concurrent": "4"}, TypeError, "'max_concurrent'"),
    ({"cache_size": None}, TypeError, "'cache_size'"),
    ({"backend_kwargs": [("a", 1)]}, TypeError, "'backend_kwargs'"),
    ({"max_concurrent": 0}, ValueError, "max_concurrent must be at least 1, got 0"),
    ({"batch_size": 0.5}, ValueError, "batch_size must be at least 1, got 0"),
    ({"batch_size": -2}, ValueError, "batch_size must be at least 1, got -2"),
    ({"backend": "ionq_hardware"}, ValueError, "Unknown backend: ionq_hardware"),
    ({"backend": "Simulator"}, ValueError, "Unknown backend: Simulator"),
])
def test_refused_arguments(kwargs, kind, text):
    with pytest.raises(kind, match=text):
        AsyncQuantumExecutor(**kwargs)


def test_numbers_are_truncated():
    ex = AsyncQuantumExecutor(max_concurrent=3.9, batch_size=True, cache_size=7.2, backend_instance=InstantClient())
    assert (ex.max_concurrent, ex.batch_size, ex.cache.max_size) == (3, 1, 7)


def test_a_hardware_backend_is_wrapped_by_its_class_name(fake_adapter_module, lines):
    adapter_cls, wrapped = fake_adapter_module
    IonQHardwareBackend = type("IonQHardwareBackend", (), {})
    backend = IonQHardwareBackend()
    ex = AsyncQuantumExecutor(backend_instance=backend)
    assert isinstance(ex.mirrowen, adapter_cls) and wrapped == [((backend,), {})]
    assert ex.backend_name == "ionq_hardware"
    assert lines("INFO") == ["Automatically wrapping IonQHardwareBackend with async adapter"]
    # a subclass with another name is taken as it is
    other = type("MyBackend", (IonQHardwareBackend,), {})()
    assert AsyncQuantumExecutor(backend_instance=other).mirrowen is other and len(wrapped) == 1


def test_the_adapter_module_is_not_loaded_unless_wrapping():
    code = textwrap.dedent("""
        import sys
        import korvid.runtime.tessomir
        assert "korvid.runtime.mirrowen" not in sys.modules
        from korvid.runtime import AsyncQuantumExecutor
        AsyncQuantumExecutor()
        assert "korvid.runtime.yarrowen" not in sys.modules
        print("ok")
    """)
    assert run_fresh(code).stdout == "ok\n"


# ---------------------------------------------------------------- submitting and batching


def test_batches_leave_in_queue_order_one_per_pass(lines):
    client = InstantClient()

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=client)
        results = await ex.submit_batch(list(range(45)))
        await ex.shutdown()
        return ex, results

    ex, results = run(main())
    assert results == [("r", i) for i in range(45)]
    assert [len(b) for b in client.batches] == [20, 20, 5]
    assert sum(client.batches, []) == list(range(45))
    assert ex.get_stats() | {"cache_hit_rate": None} == {
        "total_submitted": 45, "total_completed": 45, "total_failed": 0, "cache_hits": 0, "cache_misses": 45,
        "pending_queue_size": 0, "in_flight_jobs": 0, "cache_size": 45, "cache_hit_rate": None}
    assert "Submitted batch job1 with 20 circuits" in lines("DEBUG")
    assert "Job job3 completed successfully" in lines("DEBUG")
    assert lines("INFO")[0] == "AsyncQuantumExecutor worker started"


def test_a_cached_result_comes_back_resolved_without_a_worker():
    async def main():
        ex = AsyncQuantumExecutor(backend_instance=InstantClient())
        ex.cache.put(ex.cache.generate_key("c"), "cached")
        future = await ex.submit("c")
        return ex, future

    ex, future = run(main())
    assert future.done() and future.result() == "cached"
    assert ex._worker_task is None
    assert (ex.stats["cache_hits"], ex.stats["total_submitted"], ex.stats["cache_misses"]) == (1, 0, 0)


def test_repeats_miss_until_a_result_is_cached_and_none_is_never_served():
    client = InstantClient()
    client.get_results = lambda job_id: _results([None if c == "n" else c for c in client.batches[-1]])

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=client)
        first = await ex.submit_batch(["a", "a", "n"])
        second = await ex.submit_batch(["a", "n"])
        await ex.shutdown()
        return ex, first, second

    ex, first, second = run(main())
    assert first == ["a", "a", None] and second == ["a", None]
    assert client.batches == [["a", "a", "n"], ["n"]]  # the None result is stored but asked for again
    assert ex.cache.generate_key("n") in ex.cache
    assert (ex.stats["cache_hits"], ex.stats["cache_misses"], ex.stats["total_submitted"]) == (1, 4, 4)


async def _results(values):
    return values


def test_empty_list_and_progress_callback():
    calls = []

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=InstantClient())
        empty = await ex.submit_batch([], progress_callback=lambda *a: calls.append(a))
        assert ex._worker_task is None
        results = await ex.submit_batch(["x", "y", "z"], progress_callback=lambda d, t: calls.append((d, t)))
        await ex.shutdown()
        return empty, results

    assert run(main()) == ([], [("r", "x"), ("r", "y"), ("r", "z")])
    assert calls == [(1, 3), (2, 3), (3, 3)]


def test_a_list_emptied_by_a_circuits_key_ends_the_submissions():
    circuits = ["x"] * 3
    first = circuits[0] = MeddlingText("a", emptied(circuits))  # its text form is what the key is made from

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=InstantClient())
        results = await ex.submit_batch(circuits)
        await ex.shutdown()
        return results

    assert run(main()) == [("r", first)]  # the host's own loop stops at the emptied list


def test_submit_batch_takes_a_list_only():
    ex = AsyncQuantumExecutor(backend_instance=InstantClient())
    with pytest.raises(TypeError, match="'circuits'"):
        ex.submit_batch(("a",))


def test_with_max_concurrent_jobs_in_flight_no_batch_forms():
    client = GatedClient()

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=client, max_concurrent=1, batch_size=2)
        futures = [await ex.submit(c) for c in "abcde"]
        await until(lambda: ex.in_flight)
        for _ in range(5):
            await asyncio.sleep(0.012)
        assert len(client.batches) == 1 and len(ex.pending_queue) == 3
        client.released.add("job1")
        await until(lambda: len(client.batches) == 2)
        client.released.update({"job2", "job3"})
        results = await asyncio.gather(*futures)
        await ex.shutdown()
        return results

    assert run(main()) == [("r", c) for c in "abcde"]
    assert client.batches == [["a", "b"], ["c", "d"], ["e"]]


# ---------------------------------------------------------------- failures


def test_a_failed_submission_fails_that_batch_only(lines):
    class Refusing(InstantClient):
        async def submit_batch(self, circuits):
            if "bad" in circuits:
                raise ValueError("refused")
            return await super().submit_batch(circuits)

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=Refusing(), batch_size=2)
        futures = [await ex.submit(c) for c in ["ok", "bad", "next"]]
        done = await asyncio.gather(*futures, return_exceptions=True)
        await ex.shutdown()
        return ex, done

    ex, (first, second, third) = run(main())
    assert isinstance(first, ValueError) and first is second and str(first) == "refused"
    assert third == ("r", "next")
    assert (ex.stats["total_failed"], ex.stats["total_completed"]) == (2, 1)
    assert lines("ERROR") == ["Batch submission failed: refused"]


def test_a_client_without_the_contract_fails_every_batch():
    async def main():
        ex = AsyncQuantumExecutor(backend_instance=object())
        with pytest.raises(AttributeError, match="submit_batch"):
            await ex.submit_batch(["a"])
        await ex.shutdown()

    run(main())


def _settle(client, circuits, **kwargs):
    """Runs circuits to the end on client; returns (executor, outcomes)."""

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=client, **kwargs)
        futures = [await ex.submit(c) for c in circuits]
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        await ex.shutdown()
        return ex, outcomes

    return run(main())


def test_a_failed_job_fails_its_futures_with_one_error(lines):
    ex, outcomes = _settle(InstantClient(status="failed"), ["a", "b"])
    assert outcomes[0] is outcomes[1] and isinstance(outcomes[0], RuntimeError)
    assert str(outcomes[0]) == "Job job1 failed on backend"
    assert ex.stats["total_failed"] == 2 and ex.in_flight == {}
    assert lines("ERROR") == ["Job job1 failed"]


@pytest.mark.parametrize("word", ["cancelled", "not_found", "lost", "", None, 7])
def test_a_job_ending_without_results_fails_its_futures(word, lines):
    ex, outcomes = _settle(InstantClient(status=word), ["a", "b"])
    assert outcomes[0] is outcomes[1] and isinstance(outcomes[0], RuntimeError)
    assert str(outcomes[0]) == f"Job job1 ended with status {word!r}"
    assert ex.stats["total_failed"] == 2 and ex.stats["total_completed"] == 0
    assert lines("ERROR") == [str(outcomes[0])]


def test_a_short_result_list_fails_the_unmatched_futures():
    ex, outcomes = _settle(InstantClient(short_by=2), ["a", "b", "c"])
    assert outcomes[0] == ("r", "a")
    assert outcomes[1] is outcomes[2] and isinstance(outcomes[1], RuntimeError)
    assert str(outcomes[1]) == "Job job1 returned 1 results for 3 circuits"
    assert (ex.stats["total_completed"], ex.stats["total_failed"]) == (1, 2)
    assert len(ex.cache) == 1


def test_a_results_error_keeps_the_job_for_the_next_pass(lines):
    client = InstantClient()
    original = client.get_results
    failures = []

    async def flaky(job_id):
        if not failures:
            failures.append(job_id)
            raise OSError("link down")
        return await original(job_id)

    client.get_results = flaky
    ex, outcomes = _settle(client, ["a"])
    assert outcomes == [("r", "a")]
    assert lines("ERROR") == ["Error polling job job1: link down"]


def test_futures_cancelled_by_callers_get_nothing_but_still_count():
    client = GatedClient()

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=client)
        keep, drop = await ex.submit("keep"), await ex.submit("drop")
        await until(lambda: ex.in_flight)
        drop.cancel()
        client.released.add("job1")
        result = await keep
        await ex.shutdown()
        return ex, result

    ex, result = run(main())
    assert result == ("r", "keep")
    assert ex.stats["total_completed"] == 2 and len(ex.cache) == 1
    assert ex.cache.generate_key("keep") in ex.cache


@pytest.mark.parametrize("status", ["running", "submitted"])
def test_a_job_unfinished_past_300_seconds_times_out(status, monkeypatch, lines):
    client = GatedClient(status=status)
    now = time.time()
    monkeypatch.setattr(time, "time", lambda: now)

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=client)
        futures = [await ex.submit(c) for c in "ab"]
        await until(lambda: ex.in_flight)
        ex.in_flight["job1"]["submitted_at"] = now - 300.0
        for _ in range(3):
            await asyncio.sleep(0.012)
        assert "job1" in ex.in_flight and ("cancel", "job1") not in client.calls
        ex.in_flight["job1"]["submitted_at"] = now - 300.1
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        await ex.shutdown()
        return ex, outcomes

    ex, outcomes = run(main())
    assert outcomes[0] is outcomes[1] and type(outcomes[0]) is TimeoutError
    assert str(outcomes[0]) == "Job job1 timeout"
    assert client.calls.count(("cancel", "job1")) == 1
    assert ex.stats["total_failed"] == 2
    assert lines("WARNING") == ["Job job1 timeout after 300.1s"]


class FailingClient(InstantClient):
    """Jobs whose status or results never come: `status` raises, or `results` is what get_results gives."""

    def __init__(self, failing, results=None):
        super().__init__()
        self.failing, self.results = failing, results

    async def get_status(self, job_id):
        if self.failing == "status":
            raise OSError("status lost")
        return "completed"

    async def get_results(self, job_id):
        if self.failing == "results":
            raise OSError("results lost")
        return self.results

    async def cancel_job(self, job_id):
        self.calls.append(("cancel", job_id))
        raise OSError("cannot cancel")


@pytest.mark.parametrize("failing", ["status", "results"])
def test_a_job_the_client_cannot_answer_times_out_whatever_the_path(failing, lines):
    async def main():
        ex = AsyncQuantumExecutor(backend_instance=FailingClient(failing))
        futures = [await ex.submit(c) for c in "ab"]
        await until(lambda: ex.in_flight)
        await asyncio.sleep(0.03)
        assert not futures[0].done()  # retried at each pass until the limit
        ex.in_flight["job1"]["submitted_at"] -= 10_000
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        await ex.shutdown()
        return ex, outcomes

    ex, outcomes = run(main())
    assert outcomes[0] is outcomes[1] and type(outcomes[0]) is TimeoutError
    assert str(outcomes[0]) == "Job job1 timeout" and ex.in_flight == {} and ex.stats["total_failed"] == 2
    assert lines("ERROR")[-1] == "Cancelling job job1 failed: cannot cancel"


def test_a_completed_job_without_results_fails_at_once(lines):
    ex, outcomes = _settle(FailingClient(None, results=None), ["a"])
    assert type(outcomes[0]) is RuntimeError and str(outcomes[0]) == "Job job1 completed without results"
    assert lines("ERROR") == ["Job job1 completed without results"] and ex.stats["total_failed"] == 1


def test_a_job_id_the_executor_cannot_hold_fails_its_batch_at_once(lines):
    client = GatedClient()

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=client, batch_size=1)
        first = await ex.submit("a")
        await until(lambda: ex.in_flight)

        async def submit_batch(circuits):
            return ["job"]

        client.submit_batch = submit_batch
        second = await ex.submit("b")
        outcome = await asyncio.gather(second, return_exceptions=True)
        assert ex._running and not first.done()
        client.released.add("job1")
        await ex.shutdown()
        return ex, await first, outcome[0]

    ex, result, refused = run(main())
    message = "Batch submission returned job id ['job'], which cannot be tracked: unhashable type: 'list'"
    assert result == ("r", "a") and type(refused) is RuntimeError and str(refused) == message
    assert lines("ERROR") == [message] and ex.stats["total_failed"] == 1


class ReusingClient(InstantClient):
    """Hands out the job ids of `ids` in turn, reused while earlier jobs under them are in flight, as a
    client whose numbering restarts would; results are kept by id, so a later job's replace an earlier
    one's. A job completes once asked about `polls` times."""

    def __init__(self, ids, polls=2):
        super().__init__()
        self.ids, self.polls = iter(ids), polls
        self.results, self.asked = {}, {}

    async def submit_batch(self, circuits):
        job_id = next(self.ids)
        self.results[job_id] = [("r", c) for c in circuits]
        self.asked[job_id] = 0
        return job_id

    async def get_status(self, job_id):
        self.asked[job_id] += 1
        return "completed" if self.asked[job_id] >= self.polls else "running"

    async def get_results(self, job_id):
        return self.results[job_id]


CLASH = "Batch submission returned job id 'same', which cannot be tracked: a job of that id is in flight"


def test_a_job_id_already_in_flight_fails_both_batches_with_one_error(lines):
    async def main():
        ex = AsyncQuantumExecutor(backend_instance=ReusingClient(["same", "same", "other"], polls=3), batch_size=1)
        first = await ex.submit("a")
        await until(lambda: ex.in_flight)
        second = await ex.submit("b")
        outcomes = await asyncio.gather(first, second, return_exceptions=True)
        assert ex.in_flight == {}
        later = await ex.submit("c")  # the executor goes on with the next id
        result = await later
        await ex.shutdown()
        return ex, outcomes, result

    ex, outcomes, result = run(main())
    assert outcomes[0] is outcomes[1] and type(outcomes[0]) is RuntimeError and str(outcomes[0]) == CLASH
    assert result == ("r", "c") and lines("ERROR") == [CLASH]
    assert (ex.stats["total_failed"], ex.stats["total_completed"]) == (2, 1)


@pytest.mark.parametrize("sizes", [(3, 1), (1, 3)])
def test_a_job_id_clash_between_batches_of_different_sizes_fails_every_circuit_of_both(lines, sizes):
    async def main():
        ex = AsyncQuantumExecutor(backend_instance=ReusingClient(["same", "same"], polls=3), batch_size=3)
        futures = []
        for size in sizes:
            futures += [await ex.submit(f"c{len(futures) + i}") for i in range(size)]
            await until(lambda: ex.in_flight or not ex.pending_queue)
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        await ex.shutdown()
        return ex, outcomes

    ex, outcomes = run(main())
    assert all(o is outcomes[0] for o in outcomes) and str(outcomes[0]) == CLASH
    assert (ex.stats["total_failed"], ex.stats["total_completed"]) == (4, 0)
    assert lines("ERROR") == [CLASH] and ex.in_flight == {}


def test_no_future_resolves_to_another_submissions_result():
    # ids drawn from two, so they are often reused while in flight and sometimes only after
    ids = [("x", "y")[i % 3 == 0] for i in range(60)]

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=ReusingClient(ids), batch_size=2, max_concurrent=3)
        circuits = [f"c{i}" for i in range(40)]
        futures = []
        for c in circuits:
            futures.append(await ex.submit(c))
            await asyncio.sleep(0.004)
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        await ex.shutdown()
        return circuits, outcomes

    circuits, outcomes = run(main())
    clashes = [o for o in outcomes if isinstance(o, BaseException)]
    assert all(type(o) is RuntimeError and "a job of that id is in flight" in str(o) for o in clashes)
    assert all(o == ("r", c) for c, o in zip(circuits, outcomes) if not isinstance(o, BaseException))
    assert clashes and len(clashes) < len(outcomes)  # both kinds of outcome were met


# ---------------------------------------------------------------- worker and shutdown


def test_shutdown_without_a_worker_logs_and_returns(lines):
    run(AsyncQuantumExecutor(backend_instance=InstantClient()).shutdown())
    assert lines("INFO") == ["Shutting down AsyncQuantumExecutor...", "AsyncQuantumExecutor shutdown complete"]


def test_shutdown_drains_and_a_later_miss_starts_a_new_worker(lines):
    client = GatedClient()

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=client)
        future = await ex.submit("a")
        await until(lambda: ex.in_flight)
        stopping = asyncio.ensure_future(ex.shutdown())
        await asyncio.sleep(0.03)
        assert not stopping.done() and not future.done()
        client.released.add("job1")
        await stopping
        assert future.result() == ("r", "a") and ex._worker_task.done() and not ex._running
        first = ex._worker_task
        second = await ex.submit("b")
        assert ex._worker_task is not first and ex._running
        client.released.add("job2")
        assert await second == ("r", "b")
        await ex.shutdown()

    run(main())
    assert lines("INFO").count("AsyncQuantumExecutor worker started") == 2
    assert lines("INFO").count("AsyncQuantumExecutor worker stopped") == 2


def test_cancelling_the_worker_passes_every_handler(lines):
    client = GatedClient()

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=client)
        await ex.submit("a")
        await until(lambda: ex.in_flight)
        ex._worker_task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await ex._worker_task
        return ex

    ex = run(main())
    assert ex._running is False and "job1" in ex.in_flight
    assert lines("INFO")[-1] == "AsyncQuantumExecutor worker stopped"
    assert lines("ERROR") == []


def test_a_worker_error_stops_it_and_the_next_miss_takes_the_queue_up(lines, caplog):
    client = InstantClient()

    async def main():
        ex = AsyncQuantumExecutor(backend_instance=client)

        async def broken():
            raise KeyError("lost")

        ex._process_pending_batch = broken
        first = await ex.submit("a")
        await until(lambda: ex._worker_task.done())
        assert not ex._running and list(ex.pending_queue)[0][0] == "a"
        del ex._process_pending_batch
        second = await ex.submit("b")
        results = await asyncio.gather(first, second)
        await ex.shutdown()
        return results

    assert run(main()) == [("r", "a"), ("r", "b")]
    assert lines("ERROR") == ["Worker error: 'lost'"]
    (record,) = [r for r in caplog.records if r.levelname == "ERROR"]
    assert record.exc_info[0] is KeyError and record.exc_info[2] is not None


def test_simulator_expectations_in_a_fresh_interpreter():
    code = textwrap.dedent("""
        import asyncio, math
        import numpy as np
        from korvid.runtime import AsyncQuantumExecutor
        from support.layer_records import QuantumCircuit

        gates = [{"type": "encoding", "method": "amplitude", "qubits": [0, 1]},
                 {"type": "RY", "qubit": 0, "param": "t"}, {"type": "RZ", "qubit": 0, "param": "p"}]
        records = [QuantumCircuit(2, gates, {"t": t, "p": 0.4, "data": np.array([1.0, 1.0, 0.0, 0.0])},
                                  ["Z", "X", "Y"]) for t in (0.0, 0.5)]

        async def main():
            ex = AsyncQuantumExecutor(backend="simulator")
            out = await ex.submit_batch(records)
            await ex.shutdown()
            return out

        for t, r in zip((0.0, 0.5), asyncio.run(main())):
            e = r["expectations"]
            # qubit 1 is in |+> (data on indices 0 and 1, qubit 0 the leading bit)
            assert np.allclose(e["Z"], [math.cos(t), 0.0]) and np.allclose(e["X"][1], 1.0)
            assert np.allclose([e["X"][0], e["Y"][0]], [math.sin(t) * math.cos(0.4), math.sin(t) * math.sin(0.4)])
        print("ok")
    """)
    assert run_fresh(code).stdout == "ok\n"
