import asyncio
import dataclasses
import gc
import time

import pytest
from support.ionq_service import cirq_ionq_host, ionq_service  # noqa: F401

from korvid.backends.brisgane import ExecutionResult, GateType, QuantumCircuit, QuantumGate
from korvid.backends.hesperon import CirqIonQBackend
from korvid.ml.tobrecan import CircuitBatchManager, CircuitJob

LOGGER = "korvid.ml.tobrecan"


def circuits(n):
    return [QuantumCircuit(1, metadata={"tag": i}) for i in range(n)]


def result_for(circuit, shots):
    return ExecutionResult({"0": shots}, {"0": 1.0}, shots, {"tag": circuit.metadata["tag"]})


def tags(results):
    return [r.metadata["tag"] for r in results]


@pytest.fixture
def clock(monkeypatch):
    """time.time under the test's control: it moves only when a fake backend advances it."""

    class Clock:
        now = 1000.0

        def advance(self, seconds):
            self.now += seconds

    c = Clock()
    monkeypatch.setattr(time, "time", lambda: c.now)
    return c


# ---------------------------------------------------------------- fake backends


class JobBackend:
    """A job-interface backend without status checks: every job counts as completed at once.

    `step` seconds pass on the test clock at each submission and each status check."""

    def __init__(self, *scripts, clock=None, step=0.0, refuse_submission=None, broken_results=()):
        self.scripts = scripts  # per job: its status words, one per check, the last one repeated
        self.jobs = {}
        self.checks = []
        self.fetches = []
        self.clock, self.step = clock, step
        self.refuse_submission = refuse_submission
        self.broken_results = set(broken_results)
        self.in_flight = self.peak = 0

    def _tick(self):
        if self.clock:
            self.clock.advance(self.step)

    async def submit_job_async(self, circuit, shots):
        self.in_flight += 1
        self.peak = max(self.peak, self.in_flight)
        await asyncio.sleep(0)
        self.in_flight -= 1
        if len(self.jobs) == self.refuse_submission:
            raise RuntimeError("submission refused")
        job_id = f"job-{len(self.jobs)}"
        self.jobs[job_id] = (circuit, shots)
        self._tick()
        return job_id

    async def get_job_result(self, job_id):
        self.fetches.append(job_id)
        if job_id in self.broken_results:
            raise ValueError("result lost")
        return result_for(*self.jobs[job_id])


class CheckedJobs(JobBackend):
    async def check_job_status(self, job_id):
        self.checks.append(job_id)
        self._tick()
        index = int(job_id.split("-")[1]) if job_id.startswith("job-") else len(self.scripts)
        script = self.scripts[index] if index < len(self.scripts) else ["completed"]
        status = script[min(self.checks.count(job_id), len(script)) - 1]
        if status == "raise":
            raise ConnectionError("status lost")
        return status


class CancellableJobs(CheckedJobs):
    def __init__(self, *scripts, refuse_cancel=None, **kwargs):
        super().__init__(*scripts, **kwargs)
        self.cancelled = []
        self.refuse_cancel = refuse_cancel

    async def cancel_job(self, job_id):
        if job_id == self.refuse_cancel:
            raise RuntimeError("cannot cancel")
        self.cancelled.append(job_id)
        return "ignored"


class PlainBackend:
    """Runs circuits through execute_circuit only; per-tag delays and errors."""

    def __init__(self, delays=None, failures=None):
        self.delays = delays or {}
        self.failures = failures or {}
        self.started, self.finished, self.cancelled = [], [], []

    async def execute_circuit(self, circuit, shots):
        tag = circuit.metadata["tag"]
        self.started.append(tag)
        try:
            await asyncio.sleep(self.delays.get(tag, 0))
        except asyncio.CancelledError:
            self.cancelled.append(tag)
            raise
        if tag in self.failures:
            raise self.failures[tag]
        self.finished.append(tag)
        return result_for(circuit, shots)


def manager(backend, **kwargs):
    return CircuitBatchManager(backend, **{"polling_interval": 0, **kwargs})


# ---------------------------------------------------------------- records, construction, arguments


def test_circuit_job_is_a_dataclass():
    assert CircuitJob.__doc__ == "Tracks a submitted circuit job"
    names = [(f.name, f.default) for f in dataclasses.fields(CircuitJob)]
    assert names == [("job_id", dataclasses.MISSING), ("circuit", dataclasses.MISSING), ("shots", dataclasses.MISSING),
                     ("status", dataclasses.MISSING), ("submit_time", dataclasses.MISSING), ("complete_time", None),
                     ("result", None), ("error", None)]
    c = QuantumCircuit(1)
    job = CircuitJob("j", c, 10, "submitted", 1.5)
    assert job == CircuitJob("j", c, 10, "submitted", 1.5) and job != dataclasses.replace(job, status="failed")


def test_construction_converts_numbers_and_starts_empty(log_lines):
    lines = log_lines(LOGGER)
    backend = object()
    m = CircuitBatchManager(backend, 7.9, 1, True)
    assert m.backend is backend and (m.max_batch_size, m.polling_interval, m.timeout) == (7, 1.0, 1.0)
    assert type(m.polling_interval) is float and type(m.timeout) is float
    d = CircuitBatchManager(backend)
    assert (d.max_batch_size, d.polling_interval, d.timeout) == (100, 0.5, 120.0)
    assert d._active_jobs == {} and list(d._completed_jobs) == [] and d._completed_jobs.maxlen == 1000
    stats = d.get_stats()
    assert stats == {"circuits_submitted": 0, "circuits_completed": 0, "active_jobs": 0,
                     "total_submission_time_ms": 0.0, "total_execution_time_ms": 0.0, "avg_submission_ms": 0,
                     "avg_execution_ms": 0, "avg_total_ms": 0}
    assert [type(v) for v in stats.values()] == [int, int, int, float, float, int, int, int]
    assert lines() == []
    for bad in ({"max_batch_size": "1"}, {"polling_interval": None}, {"timeout": "1"}):
        with pytest.raises(TypeError):
            CircuitBatchManager(backend, **bad)


class ListOfCircuits(list):
    pass


@pytest.mark.parametrize("call", [
    lambda m: m.execute_batch((QuantumCircuit(1),)),
    lambda m: m.execute_batch(ListOfCircuits([QuantumCircuit(1)])),
    lambda m: m.execute_batch([QuantumCircuit(1)], shots="10"),
    lambda m: m.execute_batch([QuantumCircuit(1)], timeout="1"),
    lambda m: m.wait_for_job(7),
    lambda m: m.cancel_job(b"job-0"),
    lambda m: m.get_job_status(None),
])
def test_wrong_argument_kinds_are_refused_before_any_work(call):
    backend = PlainBackend()
    with pytest.raises(TypeError):
        outcome = call(manager(backend))
        asyncio.run(outcome) if asyncio.iscoroutine(outcome) else outcome
    assert backend.started == []


@pytest.mark.parametrize("backend", [PlainBackend(), CheckedJobs()], ids=["parallel", "jobs"])
def test_empty_batch_touches_nothing(backend, log_lines):
    lines = log_lines(LOGGER)
    m = manager(backend)
    assert asyncio.run(m.execute_batch([])) == []
    assert lines() == [] and m.get_stats()["circuits_completed"] == 0
    assert getattr(backend, "started", []) == [] and getattr(backend, "jobs", {}) == {}


# ---------------------------------------------------------------- the job interface


def test_job_batch_submits_one_at_a_time_then_polls_in_rounds(clock, log_lines):
    lines = log_lines(LOGGER)
    backend = CheckedJobs(["running", "completed"], ["completed"], ["submitted", "running", "completed"],
                          clock=clock, step=0.25)
    m = manager(backend)
    cs = circuits(3)
    results = asyncio.run(m.execute_batch(cs, shots=12.9))
    assert tags(results) == [0, 1, 2] and {r.total_shots for r in results} == {12}
    assert backend.peak == 1 and [s for _, s in backend.jobs.values()] == [12, 12, 12]
    # rounds visit every pending job once, in order
    assert backend.checks == ["job-0", "job-1", "job-2", "job-0", "job-2", "job-2"]
    history = list(m._completed_jobs)
    assert [j.job_id for j in history] == ["job-1", "job-0", "job-2"] and m._active_jobs == {}
    assert all(j.status == "completed" and j.result.metadata["tag"] == int(j.job_id[-1]) for j in history)
    assert [j.circuit for j in sorted(history, key=lambda j: j.job_id)] == cs
    # wall-clock times: submissions 0.75 s; polling: six checks of 0.25 s
    assert [j.submit_time for j in sorted(history, key=lambda j: j.job_id)] == [1000.25, 1000.5, 1000.75]
    assert history[0].complete_time == 1001.25  # job-1, at the second check
    assert m.get_stats() == {"circuits_submitted": 3, "circuits_completed": 3, "active_jobs": 0,
                             "total_submission_time_ms": 750.0, "total_execution_time_ms": 1500.0,
                             "avg_submission_ms": 250.0, "avg_execution_ms": 500.0, "avg_total_ms": 750.0}
    assert lines("DEBUG") == [
        "Submitting 3 circuits asynchronously...",
        "Submitted 3 circuits in 750.00ms (250.00ms per circuit)",
        "Polling for 3 job results...",
        "Polling progress: 1/3 complete",
        "Polling progress: 2/3 complete",
        "Polling complete: 3 results in 1500.00ms",
    ]
    assert lines("INFO") == ["Batch execution complete: 3 circuits in 2250.00ms (750.00ms per circuit)"]
    assert [m.get_job_status(f"job-{i}") for i in range(3)] == ["completed"] * 3 and m.get_job_status("x") is None


def test_jobs_without_status_checks_complete_in_the_first_round(monkeypatch):
    sleeps = []
    real_sleep = asyncio.sleep

    async def recording_sleep(delay, *args):
        sleeps.append(delay)
        await real_sleep(0)

    monkeypatch.setattr(asyncio, "sleep", recording_sleep)
    backend = JobBackend()
    m = CircuitBatchManager(backend, polling_interval=3)
    assert tags(asyncio.run(m.execute_batch(circuits(4)))) == [0, 1, 2, 3]
    assert backend.fetches == ["job-0", "job-1", "job-2", "job-3"]
    assert 3 not in sleeps and 3.0 not in sleeps  # the submissions' own sleep(0) only


def test_polling_pauses_for_the_interval_read_before_each_pause(monkeypatch):
    sleeps = []
    real_sleep = asyncio.sleep

    async def recording_sleep(delay, *args):
        sleeps.append(delay)
        m.polling_interval = 10.0 + len(sleeps)
        await real_sleep(0)

    monkeypatch.setattr(asyncio, "sleep", recording_sleep)
    m = CircuitBatchManager(CheckedJobs(["running"] * 3 + ["completed"]), polling_interval=0.0)
    asyncio.run(m.execute_batch(circuits(1)))
    assert sleeps == [0, 11.0, 12.0, 13.0]  # the submission's own, then one pause per round


def test_results_withheld_returns_job_ids_and_keeps_records_active():
    backend = CheckedJobs(["running", "completed"], ["completed"])
    m = manager(backend)
    ids = asyncio.run(m.execute_batch(circuits(2), wait_for_results=False))
    assert ids == ["job-0", "job-1"] and backend.checks == []
    assert [m.get_job_status(i) for i in ids] == ["submitted", "submitted"]
    assert m.get_stats()["active_jobs"] == 2 and m.get_stats()["circuits_submitted"] == 2
    assert asyncio.run(m.wait_for_job("job-0", timeout=5)).metadata["tag"] == 0
    assert m.get_job_status("job-0") == "completed" and list(m._active_jobs) == ["job-1"]
    # a second poll of the same job finds no record and counts it again
    asyncio.run(m.wait_for_job("job-0"))
    assert m.get_stats()["circuits_completed"] == 2 and len(m._completed_jobs) == 1
    # a job the manager never submitted can be waited for too
    backend.jobs["elsewhere"] = (QuantumCircuit(1, metadata={"tag": 9}), 5)
    assert asyncio.run(m.wait_for_job("elsewhere")).total_shots == 5


def test_parallel_backend_ignores_wait_for_results():
    assert tags(asyncio.run(manager(PlainBackend()).execute_batch(circuits(2), wait_for_results=False))) == [0, 1]


def test_failed_job_fails_the_batch_after_the_others_complete(log_lines):
    lines = log_lines(LOGGER)
    m = manager(CheckedJobs(["running", "completed"], ["running", "failed"], ["running", "running", "completed"]))
    with pytest.raises(RuntimeError, match=r"^1 out of 3 jobs failed during execution$"):
        asyncio.run(m.execute_batch(circuits(3)))
    assert [j.job_id for j in m._completed_jobs] == ["job-0", "job-2"] and m.get_stats()["circuits_completed"] == 2
    assert m.get_job_status("job-1") == "failed" and list(m._active_jobs) == ["job-1"]
    assert lines("ERROR") == ["Job job-1 failed", "1/3 jobs failed"]
    assert lines("INFO") == [] and m.get_stats()["total_execution_time_ms"] > 0


@pytest.mark.parametrize("backend, warning", [
    (CheckedJobs(["completed"], ["raise"]), "Error checking job job-1: status lost"),
    (CheckedJobs(broken_results=["job-1"]), "Error checking job job-1: result lost"),
])
def test_a_job_whose_check_raises_costs_only_that_job(backend, warning, log_lines):
    lines = log_lines(LOGGER)
    m = manager(backend)
    with pytest.raises(RuntimeError, match=r"^1 out of 2 jobs failed during execution$"):
        asyncio.run(m.execute_batch(circuits(2)))
    assert lines("WARNING") == [warning]
    assert m.get_job_status("job-0") == "completed" and m.get_job_status("job-1") == "submitted"


def test_backend_without_result_fetch_fails_every_job(log_lines):
    class SubmitOnly:
        async def submit_job_async(self, circuit, shots):
            return f"s{circuit.metadata['tag']}"

    lines = log_lines(LOGGER)
    with pytest.raises(RuntimeError, match=r"^2 out of 2 jobs failed during execution$"):
        asyncio.run(manager(SubmitOnly()).execute_batch(circuits(2)))
    assert [w.split(":")[0] for w in lines("WARNING")] == ["Error checking job s0", "Error checking job s1"]
    assert "get_job_result" in lines("WARNING")[0]


def test_refused_submission_ends_the_batch_at_once():
    backend = CheckedJobs(refuse_submission=2)
    m = manager(backend)
    with pytest.raises(RuntimeError, match="^submission refused$"):
        asyncio.run(m.execute_batch(circuits(4)))
    assert list(m._active_jobs) == ["job-0", "job-1"] and backend.checks == []
    stats = m.get_stats()
    assert (stats["circuits_submitted"], stats["total_submission_time_ms"], stats["active_jobs"]) == (0, 0.0, 2)


def test_a_job_id_given_for_two_circuits_fails_the_batch_naming_it(log_lines):
    lines = log_lines(LOGGER)
    backend = CheckedJobs()
    original = backend.submit_job_async

    async def reused(circuit, shots):
        await original(circuit, shots)
        return "job-0"

    backend.submit_job_async = reused
    with pytest.raises(RuntimeError, match="^Batch failed: the backend returned job id 'job-0' for two circuits$"):
        asyncio.run(manager(backend).execute_batch(circuits(3)))
    assert backend.fetches == [] and lines("ERROR") == [
        "Batch failed: the backend returned job id 'job-0' for two circuits"]


def test_time_out_leaves_pending_jobs_active(clock, log_lines):
    lines = log_lines(LOGGER)
    m = manager(CheckedJobs(["completed"], ["running"], clock=clock, step=1.0), timeout=2.5)
    with pytest.raises(TimeoutError, match=r"^Batch execution timeout: 1 jobs incomplete$"):
        asyncio.run(m.execute_batch(circuits(2)))
    # rounds start at 0 s and 2 s (both not past 2.5 s); the third at 3 s is refused
    assert lines("ERROR") == ["Polling timeout after 3.00s, 1/2 jobs still pending"]
    assert m.get_job_status("job-0") == "completed" and m.get_job_status("job-1") == "submitted"
    assert m.get_stats()["total_execution_time_ms"] == 0.0 and lines("INFO") == []


@pytest.mark.parametrize("own, given, times_out", [(-1.0, None, True), (-1.0, 0.0, True), (-1.0, 10.0, False),
                                                   (10.0, -1.0, True)])
def test_a_missing_or_zero_time_out_means_the_managers(own, given, times_out):
    backend = CheckedJobs()
    m = manager(backend, timeout=own)
    run = m.execute_batch(circuits(2), timeout=given)
    if times_out:
        with pytest.raises(TimeoutError, match="^Batch execution timeout: 2 jobs incomplete$"):
            asyncio.run(run)
        # every circuit was submitted, none polled
        assert len(backend.jobs) == 2 and backend.checks == []
    else:
        assert tags(asyncio.run(run)) == [0, 1]


def test_history_keeps_the_last_thousand_records():
    m = manager(JobBackend())
    asyncio.run(m.execute_batch(circuits(1001)))
    assert len(m._completed_jobs) == 1000 and m._completed_jobs[0].job_id == "job-1"
    assert m.get_job_status("job-0") is None and m.get_job_status("job-1") == "completed"
    assert m.get_stats()["circuits_completed"] == 1001


# ---------------------------------------------------------------- cancellation of jobs


def test_cancelling_jobs():
    backend = CancellableJobs(["running"], ["failed"], ["running"])
    m = manager(backend)
    ids = asyncio.run(m.execute_batch(circuits(3), wait_for_results=False))
    with pytest.raises(RuntimeError):
        asyncio.run(m.wait_for_job("job-1"))
    assert m.get_job_status("job-1") == "failed"
    assert asyncio.run(m.cancel_job("unknown")) is None and backend.cancelled == []
    assert asyncio.run(m.cancel_job("job-0")) is None
    assert backend.cancelled == ["job-0"] and m.get_job_status("job-0") is None
    asyncio.run(m.cancel_all())  # the failed record goes too
    assert backend.cancelled == ids and m._active_jobs == {} and m.get_stats()["active_jobs"] == 0


def test_cancelling_without_backend_support_only_drops_the_record():
    m = manager(CheckedJobs(["running"]))
    asyncio.run(m.execute_batch(circuits(1), wait_for_results=False))
    asyncio.run(m.cancel_job("job-0"))
    assert m.get_job_status("job-0") is None and m._active_jobs == {}


def test_refused_cancellation_keeps_the_record_and_stops_cancel_all():
    backend = CancellableJobs(["running"] * 3, refuse_cancel="job-1")
    m = manager(backend)
    asyncio.run(m.execute_batch(circuits(3), wait_for_results=False))
    with pytest.raises(RuntimeError, match="^cannot cancel$"):
        asyncio.run(m.cancel_all())
    assert backend.cancelled == ["job-0"] and list(m._active_jobs) == ["job-1", "job-2"]
    assert m.get_job_status("job-1") == "submitted"


# ---------------------------------------------------------------- the parallel path


def test_parallel_batch_runs_every_circuit_at_once_and_keeps_order(log_lines):
    lines = log_lines(LOGGER)
    backend = PlainBackend(delays={0: 0.03, 1: 0.02, 2: 0.01})
    m = manager(backend, max_batch_size=1)  # never applied
    assert tags(asyncio.run(m.execute_batch(circuits(3), shots=7))) == [0, 1, 2]
    assert backend.started == [0, 1, 2] and backend.finished == [2, 1, 0]
    stats = m.get_stats()
    assert (stats["circuits_completed"], stats["circuits_submitted"], stats["total_execution_time_ms"]) == (3, 0, 0.0)
    assert lines("DEBUG") == ["Executing 3 circuits in parallel (backend doesn't support async submission)"]
    assert len(lines("INFO")) == 1 and lines("INFO")[0].startswith("Batch execution complete: 3 circuits in ")


async def run_and_linger(coro, linger):
    try:
        return await coro
    finally:
        await asyncio.sleep(linger)


def test_parallel_failure_propagates_while_the_others_run_on(log_lines, caplog):
    lines = log_lines(LOGGER)
    caplog.set_level("ERROR", logger="asyncio")
    broke = ValueError("circuit 1 broke")
    backend = PlainBackend(delays={0: 0.02, 2: 0.02, 3: 0.03}, failures={1: broke, 3: KeyError("late")})
    m = manager(backend)
    with pytest.raises(ValueError) as raised:
        asyncio.run(run_and_linger(m.execute_batch(circuits(4)), 0.08))
    assert raised.value is broke
    assert backend.cancelled == [] and sorted(backend.finished) == [0, 2]
    assert m.get_stats()["circuits_completed"] == 2
    assert lines("ERROR") == ["Circuit execution failed: circuit 1 broke", "Circuit execution failed: 'late'"]
    gc.collect()
    assert not [r for r in caplog.records if r.name == "asyncio"]


def test_parallel_time_out_cancels_what_still_runs(log_lines):
    lines = log_lines(LOGGER)
    backend = PlainBackend(delays={1: 5, 2: 5})
    m = manager(backend)
    with pytest.raises(TimeoutError):
        asyncio.run(m.execute_batch(circuits(3), timeout=0.05))
    assert sorted(backend.cancelled) == [1, 2] and m.get_stats()["circuits_completed"] == 1
    assert lines("ERROR") == ["Batch execution timeout after 0.05s for 3 circuits"]


def test_a_circuits_own_time_out_error_is_not_the_batch_time_out(log_lines):
    lines = log_lines(LOGGER)
    own = TimeoutError("device busy")
    with pytest.raises(TimeoutError) as raised:
        asyncio.run(manager(PlainBackend(failures={0: own})).execute_batch(circuits(2)))
    assert raised.value is own and lines("ERROR") == ["Circuit execution failed: device busy"]


# ---------------------------------------------------------------- cancellation of the awaiting task


async def cancelled_midway(coro, after=0.02):
    task = asyncio.ensure_future(coro)
    await asyncio.sleep(after)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("backend", [CheckedJobs(["running"]), PlainBackend(delays={0: 5})], ids=["jobs", "parallel"])
def test_cancelling_the_caller_passes_through_untouched(backend, log_lines):
    lines = log_lines(LOGGER)
    m = manager(backend)
    asyncio.run(cancelled_midway(m.execute_batch(circuits(1))))
    assert [line for line in lines() if not line.startswith(("Submit", "Polling for", "Executing"))] == []
    stats = m.get_stats()
    assert (stats["circuits_completed"], stats["total_execution_time_ms"]) == (0, 0.0)
    if isinstance(backend, CheckedJobs):
        assert m.get_job_status("job-0") == "submitted"
    else:
        assert backend.cancelled == [0]


# ---------------------------------------------------------------- the job interface of a real backend


def test_job_interface_of_the_cirq_ionq_backend(cirq_ionq_host):
    for statuses in (["running", "completed"], ["completed"], ["submitted", "running", "completed"], ["failed"]):
        cirq_ionq_host.plan(statuses=statuses)
    x = GateType.PAULI_X
    cs = [QuantumCircuit(2, [QuantumGate(x, [0])]), QuantumCircuit(2, [QuantumGate(x, [1])]),
          QuantumCircuit(2, [QuantumGate(x, [0]), QuantumGate(x, [1])])]
    m = CircuitBatchManager(CirqIonQBackend("test-key"), polling_interval=0.01)
    results = asyncio.run(m.execute_batch(cs, shots=30))
    assert [r.counts for r in results] == [{"10": 30}, {"01": 30}, {"11": 30}]
    assert [j.circuit for j in sorted(m._completed_jobs, key=lambda j: j.job_id)] == cs and m._active_jobs == {}
    assert len(cirq_ionq_host.submissions()) == 3
    with pytest.raises(RuntimeError, match="^1 out of 1 jobs failed during execution$"):
        asyncio.run(m.execute_batch(cs[:1]))
    (failed,) = m._active_jobs.values()
    assert failed.status == "failed" and failed.job_id in cirq_ionq_host.jobs
    asyncio.run(m.cancel_all())  # the backend cannot cancel: only the record goes
    assert m._active_jobs == {} and not cirq_ionq_host.jobs[failed.job_id].canceled
