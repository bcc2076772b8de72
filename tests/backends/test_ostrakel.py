import asyncio
import threading

import numpy as np
import pennylane as qml
import pytest

from korvid.backends import ostrakel
from korvid.backends.brisgane import QuantumBackend, QuantumCircuit, QuantumGate
from korvid.backends.brisgane import GateType as IGate
from korvid.backends.ostrakel import LightningBackend, create_ostrakel
from korvid.core.ambrelith import Gate, GateType, UnifiedCircuit
from support.backend_contract import SimulatorContract
from support.helpers import circuit, run_fresh

LOGGER = "korvid.backends.ostrakel"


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
    b = LightningBackend("lightning.qubit", 3.0, 10.0)
    assert (b.n_wires, b.default_shots) == (3, 10) and type(b.n_wires) is type(b.default_shots) is int
    for kwargs in ({"device": None}, {"wires": "2"}, {"shots": "many"}, {"wires": 3.9}, {"shots": 10.5}):
        with pytest.raises(TypeError):
            LightningBackend(**kwargs)


def test_module_loads_without_pennylane():
    out = run_fresh((
        "from korvid.backends import ostrakel\n"
        "print(ostrakel.HAS_PENNYLANE)\n"
        "try:\n    ostrakel.LightningBackend()\n"
        "except ImportError as e:\n    print(e)\n"), without="pennylane").stdout
    assert out.splitlines() == [
        "False",
        "PennyLane is required for LightningBackend. Install with: pip install pennylane pennylane-lightning"]


# ---------------------------------------------------------------- capabilities and the abstract interface


class HookedBackend(LightningBackend):
    def _create_device(self, n_qubits, shots=None):
        raise AssertionError("the library was asked for a device")


class TestSimulatorContract(SimulatorContract):
    make, label, max_qubits, amplitude_bytes = LightningBackend, "LightningBackend", 25, 16

    def metadata(self, shots, n_qubits):
        return [("backend", "lightning"), ("device", "lightning.qubit"), ("shots", shots),
                ("num_qubits", n_qubits), ("gpu_used", False)]

    @pytest.fixture(params=[LightningBackend, HookedBackend])
    def wide(self, request, monkeypatch):
        def no_device(*args, **kwargs):
            raise AssertionError("the library was asked for a device")

        monkeypatch.setattr(qml, "device", no_device)
        return request.param()


def test_backend_info(backend):
    info = backend.get_backend_info()
    assert list(info) == ["provider", "sdk", "device", "version", "backend_type", "gpu_used"]
    assert info["version"] == qml.__version__ and info["backend_type"] == "simulator"


# ---------------------------------------------------------------- conversion


def test_native_and_three_qubit_gates_convert_to_their_pennylane_operations(backend, log_lines):
    lines = log_lines(LOGGER)
    c = circuit(3, ("GPI", [1], {"phi": 0.1}), ("MS", [2, 0], {"phi0": 0.2, "phi1": 0.3, "theta": 0.4}), ("CCX", [2, 0, 1]),
                ("CSWAP", [1, 2, 0]))
    gpi, ms, ccx, cswap = backend._unified_to_pennylane(c)
    assert [type(op) for op in (gpi, ms, ccx, cswap)] == [qml.QubitUnitary, qml.QubitUnitary, qml.Toffoli, qml.CSWAP]
    assert [list(op.wires) for op in (gpi, ms, ccx, cswap)] == [[1], [2, 0], [2, 0, 1], [1, 2, 0]]
    np.testing.assert_allclose(gpi.matrix(), [[0, np.exp(-0.1j)], [np.exp(0.1j), 0]], atol=1e-15)
    assert lines("WARNING") == []


def test_a_gate_pennylane_cannot_take_is_refused_after_its_warning(backend, log_lines):
    odd = Gate(GateType.X, [0])
    odd.gate_type = "FOO"
    c = circuit(2, ("H", [0]), ("CNOT", [0, 1]))
    c.gates.append(odd)
    lines = log_lines(LOGGER)
    with pytest.raises(ValueError, match=r"^Gate 2 \(FOO\) cannot run on LightningBackend$"):
        backend._unified_to_pennylane(c)
    assert lines("WARNING") == ["Gate type FOO not supported in PennyLane conversion"]


def test_conversion_of_wires_and_parameters(backend):
    c = circuit(3, ("CNOT", [2, 0]), ("RX", [1], {"angle": 0.5}), ("RZ", [0], {"a": 0.25, "b": 9.0}), ("SWAP", [0, 2]))
    cnot, rx, rz, swap = backend._unified_to_pennylane(c)
    assert list(cnot.wires) == [2, 0]
    assert list(rx.wires) == [1] and rx.parameters == [0.5]
    assert rz.parameters == [0.25]
    assert list(swap.wires) == [0, 2]
    assert backend._unified_to_pennylane(UnifiedCircuit(2)) == []


def test_a_rotation_takes_its_first_parameter_value_whatever_its_name(backend):
    assert backend.execute(circuit(1, ("RY", [0], {"theta": np.pi})), 20).counts == {"1": 20}


def test_conversion_errors(backend, log_lines):
    # the engine's words, where PennyLane would complain of a missing positional argument
    with pytest.raises(ValueError, match=r"^RY gate needs the parameter 'angle'$"):
        backend._unified_to_pennylane(circuit(1, ("RY", [0], {})))
    # gates appended directly skip the circuit's range check, on either side of the register
    for q in (-1, 2, 3):
        c = UnifiedCircuit(2)
        c.gates.append(Gate(GateType.X, [q]))
        with pytest.raises(ValueError, match=rf"Qubit indices must be in range \[0, 2\), got {q}$"):
            backend._unified_to_pennylane(c)
        with pytest.raises(ValueError, match=rf"got {q}$"):
            backend.execute(c, 5)
    lines, odd_gates = log_lines(LOGGER), []
    for kind, targets, takes in [("H", [0, 1, 2], 1), ("CNOT", [0], 2), ("CSWAP", [0, 1], 3), ("RX", [0, 1], 1)]:
        odd = Gate(GateType[kind], list(range(takes)), parameters={"angle": 0.5} if kind == "RX" else None)
        odd.targets = targets
        odd_gates.append(odd)
        c = circuit(3, ("X", [2]))
        c.gates.append(odd)
        with pytest.raises(ValueError, match=rf"^Gate 1 \({kind}\) cannot run on LightningBackend: {kind} acts on "
                                             rf"{takes} qubit\(s\), got {len(targets)}$"):
            backend._unified_to_pennylane(c)
    assert lines("WARNING") == [f"Unsupported gate configuration: {odd}" for odd in odd_gates]
    # a run refuses the angle first; the conversion alone still never hands the device a NaN matrix
    with pytest.raises(ValueError, match=r"^Gate 1 \(MS\) has a matrix that is not finite: Lightning would sample "):
        backend._unified_to_pennylane(circuit(2, ("H", [0]), ("MS", [0, 1], {"phi0": np.nan, "phi1": 0, "theta": 1})))


# ---------------------------------------------------------------- execution


def test_one_qubit_samples(backend):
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


@pytest.mark.parametrize("shots", [0, -5])
def test_shots_below_one_are_refused_in_its_own_words(shots, log_lines, capsys):
    lines = log_lines(LOGGER)
    with pytest.raises(ValueError, match=rf"^shots must be a positive number of samples, got {shots}$"):
        HookedBackend().execute(circuit(1, ("H", [0])), shots=shots)
    assert lines("ERROR") == [] and capsys.readouterr() == ("", "")


@pytest.mark.parametrize("shots", [0, -1])
def test_a_default_of_no_shots_is_refused_when_the_backend_is_made(shots, log_lines):
    lines = log_lines(LOGGER)
    with pytest.raises(ValueError, match=rf"^shots must be a positive number of samples, got {shots}$"):
        LightningBackend(shots=shots)
    assert lines() == []  # refused before anything is set up


def test_failure_inside_the_run_is_logged_and_raised(log_lines):
    import pennylane as qml

    class OffTheDevice(LightningBackend):
        def _unified_to_pennylane(self, circuit):
            return [qml.PauliX(wires=5)]  # a wire the device does not have

    lines = log_lines(LOGGER)
    with pytest.raises(Exception) as err:
        OffTheDevice().execute(UnifiedCircuit(2).add_gate(GateType.X, [0]), shots=10)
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


# ---------------------------------------------------------------- state vector and expectation values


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
