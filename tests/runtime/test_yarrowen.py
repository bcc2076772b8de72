"""IonQBackendClientAdapter: the job table, worker-thread batches, conversion of layer records and
measured expectations per basis."""
import asyncio
import math
import re
import threading
import time

import numpy as np
import pytest

import lowering_probe
from korvid.backends.brisgane import ExecutionResult
from korvid.core import GateType, UnifiedCircuit
from korvid.runtime.mirrowen import BackendClient
from korvid.runtime.velloran import AsyncQuantumExecutor
from korvid.runtime.yarrowen import AdapterJob, IonQBackendClientAdapter
from support.ionq_service import cirq_ionq_host, ionq_service  # noqa: F401
from support.layer_records import QuantumCircuit, layer_record, record_expectations
from support.meddlers import Meddler, MeddlingRecord, emptied

LOGGER = "korvid.runtime.yarrowen"


@pytest.fixture
def lines(log_lines):
    return log_lines(LOGGER)


def exact_counts(circuit, shots):
    """Counts as an exact sampler gives them: the probabilities apportioned to `shots` by largest
    remainder, keyed with qubit 0 as the leftmost character."""
    n = circuit.n_qubits
    p = np.abs(lowering_probe.final_state(circuit)) ** 2
    scaled = p * shots
    counts = np.floor(scaled).astype(int)
    for i in np.argsort(-(scaled - counts), kind="stable")[: shots - counts.sum()]:
        counts[i] += 1
    return {"".join(str((i >> q) & 1) for q in range(n)): int(c) for i, c in enumerate(counts) if c}


class IonQHardwareBackend:
    """Stands in for the hardware backend: a blocking execute_batch that sleeps briefly and then
    samples every circuit exactly; `error` makes it raise instead."""

    def __init__(self, delay=0.05, error=None):
        self.target = "simulator"
        self.delay = delay
        self.error = error
        self.calls = []
        self.threads = []

    def execute_batch(self, circuits, shots=1000, parameters=None, max_workers=None, use_parallel=True):
        self.calls.append({"circuits": circuits, "shots": shots, "max_workers": max_workers,
                           "use_parallel": use_parallel, "parameters": parameters})
        self.threads.append(threading.current_thread())
        time.sleep(self.delay)
        if self.error:
            raise self.error
        return [ExecutionResult(counts=exact_counts(c, shots), probabilities={}, total_shots=shots,
                                metadata={"job_id": f"fake-{i}"}) for i, c in enumerate(circuits)]


async def settle(adapter):
    """Waits for every job task the adapter started."""
    while adapter._tasks:
        await asyncio.wait(set(adapter._tasks))


def rotated(t, p, n=1):
    """RY(t) then RZ(p) on qubit 0 of n qubits."""
    c = UnifiedCircuit(n)
    c.add_gate(GateType.RY, [0], parameters={"angle": t})
    c.add_gate(GateType.RZ, [0], parameters={"angle": p})
    return c


# ---------------------------------------------------------------- jobs


def test_a_batch_runs_in_a_worker_thread_while_the_loop_goes_on(lines):
    backend = IonQHardwareBackend()
    adapter = IonQBackendClientAdapter(backend, max_workers=3, shots=4000)
    assert isinstance(adapter, BackendClient)
    circuits = [rotated(0.3, 0.2), rotated(1.1, -0.4, n=2)]

    async def main():
        beats = 0

        async def heartbeat():
            nonlocal beats
            while True:
                beats += 1
                await asyncio.sleep(0.005)

        job_id = await adapter.submit_batch(circuits)
        seen = [await adapter.get_status(job_id)]
        beating = asyncio.create_task(heartbeat())
        await asyncio.sleep(0)
        seen.append(await adapter.get_status(job_id))
        beats_before = beats
        await settle(adapter)
        beating.cancel()
        seen.append(await adapter.get_status(job_id))
        return job_id, seen, beats - beats_before, await adapter.get_results(job_id)

    job_id, seen, beats, results = asyncio.run(main())
    assert seen == ["submitted", "running", "completed"]
    assert beats > 0, "the loop stood still while the batch ran"
    assert backend.threads[0] is not threading.main_thread()
    [call] = backend.calls
    # each circuit as converted, then read in X, then in Y: 3n circuits in one call
    assert len(call["circuits"]) == 6 and call["circuits"][:2] == circuits
    assert (call["shots"], call["max_workers"], call["use_parallel"], call["parameters"]) == (4000, 3, True, None)
    assert [len(c.gates) for c in call["circuits"][2:]] == [3, 4, 4, 6]
    job = adapter._jobs[job_id]
    assert len(job.results) == 2 and {b: len(r) for b, r in job.basis_results.items()} == {"X": 2, "Y": 2}
    assert [r["metadata"]["job_id"] for r in results] == ["fake-0", "fake-1"]
    assert results[0]["counts"] is job.results[0].counts and results[0]["metadata"] is job.results[0].metadata
    assert adapter._tasks == set()
    assert lines("DEBUG") == [f"Job {job_id} submitted (2 circuits)", f"Job {job_id} executing in thread pool"]
    assert re.fullmatch(rf"Job {job_id} completed successfully \(2 results, \d+\.\ds\)", lines("INFO")[-1])
    assert lines("INFO")[0] == "IonQBackendClientAdapter initialized (target=simulator, max_workers=3, shots=4000)"


@pytest.mark.parametrize("t, p", [(0.0, 0.0), (math.pi / 2, 0.0), (math.pi / 2, math.pi / 2), (1.2, -2.5),
                                  (2.9, 0.7), (math.pi, 1.0)])
def test_every_basis_is_measured(t, p):
    shots = 200_000
    adapter = IonQBackendClientAdapter(IonQHardwareBackend(delay=0), shots=shots)

    async def main():
        job_id = await adapter.submit_batch([rotated(t, p, n=2)])
        await settle(adapter)
        return await adapter.get_results(job_id), await adapter.get_results(job_id)

    first, again = asyncio.run(main())
    values = first[0]["expectations"]
    assert list(values) == ["Z", "X", "Y"]
    expected = {"Z": [math.cos(t), 1.0], "X": [math.sin(t) * math.cos(p), 0.0], "Y": [math.sin(t) * math.sin(p), 0.0]}
    for basis in "ZXY":
        assert values[basis] == pytest.approx(expected[basis], abs=2 / shots)
    assert first == again  # nothing random: two readings of a job agree


def test_a_failing_batch_keeps_the_message_alone(lines):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend(error=RuntimeError("Failed to execute circuit 0/3: boom")))

    async def main():
        job_id = await adapter.submit_batch([rotated(0.1, 0.2)])
        await settle(adapter)
        with pytest.raises(RuntimeError) as info:
            await adapter.get_results(job_id)
        return job_id, await adapter.get_status(job_id), str(info.value)

    job_id, status, message = asyncio.run(main())
    job = adapter._jobs[job_id]
    assert (status, job.error, job.results) == ("failed", "Failed to execute circuit 0/3: boom", None)
    assert message == f"Job {job_id} failed: Failed to execute circuit 0/3: boom"
    assert job.completed_at >= job.submitted_at > 0
    assert lines("ERROR") == [f"Job {job_id} failed: Failed to execute circuit 0/3: boom"]


def test_a_batch_of_the_wrong_length_fails_the_job():
    class Short(IonQHardwareBackend):
        def execute_batch(self, circuits, **kwargs):
            return super().execute_batch(circuits, **kwargs)[:-1]

    Short.__name__ = "IonQHardwareBackend"
    adapter = IonQBackendClientAdapter(Short(delay=0))

    async def main():
        job_id = await adapter.submit_batch([rotated(0.1, 0.2)])
        await settle(adapter)
        return adapter._jobs[job_id]

    job = asyncio.run(main())
    assert (job.status, job.error) == ("failed", "execute_batch returned 2 results for 3 circuits")


def test_a_circuit_that_cannot_be_converted_fails_the_job_without_a_backend_call(lines):
    backend = IonQHardwareBackend()
    adapter = IonQBackendClientAdapter(backend)
    circuits = [rotated(0.1, 0.2), 42]

    async def main():
        job_id = await adapter.submit_batch(circuits)
        with pytest.raises(RuntimeError) as info:
            await adapter.get_results(job_id)
        return job_id, await adapter.get_status(job_id), str(info.value)

    job_id, status, message = asyncio.run(main())
    why = ("Circuit conversion failed: Cannot convert int to UnifiedCircuit. Expected UnifiedCircuit or "
           "QuantumCircuit with n_qubits and gates attributes.")
    job = adapter._jobs[job_id]
    assert status == "failed" and job.error == why and message == f"Job {job_id} failed: {why}"
    assert job.circuits is circuits and job.completed_at is not None and adapter._tasks == set()
    assert backend.calls == []
    assert lines("ERROR") == [why]


def test_an_empty_batch_completes_with_no_results(lines):
    backend = IonQHardwareBackend(delay=0)
    adapter = IonQBackendClientAdapter(backend)

    async def main():
        job_id = await adapter.submit_batch([])
        await settle(adapter)
        return job_id, await adapter.get_results(job_id)

    job_id, results = asyncio.run(main())
    assert results == [] and backend.calls[0]["circuits"] == []
    assert re.fullmatch(rf"Job {job_id} completed successfully \(0 results, \d+\.\ds\)", lines("INFO")[-1])


def test_cancelling_only_marks_the_record(lines):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())

    async def main():
        early = await adapter.submit_batch([rotated(0.1, 0.2)])
        await adapter.cancel_job(early)  # before the task's first step
        seen = [await adapter.get_status(early)]
        await asyncio.sleep(0)
        seen.append(await adapter.get_status(early))  # the task's first step overwrites it

        late = await adapter.submit_batch([rotated(0.3, 0.4)])
        await asyncio.sleep(0)
        await adapter.cancel_job(late)
        with pytest.raises(RuntimeError, match=rf"^Job {late} not completed yet \(status: cancelled\)$"):
            await adapter.get_results(late)
        await settle(adapter)
        seen += [await adapter.get_status(early), await adapter.get_status(late)]
        lines.clear()
        for job_id in (early, "nope"):
            await adapter.cancel_job(job_id)
        return late, seen, len(await adapter.get_results(late))

    late, seen, fetched = asyncio.run(main())
    assert seen == ["cancelled", "running", "completed", "completed"] and fetched == 1
    assert lines() == []


def test_a_record_gone_before_its_task_or_a_task_cancelled_midway():
    backend = IonQHardwareBackend()
    adapter = IonQBackendClientAdapter(backend)

    async def main():
        gone = await adapter.submit_batch([rotated(0.1, 0.2)])
        await adapter.cancel_job(gone)
        adapter._jobs[gone].completed_at -= 10
        adapter.cleanup_old_jobs(0)  # leaves before the task's first step: the task runs nothing
        await settle(adapter)
        gone_status = await adapter.get_status(gone)

        stopped = await adapter.submit_batch([rotated(0.1, 0.2)])
        await asyncio.sleep(0)
        [task] = adapter._tasks
        task.cancel()  # as at loop shutdown: the task ends at once, the record stays "running"
        await asyncio.wait([task])
        return gone_status, await adapter.get_status(stopped), len(backend.calls)

    assert asyncio.run(main()) == ("not_found", "running", 1)


def test_unknown_jobs_and_statistics():
    adapter = IonQBackendClientAdapter(IonQHardwareBackend(delay=0))
    zero = {"total_jobs": 0, "active_jobs": 0, "completed_jobs": 0, "failed_jobs": 0, "cancelled_jobs": 0}
    assert adapter.get_stats() == zero

    async def main():
        assert await adapter.get_status("missing") == "not_found"
        with pytest.raises(ValueError, match="^Job missing not found$"):
            await adapter.get_results("missing")
        await adapter.submit_batch([rotated(0.1, 0.2)])
        submitted = adapter.get_stats()
        await asyncio.sleep(0)
        running = adapter.get_stats()
        await adapter.submit_batch([42])
        await settle(adapter)
        return submitted, running, adapter.get_stats()

    submitted, running, done = asyncio.run(main())
    assert submitted == {**zero, "total_jobs": 1}
    assert running == {**zero, "total_jobs": 1, "active_jobs": 1}
    assert done == {**zero, "total_jobs": 2, "completed_jobs": 1, "failed_jobs": 1}


def test_job_identifiers():
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    ids = {adapter._generate_job_id() for _ in range(50)}
    assert len(ids) == 50
    assert all(re.fullmatch(r"ionq_hw_\d{13}_[0-9a-f]{8}", i) for i in ids)
    assert abs(int(next(iter(ids)).split("_")[2]) - time.time() * 1000) < 60_000


def test_job_identifiers_read_the_clock_at_each_call(monkeypatch):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    monkeypatch.setattr(time, "time", lambda: 1_700_000_000.25)
    assert adapter._generate_job_id().startswith("ionq_hw_1700000000250_")


def test_cleanup_removes_ended_jobs_past_the_age(lines):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    now = time.time()
    table = {  # name: (status, seconds since completed_at, or the completed_at value itself)
        "fresh": ("completed", 3500), "old": ("completed", 3700), "old_failed": ("failed", 4000),
        "old_cancelled": ("cancelled", 5000), "old_running": ("running", 9000), "old_submitted": ("submitted", 9000),
        "unset": ("completed", None), "zero": ("failed", 0.0),
    }
    for name, (status, age) in table.items():
        completed_at = None if age is None else 0.0 if age == 0.0 else now - age
        adapter._jobs[name] = AdapterJob(job_id=name, circuits=[], status=status, submitted_at=now - 10_000,
                                         completed_at=completed_at)
    adapter.cleanup_old_jobs()
    assert sorted(adapter._jobs) == ["fresh", "old_running", "old_submitted", "unset", "zero"]
    assert lines("DEBUG") == ["Cleaned up 3 old jobs"]
    adapter.cleanup_old_jobs(3600)
    assert lines("DEBUG") == ["Cleaned up 3 old jobs"]  # nothing removed, nothing logged
    adapter.cleanup_old_jobs(max_age_seconds=0)
    assert sorted(adapter._jobs) == ["old_running", "old_submitted", "unset", "zero"]

    # every submission clears the table with the default age
    adapter._jobs["old"] = AdapterJob(job_id="old", circuits=[], status="completed", completed_at=now - 3601)
    asyncio.run(adapter.submit_batch([42]))
    assert "old" not in adapter._jobs and len(adapter._jobs) == 5


@pytest.mark.parametrize("call", [
    lambda a: IonQBackendClientAdapter(a.crandevel, max_workers=2.0),
    lambda a: IonQBackendClientAdapter(a.crandevel, shots=True),
    lambda a: a.submit_batch((rotated(0.1, 0.2),)),
    lambda a: a.get_status(1),
    lambda a: a.get_results(b"job"),
    lambda a: a.cancel_job(None),
    lambda a: a._execute_in_thread(7),
    lambda a: a.cleanup_old_jobs(True),
    lambda a: a.cleanup_old_jobs(60.0),
    lambda a: a._extract_expectations([("0", 1)], 1, ["Z"]),
    lambda a: a._extract_expectations({"0": 1}, 1.0, ["Z"]),
    lambda a: a._extract_expectations({"0": 1}, False, ["Z"]),
    lambda a: a._extract_expectations({"0": 1}, 1, ("Z",)),
    lambda a: a._format_results((), []),
    lambda a: a._format_results([], ()),
])
def test_arguments_of_the_wrong_type_are_refused_at_the_call(call):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    with pytest.raises(TypeError, match=r"^Argument '\w+' has incorrect type"):
        call(adapter)  # a coroutine function refuses before any coroutine exists


# ---------------------------------------------------------------- expectations


@pytest.mark.parametrize("counts, shots, bases, expected", [
    ({"00": 750, "01": 250}, 1000, ["Z"], {"Z": [1.0, 0.5]}),
    ({"0": 500}, 1000, ["Z"], {"Z": [0.5]}),  # over the shots, not the counts' sum
    ({"0": 500, "01": 500}, 1000, ["Z"], {"Z": [1.0]}),  # n from the first bitstring
    ({"01": 1, "1": 3}, 4, ["Z"], {"Z": [-0.5, -0.25]}),  # a short bitstring adds to its own qubits only
    ({}, 1000, ["Z", "X", "Y"], {"Z": [], "X": [], "Y": []}),
    ({"10": 3, "11": 1}, 4, ["X", "Y", "W"], {"X": [-1.0, 0.5], "Y": [-1.0, 0.5], "W": [-1.0, 0.5]}),
    ({"0": 1500}, 1000, ["Z"], {"Z": [1.0]}),
    ({"1": 1500}, 1000, ["Z"], {"Z": [-1.0]}),
    ({"0": float("nan")}, 10, ["Z"], {"Z": [1.0]}),
    ({"0": 1.5, "1": np.int64(2)}, 4, ["Z"], {"Z": [-0.125]}),
    ({"2": 4}, 4, ["Z"], {"Z": [-1.0]}),  # any character other than "0" reads as 1
])
def test_extract_expectations(counts, shots, bases, expected):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    assert adapter._extract_expectations(counts, shots, bases) == expected


def test_extract_expectations_matches_host_arithmetic():
    """Sums in the table's order, as a Python loop over the counts gives them, bit for bit."""
    rng = np.random.default_rng(3)
    counts = {"".join(rng.choice(list("01"), size=7)): int(rng.integers(1, 50)) for _ in range(300)}
    shots = sum(counts.values())
    expected = []
    for i in range(7):
        p0 = p1 = 0.0
        for bits, c in counts.items():
            if bits[i] == "0":
                p0 += c / shots
            else:
                p1 += c / shots
        expected.append(max(-1.0, min(1.0, p0 - p1)))
    out = IonQBackendClientAdapter(IonQHardwareBackend())._extract_expectations(counts, shots, ["Z", "X"])
    assert out == {"Z": expected, "X": expected} and out["Z"] is not out["X"]


def test_extract_expectations_errors():
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    with pytest.raises(ZeroDivisionError, match="^division by zero$"):
        adapter._extract_expectations({"0": 1}, 0, ["Z"])
    with pytest.raises(TypeError, match="^counts keys must be bitstrings"):
        adapter._extract_expectations({0: 1}, 1, ["Z"])


def test_a_count_that_empties_the_counts_fails_as_the_hosts_loop():
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    counts = {"00": 1, "11": 0}
    counts["00"] = Meddler(1, emptied(counts))  # drops the last reference to the other key
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        adapter._extract_expectations(counts, 10, ["Z"])


def test_lists_changed_while_they_are_walked_are_read_as_the_host_reads_them():
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    result = ExecutionResult(counts={"0": 3, "1": 1}, probabilities={}, total_shots=4)
    results = [result] * 3
    results[0] = ExecutionResult(counts={"0": Meddler(4, emptied(results))}, probabilities={}, total_shots=4)
    out = adapter._format_results(results, [])
    assert len(out) == 1  # emptied after its first item: the host's own loop stops there too
    circuits = [rotated(0.1, 0.2)] * 3
    circuits[0] = MeddlingRecord(emptied(circuits))

    async def main():
        job_id = await adapter.submit_batch(circuits)
        return adapter._jobs[job_id]

    assert len(asyncio.run(main()).circuits) == 1


def test_format_results():
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    r0 = ExecutionResult(counts={"0": 3, "1": 1}, probabilities={}, total_shots=4, metadata={"k": 1})
    r1 = ExecutionResult(counts={"1": 4}, probabilities={}, total_shots=4)
    turned = ExecutionResult(counts={"1": 4}, probabilities={}, total_shots=4)
    only_z = QuantumCircuit(1, [], {}, ["Z"])
    out = adapter._format_results([r0, r1], [only_z])
    assert out[0] == {"expectations": {"Z": [0.5]}, "counts": r0.counts, "metadata": r0.metadata}
    assert out[0]["counts"] is r0.counts and out[0]["metadata"] is r0.metadata
    assert out[1]["expectations"] == {"Z": [-1.0], "X": [-1.0], "Y": [-1.0]}  # beyond the circuits: Z, X, Y
    # a basis measured on its own copies reads their counts
    out = adapter._format_results([r0], [], basis_results={"X": [turned]})
    assert out[0]["expectations"] == {"Z": [0.5], "X": [-1.0], "Y": [0.5]}


# ---------------------------------------------------------------- conversion


def described(circuit):
    return [(g.gate_type.value, g.targets, g.parameters) for g in circuit.gates]


def test_a_unified_circuit_passes_unchanged(lines):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    lines.clear()
    c = rotated(0.1, 0.2)
    assert adapter._convert_to_ambrelith(c) is c and lines() == []


def test_a_layer_template_converts_gate_by_gate(lines):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    record = layer_record(3, 2, seed=1, data=False)
    lines.clear()
    c = adapter._convert_to_ambrelith(record)
    assert c.n_qubits == 3 and len(c.gates) == 2 * 3 * 2 + 2 * 2
    assert described(c)[:2] == [("RY", [0], {"angle": record.parameters["theta_0_0_y"]}),
                                ("RZ", [0], {"angle": record.parameters["theta_0_0_z"]})]
    assert described(c)[6] == ("CNOT", [0, 1], None)
    names = list(record.parameters)[:10]
    assert lines() == [
        "Converting circuit with 3 qubits, 17 gates",
        f"Circuit parameters: {names!r}",
        "Skipping encoding gate (data embedded via parameterized gates)",
        "Gate types seen: {'encoding': 1, 'RY': 6, 'RZ': 6, 'CNOT': 4}",
        "Converted circuit has 16 gates",
    ]


def test_entries_that_are_skipped_or_defaulted(lines):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    gates = [{"qubit": 0}, {"type": "ry", "qubit": 0, "param": "a"}, {"type": "RY", "qubit": 0},
             {"type": "RY", "qubit": 1, "param": ""}, {"type": "RZ", "qubit": 1, "param": "missing"},
             {"type": "H"}, {"type": "CNOT", "control": 0, "target": 1}, {"type": "CNOT", "control": 0},
             {"type": "X", "qubit": 1}, {"type": "RY", "qubit": 1, "param": "a"}]
    lines.clear()
    c = adapter._convert_to_ambrelith(QuantumCircuit(2, gates, {"a": 0.5}, ["Z"]))
    assert described(c) == [("RY", [0], {"angle": 0.0}), ("RY", [1], {"angle": 0.0}), ("RZ", [1], {"angle": 0.0}),
                            ("CNOT", [0, 1], None), ("X", [1], None), ("RY", [1], {"angle": 0.5})]
    assert lines("WARNING") == ["Unknown gate type: , skipping", "Unknown gate type: ry, skipping",
                                "Skipping H gate - no qubit specified",
                                "Skipping CNOT gate - control or target not specified"]
    assert "Gate types seen: {'': 1, 'ry': 1, 'RY': 3, 'RZ': 1, 'H': 1, 'CNOT': 2, 'X': 1}" in lines("INFO")


@pytest.mark.parametrize("n, logged", [(4, True), (5, False)])
def test_non_finite_angles_are_logged_on_small_circuits_and_kept(lines, n, logged):
    adapter = IonQBackendClientAdapter(IonQHardwareBackend())
    record = QuantumCircuit(n, [{"type": "RY", "qubit": 0, "param": "a"}, {"type": "RZ", "qubit": 1, "param": "b"}],
                            {"a": float("nan"), "b": float("-inf")}, ["Z"])
    c = adapter._convert_to_ambrelith(record)
    assert math.isnan(c.gates[0].parameters["angle"]) and c.gates[1].parameters["angle"] == -math.inf
    expected = ["Invalid parameter value for RY gate: a=nan", "Invalid parameter value for RZ gate: b=-inf"]
    assert lines("ERROR") == (expected if logged else [])


class NoParameters:
    n_qubits = 2
    gates = [{"type": "RY", "qubit": 0, "param": "a"}]


@pytest.mark.parametrize("circuit, error, message", [
    (object(), TypeError, "^Cannot convert object to UnifiedCircuit. Expected UnifiedCircuit or QuantumCircuit "
                          "with n_qubits and gates attributes.$"),
    (QuantumCircuit(0, [], {}, []), ValueError, "^Circuit must have at least 1 qubit$"),
    (QuantumCircuit(2, [{"type": "H", "qubit": 2}], {}, []), ValueError, r"^Qubit indices must be in range \[0, 2\), got 2$"),
    (NoParameters(), AttributeError, "parameters"),
    (QuantumCircuit(2, [{"type": "RY", "qubit": 0, "param": "a"}], {"a": "text"}, []), TypeError, "isnan"),
])
def test_conversion_errors(circuit, error, message):
    with pytest.raises(error, match=message):
        IonQBackendClientAdapter(IonQHardwareBackend())._convert_to_ambrelith(circuit)


def state_in_count_order(circuit):
    """The engine's final state re-indexed with qubit 0 as the most significant bit."""
    n = circuit.n_qubits
    psi = lowering_probe.final_state(circuit)
    return np.array([psi[int(format(b, f"0{n}b")[::-1], 2)] for b in range(2 ** n)])


@pytest.mark.parametrize("n, kind", [(1, "real"), (2, "complex"), (3, "real"), (3, "padded"), (4, "complex"),
                                     (5, "real")])
def test_the_encoding_prepares_the_data_exactly(n, kind):
    rng = np.random.default_rng(n)
    data = rng.normal(size=2 ** n)
    if kind == "complex":
        data = data + 1j * rng.normal(size=2 ** n)
    if kind == "padded":  # as the extractor pads a short sample with zeros
        data[5:] = 0.0
    record = QuantumCircuit(n, [{"type": "encoding", "method": "amplitude", "qubits": list(range(n))}],
                            {"data": 3.0 * data}, ["Z"])
    state = state_in_count_order(IonQBackendClientAdapter(IonQHardwareBackend())._convert_to_ambrelith(record))
    assert abs(np.vdot(state, data / np.linalg.norm(data))) == pytest.approx(1.0, abs=1e-12)


def test_the_encoding_uses_the_listed_qubits_in_their_order():
    data = np.array([0.1, 0.7, -0.5, 0.3])
    record = QuantumCircuit(3, [{"type": "encoding", "qubits": [2, 0]}], {"data": data}, ["Z"])
    state = state_in_count_order(IonQBackendClientAdapter(IonQHardwareBackend())._convert_to_ambrelith(record))
    want = np.zeros(8)
    for b, a in enumerate(data):  # b's high bit is qubit 2, its low bit qubit 0; qubit 1 stays 0
        want[int(f"{b & 1}0{b >> 1}", 2)] = a
    assert abs(np.vdot(state, want / np.linalg.norm(want))) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("gates, data, message", [
    ([{"type": "encoding", "qubits": [0, 1]}], np.zeros(4), "^Encoding data must have a finite, non-zero norm$"),
    ([{"type": "encoding", "qubits": [0, 1]}], [1.0, np.nan, 0, 0], "^Encoding data must have a finite"),
    ([{"type": "encoding", "qubits": [0, 1]}], np.ones(3), "^Encoding data holds 3 amplitudes; 2 qubits need 4$"),
    ([{"type": "encoding", "qubits": [0, 0]}], np.ones(4), "^Encoding qubits must be distinct qubits"),
    ([{"type": "encoding", "qubits": [0, 2]}], np.ones(4), "^Encoding qubits must be distinct qubits"),
    ([{"type": "H", "qubit": 0}, {"type": "encoding", "qubits": [0, 1]}], np.ones(4),
     "^The encoding entry must come before any gate$"),
])
def test_encoding_errors(gates, data, message):
    record = QuantumCircuit(2, gates, {"data": data}, ["Z"])
    with pytest.raises(ValueError, match=message):
        IonQBackendClientAdapter(IonQHardwareBackend())._convert_to_ambrelith(record)


# ---------------------------------------------------------------- through the executor and the real backend


def test_the_executor_wraps_the_backend_and_reads_three_bases():
    records = [layer_record(3, 2, seed=s) for s in (4, 5)]

    async def main():
        executor = AsyncQuantumExecutor(backend_instance=IonQHardwareBackend(delay=0.01))
        assert type(executor.mirrowen) is IonQBackendClientAdapter and executor.mirrowen.shots == 1024
        results = await executor.submit_batch(records)
        await executor.shutdown()
        return results

    for record, result in zip(records, asyncio.run(main())):
        reference = record_expectations(record)
        assert list(result["expectations"]) == ["Z", "X", "Y"]
        for basis in "ZXY":
            assert result["expectations"][basis] == pytest.approx(reference[basis], abs=4 / 1024)


def test_a_layer_record_runs_on_the_real_backend_through_the_loopback_service(cirq_ionq_host):
    from korvid.backends.pelldrake import IonQHardwareBackend as Hardware

    record = layer_record(2, 1, seed=8)

    async def main():
        executor = AsyncQuantumExecutor(backend_instance=Hardware("test-key", poll_interval=0.01))
        executor.mirrowen.shots = 20_000
        [result] = await executor.submit_batch([record])
        await executor.shutdown()
        return result

    result = asyncio.run(main())
    assert len(cirq_ionq_host.jobs) == 3  # as converted, and read in X and in Y
    reference = record_expectations(record)
    for basis in "ZXY":
        assert result["expectations"][basis] == pytest.approx(reference[basis], abs=0.05)
    assert sum(result["counts"].values()) == 20_000 and result["metadata"]["backend"] == "ionq"
