"""A loopback stand-in for the IonQ job service (REST API v0.4).

It answers both clients we drive against it: the concurrent REST client
(bearer token; reads "id", "status", "data"/"histogram" or the address that
"results"/"probabilities"/"url" names, "execution_time" and "failure"/"error"
from the job document) and the real cirq-ionq SDK ("apiKey" token; reads the job
document and /jobs/{id}/results/probabilities). A completed job's document holds
its results in both forms unless its plan names one: inline under
"data"/"histogram", and by address as v0.4 names them. Circuits
are simulated for real, so a wrong gate rule shows up as a wrong histogram.
Native phases are read in turns and the MS angle in IonQ's units (0.25 fully
entangling), from either client, as the service reads them; qis rotations are in
radians.

A job on a "qpu..." target answers as a QPU does: the histogram holds each
outcome's share of the job's shots rather than the exact probabilities.

Per test it can be scripted with status sequences, failing submissions, raw
replies (missing ids, non-JSON bodies), never-finishing jobs, latency and a service that
answers every request with 503; it
records every request and the peak number of concurrent connections.
"""

from __future__ import annotations

import collections
import dataclasses
import itertools
import json
import threading
import time
import urllib.parse

import numpy as np
import pytest

from .loopback import LoopbackHandler, LoopbackServer
from .paulis import X, Y, Z, rotation

API_PREFIX = "v0.4"
NATIVE_GATES = {"gpi", "gpi2", "ms"}
QIS_GATES = {"h", "x", "y", "z", "s", "si", "t", "ti", "v", "vi", "rx", "ry", "rz", "cnot", "cz", "swap"}


@dataclasses.dataclass
class Reply:
    """A raw reply that replaces the service's own answer to one request."""

    status: int = 200
    json: object = None
    body: bytes | None = None  # sent as is when given (e.g. b"not json")
    content_type: str = "application/json"

    def payload(self) -> bytes:
        return self.body if self.body is not None else json.dumps(self.json).encode()


@dataclasses.dataclass
class JobPlan:
    """How one submitted job behaves. Applied to submissions in order."""

    statuses: list = dataclasses.field(default_factory=lambda: ["completed"])
    job_id: str | None = None
    histogram: dict | None = None  # None: simulate the submitted circuit
    include_data: bool = True
    results_form: str = "both"  # a completed document's results: "inline" ("data"), "address" (v0.4) or "both"
    execution_time: object = 42
    failure: dict | None = dataclasses.field(default_factory=lambda: {"error": "simulated failure"})
    replies: dict = dataclasses.field(default_factory=dict)  # status read number -> Reply given instead


@dataclasses.dataclass
class Request:
    method: str
    path: str  # raw, as sent (percent-encoding kept)
    job_id: str | None  # the decoded job segment, when the path has one
    headers: dict
    body: object


@dataclasses.dataclass
class Job:
    job_id: str
    submission: dict
    plan: JobPlan
    polls: int = 0
    canceled: bool = False

    def status(self, advance: bool) -> str:
        if self.canceled:
            return "canceled"
        statuses = self.plan.statuses
        status = statuses[min(self.polls, len(statuses) - 1)]
        if advance:
            self.polls += 1
        return status

    @property
    def target(self):
        return self.submission.get("target", self.submission.get("backend"))

    @property
    def shots(self) -> int | None:
        shots = self.submission.get("shots")
        return int(shots) if shots is not None else None

    @property
    def qubits(self) -> int:
        return int(self.submission.get("input", {}).get("qubits", 0))


class _Handler(LoopbackHandler):
    service: IonQJobService

    def handle(self):
        self.service._opened()
        try:
            super().handle()
        finally:
            self.service._closed()

    def serve(self, method):
        raw = self.read_body()
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw
        self.send(*self.service.handle(method, self.path, dict(self.headers), body))


class IonQJobService(LoopbackServer):
    """Start with start() (or as a context manager); base_url is what clients are given."""

    handler_class = _Handler
    thread_name = "ionq-fake"

    def __init__(self, api_key: str = "test-key"):
        self.api_key = api_key
        self.latency = 0.0
        self.unavailable = False  # every request answered 503, as a service down for maintenance
        self.default_statuses = ["completed"]
        self.fail_submissions = 0
        self.plans: collections.deque[JobPlan] = collections.deque()
        self.submission_replies: collections.deque[Reply] = collections.deque()
        self.status_replies: collections.deque[Reply] = collections.deque()
        self.requests: list[Request] = []
        self.jobs: dict[str, Job] = {}
        self.peak_connections = 0
        self.peak_in_flight = 0
        self._connections = 0
        self._in_flight = 0
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        super().__init__()

    @property
    def base_url(self) -> str:
        return f"{self.url}/{API_PREFIX}"

    # ------------------------------------------------------------ scripting
    def plan(self, **kwargs) -> JobPlan:
        plan = JobPlan(**kwargs)
        self.plans.append(plan)
        return plan

    # ------------------------------------------------------------ views
    def submissions(self) -> list[dict]:
        return [r.body for r in self.requests if r.method == "POST"]

    def targets(self) -> list:
        """The target each job was submitted to ("target" from the REST client, "backend" from cirq-ionq)."""
        return [job.target for job in self.jobs.values()]

    def count(self, method: str, job_id: str | None = None) -> int:
        return sum(1 for r in self.requests if r.method == method and (job_id is None or r.job_id == job_id))

    # ------------------------------------------------------------ request handling
    def _opened(self):
        with self._lock:
            self._connections += 1
            self.peak_connections = max(self.peak_connections, self._connections)

    def _closed(self):
        with self._lock:
            self._connections -= 1

    def handle(self, method: str, raw_path: str, headers: dict, body: object):
        """Returns (status, payload bytes, content type)."""
        path = raw_path.split("?", 1)[0]
        segments = [urllib.parse.unquote(s) for s in path.strip("/").split("/")]
        job_id = segments[2] if len(segments) > 2 and segments[:2] == [API_PREFIX, "jobs"] else None
        with self._lock:
            self._in_flight += 1
            self.peak_in_flight = max(self.peak_in_flight, self._in_flight)
            self.requests.append(Request(method, raw_path, job_id, dict(headers), body))
        try:
            if self.latency:
                time.sleep(self.latency)
            with self._lock:
                return self._route(method, segments, headers, body)
        finally:
            with self._lock:
                self._in_flight -= 1

    def _authorized(self, headers) -> bool:
        token = headers.get("Authorization", "")
        return token in (f"Bearer {self.api_key}", f"apiKey {self.api_key}")

    def _route(self, method, segments, headers, body):
        if self.unavailable:
            return _json(503, {"error": {"type": "ServiceUnavailable", "message": "down for maintenance"}})
        if not self._authorized(headers):
            return _json(401, {"error": {"type": "UnauthorizedError", "message": "Invalid API key"}})
        if segments[:2] != [API_PREFIX, "jobs"]:
            return _json(404, {"error": "not found"})
        rest = segments[2:]
        if method == "POST" and not rest:
            return self._submit(body)
        if not rest:
            return _json(404, {"error": "not found"})
        job = self.jobs.get(rest[0])
        if job is None:
            return _json(404, {"error": f"job {rest[0]!r} not found"})
        if method == "GET" and len(rest) == 1:
            scripted = job.plan.replies.pop(job.polls, None)
            if scripted is not None:
                job.polls += 1
                return scripted.status, scripted.payload(), scripted.content_type
            if self.status_replies:
                reply = self.status_replies.popleft()
                return reply.status, reply.payload(), reply.content_type
            return _json(200, self._document(job))
        if method == "GET" and rest[1:] == ["results", "probabilities"]:
            return _json(200, self._histogram(job))
        if (method == "DELETE" and len(rest) == 1) or (method == "PUT" and rest[1:] == ["status", "cancel"]):
            job.canceled = True
            return _json(200, {"id": job.job_id, "status": "canceled"})
        return _json(404, {"error": "not found"})

    def _submit(self, body):
        if self.fail_submissions > 0:
            self.fail_submissions -= 1
            return _json(500, {"error": "internal error"})
        if not isinstance(body, dict) or not isinstance(body.get("input"), dict):
            return _json(400, {"error": "body must be a job object with an input circuit"})
        problem = _check_gateset(body["input"])
        if problem:
            return _json(400, {"error": problem})
        plan = self.plans.popleft() if self.plans else JobPlan(statuses=list(self.default_statuses))
        job_id = plan.job_id or f"job-{next(self._ids):04d}"
        self.jobs[job_id] = Job(job_id, body, plan)
        if self.submission_replies:
            reply = self.submission_replies.popleft()
            return reply.status, reply.payload(), reply.content_type
        return _json(200, {"id": job_id, "status": "ready"})

    def _histogram(self, job):
        if job.plan.histogram is not None:
            return job.plan.histogram
        program = job.submission["input"]
        exact = simulate(program)
        shots = job.shots
        if str(job.target or "").startswith("qpu") and shots:
            return shot_frequencies(exact, shots)
        return exact

    def _document(self, job):
        status = job.status(advance=True)
        doc = {
            "id": job.job_id,
            "name": job.submission.get("name"),
            "status": status,
            "backend": job.target,
            "target": job.target,
            "stats": {"qubits": job.qubits},
            "metadata": job.submission.get("metadata", {}),
        }
        if status == "completed" and job.plan.include_data:
            if job.plan.results_form in ("inline", "both"):
                doc["data"] = {"histogram": self._histogram(job)}
            if job.plan.results_form in ("address", "both"):
                segment = urllib.parse.quote(job.job_id, safe="")
                doc["results"] = {"probabilities": {"url": f"/{API_PREFIX}/jobs/{segment}/results/probabilities"}}
            doc["execution_time"] = job.plan.execution_time
        if status == "failed" and job.plan.failure is not None:
            doc["failure"] = job.plan.failure
        return doc


def _json(status, obj):
    return status, json.dumps(obj).encode(), "application/json"


# ---------------------------------------------------------------- simulation


def _check_gateset(program: dict) -> str | None:
    names = {g.get("gate") for g in program.get("circuit", [])}
    unknown = names - NATIVE_GATES - QIS_GATES
    if unknown:
        return f"unsupported gates: {sorted(map(str, unknown))}"
    gateset = program.get("gateset")
    if gateset == "native" and names - NATIVE_GATES:
        return "the native gateset takes only gpi, gpi2 and ms"
    if gateset == "qis" and names & NATIVE_GATES:
        return "native gates need gateset 'native'"
    if gateset is None and names & NATIVE_GATES and names & QIS_GATES:
        return "native and qis gates cannot be mixed"
    return None


def _gpi(phase):
    a = 2 * np.pi * phase
    return np.array([[0, np.exp(-1j * a)], [np.exp(1j * a), 0]])


def _gpi2(phase):
    a = 2 * np.pi * phase
    return np.array([[1, -1j * np.exp(-1j * a)], [-1j * np.exp(1j * a), 1]]) / np.sqrt(2)


def _ms(phases, angle):
    a, b = 2 * np.pi * phases[0], 2 * np.pi * phases[1]
    c, s = np.cos(np.pi * angle), np.sin(np.pi * angle)
    return np.array(
        [
            [c, 0, 0, -1j * np.exp(-1j * (a + b)) * s],
            [0, c, -1j * np.exp(-1j * (a - b)) * s, 0],
            [0, -1j * np.exp(1j * (a - b)) * s, c, 0],
            [-1j * np.exp(1j * (a + b)) * s, 0, 0, c],
        ]
    )


def _rotation(axis, angle):
    return rotation({"x": X, "y": Y, "z": Z}[axis], angle)


_FIXED = {
    "h": np.array([[1, 1], [1, -1]]) / np.sqrt(2),
    "x": X,
    "y": Y,
    "z": Z,
    "s": np.diag([1, 1j]),
    "si": np.diag([1, -1j]),
    "t": np.diag([1, np.exp(1j * np.pi / 4)]),
    "ti": np.diag([1, np.exp(-1j * np.pi / 4)]),
    "v": np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2,
    "vi": np.array([[1 - 1j, 1 + 1j], [1 + 1j, 1 - 1j]]) / 2,
}
_SWAP = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]])


def _qubit(gate):
    return gate["target"] if "target" in gate else gate["targets"][0]


def _uncontrolled(gate):
    """(matrix, target qubits) of the gate itself, leaving its controls aside."""
    name = gate["gate"]
    if name == "z" and "rotation" in gate:  # qiskit-ionq's phase gate: diag(1, e^{i rotation})
        return np.diag([1, np.exp(1j * gate["rotation"])]), [_qubit(gate)]
    if name in _FIXED:
        return _FIXED[name], [_qubit(gate)]
    if name in ("rx", "ry", "rz"):
        return _rotation(name[1], gate["rotation"]), [_qubit(gate)]
    if name == "gpi":
        return _gpi(gate["phase"]), [_qubit(gate)]
    if name == "gpi2":
        return _gpi2(gate["phase"]), [_qubit(gate)]
    if name == "ms":
        return _ms(gate["phases"], gate.get("angle", 0.25)), list(gate["targets"])
    if name in ("cnot", "cz"):  # X or Z under the control given beside it
        return (X if name == "cnot" else Z), [_qubit(gate)]
    if name == "swap":
        return _SWAP, list(gate["targets"])
    raise ValueError(f"unsupported gate {name!r}")


def _operation(gate):
    """(matrix, qubits) with the first qubit the most significant of the matrix: any gate acts only where
    every one of its controls ("control" or "controls", as qiskit-ionq sends CNOT, CZ and Toffoli) is 1."""
    matrix, targets = _uncontrolled(gate)
    controls = [gate["control"]] if "control" in gate else list(gate.get("controls", []))
    if gate["gate"] in ("cnot", "cz") and not controls:
        raise ValueError(f"{gate['gate']} without a control")
    if not controls:
        return matrix, targets
    full = np.eye(2 ** (len(controls) + len(targets)), dtype=complex)
    full[-len(matrix):, -len(matrix):] = matrix
    return full, controls + targets


def in_turns(program: dict) -> dict:
    """The native compiler's dictionaries (phases in radians, MS angle pi/4 fully
    entangling) in the service's turns."""
    turn = 2 * np.pi
    gates = []
    for gate in program.get("circuit", []):
        gate = dict(gate)
        if "phase" in gate and gate["gate"] in ("gpi", "gpi2"):
            gate["phase"] = gate["phase"] / turn
        if gate["gate"] == "ms":
            gate["phases"] = [p / turn for p in gate.get("phases", [0.0, 0.0])]
            gate["angle"] = gate.get("angle", np.pi / 4) / np.pi
        gates.append(gate)
    return {**program, "circuit": gates}


def shot_frequencies(histogram: dict, shots: int) -> dict:
    """What a QPU job reports: each outcome's share of whole shots. The exact
    probabilities are apportioned to `shots` by largest remainder, so the answer
    is deterministic and sums to one."""
    keys = list(histogram)
    scaled = np.array([histogram[k] * shots for k in keys])
    counts = np.floor(scaled).astype(int)
    for i in np.argsort(-(scaled - counts), kind="stable")[: max(0, shots - int(counts.sum()))]:
        counts[i] += 1
    return {k: int(c) / shots for k, c in zip(keys, counts) if c > 0}


def simulate(program: dict) -> dict:
    """The histogram the service reports: probabilities keyed by the outcome read
    little-endian (qubit 0 is the lowest bit), as decimal text."""
    n = int(program["qubits"])
    state = np.zeros((2,) * n, dtype=complex)
    state[(0,) * n] = 1.0
    axis = lambda q: n - 1 - q  # noqa: E731
    for gate in program.get("circuit", []):
        matrix, qubits = _operation(gate)
        k = len(qubits)
        tensor = np.asarray(matrix, dtype=complex).reshape((2,) * (2 * k))
        axes = [axis(q) for q in qubits]
        state = np.tensordot(tensor, state, axes=(list(range(k, 2 * k)), axes))
        state = np.moveaxis(state, list(range(k)), axes)
    probabilities = np.abs(state.reshape(-1)) ** 2
    return {str(i): float(p) for i, p in enumerate(probabilities) if p > 1e-12}


# ---------------------------------------------------------------- fixtures and SDK stand-ins


@pytest.fixture
def ionq_service():
    service = IonQJobService()
    service.start()
    yield service
    service.stop()


@pytest.fixture
def cirq_ionq_host(ionq_service, monkeypatch):
    """Points the real cirq-ionq client at the fake (it reads its host from the environment)."""
    monkeypatch.delenv("CIRQ_IONQ_REMOTE_HOST", raising=False)
    monkeypatch.setenv("IONQ_REMOTE_HOST", ionq_service.url)
    return ionq_service


@pytest.fixture
def retry_pauses(monkeypatch):
    """The pauses cirq-ionq takes between its retries, recorded instead of waited."""
    import cirq_ionq.ionq_client as client
    pauses = []
    monkeypatch.setattr(client.time, "sleep", pauses.append)
    return pauses


class JobReturningService:
    """A cirq-ionq service whose run() hands back the job instead of waiting for it.

    The installed cirq-ionq waits inside run() and returns the finished result; this
    stands in for releases that return the job, so the caller's own polling runs. It
    still talks to the fake through the real cirq-ionq client.
    """

    def __init__(self, service):
        self._service = service
        self.runs = []

    def run(self, circuit, repetitions, name=None, target=None):
        self.runs.append({"circuit": circuit, "repetitions": repetitions, "name": name, "target": target})
        return _SdkJob(self._service.create_job(circuit=circuit, repetitions=repetitions, name=name, target=target))


class SdkResultJobService(JobReturningService):
    """As JobReturningService, but its jobs' results() hand back cirq-ionq's own
    result objects (QPUResult on a QPU target, SimulatorResult on the simulator),
    as the SDK's Job.results() does."""

    def run(self, circuit, repetitions, name=None, target=None):
        job = super().run(circuit, repetitions, name, target)
        job.sdk_results = True
        return job


class _SdkJob:
    sdk_results = False

    def __init__(self, job):
        self._job = job

    def job_id(self):
        return self._job.job_id()

    def status(self):
        return self._job.status()

    def results(self):
        result = self._job.results()
        return result if self.sdk_results else result.to_cirq_result()
