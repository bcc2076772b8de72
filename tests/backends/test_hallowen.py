import asyncio
import os
import subprocess
import sys

import cirq
import numpy as np
import pytest
import qsimcirq

from korvid.backends.brisgane import BackendType, CircuitBuilder, QuantumBackend, QuantumCircuit, QuantumGate
from korvid.backends.brisgane import GateType as IGate
from korvid.backends.hallowen import QsimBackend, create_hallowen
from korvid.core.ambrelith import Gate, GateType, UnifiedCircuit
from tests.support.helpers import circuit

LOGGER = "korvid.backends.hallowen"
NATIVE = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"]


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
    assert warning.startswith("GPU initialization failed: ") and warning.endswith(", falling back to CPU")
    assert lines("INFO") == []
    assert b.use_gpu is False and isinstance(b.simulator, qsimcirq.QSimSimulator) and b._initialized
    assert b.execute(circuit(1, ("X", [0])), 3).counts == {"1": 3}


def test_gpu_simulator_when_it_can_be_built(monkeypatch, log_lines):
    made = []

    class Simulator:
        def __init__(self, qsim_options, use_gpu=False):
            made.append(use_gpu)

    monkeypatch.setattr(qsimcirq, "QSimSimulator", Simulator)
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
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    code = ("import sys; sys.modules['cirq'] = None\n"
            "from korvid.backends import hallowen\n"
            "print(hallowen.HAS_QSIM)\n"
            "try:\n    hallowen.QsimBackend()\n"
            "except ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == ["False", "qsim is required for QsimBackend. Install with: pip install qsimcirq"]


# ---------------------------------------------------------------- capabilities and the abstract interface


def test_capability_report_is_the_same_everywhere(backend):
    caps = backend.get_capabilities()
    assert caps.backend_type is BackendType.SIMULATOR and caps.max_qubits == 30
    assert caps.supported_gates == [GateType[g] for g in NATIVE] == caps.native_gate_set
    assert (caps.supports_batching, caps.supports_shots, caps.supports_state_vector,
            caps.supports_density_matrix) == (True, True, True, False)
    backend.close()
    assert backend.get_capabilities() == caps and backend.get_capabilities().supported_gates is not caps.supported_gates


def test_abstract_interface(backend):
    info = backend.get_backend_info()
    assert list(info) == ["provider", "sdk", "version", "backend_type", "num_threads", "use_gpu"]
    assert info["version"] == qsimcirq.__version__
    assert asyncio.run(backend.initialize()) is None
    ghz = CircuitBuilder(3).h(0).cnot(0, 1).cnot(1, 2).measure_all().build()
    r = asyncio.run(backend.execute_circuit(ghz, shots=300))
    assert set(r.counts) <= {"000", "111"} and r.total_shots == 300
    toffoli = QuantumCircuit(3, [QuantumGate(IGate.PAULI_X, [0]), QuantumGate(IGate.PAULI_X, [1]),
                                 QuantumGate(IGate.TOFFOLI, [0, 1, 2])])
    assert asyncio.run(backend.execute_circuit(toffoli, shots=5)).counts == {"111": 5}
    with pytest.raises(ValueError, match="Unsupported gate type: GateType.PHASE"):
        asyncio.run(backend.execute_circuit(QuantumCircuit(1, [QuantumGate(IGate.PHASE, [0], {"angle": 0.1})])))
    theta = circuit(1, ("RY", [0], {"angle": "theta"}))
    assert asyncio.run(backend.execute_circuit(theta, shots=10, parameters={"theta": np.pi})).counts == {"1": 10}


def test_conversion_hook_is_the_circuit_models_own(backend):
    c = circuit(2, ("H", [0]), ("CNOT", [0, 1]))
    assert backend._unified_to_cirq(c) == c.to_cirq()


# ---------------------------------------------------------------- execution


@pytest.mark.parametrize("c, shots, counts", [
    (UnifiedCircuit(3), 1000, {"000": 1000}),
    (circuit(2, ("X", [0])), 50, {"10": 50}),
    (circuit(2, ("X", [1])), 50, {"01": 50}),
    (circuit(2, ("H", [0]), ("CNOT", [0, 1])), 1, None),
    (circuit(1, ("X", [0]), ("X", [0]), ("X", [0])), 7, {"1": 7}),
])
def test_execute_counts_and_metadata(backend, c, shots, counts):
    r = backend.execute(c, shots=shots)
    if counts is not None:
        assert r.counts == counts
    assert sum(r.counts.values()) == shots == r.total_shots
    assert r.samples.shape == (shots, c.n_qubits)
    assert all(p == r.counts[k] / shots for k, p in r.probabilities.items())
    assert list(r.metadata.items()) == [("backend", "qsim"), ("shots", shots), ("num_qubits", c.n_qubits),
                                        ("num_threads", None), ("use_gpu", False)]


def test_execute_orders_outcomes(backend):
    r = backend.execute(circuit(2, ("H", [0]), ("H", [1])), shots=4000)
    assert list(r.counts) == sorted(r.counts) and set(r.counts) <= {"00", "01", "10", "11"}
    assert all(abs(p - 0.25) < 0.05 for p in r.probabilities.values())
    assert abs(sum(r.probabilities.values()) - 1.0) < 1e-12


def test_a_circuit_that_measures_itself_is_sampled_as_it_is(log_lines):
    b = with_extra([cirq.measure(q[2], q[0], key="result")])
    r = b.execute(circuit(3, ("X", [2])), shots=20)
    assert r.counts == {"10": 20} and r.samples.shape == (20, 2)
    other = with_extra([cirq.measure(q[0], key="m")])
    lines = log_lines(LOGGER)
    with pytest.raises(KeyError) as err:
        other.execute(circuit(3, ("X", [2])), shots=5)
    assert lines("ERROR") == [f"qsim execution failed: {err.value}"]


def test_symbolic_parameters_are_bound_or_refused(backend):
    c = circuit(2, ("RX", [0], {"angle": "theta"}), ("RY", [1], {"angle": "phi"}))
    assert backend.execute(c, shots=20, parameters={"theta": np.pi, "phi": np.pi, "other": 1}).counts == {"11": 20}
    assert c.parameters["theta"].is_symbolic
    with pytest.raises(ValueError, match="'theta'"):
        backend.execute(c, shots=5)
    with pytest.raises(ValueError, match="'phi'"):
        backend.compute_expectation(c, "Z", parameters={"theta": 0.0})
    raw = UnifiedCircuit(1)
    raw.gates.append(Gate(GateType.RZ, [0], parameters={"angle": "alpha"}))
    with pytest.raises(ValueError, match="'alpha'"):
        backend.get_state_vector(raw)


def test_negative_qubits_are_refused(backend):
    c = UnifiedCircuit(2)
    c.gates.append(Gate(GateType.X, [-1]))
    with pytest.raises(ValueError, match=r"range \[0, 2\)"):
        backend.execute(c, 10)


def test_execute_batch(backend):
    a, b2 = circuit(1, ("X", [0])), circuit(1, ("RX", [0], {"angle": "t"}))
    results = backend.execute_batch([a, b2], shots=10, parameters=[None, {"t": np.pi}])
    assert [r.counts for r in results] == [{"1": 10}, {"1": 10}]
    assert len(backend.execute_batch([a, a], shots=5, parameters=[{}])) == 1
    with pytest.raises(TypeError):
        backend.execute_batch((a,))
    backend.close()
    assert backend.execute_batch([]) == []
    with pytest.raises(RuntimeError, match="QsimBackend not initialized"):
        backend.execute_batch([a])


# ---------------------------------------------------------------- state vector and expectation values


def test_state_vector(backend):
    assert np.allclose(backend.get_state_vector(circuit(2, ("X", [0]))), [0, 0, 1, 0])
    bell = backend.get_state_vector(circuit(2, ("H", [0]), ("CNOT", [0, 1])))
    assert np.allclose(bell, np.array([1, 0, 0, 1]) / np.sqrt(2))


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


def test_state_of_the_wrong_length_is_a_value_error():
    class Narrow(QsimBackend):
        def _unified_to_cirq(self, circuit):
            return cirq.Circuit(cirq.X(q[0]))

    with pytest.raises(ValueError, match="shape mismatch"):
        Narrow().compute_expectation(UnifiedCircuit(2), "Z")


def test_closed_backend(backend, log_lines):
    lines = log_lines(LOGGER)
    backend.close()
    backend.close()
    assert lines() == ["qsim backend closed"] * 2 and not backend.is_available()
    for op in (backend.execute, backend.get_state_vector, lambda c: backend.compute_expectation(c, "Z")):
        with pytest.raises(RuntimeError, match="^QsimBackend not initialized$"):
            op(UnifiedCircuit(1))


# ---------------------------------------------------------------- states this machine cannot hold

PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
FIRST_TOO_WIDE = next(n for n in range(64) if 8 * 2 ** n > PHYSICAL)


class NoSimulator:
    def run(self, *args, **kwargs):
        raise AssertionError("qsim was asked to run")

    simulate = run


# qsim crashes the process on a width it cannot allocate, so it must never be asked for one.
@pytest.mark.parametrize("width, error, message", [
    (64, ValueError, rf"^A 64-qubit state needs 2\*\*64 amplitudes of 8 bytes, more than a 64-bit index can address "
                     rf"\(this machine has {PHYSICAL} bytes of physical memory\)$"),
    (40, MemoryError, rf"^A 40-qubit state needs 8796093022208 bytes \(2\*\*40 amplitudes of 8 bytes\), more than "
                      rf"this machine's {PHYSICAL} bytes of physical memory$"),
    (FIRST_TOO_WIDE, MemoryError, rf"^A {FIRST_TOO_WIDE}-qubit state needs {8 * 2 ** FIRST_TOO_WIDE} bytes "),
])
def test_states_the_machine_cannot_hold_are_refused_before_qsim_runs(backend, width, error, message):
    backend.simulator = NoSimulator()
    c = circuit(width, ("H", [0]))
    interface = QuantumCircuit(width, [QuantumGate(IGate.HADAMARD, [0])])
    for run in (lambda: backend.execute(c, shots=10), lambda: backend.get_state_vector(c),
                lambda: backend.compute_expectation(c, "Z"), lambda: backend.execute_batch([c]),
                lambda: asyncio.run(backend.execute_circuit(interface))):
        with pytest.raises(error, match=message):
            run()


def test_the_width_qsim_is_asked_for_is_the_converted_circuits(backend):
    # the state spans the qubits of the Cirq circuit the conversion hands over, not n_qubits as declared
    class Narrow(QsimBackend):
        def _unified_to_cirq(self, circuit):
            return cirq.Circuit(cirq.X(q[0]))

    assert Narrow().execute(UnifiedCircuit(64), shots=3).counts == {"1": 3}
