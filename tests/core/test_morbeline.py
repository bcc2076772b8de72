import asyncio
import dataclasses
import hashlib
import logging
import sys

import numpy as np
import pytest

from korvid.backends.backend_manager import BackendManager, MockQuantumBackend
from korvid.core import morbeline
from korvid.core.lomarith import EntangledGroup
from korvid.core.morbeline import (
    ConnectionPool,
    DatabaseConfig,
    Metrics,
    MockPineconeIndex,
    QuantumDatabase,
    QueryMode,
    QueryResult,
)
from korvid.core.sorrimax import TunnelingEngine
from korvid.core.state_manager import StateManager
from support.helpers import run_fresh
from support.pinecone_service import pinecone_service  # noqa: F401 - fixture

LOGGER = "korvid.core.morbeline"
SECRETS = ("pinecone_api_key", "quantum_api_key", "ionq_api_key")


def run(coro):
    return asyncio.run(coro)


def mock_config(**settings):
    """The in-memory index, holding vectors of 2 values unless `pinecone_dimension` says otherwise."""
    return DatabaseConfig(pinecone_api_key="", use_mock_pinecone=True, **{"pinecone_dimension": 2, **settings})


@pytest.fixture(autouse=True)
def loopback_only(monkeypatch):
    # the IonQ clients never reach past this machine, whatever a test forgets
    monkeypatch.delenv("CIRQ_IONQ_REMOTE_HOST", raising=False)
    monkeypatch.setenv("IONQ_REMOTE_HOST", "http://127.0.0.1:9")
    monkeypatch.delenv("QISKIT_IONQ_API_URL", raising=False)
    monkeypatch.setenv("IONQ_API_URL", "http://127.0.0.1:9/v0.4")
    monkeypatch.delenv("PINECONE_ENVIRONMENT", raising=False)


@pytest.fixture
def db():
    return QuantumDatabase(mock_config())


@pytest.fixture
def lines(log_lines):
    return log_lines(LOGGER)


class RecordingStates:
    """A state manager that records its calls; measure_with_context answers from `measured`."""

    def __init__(self, measured=None, fail=None):
        self.calls, self.measured, self.fail = [], dict(measured or {}), fail or ()

    def _call(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        if name in self.fail:
            raise RuntimeError(f"{name} failed")

    async def start(self):
        self._call("start")

    async def stop(self):
        self._call("stop")

    async def create_superposition(self, **kwargs):
        self._call("create_superposition", **kwargs)

    async def measure_with_context(self, state_id, context):
        self._call("measure", state_id, context)
        return self.measured.get((state_id, context))

    def get_active_count(self):
        return 7


class ScriptedIndex:
    """A vector index answering every query with fixed matches; records upserts and queries."""

    def __init__(self, matches=(), fail=False):
        self.matches, self.fail = list(matches), fail
        self.upserts, self.queries = [], []

    def upsert(self, **kwargs):
        self.upserts.append(kwargs)

    def query(self, **kwargs):
        self.queries.append(kwargs)
        if self.fail:
            raise ConnectionError("index unreachable")
        return {"matches": [dict(m) for m in self.matches]}


def started(db, index=None, states=None):
    if states is not None:
        db.state_manager = states
    run(db.initialize())
    if index is not None:
        db.pool._pinecone_client = index
    return db


# ---------------------------------------------------------------- records and loading


def test_config_fields_and_defaults():
    fields = dataclasses.fields(DatabaseConfig)
    assert len(fields) == 32 and fields[0].name == "pinecone_api_key" and fields[-1].name == "enable_tracing"
    c = DatabaseConfig("k")
    expected = {"pinecone_environment": None, "pinecone_index_name": "quantum-vectors", "pinecone_dimension": 768,
                "pinecone_metric": "cosine", "use_mock_pinecone": False, "quantum_sdk": "mock",
                "quantum_target": "simulator", "ionq_target": "simulator", "max_connections": 50,
                "enable_quantum": True, "enable_superposition": True, "tessomir_ttl": 300,
                "default_coherence_time": 1000.0, "retry_backoff_base": 1.0, "quantum_job_timeout": 120}
    assert {k: getattr(c, k) for k in expected} == expected
    assert isinstance(c.default_coherence_time, float)
    with pytest.raises(TypeError):
        DatabaseConfig()
    assert DatabaseConfig.__doc__ == "Comprehensive database configuration"


def test_config_text_form_leaves_the_keys_out():
    c = DatabaseConfig("pc-secret", quantum_api_key="q-secret", ionq_api_key="ionq-secret", quantum_sdk="cirq")
    text = repr(c)
    assert not any(s in text for s in ("pc-secret", "q-secret", "ionq-secret"))
    assert not any(f"{name}=" in text for name in SECRETS) and "quantum_sdk='cirq'" in text
    assert c == DatabaseConfig("pc-secret", quantum_api_key="q-secret", ionq_api_key="ionq-secret", quantum_sdk="cirq")
    assert c != DatabaseConfig("other", quantum_api_key="q-secret", ionq_api_key="ionq-secret", quantum_sdk="cirq")


def test_result_and_metrics_records():
    a, b = QueryResult("a", np.ones(2), 0.5), QueryResult("b", np.ones(2), 0.5)
    a.metadata["k"] = 1
    assert b.metadata == {} and (b.quantum_enhanced, b.execution_time_ms, b.source) == (False, 0.0, "classical")
    m = Metrics()
    assert dataclasses.astuple(m) == (0, 0, 0, 0, 0.0, 0.0, 0.0, 0, 0, 0)
    assert [f.name for f in dataclasses.fields(Metrics)][-1] == "error_count"
    assert QueryMode("balanced") is QueryMode.BALANCED and len(QueryMode) == 3


def test_module_shape():
    assert morbeline.logger.name == LOGGER
    for name in ("BackendManager", "MockQuantumBackend", "CircuitBuilder", "ExecutionResult", "QuantumCircuit",
                 "amplitude_encode_to_circuit", "EntanglementRegistry", "QuantumState", "StateManager",
                 "StateStatus", "TunnelingEngine"):
        assert hasattr(morbeline, name)
    assert ConnectionPool.__doc__ == "Manages connections to classical and quantum backends"
    assert QuantumDatabase.__doc__ == "Production-ready quantum database with hardware abstraction"
    assert MockPineconeIndex.__doc__ == "Mock Pinecone index for testing without real backend"


def test_loading_configures_info_logging_for_the_process():
    out = run_fresh("import logging\nimport korvid.core.morbeline\n"
                                        "print(logging.getLogger().level, len(logging.getLogger().handlers))\n", without=("no_such_module",)).stdout
    assert out.split() == [str(logging.INFO), "1"]


def test_loading_fails_without_a_required_module():
    out = run_fresh("try:\n    import korvid.core.morbeline\n"
                                              "except ImportError as e:\n    print('ImportError', e)\n", without=("korvid.core.sorrimax",)).stdout
    assert out.startswith("ImportError") and "korvid.core.sorrimax" in out


# ---------------------------------------------------------------- connection pool: the vector index


def pool_for(config):
    return ConnectionPool(config, BackendManager())


def test_mock_index_needs_no_key(lines):
    pool = pool_for(mock_config())
    with pytest.raises(RuntimeError, match="^Pinecone client not initialized$"):
        pool.get_pinecone_client()
    run(pool.initialize())
    index = pool.get_pinecone_client()
    assert isinstance(index, MockPineconeIndex) and index.vectors == {}
    assert lines("INFO") == ["Using MockPineconeIndex for testing", "Initialized mock quantum backend",
                             "Connection pool initialized successfully"]
    run(pool.initialize())
    assert pool.get_pinecone_client() is not index  # no guard: a second start opens a new index
    run(pool.close())
    with pytest.raises(RuntimeError, match="^Pinecone client not initialized$"):
        pool.get_pinecone_client()


@pytest.mark.parametrize("region, env, used", [("eu-west-1", None, "eu-west-1"), (None, "us-west-2", "us-west-2"),
                                               ("", "ap-south-1", "ap-south-1")])
def test_a_missing_index_is_created_in_the_region(pinecone_service, monkeypatch, lines, region, env, used):  # noqa: F811
    if env:
        monkeypatch.setenv("PINECONE_ENVIRONMENT", env)
    pool = pool_for(DatabaseConfig("pc-key", pinecone_environment=region, pinecone_index_name="vecs",
                                   pinecone_dimension=3, pinecone_metric="dotproduct", enable_quantum=False))
    run(pool.initialize())
    created = [r for r in pinecone_service.control_requests if r.method == "POST"]
    assert [r.body["name"] for r in created] == ["vecs"] and {r.api_key for r in created} == {"pc-key"}
    assert created[0].body["deployment"]["region"] == used and created[0].body["deployment"]["cloud"] == "aws"
    assert created[0].body["schema"]["fields"]["_values"]["dimension"] == 3
    assert lines("INFO") == [f"Pinecone initialized with environment: {used}", "Creating Pinecone index: vecs",
                             "Pinecone index 'vecs' created successfully", "Pinecone connection established",
                             "Connection pool initialized successfully"]
    assert pool.get_pinecone_client() is not None and pool.backend_manager.list_backends() == []


def test_an_existing_index_is_opened_as_it_is(pinecone_service, lines):  # noqa: F811
    pinecone_service.add_index("quantum-vectors", dimension=3, metric="euclidean")
    pool = pool_for(DatabaseConfig("pc-key", pinecone_environment="eu-west-1", enable_quantum=False))
    run(pool.initialize())
    assert [r.method for r in pinecone_service.control_requests if r.method == "POST"] == []
    assert "Using existing Pinecone index: quantum-vectors" in lines("INFO")


@pytest.mark.parametrize("key, region, message", [
    ("", "eu-west-1", "PINECONE_API_KEY is required. Please set it in your .env file or DatabaseConfig."),
    (None, None, "PINECONE_API_KEY is required. Please set it in your .env file or DatabaseConfig."),
    ("k", None, "PINECONE_ENVIRONMENT is required. Please set it in your .env file or DatabaseConfig."),
])
def test_key_and_region_are_required(pinecone_service, lines, key, region, message):  # noqa: F811
    pool = pool_for(DatabaseConfig(key, pinecone_environment=region))
    with pytest.raises(ValueError, match=f"^{message}$"):
        run(pool.initialize())
    assert lines("ERROR") == [f"Failed to initialize Pinecone: {message}",
                              f"Failed to initialize connection pool: {message}"]
    assert pinecone_service.control_requests == [] and pool.backend_manager.list_backends() == []


def test_a_failing_service_is_logged_twice_and_raised(pinecone_service, lines):  # noqa: F811
    pinecone_service.fail_listing = True
    pool = pool_for(DatabaseConfig("k", pinecone_environment="eu-west-1"))
    with pytest.raises(Exception) as raised:
        run(pool.initialize())
    errors = lines("ERROR")
    assert len(errors) == 2 and errors[0].startswith("Failed to initialize Pinecone: ")
    assert errors[1] == f"Failed to initialize connection pool: {raised.value}"
    with pytest.raises(RuntimeError):
        pool.get_pinecone_client()


@pytest.mark.parametrize("failing", [False, True])
def test_no_log_line_holds_a_key(pinecone_service, caplog, failing):  # noqa: F811
    caplog.set_level(logging.DEBUG)
    pinecone_service.fail_listing = failing
    config = DatabaseConfig("pc-secret", pinecone_environment="eu-west-1", quantum_sdk="cirq",
                            quantum_api_key="q-secret", ionq_api_key="ionq-secret")
    pool = pool_for(config)
    try:
        run(pool.initialize())
    except Exception:
        assert failing
    text = "\n".join(f"{r.name} {r.getMessage()} {r.exc_text or ''}" for r in caplog.records)
    assert caplog.records and not any(key in text for key in ("pc-secret", "q-secret", "ionq-secret"))


def test_without_the_pinecone_package(monkeypatch, lines):
    monkeypatch.setitem(sys.modules, "pinecone.grpc", None)
    pool = pool_for(DatabaseConfig("", pinecone_environment=None))
    with pytest.raises(ImportError, match="^Pinecone package is required. Install it with: pip install pinecone$"):
        run(pool.initialize())
    assert lines("ERROR") == ["Failed to initialize connection pool: Pinecone package is required. "
                              "Install it with: pip install pinecone"]


# ---------------------------------------------------------------- connection pool: quantum backends


def registered(pool):
    return {e["name"]: (e["default"], e["metadata"]["description"]) for e in pool.backend_manager.list_backends()}


MOCK = (True, "Mock simulator for testing")


@pytest.mark.parametrize("settings, backends, info", [
    ({"quantum_sdk": "cirq"}, {"mock_simulator": MOCK}, "Initialized mock quantum backend"),
    ({"quantum_sdk": "Cirq", "quantum_api_key": "k"}, {"mock_simulator": MOCK}, None),
    ({"quantum_sdk": "qiskit", "quantum_api_key": ""}, {"mock_simulator": MOCK}, "Initialized mock quantum backend"),
    ({"quantum_sdk": "cirq", "quantum_api_key": "k", "quantum_target": "qpu.aria-1", "ionq_target": "qpu.forte-1"},
     {"ionq_cirq": (True, "IonQ qpu.aria-1 via Cirq")}, "Initialized Cirq-IonQ backend: qpu.aria-1"),
    ({"quantum_sdk": "cirq", "ionq_api_key": "ik", "ionq_target": "qpu.forte-1"},
     {"ionq_cirq": (True, "IonQ qpu.forte-1 via Cirq")}, "Initialized Cirq-IonQ backend: qpu.forte-1"),
    ({"quantum_sdk": "qiskit", "quantum_api_key": "k"},
     {"ionq_qiskit": (True, "IonQ simulator via Qiskit")}, "Initialized Qiskit-IonQ backend: simulator"),
])
@pytest.mark.filterwarnings("ignore")  # qiskit-ionq warns that the closed port gave no device sizes
def test_backend_selection(lines, settings, backends, info):
    pool = pool_for(mock_config(**settings))
    run(pool.initialize())
    assert registered(pool) == backends
    assert lines("INFO")[1:-1] == ([info] if info else [])
    default = pool.get_quantum_backend()
    if "mock_simulator" not in backends:
        assert type(default).__name__ in ("CirqIonQBackend", "QiskitIonQBackend") and default.is_available()
        assert default.api_key == (settings.get("quantum_api_key") or settings.get("ionq_api_key"))
    else:
        assert isinstance(default, MockQuantumBackend) and (default.name, default.max_qubits) == ("mock_simulator", 20)


def test_the_quantum_key_wins_over_the_ionq_key():
    pool = pool_for(mock_config(quantum_sdk="cirq", quantum_api_key="qk", ionq_api_key="ik"))
    run(pool.initialize())
    assert pool.get_quantum_backend("ionq_cirq").api_key == "qk"


@pytest.mark.parametrize("sdk, hidden, registered_as, warning", [
    ("cirq", "cirq_ionq", "ionq_cirq", "cirq-ionq not installed, falling back to mock"),
    ("qiskit", "qiskit_ionq", "ionq_qiskit", "qiskit-ionq not installed, falling back to mock"),
    ("cirq", "korvid.backends.hesperon", None, "cirq-ionq not installed, falling back to mock"),
])
def test_a_missing_sdk_falls_back_to_the_mock(monkeypatch, lines, sdk, hidden, registered_as, warning):
    monkeypatch.setitem(sys.modules, hidden, None)
    pool = pool_for(mock_config(quantum_sdk=sdk, quantum_api_key="k"))
    run(pool.initialize())
    names = registered(pool)
    assert names["mock_simulator"] == MOCK and (registered_as is None) == (len(names) == 1)
    if registered_as:
        assert names[registered_as][0] is False  # registered before its start failed, no longer the default
    assert lines("WARNING") == [warning] and lines("ERROR") == []


@pytest.mark.filterwarnings("ignore")  # the provider warns that the closed port gave no device sizes
def test_a_failing_sdk_backend_is_logged_and_replaced(lines):
    pool = pool_for(mock_config(quantum_sdk="qiskit", quantum_api_key="k", quantum_target="ionq_qpu.aria-1"))
    run(pool.initialize())
    assert registered(pool) == {"ionq_qiskit": (False, "IonQ ionq_qpu.aria-1 via Qiskit"), "mock_simulator": MOCK}
    [error] = lines("ERROR")
    assert error.startswith("Failed to initialize quantum backends: Failed to initialize Qiskit-IonQ backend: ")
    assert lines("INFO")[-1] == "Connection pool initialized successfully"


def test_no_quantum_backends_when_disabled():
    pool = pool_for(mock_config(enable_quantum=False))
    run(pool.initialize())
    assert registered(pool) == {} and pool.get_quantum_backend() is None


def test_a_mock_that_fails_twice_fails_the_start(monkeypatch, lines):
    async def broken(self):
        raise RuntimeError("simulator down")

    monkeypatch.setattr(MockQuantumBackend, "initialize", broken)
    pool = pool_for(mock_config())
    with pytest.raises(RuntimeError, match="^simulator down$"):
        run(pool.initialize())
    assert lines("ERROR") == ["Failed to initialize quantum backends: simulator down",
                              "Failed to initialize connection pool: simulator down"]
    assert isinstance(pool.get_pinecone_client(), MockPineconeIndex)


# ---------------------------------------------------------------- the in-memory index


def records(*rows):
    return [{"id": i, "values": list(map(float, v)), "metadata": m} for i, v, m in rows]


def test_an_empty_index_gives_no_matches():
    index = MockPineconeIndex()
    assert index.query(vector=[1.0, 0.0], top_k=10) == {"matches": []}


def test_query_returns_the_nearest_stored_records():
    index = MockPineconeIndex()
    index.upsert(vectors=records(("far", [0, 1], {"k": "f"}), ("near", [1, 0.1], {"k": "n"}),
                                 ("twin", [2, 0.2], {}), ("back", [-1, 0], None)))
    reply = index.query(vector=[1.0, 0.0], top_k=3, include_metadata=True)
    matches = reply["matches"]
    assert [m["id"] for m in matches] == ["near", "twin", "far"]  # near and twin tie: insertion order
    assert matches[0] == {"id": "near", "score": pytest.approx(1 / np.sqrt(1.01)), "values": [1.0, 0.1],
                          "metadata": {"k": "n"}}
    assert matches[2]["score"] == 0.0 and set(matches[0]) == {"id", "score", "values", "metadata"}
    assert [m["id"] for m in index.query(vector=[1.0, 0.0], top_k=10)["matches"]] == ["near", "twin", "far", "back"]
    matches[0]["values"].append(9.0)
    matches[0]["metadata"]["k"] = "changed"
    assert index.vectors["near"]["values"] == [1.0, 0.1] and index.vectors["near"]["metadata"] == {"k": "n"}
    assert index.query(vector=[0.0, 0.0], top_k=2)["matches"][0]["score"] == 0.0
    for top_k in (0, -1):
        assert index.query(vector=[1.0, 0.0], top_k=top_k) == {"matches": []}


def test_upsert_replaces_by_id_and_the_query_sees_it():
    index = MockPineconeIndex()
    first = records(("a", [1, 0], {}), ("b", [0, 1], {}))
    index.upsert(vectors=first)
    assert index.vectors["a"] is first[0]
    assert index.query(vector=[1.0, 0.0], top_k=1)["matches"][0]["id"] == "a"
    index.upsert(vectors=records(("a", [0, 1], {"v": 2})))
    assert list(index.vectors) == ["a", "b"] and index.vectors["a"]["metadata"] == {"v": 2}
    assert [m["id"] for m in index.query(vector=[1.0, 0.0], top_k=2)["matches"]] == ["a", "b"]  # a tie now
    index.vectors["c"] = {"id": "c", "values": [1, 0]}  # stored by hand, ints and no metadata
    del index.vectors["b"]
    assert [(m["id"], m["metadata"]) for m in index.query(vector=[1.0, 0.0], top_k=5)["matches"]] == [("c", {}), ("a", {"v": 2})]


def test_upsert_and_query_errors():
    index = MockPineconeIndex()
    with pytest.raises(KeyError):
        index.upsert(vectors=[{"id": "a", "values": [1.0]}, {"values": [2.0]}, {"id": "c", "values": [3.0]}])
    assert list(index.vectors) == ["a"]
    with pytest.raises(TypeError, match="Argument 'vectors'"):
        index.upsert(vectors=({"id": "x", "values": [1.0]},))
    with pytest.raises(ValueError, match="Query vector has 2 values but stored record 'a' has 1"):
        index.query(vector=[1.0, 0.0], top_k=1)
    index.vectors["bad"] = {"id": "bad"}
    with pytest.raises(ValueError, match="Stored record 'bad' has no \"values\""):
        index.query(vector=[1.0], top_k=1)


def test_index_ranking_agrees_with_numpy():
    rng = np.random.default_rng(5)
    data = rng.normal(size=(300, 64))
    index = MockPineconeIndex()
    index.upsert(vectors=[{"id": f"v{i}", "values": row.tolist(), "metadata": {}} for i, row in enumerate(data)])
    q = rng.normal(size=64)
    scores = data @ q / (np.linalg.norm(data, axis=1) * np.linalg.norm(q))
    matches = index.query(vector=q.tolist(), top_k=20)["matches"]
    assert [m["id"] for m in matches] == [f"v{i}" for i in np.argsort(-scores, kind="stable")[:20]]
    assert [m["score"] for m in matches] == pytest.approx(np.sort(scores)[::-1][:20], rel=1e-12)


# ---------------------------------------------------------------- database lifecycle


def test_construction_contacts_nothing():
    config = mock_config()
    manager = BackendManager()
    db = QuantumDatabase(config, manager)
    assert db.config is config and db.backend_manager is manager and db.pool.backend_manager is manager
    assert db.pool.config is config and isinstance(db.state_manager, StateManager) and db.state_manager.config is config
    assert db.sorrimax is None and db.metrics == Metrics() and db._initialized is False and db._cache == {}
    assert db.lomarith.groups == {} and db.pool._pinecone_client is None
    assert isinstance(QuantumDatabase(config).backend_manager, BackendManager)


def test_start_stop_and_restart(db, lines):
    run(db.initialize())
    assert db._initialized and isinstance(db.sorrimax, TunnelingEngine)
    assert db.sorrimax.quantum_backend is db.backend_manager.get_backend("mock_simulator")
    assert lines("INFO")[-1] == "Quantum database initialized successfully"
    lines.clear()
    run(db.initialize())
    assert lines() == []
    engine = db.sorrimax
    run(db.close())
    assert not db._initialized and lines("INFO") == ["Closing connection pool", "Quantum database closed"]
    lines.clear()
    run(db.close())
    assert lines() == []
    run(db.initialize())
    assert db._initialized and db.sorrimax is not engine and [b["name"] for b in db.list_backends()] == ["mock_simulator"]


def test_a_failing_start_is_logged_and_raised(db, lines):
    db.state_manager = RecordingStates(fail=("start",))
    with pytest.raises(RuntimeError, match="^start failed$"):
        run(db.initialize())
    assert lines("ERROR") == ["Failed to initialize database: start failed"] and not db._initialized
    assert db.sorrimax is None and isinstance(db.pool.get_pinecone_client(), MockPineconeIndex)


def test_a_failing_stop_is_logged_and_swallowed(db, lines):
    started(db, states=RecordingStates(fail=("stop",)))
    run(db.close())
    assert lines("ERROR") == ["Error closing database: stop failed"] and db._initialized


def test_connect_scopes(db):
    async def body():
        async with db.connect() as inside:
            assert inside is db and db._initialized
            raise LookupError("body")

    with pytest.raises(LookupError, match="body"):
        run(body())
    assert not db._initialized

    async def already():
        await db.initialize()
        async with db.connect():
            pass
        return db._initialized

    assert run(already()) is False

    failing = QuantumDatabase(mock_config())
    failing.state_manager = RecordingStates(fail=("start",))

    async def never():
        async with failing.connect():
            raise AssertionError("the body must not run")

    with pytest.raises(RuntimeError, match="start failed"):
        run(never())
    assert [name for name, *_ in failing.state_manager.calls] == ["start"]


# ---------------------------------------------------------------- insertion


def test_insert_records_and_states():
    db = QuantumDatabase(mock_config(pinecone_dimension=3))
    states = RecordingStates()
    started(db, states=states)
    v = np.array([0.5, -1.0, 2.0])
    run(db.insert("a", v, contexts=[("x", 0.7), ("y", 0.3)], coherence_time=0.0, metadata={"tag": 1}))
    run(db.insert("b", v, contexts=[], metadata={}))
    run(db.insert("c", v.astype(np.float32), coherence_time=5))
    stored = db.pool.get_pinecone_client().vectors
    assert stored["a"] == {"id": "a", "values": [0.5, -1.0, 2.0], "metadata": {"tag": 1}}
    assert stored["b"]["metadata"] == {} and stored["c"]["values"] == [0.5, -1.0, 2.0]
    [(name, _, kwargs)] = [call for call in states.calls if call[0] == "create_superposition"]
    assert kwargs["state_id"] == "a" and kwargs["contexts"] == ["x", "y"] and kwargs["coherence_time"] == 1000.0
    assert len(kwargs["vectors"]) == 2 and all(x is v for x in kwargs["vectors"])
    run(db.insert("d", v, contexts=[("x", 1.0)], coherence_time=2))
    assert states.calls[-1][2]["coherence_time"] == 2.0


def test_insert_without_superposition_creates_no_state():
    db = started(QuantumDatabase(mock_config(enable_superposition=False)), states=RecordingStates())
    run(db.insert("a", np.ones(2), contexts=[("x", 1.0)]))
    assert [c[0] for c in db.state_manager.calls] == ["start"] and "a" in db.pool.get_pinecone_client().vectors


def test_insert_starts_the_database_and_counts_failures(db, lines):
    run(db.insert("a", np.ones(2)))
    assert db._initialized
    run(db.close())
    run(db.insert("b", np.ones(2)))
    assert db._initialized and list(db.pool.get_pinecone_client().vectors) == ["b"]  # a new index after the restart
    db.pool._pinecone_client = None
    with pytest.raises(RuntimeError, match="^Pinecone client not initialized$"):
        run(db.insert("c", np.ones(2)))
    assert db.metrics.error_count == 1 and lines("ERROR") == ["Failed to insert c: Pinecone client not initialized"]


def test_a_failing_state_is_counted_after_the_record_is_stored(db):
    started(db, states=RecordingStates(fail=("create_superposition",)))
    with pytest.raises(RuntimeError):
        run(db.insert("a", np.ones(2), contexts=[("x", 1.0)]))
    assert "a" in db.pool.get_pinecone_client().vectors and db.metrics.error_count == 1


@pytest.mark.parametrize("call, argument", [
    (lambda db: db.insert(1, np.ones(2)), "id"),
    (lambda db: db.insert("a", np.ones(2), contexts=(("x", 1.0),)), "contexts"),
    (lambda db: db.insert("a", np.ones(2), metadata=[("k", 1)]), "metadata"),
    (lambda db: db.insert("a", np.ones(2), coherence_time="long"), "coherence_time"),
    (lambda db: db.insert_batch(None), "vectors"),
    (lambda db: db.query(np.ones(2), context=3), "context"),
    (lambda db: db.query(np.ones(2), top_k=True), "top_k"),
    (lambda db: db.query(np.ones(2), top_k="3"), "top_k"),
    (lambda db: db.query(np.ones(2), enable_tunneling="yes"), "enable_tunneling"),
    (lambda db: db.query(np.ones(2), timeout_ms="soon"), "timeout_ms"),
    (lambda db: db.create_entangled_group("g", ("a",)), "entity_ids"),
    (lambda db: db.switch_backend(None), "backend_name"),
])
def test_argument_kinds_are_refused_before_anything_runs(db, call, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        result = call(db)
        if asyncio.iscoroutine(result):
            run(result)
    assert not db._initialized and db.metrics == Metrics()


def test_insert_batch_makes_one_upsert(db, lines):
    index, states = ScriptedIndex(), RecordingStates()
    started(db, index, states)
    v = np.array([1.0, 2.0])
    run(db.insert_batch([{"id": "a", "vector": v, "contexts": [("x", 0.5), ("y", 0.5)]},
                         {"id": "b", "vector": v, "metadata": None},
                         {"id": "c", "vector": v, "metadata": {"m": 1}, "contexts": []}]))
    [upsert] = index.upserts
    assert upsert == {"vectors": [{"id": "a", "values": [1.0, 2.0], "metadata": {}},
                                  {"id": "b", "values": [1.0, 2.0], "metadata": None},
                                  {"id": "c", "values": [1.0, 2.0], "metadata": {"m": 1}}]}
    [(_, _, kwargs)] = [c for c in states.calls if c[0] == "create_superposition"]
    assert kwargs.keys() == {"state_id", "vectors", "contexts"} and kwargs["contexts"] == ["x", "y"]
    assert lines("INFO")[-1].startswith("Batch inserted 3 vectors in ")
    run(db.insert_batch([]))
    assert index.upserts[-1] == {"vectors": []} and lines("INFO")[-1].startswith("Batch inserted 0 vectors in ")
    run(db.insert_batch([{"id": f"v{i}", "vector": v} for i in range(10_000)]))
    assert len(index.upserts) == 3 and len(index.upserts[-1]["vectors"]) == 10_000


@pytest.mark.parametrize("call, shown", [
    (lambda db: db.insert("a", np.ones(3)), "'a' has 3 values"),
    (lambda db: db.insert("b", [1.0]), "'b' has 1 values"),
    (lambda db: db.insert_batch([{"id": "ok", "vector": np.ones(2)}, {"id": 7, "vector": np.ones((2, 2))}]),
     "7 has 4 values"),
])
def test_vectors_of_another_dimension_are_refused_before_anything_runs(db, lines, call, shown):
    with pytest.raises(ValueError, match=rf"^Vector {shown}, but the index holds vectors of 2 values "
                                         r"\(pinecone_dimension\)$"):
        run(call(db))
    assert not db._initialized and db.metrics == Metrics() and lines() == []


@pytest.mark.parametrize("call, shown", [
    (lambda db: db.insert("a", np.array([1.0, np.nan])), r"vector\[1\] is nan"),
    (lambda db: db.insert("a", [np.inf, 1.0], contexts=[("x", 1.0)]), r"vector\[0\] is inf"),
    (lambda db: db.insert_batch([{"id": "ok", "vector": np.ones(2)}, {"id": "b", "vector": np.array([0.0, -np.inf])}]),
     r"vectors\[1\]\['vector'\]\[1\] is -inf"),
    # a query of NaN has no similarity to anything: it scored every candidate 0.0
    (lambda db: db.query(np.array([np.nan, 1.0])), r"vector\[0\] is nan"),
    (lambda db: db.query(np.array([1.0, np.nan], dtype=np.float32), context="x"), r"vector\[1\] is nan"),
])
def test_vectors_holding_nan_or_infinity_are_refused_before_anything_runs(db, lines, call, shown):
    with pytest.raises(ValueError, match=rf"^{shown}: vector values must be finite numbers$"):
        run(call(db))
    assert not db._initialized and db.metrics == Metrics() and lines() == []


def test_a_malformed_batch_stores_nothing(db, lines):
    index = ScriptedIndex()
    started(db, index)
    with pytest.raises(KeyError):
        run(db.insert_batch([{"id": "a", "vector": np.ones(2)}, {"vector": np.ones(2)}]))
    assert index.upserts == [] and db.metrics.error_count == 1 and lines("ERROR") == ["Batch insert failed: 'id'"]


# ---------------------------------------------------------------- queries


def matches_of(*rows):
    return [{"id": i, "score": s, "values": [float(s), 1.0], "metadata": {"n": i}} for i, s in rows]


def test_miss_then_hit(db):
    index = ScriptedIndex(matches_of(("a", 0.9), ("b", 0.8)))
    started(db, index)
    q = np.array([1.0, 0.0])
    first = run(db.query(q, top_k=2))
    assert [(r.id, r.score, r.source, r.quantum_enhanced) for r in first] == [("a", 0.9, "classical", False),
                                                                              ("b", 0.8, "classical", False)]
    assert first[0].metadata == {"n": "a"} and first[0].vector.tolist() == [0.9, 1.0]
    assert index.queries == [{"vector": [1.0, 0.0], "top_k": 4, "include_metadata": True}]
    avg = db.metrics.avg_latency_ms
    second = run(db.query(q, top_k=2))
    assert second is first and len(index.queries) == 1 and db.metrics.avg_latency_ms == avg
    m = db.metrics
    assert (m.total_queries, m.cache_hits, m.cache_misses, m.quantum_queries) == (2, 1, 1, 0)
    assert db.get_stats()["metrics"]["cache_hit_rate"] == 0.5
    run(db.query(q, top_k=2, mode=QueryMode.PRECISE))
    assert len(db._cache) == 2 and len(index.queries) == 2


def test_the_first_query_sets_a_tenth_of_its_time(db, monkeypatch):
    assert run(db.query(np.ones(3), top_k=1)) == [] and db._initialized  # a query starts the database
    fresh = started(QuantumDatabase(mock_config()), ScriptedIndex(matches_of(("a", 0.5))))
    clock = iter([100.0, 100.25, 100.5])  # the start, the cache entry's time, the end
    monkeypatch.setattr("time.time", lambda: next(clock))
    run(fresh.query(np.ones(2)))
    assert fresh.metrics.avg_latency_ms == pytest.approx(50.0)


def test_an_empty_answer_is_asked_again(db):
    index = ScriptedIndex([])
    started(db, index)
    assert run(db.query(np.ones(2))) == [] and run(db.query(np.ones(2))) == []
    assert len(index.queries) == 2 and db.metrics.cache_misses == 2 and db.metrics.cache_hits == 0


def test_ranking_keeps_the_highest_scores_and_drops_duplicates():
    db = started(QuantumDatabase(mock_config()),
                 ScriptedIndex(matches_of(("a", 0.2), ("b", 0.9), ("c", 0.5), ("d", 0.9), ("e", 0.1), ("f", 0.7))))
    assert [r.id for r in run(db.query(np.ones(2), top_k=3))] == ["b", "d", "f"]
    db = started(QuantumDatabase(mock_config()), ScriptedIndex(matches_of(("a", 0.9), ("a", 0.8), ("b", 0.5))))
    assert [(r.id, r.score) for r in run(db.query(np.ones(2), top_k=3))] == [("a", 0.9), ("b", 0.5)]
    db = started(QuantumDatabase(mock_config()), ScriptedIndex([{"id": "x"}]))
    [r] = run(db.query(np.zeros(2), top_k=1))
    assert (r.score, r.metadata, r.vector.size) == (0.0, {}, 0)


@pytest.mark.parametrize("context, superposition", [("", True), ("x", False), (None, True)])
def test_ranking_path_without_a_usable_context(context, superposition):
    db = started(QuantumDatabase(mock_config(enable_superposition=superposition)),
                 ScriptedIndex(matches_of(("a", 0.1), ("b", 0.9))), RecordingStates({("a", "x"): np.ones(2)}))
    assert [r.id for r in run(db.query(np.ones(2), context=context, top_k=2))] == ["b", "a"]
    assert db.metrics.quantum_queries == 0


def test_refinement_measures_in_the_index_order(db):
    states = RecordingStates({("b", "ctx"): np.array([0.0, 2.0]), ("c", "ctx"): np.zeros(2)})
    started(db, ScriptedIndex(matches_of(("a", 0.1), ("b", 0.9), ("c", 0.5), ("d", 0.99))), states)
    results = run(db.query(np.array([0.0, 1.0]), context="ctx", top_k=3))
    assert [(r.id, r.source, r.quantum_enhanced) for r in results] == [("a", "classical", False), ("b", "quantum", True),
                                                                       ("c", "quantum", True)]
    assert [r.score for r in results] == [0.1, 1.0, 0.0]  # index score, cosine, zero vector
    assert results[1].vector is states.measured[("b", "ctx")] and results[1].metadata == {"n": "b"}
    assert [c[1] for c in states.calls if c[0] == "measure"] == [("a", "ctx"), ("b", "ctx"), ("c", "ctx")]
    assert db.metrics.quantum_queries == 1


def test_refinement_without_states_keeps_the_index(db):
    started(db, ScriptedIndex(matches_of(("a", 0.3), ("b", 0.9))), RecordingStates())
    assert [(r.id, r.score) for r in run(db.query(np.ones(2), context="ctx", top_k=2))] == [("a", 0.3), ("b", 0.9)]
    assert db.metrics.quantum_queries == 1


def test_a_failed_query_is_counted_logged_and_raised(db, lines):
    started(db, ScriptedIndex(fail=True))
    with pytest.raises(ConnectionError, match="index unreachable"):
        run(db.query(np.ones(2)))
    m = db.metrics
    assert (m.total_queries, m.cache_misses, m.error_count, m.avg_latency_ms) == (1, 1, 1, 0.0) and db._cache == {}
    assert lines("ERROR") == ["Query failed: index unreachable"]
    started(db, ScriptedIndex([{"score": 0.5}]))
    with pytest.raises(KeyError):
        run(db.query(np.ones(2)))
    assert db.metrics.error_count == 2


def test_a_cancelled_query_is_not_counted(db):
    class Hanging(RecordingStates):
        async def measure_with_context(self, state_id, context):
            await asyncio.Event().wait()

    started(db, ScriptedIndex(matches_of(("a", 0.5))), Hanging())

    async def cancel():
        task = asyncio.ensure_future(db.query(np.ones(2), context="ctx"))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(cancel())
    assert db.metrics.error_count == 0 and db.metrics.quantum_queries == 1


def test_end_to_end_on_the_in_memory_index():
    db = QuantumDatabase(mock_config(pinecone_dimension=16))
    rng = np.random.default_rng(1)
    vectors = {f"v{i}": rng.normal(size=16) for i in range(50)}
    run(db.insert_batch([{"id": k, "vector": v, "metadata": {"k": k}} for k, v in vectors.items()]))
    results = run(db.query(vectors["v7"] + 0.01, top_k=5))
    assert results[0].id == "v7" and results[0].metadata == {"k": "v7"} and len(results) == 5
    assert results[0].vector == pytest.approx(vectors["v7"]) and results[0].score == pytest.approx(1.0, abs=1e-3)
    run(db.insert("v7", vectors["v7"], contexts=[("now", 1.0)]))
    [top, *_] = run(db.query(vectors["v7"], context="now", top_k=5))
    assert (top.id, top.source, top.score) == ("v7", "quantum", pytest.approx(1.0))


def test_end_to_end_on_a_pinecone_index(pinecone_service):  # noqa: F811
    db = QuantumDatabase(DatabaseConfig("pc-key", pinecone_environment="us-east-1", pinecone_dimension=3))
    run(db.insert("a", np.array([1.0, 0.0, 0.0]), metadata={"kind": "x"}))
    run(db.insert_batch([{"id": "b", "vector": np.array([0.0, 1.0, 0.0])}]))
    results = run(db.query(np.array([1.0, 0.1, 0.0]), top_k=1))
    assert [(r.id, r.metadata) for r in results] == [("a", {"kind": "x"})]
    assert results[0].score == pytest.approx(1 / np.sqrt(1.01), rel=1e-6)
    [query] = pinecone_service.queries
    assert (query.top_k, query.include_metadata, query.api_key) == (2, True, "pc-key")
    assert [u.vectors[0]["id"] for u in pinecone_service.upserts] == ["a", "b"]


# ---------------------------------------------------------------- the result cache


def test_cache_keys_are_digests_of_every_input(db):
    q = np.array([1.0, 2.0])
    key = db._get_cache_key(q.tobytes(), None, QueryMode.BALANCED, 10)
    assert len(key) == 64 and int(key, 16) >= 0 and key == db._get_cache_key(q.tobytes(), None, QueryMode.BALANCED, 10)
    changed = bytearray(q.tobytes())
    changed[-1] ^= 1
    others = [db._get_cache_key(bytes(changed), None, QueryMode.BALANCED, 10),
              db._get_cache_key(q.astype(np.float32).tobytes(), None, QueryMode.BALANCED, 10),
              db._get_cache_key(q.tobytes(), "", QueryMode.BALANCED, 10),
              db._get_cache_key(q.tobytes(), None, QueryMode.PRECISE, 10),
              db._get_cache_key(q.tobytes(), None, QueryMode.BALANCED, 1),
              db._get_cache_key(b"ab", "c"), db._get_cache_key(b"a", "bc"), db._get_cache_key(b"abc")]
    assert len({key, *others}) == len(others) + 1
    framed = b"b16:" + q.tobytes() + b"r4:None"
    assert db._get_cache_key(q.tobytes(), None) == hashlib.sha256(framed).hexdigest()


def test_entries_expire_at_their_lifetime(clock):
    db = started(QuantumDatabase(mock_config(tessomir_ttl=60)), ScriptedIndex(matches_of(("a", 0.5))))
    first = run(db.query(np.ones(2)))
    clock.now += 59.9
    assert run(db.query(np.ones(2))) is first
    clock.now += 0.1  # exactly the lifetime: expired
    again = run(db.query(np.ones(2)))
    assert again is not first and len(db.pool.get_pinecone_client().queries) == 2 and len(db._cache) == 1
    key = next(iter(db._cache))
    clock.now += 60
    assert db._get_from_cache(key) is None and db._cache == {}


def test_capacity_removes_the_oldest_entry(db, clock):
    for i in range(1000):
        db._add_to_cache(f"k{i}", [i])  # all at one time
    clock.now += 5
    db._add_to_cache("k3", ["again"])  # a key already there is replaced in place and removes nothing
    assert len(db._cache) == 1000 and list(db._cache)[3] == "k3" and db._cache["k3"] == (["again"], clock.now)
    db._add_to_cache("new", ["n"])  # of equal oldest times the first in insertion order goes
    assert len(db._cache) == 1000 and "k0" not in db._cache
    for key in ("a", "b", "c"):
        db._add_to_cache(key, [key])
    assert [k for k in ("k1", "k2", "k3", "k4", "k5") if k in db._cache] == ["k3", "k5"]  # k3 is newer now


def test_latency_average(db):
    db._update_latency_metrics(10)
    db._update_latency_metrics(20.0)
    assert db.metrics.avg_latency_ms == pytest.approx(0.9 * 1.0 + 2.0)


@pytest.mark.parametrize("v1, v2, expected", [
    ([1.0, 0.0], [0.0, 1.0], 0.0), ([1.0, 1.0], [2.0, 2.0], 1.0), ([3.0, 0.0], [0.0, 0.0], 0.0),
    ([1, 0], [1, 0], 1.0), ([1.0, 2.0], [-1.0, -2.0], -1.0),
])
def test_similarity(db, v1, v2, expected):
    assert db._calculate_similarity(np.array(v1), np.array(v2)) == pytest.approx(expected)
    with pytest.raises(ValueError):
        db._calculate_similarity(np.ones(2), np.ones(3))


# ---------------------------------------------------------------- statistics, groups and backends


def test_fresh_statistics(db):
    assert db.get_stats() == {"total_vectors": "N/A", "quantum_states": 0,
                              "metrics": {"total_queries": 0, "quantum_queries": 0, "cache_hit_rate": 0.0,
                                          "avg_latency_ms": 0.0, "error_count": 0},
                              "config": {"quantum_enabled": True, "superposition_enabled": True,
                                         "tunneling_enabled": True}}
    db.state_manager = RecordingStates()
    metrics = db.get_metrics()
    assert metrics is db.metrics and metrics is db.get_metrics() and metrics.active_quantum_states == 7
    assert (metrics.p95_latency_ms, metrics.p99_latency_ms, metrics.decoherence_events) == (0.0, 0.0, 0)


def test_entangled_groups_go_to_the_registry(db):
    group = db.create_entangled_group("g", ["a", "b"])
    assert isinstance(group, EntangledGroup) and group.correlation_strength == 0.85 and db.lomarith.get_group("g") is group
    with pytest.raises(ValueError, match="Correlation strength must be between 0 and 1"):
        db.create_entangled_group("h", ["a"], 2)


def test_switching_backends(db, lines):
    started(db)
    other = MockQuantumBackend(name="other")
    db.backend_manager.register_backend("other", other)
    engine = db.sorrimax
    db.switch_backend("other")
    assert db.sorrimax is not engine and db.sorrimax.quantum_backend is other
    assert lines("INFO")[-1] == "Switched to backend: other"
    lines.clear()
    with pytest.raises(ValueError, match="Unknown backend 'nope'"):
        db.switch_backend("nope")
    assert lines() == [] and db.sorrimax.quantum_backend is other
    db.pool.get_quantum_backend = lambda name=None: None
    engine = db.sorrimax
    db.switch_backend("mock_simulator")
    assert db.sorrimax is engine and lines("INFO") == ["Switched to backend: mock_simulator"]
