import asyncio
import itertools
import math
import re

import numpy as np
import pytest
import scipy.linalg

import lowering_probe as lp
from korvid.algorithms.qaoa import QAOA, QAOAResult, create_maxcut_hamiltonian, create_partition_hamiltonian
from korvid.core import GateType, UnifiedCircuit
from support.paulis import X, Y, Z
from support.state_reference import cirq_state, pauli_matrix, random_circuit
from support.ionq_service import cirq_ionq_host, ionq_service  # noqa: F401
from support.simulator_backends import lightning, mock, qsim
from support.templates import gates

H2 = math.pi / 2


class CountsBackend:
    """A caller's backend returning fixed counts; it notes how it was called."""

    def __init__(self, counts):
        self.counts, self.calls = counts, []

    def execute(self, circuit, **kwargs):
        self.calls.append((circuit, kwargs))
        return dict(self.counts)


def single(kind, **parameters):
    """One gate of `kind` on qubit 0."""
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(kind, targets=[0], parameters=parameters or None)
    return c.gates[0]


# ---------------------------------------------------------------- construction and circuits

def test_construction():
    hamiltonian = [(1.0, "ZZI"), (0.5, "ZIZ")]
    q = QAOA(hamiltonian, n_layers=2.0, tol=1)  # a whole float is that count
    assert q.cost_hamiltonian is hamiltonian and q.n_qubits == 3 and q.n_layers == 2 and type(q.n_layers) is int
    assert (q.mixer, q.optimizer_method, q.max_iterations, q.tol) == ("X", "COBYLA", 1000, 1.0)
    assert q.iteration_history == [] and q.n_evals == 0 and QAOA([]).n_qubits == 0


@pytest.mark.parametrize("call, error, message", [
    (lambda: QAOA(((1.0, "Z"),)), TypeError, "Argument 'cost_hamiltonian' has incorrect type"),
    (lambda: QAOA([], mixer=None), TypeError, "Argument 'mixer' has incorrect type"),
    (lambda: QAOA([], n_layers="2"), TypeError, "Argument 'n_layers' has incorrect type"),
    (lambda: QAOA([], n_layers=1.5), TypeError, r"^Argument 'n_layers' must be a whole number, got 1\.5$"),
    (lambda: QAOA([], max_iterations=99.5), TypeError, r"^Argument 'max_iterations' must be a whole number, got 99\.5$"),
    (lambda: QAOA([(1.0, "Z")]).run(n_shots=10.5), TypeError, "^Argument 'n_shots' must be a whole number, got 10.5$"),
    (lambda: QAOA([], tol="small"), TypeError, "Argument 'tol'"),
    (lambda: QAOA([(1.0, "Z", 3)]), ValueError, "too many values to unpack"),
    (lambda: QAOA([(1.0, "Z")])._evaluate_cost(b"1"), TypeError, "Argument 'bitstring'"),
    (lambda: QAOA([(1.0, "Z")])._apply_pauli_rotation(UnifiedCircuit(1), ["Z"], 0.1), TypeError,
     "Argument 'pauli_string'"),
    (lambda: QAOA([(1.0, "Z")])._simulate_measurements(UnifiedCircuit(1), "5"), TypeError, "Argument 'n_shots'"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


T = 0.7


@pytest.mark.parametrize("pauli, expected", [
    ("ZZ", [("CNOT", [0, 1]), ("RZ", [1], T), ("CNOT", [0, 1])]),
    ("ZIZ", [("CNOT", [0, 2]), ("RZ", [2], T), ("CNOT", [0, 2])]),
    ("ZZZ", [("CNOT", [0, 1]), ("CNOT", [1, 2]), ("RZ", [2], T), ("CNOT", [1, 2]), ("CNOT", [0, 1])]),
    ("XIY", [("H", [0]), ("RX", [2], H2), ("CNOT", [0, 2]), ("RZ", [2], T), ("CNOT", [0, 2]), ("H", [0]),
             ("RX", [2], -H2)]),
    ("IZI", [("RZ", [1], T)]),
    ("zz", [("CNOT", [0, 1]), ("RZ", [1], T), ("CNOT", [0, 1])]),
    ("III", []),
    ("", []),
])
def test_pauli_rotation_gates(pauli, expected):
    c = UnifiedCircuit(n_qubits=3)
    assert QAOA([])._apply_pauli_rotation(c, pauli, T) is None
    assert gates(c) == expected


@pytest.mark.parametrize("pauli", ["XIY", "YY", "ZXZ", "YZX"])
def test_pauli_rotation_is_the_rotation_about_its_string(pauli):
    c = UnifiedCircuit(n_qubits=3)
    QAOA([])._apply_pauli_rotation(c, pauli, T)
    expected = scipy.linalg.expm(-0.5j * T * pauli_matrix(pauli, 3))
    u = lp.unitary(c)
    assert np.allclose(u, expected * (u[0, 0] / expected[0, 0]), atol=1e-12)


def test_layered_circuit():
    q = QAOA([(0.3, "ZZ")], n_layers=2)
    c = q._create_circuit(np.array([0.1, 0.2, 0.4, 0.5]))
    zz = lambda a: [("CNOT", [0, 1]), ("RZ", [1], a), ("CNOT", [0, 1])]  # noqa: E731
    assert gates(c) == ([("H", [0]), ("H", [1])] + zz(2 * 0.2 * 0.3) + [("RX", [0], 0.2), ("RX", [1], 0.2)]
                        + zz(2 * 0.5 * 0.3) + [("RX", [0], 0.8), ("RX", [1], 0.8)])
    with pytest.raises(IndexError):
        q._create_circuit(np.array([0.1, 0.2, 0.3]))
    with pytest.raises(ValueError, match="^Unknown mixer: Y$"):
        QAOA([(1.0, "Z")], mixer="Y")._create_circuit([0.1, 0.2])


# ---------------------------------------------------------------- the simulator

GATE_MATRICES = {
    "H": np.array([[1, 1], [1, -1]]) / np.sqrt(2), "X": X, "Y": Y, "Z": Z, "S": np.diag([1, 1j]),
    "T": np.diag([1, np.exp(1j * np.pi / 4)]),
    "RX": scipy.linalg.expm(-0.5j * 0.9 * X),
    "RY": np.array([[math.cos(0.45), -math.sin(0.45)], [math.sin(0.45), math.cos(0.45)]]),
    "RZ": np.diag([np.exp(-0.45j), np.exp(0.45j)]),
}


@pytest.mark.parametrize("kind", list(GATE_MATRICES))
def test_single_gates_in_the_standard_conventions(kind):
    state = np.array([0.6, 0.8j])
    gate = single(kind, angle=0.9) if kind.startswith("R") else single(kind)
    out = QAOA([])._apply_gate(state, gate, 1)
    assert out is not state and np.allclose(state, [0.6, 0.8j])  # a new array; the input is left alone
    assert np.allclose(out, GATE_MATRICES[kind] @ state)


def test_qubit_order_and_two_qubit_gates():
    q = QAOA([])
    cnot = UnifiedCircuit(n_qubits=2)
    cnot.add_gate(GateType.CNOT, targets=[0, 1])
    assert np.allclose(q._apply_gate(np.array([0, 1, 0, 0], complex), cnot.gates[0], 2), [0, 0, 0, 1])
    assert np.allclose(q._apply_gate(np.array([0, 0, 1, 0], complex), cnot.gates[0], 2), [0, 0, 1, 0])
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 1\)"):
        q._apply_gate(np.array([1, 0], complex), cnot.gates[0], 1)


@pytest.mark.parametrize("n, seed", [(3, 4), (5, 5)])
def test_every_gate_kind_is_simulated(n, seed):
    c = random_circuit(n, 40, seed)
    state = QAOA([])._simulate_circuit(c)
    assert state.dtype == np.complex128 and state.shape == (2 ** n,)
    assert np.allclose(state, cirq_state(c), atol=1e-9)


def test_sampling():
    q = QAOA([(1.0, "ZII")])
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate(GateType.H, targets=[0])
    assert set(q._simulate_measurements(c, 200)) == {"000", "100"}  # qubit 0 is the first character
    assert q._simulate_measurements(c, 0) == {}
    c.add_gate(GateType.RY, targets=[1], parameters={"angle": 1.2})
    np.random.seed(7)
    counts = q._simulate_measurements(c, 300)
    np.random.seed(7)
    probabilities = np.abs(q._simulate_circuit(c)) ** 2
    draws = np.random.choice(8, size=300, p=probabilities)
    expected = {}
    for k in draws:
        key = "".join("1" if (k >> b) & 1 else "0" for b in range(3))
        expected[key] = expected.get(key, 0) + 1
    assert counts == expected and list(counts) == list(expected)
    assert all(type(v) is int for v in counts.values())


# ---------------------------------------------------------------- costs

def test_bitstring_costs():
    q = QAOA([(1.0, "ZZ"), (0.5, "XI"), (2.0, "II")])
    assert q._evaluate_cost("10") == 1.0
    assert QAOA([(1.0, "zz")])._evaluate_cost("11") == 1.0
    assert QAOA([(2, "ZXZ")])._evaluate_cost("1") == 0.0  # the walk stops at X, before the short key
    with pytest.raises(IndexError):
        QAOA([(1.0, "IZ")])._evaluate_cost("1")
    assert QAOA([(1.5, ["Z", "Z"])])._evaluate_cost("10") == -1.5


def test_expected_cost_from_a_backend():
    q = QAOA([(1.0, "ZI")])
    backend = CountsBackend({"10": 3, "01": 1})
    assert q._compute_cost([0.1, 0.2], backend, n_shots=77) == -0.5
    circuit, kwargs = backend.calls[0]
    assert kwargs == {"n_shots": 77} and circuit.n_qubits == 2
    assert q._compute_cost([0.1, 0.2], CountsBackend({})) == 0.0
    with pytest.raises(ZeroDivisionError):
        q._compute_cost([0.1, 0.2], CountsBackend({"10": 0}))
    with pytest.raises(TypeError):
        q._compute_cost([0.1, 0.2], CountsBackend({5: 1}))


def test_derived_bitstring_cost_is_used():
    class Weighted(QAOA):
        def _evaluate_cost(self, bitstring):
            return float(bitstring.count("1"))

    assert Weighted([(1.0, "ZI")])._compute_cost([0, 0], CountsBackend({"11": 1, "00": 3})) == 0.5


def test_solution_extraction():
    q = QAOA([(1.0, "ZI")])
    best, frequency = q._extract_solution(UnifiedCircuit(2), CountsBackend({"01": 5, "10": 5, "11": 2}))
    assert (best, frequency) == ("01", 5 / 12)
    with pytest.raises(ValueError, match="empty"):
        q._extract_solution(UnifiedCircuit(2), CountsBackend({}))


# ---------------------------------------------------------------- Hamiltonian builders

def cut_size(edges, bitstring):
    return sum(bitstring[i] != bitstring[j] for i, j in edges)


def test_maxcut_hamiltonian_minimum_is_the_maximum_cut():
    assert create_maxcut_hamiltonian([(0, 1), (1, 2)]) == [(0.5, "ZZI"), (0.5, "IZZ")]
    assert create_maxcut_hamiltonian([(0, 2)]) == [(0.5, "ZIZ")]
    assert create_maxcut_hamiltonian([(np.int64(1), np.int64(0))]) == [(0.5, "ZZ")]
    edges = [(0, 1), (1, 2), (2, 0), (2, 3), (3, 4), (4, 1)]
    q = QAOA(create_maxcut_hamiltonian(edges))
    strings = ["".join(b) for b in itertools.product("01", repeat=5)]
    assert all(q._evaluate_cost(s) == 0.5 * len(edges) - cut_size(edges, s) for s in strings)


@pytest.mark.parametrize("edges, error", [([], ValueError), ([(0, 1, 2)], ValueError), (((0, 1),), TypeError),
                                          ([(0, 1.5)], TypeError)])
def test_maxcut_hamiltonian_errors(edges, error):
    with pytest.raises(error):
        create_maxcut_hamiltonian(edges)


# a self-loop would turn into a Z term that moves the optimum, and a negative node wrap onto another qubit
@pytest.mark.parametrize("edges, message", [
    ([(0, 1), (1, 1)], "edge (1, 1) is a self-loop on node 1: a MaxCut edge joins two different nodes"),
    ([[2, 2]], "edge [2, 2] is a self-loop on node 2"),
    ([(0, -1)], "edge (0, -1) has the negative node -1: nodes are numbered from 0"),
    ([(0, 1), (-3, 2)], "edge (-3, 2) has the negative node -3"),
])
def test_maxcut_hamiltonian_refuses_self_loops_and_negative_nodes(edges, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        create_maxcut_hamiltonian(edges)


def test_partition_hamiltonian():
    terms = create_partition_hamiltonian([3, 1, 2])
    assert terms == [(3, "ZZI"), (6, "ZIZ"), (2, "IZZ")] and all(type(c) is int for c, _ in terms)
    assert create_partition_hamiltonian([5]) == [] and create_partition_hamiltonian([]) == []
    with pytest.raises(TypeError):
        create_partition_hamiltonian((1, 2))


# ---------------------------------------------------------------- runs

def test_run_records_every_evaluation():
    np.random.seed(3)
    q = QAOA([(1.0, "ZZ")], max_iterations=15)
    result = q.run(n_shots=64)
    assert isinstance(result, QAOAResult)
    assert result.n_iterations == q.n_evals == len(q.iteration_history) == len(result.iteration_history)
    assert result.iteration_history is q.iteration_history
    vectors = [v for v, _ in result.iteration_history]
    assert len({id(v) for v in vectors}) == len(vectors) and len({tuple(v) for v in vectors}) > 1
    assert all(isinstance(cost, float) for _, cost in result.iteration_history)
    assert gates(result.optimal_circuit) == gates(q._create_circuit(result.optimal_parameters))
    assert set(result.optimal_solution) <= {"0", "1"} and 0 < result.solution_probability <= 1
    first = result.iteration_history
    q.run(np.array([0.1, 0.2]), n_shots=16)
    assert q.iteration_history is not first and result.iteration_history is first


def test_seeded_runs_repeat():
    def once():
        np.random.seed(11)
        return QAOA(create_maxcut_hamiltonian([(0, 1), (1, 2), (2, 0)]), max_iterations=25).run(n_shots=128)

    a, b = once(), once()
    assert a.optimal_cost == b.optimal_cost and np.array_equal(a.optimal_parameters, b.optimal_parameters)
    assert (a.optimal_solution, a.solution_probability) == (b.optimal_solution, b.solution_probability)
    assert [c for _, c in a.iteration_history] == [c for _, c in b.iteration_history]


@pytest.mark.parametrize("edges", [
    [(0, 1), (1, 2), (2, 3), (3, 0)],
    [(0, 1), (1, 2), (2, 0), (2, 3)],
    [(0, 1), (0, 2), (0, 3), (1, 4), (2, 4)],
])
def test_maxcut_runs_return_a_maximum_cut(edges):
    n = 1 + max(max(e) for e in edges)
    best = max(cut_size(edges, "".join(b)) for b in itertools.product("01", repeat=n))
    np.random.seed(2024)
    result = QAOA(create_maxcut_hamiltonian(edges), n_layers=2).run(n_shots=2000)
    assert cut_size(edges, result.optimal_solution) == best


def test_run_with_a_backend_passes_the_shots():
    backend = CountsBackend({"1": 3, "0": 1})
    result = QAOA([(1.0, "Z")], max_iterations=5).run([0.3, 0.1], backend=backend, n_shots=9)
    assert all(kwargs == {"n_shots": 9} for _, kwargs in backend.calls)
    assert len(backend.calls) == result.n_iterations + 1 and result.optimal_solution == "1"


def test_run_failures():
    with pytest.raises(ValueError, match="^Circuit must have at least 1 qubit$"):
        QAOA([]).run()
    q = QAOA([(1.0, "Z")], mixer="Y")
    with pytest.raises(ValueError, match="^Unknown mixer: Y$"):
        q.run()
    assert q.iteration_history == [] and q.n_evals == 0
    with pytest.raises(ValueError, match="^initial_parameters has 2 values, but the circuit of n_layers=2 reads 4 "):
        QAOA([(1.0, "Z")], n_layers=2).run(np.array([0.1, 0.2]))
    with pytest.raises(ValueError):
        QAOA([(1.0, "Z")], optimizer_method="no-such-method").run()


# ---------------------------------------------------------------- the package's backends

SIX_NODES = [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 0), (0, 3), (1, 4)]  # maximum cut 8: 010101, 101010


@pytest.mark.parametrize("make_backend", [lightning, qsim, mock])
def test_maxcut_of_six_nodes_on_the_package_backends(make_backend):
    assert max(cut_size(SIX_NODES, "".join(b)) for b in itertools.product("01", repeat=6)) == 8
    np.random.seed(5)
    # from near the best layer angles, so the search is short: the run itself is what is tested here
    q = QAOA(create_maxcut_hamiltonian(SIX_NODES), n_layers=2, max_iterations=40)
    result = q.run(np.array([2.5, 0.5, 2.7, 0.9]), backend=make_backend(), n_shots=1000)
    assert cut_size(SIX_NODES, result.optimal_solution) == 8
    assert result.solution_probability > 0.2 and result.n_iterations == 40


def exact_counts(state, n, shots, qubit_zero_last=False):
    """Counts proportional to |amplitude|^2, keyed qubit 0 first (or last); state has qubit q at bit q."""
    out = {}
    for index, amplitude in enumerate(state):
        bits = format(index, f"0{n}b")  # qubit 0 last
        out[bits if qubit_zero_last else bits[::-1]] = abs(amplitude) ** 2 * shots
    return out


def interface_backend(base, qubit_zero_last):
    """A backend of the interface that runs only through execute_circuit, answering exact counts for the
    interface circuit it is given, in the bit order of its kind."""
    from korvid.backends.brisgane import ExecutionResult, QuantumCircuit

    class OnlyThroughTheInterface(base):
        def __init__(self):
            self.circuits = []

        async def execute_circuit(self, circuit, shots=1000, **kwargs):
            assert isinstance(circuit, QuantumCircuit) and "n_shots" not in kwargs
            self.circuits.append(circuit)
            state = mock().execute(circuit, shots=1).state_vector()
            counts = exact_counts(state, circuit.n_qubits, shots, qubit_zero_last)
            return ExecutionResult(counts, {k: v / shots for k, v in counts.items()}, shots)

    return OnlyThroughTheInterface()


def qiskit_ionq():
    from korvid.backends.saltherow import QiskitIonQBackend
    return QiskitIonQBackend


def instant_backend():
    from support.instant_backend import InstantBackend
    return InstantBackend


@pytest.mark.parametrize("base, qubit_zero_last", [(instant_backend, False), (qiskit_ionq, True)],
                         ids=["interface", "qiskit order"])
def test_counts_of_an_interface_backend_are_read_qubit_zero_first(base, qubit_zero_last):
    from korvid.backends.brisgane import GateType as InterfaceGate

    hamiltonian = [(1.0, "ZZI"), (-0.6, "ZII"), (0.3, "IIZ")]  # not symmetric under reversing the qubits
    q = QAOA(hamiltonian, n_layers=2)
    parameters = [0.4, 1.1, -0.7, 0.3]
    backend = interface_backend(base(), qubit_zero_last)
    state = q._simulate_circuit(q._create_circuit(parameters))
    expected = sum(abs(a) ** 2 * q._evaluate_cost(format(i, "03b")[::-1]) for i, a in enumerate(state))
    loop = asyncio.new_event_loop()  # the one the backend's coroutine runs on; closed here
    asyncio.set_event_loop(loop)
    try:
        assert q._compute_cost(parameters, backend, n_shots=500) == pytest.approx(expected, abs=1e-12)
    finally:
        asyncio.set_event_loop(None)
        loop.close()
    (sent,) = backend.circuits
    assert sent.n_qubits == 3 and [g.gate_type for g in sent.gates[-3:]] == [InterfaceGate.MEASURE] * 3
    assert [g.qubits for g in sent.gates[-3:]] == [[0], [1], [2]]
    kinds = {g.gate_type for g in sent.gates[:-3]}
    assert kinds == {InterfaceGate.HADAMARD, InterfaceGate.CNOT, InterfaceGate.RZ, InterfaceGate.RX}


@pytest.mark.parametrize("hamiltonian, n_layers, message", [
    ([(1.0, "ZZ"), (0.5, "IZZ")], 1, "term 0 has 'ZZ' (2 letters), term 1 has 'IZZ' (3 letters)"),
    ([(1.0, "ZZI"), (0.5, "")], 1, "term 0 has 'ZZI' (3 letters), term 1 has '' (0 letters)"),
    ([(1.0, "ZZ")], 0, "n_layers must be at least 1, got 0"),
    ([(1.0, "ZZ")], -2.0, "n_layers must be at least 1, got -2"),
    ([(1.0, "ZZ"), (np.nan, "IZ")], 1,
     "cost Hamiltonian term 1 has the non-finite coefficient nan: coefficients must be finite numbers"),
    ([(complex(0, -np.inf), "ZZ")], 1, "cost Hamiltonian term 0 has the non-finite coefficient"),
])
def test_malformed_problems_are_refused_at_construction(hamiltonian, n_layers, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        QAOA(hamiltonian, n_layers=n_layers)


def test_qaoa_runs_on_an_ionq_backend_through_the_job_service(cirq_ionq_host):
    from korvid.backends.hesperon import CirqIonQBackend

    q = QAOA(create_maxcut_hamiltonian([(0, 1)]), n_layers=1, max_iterations=4)
    parameters = [0.4, 1.1]
    state = q._simulate_circuit(q._create_circuit(parameters))
    expected = sum(abs(a) ** 2 * q._evaluate_cost(format(i, "02b")[::-1]) for i, a in enumerate(state))
    loop = asyncio.new_event_loop()  # the one the backend's coroutine runs on; closed here
    asyncio.set_event_loop(loop)
    try:
        backend = CirqIonQBackend("test-key")  # what the fake service accepts
        # the service's simulator answers exact probabilities, which the backend turns into counts
        assert q._compute_cost(parameters, backend, n_shots=1000) == pytest.approx(expected, abs=2e-3)
        result = q.run(np.array(parameters), backend=backend, n_shots=1000)
    finally:
        asyncio.set_event_loop(None)
        loop.close()
    assert result.optimal_solution in ("01", "10") and len(cirq_ionq_host.jobs) == 1 + result.n_iterations + 1


# ---------------------------------------------------------------- shots, non-finite values and start lengths

@pytest.mark.parametrize("call, message", [
    (lambda q, b: q.run(n_shots=0), "^n_shots must be at least 1, got 0$"),
    (lambda q, b: q.run(np.array([0.1, 0.2]), backend=b, n_shots=-5), "^n_shots must be at least 1, got -5$"),
    (lambda q, b: q._compute_cost([0.1, 0.2], b, n_shots=0), "^n_shots must be at least 1, got 0$"),
    (lambda q, b: q._extract_solution(UnifiedCircuit(1), b, n_shots=0), "^n_shots must be at least 1, got 0$"),
    (lambda q, b: q.run([np.nan, 0.2]), r"^initial_parameters\[0\] is nan: parameters must be finite numbers$"),
    (lambda q, b: q.run(np.array([0.1, np.inf]), backend=b), r"^initial_parameters\[1\] is inf"),
    (lambda q, b: q.run(initial_parameters=[0.1, 0.2, 0.3], backend=b),
     r"^initial_parameters has 3 values, but the circuit of n_layers=1 reads 2 \(a beta and a gamma per layer\)$"),
    (lambda q, b: q.run(np.array([0.1])), r"^initial_parameters has 1 values, but the circuit of n_layers=1 reads 2 "),
    # beta drives RX(2 beta), gate 2 after H and the cost block's RZ; the built-in simulation refuses it
    (lambda q, b: q._compute_cost([np.nan, 0.2]),
     r"^Gate 2 \(RX\) has the non-finite 'angle' nan: rotation angles must be finite numbers$"),
])
def test_runs_without_shots_or_with_non_finite_values_are_refused_before_anything_runs(call, message):
    q = QAOA([(1.0, "Z")], max_iterations=5)
    backend = CountsBackend({"1": 1})
    with pytest.raises(ValueError, match=message):
        call(q, backend)
    assert backend.calls == [] and q.n_evals == 0 and q.iteration_history == []
    np.random.seed(1)
    assert q.run(np.array([0.1, 0.2]), n_shots=1).n_iterations == 5  # one shot is a sampling
