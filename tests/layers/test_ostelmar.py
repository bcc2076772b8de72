"""The quantum pooling layer: groups of pool_size features reduced by mean, max or sum."""

import numpy as np
import pytest

from korvid.layers.quantum_core.ostelmar import QuantumPooling


def reference(inputs, pool_size, aggregation):
    grouped = inputs.reshape(inputs.shape[0], inputs.shape[1] // pool_size, pool_size)
    return {"mean": np.mean, "max": np.max, "sum": np.sum}[aggregation](grouped, axis=2)


def test_defaults_and_config():
    layer = QuantumPooling(8)
    assert layer.get_config() == {"n_qubits": 8, "pool_size": 2, "pooling_type": "measurement",
                                  "aggregation": "mean", "backend": "ionq", "output_qubits": 4}
    assert layer.executor is None and layer.backend_instance is None
    assert QuantumPooling(0).output_qubits == 0
    assert QuantumPooling(6.9, 3.2, anything=1).get_config()["output_qubits"] == 2


def test_construction_errors():
    with pytest.raises(ValueError, match=r"^n_qubits \(6\) must be divisible by pool_size \(4\)$"):
        QuantumPooling(6, pool_size=4)
    with pytest.raises(ZeroDivisionError):
        QuantumPooling(4, pool_size=0)
    with pytest.raises(TypeError, match="pool_size"):
        QuantumPooling(4, pool_size="2")
    with pytest.raises(TypeError, match="aggregation"):
        QuantumPooling(4, aggregation=None)


@pytest.mark.parametrize("aggregation, expected", [("mean", [[1.5, 3.5]]), ("max", [[2, 4]]), ("sum", [[3, 7]])])
@pytest.mark.parametrize("pooling_type", ["measurement", "partial_trace"])
def test_pooling_figures(aggregation, expected, pooling_type):
    layer = QuantumPooling(4, aggregation=aggregation, pooling_type=pooling_type)
    assert layer(np.array([[1, 2, 3, 4]])).tolist() == expected


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int8, np.float16, bool])
@pytest.mark.parametrize("aggregation", ["mean", "max", "sum"])
@pytest.mark.parametrize("pool_size", [1, 2, 3, 7, 8, 9, 16, 130, 300])
def test_pooling_matches_numpy(dtype, aggregation, pool_size):
    rng = np.random.default_rng(pool_size)
    inputs = (rng.normal(size=(5, pool_size * 3)) * 100).astype(dtype)
    if np.issubdtype(dtype, np.floating):
        inputs[0, 0], inputs[1, 1] = -0.0, np.nan
    layer = QuantumPooling(pool_size, pool_size=pool_size, aggregation=aggregation)
    got = layer(inputs)
    want = reference(inputs, pool_size, aggregation)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    assert np.array_equal(np.signbit(got), np.signbit(want))


def test_pooling_of_non_contiguous_input():
    base = np.random.default_rng(2).normal(size=(12, 6))
    layer = QuantumPooling(3, pool_size=3, aggregation="sum")
    np.testing.assert_array_equal(layer(base.T), reference(base.T, 3, "sum"))


def test_feature_count_is_not_tied_to_qubits():
    assert QuantumPooling(4)(np.ones((1, 6))).shape == (1, 3)


def test_reshape_failure_comes_before_aggregation_check():
    for aggregation in ("mean", "median"):
        with pytest.raises(ValueError, match="reshape"):
            QuantumPooling(4, aggregation=aggregation)(np.ones((1, 5)))
    with pytest.raises(ValueError, match="^Unknown aggregation: median$"):
        QuantumPooling(4, aggregation="median")(np.ones((1, 4)))


def test_pool_size_one_keeps_values():
    out = QuantumPooling(3, pool_size=1)(np.array([[1, 2, 3]]))
    assert out.dtype == np.float64 and out.tolist() == [[1.0, 2.0, 3.0]]


def test_unknown_pooling_type_at_call():
    layer = QuantumPooling(4, pooling_type="average")
    with pytest.raises(ValueError, match="^Unknown pooling type: average$"):
        layer(np.ones((1, 4)))


def test_one_dimensional_input_is_an_index_error():
    with pytest.raises(IndexError):
        QuantumPooling(4)(np.ones(4))


def test_partial_trace_reaches_measurement_pooling_through_the_object():
    class Counting(QuantumPooling):
        calls = 0

        async def _measurement_pooling(self, inputs, training=False):
            Counting.calls += 1
            return await super()._measurement_pooling(inputs, training)

    Counting(2, pooling_type="partial_trace")(np.ones((1, 2)))
    assert Counting.calls == 1
