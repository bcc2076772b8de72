import asyncio
import json
import logging

import aiohttp
import pytest

from korvid.ml import vossamer
from korvid.ml.vossamer import BatchJobResult, IonQConcurrentClient, JobStatus
from support.ionq_service import IonQJobService, Reply, ionq_service  # noqa: F401

LOGGER = "korvid.ml.vossamer"
BELL = {"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "cnot", "control": 0, "target": 1}]}


def run(coro):
    return asyncio.run(coro)


def client_for(service, **kw):
    kw.setdefault("api_key", service.api_key)
    return IonQConcurrentClient(base_url=service.base_url, **kw)


async def submit_and_poll(service, circuits=(BELL,), polling_interval=0.01, timeout=5.0, **kw):
    async with client_for(service, **kw) as client:
        ids = await client.submit_batch(list(circuits))
        return ids, await client.get_results_parallel(ids, polling_interval=polling_interval, timeout=timeout)


@pytest.fixture
def sleeps(monkeypatch):
    """Records the waits the client asks for and skips them."""
    asked, real_sleep = [], asyncio.sleep

    async def fast_sleep(delay, result=None):
        asked.append(delay)
        await real_sleep(0)
        return result

    monkeypatch.setattr(asyncio, "sleep", fast_sleep)
    return asked


# ---------------------------------------------------------------- records


@pytest.mark.parametrize("text", ["COMPLETED", "Completed", "cancelled", "done", ""])
def test_job_status_lookup_is_exact(text):
    with pytest.raises(ValueError):
        JobStatus(text)


def test_job_status_members_and_values():
    assert [m.value for m in JobStatus] == ["ready", "submitted", "running", "completed", "canceled", "failed"]
    assert JobStatus("canceled") is JobStatus.CANCELED and JobStatus("running") is JobStatus.RUNNING
    assert JobStatus.COMPLETED != "completed" and JobStatus.COMPLETED.value == "completed"
    assert JobStatus.__doc__ == "IonQ job status states"


def test_batch_job_result_is_a_plain_record():
    r = BatchJobResult("j", JobStatus.RUNNING)
    assert (r.measurements, r.error, r.execution_time_ms) == (None, None, None)
    full = dict(job_id="j", status=JobStatus.COMPLETED, measurements={"0": 3}, error=None, execution_time_ms=0)
    assert BatchJobResult(**full) == BatchJobResult(*full.values())
    assert BatchJobResult(**full) != BatchJobResult(**{**full, "execution_time_ms": 1})
    kept = BatchJobResult("j", "not a member", execution_time_ms=0)
    assert kept.status == "not a member" and kept.execution_time_ms == 0
    kept.error = "x"
    assert kept.error == "x"
    with pytest.raises(TypeError):
        BatchJobResult("j")


# ---------------------------------------------------------------- construction and session


def test_construction_stores_settings_and_opens_nothing():
    c = IonQConcurrentClient("k")
    assert (c.api_key, c.max_connections, c.retry_attempts, c.session) == ("k", 5, 3, None)
    assert c.base_url == "https://api.ionq.co/v0.4" and c.timeout.total == 120.0
    assert (c.total_api_calls, c.total_circuits_submitted, c.api_calls_saved) == (0, 0, 0)
    assert c.get_stats() == {"total_api_calls": 0, "total_circuits_submitted": 0, "api_calls_saved": 0,
                             "avg_circuits_per_call": 0}
    assert type(c.get_stats()["avg_circuits_per_call"]) is int
    assert "sk-secret" not in repr(IonQConcurrentClient("sk-secret")) + str(IonQConcurrentClient("sk-secret"))


@pytest.mark.parametrize("kwargs", [{"api_key": None}, {"api_key": 1}, {"api_key": "k", "max_connections": "5"},
                                    {"api_key": "k", "timeout": None}, {"api_key": "k", "base_url": None}])
def test_construction_refuses_wrong_kinds(kwargs):
    with pytest.raises(TypeError):
        IonQConcurrentClient(**kwargs)


def test_context_closes_session_and_a_later_batch_reopens_one(ionq_service):
    async def scenario():
        client = client_for(ionq_service)
        async with client as entered:
            assert entered is client and not client.session.closed
            first = client.session
        assert first.closed
        await client.close()  # closing twice is harmless
        ids = await client.submit_batch([BELL])
        assert client.session is not first and not client.session.closed
        await client.close()
        return ids

    assert run(scenario()) == ["job-0001"]


def test_error_inside_the_context_propagates_after_closing(ionq_service):
    client = client_for(ionq_service)

    async def scenario():
        async with client:
            raise LookupError("inside")

    with pytest.raises(LookupError):
        run(scenario())
    assert client.session.closed


# ---------------------------------------------------------------- submission


def test_submission_wire_format_and_order(ionq_service, caplog):
    ionq_service.latency = 0.02
    circuits = [{"qubits": 1, "circuit": [{"gate": "x", "target": 0}], "extra": i} for i in range(6)]
    caplog.set_level(logging.INFO, LOGGER)

    async def scenario():
        async with client_for(ionq_service) as client:
            return await client.submit_batch(circuits, target="qpu.aria-1", shots=7, name_prefix="run")

    ids = run(scenario())
    posts = [r for r in ionq_service.requests if r.method == "POST"]
    assert len(posts) == 6 and {r.path for r in posts} == {"/v0.4/jobs"}
    for r in posts:
        assert r.headers["Authorization"] == "Bearer test-key"
        assert r.headers["Content-Type"] == "application/json"
        assert list(r.body) == ["target", "shots", "name", "input"]
        assert r.body["target"] == "qpu.aria-1" and r.body["shots"] == 7
    # ids come back in circuit order whatever order the service accepted them in
    for i, job_id in enumerate(ids):
        job = ionq_service.jobs[job_id]
        assert job.submission["name"] == f"run_{i}" and job.submission["input"] == circuits[i]
    assert ionq_service.peak_in_flight > 1  # the submissions overlap
    assert "Submitting batch of 6 circuits to qpu.aria-1 (shots=7)" in caplog.messages
    assert any(m.startswith("Batch submission complete: 6 circuits, ") and m.endswith("ms per circuit")
               for m in caplog.messages)


def test_counters_after_batches(ionq_service):
    async def scenario():
        async with client_for(ionq_service) as client:
            await client.submit_batch([BELL] * 20)
            first = client.get_stats()
            await client.submit_batch([])
            return first, client.get_stats()

    first, after_empty = run(scenario())
    assert first == {"total_api_calls": 20, "total_circuits_submitted": 20, "api_calls_saved": 0,
                     "avg_circuits_per_call": 1.0}
    assert after_empty == first


def test_connection_pool_limit_is_honoured(ionq_service):
    ionq_service.latency = 0.03
    run(submit_and_poll(ionq_service, circuits=[BELL] * 12, max_connections=3))
    assert 1 < ionq_service.peak_connections <= 3


def test_failed_submissions_are_retried_with_growing_waits(ionq_service, sleeps, caplog):
    ionq_service.fail_submissions = 2
    caplog.set_level(logging.WARNING, LOGGER)
    ids, results = run(submit_and_poll(ionq_service))
    assert results[0].status is JobStatus.COMPLETED
    assert ionq_service.count("POST") == 3
    assert [d for d in sleeps if isinstance(d, int)] == [1, 2]
    warnings = [m for m in caplog.messages if m.startswith("Submission failed (attempt")]
    assert warnings[0].startswith("Submission failed (attempt 1), retrying in 1s: 500")
    assert warnings[1].startswith("Submission failed (attempt 2), retrying in 2s: ")


def test_circuit_failing_every_attempt_fails_the_batch(ionq_service, sleeps, caplog):
    ionq_service.fail_submissions = 100
    caplog.set_level(logging.INFO, LOGGER)
    client = client_for(ionq_service)

    async def scenario():
        async with client:
            await client.submit_batch([BELL, BELL])

    with pytest.raises(aiohttp.ClientResponseError) as info:
        run(scenario())
    assert info.value.status == 500
    assert ionq_service.count("POST") == 6  # both circuits tried to the end
    assert caplog.messages.count("Submission failed after 3 attempts") == 2
    failed = [m for m in caplog.messages if " submission failed: " in m]
    assert len(failed) == 1 and failed[0].startswith("Circuit 0 submission failed: 500")
    assert client.total_api_calls == 0 and client.total_circuits_submitted == 0


@pytest.mark.parametrize("reply, error, message", [
    (Reply(json={"status": "ready"}), KeyError, None),
    (Reply(body=b"<html>busy</html>", content_type="text/html"), json.JSONDecodeError, None),
    (Reply(json={"id": 17}), TypeError, "^Submission reply 'id' must be text or null, got int$"),
])
def test_unusable_submission_replies_fail_the_attempt(ionq_service, caplog, reply, error, message):
    ionq_service.submission_replies.append(reply)
    caplog.set_level(logging.ERROR, LOGGER)
    with pytest.raises(error, match=message):
        run(submit_and_poll(ionq_service, retry_attempts=1))
    assert ionq_service.count("POST") == 1
    assert "Submission failed after 1 attempts" in caplog.messages


def test_unusable_reply_is_retried_as_a_new_job(ionq_service, sleeps):
    ionq_service.submission_replies.append(Reply(body=b"not json"))
    ids, _ = run(submit_and_poll(ionq_service))
    assert ids == ["job-0002"] and len(ionq_service.jobs) == 2


def test_null_id_and_no_attempts_give_absent_ids(ionq_service):
    ionq_service.submission_replies.append(Reply(json={"id": None}))

    async def scenario():
        async with client_for(ionq_service) as client:
            null_id = await client.submit_batch([BELL])
        async with client_for(ionq_service, retry_attempts=0) as client:
            return null_id, await client.submit_batch([BELL, BELL])

    assert run(scenario()) == ([None], [None, None])
    assert ionq_service.count("POST") == 1


@pytest.mark.parametrize("circuits", [[BELL, ["not", "a", "dict"]], [BELL, None]])
def test_a_circuit_of_another_kind_is_refused_before_any_request(ionq_service, circuits):
    with pytest.raises(TypeError):
        run(submit_and_poll(ionq_service, circuits=circuits))
    assert ionq_service.count("POST") == 0


def test_wrong_key_is_refused_and_never_shown(ionq_service, caplog, sleeps):
    secret = "sk-wrong-0123456789"
    caplog.set_level(logging.DEBUG, LOGGER)
    with pytest.raises(aiohttp.ClientResponseError) as info:
        run(submit_and_poll(ionq_service, api_key=secret, retry_attempts=2))
    assert info.value.status == 401 and info.value.message == "Unauthorized"
    assert secret not in str(info.value) and secret not in caplog.text
    # nor in its repr, which gather(..., return_exceptions=True) lists and %r log lines show
    assert secret not in repr(info.value) and secret not in repr(info.value.__context__)
    assert secret not in repr(info.value.request_info) and str(info.value.request_info.url).endswith("/jobs")
    assert ionq_service.requests[0].headers["Authorization"] == f"Bearer {secret}"


def test_key_is_redacted_from_polling_errors(ionq_service, caplog):
    secret = ionq_service.api_key = "sk-live-abcdef"

    async def scenario():
        # a base URL that carries the key: the service cannot route it, so every poll fails
        async with IonQConcurrentClient(secret, base_url=f"{ionq_service.base_url}?token={secret}") as client:
            return await client.get_results_parallel(["j1"], polling_interval=0.01, timeout=0.05)

    caplog.set_level(logging.ERROR, LOGGER)
    [record] = run(scenario())
    assert record.error == "Timeout after 0.05s"
    assert any(m.startswith("Error polling job j1: 404") for m in caplog.messages)
    assert secret not in caplog.text


@pytest.mark.parametrize("attempts, failures", [(66, 66), (2**64, 3), (2**63, 0)])
def test_attempts_and_waits_of_any_size_are_python_ints(sleeps, caplog, attempts, failures):
    """Past 63 attempts the wait, 2 ** attempt, no longer fits a native integer."""
    client = IonQConcurrentClient("k", retry_attempts=attempts)
    calls = []

    async def submit(*args):
        calls.append(args)
        if len(calls) <= failures:
            raise RuntimeError("down")
        return "job-1"

    client._submit_single = submit
    caplog.set_level(logging.WARNING, LOGGER)
    retried = client._submit_single_with_retry(BELL, "simulator", 10, "b_0")
    if failures >= attempts:
        with pytest.raises(RuntimeError, match="^down$"):
            run(retried)
        assert caplog.messages[-1] == f"Submission failed after {attempts} attempts"
    else:
        assert run(retried) == "job-1"
    waits = min(failures, attempts - 1)
    assert len(calls) == min(failures + 1, attempts)
    assert sleeps == [2**k for k in range(waits)]
    if waits:
        last = [m for m in caplog.messages if m.startswith("Submission failed (attempt")][-1]
        assert last == f"Submission failed (attempt {waits}), retrying in {2 ** (waits - 1)}s: down"


# ---------------------------------------------------------------- polling


def test_job_finished_at_first_read_costs_two_gets(ionq_service, sleeps):
    ids, [result] = run(submit_and_poll(ionq_service))
    assert ionq_service.count("GET", ids[0]) == 2 and [d for d in sleeps if d] == []
    assert result == BatchJobResult(ids[0], JobStatus.COMPLETED, measurements=result.measurements,
                                    execution_time_ms=42)
    assert result.measurements.keys() == {"0", "3"}  # a Bell pair: |00> and |11>
    assert sum(result.measurements.values()) == pytest.approx(1.0)


def test_poll_interval_grows_by_half_up_to_five_seconds(ionq_service, sleeps):
    ionq_service.plan(statuses=["ready", "submitted"] + ["running"] * 9 + ["completed"])
    _, [result] = run(submit_and_poll(ionq_service, polling_interval=0.2))
    assert result.status is JobStatus.COMPLETED
    waits = [d for d in sleeps if d]
    assert waits[:4] == pytest.approx([0.2, 0.3, 0.45, 0.675])
    assert len(waits) == 11 and waits[-3:] == [5.0, 5.0, 5.0]


def test_zero_interval_stays_zero(ionq_service, sleeps):
    ionq_service.plan(statuses=["running"] * 5 + ["completed"])
    _, [result] = run(submit_and_poll(ionq_service, polling_interval=0.0))
    assert result.status is JobStatus.COMPLETED and all(d == 0 for d in sleeps)


@pytest.mark.parametrize("plan, expected", [
    (dict(statuses=["running", "failed"], failure={"error": "ion lost"}),
     dict(status=JobStatus.FAILED, error="ion lost")),
    (dict(statuses=["failed"], failure=None), dict(status=JobStatus.FAILED)),
    (dict(statuses=["failed"], failure={"code": 3}), dict(status=JobStatus.FAILED)),
    (dict(statuses=["running", "canceled"]), dict(status=JobStatus.CANCELED)),
    (dict(include_data=False), dict(status=JobStatus.COMPLETED)),
    (dict(histogram={"1": 0.25, "2": 0.75}, execution_time=1.5),
     dict(status=JobStatus.COMPLETED, measurements={"1": 0.25, "2": 0.75}, execution_time_ms=1.5)),
    # a v0.4 record names its results by address
    (dict(histogram={"1": 0.25, "2": 0.75}, execution_time=1.5, results_form="address"),
     dict(status=JobStatus.COMPLETED, measurements={"1": 0.25, "2": 0.75}, execution_time_ms=1.5)),
])
def test_terminal_states_fill_the_record(ionq_service, plan, expected):
    ionq_service.plan(**plan)
    ids, [result] = run(submit_and_poll(ionq_service))
    assert result == BatchJobResult(job_id=ids[0], **expected)


def test_completed_data_without_histogram_gives_empty_measurements(ionq_service):
    ionq_service.plan(statuses=["completed"])
    ionq_service.status_replies.extend([Reply(json={"status": "completed"}),
                                        Reply(json={"status": "completed", "data": {}, "execution_time": 9})])
    _, [result] = run(submit_and_poll(ionq_service))
    assert (result.measurements, result.execution_time_ms) == ({}, 9)


def test_results_named_by_address_are_read_there(ionq_service, sleeps):
    ionq_service.plan(results_form="address", job_id="a/b")
    ids, [result] = run(submit_and_poll(ionq_service))
    assert result.measurements == pytest.approx({"0": 0.5, "3": 0.5})
    assert [r.path for r in ionq_service.requests if r.method == "GET"] == [
        "/v0.4/jobs/a%2Fb", "/v0.4/jobs/a%2Fb", "/v0.4/jobs/a%2Fb/results/probabilities"]


@pytest.mark.parametrize("results, message", [
    ({"shots": {"url": "/v0.4/jobs/x/results/shots"}},
     "names its results {'shots': {'url': '/v0.4/jobs/x/results/shots'}} but no 'probabilities' with a 'url': "
     "its outcomes cannot be read"),
    ({"probabilities": {"url": "http://elsewhere.invalid/p"}},
     "names its probabilities at http://elsewhere.invalid/p, outside the service at "),
])
def test_results_that_cannot_be_read_are_refused_by_name(ionq_service, caplog, results, message):
    ionq_service.plan(results_form="inline")
    ionq_service.status_replies.extend([Reply(json={"status": "completed"}),
                                        Reply(json={"status": "completed", "results": results})])
    caplog.set_level(logging.ERROR, LOGGER)
    ids, [result] = run(submit_and_poll(ionq_service))
    assert any(m.startswith(f"Error polling job {ids[0]}: Job {ids[0]} {message}") for m in caplog.messages)
    assert result.status is JobStatus.COMPLETED and result.measurements  # read again, from the service's own record
    assert all(r.path.startswith("/v0.4/") for r in ionq_service.requests)


def test_job_that_never_finishes_times_out_and_is_left_running(ionq_service):
    ionq_service.plan(statuses=["running"])
    ids, [result] = run(submit_and_poll(ionq_service, timeout=0.2))
    assert result == BatchJobResult(ids[0], JobStatus.FAILED, error="Timeout after 0.2s")
    assert ionq_service.count("GET", ids[0]) > 1 and ionq_service.count("DELETE") == 0


@pytest.mark.parametrize("timeout, text", [(-1, "Timeout after -1.0s"), (-0.5, "Timeout after -0.5s")])
def test_exceeded_timeout_is_written_as_a_real_number_without_any_request(ionq_service, timeout, text):
    async def scenario():
        async with client_for(ionq_service) as client:
            return await client.get_results_parallel(["j"], timeout=timeout)

    assert run(scenario()) == [BatchJobResult("j", JobStatus.FAILED, error=text)]
    assert ionq_service.requests == []


@pytest.mark.parametrize("bad", [Reply(json={"status": "COMPLETED"}), Reply(body=b"oops"), Reply(status=503),
                                 Reply(json={"state": "completed"})])
def test_failed_status_reads_are_logged_and_retried(ionq_service, caplog, bad):
    ionq_service.status_replies.append(bad)
    caplog.set_level(logging.ERROR, LOGGER)
    ids, [result] = run(submit_and_poll(ionq_service))
    assert result.status is JobStatus.COMPLETED
    assert any(m.startswith(f"Error polling job {ids[0]}: ") for m in caplog.messages)


def test_results_follow_job_id_order_and_repeat_for_repeated_ids(ionq_service):
    ionq_service.plan(statuses=["running"] * 4 + ["completed"])
    ionq_service.plan(statuses=["completed"], histogram={"1": 1.0})

    async def scenario():
        async with client_for(ionq_service) as client:
            ids = await client.submit_batch([BELL, BELL])
            # the two submissions race, so look up which job got the fixed histogram
            fixed = next(i for i in ids if ionq_service.jobs[i].plan.histogram is not None)
            other = next(i for i in ids if i != fixed)
            order = [other, fixed, fixed]
            return order, await client.get_results_parallel(order, polling_interval=0.01)

    order, results = run(scenario())
    assert [r.job_id for r in results] == order
    assert results[1] == results[2] and results[1].measurements == {"1": 1.0}


def test_polling_task_that_raises_becomes_a_failed_record(ionq_service, caplog):
    class Broken(IonQConcurrentClient):
        async def _poll_single_job(self, job_id, polling_interval, timeout):
            if job_id == "bad":
                raise ZeroDivisionError("no luck")
            return BatchJobResult(job_id, JobStatus.COMPLETED)

    async def scenario():
        async with Broken("test-key", base_url=ionq_service.base_url) as client:
            return await client.get_results_parallel(["ok", "bad"])

    caplog.set_level(logging.INFO, LOGGER)
    results = run(scenario())
    assert results[1] == BatchJobResult("bad", JobStatus.FAILED, error="no luck")
    assert "Job bad polling failed: no luck" in caplog.messages
    assert any(m.startswith("Polling complete: 1/2 successful, ") for m in caplog.messages)


def test_empty_job_list_sends_nothing(ionq_service, caplog):
    caplog.set_level(logging.INFO, LOGGER)

    async def scenario():
        async with client_for(ionq_service) as client:
            results = await client.get_results_parallel([])
            await client.cancel_jobs([])
            return results

    assert run(scenario()) == [] and ionq_service.requests == []
    assert "Polling for 0 job results..." in caplog.messages and "Canceled 0 jobs" in caplog.messages
    assert any(m.startswith("Polling complete: 0/0 successful, ") for m in caplog.messages)


def test_a_job_id_that_is_not_text_is_refused_before_any_request(ionq_service):
    async def scenario():
        async with client_for(ionq_service) as client:
            await client.get_results_parallel(["job-1", None])

    with pytest.raises(TypeError):
        run(scenario())
    assert ionq_service.requests == []


@pytest.mark.parametrize("job_id, segment", [
    ("a/b", "a%2Fb"), ("x?y#z", "x%3Fy%23z"), ("..", "%2E%2E"), ("sp ace", "sp%20ace"), ("job.7~_-", "job.7~_-"),
    ("ü", "%C3%BC"),
])
def test_job_ids_travel_as_one_encoded_path_segment(ionq_service, job_id, segment):
    ionq_service.plan(job_id=job_id, statuses=["completed"])

    async def scenario():
        async with client_for(ionq_service) as client:
            ids = await client.submit_batch([BELL])
            results = await client.get_results_parallel(ids, polling_interval=0.01)
            await client.cancel_jobs(ids)
            return ids, results

    ids, [result] = run(scenario())
    assert ids == [job_id] and result.status is JobStatus.COMPLETED
    paths = {r.path for r in ionq_service.requests if r.method != "POST"}
    assert paths == {f"/v0.4/jobs/{segment}"}
    assert {r.job_id for r in ionq_service.requests if r.method != "POST"} == {job_id}


def test_base_url_is_joined_as_given(ionq_service):
    async def scenario():
        async with IonQConcurrentClient("test-key", base_url=ionq_service.base_url + "/") as client:
            await client._submit_single(BELL, "simulator", 1, "n")

    with pytest.raises(aiohttp.ClientResponseError):
        run(scenario())
    assert ionq_service.requests[0].path == "/v0.4//jobs"


# ---------------------------------------------------------------- cancellation


def test_cancel_jobs_sends_one_delete_per_job_and_ignores_failures(ionq_service, caplog):
    caplog.set_level(logging.INFO, LOGGER)

    async def scenario():
        async with client_for(ionq_service) as client:
            ids = await client.submit_batch([BELL, BELL])
            await client.cancel_jobs(ids + ["unknown"])
            return ids

    ids = run(scenario())
    assert ionq_service.count("DELETE") == 3
    assert all(ionq_service.jobs[i].canceled for i in ids)
    assert "Canceled 3 jobs" in caplog.messages


def test_cancel_jobs_without_an_open_session_cancels_nothing(ionq_service, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    client = client_for(ionq_service)
    run(client.cancel_jobs(["a", "b"]))

    async def closed():
        async with client:
            pass
        await client.cancel_jobs(["c"])
    run(closed())
    assert ionq_service.requests == []
    assert caplog.messages.count("Canceled 2 jobs") == 1 and "Canceled 1 jobs" in caplog.messages


# ---------------------------------------------------------------- end to end and the example


def test_circuit_model_circuit_runs_end_to_end(ionq_service):
    import cirq
    import cirq_ionq

    import korvid.core.circuit_converters  # noqa: F401  (attaches to_cirq)
    from korvid.core.ambrelith import GateType, UnifiedCircuit

    circuit = UnifiedCircuit(3).add_gate(GateType.H, [0]).add_gate(GateType.CNOT, [0, 1]).add_gate(
        GateType.CNOT, [1, 2])
    converted = circuit.to_cirq()
    converted.append(cirq.measure(*sorted(converted.all_qubits()), key="result"))
    program = cirq_ionq.Serializer().serialize_single_circuit(converted).input
    ids, [result] = run(submit_and_poll(ionq_service, circuits=[program]))
    assert ionq_service.jobs[ids[0]].submission["input"] == program
    assert result.status is JobStatus.COMPLETED
    assert result.measurements == pytest.approx({"0": 0.5, "7": 0.5})  # GHZ: |000> and |111>


@pytest.fixture
def example_client(ionq_service, monkeypatch):
    """The example's client, pointed at the fake; everything else is the example's own."""
    ionq_service.api_key = "set_via_envr"
    created = []

    class LoopbackClient(IonQConcurrentClient):
        def __init__(self, **kwargs):
            created.append(kwargs)
            super().__init__(base_url=ionq_service.base_url, **kwargs)

    monkeypatch.setattr(vossamer, "IonQConcurrentClient", LoopbackClient)
    return created


def test_example_batch_submission(ionq_service, example_client, caplog):
    caplog.set_level(logging.INFO)
    assert run(vossamer.example_batch_submission()) is None
    assert example_client == [{"api_key": "set_via_envr", "max_connections": 5}]
    submissions = ionq_service.submissions()
    assert len(submissions) == 20
    assert all(s["input"] == BELL and s["shots"] == 1000 and s["target"] == "simulator" for s in submissions)
    assert sorted(s["name"] for s in submissions) == sorted(f"batch_{i}" for i in range(20))
    assert sum(1 for r in ionq_service.requests if r.method == "GET") == 40
    assert ("korvid.ml.vossamer", logging.INFO, "Completed 20 circuits") in caplog.record_tuples
    assert vossamer.example_batch_submission.__doc__.endswith("\n\nExample of using IonQConcurrentClient")


def test_main_program_runs_the_example_as_main(ionq_service, example_client, caplog):
    ionq_service.default_statuses = ["failed"]
    caplog.set_level(logging.INFO)
    assert vossamer.__korvid_main__([]) is None
    assert ("__main__", logging.INFO, "Completed 0 circuits") in caplog.record_tuples
    assert vossamer.logger.name == "korvid.ml.vossamer"


def test_example_failure_propagates_after_closing(ionq_service, example_client, sleeps):
    ionq_service.api_key = "another-key"  # the service refuses the placeholder key
    with pytest.raises(aiohttp.ClientResponseError):
        run(vossamer.example_batch_submission())
    assert ionq_service.count("POST") == 60
