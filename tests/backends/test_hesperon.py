import asyncio

import cirq
import cirq_ionq
import numpy as np
import pytest
from support.ionq_service import JobPlan, cirq_ionq_host, ionq_service, retry_pauses, simulate  # noqa: F401

from korvid.backends.brisgane import (
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
)
from korvid.backends.hesperon import CirqIonQBackend
from korvid.core.ambrelith import UnifiedCircuit
from support.gate_kinds import (INTERFACE_GATES, bitstring_probabilities, engine_probabilities, every_interface_gate,
                                interface_circuit)
from support.helpers import run_fresh
from support.paulis import X, Y, Z, rotation

LOGGER = "korvid.backends.hesperon"
KEY = "test-key"  # what the fake service accepts
q = cirq.LineQubit.range(4)


def qc(n, *gates):
    return QuantumCircuit(n, [QuantumGate(kind, qubits, params) for kind, qubits, *rest in gates
                              for params in [rest[0] if rest else None]])


@pytest.fixture(autouse=True)
def loopback_only(monkeypatch):
    # a client never reaches past this machine, whatever a test forgets
    monkeypatch.delenv("CIRQ_IONQ_REMOTE_HOST", raising=False)
    monkeypatch.setenv("IONQ_REMOTE_HOST", "http://127.0.0.1:9")


@pytest.fixture
def backend():
    return CirqIonQBackend("key")


@pytest.fixture
def live(cirq_ionq_host):
    """A backend whose real cirq-ionq client talks to the loopback fake."""
    return CirqIonQBackend(KEY)


# ---------------------------------------------------------------- construction and initialisation


def test_construction_stores_arguments_and_checks_kinds():
    b = CirqIonQBackend("k", "qpu.aria-1", noise_model="aria-1")
    assert (b.api_key, b.target, b.noise_model, b._service, b._initialized) == ("k", "qpu.aria-1", "aria-1", None, False)
    assert CirqIonQBackend(api_key="k").target == "simulator" and CirqIonQBackend("k").noise_model is None
    assert isinstance(b, QuantumBackend) and not b.is_available()
    for args in ((None,), ("k", None), ("k", "simulator", 3), (b"k",)):
        with pytest.raises(TypeError):
            CirqIonQBackend(*args)


def test_initialize_once_then_again_after_close(backend, log_lines):
    lines = log_lines(LOGGER)
    asyncio.run(backend.initialize())
    first = backend._service
    asyncio.run(backend.initialize())
    assert backend._service is first and backend.is_available()
    assert type(first).__module__.startswith("cirq_ionq") and first.remote_host
    assert lines("INFO") == ["Initialized Cirq-IonQ backend: simulator"]
    asyncio.run(backend.close())
    assert backend._service is None and not backend.is_available()
    asyncio.run(backend.initialize())
    assert backend.is_available() and backend._service is not first


def test_initialize_failure_becomes_runtime_error(monkeypatch):
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    b = CirqIonQBackend("")  # no key anywhere: the client refuses
    with pytest.raises(RuntimeError, match="^Failed to initialize Cirq-IonQ backend: "):
        asyncio.run(b.initialize())
    assert not b.is_available() and b._service is None


def test_module_works_without_cirq():
    out = run_fresh((
        "import asyncio, logging\n"
        "logging.basicConfig(level=logging.WARNING, format='%(message)s')\n"
        "from korvid.backends.hesperon import CirqIonQBackend\n"
        "b = CirqIonQBackend('k')\n"
        "print(b.get_backend_info(), b.get_capabilities().max_qubits)\n"
        "try:\n    asyncio.run(b.initialize())\n"
        "except ImportError as e:\n    print(e)\n"), without="cirq").stdout
    lines = out.splitlines()
    assert lines[0] == ("{'provider': 'IonQ', 'sdk': 'cirq', 'target': 'simulator', 'version': 'unknown', "
                        "'backend_type': 'simulator'} 29")
    assert lines[1] == "cirq-ionq not installed. Install with: pip install cirq-ionq"


# ---------------------------------------------------------------- conversion


def test_conversion_keeps_gate_order_and_drops_measurements(backend):
    assert backend._convert_to_cirq(QuantumCircuit(2)) == cirq.Circuit()
    c = qc(2, (GateType.MEASURE, [1]), (GateType.HADAMARD, [0]), (GateType.MEASURE, [0]), (GateType.CNOT, [0, 1]),
           (GateType.RX, [1], {"angle": 0.5}))
    ops = list(backend._convert_to_cirq(c).all_operations())
    assert ops == [cirq.H(q[0]), cirq.CNOT(q[0], q[1]), cirq.rx(0.5)(q[1])]


@pytest.mark.parametrize("kind, cirq_gate", [
    (GateType.PAULI_X, cirq.X), (GateType.PAULI_Y, cirq.Y), (GateType.PAULI_Z, cirq.Z), (GateType.S, cirq.S),
    (GateType.T, cirq.T), (GateType.CZ, cirq.CZ), (GateType.SWAP, cirq.SWAP),
    (GateType.RY, cirq.ry(0.25)), (GateType.RZ, cirq.rz(0.25)),
])
def test_gate_table(backend, kind, cirq_gate):
    qubits = [2, 0][: cirq_gate.num_qubits()]
    op = backend._gate_to_cirq(QuantumGate(kind, qubits, {"angle": 0.25}), list(q[:3]))
    assert op == cirq_gate(*[q[i] for i in qubits])


def test_phase_and_toffoli_convert(backend, log_lines):
    lines = log_lines(LOGGER)
    c = qc(3, (GateType.HADAMARD, [0]), (GateType.PHASE, [1], {"angle": 0.1}), (GateType.TOFFOLI, [2, 0, 1]))
    ops = list(backend._convert_to_cirq(c).all_operations())
    assert ops == [cirq.H(q[0]), cirq.ZPowGate(exponent=0.1 / np.pi)(q[1]), cirq.CCX(q[2], q[0], q[1])]
    np.testing.assert_allclose(cirq.unitary(ops[1]), np.diag([1, np.exp(0.1j)]), atol=1e-15)
    assert lines("WARNING") == []


LARGE_ANGLES = [1.26e11, 10**20, 7.6e174, 3e200, 1.93e276, -1.797e308]


# Each kind's matrix and the turns Cirq is handed: half of them at most either way, of a rotation's
# period 4 pi and a phase's 2 pi (numpy's sine and cosine reduce exactly: the matrices are exact).
@pytest.mark.parametrize("kind, matrix, turns", [
    (GateType.RX, lambda a: rotation(X, a), lambda gate: gate._rads / (4 * np.pi)),
    (GateType.RY, lambda a: rotation(Y, a), lambda gate: gate._rads / (4 * np.pi)),
    (GateType.RZ, lambda a: rotation(Z, a), lambda gate: gate._rads / (4 * np.pi)),
    (GateType.PHASE, lambda a: np.diag([1, np.exp(1j * a)]), lambda gate: gate.exponent / 2),
], ids=["RX", "RY", "RZ", "PHASE"])
@pytest.mark.parametrize("angle", LARGE_ANGLES)
def test_large_angles_are_moved_into_one_period(backend, kind, matrix, turns, angle):
    op = backend._gate_to_cirq(QuantumGate(kind, [0], {"angle": angle}), list(q[:1]))
    np.testing.assert_allclose(cirq.unitary(op), matrix(angle), atol=1e-12)
    assert abs(turns(op.gate)) <= 0.5


@pytest.mark.parametrize("kind, angle", [("PHASE", 3e200), ("RZ", 1.93e276), ("RX", 7.6e174)])
def test_large_angles_run_on_the_service_as_the_engine_runs_them(live, cirq_ionq_host, kind, angle):
    c = interface_circuit(kind, [1], {"angle": angle})
    r = asyncio.run(live.execute_circuit(c, shots=1000))
    expected = {k: p for k, p in bitstring_probabilities(engine_probabilities(c)).items() if p > 1e-12}
    np.testing.assert_allclose([r.probabilities.get(k, 0.0) for k in expected], list(expected.values()), atol=1e-9)


def test_a_gate_without_a_cirq_operation_is_refused_after_its_warning(backend, log_lines):
    lines = log_lines(LOGGER)
    odd = QuantumGate(GateType.PAULI_X, [2])
    odd.gate_type = "FOO"  # set after the record checked it
    c = qc(3, (GateType.HADAMARD, [0]), (GateType.MEASURE, [1]))
    c.gates.append(odd)
    with pytest.raises(ValueError, match=r"^Gate 2 \(FOO\) cannot run on CirqIonQBackend$"):
        backend._convert_to_cirq(c)
    assert lines("WARNING") == ["Unsupported gate type: FOO"]


@pytest.mark.parametrize("gate, error, message", [
    (QuantumGate(GateType.RX, [0], {}), KeyError, None),
    (QuantumGate(GateType.RX, [0]), TypeError, None),
    (QuantumGate(GateType.HADAMARD, [3]), IndexError, None),
    (QuantumGate(GateType.MEASURE, [3]), IndexError, None),
    # never wrapped onto the last qubit; refused in the circuit model's words
    (QuantumGate(GateType.HADAMARD, [-1]), IndexError, r"^Qubit indices must be in range \[0, 3\), got -1$"),
    (QuantumGate(GateType.MEASURE, [-3]), IndexError, r"^Qubit indices must be in range \[0, 3\), got -3$"),
    (QuantumGate(GateType.HADAMARD, [0, 1]), ValueError, None),  # Cirq's own qubit-count check
])
def test_conversion_errors(backend, gate, error, message):
    with pytest.raises(error, match=message):
        backend._convert_to_cirq(QuantumCircuit(3, [gate]))


def test_gate_conversion_needs_a_list_of_qubits(backend):
    with pytest.raises(TypeError):
        backend._gate_to_cirq(QuantumGate(GateType.HADAMARD, [0]), tuple(q))


# ---------------------------------------------------------------- result conversion


class Obj:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


ROWS = [[0, 1], [0, 1], [1, 1]]


@pytest.mark.parametrize("result", [
    Obj(measurement_dict={"result": ROWS}),
    Obj(measurement_dict={"result": [[False, True], [False, True], [True, True]]}),
    Obj(measurements={"result": np.array(ROWS)}),
    Obj(measurements=np.array(ROWS)),
    Obj(data={"result": ROWS}),
    {"result": ROWS},
])
def test_measurement_rows_are_counted_in_first_seen_order(backend, result):
    r = backend._convert_result(result, 3, QuantumCircuit(2))
    assert list(r.counts.items()) == [("01", 2), ("11", 1)]
    assert list(r.probabilities.items()) == [("01", 2 / 3), ("11", 1 / 3)]
    assert r.total_shots == 3
    assert list(r.metadata.items()) == [("backend", "cirq_ionq"), ("target", "simulator"), ("noise_model", None)]


def test_probabilities_divide_by_requested_shots(backend):
    r = backend._convert_result(Obj(measurement_dict={"result": ROWS}), 4, None)
    assert sum(r.probabilities.values()) == 0.75


def test_probability_shortcut(backend):
    probs = {"00": 0.5, "11": 0.5}
    r = backend._convert_result(Obj(measurement_dict={}, probabilities=lambda: probs), 1000, QuantumCircuit(2))
    assert r.counts == {"00": 500, "11": 500} and r.probabilities is probs
    r = backend._convert_result(Obj(measurement_dict=None, probabilities=lambda: {"0": 1 / 3}), 1000, None)
    assert r.counts == {"0": 333}


def test_integer_outcomes_become_bitstrings(backend):
    # the SDK's simulator results: integers with qubit 0 as the most significant bit
    result = Obj(measurement_dict=lambda: {}, probabilities=lambda: {0: 0.25, 6: 0.75}, num_qubits=lambda: 3)
    r = backend._convert_result(result, 100, None)
    assert r.counts == {"000": 25, "110": 75} and r.probabilities == {"000": 0.25, "110": 0.75}


@pytest.mark.parametrize("result, name", [(object(), "object"), ({"other": ROWS}, "dict"),
                                          (Obj(measurement_dict={"x": 1}), "Obj")])
def test_unreadable_results_are_errors_not_uniform_counts(backend, result, name):
    with pytest.raises(ValueError, match=f"^Unexpected result format: {name}$"):
        backend._convert_result(result, 1001, QuantumCircuit(2))


@pytest.mark.parametrize("method", ["probabilities", "counts"])
def test_failing_probabilities_warn_then_fail(backend, log_lines, method):
    def boom():
        raise RuntimeError("boom")

    lines = log_lines(LOGGER)
    with pytest.raises(ValueError, match="Unexpected result format"):
        backend._convert_result(Obj(measurement_dict={}, **{method: boom}), 10, QuantumCircuit(2))
    assert lines("WARNING") == [f"Could not call {method}() method: boom"]


@pytest.mark.parametrize("result, shots, error", [
    (Obj(measurements=[0, 1, 1]), 3, TypeError),  # rows that cannot be iterated
    (Obj(data=[[0, 1]]), 1, AttributeError),     # data without get
    (Obj(measurements=ROWS), 0, ZeroDivisionError),
])
def test_result_conversion_errors(backend, result, shots, error):
    with pytest.raises(error):
        backend._convert_result(result, shots, QuantumCircuit(2))


# ---------------------------------------------------------------- capabilities, information, cost


ALL15 = ["HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "RX", "RY", "RZ", "PHASE", "CNOT", "CZ", "SWAP", "S", "T",
         "TOFFOLI", "MEASURE"]


@pytest.mark.parametrize("target, max_qubits, kind", [
    ("simulator", 29, BackendType.SIMULATOR),
    ("qpu.aria-1", 25, BackendType.QPU),
    ("qpu.forte-1", 32, BackendType.QPU),
    ("Simulator", 11, BackendType.QPU),
    ("qpu.harmony", 11, BackendType.QPU),
    ("aria-simulator", 29, BackendType.SIMULATOR),
])
def test_capabilities_and_information_follow_the_target(target, max_qubits, kind):
    b = CirqIonQBackend("k", target)
    caps = b.get_capabilities()
    assert (caps.max_qubits, caps.backend_type) == (max_qubits, kind)
    assert [g.name for g in caps.supported_gates] == ALL15
    assert caps.native_gate_set == [GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT]
    assert (caps.supports_mid_circuit_measurement, caps.supports_reset, caps.max_shots, caps.connectivity) == (
        False, False, 10000, None)
    again = b.get_capabilities()
    assert again is not caps and again.supported_gates is not caps.supported_gates
    info = b.get_backend_info()
    assert info == {"provider": "IonQ", "sdk": "cirq", "target": target, "version": cirq.__version__,
                    "backend_type": kind.value}
    assert list(info) == ["provider", "sdk", "target", "version", "backend_type"]
    assert b._get_backend_type() is kind


def test_cost_estimate():
    c = qc(2, (GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]), (GateType.MEASURE, [0]), (GateType.MEASURE, [1]))
    qpu = CirqIonQBackend("k", "qpu.aria-1")
    assert qpu.estimate_cost(c, 500) == 0.01
    assert qpu.estimate_cost(c, 500.0) == 0.01
    with pytest.raises(TypeError, match=r"^Argument 'shots' must be a whole number, got 500.9$"):
        qpu.estimate_cost(c, 500.9)
    assert qpu.estimate_cost(qc(1, (GateType.MEASURE, [0])), 1000) == 0.0
    assert qpu.estimate_cost(QuantumCircuit(1), 1000) == 0.0
    assert CirqIonQBackend("k", "Simulator").estimate_cost(c, 1) > 0
    assert CirqIonQBackend("k").estimate_cost(None, 10**6) == 0.0
    with pytest.raises(TypeError):
        qpu.estimate_cost(c, "500")


def test_inherited_validation():
    big = qc(26, (GateType.HADAMARD, [25]))
    assert asyncio.run(CirqIonQBackend("k", "qpu.aria-1").validate_circuit(big)) is False
    assert asyncio.run(CirqIonQBackend("k", "qpu.forte-1").validate_circuit(big)) is True
    every = QuantumCircuit(3, [QuantumGate(GateType[kind], qubits, params) for kind, qubits, params in INTERFACE_GATES])
    assert asyncio.run(CirqIonQBackend("k").validate_circuit(every)) is True


def test_close_before_initialize(backend, log_lines):
    lines = log_lines(LOGGER)
    asyncio.run(backend.close())
    asyncio.run(backend.close())
    assert lines() == ["Closed Cirq-IonQ backend"] * 2 and not backend.is_available()


# ---------------------------------------------------------------- execution against the fake service


def test_execute_on_the_service(live, cirq_ionq_host):
    c = CircuitBuilder(2).x(0).measure_all().build()
    r = asyncio.run(live.execute_circuit(c, shots=100, repetitions=7))
    assert isinstance(r, ExecutionResult)
    assert r.counts == {"10": 100} and r.probabilities == {"10": 1.0} and r.total_shots == 100
    assert r.metadata == {"backend": "cirq_ionq", "target": "simulator", "noise_model": None}
    (sent,) = cirq_ionq_host.submissions()
    assert sent["name"] == "quantum_db_query" and sent["shots"] == "100"
    assert sent["input"]["circuit"] == [{"gate": "x", "targets": [0]}]
    assert live.is_available()  # initialised on first use


@every_interface_gate
def test_every_gate_kind_runs_on_the_service_as_the_engine_runs_it(live, cirq_ionq_host, kind, qubits, params):
    c = interface_circuit(kind, qubits, params)
    r = asyncio.run(live.execute_circuit(c, shots=1000))
    expected = {k: p for k, p in bitstring_probabilities(engine_probabilities(c)).items() if p > 1e-12}
    assert r.probabilities.keys() == expected.keys()
    np.testing.assert_allclose([r.probabilities[k] for k in expected], list(expected.values()), atol=1e-9)


def test_a_shot_count_is_whole(live, cirq_ionq_host):
    c = CircuitBuilder(1).x(0).build()
    for send in (lambda: live.execute_circuit(c, 10.5), lambda: live.submit_job_async(c, shots=10.5)):
        with pytest.raises(TypeError, match=r"^Argument 'shots' must be a whole number, got 10.5$"):
            asyncio.run(send())
    with pytest.raises(TypeError, match=r"^Argument 'shots' must be a whole number, got 10.5$"):
        live.execute_circuit_sync(c, 10.5)
    assert cirq_ionq_host.submissions() == []


def test_non_finite_angles_are_refused_before_a_job_is_sent(live, cirq_ionq_host):
    c = qc(2, (GateType.HADAMARD, [0]), (GateType.RZ, [1], {"angle": float("nan")}))
    for send in (live.execute_circuit, live.submit_job_async):
        with pytest.raises(ValueError, match=r"^Gate 1 \(rz\) has the non-finite 'angle' nan: rotation angles must"):
            asyncio.run(send(c, shots=10))
    assert cirq_ionq_host.submissions() == []


def test_execute_measures_every_qubit_once(live, cirq_ionq_host):
    c = qc(3, (GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]), (GateType.MEASURE, [1]))
    r = asyncio.run(live.execute_circuit(c, 1000, name="bell-ish"))
    sent = cirq_ionq_host.submissions()[0]
    assert sent["name"] == "bell-ish"
    assert sent["metadata"]["measurement0"] == "result\x1f0,1,2"
    assert list(r.counts) == ["000", "110"]  # counts truncate: 0.4999... of 1000 may give 499
    assert r.probabilities == pytest.approx({"000": 0.5, "110": 0.5})


@pytest.mark.parametrize("target", ["qpu.aria-1", "simulator"])
def test_execute_reads_the_sdks_qpu_and_simulator_results(cirq_ionq_host, target):
    b = CirqIonQBackend(KEY, target, noise_model="aria-1")
    bell = qc(3, (GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]), (GateType.PAULI_X, [2]))
    r = asyncio.run(b.execute_circuit(bell, 1000))
    assert cirq_ionq_host.targets() == [target]
    assert list(r.counts) == ["001", "111"] and r.probabilities == pytest.approx({"001": 0.5, "111": 0.5}, abs=1e-3)
    assert r.metadata == {"backend": "cirq_ionq", "target": target, "noise_model": "aria-1"}

    async def by_job():
        job_id = await b.submit_job_async(qc(2, (GateType.PAULI_X, [1])), 40, name="r")
        return await b.get_job_result(job_id)

    assert asyncio.run(by_job()).counts == {"01": 40}


@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
@pytest.mark.parametrize("flipped, service_key, key", [([0], "1", "100"), ([0, 1], "3", "110")])
def test_counts_key_character_i_as_qubit_i(cirq_ionq_host, target, flipped, service_key, key):
    c = qc(3, *[(GateType.PAULI_X, [qubit]) for qubit in flipped])
    r = asyncio.run(CirqIonQBackend(KEY, target).execute_circuit(c, 10))
    # the service keys its histogram by the outcome as an integer with qubit 0 the lowest bit
    (sent,) = cirq_ionq_host.submissions()
    assert simulate(sent["input"]) == {service_key: 1.0}
    assert r.counts == {key: 10} and r.probabilities == {key: 1.0}


def test_qpu_counts_become_bitstrings(backend):
    # the SDK's QPU result: integer outcomes, qubit 0 the most significant bit, read over the key "result"
    qpu = cirq_ionq.QPUResult(counts={0b011: 3, 0b110: 1}, num_qubits=3, measurement_dict={"result": [0, 1, 2]})
    r = backend._convert_result(qpu, 4, None)
    assert r.counts == {"011": 3, "110": 1} and r.probabilities == {"011": 0.75, "110": 0.25}
    partial = cirq_ionq.QPUResult(counts={0b011: 3, 0b110: 1}, num_qubits=3, measurement_dict={"result": [2, 0]})
    assert backend._convert_result(partial, 4, None).counts == {"10": 3, "01": 1}


def test_service_errors_are_logged_and_raised_unchanged(cirq_ionq_host, log_lines):
    b = CirqIonQBackend("wrong-key")
    lines = log_lines(LOGGER)
    with pytest.raises(Exception) as err:
        asyncio.run(b.execute_circuit(qc(1, (GateType.PAULI_X, [0]))))
    assert lines("ERROR") == [f"Circuit execution failed: {err.value}"]
    assert cirq_ionq_host.jobs == {}


def test_conversion_errors_are_not_logged(live, cirq_ionq_host, log_lines):
    lines = log_lines(LOGGER)
    with pytest.raises(IndexError):
        asyncio.run(live.execute_circuit(qc(1, (GateType.HADAMARD, [1]))))
    assert lines("ERROR") == [] and cirq_ionq_host.submissions() == []


# ---------------------------------------------------------------- job interface


def test_submit_names_jobs_and_initialises(live, cirq_ionq_host, log_lines):
    lines = log_lines(LOGGER)
    c = qc(3, (GateType.HADAMARD, [0]))

    async def main():
        named = await live.submit_job_async(c, 10, name="mine")
        unnamed = await asyncio.create_task(live.submit_job_async(c, shots=20), name="trainer-7")
        return named, unnamed

    named, unnamed = asyncio.run(main())
    first, second = cirq_ionq_host.submissions()
    assert (first["name"], second["name"]) == ("mine", "quantum_ml_trainer-7")
    assert second["shots"] == "20" and second["metadata"]["measurement0"] == "result\x1f0,1,2"
    assert isinstance(named, str) and named in cirq_ionq_host.jobs and unnamed in cirq_ionq_host.jobs
    assert f"Submitted job: {named}" in lines("DEBUG")
    asyncio.run(live.close())
    asyncio.run(live.submit_job_async(c, name="again"))
    assert live.is_available() and len(cirq_ionq_host.submissions()) == 3


@pytest.mark.parametrize("status, word", [
    ("completed", "completed"), ("COMPLETED", "completed"), ("success", "completed"),
    ("failed", "failed"), ("error", "failed"), ("canceled", "failed"), ("cancelled", "failed"),
    ("running", "running"), ("ready", "submitted"), ("submitted", "submitted"), ("", "submitted"),
    ("succeeded", "submitted"),
])
def test_status_words(live, cirq_ionq_host, status, word):
    cirq_ionq_host.plan(statuses=[status])

    async def main():
        job_id = await live.submit_job_async(qc(1, (GateType.PAULI_X, [0])), name="s")
        return await live.check_job_status(job_id)

    assert asyncio.run(main()) == word


def test_status_of_unknown_job_is_failed(live, cirq_ionq_host, log_lines):
    lines = log_lines(LOGGER)
    assert asyncio.run(live.check_job_status("no-such-job")) == "failed"
    (line,) = lines("ERROR")
    assert line.startswith("Error checking job status: ")


def test_job_result_round_trip(live, cirq_ionq_host):
    c = qc(2, (GateType.PAULI_X, [1]))

    async def main():
        job_id = await live.submit_job_async(c, 40, name="r")
        assert await live.check_job_status(job_id) == "completed"
        return await live.get_job_result(job_id)

    r = asyncio.run(main())
    assert r.counts == {"01": 40} and r.total_shots == 40


def test_unknown_job_result_is_logged_and_raised(live, cirq_ionq_host, log_lines):
    lines = log_lines(LOGGER)
    with pytest.raises(Exception) as err:
        asyncio.run(live.get_job_result("no-such-job"))
    assert lines("ERROR") == [f"Error fetching job result: {err.value}"]


class StandInService:
    """A service whose jobs return results in shapes the real client does not produce."""

    def __init__(self, results, repetitions=None):
        self.job = Obj(results=lambda: results)
        if repetitions is not None:
            self.job.repetitions = lambda: repetitions

    def get_job(self, job_id):
        return self.job


@pytest.mark.parametrize("results, repetitions, counts, total", [
    (Obj(measurements=ROWS), None, {"01": 2, "11": 1}, 1000),
    ([Obj(measurements=ROWS), Obj(measurements=[[0, 0]])], 3, {"01": 2, "11": 1}, 3),
])
def test_job_result_shapes(backend, results, repetitions, counts, total):
    backend._service, backend._initialized = StandInService(results, repetitions), True
    r = asyncio.run(backend.get_job_result("j"))
    assert r.counts == counts and r.total_shots == total


def test_empty_job_results(backend, log_lines):
    backend._service, backend._initialized = StandInService([]), True
    lines = log_lines(LOGGER)
    with pytest.raises(ValueError, match="^No results returned from IonQ job$"):
        asyncio.run(backend.get_job_result("j"))
    assert lines("ERROR") == ["Error fetching job result: No results returned from IonQ job"]


# ---------------------------------------------------------------- synchronous wrapper


@pytest.fixture
def current_loop():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    asyncio.set_event_loop(None)
    loop.close()


def test_sync_wrapper_refuses_other_circuits(backend, current_loop, log_lines):
    lines = log_lines(LOGGER)
    for circuit in (UnifiedCircuit(1), cirq.Circuit()):
        with pytest.raises(NotImplementedError, match="^Sync execution with native circuit not fully supported$"):
            backend.execute_circuit_sync(circuit)
    assert lines("WARNING") == ["Sync execution with native circuit - may not work correctly"] * 2
    assert not backend.is_available()


def test_sync_wrapper_runs_on_the_current_loop(live, cirq_ionq_host, current_loop):
    r = live.execute_circuit_sync(qc(1, (GateType.PAULI_X, [0])), shots=5)
    assert r.counts == {"1": 5} and not current_loop.is_closed()

    async def inside():
        return live.execute_circuit_sync(qc(1, (GateType.PAULI_X, [0])))

    with pytest.raises(RuntimeError):
        current_loop.run_until_complete(inside())
    assert len(cirq_ionq_host.submissions()) == 1


def test_sync_wrapper_needs_a_current_loop(backend):
    asyncio.set_event_loop(None)
    with pytest.raises(RuntimeError, match="no current event loop"):
        backend.execute_circuit_sync(QuantumCircuit(1))


def test_the_sdks_retries_keep_within_300_seconds(live, cirq_ionq_host, retry_pauses):
    cirq_ionq_host.unavailable = True  # every request answered 503
    with pytest.raises(Exception, match="Reached maximum number of retries"):
        asyncio.run(live.execute_circuit(CircuitBuilder(1).x(0).build(), shots=10))
    assert 75 < sum(retry_pauses) < 300  # cirq-ionq's own default keeps at it for two hours
