import cirq
import cirq_ionq
import numpy as np
import pytest

from korvid.backends.crandevel import CircuitResult, IonQQuantumBackend
from support.ionq_service import SdkResultJobService, cirq_ionq_host, ionq_service, retry_pauses  # noqa: F401

q = cirq.LineQubit.range(6)


@pytest.fixture
def backend(cirq_ionq_host):
    return IonQQuantumBackend(cirq_ionq_host.api_key)


def result_with(rows, key="result"):
    return cirq.ResultDict(params=cirq.ParamResolver({}), measurements={key: np.array(rows)})


def ops(circuit):
    return list(circuit.all_operations())


# ---------------------------------------------------------------- construction and running


def test_construction_creates_the_service_client(cirq_ionq_host):
    backend = IonQQuantumBackend("test-key")
    assert isinstance(backend.service, cirq_ionq.Service) and backend.service.api_key == "test-key"
    assert backend.target == "simulator"


@pytest.mark.parametrize("args", [(None,), (3,), ("k", None), ("k", 1)])
def test_construction_refuses_non_text(args):
    with pytest.raises(TypeError):
        IonQQuantumBackend(*args)


def test_execute_circuit_runs_one_named_job_and_counts_bitstrings(backend, cirq_ionq_host):
    bell = cirq.Circuit(cirq.H(q[0]), cirq.CNOT(q[0], q[1]), cirq.measure(q[0], q[1], key="result"))
    result = backend.execute_circuit(bell)
    [submission] = cirq_ionq_host.submissions()
    assert submission["name"] == "korvid_query" and submission["shots"] == "1000"
    assert submission["backend"] == "simulator"
    assert cirq_ionq_host.requests[0].headers["Authorization"] == "apiKey test-key"
    assert set(result.counts) <= {"00", "11"} and sum(result.counts.values()) == 1000
    assert result.total_shots == 1000
    assert result.probabilities == {k: v / 1000 for k, v in result.counts.items()}


@pytest.mark.parametrize("target", ["qpu.aria-1", "qpu.forte-1", "simulator"])
@pytest.mark.parametrize("returns_job", [False, True])
def test_named_targets_run_and_their_sdk_results_are_read(cirq_ionq_host, target, returns_job):
    backend = IonQQuantumBackend("test-key", target)
    if returns_job:  # a release whose run() hands back the job: its results() are cirq-ionq's own objects
        backend.service = SdkResultJobService(backend.service)
    bell = cirq.Circuit(cirq.H(q[0]), cirq.CNOT(q[0], q[1]), cirq.X(q[2]), cirq.measure(q[0], q[1], q[2], key="result"))
    result = backend.execute_circuit(bell, repetitions=400)
    assert cirq_ionq_host.targets() == [target] and backend.target == target
    assert set(result.counts) <= {"001", "111"} and sum(result.counts.values()) == 400
    assert all(abs(result.counts.get(k, 0) - 200) < 100 for k in ("001", "111"))


def test_first_measured_qubit_is_the_first_character(backend):
    circuit = cirq.Circuit(cirq.X(q[1]), cirq.measure(q[1], q[0], key="result"))
    assert backend.execute_circuit(circuit, repetitions=10.0).counts == {"10": 10}


def test_a_count_of_repetitions_is_whole(backend, cirq_ionq_host):
    circuit = cirq.Circuit(cirq.X(q[0]), cirq.measure(q[0], key="result"))
    with pytest.raises(TypeError, match=r"^Argument 'repetitions' must be a whole number, got 10.5$"):
        backend.execute_circuit(circuit, repetitions=10.5)
    assert cirq_ionq_host.submissions() == []


def test_service_errors_pass_through_and_the_backend_stays_usable(cirq_ionq_host):
    backend = IonQQuantumBackend("wrong-key")
    circuit = cirq.Circuit(cirq.X(q[0]), cirq.measure(q[0], key="result"))
    with pytest.raises(cirq_ionq.IonQException, match="Not authorized"):
        backend.execute_circuit(circuit, repetitions=5)
    cirq_ionq_host.api_key = "wrong-key"
    assert backend.execute_circuit(circuit, repetitions=5).counts == {"1": 5}


@pytest.mark.parametrize("rows, shots, counts, probabilities", [
    ([[0, 1], [0, 1], [1, 1]], 4, {"01": 2, "11": 1}, {"01": 0.5, "11": 0.25}),
    ([[False, True], [True, True]], 2, {"01": 1, "11": 1}, {"01": 0.5, "11": 0.5}),
])
def test_process_results(backend, rows, shots, counts, probabilities):
    result = backend._process_results(result_with(rows), shots)
    assert result == CircuitResult(counts=counts, total_shots=shots, probabilities=probabilities)
    assert list(result.counts) == list(counts)


def test_process_results_edges(backend):
    assert backend._process_results(result_with([[1]], key="other"), 3) == CircuitResult({}, 3, {})
    assert backend._process_results(result_with(np.zeros((0, 1), dtype=int)), 0) == CircuitResult({}, 0, {})
    with pytest.raises(ZeroDivisionError):
        backend._process_results(result_with([[1]]), 0)
    with pytest.raises(TypeError):
        backend._process_results(result_with([[1]]), "3")


@pytest.mark.parametrize("basis", ["computational", "Hadamard", "z"])
def test_other_bases_run_the_circuit_unchanged(backend, basis):
    circuit = cirq.Circuit(cirq.X(q[0]), cirq.measure(q[0], key="result"))
    before = circuit.copy()
    assert backend.measure_in_basis(circuit, basis).counts == {"1": 1000}
    assert circuit == before


def test_hadamard_basis_rotates_before_the_measurement(backend, cirq_ionq_host):
    # |+0>: in the Hadamard basis qubit 0 always reads 0 and qubit 1 is a fair coin
    circuit = cirq.Circuit(cirq.H(q[0]), cirq.measure(q[0], q[1], key="result"))
    result = backend.measure_in_basis(circuit, "hadamard")
    assert set(result.counts) == {"00", "01"}
    assert len(circuit) > 2 and cirq.is_measurement(circuit[-1].operations[0])  # the caller's circuit changed
    assert [g["gate"] for g in cirq_ionq_host.submissions()[0]["input"]["circuit"]] == ["h", "h", "h"]
    with pytest.raises(TypeError):
        backend.measure_in_basis(circuit, None)


# ---------------------------------------------------------------- builders


@pytest.mark.parametrize("vector, expected", [
    ([3, 4], [cirq.ry(2 * np.arccos(0.6)).on(q[0])]),
    ([1, -1], [cirq.ry(np.pi / 2).on(q[0])]),
    ([1, 1], [cirq.ry(np.pi / 2).on(q[0])]),
    ([1, 2, 3], [cirq.H(q[0]), cirq.H(q[1])]),
    ([5, 0, 0, 1], [cirq.H(q[0]), cirq.H(q[1])]),
    ([1, 2, 3, 4, 5], [cirq.H(q[0]), cirq.H(q[1]), cirq.H(q[2])]),
    ([7], []),
])
def test_amplitude_encode(backend, vector, expected):
    circuit = backend.amplitude_encode(np.array(vector, dtype=float))
    assert cirq.approx_eq(ops(circuit), expected)


def test_amplitude_encode_prepares_the_magnitudes_of_a_pair(backend):
    state = cirq.final_state_vector(backend.amplitude_encode(np.array([3.0, -4.0])))
    np.testing.assert_allclose(state, [0.6, 0.8], atol=1e-7)


@pytest.mark.filterwarnings("ignore:divide by zero")
def test_amplitude_encode_of_an_empty_vector_overflows(backend):
    with pytest.raises(OverflowError):
        backend.amplitude_encode(np.array([]))


def test_entangled_state_of_three_four_entry_vectors(backend):
    circuit = backend.create_entangled_state([np.ones(4), np.arange(4.0), np.array([1.0, 0, 0, 1])])
    expected = [cirq.H(q[i]) for i in range(6)] + [cirq.H(q[0]), cirq.CNOT(q[0], q[2]), cirq.CNOT(q[2], q[4])]
    assert cirq.Circuit(ops(circuit)) == cirq.Circuit(expected)  # same gates in the same order on each qubit


def test_entangled_state_of_two_entry_vectors(backend):
    one = backend.create_entangled_state([np.array([3.0, 4.0])])
    assert cirq.approx_eq(ops(one), [cirq.ry(2 * np.arccos(0.6)).on(q[0]), cirq.H(q[0])])
    two = backend.create_entangled_state([np.array([1.0, 0.0]), np.array([0.0, 1.0])])
    assert cirq.approx_eq(ops(two), [cirq.ry(0.0).on(q[0]), cirq.ry(np.pi).on(q[1]), cirq.H(q[0]),
                                     cirq.CNOT(q[0], q[1])])


@pytest.mark.parametrize("vectors, error", [((np.ones(2),), TypeError), ([], ValueError), ([np.ones(1)], ValueError)])
def test_entangled_state_refusals(backend, vectors, error):
    with pytest.raises(error):
        backend.create_entangled_state(vectors)


def test_tunneling_circuit_on_one_qubit(backend):
    circuit = backend.quantum_tunneling_circuit(np.array([1.0, 1.0]), np.array([0.0, 1.0]), 0.0)
    expected = [cirq.ry(np.pi / 2).on(q[0]), cirq.Z(q[0]), cirq.H(q[0]), cirq.X(q[0]), cirq.X(q[0]), cirq.H(q[0]),
                cirq.ry(np.pi).on(q[0]), cirq.measure(q[0], key="result")]
    assert cirq.approx_eq(ops(circuit), expected)


@pytest.mark.parametrize("length, iterations", [(2, 1), (4, 1), (8, 2), (16, 3), (32, 4), (64, 6)])
def test_tunneling_iterations_and_controlled_step(backend, length, iterations):
    circuit = backend.quantum_tunneling_circuit(np.ones(length), None, 0.5)
    n = int(np.log2(length))
    assert sum(1 for op in ops(circuit) if op == cirq.Z(q[0])) == iterations
    if n >= 2:
        assert ops(circuit).count(cirq.Z(q[n - 1]).controlled_by(*q[:n - 1])) == iterations
    assert cirq.is_measurement(ops(circuit)[-1]) and ops(circuit)[-1].qubits == tuple(q[:n])


@pytest.mark.parametrize("barrier, angle", [(0, np.pi), (0.125, 1.30338), (0.5, 0.753455), (2, 0.271504)])
def test_tunneling_rotation_angle(backend, barrier, angle):
    circuit = backend.quantum_tunneling_circuit(np.ones(2), None, barrier)
    assert ops(circuit)[-2].gate._rads == pytest.approx(angle, abs=1e-5)


def test_tunneling_ignores_the_target_and_refuses_a_non_number_barrier(backend):
    a = backend.quantum_tunneling_circuit(np.ones(4), np.array([1.0, 0, 0, 0]), 0.3)
    b = backend.quantum_tunneling_circuit(np.ones(4), np.array([0.0, 0, 0, 1]), 0.3)
    assert a == b
    with pytest.raises(TypeError):
        backend.quantum_tunneling_circuit(np.ones(4), None, "high")


def test_builders_are_reached_through_the_instance(cirq_ionq_host):
    class Custom(IonQQuantumBackend):
        def _decompose_to_native_gates(self, state, qubits):
            return [cirq.X(qb) for qb in qubits]

    circuit = Custom("test-key").create_entangled_state([np.ones(4)])
    assert ops(circuit) == [cirq.X(q[0]), cirq.X(q[1]), cirq.H(q[0])]


def test_the_sdks_retries_keep_within_300_seconds(backend, cirq_ionq_host, retry_pauses):
    cirq_ionq_host.unavailable = True  # every request answered 503
    with pytest.raises(TimeoutError, match="Reached maximum number of retries"):
        backend.execute_circuit(cirq.Circuit(cirq.X(q[0]), cirq.measure(q[0], key="result")))
    assert 75 < sum(retry_pauses) < 300
