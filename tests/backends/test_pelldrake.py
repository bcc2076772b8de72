import asyncio
import logging
import math
import re
import threading
import time

import cirq
import cirq_ionq
import numpy as np
import pytest

from korvid.backends import pelldrake
from korvid.backends.brisgane import BackendCapabilities, BackendType, ExecutionResult, QuantumBackend
from korvid.backends.pelldrake import IonQHardwareBackend, create_crandevel
from korvid.core.ambrelith import Gate, GateType, Parameter, UnifiedCircuit
import shared_probe
from support.dense_unitaries import WIDTHS  # held to the engine's table by test_gate_kind_lists
from support.gate_kinds import MODEL_GATES, engine_probabilities, every_model_gate, model_circuit
from support.ionq_service import (  # noqa: F401
    JobReturningService, Reply, SdkResultJobService, cirq_ionq_host, ionq_service, retry_pauses, simulate)

LOGGER = "korvid.backends.pelldrake"
PI = np.pi


@pytest.fixture
def backend(cirq_ionq_host):
    return IonQHardwareBackend(cirq_ionq_host.api_key, poll_interval=0.01)


@pytest.fixture
def job_backend(backend):
    """The backend with a service whose run() returns the job, so the backend polls it itself."""
    backend.service = JobReturningService(backend.service)
    return backend


def circuit_of(n, *gates):
    c = UnifiedCircuit(n)
    for kind, targets, *params in gates:
        c.add_gate(kind, targets, parameters=params[0] if params else None)
    return c


def bell(n=2):
    return circuit_of(n, (GateType.H, [0]), (GateType.CNOT, [0, 1]))


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# ---------------------------------------------------------------- configuration


def test_defaults_and_information(backend):
    assert isinstance(backend, QuantumBackend)
    assert (backend.target, backend.use_native_gates, backend.timeout) == ("simulator", True, 300)
    assert isinstance(backend.service, cirq_ionq.Service)
    info = IonQHardwareBackend("test-key").get_backend_info()
    assert info == {"name": "ionq-simulator", "type": "simulator", "version": "1.0.0", "target": "simulator",
                    "max_qubits": 29, "use_native_gates": True, "timeout": 300, "poll_interval": 5.0,
                    "status": "available", "job_history_count": 0}
    assert "test-key" not in repr(backend) + str(info)


@pytest.mark.parametrize("target, kind, qubits, cost", [
    ("simulator", BackendType.SIMULATOR, 29, 0.0),
    ("qpu.aria-1", BackendType.QPU, 25, 0.3),
    ("qpu.aria-2", BackendType.QPU, 25, 0.3),
    ("qpu.forte-1", BackendType.QPU, 32, 0.35),
    ("qpu.unknown", BackendType.QPU, 25, 0.0),
    ("QPU.aria-1", BackendType.SIMULATOR, 25, 0.0),
])
def test_device_tables(cirq_ionq_host, caplog, target, kind, qubits, cost):
    caplog.set_level(logging.INFO, LOGGER)
    backend = IonQHardwareBackend("test-key", target)
    assert backend.target == target and f"IonQ service initialized (target={target})" in messages(caplog)
    caps = backend.get_capabilities()
    assert (caps.backend_type, caps.max_qubits) == (kind, qubits)
    assert backend.estimate_cost(1000) == pytest.approx(cost)
    info = backend.get_backend_info()
    assert (info["name"], info["type"], info["max_qubits"]) == (f"ionq-{target}", kind.value, qubits)


def test_a_qpu_target_cirq_ionq_accepts(cirq_ionq_host):
    backend = IonQHardwareBackend("test-key", "qpu")
    assert backend.get_capabilities().backend_type is BackendType.QPU and backend.estimate_cost(10) == 0.0


def test_capabilities_record(backend):
    caps = backend.get_capabilities()
    assert isinstance(caps, BackendCapabilities) and caps is not backend.get_capabilities()
    # every kind runs: compiled, delegated to IonQ's compiler or lowered whole
    assert caps.supported_gates == list(GateType)
    assert caps.native_gate_set == [GateType.GPI, GateType.GPI2, GateType.MS]
    assert (caps.supports_mid_circuit_measurement, caps.supports_reset, caps.max_shots, caps.connectivity) == (
        False, False, 10000, None)
    assert asyncio.run(backend.validate_circuit(bell()))
    assert asyncio.run(backend.validate_circuit(circuit_of(3, *MODEL_GATES)))
    assert not asyncio.run(backend.validate_circuit(UnifiedCircuit(30)))


def test_cost_takes_the_shot_count_alone(backend):
    backend.target = "qpu.aria-1"
    assert backend.estimate_cost(2.0) == pytest.approx(0.0006)
    with pytest.raises(TypeError, match=r"^Argument 'shots' must be a whole number, got 2.9$"):
        backend.estimate_cost(2.9)
    assert backend.estimate_cost(-10) == pytest.approx(-0.003)
    with pytest.raises(TypeError):
        backend.estimate_cost(bell(), 100)
    with pytest.raises(TypeError):
        backend.estimate_cost("100")


@pytest.mark.parametrize("args, kwargs", [((None,), {}), ((b"k",), {}), (("k", None), {}),
                                          (("k",), {"timeout": "300"}), (("k",), {"poll_interval": None})])
def test_construction_refuses_wrong_kinds(cirq_ionq_host, monkeypatch, args, kwargs):
    monkeypatch.setattr(pelldrake, "HAS_IONQ", False)  # the kind check comes first
    with pytest.raises(TypeError):
        IonQHardwareBackend(*args, **kwargs)


def test_construction_without_cirq_ionq(monkeypatch):
    monkeypatch.setattr(pelldrake, "HAS_IONQ", False)
    with pytest.raises(ImportError) as info:
        create_crandevel("k")
    assert str(info.value) == "cirq-ionq is required for IonQHardwareBackend. Install with: pip install cirq-ionq"


def test_service_creation_failure_is_logged_and_raised_unchanged(cirq_ionq_host, caplog, monkeypatch):
    failure = ValueError("key sk-abc refused for qpu.aria-1")

    def refuse(**kwargs):
        raise failure

    monkeypatch.setattr(cirq_ionq, "Service", refuse)
    with pytest.raises(ValueError) as info:
        IonQHardwareBackend("sk-abc", "qpu.aria-1")
    assert info.value is failure
    [line] = [m for m in messages(caplog) if m.startswith("Failed to initialize IonQ service: ")]
    assert "qpu.aria-1" in line and "sk-abc" not in caplog.text


@pytest.mark.parametrize("target, default", [("qpu.aria-1", "qpu"), ("qpu.forte-1", "qpu"), ("qpu", "qpu"),
                                             ("simulator", "simulator"), ("QPU.aria-1", "simulator")])
def test_named_targets_are_sent_with_every_job(cirq_ionq_host, target, default):
    # cirq-ionq takes only "qpu" or "simulator" as the service's default; the full name goes with each job
    backend = IonQHardwareBackend("test-key", target, poll_interval=0.01)
    assert backend.service._client.default_target == default
    assert backend.execute(bell(), shots=10).metadata["target"] == target  # cirq-ionq's run() waits
    # a release whose run() hands back the job, and whose job gives cirq-ionq's own result objects
    backend.service = SdkResultJobService(backend.service)
    results = backend.execute_batch([bell(), bell()], shots=10)
    assert [r.metadata["target"] for r in results] == [target] * 2
    assert all(set(r.counts) <= {"00", "11"} and sum(r.counts.values()) == 10 for r in results)
    assert cirq_ionq_host.targets() == [target] * 3


def test_conversions_and_factory(cirq_ionq_host):
    backend = IonQHardwareBackend("test-key", "simulator", 0, 12.9, 2)
    assert (backend.use_native_gates, backend.timeout, backend.poll_interval) == (False, 12, 2.0)
    assert type(backend.poll_interval) is float
    made = create_crandevel("test-key", use_native_gates=False, timeout=7)
    assert (made.use_native_gates, made.timeout, made.poll_interval, made.target) == (False, 7, 5.0, "simulator")


def test_lifecycle(backend, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    assert asyncio.run(backend.initialize()) is None and backend.is_available() is True
    backend._job_history.extend(["a", "b"])
    history = backend.get_job_history()
    history.append("c")
    assert backend.get_job_history() == ["a", "b"]
    backend.reset()
    assert backend.get_backend_info()["job_history_count"] == 0 and backend.is_available()
    backend.close()
    asyncio.run(backend.close_async())
    assert messages(caplog).count("IonQ backend closed") == 2 and "IonQ backend state reset" in messages(caplog)
    asyncio.run(backend.initialize())
    assert backend.is_available() is False and backend.get_backend_info()["status"] == "not_initialized"
    assert backend.get_queue_status() == {"target": "simulator", "status": "unknown",
                                          "message": "Queue status not available via cirq-ionq SDK"}
    caplog.clear()
    with pytest.raises(RuntimeError, match="^IonQHardwareBackend not initialized$"):
        backend.execute(bell())
    assert caplog.records == []
    assert backend.execute_batch([], use_parallel=False) == []


def test_execute_circuit_hands_over_to_execute(cirq_ionq_host):
    calls = []

    class Recording(IonQHardwareBackend):
        def execute(self, circuit, shots=1000, parameters=None):
            calls.append((circuit, shots, parameters))
            return "result"

    backend = Recording("test-key")
    circuit = bell()
    assert asyncio.run(backend.execute_circuit(circuit, 100.0, parameters={"a": 1}, name="x")) == "result"
    assert asyncio.run(backend.execute_circuit(circuit)) == "result"
    assert calls == [(circuit, 100, {"a": 1}), (circuit, 1000, None)]
    for run in (lambda: backend.execute_circuit(circuit, 100.7),
                lambda: IonQHardwareBackend.execute(backend, circuit, 100.7),
                lambda: backend.execute_batch([circuit], shots=100.7)):
        with pytest.raises(TypeError, match=r"^Argument 'shots' must be a whole number, got 100.7$"):
            run()
    assert len(calls) == 2


# ---------------------------------------------------------------- native-gate compilation

def table_gates(rule, wires, theta=0.0):
    """The shared rule table's steps (checked against cirq-ionq in tests/engine) on these qubits."""
    out = []
    for kind, wire, scale, offset in shared_probe.ionq_native_rules()[rule]:
        if kind == "ms":
            out.append((GateType.MS, list(wires[:2]), {"phi0": 0.0, "phi1": 0.0, "theta": PI / 4}))
        else:
            phase = offset if scale == 0 else scale * theta + offset
            out.append((GateType.GPI if kind == "gpi" else GateType.GPI2, [wires[wire]], {"phi": phase}))
    return out


ANGLES = [0.0, 0.3, -1.2, 6.0]
RULES = ([(kind, [1], None) for kind in (GateType.H, GateType.X, GateType.Y, GateType.Z)]
         + [(kind, targets, None) for kind in (GateType.CNOT, GateType.CZ) for targets in ([0, 1], [2, 0])]
         + [(kind, [2], a) for kind in (GateType.RX, GateType.RY, GateType.RZ) for a in ANGLES])


@pytest.mark.parametrize("kind, targets, angle", RULES)
def test_every_rule_is_the_tables_on_the_gates_qubits(backend, kind, targets, angle):
    params = None if angle is None else {"angle": angle}
    compiled = backend._compile_to_native_gates(circuit_of(3, (kind, targets, params)))
    assert gates_of(compiled) == table_gates(kind.value, targets, angle or 0.0)


def gates_of(circuit):
    return [(g.gate_type, g.targets, g.parameters) for g in circuit.gates]


def test_rule_shapes(backend):
    compile_ = backend._compile_to_native_gates
    assert gates_of(compile_(circuit_of(1, (GateType.RY, [0], {"angle": 0.5})))) == [
        (GateType.GPI2, [0], {"phi": PI}), (GateType.GPI, [0], {"phi": 0.25}), (GateType.GPI2, [0], {"phi": PI})]
    assert gates_of(compile_(circuit_of(1, (GateType.RZ, [0], {"angle": 0.5})))) == [
        (GateType.GPI, [0], {"phi": 0.0}), (GateType.GPI, [0], {"phi": 0.25})]
    cnot = compile_(circuit_of(3, (GateType.CNOT, [2, 0])))
    assert [g.targets for g in cnot.gates] == [[2], [2, 0], [2], [0], [2]]
    assert cnot.gates[1].parameters == {"phi0": 0.0, "phi1": 0.0, "theta": PI / 4}
    assert compile_(UnifiedCircuit(3)).n_qubits == 3 and compile_(UnifiedCircuit(3)).gates == []
    with pytest.raises(TypeError):
        compile_()


def exact_rotation(kind, angle):
    """numpy's matrix of the rotation: its sine and cosine reduce the angle exactly."""
    pauli = {GateType.RX: cirq.unitary(cirq.X), GateType.RY: cirq.unitary(cirq.Y), GateType.RZ: cirq.unitary(cirq.Z)}
    return np.cos(angle / 2) * np.eye(2) - 1j * np.sin(angle / 2) * pauli[kind]


@pytest.mark.parametrize("kind", [GateType.RX, GateType.RY, GateType.RZ])
@pytest.mark.parametrize("angle", [7.0, -13.5, 1e8 + 0.5, 1e39, 1e300, -1e300])
def test_large_angles_compile_to_the_exact_rotation(backend, kind, angle):
    compiled = backend._compile_to_native_gates(circuit_of(1, (kind, [0], {"angle": angle})))
    phases = [g.parameters["phi"] for g in compiled.gates]
    assert all(abs(p) <= 3 * PI for p in phases)  # whole turns taken out before the offsets are added
    assert cirq.allclose_up_to_global_phase(cirq.unitary(compiled.to_cirq()), exact_rotation(kind, angle), atol=1e-9)


@pytest.mark.parametrize("kind", [GateType.RX, GateType.RY, GateType.RZ])
@pytest.mark.parametrize("parameters", [{}, {"theta": 0.7}, {"Angle": 0.7}])
def test_a_rotation_without_its_angle_is_refused_before_anything_is_sent(backend, cirq_ionq_host, kind, parameters):
    # compiled as angle 0, H then RX would have run as H alone, and the shots been paid
    c = circuit_of(1, (GateType.H, [0]))
    c.gates.append(Gate(kind, [0], parameters=parameters))
    for run in (lambda: backend.execute(c, shots=10), lambda: backend._compile_to_native_gates(c)):
        with pytest.raises(ValueError, match=f"^{kind.value} gate needs the parameter 'angle'$"):
            run()
    assert cirq_ionq_host.requests == [] and backend.get_job_history() == []


def test_native_and_unsupported_gates_pass_through_in_order(backend, caplog):
    gpi = Gate(GateType.GPI, [0], parameters={"phi": 0.1})
    s = Gate(GateType.S, [1])
    source = UnifiedCircuit(2)
    source._metadata["kept"] = True
    source.gates.extend([gpi, Gate(GateType.X, [1]), s, Gate(GateType.SWAP, [0, 1])])
    compiled = backend._compile_to_native_gates(source)
    assert compiled.gates[0] is gpi and compiled.gates[2] is s and len(compiled.gates) == 4
    assert compiled.gates[1].gate_type is GateType.GPI and compiled.gates[3].gate_type is GateType.SWAP
    assert compiled.to_dict()["metadata"] == {} and len(source.gates) == 4
    assert [m for m in messages(caplog) if "natively" in m] == [
        "Gate GateType.S not natively supported, delegating to IonQ compiler",
        "Gate GateType.SWAP not natively supported, delegating to IonQ compiler"]


def test_symbolic_angles_stay_symbolic_and_bound_ones_compile(backend):
    source = circuit_of(1, (GateType.RZ, [0], {"angle": "theta"}))
    theta = source.parameters["theta"]
    compiled = backend._compile_to_native_gates(source)
    [rz] = compiled.gates
    assert rz.gate_type is GateType.RZ and rz.parameters["angle"] is theta
    assert compiled.parameters == {"theta": theta}
    bound = backend._compile_to_native_gates(source.bind_parameters({"theta": 1.0}))
    assert gates_of(bound) == [(GateType.GPI, [0], {"phi": 0.0}), (GateType.GPI, [0], {"phi": 0.5})]
    odd = UnifiedCircuit(1)
    odd.gates.append(Gate(GateType.RX, [0], parameters={"angle": None}))
    with pytest.raises(TypeError, match="must be a number or a Parameter"):
        backend._compile_to_native_gates(odd)


# ---------------------------------------------------------------- execution through cirq-ionq and the fake


def histogram_vector(histogram, n):
    out = np.zeros(2 ** n)
    for key, p in histogram.items():
        out[int(key)] = p
    return out


def expected_vector(circuit):
    """The original circuit's outcome probabilities, indexed as the service keys them (qubit 0 lowest)."""
    n = circuit.n_qubits
    state = cirq.final_state_vector(circuit.to_cirq(), qubit_order=cirq.LineQubit.range(n)[::-1],
                                    dtype=np.complex128)
    return np.abs(state) ** 2


NATIVE = {GateType.GPI, GateType.GPI2, GateType.MS}
NO_RULE = {GateType.S, GateType.T, GateType.SWAP, GateType.CCX, GateType.CSWAP}


def random_circuit(seed, kinds, n=3, depth=14):
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n)
    # every kind at least once, then at random
    order = list(rng.permutation(len(kinds))) + list(rng.integers(len(kinds), size=depth - len(kinds)))
    for kind in (kinds[i] for i in order):
        qubits = [int(q) for q in rng.choice(n, WIDTHS.get(kind.value, 1), replace=False)]
        if kind.value.startswith("R"):
            params = {"angle": float(rng.uniform(-4, 4))}
        elif kind in (GateType.GPI, GateType.GPI2):
            params = {"phi": float(rng.uniform(-4, 4))}
        elif kind is GateType.MS:
            params = {"phi0": float(rng.uniform(-4, 4)), "phi1": float(rng.uniform(-4, 4)), "theta": PI / 4}
        else:
            params = None
        c.add_gate(kind, qubits, parameters=params)
    return c


def expected_gateset(circuit, native):
    kinds = {g.gate_type for g in circuit.gates}
    if kinds & NATIVE:
        return "native"  # only the native gate set holds them
    return "qis" if not native or kinds & NO_RULE else "native"


def outcome_vector(result, n):
    """The result's probabilities indexed as the service keys them (qubit 0 lowest)."""
    out = np.zeros(2 ** n)
    for bits, p in result.probabilities.items():
        out[sum(int(b) << i for i, b in enumerate(bits))] = p
    return out


def assert_within_sampling_error(result, expected, shots):
    sigma = np.sqrt(expected * (1 - expected) / shots)
    assert np.all(np.abs(outcome_vector(result, int(np.log2(len(expected)))) - expected) <= 5 * sigma + 1 / shots)


STANDARD = [GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT,
            GateType.CZ]
EVERY = list(GateType)


@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("kinds, seed", [(STANDARD, 1), (STANDARD + sorted(NO_RULE, key=str), 2),
                                         (EVERY, 3), (EVERY, 4)], ids=["standard", "no-rule", "every-3", "every-4"])
def test_submitted_program_has_the_circuits_outcome_distribution(cirq_ionq_host, target, native, kinds, seed):
    backend = IonQHardwareBackend("test-key", target, use_native_gates=native)
    circuit = random_circuit(seed, kinds, n=5, depth=30)
    result = backend.execute(circuit, shots=2000)
    [job] = cirq_ionq_host.jobs.values()
    program = job.submission["input"]
    assert job.target == target and program["gateset"] == expected_gateset(circuit, native)
    expected = expected_vector(circuit)
    np.testing.assert_allclose(histogram_vector(simulate(program), 5), expected, atol=1e-9)
    assert sum(result.counts.values()) == 2000 and result.metadata["target"] == target
    assert_within_sampling_error(result, expected, 2000)


@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
@pytest.mark.parametrize("native", [True, False])
def test_bell_on_each_target(cirq_ionq_host, target, native):
    result = IonQHardwareBackend("test-key", target, use_native_gates=native).execute(bell(), shots=1000)
    assert set(result.counts) <= {"00", "11"}
    assert_within_sampling_error(result, np.array([0.5, 0, 0, 0.5]), 1000)
    assert result.metadata["estimated_cost_usd"] == pytest.approx(0.3 if target == "qpu.aria-1" else 0.0)


def test_gates_without_a_rule_delegate_the_whole_circuit(backend, cirq_ionq_host, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    circuit = circuit_of(3, (GateType.H, [0]), (GateType.CZ, [0, 1]), (GateType.T, [1]), (GateType.CCX, [0, 1, 2]))
    backend.execute(circuit, shots=10)
    program = cirq_ionq_host.submissions()[-1]["input"]
    assert program["gateset"] == "qis" and {g["gate"] for g in program["circuit"]} <= {"h", "cnot", "t", "ti"}
    log = messages(caplog)
    assert log.count("Gate GateType.T not natively supported, delegating to IonQ compiler") == 1
    assert "Submitting the circuit in IonQ's abstract gate set for the IonQ compiler" in log
    # a circuit that holds native gates itself cannot be delegated: everything is lowered
    circuit.add_gate(GateType.GPI, [2], parameters={"phi": 0.3})
    backend.execute(circuit, shots=10)
    assert {g["gate"] for g in cirq_ionq_host.submissions()[-1]["input"]["circuit"]} <= {"gpi", "gpi2", "ms"}


@pytest.mark.parametrize("native", [True, False])
@every_model_gate
def test_every_gate_kind_is_submitted_as_the_engine_runs_it(cirq_ionq_host, native, kind, targets, params):
    c = model_circuit(kind, targets, params)
    IonQHardwareBackend("test-key", use_native_gates=native).execute(c, shots=100)
    [job] = cirq_ionq_host.jobs.values()
    np.testing.assert_allclose(histogram_vector(simulate(job.submission["input"]), 3), engine_probabilities(c),
                               atol=1e-9)


@pytest.mark.parametrize("native", [True, False])
def test_a_gate_of_no_kind_is_refused_before_submission(cirq_ionq_host, native):
    odd = Gate(GateType.X, [0])
    odd.gate_type = "FOO"  # set after the record checked it
    circuit = bell()
    circuit.gates.append(odd)
    with pytest.raises(ValueError, match=r"^Gate 2 \(FOO\) cannot run on IonQHardwareBackend$"):
        IonQHardwareBackend("test-key", use_native_gates=native).execute(circuit)
    assert cirq_ionq_host.requests == []


def test_a_three_qubit_gate_with_too_few_qubits_is_refused(backend, cirq_ionq_host):
    circuit = bell()
    circuit.gates.append(Gate(GateType.CCX, [0, 1]))
    with pytest.raises(ValueError, match=r"^GateType.CCX needs 3 target qubits, got 2$"):
        backend.execute(circuit)
    assert cirq_ionq_host.requests == []


def test_end_to_end_result_and_log(backend, cirq_ionq_host, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    circuit = bell(3)
    before = circuit.to_dict()
    result = backend.execute(circuit, shots=500)
    assert isinstance(result, ExecutionResult) and circuit.to_dict() == before
    assert set(result.counts) <= {"000", "110"} and sum(result.counts.values()) == 500
    assert list(result.counts) == sorted(result.counts)
    assert result.probabilities == {k: v / 500 for k, v in result.counts.items()}
    assert all(type(v) is int for v in result.counts.values()) and result.total_shots == 500
    meta = result.metadata
    assert list(meta) == ["backend", "target", "job_id", "shots", "num_qubits", "use_native_gates",
                          "estimated_cost_usd", "queue_time_seconds"]
    assert meta["job_id"].startswith("simulator_") and meta["num_qubits"] == 3
    assert (meta["backend"], meta["shots"], meta["estimated_cost_usd"], meta["queue_time_seconds"]) == (
        "ionq", 500, 0.0, 0.0)
    assert backend.get_job_history() == []  # made-up ids of finished results are not jobs
    [submission] = cirq_ionq_host.submissions()
    assert submission["name"].startswith("korvid_") and abs(int(submission["name"][7:]) - time.time()) < 60
    log = messages(caplog)
    assert "Compiled to 7 native gates" in log
    assert "Circuit debug: 3 qubits, 9 operations" in log
    assert any(m.startswith("First 10 operations: [cirq_ionq.GPI2Gate(phi=0.25)") for m in log)
    assert "Submitting job to simulator (shots=500, estimated_cost=$0.0000)" in log
    assert any(m.startswith("Submitting circuit:\n0: ") for m in log)
    assert f"Job {meta['job_id']} completed successfully" in log


def test_bit_order_and_single_shot(backend):
    result = backend.execute(circuit_of(3, (GateType.X, [1])), shots=1)
    assert result.counts == {"010"} or result.counts == {"010": 1}
    assert result.probabilities == {"010": 1.0}


@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
@pytest.mark.parametrize("flipped, service_key, key", [([0], "1", "100"), ([0, 1], "3", "110")])
def test_counts_key_character_i_as_qubit_i(cirq_ionq_host, target, flipped, service_key, key):
    circuit = UnifiedCircuit(3)
    for qubit in flipped:
        circuit.add_gate(GateType.X, [qubit])
    result = IonQHardwareBackend("test-key", target).execute(circuit, shots=10)
    # the service keys its histogram by the outcome as an integer with qubit 0 the lowest bit
    [job] = cirq_ionq_host.jobs.values()
    assert simulate(job.submission["input"]) == {service_key: 1.0}
    assert result.counts == {key: 10} and result.probabilities == {key: 1.0}


def test_wide_circuits_are_not_logged_whole(backend, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    backend.execute(circuit_of(5, (GateType.X, [4])), shots=10)
    assert not any(m.startswith("Submitting circuit:") for m in messages(caplog))


def test_parameters_are_bound_into_a_copy(backend):
    circuit = circuit_of(2, (GateType.RX, [0], {"angle": "a"}), (GateType.RY, [1], {"angle": "b"}))
    result = backend.execute(circuit, shots=50, parameters={"a": PI, "b": PI, "unknown": 1.0})
    assert result.counts == {"11": 50}
    assert circuit.parameters["a"].is_symbolic and circuit.parameters["a"].value is None


@pytest.mark.parametrize("parameters", [None, {}])
def test_unbound_parameters_are_refused_before_submission(backend, cirq_ionq_host, caplog, parameters):
    circuit = circuit_of(1, (GateType.RX, [0], {"angle": "theta"}))
    with pytest.raises(ValueError) as info:
        backend.execute(circuit, parameters=parameters)
    assert str(info.value) == "Unbound symbolic parameters in circuit: [(0, <GateType.RX: 'RX'>, 'angle', 'theta')]"
    assert cirq_ionq_host.requests == [] and str(info.value) in messages(caplog)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf, np.float32("nan")])
def test_non_finite_parameters_are_refused(backend, cirq_ionq_host, caplog, bad):
    circuit = UnifiedCircuit(1)
    circuit.gates.append(Gate(GateType.RX, [0], parameters={"angle": bad}))
    with pytest.raises(ValueError, match=r"^Invalid parameters \(NaN/Inf\) detected in circuit: \[\(0, <GateType.RX"):
        backend.execute(circuit)
    assert cirq_ionq_host.requests == []


def test_non_finite_values_bound_through_parameters_are_refused(backend, cirq_ionq_host, caplog):
    circuit = circuit_of(1, *[(GateType.RZ, [0], {"angle": f"t{i}"}) for i in range(7)])
    with pytest.raises(ValueError) as info:
        backend.execute(circuit, parameters={f"t{i}": math.nan for i in range(7)})
    text = str(info.value)
    assert text.startswith("Invalid parameters (NaN/Inf) detected in circuit: [(0, <GateType.RZ: 'RZ'>, 'angle', nan)")
    assert text.count("nan") == 5  # at most five entries are listed
    assert cirq_ionq_host.requests == [] and text in messages(caplog)


def test_submission_failure_becomes_a_runtime_error_without_the_key(cirq_ionq_host, caplog):
    backend = IonQHardwareBackend("sk-wrong-key-123", poll_interval=0.01)
    with pytest.raises(RuntimeError, match="^Failed to execute on IonQ: ") as info:
        backend.execute(bell())
    assert "Not authorized" in str(info.value) and "sk-wrong-key-123" not in str(info.value)
    assert any(m.startswith("Job submission/execution failed: ") for m in messages(caplog))
    assert "sk-wrong-key-123" not in caplog.text


class Hooked(IonQHardwareBackend):
    """Lets a test give the Cirq circuit the conversion returns."""

    make = None

    def _unified_to_cirq(self, circuit):
        return self.make(super()._unified_to_cirq(circuit))


def test_existing_measurement_is_kept_and_other_keys_fail_in_the_result(cirq_ionq_host, caplog):
    backend = Hooked("test-key")
    backend.make = lambda c: c + cirq.Circuit(cirq.measure(cirq.LineQubit(0), key="result"))
    assert backend.execute(bell(), shots=20).metadata["num_qubits"] == 2
    assert len(cirq_ionq_host.submissions()[-1]["metadata"]) == 2  # one measurement and the shots
    backend.make = lambda c: c + cirq.Circuit(cirq.measure(*sorted(c.all_qubits()), key="other"))
    with pytest.raises(KeyError):
        backend.execute(bell(), shots=20)
    assert any(m.startswith("Failed to process results: ") for m in messages(caplog))


def test_circuit_with_only_a_measurement_is_still_submitted(cirq_ionq_host, caplog):
    backend = Hooked("test-key")
    backend.make = lambda c: cirq.Circuit(cirq.measure(cirq.LineQubit(0), key="result"))
    assert backend.execute(UnifiedCircuit(1), shots=5).counts == {"0": 5}
    assert messages(caplog).count("Circuit has no non-measurement operations!") == 1


# ---------------------------------------------------------------- waiting for a job


def test_job_is_polled_until_completed(job_backend, cirq_ionq_host, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    cirq_ionq_host.plan(statuses=["submitted", "running", "COMPLETED", "Completed", "completed"])
    result = job_backend.execute(bell(), shots=40)
    job_id = result.metadata["job_id"]
    assert job_id == "job-0001" and job_backend.get_job_history() == [job_id]
    assert cirq_ionq_host.count("GET", job_id) == 6  # status texts are compared exactly
    assert result.metadata["queue_time_seconds"] > 0 and set(result.counts) <= {"00", "11"}
    log = messages(caplog)
    assert f"Job submitted: {job_id}" in log
    assert sum(1 for m in log if m.startswith(f"Job {job_id} status: ")) == 4
    first = next(m for m in log if m.startswith(f"Job {job_id} status: "))
    assert re.fullmatch(rf"Job {job_id} status: running \(elapsed=\d+\.\ds\)", first)


@pytest.mark.parametrize("status", ["failed", "canceled", "cancelled"])
def test_failed_or_canceled_job_ends_at_once(job_backend, cirq_ionq_host, caplog, status):
    job_backend.timeout = 60
    cirq_ionq_host.plan(statuses=["running", "running", status])
    with pytest.raises(RuntimeError) as info:
        job_backend.execute(bell())
    assert str(info.value) == f"Failed to execute on IonQ: Job job-0001 {status}"
    assert cirq_ionq_host.count("GET") == 3
    assert f"Job submission/execution failed: Job job-0001 {status}" in messages(caplog)


def test_job_that_never_finishes_times_out(job_backend, cirq_ionq_host, caplog):
    job_backend.timeout = 0
    cirq_ionq_host.plan(statuses=["running"])
    with pytest.raises(RuntimeError) as info:
        job_backend.execute(bell())
    assert str(info.value) == ("Failed to execute on IonQ: Job job-0001 did not complete within 0s. "
                               "Check status at cloud.ionq.com")
    assert isinstance(info.value.__cause__, TimeoutError)
    assert job_backend.get_job_history() == ["job-0001"] and cirq_ionq_host.count("DELETE") == 0


def test_failing_status_reads_are_retried(job_backend, cirq_ionq_host, caplog):
    cirq_ionq_host.plan(statuses=["running", "running", "completed"], replies={1: Reply(status=404)})
    result = job_backend.execute(bell(), shots=10)
    assert result.metadata["job_id"] == "job-0001"
    assert any(m.startswith("Status check failed: Status code: 404") and m.endswith(", retrying...")
               for m in messages(caplog))


# ---------------------------------------------------------------- batches


def test_batch_runs_in_parallel_against_the_service(job_backend, cirq_ionq_host, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    cirq_ionq_host.latency = 0.02
    circuits = [circuit_of(2, (GateType.X, [i % 2])) for i in range(8)]
    results = job_backend.execute_batch(circuits, shots=10, max_workers=3)
    assert [r.counts for r in results] == [{"10": 10}, {"01": 10}] * 4
    assert 1 < cirq_ionq_host.peak_in_flight <= 3
    assert sorted(job_backend.get_job_history()) == sorted(r.metadata["job_id"] for r in results)
    assert len(set(job_backend.get_job_history())) == 8
    log = messages(caplog)
    assert "Executing 8 circuits in parallel on IonQ (max_workers=3, target=simulator)" in log
    assert "Batch execution completed: 8 circuits executed successfully" in log
    done = [m for m in log if re.fullmatch(r"Circuit [1-8]/8 completed \(circuit_id=[0-7], job_id=job-\d{4}\)", m)]
    assert len(done) == 8


class Staggered(IonQHardwareBackend):
    """Later circuits finish first; one index may fail after the others have started."""

    fail_at = None

    def execute(self, circuit, shots=1000, parameters=None):
        index = circuit.n_qubits - 1
        time.sleep(0.05 * (4 - index))
        if index == self.fail_at:
            raise ValueError(f"circuit {index} broke")
        self.finished.append(index)
        return super().execute(circuit, shots, parameters)


@pytest.fixture
def staggered(cirq_ionq_host):
    backend = Staggered("test-key")
    backend.finished = []
    return backend


def test_parallel_results_keep_input_order(staggered, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    circuits = [UnifiedCircuit(n) for n in range(1, 5)]
    results = staggered.execute_batch(circuits, shots=5)
    assert [r.metadata["num_qubits"] for r in results] == [1, 2, 3, 4]
    done = [m for m in messages(caplog) if m.startswith("Circuit ") and " completed (" in m]
    assert [m.split(" ")[1] for m in done] == ["1/4", "2/4", "3/4", "4/4"]
    assert [m.split("circuit_id=")[1].split(",")[0] for m in done] == ["3", "2", "1", "0"]


def test_parallel_member_failure_waits_for_the_others(staggered, caplog):
    staggered.fail_at = 2
    with pytest.raises(RuntimeError) as info:
        staggered.execute_batch([UnifiedCircuit(n) for n in range(1, 5)], shots=5)
    assert str(info.value) == "Failed to execute circuit 2/4: circuit 2 broke"
    assert isinstance(info.value.__cause__, ValueError)
    assert sorted(staggered.finished) == [0, 1, 3]  # all other members ran to their end
    [record] = [r for r in caplog.records if r.getMessage() == "Circuit 2 failed: circuit 2 broke"]
    assert record.levelno == logging.ERROR and record.exc_info is not None


def test_sequential_paths(backend, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    assert len(backend.execute_batch([bell()], shots=5)) == 1
    results = backend.execute_batch([bell(), bell()], shots=5, parameters=[None, {}], use_parallel=False)
    assert len(results) == 2
    assert backend.execute_batch([], use_parallel=False) == [] and backend.execute_batch([]) == []
    log = messages(caplog)
    for n in (1, 2, 0):
        assert (f"Executing {n} circuits sequentially on IonQ. Consider using parallel execution for better "
                "performance.") in log
    assert "Executing circuit 1/2" in log and "Executing circuit 2/2" in log


def test_batch_argument_checks(backend, cirq_ionq_host):
    with pytest.raises(ValueError, match=r"^Number of circuits \(2\) must match number of parameter sets \(1\)$"):
        backend.execute_batch([bell(), bell()], parameters=[None])
    for bad in [dict(circuits=(bell(),)), dict(circuits=[bell()], parameters={}), dict(circuits=[bell()], max_workers="2")]:
        with pytest.raises(TypeError):
            backend.execute_batch(**bad)
    assert cirq_ionq_host.requests == []


def test_closed_backend_fails_a_parallel_batch(backend):
    backend.close()
    with pytest.raises(RuntimeError, match=r"^Failed to execute circuit \d/2: IonQHardwareBackend not initialized$"):
        backend.execute_batch([bell(), bell()])


# ---------------------------------------------------------------- the async road


def test_execute_circuit_runs_a_circuit_model_circuit_end_to_end(backend):
    circuit = circuit_of(2, (GateType.RY, [0], {"angle": "t"}), (GateType.CNOT, [0, 1]))
    result = asyncio.run(backend.execute_circuit(circuit, shots=64, parameters={"t": PI}))
    assert result.counts == {"11": 64}


@pytest.mark.parametrize("timeout", [2, 30])
def test_the_sdks_retries_keep_within_the_backends_time_out(cirq_ionq_host, retry_pauses, timeout):
    cirq_ionq_host.unavailable = True  # every request answered 503
    backend = IonQHardwareBackend(cirq_ionq_host.api_key, timeout=timeout)
    with pytest.raises(RuntimeError, match="Reached maximum number of retries"):
        backend.execute(bell(), shots=10)
    assert timeout / 4 < sum(retry_pauses) < timeout


def test_only_the_hardware_backend_compiles_to_native_gates(backend):
    # the index's row: the backend compiles; the converter and the compiler's passes give the gates back
    from korvid.compiler.lorravane import decompose_to_native_gates
    from korvid.compiler.morrowan import compile_circuit
    from korvid.core.circuit_converters import IonQNativeConverter

    c = UnifiedCircuit(2).add_gate(GateType.H, [0]).add_gate(GateType.CNOT, [0, 1]).add_gate(GateType.CZ, [0, 1])
    native = {GateType.GPI, GateType.GPI2, GateType.MS}
    compiled = backend._compile_to_native_gates(c)
    assert {g.gate_type for g in compiled.gates} == native
    # equal up to a global phase, as Cirq's unitaries of the two circuits say
    overlap = np.trace(cirq.unitary(c.to_cirq()).conj().T @ cirq.unitary(compiled.to_cirq())) / 4
    assert abs(overlap) == pytest.approx(1.0, abs=1e-12)
    kinds = [GateType.H, GateType.CNOT, GateType.CZ]
    assert IonQNativeConverter().to_ionq_native(c) is c
    assert [g.gate_type for g in decompose_to_native_gates(c, native).gates] == kinds
    assert [g.gate_type for g in compile_circuit(c, native_gates=native).compiled_circuit.gates] == kinds
