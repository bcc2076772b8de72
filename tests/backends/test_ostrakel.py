import asyncio
import os
import threading

import numpy as np
import pennylane as qml
import pytest

from korvid.backends import ostrakel
from korvid.backends.brisgane import (
    BackendType,
    CircuitBuilder,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
)
from korvid.backends.brisgane import GateType as IGate
from korvid.backends.ostrakel import LightningBackend, create_ostrakel
from korvid.core.ambrelith import Gate, GateType, UnifiedCircuit
from tests.support.helpers import circuit, run_without

LOGGER = "korvid.backends.ostrakel"
NATIVE = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"]


@pytest.fixture
def backend():
    return LightningBackend()


# ---------------------------------------------------------------- construction and the GPU probe


def test_default_construction(log_lines):
    lines = log_lines(LOGGER)
    b = LightningBackend()
    assert (b.device_name, b.n_wires, b.default_shots, b.dev) == ("lightning.qubit", None, 1000, None)
    assert b._gpu_available is False and b._initialized is True and b.is_available()
    assert lines() == ["LightningBackend initialized (device=lightning.qubit)"]
    assert isinstance(b, QuantumBackend)


@pytest.mark.parametrize("requested", ["auto", "lightning.gpu"])
def test_gpu_probe_uses_the_gpu_device_when_it_can_be_made(requested, monkeypatch, log_lines):
    real = qml.device
    probes = []

    def device(name, **kwargs):
        if name == "lightning.gpu":
            probes.append(kwargs)
            return object()
        return real(name, **kwargs)

    monkeypatch.setattr(qml, "device", device)
    lines = log_lines(LOGGER)
    b = LightningBackend(requested)
    assert probes == [{"wires": 2}]
    assert b.device_name == "lightning.gpu" and b._gpu_available is True
    assert lines("INFO") == ["Lightning GPU device available", "LightningBackend initialized (device=lightning.gpu)"]
    assert b.get_capabilities().max_qubits == 30
    assert b.get_backend_info()["gpu_used"] is True


def test_gpu_probe_falls_back_to_cpu(log_lines):
    # no GPU plugin is installed here, so the real probe fails
    lines = log_lines(LOGGER)
    b = create_ostrakel()
    assert b.device_name == "lightning.qubit" and b._gpu_available is False and b._initialized
    (warning,) = lines("WARNING")
    assert warning.startswith("GPU device unavailable (") and warning.endswith("), falling back to CPU")
    assert "lightning.gpu" in warning
    assert b.get_capabilities().max_qubits == 25
    assert b.execute(circuit(1, ("X", [0])), shots=5).counts == {"1": 5}


def test_factory_without_gpu_does_not_probe(log_lines):
    lines = log_lines(LOGGER)
    b = create_ostrakel(use_gpu=0)
    assert b.device_name == "lightning.qubit"
    assert lines() == ["LightningBackend initialized (device=lightning.qubit)"]


def test_constructor_checks_argument_kinds():
    b = LightningBackend("lightning.qubit", 3.9, 10.5)
    assert (b.n_wires, b.default_shots) == (3, 10)
    for kwargs in ({"device": None}, {"wires": "2"}, {"shots": "many"}):
        with pytest.raises(TypeError):
            LightningBackend(**kwargs)


def test_module_loads_without_pennylane():
    out = run_without("pennylane", (
        "from korvid.backends import ostrakel\n"
        "print(ostrakel.HAS_PENNYLANE)\n"
        "try:\n    ostrakel.LightningBackend()\n"
        "except ImportError as e:\n    print(e)\n"))
    assert out.splitlines() == [
        "False",
        "PennyLane is required for LightningBackend. Install with: pip install pennylane pennylane-lightning"]


# ---------------------------------------------------------------- capabilities and the abstract interface


def test_capability_report(backend):
    caps = backend.get_capabilities()
    assert caps.backend_type is BackendType.SIMULATOR and caps.max_qubits == 25
    assert caps.supported_gates == [GateType[g] for g in NATIVE] == caps.native_gate_set
    assert (caps.supports_batching, caps.supports_shots, caps.supports_state_vector,
            caps.supports_density_matrix) == (True, True, True, False)
    assert caps.supported_gates is not backend.get_capabilities().supported_gates


def test_abstract_interface(backend):
    info = backend.get_backend_info()
    assert list(info) == ["provider", "sdk", "device", "version", "backend_type", "gpu_used"]
    assert info["version"] == qml.__version__ and info["backend_type"] == "simulator"
    assert asyncio.run(backend.initialize()) is None
    bell = CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()
    result = asyncio.run(backend.execute_circuit(bell, shots=200))
    assert set(result.counts) <= {"00", "11"} and sum(result.counts.values()) == 200
    assert asyncio.run(backend.validate_circuit(circuit(2, ("H", [0]), ("CCX", [0, 1])))) is False
    assert asyncio.run(backend.validate_circuit(circuit(2, ("H", [0]), ("CNOT", [0, 1])))) is True
    theta = circuit(1, ("RX", [0], {"angle": "theta"}))
    assert asyncio.run(backend.execute_circuit(theta, shots=10, parameters={"theta": np.pi})).counts == {"1": 10}


@pytest.mark.parametrize("gate", [QuantumGate(IGate.PHASE, [0], {"angle": 0.1}), QuantumGate(IGate.TOFFOLI, [0, 1, 2])])
def test_interface_circuit_with_gates_the_backend_cannot_run_is_refused(backend, gate):
    with pytest.raises(ValueError, match="Unsupported gate type: GateType"):
        asyncio.run(backend.execute_circuit(QuantumCircuit(3, [gate])))


# ---------------------------------------------------------------- conversion


def test_conversion_skips_unmapped_gates(backend, log_lines):
    lines = log_lines(LOGGER)
    ops = backend._unified_to_pennylane(circuit(2, ("H", [0]), ("GPI", [1], {"phi": 0.1}), ("CNOT", [0, 1])))
    assert [type(op) for op in ops] == [qml.Hadamard, qml.CNOT]
    assert lines("WARNING") == ["Gate type GateType.GPI not supported in PennyLane conversion"]


def test_conversion_of_wires_and_parameters(backend):
    c = circuit(3, ("CNOT", [2, 0]), ("RX", [1], {"angle": 0.5}), ("RZ", [0], {"a": 0.25, "b": 9.0}), ("SWAP", [0, 2]))
    cnot, rx, rz, swap = backend._unified_to_pennylane(c)
    assert list(cnot.wires) == [2, 0]
    assert list(rx.wires) == [1] and rx.parameters == [0.5]
    assert rz.parameters == [0.25]
    assert list(swap.wires) == [0, 2]
    assert backend._unified_to_pennylane(UnifiedCircuit(2)) == []


def test_conversion_errors(backend, log_lines):
    with pytest.raises(TypeError):  # PennyLane's own refusal of a rotation without an angle
        backend._unified_to_pennylane(circuit(1, ("RY", [0], {})))
    # gates appended directly skip the circuit's range check
    c = UnifiedCircuit(2)
    c.gates.append(Gate(GateType.X, [-1]))
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        backend._unified_to_pennylane(c)
    odd = Gate(GateType.H, [0])
    odd.targets = [0, 1, 2]
    c = UnifiedCircuit(3)
    c.gates.append(odd)
    lines = log_lines(LOGGER)
    assert backend._unified_to_pennylane(c) == []
    assert lines("WARNING") == [f"Unsupported gate configuration: {odd}"]


def test_symbolic_parameters_are_bound_or_refused(backend):
    c = circuit(2, ("RX", [0], {"angle": "theta"}), ("RY", [1], {"angle": "phi"}))
    bound = backend.execute(c, shots=20, parameters={"theta": np.pi, "phi": np.pi, "unknown": 1.0})
    assert bound.counts == {"11": 20}
    assert c.parameters["theta"].is_symbolic  # the caller's circuit is untouched
    with pytest.raises(ValueError, match="'theta'"):
        backend.execute(c, shots=5)
    with pytest.raises(ValueError, match="'phi'"):
        backend.compute_expectation(c, "Z", parameters={"theta": 0.0})
    with pytest.raises(ValueError, match="'theta'"):
        backend.get_state_vector(c)


# ---------------------------------------------------------------- execution


@pytest.mark.parametrize("c, shots, counts", [
    (UnifiedCircuit(3), 1000, {"000": 1000}),
    (circuit(2, ("X", [0])), 50, {"10": 50}),
    (circuit(2, ("X", [1])), 50, {"01": 50}),
    (circuit(2, ("H", [0]), ("CNOT", [0, 1])), 1, None),
    (circuit(1, ("X", [0])), 7, {"1": 7}),
])
def test_execute_counts_and_shapes(backend, c, shots, counts):
    r = backend.execute(c, shots=shots)
    if counts is not None:
        assert r.counts == counts
    assert sum(r.counts.values()) == shots and r.total_shots == shots
    assert r.samples.shape == (shots, c.n_qubits)
    assert all(p == r.counts[k] / shots for k, p in r.probabilities.items())
    assert list(r.metadata.items()) == [("backend", "lightning"), ("device", "lightning.qubit"), ("shots", shots),
                                        ("num_qubits", c.n_qubits), ("gpu_used", False)]


def test_execute_orders_outcomes_and_agrees_with_samples(backend):
    r = backend.execute(circuit(2, ("H", [0]), ("H", [1])), shots=4000)
    assert list(r.counts) == sorted(r.counts) and set(r.counts) <= {"00", "01", "10", "11"}
    assert all(abs(p - 0.25) < 0.05 for p in r.probabilities.values())
    assert abs(sum(r.probabilities.values()) - 1.0) < 1e-12
    rows, n = np.unique(r.samples, axis=0, return_counts=True)
    assert {"".join(map(str, row)): int(k) for row, k in zip(rows, n)} == r.counts
    one = backend.execute(circuit(1, ("H", [0])), shots=300)
    assert one.samples.shape == (300, 1) and set(one.counts) <= {"0", "1"}


def test_reused_devices_follow_each_calls_shots_and_width(backend):
    for n, shots in [(2, 10), (2, 1000), (3, 1), (2, 3)]:
        r = backend.execute(circuit(n, ("X", [n - 1])), shots=shots)
        assert r.counts == {"0" * (n - 1) + "1": shots}


def test_threads_sharing_a_backend_do_not_share_a_device(backend):
    # a Lightning device reuses its state buffer: two runs on one device at once corrupt each other
    c = circuit(12, ("X", [0]), *[("H", [q]) for q in range(1, 12)], *[("H", [q]) for q in range(1, 12)])
    values = []

    def work():
        values.extend(backend.compute_expectation(c, "Z") for _ in range(60))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert values == [pytest.approx(-1.0, abs=1e-12)] * 480


def test_failure_inside_the_run_is_logged_and_raised(backend, log_lines):
    c = UnifiedCircuit(2)
    c.gates.append(Gate(GateType.X, [5]))  # a wire the device does not have
    lines = log_lines(LOGGER)
    with pytest.raises(Exception) as err:
        backend.execute(c, shots=10)
    assert lines("ERROR") == [f"Lightning execution failed: {err.value}"]


def test_subclass_hooks_are_used():
    made = []

    class Custom(LightningBackend):
        def _create_device(self, n_qubits, shots=None):
            made.append((n_qubits, shots))
            return qml.device("default.qubit", wires=n_qubits)

        def _unified_to_pennylane(self, circuit):
            return [qml.PauliX(wires=0)] + super()._unified_to_pennylane(circuit)

    b = Custom()
    assert b.execute(UnifiedCircuit(2), shots=30).counts == {"10": 30}
    assert b.compute_expectation(UnifiedCircuit(1), "Z") == -1.0
    assert made == [(2, 30), (1, None)]


def test_execute_batch(backend):
    a, b2 = circuit(1, ("X", [0])), circuit(1, ("RX", [0], {"angle": "t"}))
    results = backend.execute_batch([a, b2], shots=10, parameters=[None, {"t": np.pi}])
    assert [r.counts for r in results] == [{"1": 10}, {"1": 10}]
    assert len(backend.execute_batch([a, a], shots=5, parameters=[None])) == 1
    with pytest.raises(TypeError):
        backend.execute_batch((a,))
    backend.close()
    assert backend.execute_batch([]) == []
    with pytest.raises(RuntimeError, match="LightningBackend not initialized"):
        backend.execute_batch([a])


# ---------------------------------------------------------------- state vector and expectation values


def test_state_vector(backend):
    sv = backend.get_state_vector(circuit(2, ("X", [0])))
    assert np.allclose(sv, [0, 0, 1, 0])
    bell = backend.get_state_vector(circuit(2, ("H", [0]), ("CNOT", [0, 1])))
    assert np.allclose(bell, np.array([1, 0, 0, 1]) / np.sqrt(2))


@pytest.mark.parametrize("gates, observable, expected", [
    ([], "Z", 1.0),
    ([("X", [0])], "Z", -1.0),
    ([("X", [1])], "Z", 1.0),
    ([("H", [1])], qml.PauliX(1), 1.0),
    ([("RY", [0], {"angle": np.pi / 3})], "Z", 0.5),
])
def test_expectation_values(backend, gates, observable, expected):
    value = backend.compute_expectation(circuit(2, *gates), observable)
    assert isinstance(value, float) and value == pytest.approx(expected)


def test_expectation_of_text_other_than_z_fails_in_pennylane(backend):
    with pytest.raises(Exception):
        backend.compute_expectation(circuit(1, ("H", [0])), "X")


def test_close(backend, log_lines):
    lines = log_lines(LOGGER)
    backend.close()
    backend.close()
    assert lines() == ["Lightning backend closed"] * 2
    assert not backend.is_available() and backend.dev is None
    assert backend.get_capabilities().max_qubits == 25
    for op in (backend.execute, backend.get_state_vector):
        with pytest.raises(RuntimeError, match="^LightningBackend not initialized$"):
            op(UnifiedCircuit(1))
    assert backend.compute_expectation(circuit(1, ("X", [0])), "Z") == -1.0


# ---------------------------------------------------------------- states this machine cannot hold

PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
FIRST_TOO_WIDE = next(n for n in range(64) if 16 * 2 ** n > PHYSICAL)


class HookedBackend(LightningBackend):
    def _create_device(self, n_qubits, shots=None):
        raise AssertionError("the library was asked for a device")


# Lightning crashes the process on a width it cannot allocate, so it must never be asked for one.
@pytest.mark.parametrize("width, error, message", [
    (64, ValueError, rf"^A 64-qubit state needs 2\*\*64 amplitudes of 16 bytes, more than a 64-bit index can address "
                     rf"\(this machine has {PHYSICAL} bytes of physical memory\)$"),
    (40, MemoryError, rf"^A 40-qubit state needs 17592186044416 bytes \(2\*\*40 amplitudes of 16 bytes\), more than "
                      rf"this machine's {PHYSICAL} bytes of physical memory$"),
    (FIRST_TOO_WIDE, MemoryError, rf"^A {FIRST_TOO_WIDE}-qubit state needs {16 * 2 ** FIRST_TOO_WIDE} bytes "),
])
@pytest.mark.parametrize("make", [LightningBackend, HookedBackend])
def test_states_the_machine_cannot_hold_are_refused_before_any_device(make, width, error, message, monkeypatch):
    def no_device(*args, **kwargs):
        raise AssertionError("the library was asked for a device")

    monkeypatch.setattr(qml, "device", no_device)
    b = make()
    c = circuit(width, ("H", [0]))
    interface = QuantumCircuit(width, [QuantumGate(IGate.HADAMARD, [0])])
    for run in (lambda: b.execute(c, shots=10), lambda: b.get_state_vector(c), lambda: b.compute_expectation(c, "Z"),
                lambda: b.execute_batch([c]), lambda: asyncio.run(b.execute_circuit(interface))):
        with pytest.raises(error, match=message):
            run()
