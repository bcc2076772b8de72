import asyncio

import numpy as np
import pytest

from korvid.ml.adaptive_optimizer import AdaptiveGradientOptimizer
from korvid.ml.bravellin import SPSAGradientEstimator, SPSAOptimizerWithAdaptiveGains
from support.estimator_doubles import RecordingBackend, tagged_circuit


def loss_of(result):
    return float(np.sum(result.metadata["theta"] ** 2))


@pytest.mark.parametrize("adapt, inner, method", [(True, SPSAOptimizerWithAdaptiveGains, "adaptive_spsa"),
                                                  (False, SPSAGradientEstimator, "spsa")])
def test_estimates_through_spsa_keeping_frozen_indices(adapt, inner, method):
    backend = RecordingBackend()
    optimizer = AdaptiveGradientOptimizer(backend, enable_adaptation=adapt)
    assert type(optimizer.estimator) is inner and optimizer.enable_adaptation is adapt
    np.random.seed(1)
    result = asyncio.run(optimizer.estimate_gradient(tagged_circuit, loss_of, np.array([0.5, -0.5, 1.0]),
                                                     shots=77, frozen_indices={1}))
    assert result.method == method and result.n_circuit_executions == 2
    assert result.gradients[1] == 0.0 and np.all(result.gradients[[0, 2]] != 0.0)
    assert [kwargs["shots"] for _, kwargs in backend.calls] == [77, 77]
    assert optimizer.get_statistics()["iteration"] == 1
