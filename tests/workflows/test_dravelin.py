"""Optimisation loop: the update rules against numpy's own expressions (bit for bit, on the native
road and on numpy's), the convergence tests, the loop's result and run_dravelin."""

import math

import numpy as np
import pytest

from korvid.workflows.dravelin import ConvergenceChecker, OptimizationLoop, ParameterUpdate, run_dravelin
from support.optimizer_steps import NumpyUpdate


METHODS = ["gradient_descent", "momentum", "adam"]
rng = np.random.default_rng(5)
P, G = rng.normal(size=200_000), rng.normal(size=200_000)
G[::7] = 0.0


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("p, g", [
    (P, G),                                                     # float64 vectors: the native road, threaded
    (P[:5000], G[:5000]),                                       # on one thread
    (P[:7], G[:7]),                                             # short ones, the interpreter kept
    (P.astype(np.float32), G.astype(np.float32)),               # numpy's road from here on
    (P[:12].reshape(3, 4), G[:12].reshape(3, 4)),
    (P[::2], G[::2]),
    (P[:6].tolist(), np.asarray(G[:6])),
], ids=["float64", "float64-one-thread", "short", "float32", "matrix", "strided", "list"])
def test_steps_equal_numpys(method, p, g):
    ours, ref = ParameterUpdate(0.05, method), NumpyUpdate(0.05, method)
    original, before = p, np.array(p, copy=True)
    for step in range(4):
        gradient = g * (1 + step)
        out, expected = ours.update(p, gradient), ref.update(p, gradient)
        assert np.array_equal(out, expected) and np.asarray(out).dtype == np.asarray(expected).dtype
        p = out
    assert np.array_equal(original, before)  # nothing of the caller's was written
    for name in ("velocity", "m", "v"):
        mine, theirs = getattr(ours, name), getattr(ref, name)
        assert (mine is None) == (theirs is None) and (mine is None or np.array_equal(mine, theirs))
    assert ours.t == ref.t


def test_first_steps_by_hand():
    p, g = np.array([1.0, -2.0, 0.5]), np.array([0.5, 0.0, -4.0])
    assert np.allclose(ParameterUpdate(0.1).update(p, g), [0.95, -2.0, 0.9], rtol=0, atol=1e-15)
    assert np.allclose(ParameterUpdate(0.1, "momentum").update(p, g), p - 0.1 * 0.09999999999999998 * g, rtol=0, atol=0)
    adam = ParameterUpdate(0.1, "adam").update(p, g)
    assert np.allclose(adam, p - 0.1 * g / (np.abs(g) + 1e-8), rtol=0, atol=1e-15)
    assert adam[1] == -2.0 and abs(adam[0] - 0.9) < 1e-8 and abs(adam[2] - 0.6) < 1e-8


def test_inputs_untouched_and_buffers_updated_in_place():
    p, g = np.linspace(0, 1, 8), np.linspace(-1, 1, 8)
    keep_p, keep_g = p.copy(), g.copy()
    adam, momentum = ParameterUpdate(0.1, "adam"), ParameterUpdate(0.1, "momentum")
    out = adam.update(p, g)
    moments, velocity = (adam.m, adam.v), None
    momentum.update(p, g)
    velocity = momentum.velocity
    adam.update(out, g)
    momentum.update(p, g)
    assert adam.m is moments[0] and adam.v is moments[1] and momentum.velocity is velocity
    assert np.array_equal(p, keep_p) and np.array_equal(g, keep_g) and out is not p


@pytest.mark.parametrize("method, state", [("momentum", "velocity"), ("adam", "m"), ("adam", "v")])
def test_state_sharing_an_input_is_not_written_through(method, state):
    p, g = np.linspace(1, 2, 6), np.linspace(-1, 1, 6)
    rule, ref = ParameterUpdate(0.1, method), NumpyUpdate(0.1, method)
    rule.update(p, g), ref.update(p, g)
    shared = p.copy()
    setattr(rule, state, shared), setattr(ref, state, shared.copy())
    assert np.array_equal(rule.update(shared, g), ref.update(shared.copy(), g))
    assert np.array_equal(shared, p)


@pytest.mark.parametrize("method, message", [
    ("gradient_descent", "Gradient descent requires gradients"),
    ("momentum", "Momentum requires gradients"),
    ("adam", "Adam requires gradients"),
])
def test_rules_need_gradients_and_keep_their_state(method, message):
    rule = ParameterUpdate(0.1, method)
    with pytest.raises(ValueError, match=f"^{message}$"):
        rule.update(np.ones(3))
    assert (rule.velocity, rule.m, rule.v, rule.t) == (None, None, None, 0)


@pytest.mark.parametrize("gradients", [None, np.ones(2)])
def test_unknown_method(gradients):
    with pytest.raises(ValueError, match="^Unknown update method: sgd$"):
        ParameterUpdate(method="sgd").update(np.ones(2), gradients)


def test_reset_rate_and_arguments():
    rule = ParameterUpdate(0.1, "adam")
    rule.update(np.ones(2), np.ones(2), loss_change=3)
    rule.reset()
    assert (rule.velocity, rule.m, rule.v, rule.t, rule.learning_rate, rule.method) == (None, None, None, 0, 0.1, "adam")
    rule = ParameterUpdate(1)
    assert type(rule.learning_rate) is float
    rule.learning_rate = 0.5  # read afresh at each update
    assert rule.update(np.ones(1), np.ones(1)).tolist() == [0.5]
    with pytest.raises(TypeError, match=r"Argument 'method' has incorrect type \(expected str, got NoneType\)"):
        ParameterUpdate(0.1, None)
    with pytest.raises(TypeError, match="Argument 'loss_change'"):
        rule.update(np.ones(1), np.ones(1), loss_change="x")


# ---------------------------------------------------------------- ConvergenceChecker


def test_checker_improvement_patience_and_loss_change():
    checker = ConvergenceChecker(tolerance=0.1, patience=2)
    assert [checker.check(x) for x in (5, 4, 3.95, 3.0, 2.0, 1.0)] == [False, False, True, False, False, False]
    assert checker.loss_history == [5.0, 4.0, 3.95, 3.0, 2.0, 1.0]
    assert all(type(x) is float for x in checker.loss_history)
    stalled = ConvergenceChecker(tolerance=0.1, patience=2)
    assert [stalled.check(x) for x in (1.0, 1.5, 0.96)] == [False, False, True]  # two checks without improvement
    assert stalled.best_loss == 1.0 and stalled.no_improvement_count == 2


def test_patience_zero_converges_at_once():
    assert ConvergenceChecker(patience=0).check(10.0) is True


def test_gradient_test():
    checker = ConvergenceChecker(tolerance=0.5, check_gradient=1)
    assert checker.check_gradient is True
    assert checker.check(10.0, gradients=None) is False
    assert checker.check(5.0, gradients=np.array([0.3, 0.4])) is False  # norm equals the tolerance
    assert checker.check(1.0, parameters="ignored", gradients=np.array([0.3, 0.39])) is True
    assert ConvergenceChecker(tolerance=0.5).check(1.0, gradients=np.zeros(2)) is False  # test off


def test_nan_never_improves_nor_converges_by_change():
    checker = ConvergenceChecker(tolerance=1.0, patience=3)
    assert [checker.check(math.nan) for _ in range(3)] == [False, False, True]
    assert checker.best_loss == math.inf and checker.no_improvement_count == 3


def test_checker_reset_and_bad_losses():
    checker = ConvergenceChecker(patience=1)
    checker.check(1.0)
    assert checker.check(2.0) is True
    checker.reset()
    assert (checker.best_loss, checker.no_improvement_count, checker.loss_history) == (math.inf, 0, [])
    assert checker.check(3.0) is False
    with pytest.raises(TypeError, match="Argument 'loss' has incorrect type"):
        checker.check("low")
    assert checker.loss_history == [3.0] and checker.no_improvement_count == 0
    assert ConvergenceChecker().check(np.float32(2)) is False


# ---------------------------------------------------------------- OptimizationLoop


def quadratic(x):
    return float(np.sum(x ** 2))


def test_loop_falling_loss_runs_out():
    start = np.array([3.0, -4.0])
    loop = OptimizationLoop(quadratic, ParameterUpdate(0.01), max_iterations=5)
    result = loop.run(start, gradient_function=lambda x: 2 * x)
    expected = start.copy()
    for _ in range(5):
        expected = expected - 0.01 * (2 * expected)
    assert list(result) == ["parameters", "loss", "loss_history", "iterations", "converged"]
    assert np.array_equal(result["parameters"], expected) and result["iterations"] == 5
    assert result["converged"] is False and result["loss"] == result["loss_history"][-1]
    assert np.array_equal(start, [3.0, -4.0])


@pytest.mark.parametrize("max_iterations, converged", [(1, False), (2, True), (5, True)])
def test_loop_patience_zero_stops_at_the_first_check(max_iterations, converged):
    start = np.array([1.0, 2.0])
    calls = []
    checker = ConvergenceChecker(patience=0)
    result = OptimizationLoop(lambda x: calls.append(x) or 1.0, ParameterUpdate(), checker, max_iterations).run(start)
    assert len(calls) == 1 and result["iterations"] == 1 and result["converged"] is converged
    assert np.array_equal(result["parameters"], start) and result["parameters"] is not start


@pytest.mark.parametrize("max_iterations, converged", [(2, False), (3, True)])
def test_loop_constant_loss_stops_after_one_update(max_iterations, converged):
    seen = []
    loop = OptimizationLoop(lambda x: 7.0, ParameterUpdate(0.5), max_iterations=max_iterations)
    result = loop.run(np.array([1.0]), gradient_function=lambda x: np.array([1.0]),
                      callback=lambda i, p, loss: seen.append((i, p.tolist(), loss)))
    assert result["iterations"] == 2 and result["converged"] is converged
    assert result["parameters"].tolist() == [0.5] and seen == [(0, [0.5], 7.0)]
    assert result["loss_history"] == [7.0, 7.0]


def test_loop_state_carries_over_and_errors_pass_out():
    updater, checker = ParameterUpdate(0.1, "adam"), ConvergenceChecker(patience=100, tolerance=-1.0)
    loop = OptimizationLoop(quadratic, updater, checker, max_iterations=3)
    loop.run(np.ones(2), gradient_function=lambda x: 2 * x)
    loop.run(np.ones(2), gradient_function=lambda x: 2 * x)
    assert updater.t == 6 and len(checker.loss_history) == 6

    def broken(x):
        raise OverflowError("diverged")

    with pytest.raises(OverflowError, match="diverged"):
        OptimizationLoop(quadratic, updater, checker).run(np.ones(2), gradient_function=broken)
    assert updater.t == 6 and len(checker.loss_history) == 6


def test_loop_without_iterations_and_with_any_updater():
    start = np.array([1.0])
    result = OptimizationLoop(quadratic, ParameterUpdate(), max_iterations=0).run(start)
    assert result["parameters"] is not start and np.array_equal(result["parameters"], start)
    assert [result[k] for k in ("loss", "loss_history", "iterations", "converged")] == [None, [], 0, False]

    class Halver:
        def update(self, parameters, gradients=None):
            return parameters / 2

    loop = OptimizationLoop(quadratic, Halver(), ConvergenceChecker(tolerance=-1), max_iterations=3)
    assert loop.run(np.array([8.0]))["parameters"].tolist() == [1.0]
    assert isinstance(OptimizationLoop(quadratic, Halver()).convergence_checker, ConvergenceChecker)


def test_run_dravelin():
    result = run_dravelin(quadratic, np.array([0.6, -0.4]), learning_rate=0.05, max_iterations=2000,
                          tolerance=1e-9, gradient_function=lambda x: 2 * x)
    assert list(result) == ["parameters", "loss", "loss_history", "iterations", "converged"]
    # Adam circles the minimum until ten checks pass without a better loss
    assert result["converged"] is True and result["loss"] < 0.1 * quadratic(np.array([0.6, -0.4]))
    assert result["iterations"] == len(result["loss_history"]) < 2000
    calls = []
    with pytest.raises(ValueError, match="^Gradient descent requires gradients$"):
        run_dravelin(lambda x: calls.append(x) or 1.0, np.ones(2))
    assert len(calls) == 1
