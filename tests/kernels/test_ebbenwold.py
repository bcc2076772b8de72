import gc
import weakref

import numpy as np
import pytest

from korvid.core import UnifiedCircuit
from korvid.kernels.carnivel import QuantumKernel, kernel_target_alignment
from korvid.kernels.ebbenwold import (TrainableQuantumKernel, carnivel_svm_score, gradient_free_optimization,
                                      kernel_loss, kernel_parameter_sensitivity, optimize_kernel_parameters)

# two well separated classes; a small scale of the angles hides the separation
X = np.array([[0.1, 0.2], [0.2, 0.1], [0.15, 0.15], [2.6, 2.8], [2.9, 2.7], [2.7, 2.6]])
y = np.array([1, 1, 1, -1, -1, -1])


def scaled_ry(x, p):
    c = UnifiedCircuit(2)
    for q in range(2):
        c.add_gate("RY", [q], parameters={"angle": float(p[0] * x[q])})
    c.add_gate("CNOT", [0, 1])
    return c


def alignment_at(p):
    return kernel_target_alignment(QuantumKernel(lambda x: scaled_ry(x, p)).compute_matrix(X), y)


def test_parameters_are_copies():
    start = np.array([0.2])
    kernel = TrainableQuantumKernel(scaled_ry, start)
    start[0] = 9.0
    got = kernel.get_parameters()
    got[0] = 7.0
    new = np.array([0.5])
    kernel.update_parameters(new)
    new[0] = 8.0
    assert kernel.get_parameters().tolist() == [0.5] and kernel.parameters.dtype == np.float64
    assert isinstance(kernel, QuantumKernel) and kernel.n_qubits is None


def test_non_finite_parameters_are_refused_and_leave_the_kernel():
    with pytest.raises(ValueError, match=r"^initial_parameters\[0\] is nan: parameters must be finite numbers$"):
        TrainableQuantumKernel(scaled_ry, [np.nan])
    kernel = TrainableQuantumKernel(scaled_ry, [0.2])
    feature_map = kernel.feature_map
    for bad, shown in ([np.inf], "inf"), (np.array([-np.inf]), "-inf"):
        with pytest.raises(ValueError, match=rf"^new_parameters\[0\] is {shown}: parameters must be finite numbers$"):
            kernel.update_parameters(bad)
    assert kernel.get_parameters().tolist() == [0.2] and kernel.feature_map is feature_map
    with pytest.raises(ValueError, match=r"^param_range\[1\] is nan: parameters must be finite numbers$"):
        kernel_parameter_sensitivity(X, y, kernel, 0, [0.5, np.nan])
    assert kernel.get_parameters().tolist() == [0.2]


def test_feature_map_reads_parameters_at_call_time_and_updates_reset_the_cache():
    kernel = TrainableQuantumKernel(scaled_ry, [0.2])
    old_map = kernel.feature_map
    kernel._kernel_cache["x"] = 1
    kernel.update_parameters([0.7])
    assert kernel.feature_map is not old_map and kernel._kernel_cache == {}
    assert old_map(X[0]).gates[0].parameters["angle"] == pytest.approx(0.7 * 0.1)
    kernel.evaluate(X[0], X[1])
    assert kernel.n_qubits == 2


def test_matrix_at_the_current_parameters_equals_evaluating_each_pair():
    kernel = TrainableQuantumKernel(scaled_ry, [0.9])
    K = kernel.compute_matrix(X)
    entries = [[kernel.evaluate(a, b) for b in X] for a in X]
    np.testing.assert_allclose(K, entries, rtol=1e-13, atol=1e-14)
    kernel.update_parameters([0.3])
    np.testing.assert_allclose(kernel.compute_matrix(X[:2], X[2:]),
                               [[kernel.evaluate(a, b) for b in X[2:]] for a in X[:2]], rtol=1e-13, atol=1e-14)


def test_kernel_and_its_feature_map_are_collected():
    kernel = TrainableQuantumKernel(scaled_ry, [0.2])
    ref = weakref.ref(kernel)
    del kernel
    gc.collect()
    assert ref() is None


def test_training_a_one_parameter_map():
    kernel = TrainableQuantumKernel(scaled_ry, [0.1])
    before = alignment_at([0.1])
    result = kernel.train(X, y, max_iter=30)
    assert list(result) == ["final_parameters", "final_loss", "n_evaluations", "success"]
    assert result["final_loss"] > before + 0.1
    assert result["final_loss"] == pytest.approx(alignment_at(result["final_parameters"]), abs=1e-12)
    assert type(result["n_evaluations"]) is int and 0 < result["n_evaluations"] <= 30
    assert isinstance(result["success"], bool)
    assert kernel.get_parameters().tolist() == result["final_parameters"].tolist()
    result["final_parameters"][0] = 5.0
    assert kernel.get_parameters()[0] != 5.0
    params, loss = optimize_kernel_parameters(X, y, scaled_ry, [0.1], loss_fn="margin", max_iter=15)
    assert loss == pytest.approx(kernel_loss(QuantumKernel(lambda x: scaled_ry(x, params)).compute_matrix(X), y,
                                             "margin"), abs=1e-12)
    nelder = TrainableQuantumKernel(scaled_ry, [0.1]).train(X, y, max_iter=10, method="Nelder-Mead")
    assert nelder["final_loss"] >= before


def test_training_errors_pass_through():
    kernel = TrainableQuantumKernel(scaled_ry, [0.1])
    with pytest.raises(ValueError, match="Unknown loss type: Alignment"):
        kernel.train(X, y, loss_fn="Alignment")
    with pytest.raises(ValueError):
        kernel.train(X, y, method="no such method")
    with pytest.raises(TypeError):
        kernel.train(X, y, max_iter="10")


K3 = np.array([[1.0, 0.9, 0.2], [0.9, 1.0, 0.1], [0.2, 0.1, 1.0]])


@pytest.mark.parametrize("K, labels, mode, expected", [
    (K3, [1, 1, -1], "alignment", kernel_target_alignment(K3, [1, 1, -1])),
    (K3, [0, 0, 0], "margin", K3.mean()),
    (K3, [1, 2, 3], "margin", (np.trace(K3) - (K3.sum() - np.trace(K3))) / 9),
    (K3, [1, 1, -1], "margin", ((1 + 0.9) * 2 + 1 - 0.2 * 2 - 0.1 * 2) / 9),
    (K3, [1, 1, -1], "accuracy", 2 / 3),
    ([[5]], ["a"], "accuracy", 1.0),
    (np.array([[9, 3, 3], [3, 9, 3], [3, 3, 9]]), [0, 1, 0], "accuracy", 1 / 3),  # integers; ties: lowest index
    (np.ones((0, 0)), [], "margin", np.nan),
])
def test_kernel_loss(K, labels, mode, expected):
    result = kernel_loss(K, labels, mode)
    assert type(result) is float
    np.testing.assert_allclose(result, expected, atol=1e-12)


def test_kernel_loss_errors():
    with pytest.raises(ValueError, match="^Unknown loss type: hinge$"):
        kernel_loss(K3, [1, 1, -1], "hinge")
    with pytest.raises(ZeroDivisionError):
        kernel_loss(np.ones((0, 0)), [], "accuracy")
    with pytest.raises(TypeError):
        kernel_loss(K3, [1, 1, -1], None)


def test_gradient_free_optimization():
    kernel = TrainableQuantumKernel(scaled_ry, [0.3])
    untouched = kernel.feature_map
    assert gradient_free_optimization(X, y, kernel, n_iterations=0).tolist() == [0.3]
    assert kernel.feature_map is untouched
    assert gradient_free_optimization(X, y, kernel, 3, step_size=0).tolist() == [0.3]
    params = gradient_free_optimization(X, y, kernel, n_iterations=4, step_size=0.25)
    # each iteration takes the best of 0.3 + k·0.25 and its two neighbours; alignment rises with the scale here
    scores = {round(0.3 + k * 0.25, 10): alignment_at([0.3 + k * 0.25]) for k in range(-4, 5)}
    walk = 0.3
    for _ in range(4):
        walk = max([walk, walk + 0.25, walk - 0.25], key=lambda p: (scores[round(p, 10)], p == walk))
    assert params[0] == pytest.approx(walk) and kernel.get_parameters()[0] == pytest.approx(walk)
    empty = TrainableQuantumKernel(lambda x, p: scaled_ry(x, [1.0]), [])
    assert gradient_free_optimization(X, y, empty, 2).tolist() == []


def test_svm_score():
    K_test = np.array([[0.9, 0.1, 0.3], [0.2, 0.2, 0.8], [0.5, 0.5, 0.1]])
    assert carnivel_svm_score(None, K_test, ["a", "b", "b"], ["a", "b", "a"]) == 1.0
    assert carnivel_svm_score(np.zeros(1), K_test, [1, 2, 3], [3, 3, 3]) == pytest.approx(1 / 3)
    with pytest.raises(ZeroDivisionError):
        carnivel_svm_score(None, K_test, [1, 2, 3], [])


def test_parameter_sensitivity():
    kernel = TrainableQuantumKernel(scaled_ry, [0.3])
    values = [0.0, 0.5, 1.0]
    losses = kernel_parameter_sensitivity(X, y, kernel, 0, values)
    np.testing.assert_allclose(losses, [alignment_at([v]) for v in values], atol=1e-12)
    assert kernel.get_parameters().tolist() == [0.3]
    assert kernel_parameter_sensitivity(X, y, kernel, 0, []).shape == (0,)
    before = kernel.feature_map
    with pytest.raises(IndexError):
        kernel_parameter_sensitivity(X, y, kernel, 3, values)
    assert kernel.feature_map is before
