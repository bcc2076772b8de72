"""The classical decoding layer: scaling modes and the lazily drawn projection."""

import math

import numpy as np
import pytest

from korvid.layers.classical_minimal.pernivale import DecodingLayer


def untouched_generator():
    """Asserts on exit that numpy's global generator gave no numbers meanwhile."""
    class Guard:
        def __enter__(self):
            self.state = np.random.get_state()

        def __exit__(self, *exc):
            after = np.random.get_state()
            assert after[1].tolist() == self.state[1].tolist() and after[2] == self.state[2]

    return Guard()


def test_expectation_scaling_by_default():
    layer = DecodingLayer()
    with untouched_generator():
        out = layer(np.array([[-1.0, 0.0, 1.0]]))
    assert out.tolist() == [[0.0, 0.5, 1.0]]
    assert layer.get_config() == {"output_dim": None, "scaling": "expectation"}
    assert layer.get_weights() is None


@pytest.mark.parametrize("scaling, inputs, expected, dtype", [
    ("probability", [[-0.5, 0.3, 1.7]], [[0.0, 0.3, 1.0]], np.float64),
    ("expectation", np.array([[-1, 1]]), [[0.0, 1.0]], np.float64),
    ("expectation", np.array([[-1.0, 1.0]], dtype=np.float32), [[0.0, 1.0]], np.float32),
    ("probability", np.array([[2.0]], dtype=np.float32), [[1.0]], np.float32),
])
def test_scaling_modes(scaling, inputs, expected, dtype):
    out = DecodingLayer(scaling=scaling)(np.asarray(inputs))
    assert out.tolist() == expected and out.dtype == dtype


def test_none_scaling_returns_the_input():
    x = np.ones((2, 2))
    assert DecodingLayer(scaling="none")(x) is x


def test_projection_drawn_once_at_first_call():
    np.random.seed(9)
    layer = DecodingLayer(output_dim=10)
    assert layer.get_weights() is None and layer._initialized is False
    x = np.random.default_rng(0).uniform(-1, 1, size=(32, 8))
    out = layer(x)
    np.random.seed(9)
    expected_weights = np.random.randn(8, 10) * (1 / 3)
    np.testing.assert_allclose(layer.projection_weights, expected_weights, rtol=1e-15)
    assert layer.projection_weights.dtype == np.float64 and out.shape == (32, 10)
    weights = layer.projection_weights
    with untouched_generator():
        again = layer(x)
    assert layer.projection_weights is weights
    np.testing.assert_array_equal(again, out)
    np.testing.assert_array_equal(out, np.dot((x + 1.0) / 2.0, weights))


def test_set_weights_before_first_call_skips_the_draw():
    layer = DecodingLayer(output_dim=3)
    w = np.arange(6.0).reshape(2, 3)
    layer.set_weights(w)
    with untouched_generator():
        out = layer(np.array([[1.0, -1.0]]))
    assert layer.get_weights() is w
    np.testing.assert_array_equal(out, [[0.0, 1.0, 2.0]])
    w[:] = 0
    assert layer(np.array([[1.0, -1.0]])).tolist() == [[0.0, 0.0, 0.0]]


def test_set_weights_errors_leave_the_layer_unchanged():
    layer = DecodingLayer(output_dim=10)
    with pytest.raises(ValueError, match=r"^Expected weights shape \(\*, 10\), got \(8, 5\)$"):
        layer.set_weights(np.zeros((8, 5)))
    assert layer.get_weights() is None and layer._initialized is False
    with pytest.raises(ValueError, match="^Cannot set weights when output_dim is None$"):
        DecodingLayer().set_weights(np.zeros((2, 2)))
    with pytest.raises(IndexError):
        layer.set_weights(np.zeros(10))


def test_unknown_scaling_after_drawing():
    layer = DecodingLayer(output_dim=2, scaling="Sigmoid")
    with pytest.raises(ValueError, match="^Unknown scaling: Sigmoid$"):
        layer(np.ones((1, 3)))
    assert layer.projection_weights.shape == (3, 2)


def test_output_dim_conversion():
    assert DecodingLayer(10.7).output_dim == 10
    with pytest.raises(TypeError, match="output_dim"):
        DecodingLayer("10")
    with pytest.raises(TypeError, match="scaling"):
        DecodingLayer(scaling=type("S", (str,), {})("none"))
    with pytest.raises(TypeError, match="input_dim"):
        DecodingLayer(2)._initialize_projection(None)


def test_dimensions_adding_up_to_zero_are_the_hosts_division_error():
    layer = DecodingLayer(0)
    with pytest.raises(ZeroDivisionError):
        layer(np.ones((2, 0)))
    assert layer.projection_weights is None


def test_one_dimensional_input_while_pending_and_width_mismatch():
    layer = DecodingLayer(2)
    with pytest.raises(IndexError):
        layer(np.ones(3))
    layer(np.ones((1, 3)))
    with pytest.raises(ValueError):
        layer(np.ones((1, 4)))


def test_glorot_scale():
    layer = DecodingLayer(6)
    np.random.seed(1)
    layer._initialize_projection(2)
    np.random.seed(1)
    np.testing.assert_allclose(layer.projection_weights, np.random.randn(2, 6) * math.sqrt(2.0 / 8), rtol=1e-15)
