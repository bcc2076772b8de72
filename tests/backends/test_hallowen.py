import asyncio
import os

import cirq
import numpy as np
import pytest
import qsimcirq

from korvid.backends.brisgane import QuantumBackend, QuantumCircuit, QuantumGate
from korvid.backends.brisgane import GateType as IGate
from korvid.backends.hallowen import QsimBackend, create_hallowen
from korvid.core.ambrelith import Gate, GateType, UnifiedCircuit
from support.backend_contract import SimulatorContract
from support.helpers import circuit, run_fresh

LOGGER = "korvid.backends.hallowen"


@pytest.fixture
def backend():
    return QsimBackend()


def with_extra(ops_after):
    """A backend whose conversion appends the given operations (on line qubits) to the circuit's own."""

    class Extra(QsimBackend):
        def _unified_to_cirq(self, circuit):
            converted = super()._unified_to_cirq(circuit)
            for moment in ops_after:
                converted.append(moment, strategy=cirq.InsertStrategy.NEW_THEN_INLINE)
            return converted

    return Extra()


q = cirq.LineQubit.range(3)


# ---------------------------------------------------------------- construction


CORES = os.cpu_count()


@pytest.mark.parametrize("threads, cpu_threads, shown", [(None, CORES, "auto"), (0, CORES, "auto"), (4, 4, "4"),
                                                        (2.7, 2, "2")])
def test_cpu_construction(threads, cpu_threads, shown, log_lines):
    lines = log_lines(LOGGER)
    b = QsimBackend(num_threads=threads, verbosity=1)
    assert b.qsim_options.cpu_threads == cpu_threads and b.qsim_options.verbosity == 1
    assert isinstance(b.simulator, qsimcirq.QSimSimulator) and b._initialized and b.is_available()
    assert (b.use_gpu, b.verbosity) == (False, 1)
    assert lines() == [f"qsim CPU simulator initialized (threads={shown})"]
    assert isinstance(b, QuantumBackend)


def test_gpu_request_falls_back_to_cpu(log_lines):
    # the installed qsimcirq builds no GPU simulator here
    lines = log_lines(LOGGER)
    b = QsimBackend(use_gpu=1)
    (warning,) = lines("WARNING")
    assert warning == ("GPU initialization failed: the qsim GPU simulator is not available in this qsimcirq build, "
                       "falling back to CPU")
    assert lines("INFO") == []
    assert b.use_gpu is False and isinstance(b.simulator, qsimcirq.QSimSimulator) and b._initialized
    assert b.execute(circuit(1, ("X", [0])), 3).counts == {"1": 3}


def test_gpu_simulator_when_it_can_be_built(monkeypatch, log_lines):
    made = []

    class Simulator:
        def __init__(self, qsim_options):
            made.append(qsim_options.use_gpu)

    monkeypatch.setattr(qsimcirq, "QSimSimulator", Simulator)
    monkeypatch.setattr(qsimcirq, "qsim_gpu", object(), raising=False)  # as a GPU build has it
    lines = log_lines(LOGGER)
    b = QsimBackend(use_gpu=True)
    assert made == [True] and b.use_gpu is True
    assert lines() == ["qsim GPU simulator initialized"]
    assert b.get_capabilities().max_qubits == 30


def test_factory_and_argument_kinds():
    b = create_hallowen()
    assert (b.num_threads, b.use_gpu, b.verbosity) == (None, False, 0)
    assert create_hallowen(num_threads=3).num_threads == 3
    for kwargs in ({"num_threads": "2"}, {"verbosity": "loud"}):
        with pytest.raises(TypeError):
            QsimBackend(**kwargs)
    with pytest.raises(ValueError, match="num_threads"):
        QsimBackend(num_threads=-1)


def test_module_loads_without_cirq():
    code = ("from korvid.backends import hallowen\n"
            "print(hallowen.HAS_QSIM)\n"
            "try:\n    hallowen.QsimBackend()\n"
            "except ImportError as e:\n    print(e)\n")
    assert run_fresh(code, without="cirq").stdout.splitlines() == ["False", "qsim is required for QsimBackend. Install with: pip install qsimcirq"]


# ---------------------------------------------------------------- capabilities and the abstract interface


class TestSimulatorContract(SimulatorContract):
    make, label, max_qubits, amplitude_bytes = QsimBackend, "QsimBackend", 30, 8

    def metadata(self, shots, n_qubits):
        return [("backend", "qsim"), ("shots", shots), ("num_qubits", n_qubits), ("num_threads", None),
                ("use_gpu", False)]

    @pytest.fixture
    def wide(self, backend):
        backend.simulator = NoSimulator()
        return backend


def test_backend_info_and_the_toffoli_gate(backend):
    info = backend.get_backend_info()
    assert list(info) == ["provider", "sdk", "version", "backend_type", "num_threads", "use_gpu"]
    assert info["version"] == qsimcirq.__version__
    toffoli = QuantumCircuit(3, [QuantumGate(IGate.PAULI_X, [0]), QuantumGate(IGate.PAULI_X, [1]),
                                 QuantumGate(IGate.TOFFOLI, [0, 1, 2])])
    assert asyncio.run(backend.execute_circuit(toffoli, shots=5)).counts == {"111": 5}


def test_a_symbol_the_circuit_never_registered_is_refused(backend):
    raw = UnifiedCircuit(1)
    raw.gates.append(Gate(GateType.RZ, [0], parameters={"angle": "alpha"}))
    with pytest.raises(ValueError, match="'alpha'"):
        backend.get_state_vector(raw)


@pytest.mark.parametrize("parameters", [{"theta": 3.14159}, None, {}, {"angle": None}])
def test_a_rotation_without_its_angle_is_refused_before_anything_runs(backend, parameters, monkeypatch):
    c = circuit(1, Gate(GateType.RY, [0], parameters=parameters))  # add_gate itself refuses an angle of None
    ran = []
    monkeypatch.setattr(backend.simulator, "run", lambda *a, **k: ran.append(a))
    for call in (lambda: backend.execute(c, 100), lambda: backend.get_state_vector(c),
                 lambda: backend.compute_expectation(c, "Z")):
        with pytest.raises(ValueError, match="^RY gate needs the parameter 'angle'$"):
            call()
    assert ran == []


@pytest.mark.parametrize("shots", [0, -5])
def test_shots_below_one_are_refused_in_lightnings_words(backend, log_lines, capsys, shots):
    backend.simulator = NoSimulator()
    lines = log_lines(LOGGER)
    with pytest.raises(ValueError, match=rf"^shots must be a positive number of samples, got {shots}$"):
        backend.execute(circuit(1, ("H", [0])), shots=shots)
    assert lines("ERROR") == [] and capsys.readouterr() == ("", "")


def test_conversion_hook_is_the_circuit_models_own(backend):
    c = circuit(2, ("H", [0]), ("CNOT", [0, 1]))
    assert backend._unified_to_cirq(c) == c.to_cirq()


# ---------------------------------------------------------------- execution


def test_a_circuit_that_measures_itself_is_sampled_as_it_is(log_lines):
    b = with_extra([cirq.measure(q[2], q[0], key="result")])
    r = b.execute(circuit(3, ("X", [2])), shots=20)
    assert r.counts == {"10": 20} and r.samples.shape == (20, 2)
    other = with_extra([cirq.measure(q[0], key="m")])
    lines = log_lines(LOGGER)
    with pytest.raises(KeyError) as err:
        other.execute(circuit(3, ("X", [2])), shots=5)
    assert lines("ERROR") == [f"qsim execution failed: {err.value}"]


# ---------------------------------------------------------------- state vector and expectation values


def test_state_vector_drops_measurement_moments():
    b = with_extra([cirq.Moment([cirq.measure(q[0], key="result"), cirq.X(q[1])])])
    # the X sharing the measurement's moment goes with it
    assert np.allclose(b.get_state_vector(circuit(2, ("X", [0]))), [0, 0, 1, 0])


@pytest.mark.parametrize("n, gates, expected", [
    (1, [("X", [0]), ("X", [0])], 1.0),
    (1, [("X", [0])], -1.0),
    (3, [("X", [1]), ("X", [2])], 1.0),
    (3, [("X", [0]), ("H", [2])], -1.0),
    (2, [("RY", [0], {"angle": np.pi / 3})], 0.5),
])
def test_z_expectation(backend, n, gates, expected):
    value = backend.compute_expectation(circuit(n, *gates), "Z")
    assert isinstance(value, float) and value == pytest.approx(expected, abs=1e-6)


def test_z_expectation_needs_no_dense_operator(backend):
    # a dense Z on 24 qubits would hold 2**48 entries
    c = circuit(24, ("RY", [0], {"angle": 2 * np.pi / 3}), ("H", [23]))
    assert backend.compute_expectation(c, "Z") == pytest.approx(-0.5, abs=1e-5)


@pytest.mark.parametrize("observable", ["X", "z", cirq.Z(q[0]), 1])
def test_other_observables_are_not_supported(backend, observable):
    with pytest.raises(NotImplementedError, match=f"^Observable type {type(observable)} not yet supported$"):
        backend.compute_expectation(circuit(1, ("H", [0])), observable)


@pytest.mark.parametrize("n, amplitudes", [(2, "4"), (70, "2**70")])
def test_state_of_the_wrong_length_is_a_value_error(n, amplitudes):
    class Narrow(QsimBackend):
        def _unified_to_cirq(self, circuit):
            return cirq.Circuit(cirq.X(q[0]))

    message = f"^shape mismatch: Z on {n} qubits acts on {amplitudes} amplitudes, the state has 2$"
    with pytest.raises(ValueError, match=message.replace("*", r"\*")):
        Narrow().compute_expectation(UnifiedCircuit(n), "Z")


def test_closed_backend(backend, log_lines):
    lines = log_lines(LOGGER)
    backend.close()
    backend.close()
    assert lines() == ["qsim backend closed"] * 2 and not backend.is_available()
    for op in (backend.execute, backend.get_state_vector, lambda c: backend.compute_expectation(c, "Z")):
        with pytest.raises(RuntimeError, match="^QsimBackend not initialized$"):
            op(UnifiedCircuit(1))


# ---------------------------------------------------------------- states this machine cannot hold

class NoSimulator:
    def run(self, *args, **kwargs):
        raise AssertionError("qsim was asked to run")

    simulate = run


def test_the_width_qsim_is_asked_for_is_the_converted_circuits(backend):
    # the state spans the qubits of the Cirq circuit the conversion hands over, not n_qubits as declared
    class Narrow(QsimBackend):
        def _unified_to_cirq(self, circuit):
            return cirq.Circuit(cirq.X(q[0]))

    assert Narrow().execute(UnifiedCircuit(64), shots=3).counts == {"1": 3}
