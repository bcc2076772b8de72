import asyncio
import dataclasses
import logging

import numpy as np
import pytest

import korvid.ml.bravellin as bravellin
from korvid.runtime.wimbrelle import (
    AdaptiveGradientEstimator,
    BaseSPSAEstimator,
    GradientEstimate,
    GradientStrategy,
    NaturalGradientEstimator,
    ParameterShiftGradientEstimator,
    SPSAGradientEstimator,
)
from support.estimator_doubles import RecordingBackend, tagged_circuit

LOGGER = "korvid.runtime.wimbrelle"


def run(coro):
    return asyncio.run(coro)


def quadratic(theta):
    return float(np.sum((np.asarray(theta) - 0.3) ** 2))


def reference(theta, eps, samples, seed):
    """The averaged SPSA estimate and its variance in plain numpy, from the same seed."""
    np.random.seed(seed)
    rows = []
    for _ in range(samples):
        delta = np.random.choice([-1, 1], size=len(theta))
        rows.append((quadratic(theta + eps * delta) - quadratic(theta - eps * delta)) / (2 * eps) * delta)
    rows = np.array(rows)
    return rows.mean(axis=0), (float(np.mean(rows.var(axis=0))) if samples > 1 else 0.0)


# ---------------------------------------------------------------- interface and record


def test_estimate_record_and_base_estimator_binding():
    assert [(f.name, f.default) for f in dataclasses.fields(GradientEstimate)][4:] == [
        ("strategy_name", dataclasses.MISSING), ("metadata", None)]
    assert BaseSPSAEstimator is bravellin.SPSAGradientEstimator


def test_abstract_interface():
    with pytest.raises(TypeError, match="abstract methods estimate_gradient, name"):
        GradientStrategy()

    class NameOnly(GradientStrategy):
        @property
        def name(self):
            return "x"

    with pytest.raises(TypeError, match="abstract method estimate_gradient"):
        NameOnly()

    class Complete(NameOnly):
        async def estimate_gradient(self, circuit, params, loss_fn, **kwargs):
            return None

    assert Complete().name == "x"
    with pytest.raises(AttributeError):
        SPSAGradientEstimator().name = "other"


# ---------------------------------------------------------------- SPSA strategy


def test_spsa_construction(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    s = SPSAGradientEstimator()
    assert (s.epsilon, s.samples_per_gradient, s.adaptive_epsilon, s.iteration) == (0.1, 1, True, 0)
    assert type(s._base_estimator) is BaseSPSAEstimator
    assert (s._base_estimator.backend, s._base_estimator.c_initial) == ("simulator", 0.1)
    assert not hasattr(s, "backend")
    s = SPSAGradientEstimator(1, 3.9, 0, backend="qpu")
    assert (s.epsilon, type(s.epsilon), s.samples_per_gradient, s.adaptive_epsilon) == (1.0, float, 3, False)
    assert caplog.messages == ["Initialized SPSA gradient estimator: epsilon=0.1, samples=1, adaptive=True",
                               "Initialized SPSA gradient estimator: epsilon=1.0, samples=3, adaptive=False"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"backend": RecordingBackend()}, TypeError, "backend"),
    ({"backend": None}, TypeError, "backend"),
    ({"samples_per_gradient": "2"}, TypeError, "samples_per_gradient"),
    ({"epsilon": "0.1"}, TypeError, "epsilon"),
    ({"samples_per_gradient": 0}, ValueError, r"^samples_per_gradient must be at least 1, got 0$"),
    ({"samples_per_gradient": -3}, ValueError, r"^samples_per_gradient must be at least 1, got -3$"),
])
def test_spsa_constructor_refusals(kwargs, error, message):
    with pytest.raises(error, match=message):
        SPSAGradientEstimator(**kwargs)


def test_first_estimate_with_defaults():
    np.random.seed(7)
    theta = np.array([0.1, 0.5, -0.4])
    e = run(SPSAGradientEstimator().estimate_gradient(None, theta, quadratic, anything=1))
    gradient, _ = reference(theta, 0.1, 1, 7)
    np.testing.assert_allclose(e.gradient, gradient)
    assert (e.variance, e.n_circuit_executions, e.strategy_name) == (0.0, 2, "SPSA")
    assert e.metadata == {"epsilon": 0.1, "iteration": 1, "samples": 1}
    np.testing.assert_array_equal(theta, [0.1, 0.5, -0.4])


def test_several_samples_average_and_spread():
    np.random.seed(11)
    theta = np.array([0.1, 0.5, -0.4, 1.0])
    s = SPSAGradientEstimator(samples_per_gradient=3, adaptive_epsilon=False)
    e = run(s.estimate_gradient(tagged_circuit(theta), theta, quadratic))
    gradient, variance = reference(theta, 0.1, 3, 11)
    np.testing.assert_allclose(e.gradient, gradient)
    assert e.variance == pytest.approx(variance) and e.variance > 0
    assert (e.n_circuit_executions, e.metadata["samples"]) == (6, 3)
    same = run(SPSAGradientEstimator(samples_per_gradient=3).estimate_gradient(None, theta, lambda t: 1.0))
    assert same.variance == 0.0 and not same.gradient.any()


@pytest.mark.parametrize("adaptive, iteration, eps", [(True, 100, 0.05), (True, 200, 0.1 / 3), (False, 100, 0.1)])
def test_epsilon_decay(adaptive, iteration, eps):
    s = SPSAGradientEstimator(adaptive_epsilon=adaptive)
    s.iteration = iteration
    e = run(s.estimate_gradient(None, np.zeros(2), quadratic))
    assert e.metadata["epsilon"] == pytest.approx(eps)
    assert e.metadata["iteration"] == s.iteration == iteration + 1


@pytest.mark.parametrize("samples", [0, -1])
def test_a_sample_count_set_below_one_is_refused_before_any_evaluation(samples):
    calls = []
    s = SPSAGradientEstimator()
    s.samples_per_gradient = samples
    with pytest.raises(ValueError, match=f"samples_per_gradient must be at least 1, got {samples}"):
        run(s.estimate_gradient(None, np.zeros(2), lambda t: calls.append(t) or 0.0))
    assert (calls, s.iteration) == ([], 0)


def test_coroutine_losses_are_evaluated_together_in_order():
    backend = RecordingBackend()

    async def loss(theta):
        result = await backend.execute_circuit(tagged_circuit(theta), shots=10)
        return quadratic(result.metadata["theta"])

    async def main():
        backend.gate = asyncio.Event()
        task = asyncio.ensure_future(SPSAGradientEstimator().estimate_gradient(None, np.array([0.2, 0.9]), loss))
        while len(backend.calls) < 2:
            await asyncio.sleep(0)
        assert backend.finished == 0
        backend.gate.set()
        return await task

    np.random.seed(5)
    e = run(main())
    gradient, _ = reference(np.array([0.2, 0.9]), 0.1, 1, 5)
    np.testing.assert_allclose(e.gradient, gradient)  # L₊ is the value at θ₊ whichever run ends first
    np.random.seed(5)
    delta = np.random.choice([-1, 1], size=2)
    np.testing.assert_allclose(backend.thetas(), [[0.2, 0.9] + 0.1 * delta, [0.2, 0.9] - 0.1 * delta])


@pytest.mark.parametrize("drawn", [[1], [1, -1, 1, 1]])
def test_a_replaced_generator_giving_another_count_is_refused_before_any_evaluation(monkeypatch, drawn):
    # [1] broadcasts over the parameters, so only the count shows that the draw does not fit
    monkeypatch.setattr(np.random, "choice", lambda values, size: np.array(drawn))
    calls = []
    s = SPSAGradientEstimator()
    with pytest.raises(ValueError, match=f"^numpy.random.choice gave {len(drawn)} values where 3 were asked for$"):
        run(s.estimate_gradient(None, np.zeros(3), lambda t: calls.append(t) or 0.0))
    assert (calls, s.iteration) == ([], 0)


def test_loss_failure_leaves_the_iteration():
    s = SPSAGradientEstimator()

    def loss(theta):
        raise ArithmeticError("boom")

    with pytest.raises(ArithmeticError):
        run(s.estimate_gradient(None, np.zeros(2), loss))
    with pytest.raises(TypeError):
        run(s.estimate_gradient(None, 3.0, quadratic))
    assert s.iteration == 0


# ---------------------------------------------------------------- adaptive strategy


class Scripted:
    """A wrapped strategy whose estimates report the variances it is given."""

    def __init__(self, variances, samples=1):
        self.variances = list(variances)
        self.samples_per_gradient = samples
        self.calls = []

    async def estimate_gradient(self, circuit, params, loss_fn, **kwargs):
        self.calls.append((circuit, params, loss_fn, kwargs))
        return GradientEstimate(np.zeros(1), self.variances.pop(0), 2, 0.0, "SPSA")


def feed(adaptive, count):
    return [run(adaptive.estimate_gradient("c", np.zeros(1), quadratic, shots=5)) for _ in range(count)]


def test_adaptive_construction_and_statistics(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    wrapped = Scripted([0.1, 0.2, 0.3], samples=2)
    a = AdaptiveGradientEstimator(wrapped, 1, 9.7)
    assert (a.spsa, a.variance_threshold, type(a.variance_threshold), a.depth_threshold, a.variance_history) == \
        (wrapped, 1.0, float, 9, [])
    assert caplog.messages == ["Initialized adaptive gradient estimator: variance_threshold=1.0, depth_threshold=9"]
    assert (a.name, a.get_statistics()) == ("Adaptive", {})
    feed(a, 3)
    assert a.get_statistics() == {"variance_history_size": 3, "mean_variance": pytest.approx(0.2),
                                  "std_variance": pytest.approx(0.0816496580927726), "current_spsa_samples": 2}
    assert wrapped.calls[0][0] == "c" and wrapped.calls[0][3] == {"shots": 5}
    with pytest.raises(TypeError, match="depth_threshold"):
        AdaptiveGradientEstimator(wrapped, depth_threshold="x")


def test_adaptive_raises_samples_up_to_five(caplog):
    wrapped = Scripted([0.2] * 20)
    a = AdaptiveGradientEstimator(wrapped)
    caplog.set_level(logging.INFO, logger=LOGGER)
    feed(a, 9)
    assert wrapped.samples_per_gradient == 1 and caplog.messages == []
    feed(a, 6)
    assert wrapped.samples_per_gradient == 5
    assert caplog.messages == [f"Increased SPSA samples: {k} → {k + 1} (variance=0.2000)" for k in range(1, 5)]


@pytest.mark.parametrize("start, variance, after, message", [
    (3, 0.04, 2, "Reduced SPSA samples: 3 → 2 (variance=0.0400)"),
    (1, 0.04, 1, None),
    (3, 0.1, 3, None),
    (3, 0.05, 3, None),
    (7, 0.2, 5, "Increased SPSA samples: 7 → 5 (variance=0.2000)"),
    (0, 0.01, 1, "Reduced SPSA samples: 0 → 1 (variance=0.0100)"),
])
def test_adaptive_steps_at_the_tenth_estimate(caplog, start, variance, after, message):
    wrapped = Scripted([variance] * 10, samples=start)
    a = AdaptiveGradientEstimator(wrapped)
    caplog.set_level(logging.INFO, logger=LOGGER)
    feed(a, 10)
    assert wrapped.samples_per_gradient == after
    assert caplog.messages == ([message] if message else [])


def test_adaptive_history_slides_and_metadata_is_added():
    a = AdaptiveGradientEstimator(Scripted([0.07] * 150, samples=2))
    estimates = feed(a, 150)
    assert len(a.variance_history) == 100
    assert estimates[-1].metadata == {"adaptive_strategy": True, "variance_history_size": 100}
    assert estimates[-1].strategy_name == "SPSA"


def test_adaptive_over_the_spsa_strategy_keeps_metadata_order():
    a = AdaptiveGradientEstimator(SPSAGradientEstimator())
    e = run(a.estimate_gradient(None, np.zeros(2), quadratic))
    assert list(e.metadata) == ["epsilon", "iteration", "samples", "adaptive_strategy", "variance_history_size"]


def test_adaptive_failure_records_nothing():
    class Failing(Scripted):
        async def estimate_gradient(self, *args, **kwargs):
            raise RuntimeError("down")

    a = AdaptiveGradientEstimator(Failing([]))
    with pytest.raises(RuntimeError, match="down"):
        feed(a, 1)
    assert a.variance_history == []


# ---------------------------------------------------------------- placeholders


@pytest.mark.parametrize("cls, message, name", [
    (ParameterShiftGradientEstimator, "Parameter-shift gradient estimator will be implemented in v4.2",
     "ParameterShift"),
    (NaturalGradientEstimator, "Natural gradient estimator is in research phase", "NaturalGradient"),
])
def test_placeholders(cls, message, name):
    with pytest.raises(NotImplementedError, match=f"^{message}$"):
        cls()
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(backend="simulator")
    bare = object.__new__(cls)
    assert bare.name == name
    with pytest.raises(NotImplementedError, match="^Not yet implemented$"):
        run(bare.estimate_gradient(None, np.zeros(1), quadratic, extra=1))
