import asyncio
import math
import time

import numpy as np
import pytest

import korvid.ml.bravellin as bravellin
from korvid.backends.brisgane import ExecutionResult
from korvid.ml.dorvatine import (
    GradientResult,
    ParallelSPSAEstimator,
    SPSABatchGradientEstimator,
    SubsampledSPSAEstimator,
)
from korvid.ml.gossamund import HardwareEfficientQuantumLayer
from korvid.ml.tobrecan import CircuitBatchManager
from support.interface_backends import FixedCountsBackend
from support.estimator_doubles import BackendFailure, DuckLayer, DuckModel, MeasuringLayer, RecordingBackend

LOGGER = "korvid.ml.dorvatine"
SEED = 77
THETA = np.array([0.3, -0.8, 0.5])


class RecordingManager(CircuitBatchManager):
    def __init__(self, backend, **kwargs):
        super().__init__(backend, **kwargs)
        self.batches = []

    async def execute_batch(self, *args, **kwargs):
        self.batches.append((args, kwargs))
        return await super().execute_batch(*args, **kwargs)


def squared(output, target):
    return float((output[0] - target) ** 2)


def batch(n, width=3):
    xs = np.arange(n * width, dtype=float).reshape(n, width) / 10.0
    return xs, np.linspace(0.0, 1.0, n)


def setup(cls=ParallelSPSAEstimator, layer=None, output_dim=None, **kwargs):
    backend = RecordingBackend()
    manager = RecordingManager(backend)
    layer = layer if layer is not None else MeasuringLayer(THETA)
    return cls(backend, manager, **kwargs), DuckModel(layer, output_dim), layer, backend, manager


def run(coro):
    return asyncio.run(coro)


def estimate(estimator, model, xs, ys, loss=squared, **kwargs):
    np.random.seed(SEED)
    return run(estimator.estimate_batch_gradient(model=model, batch_x=xs, batch_y=ys, loss_function=loss, **kwargs))


def reference(theta, xs, ys, c_k, subsample=None):
    """The estimate in plain numpy from the same seed: (δ, L+, L−, gradient, positions)."""
    np.random.seed(SEED)
    positions = None
    if subsample is not None:
        positions = np.random.choice(len(xs), size=min(subsample, len(xs)), replace=False)
        xs, ys = xs[positions], ys[positions]
    delta = np.random.choice([-1, 1], size=len(theta))
    plus, minus = theta + c_k * delta, theta - c_k * delta
    lp = sum((np.dot(plus, x) - y) ** 2 for x, y in zip(xs, ys)) / len(xs)
    lm = sum((np.dot(minus, x) - y) ** 2 for x, y in zip(xs, ys)) / len(xs)
    return delta, lp, lm, ((lp - lm) / (2 * c_k)) * delta, positions


# ---------------------------------------------------------------- module and construction


def test_module_names():
    assert SPSABatchGradientEstimator is ParallelSPSAEstimator
    assert issubclass(SubsampledSPSAEstimator, ParallelSPSAEstimator)
    assert GradientResult is not bravellin.GradientResult
    assert GradientResult(np.zeros(1), 0.0, 2, 1.0).method == "spsa_parallel_batch"
    assert [f for f in GradientResult.__dataclass_fields__] == [f for f in bravellin.GradientResult.__dataclass_fields__]


def test_construction():
    backend = RecordingBackend()
    manager = CircuitBatchManager(backend)
    e = ParallelSPSAEstimator(backend, manager, 1, 2, c_initial=3, a_initial=4)
    assert e.backend is backend and e.batch_manager is manager
    assert [(type(v), v) for v in (e.c_decay, e.a_decay, e.c_initial, e.a_initial)] == [(float, v) for v in (1, 2, 3, 4)]
    assert (e.iteration, e.total_circuits, e.total_time_ms) == (0, 0, 0.0)
    assert not hasattr(e, "_current_full_model")
    for falsy in (None, 0, []):
        own = ParallelSPSAEstimator(backend, falsy)
        assert type(own.batch_manager) is CircuitBatchManager
        assert own.batch_manager.backend is backend and own.batch_manager.timeout == 120.0
    with pytest.raises(TypeError):
        ParallelSPSAEstimator(backend, min_perturbation=1e-4)


def test_gain_schedule_has_no_floor():
    e = ParallelSPSAEstimator(None, c_initial=1e-5)
    assert e.get_gain_parameters(0) == (1e-5, 0.01)
    assert e.get_gain_parameters(1.9) == (1e-5 / 2 ** 0.101, 0.01 / 2 ** 0.602)
    with pytest.raises(TypeError, match="iteration"):
        e.get_gain_parameters("0")


# ---------------------------------------------------------------- the batch estimate


def test_batch_estimate_matches_plain_numpy():
    e, model, layer, backend, manager = setup()
    before = layer.parameters
    xs, ys = batch(4)
    r = estimate(e, model, xs, ys, shots=300.7)
    delta, lp, lm, g, _ = reference(THETA, xs, ys, 0.1)
    assert type(r) is GradientResult and r.method == "spsa_parallel_batch" and r.n_circuit_executions == 8
    assert np.allclose(r.gradients, g, rtol=1e-12) and r.function_value == pytest.approx((lp + lm) / 2.0)
    assert r.metadata == {"iteration": 1, "c_k": 0.1, "a_k": 0.01, "batch_size": 4,
                          "loss_plus": pytest.approx(lp), "loss_minus": pytest.approx(lm),
                          "perturbation_norm": math.sqrt(3)}
    assert list(r.metadata) == ["iteration", "c_k", "a_k", "batch_size", "loss_plus", "loss_minus",
                                "perturbation_norm"]
    magnitude = abs(r.metadata["loss_plus"] - r.metadata["loss_minus"]) / (2 * 0.1)
    assert np.allclose(np.abs(r.gradients), magnitude)
    # one batch call by keywords: the forward circuits of the samples, then the backward ones
    ((args, kwargs),) = manager.batches
    assert args == () and kwargs["shots"] == 300 and kwargs["wait_for_results"] is True
    circuits = kwargs["circuits"]
    assert [c.metadata["x"].tolist() for c in circuits] == xs.tolist() * 2
    for c in circuits[:4]:
        assert np.array_equal(c.metadata["theta"], THETA + 0.1 * delta)
    for c in circuits[4:]:
        assert np.array_equal(c.metadata["theta"], THETA - 0.1 * delta)
    # the layer holds its values again, in the copy
    assert np.array_equal(layer.parameters, THETA) and layer.parameters is not before
    assert (e.iteration, e.total_circuits, e._current_full_model) == (1, 8, model)
    assert e.total_time_ms == r.computation_time_ms
    second = estimate(e, model, xs, ys)
    assert second.metadata["c_k"] == 0.1 / 2 ** 0.101 and e.total_circuits == 16
    again = estimate(setup()[0], setup()[1], xs, ys, shots=300)
    assert np.array_equal(again.gradients, r.gradients)


@pytest.mark.parametrize("cls", [ParallelSPSAEstimator, SubsampledSPSAEstimator])
def test_estimates_are_coroutines_with_arguments_checked_at_the_call(cls):
    e, model, *_ = setup(cls=cls)
    coro = e.estimate_batch_gradient(model, *batch(2), squared)
    assert asyncio.iscoroutine(coro)
    assert run(coro).n_circuit_executions == 4
    with pytest.raises(TypeError, match="shots"):
        e.estimate_batch_gradient(model, *batch(2), squared, shots="1000")


def test_one_sample_and_equal_losses():
    e, model, layer, backend, manager = setup()
    xs, ys = np.ones((1, 3)), np.zeros(1)
    r = estimate(e, model, xs, ys, loss=lambda output, target: 0.25)
    delta = reference(THETA, xs, ys, 0.1)[0]
    assert r.n_circuit_executions == 2 and r.metadata["batch_size"] == 1
    forward, backward = backend.thetas()
    assert np.array_equal(forward, THETA + 0.1 * delta) and np.array_equal(backward, THETA - 0.1 * delta)
    assert np.array_equal(r.gradients, np.zeros(3)) and r.function_value == 0.25
    assert r.metadata["loss_plus"] == r.metadata["loss_minus"] == 0.25


def test_targets_pair_by_position_and_the_divisor_is_the_batch_size():
    e, model, *_ = setup()
    r = estimate(e, model, np.ones((4, 3)), np.zeros(3), loss=lambda output, target: 1.0)
    assert r.metadata["loss_plus"] == r.metadata["loss_minus"] == 0.75


def rotation_counts(circuit, shots):
    """Counts that move with the circuit's angles: cos² of half a weighted sum on 00, the rest on 11."""
    angles = [g.parameters["angle"] for g in circuit.gates if g.parameters]
    angle = sum((i + 1) * a for i, a in enumerate(angles))
    low = int(round(shots * math.cos(angle / 2) ** 2))
    return {"00": low, "11": shots - low}


def test_frozen_parameters_of_a_real_layer_get_non_zero_entries():
    backend = RecordingBackend(respond=rotation_counts)
    layer = HardwareEfficientQuantumLayer(2, 1, FixedCountsBackend())
    layer.freeze_parameters([0, 1])
    theta = layer.parameters.copy()
    r = estimate(ParallelSPSAEstimator(backend), layer, np.zeros((2, 2)), np.zeros(2),
                 loss=lambda output, target: float(output[0]), shots=10000)
    assert len(backend.calls) == 4 and np.array_equal(layer.parameters, theta)
    assert np.all(r.gradients != 0.0) and r.metadata["perturbation_norm"] == 2.0


def test_a_bare_layer_serves_as_its_own_model():
    e, _, layer, backend, manager = setup()
    r = estimate(e, layer, *batch(2))
    assert e._current_full_model is layer and r.n_circuit_executions == 4
    assert np.array_equal(layer.parameters, THETA)


def test_circuits_are_built_without_giving_way():
    e, model, layer, backend, _ = setup()
    backend.delay = 0.01
    seen = []

    async def watch(done):
        while not done.is_set():
            seen.append(layer.parameters.copy())
            await asyncio.sleep(0)

    async def scenario():
        done = asyncio.Event()
        watcher = asyncio.ensure_future(watch(done))
        await asyncio.sleep(0)
        await e.estimate_batch_gradient(model, *batch(5), squared)
        done.set()
        await watcher

    run(scenario())
    assert len(seen) > 2 and all(np.array_equal(p, THETA) for p in seen)


class Doubling(ParallelSPSAEstimator):
    def get_gain_parameters(self, iteration):
        return 0.5, 0.125

    def _process_result(self, model, result):
        return 2 * super()._process_result(model, result)


def test_a_subclass_replaces_the_schedule_and_the_processing():
    e, model, *_ = setup(cls=Doubling)
    xs, ys = batch(2)
    r = estimate(e, model, xs, ys, loss=lambda output, target: float(output[0]))
    delta = reference(THETA, xs, ys, 0.5)[0]
    lp = sum(2 * np.dot(THETA + 0.5 * delta, x) for x in xs) / 2
    assert (r.metadata["c_k"], r.metadata["a_k"]) == (0.5, 0.125)
    assert r.metadata["loss_plus"] == pytest.approx(lp)


def test_log_lines(log_lines):
    lines = log_lines(LOGGER)
    e, model, *_ = setup()
    r = estimate(e, model, *batch(3))
    assert lines("DEBUG") == ["Building 6 circuits for batch gradient..."]
    info = lines("INFO")
    assert info[0] == "SPSA batch gradient: Submitting 6 circuits (batch_size=3, perturbations=2)"
    norm = float(np.linalg.norm(r.gradients))
    assert info[1].startswith(f"SPSA batch gradient: loss={r.function_value:.4f}, ||∇||={norm:.4f}, "
                              f"time={r.computation_time_ms:.2f}ms, circuits=6, throughput=")
    assert info[1].endswith(" circuits/s")


@pytest.mark.parametrize("cls", [ParallelSPSAEstimator, SubsampledSPSAEstimator])
def test_an_estimate_measured_at_zero_time_reports_an_infinite_rate(cls, log_lines, monkeypatch):
    lines = log_lines(LOGGER)
    e, model, *_ = setup(cls=cls)
    monkeypatch.setattr(time, "time", lambda: 1000.0)
    r = estimate(e, model, *batch(2))
    assert r.computation_time_ms == 0.0 and e.iteration == 1
    if cls is ParallelSPSAEstimator:
        assert lines("INFO")[-1].endswith("circuits=4, throughput=inf circuits/s")


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize("fail_at", [0, 1, 4])
@pytest.mark.parametrize("cls", [ParallelSPSAEstimator, SubsampledSPSAEstimator])
def test_a_failing_build_puts_the_parameters_back(cls, fail_at):
    e, model, layer, backend, manager = setup(cls=cls, layer=MeasuringLayer(THETA, fail_at=fail_at))
    with pytest.raises(ValueError, match="cannot encode"):
        estimate(e, model, *batch(3))
    assert np.array_equal(layer.parameters, THETA)
    assert manager.batches == [] and (e.iteration, e.total_circuits, e.total_time_ms) == (0, 0, 0.0)
    assert e._current_full_model is model


@pytest.mark.parametrize("cls, size, xs, message", [
    (ParallelSPSAEstimator, None, np.zeros((0, 3)), "empty batch"),
    (SubsampledSPSAEstimator, 5, np.zeros((0, 3)), "empty batch"),
    (SubsampledSPSAEstimator, 0, np.zeros((4, 3)), "subsample_size must be at least 1.*got 0"),
    (SubsampledSPSAEstimator, -2, np.zeros((4, 3)), "subsample_size must be at least 1.*got -2"),
])
def test_nothing_to_average_is_refused_before_anything_changes(cls, size, xs, message):
    e, model, layer, backend, manager = setup(cls=cls)
    if size is not None:
        e.subsample_size = size
    before = layer.parameters
    np.random.seed(SEED)
    state = np.random.get_state()[1].copy()
    with pytest.raises(ValueError, match=message):
        run(e.estimate_batch_gradient(model, xs, np.zeros(len(xs)), squared))
    assert np.array_equal(np.random.get_state()[1], state)
    assert layer.parameters is before and layer.builds == [] and not hasattr(e, "_current_full_model")
    assert (e.iteration, e.total_circuits, e.total_time_ms) == (0, 0, 0.0)


def test_a_batch_timeout_reaches_the_caller_and_leaves_the_counters():
    backend = RecordingBackend(delay=5.0)
    layer = MeasuringLayer(THETA)
    e = ParallelSPSAEstimator(backend, CircuitBatchManager(backend, timeout=0.01))
    with pytest.raises(TimeoutError):
        estimate(e, DuckModel(layer), *batch(2))
    assert (e.iteration, e.total_circuits, e.total_time_ms) == (0, 0, 0.0)
    assert np.array_equal(layer.parameters, THETA)


def test_a_failing_circuit_reaches_the_caller():
    e, model, layer, backend, _ = setup()
    backend.fail_on = {2}
    with pytest.raises(BackendFailure):
        estimate(e, model, *batch(2))
    assert e.iteration == 0 and np.array_equal(layer.parameters, THETA)


# ---------------------------------------------------------------- result processing


def result(counts, total=None):
    total = sum(counts.values()) if total is None else total
    return ExecutionResult(counts, {}, total)


class Probabilities:
    """A layer whose measurement processing gives four probabilities."""

    parameters = np.zeros(1)

    def _process_measurements(self, result):
        return np.array([0.1, 0.2, 0.3, 0.4])


@pytest.mark.parametrize("model, counts, expected", [
    (DuckLayer(THETA), {"00": 30, "11": 70}, [0.3, 0.0, 0.0, 0.7]),
    (DuckLayer(THETA), {"10": 5}, [0.0, 0.0, 1.0, 0.0]),
    (DuckModel(DuckLayer(THETA), output_dim=2), {"00": 30, "11": 70}, [0.3, 0.0]),
    (DuckModel(DuckLayer(THETA), output_dim=8), {"01": 1, "11": 3}, [0.0, 0.25, 0.0, 0.75]),
    (DuckModel(Probabilities(), output_dim=2), {"0": 1}, [0.1, 0.2]),
    (DuckModel(Probabilities(), output_dim=8), {"0": 1}, [0.1, 0.2, 0.3, 0.4]),
    (Probabilities(), {}, [0.1, 0.2, 0.3, 0.4]),
    (DuckLayer(THETA), {"00": 1e308, "11": 1e308}, [0.5, 0.0, 0.0, 0.5]),  # a total past the largest double
    (DuckLayer(THETA), {"00": np.uint8(250), "11": 750}, [0.25, 0.0, 0.0, 0.75]),  # past what uint8 holds
    (DuckLayer(THETA), {"0": 2.5, "1": np.int64(5)}, [1 / 3, 2 / 3]),
])
def test_process_result(model, counts, expected):
    out = ParallelSPSAEstimator(None)._process_result(model, result(counts, total=1))
    assert out.tolist() == expected


@pytest.mark.parametrize("counts, message", [
    ({}, "empty counts"),
    ({"00": 0, "11": 0}, "sum to zero"),
    ({"00": 3, "111": 1}, "differ in length"),
    ({"000": 3, "11": 1}, "differ in length"),
    ({"0a": 3}, "not a bitstring"),
    ({"": 3}, "not a bitstring"),
    ({5: 3}, "not a bitstring"),
])
def test_counts_that_cannot_make_a_vector_are_refused(counts, message):
    with pytest.raises(ValueError, match=message):
        ParallelSPSAEstimator(None)._process_result(DuckLayer(THETA), result(counts, total=1))


# each of these used to go into the loss: a negative count gave a negative frequency, NaN and inf NaN
@pytest.mark.parametrize("counts, kind, message", [
    ({"00": 10, "11": -4}, ValueError, "count -4 of key '11' must be a finite number >= 0"),
    ({"00": -0.5, "11": 1}, ValueError, "count -0.5 of key '00' must be a finite number >= 0"),
    ({"00": 1, "11": float("nan")}, ValueError, "count nan of key '11' must be a finite number >= 0"),
    ({"00": float("inf")}, ValueError, "count inf of key '00' must be a finite number >= 0"),
    ({"00": np.int8(-1)}, ValueError, "count -1 of key '00' must be a finite number >= 0"),
    ({"00": "3"}, TypeError, "count '3' of key '00' must be a finite number >= 0"),
])
def test_counts_that_are_no_numbers_of_shots_are_refused(counts, kind, message):
    with pytest.raises(kind) as error:
        ParallelSPSAEstimator(None)._process_result(DuckLayer(THETA), result(counts, total=1))
    assert str(error.value) == message


def test_a_result_without_counts_or_processing_is_refused():
    with pytest.raises(ValueError, match="^Cannot process result without counts or _process_measurements method$"):
        ParallelSPSAEstimator(None)._process_result(DuckLayer(THETA), object())


def test_the_stored_model_wins_over_the_argument():
    e, model_a, *_ = setup(layer=DuckLayer(THETA), output_dim=2)
    estimate(e, model_a, *batch(1))
    model_b = DuckModel(DuckLayer(THETA))
    assert e._process_result(model_b, result({"00": 30, "11": 70})).tolist() == [0.3, 0.0]


# ---------------------------------------------------------------- SubsampledSPSAEstimator


def test_subsampled_construction():
    backend = RecordingBackend()
    e = SubsampledSPSAEstimator(backend, None, 3.9, c_initial=0.2, a_initial=0.05)
    assert (e.subsample_size, e.c_initial, e.a_initial, e.c_decay) == (3, 0.2, 0.05, 0.101)
    assert type(e.batch_manager) is CircuitBatchManager and e.iteration == 0
    assert SubsampledSPSAEstimator(backend).subsample_size == 5
    with pytest.raises(TypeError):
        SubsampledSPSAEstimator(backend, None, 5, 0.101)  # gains only by name
    with pytest.raises(TypeError):
        SubsampledSPSAEstimator(backend, shots=10)
    with pytest.raises(TypeError, match="subsample_size"):
        SubsampledSPSAEstimator(backend, subsample_size="5")


def test_subsample_estimate_matches_plain_numpy():
    e, model, layer, backend, manager = setup(cls=SubsampledSPSAEstimator)
    xs, ys = batch(10)
    r = estimate(e, model, xs, ys, shots=200)
    delta, lp, lm, g, positions = reference(THETA, xs, ys, 0.1, subsample=5)
    assert r.method == "spsa_subsampled" and r.n_circuit_executions == 10
    assert np.allclose(r.gradients, g, rtol=1e-12) and r.function_value == pytest.approx((lp + lm) / 2)
    assert r.metadata == {"iteration": 1, "subsample_size": 5, "full_batch_size": 10, "subsample_ratio": 0.5,
                          "c_k": 0.1, "a_k": 0.01}
    assert list(r.metadata) == ["iteration", "subsample_size", "full_batch_size", "subsample_ratio", "c_k", "a_k"]
    # the circuits as the first argument, the shots by name; the drawn order, forward then backward
    ((args, kwargs),) = manager.batches
    assert kwargs == {"shots": 200} and len(args) == 1
    assert [c.metadata["x"].tolist() for c in args[0]] == xs[positions].tolist() * 2
    assert np.array_equal(args[0][0].metadata["theta"], THETA + 0.1 * delta)
    assert np.array_equal(args[0][5].metadata["theta"], THETA - 0.1 * delta)
    assert np.array_equal(layer.parameters, THETA) and (e.total_circuits, e.subsample_size) == (10, 5)


def test_a_subsample_larger_than_the_batch_takes_every_sample_once():
    e, model, layer, backend, manager = setup(cls=SubsampledSPSAEstimator)
    xs, ys = batch(3)
    r = estimate(e, model, xs, ys)
    assert r.n_circuit_executions == 6 and r.metadata["subsample_size"] == 3 and r.metadata["subsample_ratio"] == 1.0
    used = [tuple(c.metadata["x"]) for c in backend.circuits()[:3]]
    assert sorted(used) == sorted(map(tuple, xs)) and e.subsample_size == 5


def test_subsample_positions_are_distinct():
    e, model, layer, backend, _ = setup(cls=SubsampledSPSAEstimator, subsample_size=10)
    for seed in range(5):
        np.random.seed(seed)
        run(e.estimate_batch_gradient(model, *batch(12), squared))
    for start in range(0, len(backend.calls), 20):
        xs = [tuple(c.metadata["x"]) for c in backend.circuits()[start:start + 10]]
        assert len(set(xs)) == 10


@pytest.mark.parametrize("size, variance, target, new, line", [
    (5, 0.5, 0.1, 6, "Increasing subsample size: 5 → 6 (variance=0.5000)"),
    (10, 0.5, 0.1, 10, None),
    (12, 0.5, 0.1, 10, "Increasing subsample size: 12 → 10 (variance=0.5000)"),
    (5, 0.01, 0.1, 4, "Decreasing subsample size: 5 → 4 (variance=0.0100)"),
    (2, 0.01, 0.1, 2, None),
    (1, 0.01, 0.1, 2, "Decreasing subsample size: 1 → 2 (variance=0.0100)"),
    (5, 0.1, 0.1, 5, None),
    (5, 0.05, 0.1, 5, None),
    (5, 1.0, 2, 5, None),
    (5, 2.0, 2, 5, None),
    (5, 2.5, 2, 6, "Increasing subsample size: 5 → 6 (variance=2.5000)"),
])
def test_adjust_subsample_size(log_lines, size, variance, target, new, line):
    lines = log_lines(LOGGER)
    e = SubsampledSPSAEstimator(None, subsample_size=size)
    assert e.adjust_subsample_size(variance, target) is None
    assert e.subsample_size == new
    assert lines("INFO") == ([line] if line else [])


def test_subsampled_log_lines(log_lines):
    lines = log_lines(LOGGER)
    e, model, *_ = setup(cls=SubsampledSPSAEstimator, subsample_size=2)
    r = estimate(e, model, *batch(4))
    assert lines("DEBUG") == ["Subsampled 2/4 samples for gradient estimation"]
    norm = float(np.linalg.norm(r.gradients))
    assert lines("INFO") == ["SPSA subsampled gradient: 4 circuits (subsample=2/4)",
                             f"SPSA subsampled: loss={r.function_value:.4f}, ||∇||={norm:.4f}, "
                             f"time={r.computation_time_ms:.2f}ms, circuits=4"]
