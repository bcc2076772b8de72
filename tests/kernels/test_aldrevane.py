import numpy as np
import pytest

from korvid.core import UnifiedCircuit
from korvid.embeddings.bellwyn import IQPFeatureMap, ZZFeatureMap
from korvid.kernels.aldrevane import (FidelityQuantumKernel, average_fidelity, compute_aldrevane,
                                      quantum_fisher_information, state_fidelity, swap_test_fidelity,
                                      trace_distance)
from korvid.kernels.carnivel import QuantumKernel
from support import paulis
from support.circuit_reference import final_state
from support.helpers import circuit

rng = np.random.default_rng(5)
X = rng.uniform(0, np.pi, (3, 2))
FMAP = IQPFeatureMap(2).encode


def test_statevector_path_is_the_base_kernels_fidelity_and_leaves_n_qubits():
    kernel = FidelityQuantumKernel(FMAP)
    K = kernel.compute_matrix(X)
    np.testing.assert_allclose(K, QuantumKernel(FMAP).compute_matrix(X), atol=1e-15)
    assert kernel.n_qubits is None and kernel.use_measurement is False
    np.testing.assert_array_equal(compute_aldrevane(X, FMAP), K)


def test_exact_matrix_builds_each_state_once_and_the_sampled_one_every_pair():
    calls = []

    def fmap(x):
        calls.append(1)
        return FMAP(x)

    kernel = FidelityQuantumKernel(fmap)
    K = kernel.compute_matrix(X, X[:2])
    assert len(calls) == 3 + 2 and kernel.n_qubits is None
    entries = [[kernel._compute_fidelity_statevector(FMAP(a), FMAP(b)) for b in X[:2]] for a in X]
    np.testing.assert_allclose(K, entries, rtol=1e-13, atol=1e-14)
    calls.clear()
    np.random.seed(2)
    sampled = FidelityQuantumKernel(fmap, use_measurement=True).compute_matrix(X, X[:2])
    np.random.seed(2)
    assert len(calls) == 2 * 3 * 2
    np.testing.assert_array_equal(sampled, np.random.binomial(1000, np.clip(entries, 0, 1)) / 1000)


@pytest.mark.parametrize("use_measurement", [False, True])
def test_fidelity_kernel_refuses_non_finite_features(use_measurement):
    kernel = FidelityQuantumKernel(FMAP, use_measurement=use_measurement)
    with pytest.raises(ValueError, match=r"^x1\[1\] is nan: features must be finite numbers$"):
        kernel.evaluate([0.1, np.nan], X[0])
    with pytest.raises(ValueError, match=r"^X\[2, 0\] is inf: features must be finite numbers$"):
        kernel.compute_matrix(np.vstack([X[:2], [np.inf, 0.0]]))
    assert 0.0 <= kernel.evaluate(X[0], X[1]) <= 1.0


class Inherited(FidelityQuantumKernel):
    pass


class OwnEvaluate(FidelityQuantumKernel):
    def evaluate(self, x1, x2):
        return super().evaluate(x1, x2)


class OwnStatevector(FidelityQuantumKernel):
    def _compute_fidelity_statevector(self, circuit1, circuit2):
        return super()._compute_fidelity_statevector(circuit1, circuit2)


# A subclass keeps the one-state-per-sample path until it replaces one of the exact steps.
@pytest.mark.parametrize("cls, map_calls", [(Inherited, 3), (OwnEvaluate, 2 * 9), (OwnStatevector, 2 * 9)])
def test_subclass_takes_the_exact_path_while_its_steps_are_the_fidelity_kernels(cls, map_calls):
    calls = []

    def fmap(x):
        calls.append(1)
        return FMAP(x)

    K = cls(fmap).compute_matrix(X)
    assert len(calls) == map_calls
    np.testing.assert_allclose(K, FidelityQuantumKernel(FMAP).compute_matrix(X), rtol=1e-13, atol=1e-14)


def test_measurement_path_samples_numpys_global_generator():
    kernel = FidelityQuantumKernel(FMAP, use_measurement=1)
    a, b = FMAP(X[0]), FMAP(X[1])
    exact = kernel._compute_fidelity_statevector(a, b)
    np.random.seed(7)
    first = kernel.evaluate(X[0], X[1])
    np.random.seed(7)
    assert first == np.random.binomial(1000, exact) / 1000
    assert abs(first - exact) < 4 * np.sqrt(exact * (1 - exact) / 1000)
    np.random.seed(3)
    estimates = [kernel._estimate_fidelity_measurement(a, b, n_shots=20_000) for _ in range(5)]
    assert np.mean(estimates) == pytest.approx(exact, abs=4 * np.sqrt(exact * (1 - exact) / 100_000))
    np.random.seed(1)
    M = compute_aldrevane(X, FMAP, X[:2], use_measurement=True)
    assert M.shape == (3, 2) and set(np.round(M.ravel() * 1000) % 1) == {0}
    with pytest.raises(ValueError, match="n_shots must be at least 1"):
        kernel._estimate_fidelity_measurement(a, b, n_shots=0)


def test_swap_test():
    a = circuit(2, ("H", [0]), ("RY", [1], 0.4))
    b = circuit(2, ("RX", [0], 1.0), ("CNOT", [0, 1]))
    fidelity = abs(np.vdot(final_state(a).reshape(-1), final_state(b).reshape(-1))) ** 2
    np.random.seed(4)
    estimate = swap_test_fidelity(a, b, n_shots=4000)
    np.random.seed(4)
    assert estimate == max(0.0, 2 * np.random.binomial(4000, (1 + fidelity) / 2) / 4000 - 1)
    assert estimate == pytest.approx(fidelity, abs=4 * 2 * np.sqrt(0.25 / 4000))
    assert swap_test_fidelity(a, a) == 1.0
    orthogonal = [swap_test_fidelity(circuit(1), circuit(1, ("X", [0])), 10_000) for _ in range(3)]
    assert max(orthogonal) < 4 * 2 * np.sqrt(0.25 / 10_000)
    with pytest.raises(ValueError, match="n_shots must be at least 1, got -5"):
        swap_test_fidelity(a, b, -5)
    with pytest.raises(TypeError):
        swap_test_fidelity(a, b, "100")
    with pytest.raises(ValueError, match="different numbers of qubits"):
        swap_test_fidelity(a, circuit(1))


S = 1 / np.sqrt(2)


@pytest.mark.parametrize("s1, s2, fidelity", [
    ([1, 0], [0, 1], 0.0),
    ([1, 0], [1, 0], 1.0),
    ([S, S], [1, 0], 0.5),
    ([S, 1j * S], [S, 1j * S], 1.0),
    ([S, 1j * S], [S, -1j * S], 0.0),
    ([1, 1], [1, 1], 4.0),
    ([[1, 2], [3, 4]], [[1, 0], [0, 1]], 25.0),
])
def test_state_fidelity_and_trace_distance(s1, s2, fidelity):
    assert state_fidelity(np.array(s1), np.array(s2)) == pytest.approx(fidelity, abs=1e-12)
    distance = trace_distance(np.array(s1), np.array(s2))
    if fidelity > 1:
        assert np.isnan(distance)
    else:
        assert distance == pytest.approx(np.sqrt(1 - fidelity), abs=1e-7)


def test_state_fidelity_sizes_differ():
    with pytest.raises(ValueError):
        state_fidelity(np.ones(2), np.ones(3))


PAULI = {"RX": paulis.X, "RY": paulis.Y, "RZ": paulis.Z}


def expected_qfi(gates, index):
    """1 - <P>^2 on the state just before the index-th rotation (P its Pauli on its qubit)."""
    rotations = [k for k, g in enumerate(gates) if g[0] in PAULI]
    k = rotations[index]
    kind, (q,), _ = gates[k]
    psi = final_state(circuit(3, *gates[:k]))
    p_psi = np.moveaxis(np.tensordot(PAULI[kind], psi, axes=([1], [q])), 0, q)
    return 1 - np.vdot(psi, p_psi).real ** 2


GATES = [("H", [0]), ("RY", [1], 0.3), ("CNOT", [0, 1]), ("RX", [2], 1.1), ("CNOT", [1, 2]), ("RZ", [1], 0.8),
         ("H", [2]), ("RY", [0], 2.2)]


@pytest.mark.parametrize("index", range(4))
def test_quantum_fisher_information(index):
    value = quantum_fisher_information(circuit(3, *GATES), index)
    assert value == pytest.approx(expected_qfi(GATES, index), abs=1e-4)
    assert quantum_fisher_information(circuit(3, *GATES), index, delta=1e-4) == \
        pytest.approx(expected_qfi(GATES, index), abs=1e-7)


def test_quantum_fisher_information_errors():
    c = circuit(3, *GATES)
    with pytest.raises(IndexError, match="parameter_idx 4 out of range: the circuit has 4 rotation angles"):
        quantum_fisher_information(c, 4)
    with pytest.raises(IndexError):
        quantum_fisher_information(c, -1)
    with pytest.raises(TypeError):
        quantum_fisher_information(c, "0")
    with pytest.raises(TypeError):
        quantum_fisher_information(c, 0, delta="small")
    with pytest.raises(ValueError, match="delta must not be 0"):
        quantum_fisher_information(c, 0, 0.0)
    for delta in (np.nan, -np.inf):
        with pytest.raises(ValueError, match=f"^delta must be a finite number, got {delta}$"):
            quantum_fisher_information(c, 0, delta)
    assert quantum_fisher_information(c, 1.9) == quantum_fisher_information(c, 1)


def test_average_fidelity():
    assert average_fidelity([], FMAP) == 1.0
    assert average_fidelity(X[:1], FMAP) == 1.0
    K = QuantumKernel(FMAP).compute_matrix(X)
    assert average_fidelity(X, FMAP) == pytest.approx((K.sum() - np.trace(K)) / 6, abs=1e-14)
    zz = ZZFeatureMap(2).encode
    assert average_fidelity(X[:2], zz) == pytest.approx(QuantumKernel(zz).evaluate(X[0], X[1]), abs=1e-14)
