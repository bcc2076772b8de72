import keras
import numpy as np
import pytest
import tensorflow as tf

from korvid.tensorflow.blandrove import QuantumDense
from korvid.tensorflow.verrimont import QuantumLayer


def test_units_are_three_per_qubit_before_and_after_build():
    layer = QuantumDense(7)
    assert layer.units == 21 and layer.output_dim == 21
    with pytest.raises(AttributeError):
        layer.units = 3
    out = layer(np.random.rand(2, 16).astype(np.float32))
    assert out.shape == (2, 21)
    assert layer.quantum_params.shape == (2 * 7 * 2,)
    assert layer.bias is None and "bias" not in [w.name for w in layer.weights]


def test_bias_starts_at_zero_and_adds_nothing():
    layer = QuantumDense(2, use_bias=True)
    x = np.random.rand(3, 4).astype(np.float32)
    out = layer(x)
    assert layer.bias.name == "bias" and layer.bias.numpy().tolist() == [0.0] * 6
    np.testing.assert_array_equal(out.numpy(), QuantumLayer.call(layer, x).numpy())


def test_activation_and_bias_apply_in_order():
    layer = QuantumDense(2, activation="relu", use_bias=True)
    x = np.random.rand(3, 4).astype(np.float32)
    layer.build(x.shape)
    layer.bias.assign(np.full(6, -0.5, dtype=np.float32))
    expected = np.maximum(QuantumLayer.call(layer, x).numpy() - 0.5, 0)
    np.testing.assert_allclose(layer(x).numpy(), expected, atol=1e-6)


def test_config_passes_base_settings_and_rebuilds():
    layer = QuantumDense(3, activation="tanh", use_bias=True, gradient_method="parameter_shift",
                         spsa_epsilon=0.2, async_execution=False)
    config = layer.get_config()
    assert (config["gradient_method"], config["spsa_epsilon"], config["async_execution"]) == \
           ("parameter_shift", 0.2, False)
    assert (config["n_layers"], config["use_bias"]) == (2, True)
    rebuilt = QuantumDense(**config)
    assert rebuilt.get_config() == config
    assert rebuilt.activation is keras.activations.tanh


def test_unknown_backend_fails_before_the_bias_and_bad_activation_is_refused():
    layer = QuantumDense(2, use_bias=True, backend="lightning")
    with pytest.raises(ValueError, match="^Unknown backend: lightning$"):
        layer.build((None, 4))
    assert layer.bias is None
    with pytest.raises(ValueError):
        QuantumDense(2, activation="no_such_activation")


def test_trains_inside_a_keras_model():
    keras.utils.set_random_seed(2)
    dense = QuantumDense(2, activation="tanh", use_bias=True)
    model = keras.Sequential([keras.Input((4,)), dense, keras.layers.Dense(1)])
    model.compile(optimizer=keras.optimizers.Adam(0.05), loss="mse")
    x = np.random.rand(16, 4).astype(np.float32)
    y = x.sum(axis=1, keepdims=True)
    angles = dense.quantum_params.numpy().copy()
    history = model.fit(x, y, epochs=4, batch_size=8, verbose=0)
    losses = history.history["loss"]
    assert losses[-1] != losses[0]
    assert not np.array_equal(angles, dense.quantum_params.numpy())
    assert np.abs(dense.bias.numpy()).max() > 0
