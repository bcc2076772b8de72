import asyncio
import dataclasses
import math

import numpy as np
import pytest

from korvid.ml.gradient_computer import GradientResult, QuantumGradientComputer
from support.estimator_doubles import BackendFailure, RecordingBackend, tagged_circuit


def cosine_loss(result):
    """Σ cos(k·θ_k), k = 1, 2, ..., over the parameters the circuit was built at."""
    return float(np.sum(np.cos(result.metadata["theta"] * np.arange(1, len(result.metadata["theta"]) + 1))))


def compute(computer, parameters, frozen=None, loss=cosine_loss):
    return asyncio.run(computer.compute_gradients(tagged_circuit, loss, parameters, frozen_indices=frozen))


def test_result_record_has_the_six_fields_of_an_estimate():
    names = [(f.name, f.default) for f in dataclasses.fields(GradientResult)]
    assert names == [("gradients", dataclasses.MISSING), ("function_value", dataclasses.MISSING),
                     ("n_circuit_executions", dataclasses.MISSING), ("computation_time_ms", dataclasses.MISSING),
                     ("method", "spsa"), ("metadata", None)]
    r = GradientResult(gradients=np.zeros(1), function_value=0.0, n_circuit_executions=1, computation_time_ms=0.0)
    assert (r.method, r.metadata) == ("spsa", None)


def test_shift_rule_is_exact_for_sinusoidal_losses_and_runs_every_circuit_once():
    backend = RecordingBackend()
    theta = np.array([0.3, -1.1, 2.0])
    r = compute(QuantumGradientComputer(backend), theta)
    k = np.arange(1, 4)
    # the π/2 rule on the loss itself; it is the derivative for the k = 1 term
    expected = (np.cos(k * (theta + np.pi / 2 * np.eye(3))).sum(axis=1)
                - np.cos(k * (theta - np.pi / 2 * np.eye(3))).sum(axis=1)) / 2
    np.testing.assert_allclose(r.gradients, expected, atol=1e-12)
    assert r.gradients[0] == pytest.approx(-math.sin(0.3))
    assert r.function_value == pytest.approx(float(np.sum(np.cos(k * theta))))
    assert (r.n_circuit_executions, r.method, r.metadata) == (7, "parameter_shift", None)
    assert r.computation_time_ms >= 0.0
    thetas = backend.thetas()
    np.testing.assert_array_equal(thetas[0], theta)
    np.testing.assert_allclose(thetas[1], theta + [np.pi / 2, 0, 0])
    np.testing.assert_allclose(thetas[2], theta - [np.pi / 2, 0, 0])
    assert all(args[1:] == () and kwargs == {} for args, kwargs in backend.calls)
    np.testing.assert_array_equal(theta, [0.3, -1.1, 2.0])


@pytest.mark.parametrize("frozen, unfrozen", [([1], [0, 2]), ({0, 2}, [1]), ([-1], [0, 1]), ([0, 1, 2], [])])
def test_frozen_indices_run_no_circuit_and_give_zero(frozen, unfrozen):
    backend = RecordingBackend()
    theta = np.array([0.3, -1.1, 2.0])
    r = compute(QuantumGradientComputer(backend), theta, frozen=frozen)
    full = compute(QuantumGradientComputer(RecordingBackend()), theta)
    expected = np.zeros(3)
    expected[unfrozen] = full.gradients[unfrozen]
    np.testing.assert_allclose(r.gradients, expected)
    assert r.n_circuit_executions == 1 + 2 * len(unfrozen) == len(backend.calls)


def test_empty_parameters_run_only_the_unshifted_circuit():
    r = compute(QuantumGradientComputer(RecordingBackend()), np.array([]), loss=lambda result: 0.25)
    assert (r.gradients.shape, r.function_value, r.n_circuit_executions) == ((0,), 0.25, 1)


@pytest.mark.parametrize("frozen, error", [([3], IndexError), (["a"], TypeError)])
def test_bad_frozen_index_is_refused_before_any_run(frozen, error):
    backend = RecordingBackend()
    with pytest.raises(error):
        compute(QuantumGradientComputer(backend), np.array([0.1, 0.2, 0.3]), frozen=frozen)
    assert backend.calls == []


def test_backend_failure_reaches_the_caller():
    with pytest.raises(BackendFailure):
        compute(QuantumGradientComputer(RecordingBackend(fail_on={2})), np.array([0.1, 0.2]))


def test_circuits_run_concurrently():
    backend = RecordingBackend()

    async def main():
        backend.gate = asyncio.Event()
        task = asyncio.ensure_future(QuantumGradientComputer(backend).compute_gradients(
            tagged_circuit, cosine_loss, np.array([0.1, 0.2])))
        while len(backend.calls) < 5:
            await asyncio.sleep(0)
        assert backend.finished == 0
        backend.gate.set()
        return await task

    assert asyncio.run(main()).n_circuit_executions == 5
