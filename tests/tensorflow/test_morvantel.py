"""Gradient estimates of caller-supplied forward functions."""

import numpy as np
import pytest

import tensorflow as tf
from korvid.tensorflow import morvantel as M


class Recorder:
    def __init__(self, f):
        self.f, self.params = f, []

    def __call__(self, inputs, params):
        self.params.append(tf.convert_to_tensor(params).numpy())
        return self.f(inputs, params)


@pytest.mark.parametrize("dtype", [tf.float32, tf.float64])
def test_spsa_two_calls_with_one_sign_direction(dtype):
    params = tf.constant([0.3, -0.2, 0.9, 1.5], dtype)
    fwd = Recorder(lambda x, p: p)
    grad = M.spsa_gradient(fwd, params, None, epsilon=0.1)
    assert len(fwd.params) == 2 and grad.dtype == dtype
    delta = (fwd.params[0] - params.numpy()) / 0.1
    np.testing.assert_allclose(np.abs(delta), 1.0, rtol=1e-5)
    np.testing.assert_allclose(fwd.params[1], params.numpy() - 0.1 * delta, rtol=1e-5)
    assert grad.shape == () and float(grad) == pytest.approx(1.0, rel=1e-5)  # output [n] averages to a scalar
    batch = M.spsa_gradient(lambda x, p: tf.reduce_sum(p) * tf.ones((5, 1), dtype), params, None)
    assert batch.shape == (4,)


def test_parameter_shift_on_a_sum_of_sines():
    theta = np.array([0.2, -1.1, 2.5])
    params = tf.constant(theta)
    fwd = Recorder(lambda x, p: tf.reduce_sum(tf.sin(p)))
    grad = M.parameter_shift_gradient(fwd, params, "inputs")
    np.testing.assert_allclose(grad.numpy(), np.cos(theta), atol=1e-12)
    assert len(fwd.params) == 6
    for i in range(3):  # plus, then minus, parameter by parameter
        np.testing.assert_allclose(fwd.params[2 * i] - theta, np.pi / 2 * np.eye(3)[i])
        np.testing.assert_allclose(fwd.params[2 * i + 1] - theta, -np.pi / 2 * np.eye(3)[i])
    np.testing.assert_array_equal(params.numpy(), theta)
    # the divisor stays 2 for any shift
    wide = M.parameter_shift_gradient(lambda x, p: tf.reduce_sum(tf.sin(p)), tf.Variable(theta), None, 0.4)
    np.testing.assert_allclose(wide.numpy(), np.cos(theta) * np.sin(0.4), atol=1e-12)


def test_finite_differences_and_batch_outputs():
    theta = np.array([0.5, -2.0])
    fwd = Recorder(lambda x, p: tf.reduce_sum(p ** 2))
    grad = M.finite_difference_gradient(fwd, tf.constant(theta), None)
    np.testing.assert_allclose(grad.numpy(), 2 * theta + 1e-5, atol=1e-8)
    assert len(fwd.params) == 3
    np.testing.assert_array_equal(fwd.params[0], theta)
    # [batch, k] outputs: the quotient is averaged over every element
    k = tf.constant([[1.0, 2.0], [3.0, 4.0]], tf.float64)
    g = M.parameter_shift_gradient(lambda x, p: x * p[0] + p[1], tf.constant(theta), k)
    np.testing.assert_allclose(g.numpy(), [np.mean(k.numpy()) * np.pi / 2, np.pi / 2])


def test_argument_errors():
    with pytest.raises(TypeError):
        M.spsa_gradient(lambda x, p: p, tf.ones(2), None, "small")
    with pytest.raises(TypeError):
        M.parameter_shift_gradient(lambda x, p: p, tf.ones(2))
    # TensorFlow stacks an empty list into an empty vector; only the base evaluation runs
    fwd = Recorder(lambda x, p: p)
    assert M.finite_difference_gradient(fwd, tf.constant([], tf.float32), None).shape == (0,)
    assert len(fwd.params) == 1
