import asyncio

import pytest
import qiskit
from support.ionq_service import IonQJobService, simulate

from korvid.backends.brisgane import BackendType, CircuitBuilder, GateType, QuantumBackend, QuantumCircuit, QuantumGate
from korvid.backends.saltherow import QiskitIonQBackend
from support.gate_kinds import (assert_sampled, bitstring_probabilities, engine_probabilities, every_interface_gate,
                                interface_circuit)
from support.helpers import run_fresh

LOGGER = "korvid.backends.saltherow"
KEY = "test-key"  # what the fake service accepts


class QiskitReadyService(IonQJobService):
    """The loopback job service, with the result links qiskit-ionq follows to fetch probabilities."""

    def _document(self, job):
        doc = super()._document(job)
        if doc["status"] == "completed":
            doc["results"] = {"probabilities": {"url": f"/v0.4/jobs/{job.job_id}/results/probabilities"}}
        return doc


@pytest.fixture(autouse=True)
def loopback_only(monkeypatch):
    # creating a provider queries its URL for device sizes: never let that leave this machine
    monkeypatch.delenv("QISKIT_IONQ_API_URL", raising=False)
    monkeypatch.setenv("IONQ_API_URL", "http://127.0.0.1:9/v0.4")


@pytest.fixture
def service(monkeypatch):
    svc = QiskitReadyService().start()
    monkeypatch.delenv("QISKIT_IONQ_API_URL", raising=False)
    monkeypatch.setenv("IONQ_API_URL", svc.base_url)  # where the real qiskit-ionq client sends requests
    yield svc
    svc.stop()


@pytest.fixture
def no_env_key(monkeypatch):
    for name in ("IONQ_API_KEY", "IONQ_API_TOKEN", "QISKIT_IONQ_API_TOKEN"):
        monkeypatch.delenv(name, raising=False)


def qc(n, *gates):
    return QuantumCircuit(n, [QuantumGate(kind, qubits, rest[0] if rest else None) for kind, qubits, *rest in gates])


def ops(circuit):
    return [(i.operation.name, [circuit.find_bit(b).index for b in i.qubits], [float(p) for p in i.operation.params],
             [circuit.find_bit(b).index for b in i.clbits]) for i in circuit.data]


# ---------------------------------------------------------------- construction


def test_api_key_comes_from_argument_or_environment(monkeypatch, no_env_key):
    assert QiskitIonQBackend().api_key is None
    monkeypatch.setenv("IONQ_API_KEY", "from-env")
    b = QiskitIonQBackend()
    assert (b.api_key, b.target, b.noise_model, b._provider, b._backend, b._initialized) == (
        "from-env", "simulator", None, None, None, False)
    assert QiskitIonQBackend("").api_key == "from-env"
    assert QiskitIonQBackend("mine", "qpu.aria-1", "aria-1").api_key == "mine"
    assert isinstance(b, QuantumBackend)


@pytest.mark.parametrize("kwargs", [{"target": None}, {"api_key": 5}, {"noise_model": 1.0}, {"target": b"simulator"}])
def test_constructor_refuses_wrong_kinds(kwargs):
    with pytest.raises(TypeError):
        QiskitIonQBackend(**kwargs)


def test_module_works_without_the_libraries():
    code = (
        "import asyncio, logging\n"
        "logging.basicConfig(level=logging.WARNING, format='%(message)s')\n"
        "from korvid.backends.saltherow import QiskitIonQBackend\n"
        "b = QiskitIonQBackend()\n"
        "print(b.get_backend_info()['version'], b.get_capabilities().max_qubits, b.estimate_cost(None, 5))\n"
        "try:\n    asyncio.run(b.initialize())\n"
        "except ImportError as e:\n    print(e)\n")
    out = run_fresh(code, without=("qiskit", "qiskit_ionq"), env={"IONQ_API_KEY": None})
    assert out.stdout.splitlines() == ["unknown 29 0.0",
                                       "qiskit-ionq not installed. Install with: pip install qiskit-ionq"]
    assert out.stderr.startswith("Could not determine Qiskit version: ")


# ---------------------------------------------------------------- initialisation and lifecycle


@pytest.mark.parametrize("target, device", [
    ("simulator", "ionq_simulator"),
    ("ionq_simulator", "ionq_simulator"),
    ("qpu.aria-1", "ionq_qpu.aria-1"),
    ("qpu.forte-1", "ionq_qpu.forte-1"),
    ("qpu-preview", "ionq_qpu-preview"),  # contains "qpu" but not "qpu.": passed unchanged, the provider adds ionq_
])
def test_initialize_asks_the_provider_for_the_device(target, device, service, log_lines):
    lines = log_lines(LOGGER)
    b = QiskitIonQBackend(KEY, target)
    assert not b.is_available()
    asyncio.run(b.initialize())
    asyncio.run(b.initialize())
    assert b._backend.name == device and b._provider.credentials["token"] == KEY
    assert b.is_available()
    assert lines("INFO") == [f"Initialized Qiskit-IonQ backend: {target}"]
    asyncio.run(b.close())
    assert (b._provider, b._backend, b.is_available()) == (None, None, False)


def test_a_target_already_prefixed_gets_a_second_prefix_and_fails(service):
    b = QiskitIonQBackend(KEY, "ionq_qpu.aria-1")
    with pytest.raises(RuntimeError, match="^Failed to initialize Qiskit-IonQ backend: 'No backend matches"):
        asyncio.run(b.initialize())
    assert b._provider is not None and b._backend is None and not b._initialized


def test_no_key_anywhere(no_env_key, service):
    b = QiskitIonQBackend()
    message = "Failed to initialize Qiskit-IonQ backend: IonQ API key required (pass api_key or set IONQ_API_KEY env var)"
    for run in (b.initialize(), b.execute_circuit(qc(1, (GateType.PAULI_X, [0])))):
        with pytest.raises(RuntimeError) as err:
            asyncio.run(run)
        assert str(err.value) == message
    assert b._provider is None and service.requests == []


def test_close_logs_every_time(log_lines):
    lines = log_lines(LOGGER)
    b = QiskitIonQBackend(KEY)
    asyncio.run(b.close())
    asyncio.run(b.close())
    assert lines() == ["Closed Qiskit-IonQ backend"] * 2


# ---------------------------------------------------------------- conversion


@pytest.mark.parametrize("gate, expected", [
    (QuantumGate(GateType.HADAMARD, [1]), ("h", [1], [])),
    (QuantumGate(GateType.PAULI_X, [0]), ("x", [0], [])),
    (QuantumGate(GateType.PAULI_Y, [2]), ("y", [2], [])),
    (QuantumGate(GateType.PAULI_Z, [0]), ("z", [0], [])),
    (QuantumGate(GateType.S, [0]), ("s", [0], [])),
    (QuantumGate(GateType.T, [0]), ("t", [0], [])),
    (QuantumGate(GateType.RX, [1], {"angle": 0.5}), ("rx", [1], [0.5])),
    (QuantumGate(GateType.RY, [1], {"angle": 0.25}), ("ry", [1], [0.25])),
    (QuantumGate(GateType.RZ, [0], {"angle": -1.0}), ("rz", [0], [-1.0])),
    (QuantumGate(GateType.PHASE, [2], {"angle": 0.1}), ("p", [2], [0.1])),
    (QuantumGate(GateType.CNOT, [2, 0]), ("cx", [2, 0], [])),
    (QuantumGate(GateType.CZ, [0, 1]), ("cz", [0, 1], [])),
    (QuantumGate(GateType.SWAP, [1, 2]), ("swap", [1, 2], [])),
    (QuantumGate(GateType.TOFFOLI, [0, 1, 2, 5]), ("ccx", [0, 1, 2], [])),  # further entries ignored
])
def test_gate_table(gate, expected):
    (op,) = ops(QiskitIonQBackend(KEY)._convert_to_qiskit(QuantumCircuit(3, [gate])))
    assert op[:3] == expected


def test_measurements_move_to_the_end_once_per_qubit():
    b = QiskitIonQBackend(KEY)
    c = qc(3, (GateType.MEASURE, [2]), (GateType.HADAMARD, [0]), (GateType.MEASURE, [0, 2]), (GateType.PAULI_X, [1]))
    converted = b._convert_to_qiskit(c)
    assert (converted.num_qubits, converted.num_clbits) == (3, 3)
    assert ops(converted) == [("h", [0], [], []), ("x", [1], [], []), ("measure", [0], [], [0]),
                              ("measure", [2], [], [2])]
    assert ops(b._convert_to_qiskit(qc(2, (GateType.HADAMARD, [0])))) == [("h", [0], [], [])]


def test_measure_handed_to_the_gate_mapping_is_skipped(log_lines):
    lines = log_lines(LOGGER)
    circuit = qiskit.QuantumCircuit(1, 1)
    QiskitIonQBackend(KEY)._add_gate_to_qiskit(circuit, QuantumGate(GateType.MEASURE, [0]))
    assert circuit.data == [] and lines("WARNING") == ["Unsupported gate type: GateType.MEASURE"]


@pytest.mark.parametrize("gate, error, message", [
    (QuantumGate(GateType.RX, [0]), TypeError, None),
    (QuantumGate(GateType.PHASE, [0], {}), KeyError, None),
    (QuantumGate(GateType.CNOT, [0]), IndexError, None),
    (QuantumGate(GateType.TOFFOLI, [0, 1]), IndexError, None),
    # never read from the end; refused in the circuit model's words
    (QuantumGate(GateType.PAULI_X, [-1]), IndexError, r"^Qubit indices must be in range \[0, 2\), got -1$"),
    (QuantumGate(GateType.MEASURE, [-1]), IndexError, r"^Qubit indices must be in range \[0, 2\), got -1$"),
])
def test_conversion_errors(gate, error, message):
    with pytest.raises(error, match=message):
        QiskitIonQBackend(KEY)._convert_to_qiskit(QuantumCircuit(2, [gate]))


# ---------------------------------------------------------------- results


class Result:
    def __init__(self, counts, **attrs):
        self._counts = counts
        self.__dict__.update(attrs)

    def get_counts(self):
        return self._counts


def test_result_conversion():
    b = QiskitIonQBackend(KEY, "qpu.aria-1")
    r = b._convert_result(Result({"0 1": 480, "1 1": 500}, job_id="j-1"), 1000, None)
    assert r.counts == {"01": 480, "11": 500} and r.probabilities == {"01": 0.48, "11": 0.5}
    assert r.total_shots == 1000
    assert list(r.metadata.items()) == [("backend", "qiskit_ionq"), ("target", "qpu.aria-1"), ("job_id", "j-1")]
    assert b._convert_result(Result({"1": 2}), 4.7, None).metadata["job_id"] is None
    with pytest.raises(TypeError):
        b._convert_result(Result({}), "4", None)


# ---------------------------------------------------------------- execution against the fake service


def test_non_finite_angles_are_refused_before_a_job_is_sent(service):
    c = qc(1, (GateType.RY, [0], {"angle": float("-inf")}))
    with pytest.raises(ValueError, match=r"^Gate 0 \(ry\) has the non-finite 'angle' -inf: rotation angles must"):
        asyncio.run(QiskitIonQBackend(KEY).execute_circuit(c, shots=10))
    assert service.submissions() == []


def test_execute_on_the_service(service):
    b = QiskitIonQBackend(KEY)
    c = CircuitBuilder(2).x(0).measure_all().build()
    r = asyncio.run(b.execute_circuit(c, shots=100, memory=True))
    # Qiskit writes classical bit 0 last
    assert r.counts == {"01": 100} and r.probabilities == {"01": 1.0} and r.total_shots == 100
    (job_id,) = service.jobs
    assert r.metadata == {"backend": "qiskit_ionq", "target": "simulator", "job_id": job_id}
    (sent,) = service.submissions()
    assert sent["shots"] == 100 and sent["input"]["circuit"] == [{"gate": "x", "targets": [0]}]
    assert b.is_available()


@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
@pytest.mark.parametrize("flipped, service_key, key", [([0], "1", "001"), ([0, 1], "3", "011")])
def test_counts_keep_qiskits_order_qubit_0_rightmost(service, target, flipped, service_key, key):
    c = qc(3, *[(GateType.PAULI_X, [qubit]) for qubit in flipped])
    r = asyncio.run(QiskitIonQBackend(KEY, target).execute_circuit(c, shots=10))
    # the service keys its histogram by the outcome as an integer with qubit 0 the lowest bit
    (sent,) = service.submissions()
    assert simulate(sent["input"]) == {service_key: 1.0}
    assert r.counts == {key: 10} and r.probabilities == {key: 1.0}


@every_interface_gate
def test_every_gate_kind_runs_on_the_service_as_the_engine_runs_it(service, kind, qubits, params):
    c = interface_circuit(kind, qubits, params)
    c.add_gate(QuantumGate(GateType.MEASURE, [0, 1, 2]))
    shots = 4000
    r = asyncio.run(QiskitIonQBackend(KEY).execute_circuit(c, shots=shots))
    # qiskit-ionq draws the shots from the service's probabilities; Qiskit's order has qubit 0 rightmost
    assert_sampled({k[::-1]: n for k, n in r.counts.items()}, bitstring_probabilities(engine_probabilities(c)), shots)


def test_a_gate_the_mapping_leaves_out_is_refused_before_a_job_is_sent(service, log_lines):
    lines = log_lines(LOGGER)
    odd = QuantumGate(GateType.PAULI_X, [0])
    odd.gate_type = "FOO"  # set after the record checked it
    c = qc(2, (GateType.HADAMARD, [1]), (GateType.MEASURE, [0, 1]))
    c.gates.append(odd)
    with pytest.raises(ValueError, match=r"^Gate 2 \(FOO\) cannot run on QiskitIonQBackend$"):
        asyncio.run(QiskitIonQBackend(KEY).execute_circuit(c, shots=10))
    assert lines("WARNING") == ["Unsupported gate type: FOO"] and service.submissions() == []


def test_a_shot_count_is_whole(service):
    b = QiskitIonQBackend(KEY)
    r = asyncio.run(b.execute_circuit(qc(1, (GateType.PAULI_X, [0]), (GateType.MEASURE, [0])), shots=2.0))
    assert r.total_shots == 2 and r.counts == {"1": 2}
    assert service.submissions()[0]["shots"] == 2
    with pytest.raises(TypeError, match=r"^Argument 'shots' must be a whole number, got 2.9$"):
        b.execute_circuit(QuantumCircuit(1), shots=2.9)
    with pytest.raises(TypeError, match=r"^Argument 'shots' must be a whole number, got 2.9$"):
        b.estimate_cost(QuantumCircuit(1), 2.9)
    with pytest.raises(TypeError):
        asyncio.run(b.execute_circuit(QuantumCircuit(1), shots="100"))
    assert len(service.submissions()) == 1


def test_execution_failures_are_logged_and_raised(service, log_lines):
    b = QiskitIonQBackend("not-the-key")
    lines = log_lines(LOGGER)
    with pytest.raises(Exception) as err:
        asyncio.run(b.execute_circuit(qc(1, (GateType.PAULI_X, [0]), (GateType.MEASURE, [0]))))
    assert type(err.value).__module__.startswith("qiskit_ionq")
    assert lines("ERROR") == [f"Circuit execution failed: {err.value}"]
    assert "not-the-key" not in lines("ERROR")[0]
    assert b.is_available()  # the backend stays initialised


def test_conversion_errors_are_not_logged(service, log_lines):
    lines = log_lines(LOGGER)
    with pytest.raises(KeyError):
        asyncio.run(QiskitIonQBackend(KEY).execute_circuit(qc(1, (GateType.RX, [0], {}))))
    assert lines("ERROR") == [] and service.submissions() == []


# ---------------------------------------------------------------- capabilities, information, cost


ALL15 = ["HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "RX", "RY", "RZ", "PHASE", "CNOT", "CZ", "SWAP", "S", "T",
         "TOFFOLI", "MEASURE"]


@pytest.mark.parametrize("target, max_qubits, kind", [
    ("simulator", 29, BackendType.SIMULATOR),
    ("ionq_simulator", 29, BackendType.SIMULATOR),
    ("qpu.aria-1", 25, BackendType.QPU),
    ("qpu.forte-1", 32, BackendType.QPU),
    ("qpu.harmony", 11, BackendType.QPU),
])
def test_capabilities_and_information(target, max_qubits, kind):
    b = QiskitIonQBackend(KEY, target)
    caps = b.get_capabilities()
    assert (caps.max_qubits, caps.backend_type) == (max_qubits, kind)
    assert [g.name for g in caps.supported_gates] == ALL15
    assert caps.native_gate_set == [GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT]
    assert (caps.supports_mid_circuit_measurement, caps.supports_reset, caps.max_shots, caps.connectivity) == (
        False, False, 10000, None)
    assert b.get_capabilities().supported_gates is not caps.supported_gates
    info = b.get_backend_info()
    assert list(info.items()) == [("provider", "IonQ"), ("sdk", "qiskit"), ("target", target),
                                  ("version", qiskit.__version__), ("backend_type", kind.value)]
    assert b._get_backend_type() is kind
    every_gate = qc(max_qubits, *[(g, [0, 1, 2]) for g in GateType])
    assert asyncio.run(b.validate_circuit(every_gate)) is True
    assert asyncio.run(b.validate_circuit(QuantumCircuit(max_qubits + 1))) is False


def test_cost_estimate():
    c = qc(2, (GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]), (GateType.PAULI_X, [1]), (GateType.MEASURE, [0]),
           (GateType.MEASURE, [1]))
    assert QiskitIonQBackend(KEY, "qpu.aria-1").estimate_cost(c, 1000) == 0.030000000000000002
    assert QiskitIonQBackend(KEY, "my-simulator").estimate_cost(c, 1000) == 0.0
    with pytest.raises(TypeError):
        QiskitIonQBackend(KEY, "qpu.aria-1").estimate_cost(c, None)
