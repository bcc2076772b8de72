import numpy as np
import pytest

from korvid.core import UnifiedCircuit
from korvid.embeddings.bellwyn import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap
from korvid.kernels.carnivel import (QuantumKernel, center_kernel, compute_kernel_matrix, compute_kernel_variance,
                                     create_default_kernel, kernel_alignment, kernel_target_alignment,
                                     normalize_kernel)
from support.circuit_reference import final_state
from support.helpers import run_fresh

rng = np.random.default_rng(11)
X = rng.uniform(0, np.pi, (4, 3))
Y = rng.uniform(0, np.pi, (2, 3))


def reference_matrix(fmap, A, B):
    states = lambda D: [final_state(fmap(x)).reshape(-1) for x in D]  # noqa: E731
    return np.array([[abs(np.vdot(a, b)) ** 2 for b in states(B)] for a in states(A)])


MAPS = {
    "zz": ZZFeatureMap(3).encode,
    "zz circular, 3 reps": ZZFeatureMap(3, reps=3, entanglement="circular").encode,
    "pauli": PauliFeatureMap(3, paulis=["X", "Y", "ZZ"], entanglement="full").encode,
    "iqp": IQPFeatureMap(3).encode,
}


@pytest.mark.parametrize("fmap", MAPS.values(), ids=MAPS.keys())
def test_kernel_entries_are_state_fidelities(fmap):
    kernel = QuantumKernel(fmap)
    K = kernel.compute_matrix(X, Y)
    assert K.shape == (4, 2) and K.dtype == np.float64
    np.testing.assert_allclose(K, reference_matrix(fmap, X, Y), atol=1e-12)
    square = kernel.compute_matrix(X)
    np.testing.assert_allclose(np.diag(square), 1.0, atol=1e-12)
    np.testing.assert_allclose(square, square.T, atol=1e-12)
    assert kernel.evaluate(X[0], Y[1]) == pytest.approx(K[0, 1], abs=1e-15)


def test_overlap_is_the_complex_amplitude_overlap():
    a, b = UnifiedCircuit(2), UnifiedCircuit(2)
    a.add_gate("RY", [0], parameters={"angle": 0.7})
    a.add_gate("CNOT", [0, 1])
    b.add_gate("RX", [1], parameters={"angle": 1.3})
    b.add_gate("H", [0])
    overlap = QuantumKernel(None)._compute_overlap(a, b)
    assert isinstance(overlap, complex)
    expected = np.vdot(final_state(a).reshape(-1), final_state(b).reshape(-1))
    assert overlap == pytest.approx(expected, abs=1e-14)
    assert QuantumKernel(None)._compute_overlap(a, a) == pytest.approx(1.0, abs=1e-14)


def test_n_qubits_is_filled_by_the_first_evaluate_only_when_none():
    kernel = QuantumKernel(ZZFeatureMap(3).encode)
    assert kernel.n_qubits is None and kernel._kernel_cache == {}
    kernel.evaluate(X[0], X[1])
    assert kernel.n_qubits == 3
    assert QuantumKernel(ZZFeatureMap(3).encode, n_qubits=7.9).n_qubits == 7


def test_matrix_goes_through_the_instance_and_calls_the_map_for_every_entry():
    calls = []

    def fmap(x):
        calls.append(tuple(x))
        return ZZFeatureMap(3).encode(x)

    class Halved(QuantumKernel):
        def _compute_overlap(self, c1, c2):
            return 0.5 * super()._compute_overlap(c1, c2)

    K = Halved(fmap).compute_matrix(X, Y)
    assert len(calls) == 2 * 4 * 2
    np.testing.assert_allclose(K, reference_matrix(fmap, X, Y) / 4, atol=1e-12)

    class Constant(QuantumKernel):
        def evaluate(self, x1, x2):
            return 0.25

    assert (Constant(fmap).compute_matrix(X) == 0.25).all()
    calls.clear()
    assert QuantumKernel(fmap).compute_matrix([], Y).shape == (0, 2) and calls == []
    np.testing.assert_array_equal(compute_kernel_matrix(X, fmap, Y), QuantumKernel(fmap).compute_matrix(X, Y))


class PerEntry(QuantumKernel):
    """The base kernel through a replaced evaluate: every entry evaluated, as the API spells it out."""

    def evaluate(self, x1, x2):
        return super().evaluate(x1, x2)


def counting(fmap):
    calls = []

    def counted(x):
        calls.append(tuple(np.ravel(x)))
        return fmap(x)

    return counted, calls


# The class's own evaluate and overlap: one state per sample, the overlaps in one product, and the
# entries those of evaluating each pair (to rounding).
@pytest.mark.parametrize("fmap", MAPS.values(), ids=MAPS.keys())
def test_matrix_of_own_entries_builds_each_state_once(fmap):
    counted, calls = counting(fmap)
    kernel = QuantumKernel(counted)
    K = kernel.compute_matrix(X, Y)
    assert K.dtype == np.float64 and len(calls) == len(X) + len(Y) and kernel.n_qubits == 3
    np.testing.assert_allclose(K, PerEntry(fmap).compute_matrix(X, Y), rtol=1e-13, atol=1e-14)
    for square in (kernel.compute_matrix(X), kernel.compute_matrix(X, X)):
        np.testing.assert_allclose(square, PerEntry(fmap).compute_matrix(X), rtol=1e-13, atol=1e-14)
        assert np.array_equal(square, square.T)
    assert len(calls) == len(X) + len(Y) + 2 * len(X)


# The exact path knows the fidelity kernel by a mark on its class, so a matrix of a kernel with an
# evaluate of its own imports nothing that builds on this module (which would import this one back).
def test_a_matrix_leaves_the_fidelity_kernels_module_unimported():
    out = run_fresh("import sys\n"
                    "from korvid.embeddings.bellwyn import ZZFeatureMap\n"
                    "from korvid.kernels.carnivel import QuantumKernel\n"
                    "class Halved(QuantumKernel):\n"
                    "    def evaluate(self, x1, x2):\n"
                    "        return super().evaluate(x1, x2) / 2\n"
                    "print(Halved(ZZFeatureMap(2).encode).compute_matrix([[0.1, 0.2]]))\n"
                    "print(sorted(m for m in sys.modules if m.startswith('korvid.kernels.')))")
    assert out.stdout.split() == ["[[0.5]]", "['korvid.kernels.carnivel']"]


def test_a_replaced_step_on_the_object_is_evaluated_per_entry():
    counted, calls = counting(ZZFeatureMap(3).encode)
    kernel = QuantumKernel(counted)
    kernel._compute_overlap = lambda c1, c2: 0.5
    assert (kernel.compute_matrix(X, Y) == 0.25).all() and len(calls) == 2 * len(X) * len(Y)


def widths(x):
    return UnifiedCircuit(int(x[0])).add_gate("H", [0])


def failing_at(bad):
    def fmap(x):
        if x[0] == bad:
            raise KeyError(bad)
        return widths(x)
    return fmap


# Building every state first still meets the failure that evaluating pair by pair meets first.
@pytest.mark.parametrize("fmap, A, B", [
    (widths, [[2], [2], [3]], [[2], [1]]),
    (widths, [[2], [3]], [[2], [2]]),
    (widths, [[2], [2], [1]], None),
    (failing_at(7), [[2], [7]], [[2], [2]]),
    (failing_at(7), [[2], [2]], [[7], [1]]),
])
def test_failures_are_the_first_entry_by_entry_evaluation_meets(fmap, A, B):
    with pytest.raises(Exception) as expected:
        PerEntry(fmap).compute_matrix(A, B)
    with pytest.raises(type(expected.value)) as got:
        QuantumKernel(fmap).compute_matrix(A, B)
    assert str(got.value) == str(expected.value)


def test_default_kernel():
    kernel = create_default_kernel(3)
    assert kernel.n_qubits == 3
    np.testing.assert_allclose(kernel.compute_matrix(X, Y), reference_matrix(ZZFeatureMap(3).encode, X, Y), atol=1e-12)
    assert create_default_kernel(5, n_qubits=2.5).n_qubits == 2
    with pytest.raises(ValueError, match="Data dimension 3 != n_features 2"):
        create_default_kernel(3, 2).evaluate(X[0], X[1])
    with pytest.raises(TypeError):
        create_default_kernel("3")


def test_errors():
    one, two = UnifiedCircuit(1), UnifiedCircuit(2)
    with pytest.raises(ValueError, match="different numbers of qubits: 1 and 2"):
        QuantumKernel(None)._compute_overlap(one, two)
    symbolic = UnifiedCircuit(1)
    symbolic.add_gate("RY", [0], parameters={"angle": "theta"})
    with pytest.raises(ValueError, match="theta"):
        QuantumKernel(lambda x: symbolic).evaluate(0, 1)
    with pytest.raises(ZeroDivisionError):
        QuantumKernel(lambda x: 1 / 0).compute_matrix(X)
    called = []
    with pytest.raises(TypeError):
        QuantumKernel(lambda x: called.append(x)).compute_matrix(iter(X))
    with pytest.raises(TypeError, match="has no len()"):  # one number is no dataset, NaN or not
        QuantumKernel(lambda x: called.append(x)).compute_matrix(np.nan)
    assert called == []
    with pytest.raises(TypeError):
        QuantumKernel(None, n_qubits="3")


# A NaN feature would become a NaN angle and fill the matrix with NaN; a 1-D array holds numbers
# where feature vectors are meant. Both are refused before the feature map runs.
@pytest.mark.parametrize("call, message", [
    (lambda k: k.compute_matrix([[np.nan], [1.0]]), r"^X\[0, 0\] is nan: features must be finite numbers$"),
    (lambda k: k.compute_matrix(X, np.array([[0.1, 0.2, 0.3], [0.4, np.inf, 0.6]])), r"^Y\[1, 1\] is inf: features"),
    (lambda k: k.compute_matrix(np.array([0.1, 0.2, 0.3])),
     r"^X must be a 2-D \(samples, features\) array, one feature vector per row; got shape \(3,\)$"),
    (lambda k: k.compute_matrix(X, [1, 2]), r"^Y must be a 2-D \(samples, features\) array.*got shape \(2,\)$"),
    (lambda k: k.evaluate(X[0], [0.1, -np.inf, 0.2]), r"^x2\[1\] is -inf: features must be finite numbers$"),
    (lambda k: k.evaluate(np.nan, 0.5), r"^x1 is nan: features must be finite numbers$"),
])
def test_non_finite_features_and_flat_datasets_are_refused(call, message):
    calls = []
    kernel = QuantumKernel(lambda x: calls.append(x) or ZZFeatureMap(3).encode(x))
    with pytest.raises(ValueError, match=message):
        call(kernel)
    assert calls == []
    np.testing.assert_allclose(kernel.compute_matrix(X.tolist()), kernel.compute_matrix(X), atol=1e-15)


def test_a_feature_map_giving_non_finite_angles_is_refused_on_the_engine():
    def doubled(x):  # finite features, an angle that overflows to inf
        c = UnifiedCircuit(1)
        c.add_gate("RY", [0], parameters={"angle": x[0] * 1e308 * 10})
        return c

    with pytest.raises(ValueError, match=r"^Gate 0 \(RY\) has the non-finite 'angle' inf: rotation angles must"):
        QuantumKernel(doubled).compute_matrix([[1.0], [2.0]])
    with pytest.raises(ValueError, match=r"^Gate 0 \(RY\) has the non-finite 'angle' inf"):
        QuantumKernel(None)._compute_overlap(doubled([1.0]), doubled([0.0]))


I2 = np.eye(2)
RANDOM = rng.normal(size=(4, 4))


@pytest.mark.parametrize("call, expected", [
    (lambda: kernel_alignment(RANDOM, RANDOM), 1.0),
    (lambda: kernel_alignment(RANDOM, np.zeros((4, 4))), 0.0),
    (lambda: kernel_alignment([[1, 0], [0, 1]], [[1, 1], [1, 1]]), 2 / (np.sqrt(2) * 2)),
    (lambda: kernel_target_alignment(I2, [1, -1]), 0.7071067812),
    (lambda: kernel_target_alignment(I2, [0, 0]), 0.0),
    (lambda: compute_kernel_variance(np.full((3, 3), 2.0)), 0.0),
    (lambda: compute_kernel_variance(I2), 0.25),
    (lambda: normalize_kernel([[4, 2], [2, 1]]), np.ones((2, 2))),
    (lambda: normalize_kernel(np.array([[0, 1], [1, 4]])), [[0, 1], [1, 1]]),
    (lambda: center_kernel(np.full((3, 3), 5.0)), np.zeros((3, 3))),
    (lambda: center_kernel(RANDOM), (np.eye(4) - 0.25) @ RANDOM @ (np.eye(4) - 0.25)),
])
def test_matrix_utilities(call, expected):
    result = call()
    np.testing.assert_allclose(result, expected, atol=1e-9)
    if np.ndim(expected) == 0:
        assert type(result) is float


def test_matrix_utilities_leave_inputs_and_refuse_shapes():
    gram = RANDOM @ RANDOM.T
    K = gram.copy()
    normalize_kernel(K), center_kernel(K), kernel_alignment(K, K)
    np.testing.assert_array_equal(K, gram)
    with pytest.raises(ValueError):
        kernel_alignment(np.ones((2, 2)), np.ones((3, 3)))


HUGE_VECTOR = np.ones(2 ** 20)  # its diagonal's outer product, or the centring matrix, would take 8 TiB


@pytest.mark.parametrize("K", [HUGE_VECTOR, np.ones(3), np.ones((2, 3)), np.ones((2, 2, 2)), 5.0, [[1, 2]]])
@pytest.mark.parametrize("call", [normalize_kernel, center_kernel])
def test_kernel_functions_refuse_a_non_square_shape_before_any_work(call, K):
    with pytest.raises(ValueError) as err:
        call(K)
    assert str(err.value) == f"K must be a square (n, n) kernel matrix, got shape {np.shape(K)}"
