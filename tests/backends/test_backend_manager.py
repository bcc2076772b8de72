import asyncio
import inspect

import cirq
import cirq_ionq
import numpy as np
import pytest
import qiskit

from korvid.backends import backend_manager
from korvid.backends.backend_manager import (
    BackendManager,
    MockExecutionResult,
    MockQuantumBackend,
    create_default_backend_manager,
)
from korvid.backends.brisgane import (
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
    create_ghz_state_circuit,
)
from korvid.backends.brisgane import GateType as IGate
from korvid.core.ambrelith import Gate, GateType, Parameter, UnifiedCircuit
from support.gate_kinds import (MODEL_GATES, assert_sampled, bitstring_probabilities, engine_probabilities,
                                engine_state, every_interface_gate, every_model_gate, interface_circuit,
                                model_circuit)
from support.helpers import circuit, run_fresh

SERVED = ["mock_ideal", "simulator", "qsim", "lightning"]

# ---------------------------------------------------------------- numpy references
# Amplitude index: qubit q is bit q, so in np.kron(A, B) A acts on the higher qubit.

I2 = np.eye(2)
H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def ry(t):
    return np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]])


def rx(t):
    return np.array([[np.cos(t / 2), -1j * np.sin(t / 2)], [-1j * np.sin(t / 2), np.cos(t / 2)]])


def basis(n, index=0):
    s = np.zeros(1 << n, complex)
    s[index] = 1
    return s


def cnot(n, control, target):
    """CNOT as a permutation of amplitude indices."""
    m = np.zeros((1 << n, 1 << n))
    for i in range(1 << n):
        m[i ^ (((i >> control) & 1) << target), i] = 1
    return m


BELL = cnot(2, 0, 1) @ np.kron(I2, H) @ basis(2)
GHZ3 = cnot(3, 1, 2) @ cnot(3, 0, 1) @ np.kron(np.kron(I2, I2), H) @ basis(3)
ROTATION = np.kron(ry(1.1), rx(0.4)) @ basis(2)  # RX(0.4) on qubit 0, RY(1.1) on qubit 1

CASES = {
    "bell": (circuit(2, ("H", [0]), ("CNOT", [0, 1])), CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build(), BELL),
    "ghz": (circuit(3, ("H", [0]), ("CNOT", [0, 1]), ("CNOT", [1, 2])), create_ghz_state_circuit(3), GHZ3),
    "rotation": (circuit(2, ("RX", [0], {"angle": 0.4}), ("RY", [1], {"angle": 1.1})),
                 CircuitBuilder(2).rx(0, 0.4).ry(1, 1.1).build(), ROTATION),
}


def index_of(bits):
    """Amplitude index of a bitstring whose character i is qubit i."""
    return int(bits[::-1], 2)


@pytest.fixture
def backend():
    return MockQuantumBackend()


# ---------------------------------------------------------------- results of known circuits


@pytest.mark.parametrize("form", ["unified", "interface"])
@pytest.mark.parametrize("name", list(CASES))
def test_known_circuits_match_numpy(backend, name, form):
    unified, interface, expected = CASES[name]
    shots = 20000
    np.random.seed(11)
    r = backend.execute(unified if form == "unified" else interface, shots=shots)
    assert isinstance(r, ExecutionResult) and isinstance(r, MockExecutionResult)
    np.testing.assert_allclose(r.state_vector(), expected, atol=1e-12)
    p = np.abs(expected) ** 2
    assert sum(r.counts.values()) == shots == r.total_shots
    for bits, count in r.counts.items():
        assert p[index_of(bits)] > 0
        sigma = np.sqrt(p[index_of(bits)] * (1 - p[index_of(bits)]) / shots)
        assert abs(count / shots - p[index_of(bits)]) < 5 * sigma + 1e-12
        assert r.probabilities[bits] == count / shots
    assert list(r.counts) == sorted(r.counts)
    # every row of the measurements is one of the counted outcomes, column q being qubit q
    rows = ["".join(map(str, row)) for row in r.measurements]
    assert {k: rows.count(k) for k in r.counts} == r.counts


def readme_ms(phi0, phi1, theta):
    """The README's MS matrix, written out: qubit 0 first, angles in radians."""
    c, s = np.cos(theta), np.sin(theta)
    return np.array([[c, 0, 0, -1j * np.exp(-1j * (phi0 + phi1)) * s],
                     [0, c, -1j * np.exp(-1j * (phi0 - phi1)) * s, 0],
                     [0, -1j * np.exp(1j * (phi0 - phi1)) * s, c, 0],
                     [-1j * np.exp(1j * (phi0 + phi1)) * s, 0, 0, c]])


@pytest.mark.parametrize("phi0, phi1, theta", [(0.0, 0.0, np.pi / 4), (0.3, 1.1, 0.7), (-2.0, 0.4, 0.25)])
def test_ms_is_the_readmes_matrix(backend, phi0, phi1, theta):
    columns = []
    for column in range(4):  # qubit 0 first: column 1 is |01>, qubit 1 set
        c = UnifiedCircuit(2)
        for q in (0, 1):
            if column >> (1 - q) & 1:
                c.add_gate(GateType.X, [q])
        c.add_gate(GateType.MS, [0, 1], parameters={"phi0": phi0, "phi1": phi1, "theta": theta})
        state = backend.execute(c, shots=1).state_vector()   # engine order: qubit q is bit q
        columns.append(state.reshape(2, 2).T.reshape(-1))
    np.testing.assert_allclose(np.array(columns).T, readme_ms(phi0, phi1, theta), atol=1e-12)
    # IonQ's own gate, in turns: the phases over 2π, θ over π (half of IonQ's angle in radians)
    ionq = cirq.unitary(cirq_ionq.MSGate(phi0=phi0 / (2 * np.pi), phi1=phi1 / (2 * np.pi), theta=theta / np.pi))
    np.testing.assert_allclose(readme_ms(phi0, phi1, theta), ionq, atol=1e-12)
    if theta == 0.25:  # IonQ's fully entangling angle read in radians: a weak rotation
        assert np.real(np.array(columns)[0, 0]) == pytest.approx(0.969, abs=5e-4)


def test_bit_order_of_counts_measurements_and_state(backend):
    r = backend.execute(circuit(3, ("X", [2])), shots=5)
    assert r.counts == {"001": 5}
    assert r.measurements.tolist() == [[0, 0, 1]] * 5 and r.measurements.dtype == np.int64
    np.testing.assert_array_equal(r.state_vector(), basis(3, 4))
    # what a framework reads: the mean of each bit over the shots
    assert r.measurements.mean(axis=0).tolist() == [0.0, 0.0, 1.0]


def test_the_two_circuit_forms_agree():
    kinds = [("H", "h", [0]), ("CNOT", "cnot", [0, 2]), ("RX", "rx", [1], 0.3), ("Y", "y", [2]), ("S", "s", [1]),
             ("T", "t", [0]), ("RZ", "rz", [2], -0.7), ("CZ", "cz", [1, 2]), ("RY", "ry", [0], 2.2),
             ("SWAP", "swap", [0, 1]), ("Z", "z", [0]), ("X", "x", [2])]
    unified = UnifiedCircuit(3)
    interface = QuantumCircuit(3)
    for model_kind, interface_kind, qubits, *angle in kinds:
        params = {"angle": angle[0]} if angle else None
        unified.add_gate(model_kind, qubits, parameters=params)
        interface.add_gate(QuantumGate(IGate(interface_kind), qubits, params))
    interface.add_gate(QuantumGate(IGate.MEASURE, [0]))
    backend = MockQuantumBackend()
    np.random.seed(5)
    a = backend.execute(unified, shots=500)
    np.random.seed(5)
    b = backend.execute(interface, shots=500)
    np.testing.assert_allclose(a.state_vector(), b.state_vector(), atol=1e-12)
    assert a.counts == b.counts
    np.testing.assert_array_equal(a.measurements, b.measurements)


def test_interface_only_kinds_run(backend):
    toffoli = CircuitBuilder(3).x(0).x(1).build()
    toffoli.add_gate(QuantumGate(IGate.TOFFOLI, [0, 1, 2]))
    assert backend.execute(toffoli, shots=4).counts == {"111": 4}
    phase = CircuitBuilder(1).h(0).build()
    phase.add_gate(QuantumGate(IGate.PHASE, [0], {"angle": 0.5}))
    np.testing.assert_allclose(backend.execute(phase, 1).state_vector(), [2 ** -0.5, np.exp(0.5j) * 2 ** -0.5])


@every_model_gate
def test_every_model_gate_kind_runs_as_the_engine_runs_it(backend, kind, targets, params):
    c = model_circuit(kind, targets, params)
    shots = 4000
    r = backend.execute(c, shots=shots)
    np.testing.assert_allclose(r.state_vector(), engine_state(c), atol=1e-12)
    assert_sampled(r.counts, bitstring_probabilities(engine_probabilities(c)), shots)


@every_interface_gate
def test_every_interface_gate_kind_runs_as_the_engine_runs_it(backend, kind, qubits, params):
    c = interface_circuit(kind, qubits, params)
    shots = 4000
    r = asyncio.run(backend.execute_circuit(c, shots=shots))
    np.testing.assert_allclose(r.state_vector(), engine_state(c), atol=1e-12)
    assert_sampled(r.counts, bitstring_probabilities(engine_probabilities(c)), shots)


@pytest.mark.parametrize("form", ["model", "interface", "interface after PHASE"])
def test_a_gate_of_no_kind_is_refused_naming_it_and_the_backend(backend, form):
    if form == "model":
        odd, c = Gate(GateType.X, [0]), circuit(2, ("H", [1]))
    else:
        first = QuantumGate(IGate.PHASE, [1], {"angle": 0.3}) if "PHASE" in form else QuantumGate(IGate.HADAMARD, [1])
        odd, c = QuantumGate(IGate.PAULI_X, [0]), QuantumCircuit(2, [first])
    odd.gate_type = "FOO"  # set after the record checked it
    c.gates.append(odd)
    with pytest.raises(ValueError, match=r"^Gate 1 \(FOO\) cannot run on MockQuantumBackend$"):
        backend.execute(c)


def test_result_record_and_state_vector(backend):
    r = backend.execute(circuit(2, ("X", [1])), shots=1)
    assert (r.counts, r.probabilities, r.total_shots) == ({"01": 1}, {"01": 1.0}, 1)
    assert r.measurements.tolist() == [[0, 1]]
    assert r.metadata == {"backend": "mock", "n_qubits": 2, "shots": 1, "noise_level": 0.0}
    state = r.state_vector()
    assert state.dtype == np.complex128 and state is r.state_vector()
    with pytest.raises(ValueError):  # read-only: one reader cannot change what the next one sees
        state[0] = 0
    assert r.most_common(1) == [("01", 1)]


def test_counts_pass_a_chi_squared_test_against_the_state(backend):
    from scipy.stats import chisquare
    c = circuit(3, ("RY", [0], {"angle": 0.7}), ("RX", [1], {"angle": 2.1}), ("CNOT", [0, 2]),
                ("RY", [2], {"angle": 0.4}))
    shots = 200_000
    np.random.seed(3)
    r = backend.execute(c, shots=shots)
    p = np.abs(r.state_vector()) ** 2
    observed = np.zeros(8)
    for bits, count in r.counts.items():
        observed[index_of(bits)] = count
    assert chisquare(observed, p * shots).pvalue > 1e-6


def test_rows_are_made_on_first_read_as_a_shuffle_of_the_counts(backend):
    shots = 4000
    r = backend.execute(circuit(2, ("H", [0])), shots=shots)
    assert "_measurements" not in vars(r)
    rows = r.measurements
    assert rows is r.measurements and rows.shape == (shots, 2) and rows.dtype == np.int64
    assert int(rows[:, 0].sum()) == r.counts.get("10", 0) and not rows[:, 1].any()
    # a uniform shuffle: the number of runs of equal bits is near its expectation (Wald-Wolfowitz)
    bits = rows[:, 0]
    ones, zeros = bits.sum(), shots - bits.sum()
    runs = 1 + np.count_nonzero(np.diff(bits))
    mean = 1 + 2 * ones * zeros / shots
    var = (mean - 1) * (mean - 2) / (shots - 1)
    assert abs(runs - mean) < 5 * np.sqrt(var)
    r.measurements = "replaced"
    assert r.measurements == "replaced"
    import copy
    import pickle
    fresh = backend.execute(circuit(1, ("X", [0])), shots=3)
    for twin in (copy.deepcopy(fresh), pickle.loads(pickle.dumps(fresh))):
        assert twin.measurements.tolist() == [[1]] * 3


def test_seeded_runs_repeat_and_seeds_differ(backend):
    c = circuit(3, ("H", [0]), ("H", [1]), ("H", [2]))
    np.random.seed(1)
    a = backend.execute(c, shots=300)
    np.random.seed(1)
    b = backend.execute(c, shots=300)
    np.random.seed(2)
    other = backend.execute(c, shots=300)
    np.testing.assert_array_equal(a.measurements, b.measurements)
    assert a.counts == b.counts
    assert not np.array_equal(a.measurements, other.measurements)


# ---------------------------------------------------------------- noise


@pytest.mark.parametrize("noise", [0.05, 0.3])
def test_noise_flips_bits_at_the_given_rate(noise):
    shots, n = 20000, 3
    backend = MockQuantumBackend(noise_level=noise)
    np.random.seed(7)
    r = backend.execute(circuit(n, ("X", [1])), shots=shots)
    ideal = np.array([0, 1, 0])
    flipped = (r.measurements != ideal).mean(axis=0)
    sigma = np.sqrt(noise * (1 - noise) / shots)
    assert np.all(np.abs(flipped - noise) < 5 * sigma), flipped
    assert r.metadata["noise_level"] == noise
    np.testing.assert_array_equal(r.state_vector(), basis(n, 2))  # the state itself is noiseless
    rows = ["".join(map(str, row)) for row in r.measurements]
    assert {k: rows.count(k) for k in r.counts} == r.counts and sum(r.counts.values()) == shots


def test_noise_is_drawn_through_numpys_generator():
    shots, n, noise = 1000, 4, 0.2
    np.random.seed(42)
    r = MockQuantumBackend(noise_level=noise).execute(UnifiedCircuit(n), shots=shots)
    np.random.seed(42)
    np.random.random()  # the sampler's seed comes first
    expected = (np.random.random((shots, n)) < noise).astype(np.int64)
    np.testing.assert_array_equal(r.measurements, expected)


def test_noise_draws_of_another_count_are_refused(monkeypatch):
    # one draw per shot where one per bit is needed
    monkeypatch.setattr(np.random, "random", lambda size=None: 0.5 if size is None else np.zeros(size[0]))
    with pytest.raises(ValueError, match="^numpy.random.random gave 10 values where 40 were asked for$"):
        MockQuantumBackend(noise_level=0.2).execute(UnifiedCircuit(4), shots=10)


def test_full_noise_flips_every_bit():
    r = MockQuantumBackend(noise_level=1.0).execute(circuit(2, ("X", [0])), shots=10)
    assert r.counts == {"01": 10}


# ---------------------------------------------------------------- refusals


def test_unbound_parameters_are_named():
    c = UnifiedCircuit(3).add_parameterized_layer(GateType.RY, "theta", qubits=[0, 2])
    c.add_gate("RX", [1], parameters={"angle": "phi"})
    c.add_gate("RZ", [0], parameters={"angle": "theta_0"})
    backend = MockQuantumBackend()
    with pytest.raises(ValueError, match=r"^Circuit has unbound parameters: theta_0, theta_2, phi; "):
        backend.execute(c)
    with pytest.raises(ValueError, match="unbound parameters: phi;"):
        backend.execute(c.bind_parameters({"theta_0": 0.1, "theta_2": 0.2}))
    bound = c.bind_parameters({"theta_0": np.pi, "theta_2": np.pi, "phi": np.pi})
    assert backend.execute(bound, shots=3).counts == {"111": 3}
    interface = QuantumCircuit(1, [QuantumGate(IGate.RY, [0], {"angle": "alpha"})])
    with pytest.raises(ValueError, match="unbound parameters: alpha;"):
        backend.execute(interface)
    interface = QuantumCircuit(2, [QuantumGate(IGate.PHASE, [1], {"angle": 0.3}),
                                   QuantumGate(IGate.RY, [0], {"angle": "alpha"})])
    with pytest.raises(ValueError, match="^Circuit has unbound parameters: alpha;"):
        backend.execute(interface)


def symbolic_rx(value=0.25):
    return UnifiedCircuit(1).add_gate(GateType.RX, [0], parameters={"angle": Parameter("t", value, is_symbolic=True)})


@pytest.mark.parametrize("run", [
    lambda b, c, p: asyncio.run(b.execute_circuit(c, shots=200, parameters=p)),
    lambda b, c, p: asyncio.run(b.execute_circuit(c, repetitions=200, parameters=p, other=1)),
])
def test_execute_circuit_binds_the_values_it_is_given(backend, run):
    # Lightning binds the same way: RX(pi) flips, RX(0.25) would not
    assert run(backend, symbolic_rx(), {"t": np.pi}).counts == {"1": 200}
    c = circuit(2, ("RY", [0], {"angle": "a"}), ("RX", [1], {"angle": "b"}))
    r = run(backend, c, {"a": 1.1, "b": 0.4, "unused": 3.0})
    np.testing.assert_allclose(r.state_vector(), np.kron(rx(0.4), ry(1.1)) @ basis(2), atol=1e-12)
    assert c.parameters["a"].is_symbolic and c.parameters["a"].value is None  # the caller's circuit is untouched


@pytest.mark.parametrize("run", [
    lambda b, c: b.execute(c, shots=10),
    lambda b, c: b.execute_circuit_sync(c, shots=10),
    lambda b, c: asyncio.run(b.execute_circuit(c, shots=10)),
    lambda b, c: asyncio.run(b.execute_circuit(c, shots=10, parameters={})),
    lambda b, c: asyncio.run(b.execute_circuit(c, shots=10, parameters={"other": 1.0})),
])
@pytest.mark.parametrize("value", [0.25, None])
def test_a_symbolic_record_left_unbound_is_refused(backend, run, value):
    message = ("^Parameter 't' is symbolic; bind a value to it before running the circuit$" if value is not None
               else "^Circuit has unbound parameters: t; ")
    with pytest.raises(ValueError, match=message):
        run(backend, symbolic_rx(value))


@pytest.mark.parametrize("call, error, message", [
    (lambda b: b.execute(circuit(1), shots=-1), ValueError, "^shots must be a positive number of samples, got -1$"),
    (lambda b: b.execute(circuit(1), shots=0), ValueError, "^shots must be a positive number of samples, got 0$"),
    (lambda b: asyncio.run(b.execute_circuit(circuit(1), repetitions=0)), ValueError,
     "^shots must be a positive number of samples, got 0$"),
    (lambda b: b.execute(circuit(2, ("MS", [0, 1], {"phi0": 0.1, "phi1": 0.2}))), ValueError,
     "^MS gate needs the parameter 'theta'$"),
    (lambda b: b.execute(circuit(2, ("MS", [0, 1], {"phi0": 0.1, "phi1": 0.2, "Theta": 0.3}))), ValueError,
     "^MS gate needs the parameter 'theta'$"),
    (lambda b: b.execute(UnifiedCircuit(4)), ValueError, "Circuit has 4 qubits but backend 'small' simulates at most 3"),
    (lambda b: b.execute("H 0"), TypeError,
     "^Expected a korvid.core.ambrelith.UnifiedCircuit or a korvid.backends.brisgane.QuantumCircuit, got str$"),
    # a circuit class of another library, of the same name as one expected
    (lambda b: b.execute(qiskit.QuantumCircuit(1)), TypeError,
     r"^Expected a korvid\.core\.ambrelith\.UnifiedCircuit or a korvid\.backends\.brisgane\.QuantumCircuit, "
     r"got qiskit\.circuit\.quantumcircuit\.QuantumCircuit$"),
    (lambda b: b.execute(circuit(1, ("GPI", [0], {}))), ValueError, "GPI gate needs the parameter 'phi'"),
    (lambda b: b.execute(QuantumCircuit(1, [QuantumGate(IGate.PAULI_X, [5])])), ValueError,
     r"Qubit indices must be in range \[0, 1\)"),
    (lambda b: b.execute(circuit(2, ("H", [1]), ("RY", [0], {"angle": np.nan}))), ValueError,
     r"^Gate 1 \(RY\) has the non-finite 'angle' nan: rotation angles must be finite numbers$"),
    (lambda b: b.execute(circuit(2, ("MS", [0, 1], {"phi0": 0.0, "phi1": -np.inf}))), ValueError,
     r"^Gate 0 \(MS\) has the non-finite 'phi1' -inf"),
    (lambda b: b.execute(QuantumCircuit(1, [QuantumGate(IGate.MEASURE, [0]), QuantumGate(IGate.RX, [0], {"angle": np.inf})])),
     ValueError, r"^Gate 1 \(rx\) has the non-finite 'angle' inf"),
])
def test_refused_executions(call, error, message):
    with pytest.raises(error, match=message):
        call(MockQuantumBackend(name="small", max_qubits=3))


RUNS = {
    "execute": lambda b, c: b.execute(c, shots=20),
    "execute_circuit_sync": lambda b, c: b.execute_circuit_sync(c, shots=20),
    "execute_circuit": lambda b, c: asyncio.run(b.execute_circuit(c, shots=20)),
}
X_ON_LAST = {
    "circuit model": lambda n: circuit(n, ("X", [n - 1])),
    "interface": lambda n: QuantumCircuit(n, [QuantumGate(IGate.PAULI_X, [n - 1])]),
}


@pytest.mark.parametrize("limit", [1, 3])
@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("kind", X_ON_LAST)
def test_a_circuit_exactly_at_the_qubit_limit_runs_and_one_qubit_more_is_refused(limit, run, kind):
    backend = MockQuantumBackend(name="small", max_qubits=limit)
    assert RUNS[run](backend, X_ON_LAST[kind](limit)).counts == {"0" * (limit - 1) + "1": 20}
    with pytest.raises(ValueError, match=f"^Circuit has {limit + 1} qubits but backend 'small' simulates at most "
                                         f"{limit}$"):
        RUNS[run](backend, X_ON_LAST[kind](limit + 1))
    assert asyncio.run(backend.validate_circuit(create_ghz_state_circuit(limit)))
    assert not asyncio.run(backend.validate_circuit(create_ghz_state_circuit(limit + 1)))


@pytest.mark.parametrize("kwargs, message", [
    ({"noise_level": 1.5}, "noise_level must be between 0 and 1, got 1.5"),
    ({"noise_level": -0.1}, "noise_level must be between 0 and 1, got -0.1"),
    ({"max_qubits": 0}, "max_qubits must be at least 1, got 0"),
])
def test_construction_refuses_bad_settings(kwargs, message):
    with pytest.raises(ValueError, match=message):
        MockQuantumBackend(**kwargs)


def test_a_noise_level_changed_later_is_checked_too(backend):
    backend.noise_level = 2
    with pytest.raises(ValueError, match="noise_level must be between 0 and 1, got 2"):
        backend.execute(circuit(1))


# ---------------------------------------------------------------- the backend interface


def test_mock_backend_is_a_complete_quantum_backend(backend):
    assert isinstance(backend, QuantumBackend)
    assert (backend.name, backend.max_qubits, backend.noise_level) == ("mock", 30, 0.0)
    caps = backend.get_capabilities()
    assert caps.backend_type is BackendType.MOCK and caps.max_qubits == 30
    # the interface's kinds, then the circuit model's: it runs circuits of either
    assert caps.supported_gates == list(IGate) + list(GateType) and caps.native_gate_set == list(IGate)
    info = backend.get_backend_info()
    assert info["name"] == "mock" and info["backend_type"] == "mock" and info["status"] == "available"
    assert asyncio.run(backend.validate_circuit(create_ghz_state_circuit(5)))
    every = UnifiedCircuit(3)
    for kind, targets, params in MODEL_GATES:
        every.add_gate(kind, targets, parameters=params)
    assert asyncio.run(backend.validate_circuit(every))


def test_the_execution_entry_points(backend):
    bell = CASES["bell"][0]
    assert asyncio.iscoroutinefunction(MockQuantumBackend.execute_circuit)
    assert asyncio.run(backend.execute_circuit(bell)).total_shots == 1000
    assert asyncio.run(backend.execute_circuit(bell, shots=30)).total_shots == 30
    assert asyncio.run(backend.execute_circuit(bell, repetitions=40)).total_shots == 40
    assert asyncio.run(backend.execute_circuit(bell, 10, repetitions=50, optimize=True)).total_shots == 50
    assert backend.execute_circuit_sync(bell, shots=60).total_shots == 60
    assert backend.execute(bell).total_shots == 1000 and backend.execute(bell, 7.0).total_shots == 7
    # a count of shots is whole, on every entry point, as range() takes one
    for run in (lambda: backend.execute(bell, 7.9), lambda: backend.execute_circuit_sync(bell, shots=7.9),
                lambda: asyncio.run(backend.execute_circuit(bell, 7.9)),
                lambda: asyncio.run(backend.execute_circuit(bell, repetitions=7.9))):
        with pytest.raises(TypeError, match=r"^Argument '(shots|repetitions)' must be a whole number, got 7.9$"):
            run()


def test_close_and_initialize(backend):
    assert backend.is_available()
    asyncio.run(backend.close())
    assert not backend.is_available() and backend.get_backend_info()["status"] == "closed"
    with pytest.raises(RuntimeError, match=r"Backend 'mock' is closed; initialize\(\) it again before executing"):
        backend.execute(circuit(1))
    assert asyncio.run(backend.initialize()) is None
    assert backend.is_available() and backend.execute(circuit(1), shots=1).counts == {"0": 1}


# ---------------------------------------------------------------- BackendManager


class SyncClosing:
    """A backend whose close is a plain method, as some simulator backends have."""

    def __init__(self, fail=False):
        self.closed, self.fail = False, fail

    def close(self):
        self.closed = True
        if self.fail:
            raise OSError("device busy")


def test_registry():
    manager = BackendManager()
    assert manager.get_backend() is None and manager.list_backends() == []
    first, second, replacement = MockQuantumBackend("a"), MockQuantumBackend("b"), MockQuantumBackend("a2")
    meta = {"description": "first"}
    manager.register_backend("a", first, metadata=meta)
    meta["description"] = "changed by the caller"
    assert manager.get_backend() is first  # the first registered is the default
    manager.register_backend("b", second)
    assert manager.get_backend() is first and manager.get_backend("b") is second
    manager.register_backend("a", replacement, metadata={"description": "again"})
    assert manager.get_backend("a") is replacement and manager.get_backend() is replacement
    listing = manager.list_backends()
    assert listing == [{"name": "a", "default": True, "metadata": {"description": "again"}},
                       {"name": "b", "default": False, "metadata": {}}]
    listing[0]["metadata"]["description"] = "not kept"
    assert manager.list_backends()[0]["metadata"] == {"description": "again"}
    manager.register_backend("c", first, set_as_default=True)
    assert manager.get_backend() is first
    manager.set_default_backend("b")
    assert manager.get_backend() is second
    assert [e["default"] for e in manager.list_backends()] == [False, True, False]


@pytest.mark.parametrize("call", [lambda m: m.get_backend("nope"), lambda m: m.set_default_backend("nope")])
def test_unknown_names_are_refused(call):
    manager = BackendManager()
    manager.register_backend("a", MockQuantumBackend())
    with pytest.raises(ValueError, match=r"^Unknown backend 'nope'\. Available backends: \['a'\]$"):
        call(manager)
    assert manager.get_backend().name == "mock"


def test_argument_kinds_are_checked():
    manager = BackendManager()
    with pytest.raises(TypeError, match="name"):
        manager.register_backend(3, MockQuantumBackend())
    with pytest.raises(TypeError, match="metadata"):
        manager.register_backend("a", MockQuantumBackend(), metadata=[("description", "x")])
    with pytest.raises(TypeError, match="name"):
        manager.get_backend(0)


def test_close_all_closes_every_backend():
    manager = create_default_backend_manager()
    plain, failing = SyncClosing(), SyncClosing(fail=True)
    manager.register_backend("plain", plain)
    manager.register_backend("failing", failing)
    manager.register_backend("last", MockQuantumBackend("last"))
    manager.register_backend("no_close", object())
    with pytest.raises(OSError, match="device busy"):
        asyncio.run(manager.close_all())
    assert plain.closed and failing.closed
    for name in SERVED + ["last"]:
        assert not manager.get_backend(name).is_available()
    # a database starting again registers and initialises its backends anew
    again = MockQuantumBackend(name="mock_simulator", max_qubits=20, noise_level=0.0)
    manager.register_backend("mock_simulator", again, set_as_default=True, metadata={"description": "Mock"})
    asyncio.run(again.initialize())
    assert manager.get_backend() is again and again.is_available()


def test_close_all_of_mock_backends_only():
    manager = create_default_backend_manager()
    assert asyncio.run(manager.close_all()) is None
    assert not any(manager.get_backend(name).is_available() for name in SERVED)


# ---------------------------------------------------------------- the default manager


def test_default_manager_serves_the_importers_names():
    manager = create_default_backend_manager()
    assert [e["name"] for e in manager.list_backends()] == SERVED
    assert [e["default"] for e in manager.list_backends()] == [True, False, False, False]
    backends = [manager.get_backend(name) for name in SERVED]
    assert all(type(b) is MockQuantumBackend and b.noise_level == 0.0 for b in backends)
    assert [b.name for b in backends] == SERVED == [b.get_backend_info()["name"] for b in backends]
    assert manager.get_backend() is backends[0]
    assert create_default_backend_manager().get_backend() is not backends[0]
    with pytest.raises(ValueError, match=r"Available backends: \['mock_ideal', 'simulator', 'qsim', 'lightning'\]"):
        manager.get_backend("ionq")


def test_get_backend_on_the_class_and_on_an_instance():
    shared = BackendManager.get_backend()
    assert shared is BackendManager.get_backend() is BackendManager.get_backend("mock_ideal")
    assert shared.name == create_default_backend_manager().get_backend().name == "mock_ideal"
    assert BackendManager.get_backend("qsim").name == "qsim"
    assert BackendManager.get_backend("lightning").execute(CASES["bell"][0], 10).total_shots == 10
    manager = BackendManager()
    assert manager.get_backend() is None  # an instance asks itself, not the process-wide manager
    own = MockQuantumBackend()
    manager.register_backend("own", own)
    assert manager.get_backend() is own and BackendManager.get_backend() is shared
    assert str(inspect.signature(BackendManager.get_backend)) == "(name: str | None = None)"
    assert "process-wide" in BackendManager.get_backend.__doc__


def test_package_exports_lazily():
    code = ("import sys, korvid.backends as b\n"
            "print(sorted(m for m in sys.modules if m.startswith(('korvid.backends.', 'qiskit', 'cirq', "
            "'pennylane', 'qsimcirq'))))\n"
            "from korvid.backends.backend_manager import BackendManager\n"
            "print(b.BackendManager is BackendManager, b.create_default_backend_manager().get_backend().name)\n")
    assert run_fresh(code).stdout.splitlines() == ["[]", "True mock_ideal"]
    assert backend_manager.__name__ == "korvid.backends.backend_manager"
