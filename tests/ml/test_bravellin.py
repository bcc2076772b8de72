import asyncio
import dataclasses
import math
import warnings

import numpy as np
import pytest

from korvid.ml.bravellin import GradientResult, SPSAGradientEstimator, SPSAOptimizerWithAdaptiveGains
from support.estimator_doubles import BackendFailure, RecordingBackend, tagged_circuit

LOGGER = "korvid.ml.bravellin"
SEED = 1234


def quadratic(result):
    """A loss over the parameters the circuit was built at: sum((θ - 0.3)²)."""
    return float(np.sum((result.metadata["theta"] - 0.3) ** 2))


def run(coro):
    return asyncio.run(coro)


def reference(parameters, c_k, frozen=()):
    """The estimate worked out in plain numpy, from the same seed."""
    np.random.seed(SEED)
    delta = np.random.choice([-1, 1], size=len(parameters))
    for i in frozen:
        delta[i] = 0
    plus, minus = parameters + c_k * delta, parameters - c_k * delta
    lp, lm = [float(np.sum((t - 0.3) ** 2)) for t in (plus, minus)]
    return delta, plus, minus, lp, lm, ((lp - lm) / (2 * c_k)) * delta


def estimate(estimator, parameters, **kwargs):
    np.random.seed(SEED)
    return run(estimator.estimate_gradient(tagged_circuit, quadratic, parameters, **kwargs))


# ---------------------------------------------------------------- GradientResult


def test_gradient_result_is_a_dataclass_of_six_fields():
    names = [(f.name, f.default) for f in dataclasses.fields(GradientResult)]
    assert names == [("gradients", dataclasses.MISSING), ("function_value", dataclasses.MISSING),
                     ("n_circuit_executions", dataclasses.MISSING), ("computation_time_ms", dataclasses.MISSING),
                     ("method", "spsa"), ("metadata", None)]
    r = GradientResult(np.zeros(2), 0.5, 2, computation_time_ms=1.0)
    assert (r.method, r.metadata) == ("spsa", None)
    r.method = "other"
    assert repr(r).startswith("GradientResult(gradients=array([0., 0.]), function_value=0.5, n_circuit_executions=2")


# ---------------------------------------------------------------- construction and gains


def test_constructor_takes_gains_as_reals():
    backend = RecordingBackend()
    e = SPSAGradientEstimator(backend, 1, 2, c_initial=3, a_initial=4, min_perturbation=0)
    assert e.backend is backend
    assert [(type(v), v) for v in (e.c_decay, e.a_decay, e.c_initial, e.a_initial, e.min_perturbation)] == \
        [(float, 1.0), (float, 2.0), (float, 3.0), (float, 4.0), (float, 0.0)]
    assert (e.iteration, e.total_circuits_executed, e.total_time_ms) == (0, 0, 0.0)
    assert type(e.total_time_ms) is float and not hasattr(e, "_momentum_buffer")


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((None, 1, 1, 1, 1, 1, 1), {}),
    ((None,), {"momentum": 0.9}),
    ((None,), {"c_initial": "0.1"}),
])
def test_constructor_refuses_wrong_calls(args, kwargs):
    with pytest.raises(TypeError):
        SPSAGradientEstimator(*args, **kwargs)


@pytest.mark.parametrize("iteration", [0, 1, 9, 99, 3.7])
def test_gain_schedule_with_defaults(iteration):
    k = int(iteration) + 1
    c_k, a_k = SPSAGradientEstimator(None).get_gain_parameters(iteration)
    assert (c_k, a_k) == (0.1 / k ** 0.101, 0.01 / k ** 0.602)


def test_gain_schedule_values_and_floor():
    e = SPSAGradientEstimator(None)
    assert e.get_gain_parameters(0) == (0.1, 0.01)
    for i, gains in [(1, (0.0932386, 0.0065884)), (9, (0.0792501, 0.0025003)), (99, (0.0628058, 0.00062517))]:
        assert e.get_gain_parameters(i) == pytest.approx(gains, abs=1e-7)
    e.c_initial = 1e-5  # read afresh at each call
    for i in (0, 5, 50):
        assert e.get_gain_parameters(i) == (1e-4, 0.01 / (i + 1) ** 0.602)
    e.c_initial, e.min_perturbation = 0.5, 0.5  # equal: c_k stays
    assert e.get_gain_parameters(0)[0] == 0.5


def test_gain_schedule_failures():
    e = SPSAGradientEstimator(None)
    with pytest.raises(ZeroDivisionError):
        e.get_gain_parameters(-1)
    with pytest.raises(TypeError):  # a negative k gives a complex power, which has no order
        e.get_gain_parameters(-2)
    with pytest.raises(TypeError, match="iteration"):
        e.get_gain_parameters("1")


# ---------------------------------------------------------------- estimate_gradient


def test_estimate_matches_plain_numpy_and_reports_everything():
    backend = RecordingBackend()
    e = SPSAGradientEstimator(backend)
    theta = np.array([0.1, -0.4, 0.7, 2.0])
    kept = theta.copy()
    r = estimate(e, theta, shots=250)
    delta, plus, minus, lp, lm, g = reference(kept, 0.1)
    assert type(r) is GradientResult and r.method == "spsa" and r.n_circuit_executions == 2
    assert np.array_equal(r.gradients, g) and r.gradients.dtype == np.float64
    assert r.function_value == (lp + lm) / 2.0
    assert r.metadata == {"iteration": 1, "c_k": 0.1, "a_k": 0.01, "loss_plus": lp, "loss_minus": lm,
                          "perturbation_norm": 2.0, "total_circuits": 2}
    assert list(r.metadata) == ["iteration", "c_k", "a_k", "loss_plus", "loss_minus", "perturbation_norm",
                                "total_circuits"]
    assert np.array_equal(theta, kept)
    # the circuit by position, the shots by name; plus first
    assert [(len(args), kwargs) for args, kwargs in backend.calls] == [(1, {"shots": 250})] * 2
    assert np.array_equal(backend.thetas()[0], plus) and np.array_equal(backend.thetas()[1], minus)
    assert (e.iteration, e.total_circuits_executed) == (1, 2)
    assert e.total_time_ms == r.computation_time_ms >= 0.0
    # a seeded run repeats; the next estimate moves on to the next gains
    again = estimate(SPSAGradientEstimator(RecordingBackend()), theta, shots=250)
    assert np.array_equal(again.gradients, r.gradients)
    second = estimate(e, theta)
    assert second.metadata["c_k"] == 0.1 / 2 ** 0.101
    assert (second.metadata["iteration"], second.metadata["total_circuits"]) == (2, 4)


def test_loss_values_are_reported_as_returned():
    e = SPSAGradientEstimator(RecordingBackend())
    losses = iter([np.float64(3.0), 1])
    r = run(e.estimate_gradient(tagged_circuit, lambda result: next(losses), np.zeros(3)))
    assert type(r.metadata["loss_plus"]) is np.float64 and r.metadata["loss_minus"] == 1
    assert r.function_value == 2.0 and np.all(np.abs(r.gradients) == 10.0)


def test_both_runs_are_in_flight_together():
    backend = RecordingBackend()

    async def scenario():
        backend.gate = asyncio.Event()
        task = asyncio.ensure_future(SPSAGradientEstimator(backend).estimate_gradient(
            tagged_circuit, quadratic, np.zeros(2)))
        await asyncio.sleep(0.01)
        started = len(backend.calls)
        backend.gate.set()
        await task
        return started

    assert run(scenario()) == 2


@pytest.mark.parametrize("frozen, zeroed", [
    (None, []),
    (set(), []),
    ({0}, [0]),
    ({-1}, [4]),
    ({1, 3}, [1, 3]),
])
def test_frozen_indices_are_neither_perturbed_nor_given_a_gradient(frozen, zeroed):
    backend = RecordingBackend()
    theta = np.linspace(-1.0, 1.0, 5)
    r = estimate(SPSAGradientEstimator(backend), theta, frozen_indices=frozen)
    *_, g = reference(theta, 0.1, frozen=zeroed)
    assert np.array_equal(r.gradients, g)
    plus, minus = backend.thetas()
    for i in range(5):
        assert (r.gradients[i] == 0.0) == (i in zeroed)
        assert (plus[i] == theta[i] == minus[i]) == (i in zeroed)
    assert r.metadata["perturbation_norm"] == math.sqrt(5 - len(zeroed))


@pytest.mark.parametrize("theta, frozen", [(np.array([0.5, -0.2, 0.9]), {0, 1, 2}), (np.array([]), None)])
def test_nothing_to_perturb_still_runs_two_circuits(theta, frozen):
    backend = RecordingBackend()
    e = SPSAGradientEstimator(backend)
    r = estimate(e, theta, frozen_indices=frozen)
    assert len(backend.calls) == 2 and all(np.array_equal(t, theta) for t in backend.thetas())
    assert np.array_equal(r.gradients, np.zeros(len(theta))) and r.metadata["perturbation_norm"] == 0.0
    assert r.function_value == float(np.sum((theta - 0.3) ** 2))
    assert (e.iteration, e.total_circuits_executed) == (1, 2)


@pytest.mark.parametrize("frozen", [[0], (0,), frozenset({0}), type("Indices", (set,), {})({0}), 0])
def test_frozen_indices_must_be_a_set_and_are_checked_at_the_call(frozen):
    backend = RecordingBackend()
    e = SPSAGradientEstimator(backend)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no coroutine left unawaited
        with pytest.raises(TypeError, match="frozen_indices"):
            e.estimate_gradient(tagged_circuit, quadratic, np.zeros(2), frozen_indices=frozen)
    assert backend.calls == [] and e.iteration == 0


@pytest.mark.parametrize("frozen", [{5}, {"a"}])
def test_a_bad_frozen_index_fails_before_any_circuit_is_built(frozen):
    built = []
    e = SPSAGradientEstimator(RecordingBackend())
    with pytest.raises(IndexError):
        run(e.estimate_gradient(lambda t: built.append(t), quadratic, np.zeros(3), frozen_indices=frozen))
    assert built == [] and e.iteration == 0


@pytest.mark.parametrize("make", [
    lambda e: e.estimate_gradient(tagged_circuit, quadratic, np.zeros(2)),
    lambda e: e.estimate_gradient_with_momentum(tagged_circuit, quadratic, np.zeros(2)),
    lambda e: SPSAOptimizerWithAdaptiveGains(e.backend).estimate_gradient(tagged_circuit, quadratic, np.zeros(2)),
])
def test_estimates_are_coroutines(make):
    coro = make(SPSAGradientEstimator(RecordingBackend()))
    assert asyncio.iscoroutine(coro)
    assert type(run(coro)) is GradientResult


def test_shots_are_taken_as_integers():
    backend = RecordingBackend()
    e = SPSAGradientEstimator(backend)
    run(e.estimate_gradient(tagged_circuit, quadratic, np.zeros(2), shots=100.9))
    assert [kwargs["shots"] for _, kwargs in backend.calls] == [100, 100]
    with pytest.raises(TypeError, match="shots"):
        e.estimate_gradient(tagged_circuit, quadratic, np.zeros(2), shots="100")
    with pytest.raises(TypeError, match="momentum"):
        e.estimate_gradient_with_momentum(tagged_circuit, quadratic, np.zeros(2), momentum="0.9")
    assert e.iteration == 1


@pytest.mark.parametrize("where", ["backend", "loss"])
def test_a_failed_estimate_leaves_the_counters(where):
    backend = RecordingBackend(fail_on={1} if where == "backend" else ())
    e = SPSAGradientEstimator(backend)
    calls = []

    def loss(result):
        calls.append(result)
        if len(calls) == 2:
            raise ArithmeticError("minus loss")
        return 1.0

    with pytest.raises(BackendFailure if where == "backend" else ArithmeticError):
        run(e.estimate_gradient(tagged_circuit, loss, np.zeros(2)))
    assert (e.iteration, e.total_circuits_executed, e.total_time_ms) == (0, 0, 0.0)
    if where == "backend":  # the other run is left to finish, not cancelled
        assert backend.finished == 1 and calls == []


def test_log_lines(log_lines):
    lines = log_lines(LOGGER)
    e = SPSAGradientEstimator(RecordingBackend())
    r = estimate(e, np.array([0.1, 0.2]))
    assert lines("DEBUG") == ["SPSA iteration 0: Executing 2 circuits with c_k=0.100000"]
    norm = float(np.linalg.norm(r.gradients))
    assert lines("INFO") == [f"SPSA gradient computed: loss={r.function_value:.4f}, ||∇||={norm:.4f}, "
                             f"time={r.computation_time_ms:.2f}ms, circuits=2"]


# ---------------------------------------------------------------- momentum, reset, statistics


def test_momentum_is_a_moving_average_started_at_the_first_estimate():
    theta = np.array([0.2, -0.1, 0.4])
    raw = []
    original = SPSAGradientEstimator.estimate_gradient

    class Recording(SPSAGradientEstimator):
        async def estimate_gradient(self, *args, **kwargs):
            r = await original(self, *args, **kwargs)
            raw.append(r.gradients.copy())
            return r

    e = Recording(RecordingBackend())
    first = run(e.estimate_gradient_with_momentum(tagged_circuit, quadratic, theta))
    assert np.array_equal(first.gradients, raw[0]) and e._momentum_buffer is first.gradients
    run(e.estimate_gradient(tagged_circuit, quadratic, theta))  # neither reads nor changes the buffer
    second = run(e.estimate_gradient_with_momentum(tagged_circuit, quadratic, theta, 0.9))
    assert np.array_equal(second.gradients, 0.9 * raw[0] + (1 - 0.9) * raw[2])
    assert second.metadata["iteration"] == 3
    e.reset()
    assert not hasattr(e, "_momentum_buffer")
    third = run(e.estimate_gradient_with_momentum(tagged_circuit, quadratic, theta))
    assert np.array_equal(third.gradients, raw[3])


def test_failed_momentum_estimate_leaves_the_buffer():
    e = SPSAGradientEstimator(RecordingBackend(fail_on={2}))
    run(e.estimate_gradient_with_momentum(tagged_circuit, quadratic, np.zeros(2)))
    buffer = e._momentum_buffer
    with pytest.raises(BackendFailure):
        run(e.estimate_gradient_with_momentum(tagged_circuit, quadratic, np.zeros(2)))
    assert e._momentum_buffer is buffer


def test_reset_and_statistics():
    e = SPSAGradientEstimator(RecordingBackend())
    stats = e.get_statistics()
    assert stats == {"iteration": 0, "total_circuits_executed": 0, "total_time_ms": 0.0,
                     "avg_time_per_gradient_ms": 0, "current_c_k": 0.1, "current_a_k": 0.01}
    assert type(stats["avg_time_per_gradient_ms"]) is int
    for _ in range(2):
        estimate(e, np.zeros(2))
    stats = e.get_statistics()
    assert list(stats) == ["iteration", "total_circuits_executed", "total_time_ms", "avg_time_per_gradient_ms",
                           "current_c_k", "current_a_k"]
    assert stats["iteration"] == 2 and stats["total_circuits_executed"] == 4
    assert stats["avg_time_per_gradient_ms"] == stats["total_time_ms"] / 2
    assert (stats["current_c_k"], stats["current_a_k"]) == e.get_gain_parameters(2)
    e.c_initial = 0.3
    assert e.reset() is None
    assert (e.iteration, e.total_circuits_executed, e.total_time_ms, e.c_initial) == (0, 0, 0.0, 0.3)
    assert e.get_statistics()["current_c_k"] == 0.3


def test_a_subclass_schedule_is_used_everywhere():
    class Fixed(SPSAGradientEstimator):
        def get_gain_parameters(self, iteration):
            return 0.25, 0.5

    e = Fixed(RecordingBackend())
    r = estimate(e, np.array([1.0, 2.0]))
    assert (r.metadata["c_k"], r.metadata["a_k"]) == (0.25, 0.5)
    assert (e.get_statistics()["current_c_k"], e.get_statistics()["current_a_k"]) == (0.25, 0.5)
    assert run(e.estimate_gradient_with_momentum(tagged_circuit, quadratic, np.zeros(1))).metadata["c_k"] == 0.25


# ---------------------------------------------------------------- SPSAOptimizerWithAdaptiveGains


class Counting(SPSAOptimizerWithAdaptiveGains):
    adaptations = 0

    def _adapt_gains(self):
        self.adaptations += 1
        super()._adapt_gains()


def test_optimizer_construction():
    backend = RecordingBackend()
    opt = SPSAOptimizerWithAdaptiveGains(backend, adapt_every=2.7)
    assert opt.backend is backend and opt.spsa.backend is backend and opt.adapt_every == 2
    assert type(opt.spsa) is SPSAGradientEstimator and opt.spsa.c_initial == 0.1
    assert opt.gradient_history == [] and opt.loss_history == []
    with pytest.raises(TypeError):
        SPSAOptimizerWithAdaptiveGains(backend, "10")


@pytest.mark.parametrize("adapt_every, estimates, adaptations", [(10, 10, 0), (10, 11, 1), (10, 21, 2), (1, 4, 3)])
def test_adaptation_runs_every_adapt_every_estimates(adapt_every, estimates, adaptations):
    opt = Counting(RecordingBackend(), adapt_every)
    for _ in range(estimates):
        r = run(opt.estimate_gradient(tagged_circuit, quadratic, np.zeros(2)))
    assert opt.adaptations == adaptations
    assert len(opt.gradient_history) == len(opt.loss_history) == estimates
    assert opt.gradient_history[-1] is r.gradients and opt.loss_history[-1] == r.function_value


def test_first_adaptation_with_one_gradient_changes_nothing():
    opt = Counting(RecordingBackend(), 1)
    for _ in range(2):
        run(opt.estimate_gradient(tagged_circuit, quadratic, np.zeros(2)))
    assert opt.adaptations == 1 and (opt.spsa.c_initial, opt.spsa.a_initial) == (0.1, 0.01)


def norms_of(*norms):
    return [np.array([n, 0.0]) for n in norms]


@pytest.mark.parametrize("gradients, losses, c_initial, a_initial, lines", [
    (norms_of(1, 2, 3, 4), [1.0, 0.5], 0.1 * 1.1, 0.01, ["SPSA: Increased c_initial due to high gradient variance"]),
    (norms_of(1, 1, 1), [1.0, 0.5], 0.1 * 0.9, 0.01, ["SPSA: Decreased c_initial due to low gradient variance"]),
    (norms_of(0, 2), [1.0, 0.5], 0.1, 0.01, []),
    (norms_of(0, 2), [1.0, 0.995], 0.1, 0.01 * 1.1, ["SPSA: Increased a_initial due to slow convergence"]),
    (norms_of(0, 2), [100.0, 99.0], 0.1, 0.01, []),
    (norms_of(0, 2), [1.0, 1.2], 0.1, 0.01, []),
    # an oldest loss of 0 is judged by the plain change
    (norms_of(0, 2), [0.0, 0.0], 0.1, 0.01 * 1.1, ["SPSA: Increased a_initial due to slow convergence"]),
    (norms_of(0, 2), [0.0, 0.5], 0.1, 0.01, []),
    (norms_of(1), [1.0], 0.1, 0.01, []),
    # only the last ten entries count
    (norms_of(*([100] * 15 + [1] * 10)), [5.0] * 15 + [2.0] + [1.0] * 9, 0.1 * 0.9, 0.01,
     ["SPSA: Decreased c_initial due to low gradient variance"]),
])
def test_adapt_gains(log_lines, gradients, losses, c_initial, a_initial, lines):
    watched = log_lines(LOGGER)
    opt = SPSAOptimizerWithAdaptiveGains(None)
    opt.gradient_history.extend(gradients)
    opt.loss_history.extend(losses)
    assert opt._adapt_gains() is None
    assert (opt.spsa.c_initial, opt.spsa.a_initial) == (c_initial, a_initial)
    assert watched("INFO") == lines


def test_adapted_gains_apply_to_the_estimate_that_adapted():
    opt = SPSAOptimizerWithAdaptiveGains(RecordingBackend(), 1)
    opt.gradient_history.extend(norms_of(1, 2, 3, 4))
    opt.loss_history.extend([1.0, 0.5])
    opt.spsa.iteration = 1
    r = run(opt.estimate_gradient(tagged_circuit, quadratic, np.zeros(2)))
    assert r.metadata["c_k"] == 0.1 * 1.1 / 2 ** 0.101


def test_further_keywords_reach_the_estimator():
    backend = RecordingBackend()
    opt = Counting(backend, 1)
    np.random.seed(SEED)
    run(opt.estimate_gradient(tagged_circuit, quadratic, parameters=np.zeros(3), shots=500, frozen_indices={0}))
    assert [kwargs["shots"] for _, kwargs in backend.calls] == [500, 500]
    assert opt.gradient_history[0][0] == 0.0
    with pytest.raises(TypeError):
        run(opt.estimate_gradient(tagged_circuit, quadratic, np.zeros(3), momentum=0.9))
    assert opt.adaptations == 1 and len(backend.calls) == 2  # refused after its adaptation
    with pytest.raises(TypeError):
        opt.estimate_gradient(tagged_circuit, quadratic, np.zeros(3), 500)


def test_adapt_every_zero_fails_after_the_first_estimate():
    backend = RecordingBackend()
    opt = SPSAOptimizerWithAdaptiveGains(backend, 0)
    run(opt.estimate_gradient(tagged_circuit, quadratic, np.zeros(2)))
    with pytest.raises(ZeroDivisionError):
        run(opt.estimate_gradient(tagged_circuit, quadratic, np.zeros(2)))
    assert len(backend.calls) == 2


def test_failed_estimate_leaves_the_histories():
    opt = SPSAOptimizerWithAdaptiveGains(RecordingBackend(fail_on={0}))
    with pytest.raises(BackendFailure):
        run(opt.estimate_gradient(tagged_circuit, quadratic, np.zeros(2)))
    assert opt.gradient_history == [] and opt.loss_history == []


def test_optimizer_reset_keeps_the_adapted_gains():
    opt = SPSAOptimizerWithAdaptiveGains(RecordingBackend(), 1)
    gradients, losses = opt.gradient_history, opt.loss_history
    for _ in range(3):
        run(opt.estimate_gradient(tagged_circuit, quadratic, np.zeros(2)))
    stats = opt.get_statistics()
    assert list(stats)[-2:] == ["gradient_history_length", "loss_history_length"]
    assert (stats["iteration"], stats["gradient_history_length"], stats["loss_history_length"]) == (3, 3, 3)
    opt.spsa.c_initial, opt.spsa.a_initial = 0.2, 0.05
    assert opt.reset() is None
    assert opt.gradient_history is gradients == [] and opt.loss_history is losses == []
    stats = opt.get_statistics()
    assert stats == {"iteration": 0, "total_circuits_executed": 0, "total_time_ms": 0.0,
                     "avg_time_per_gradient_ms": 0, "current_c_k": 0.2, "current_a_k": 0.05,
                     "gradient_history_length": 0, "loss_history_length": 0}
