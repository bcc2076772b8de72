import asyncio
import gc
import threading

import numpy as np
import pytest
import tensorflow as tf

from korvid.tensorflow.verrimont import QuantumLayer


def finishes(call, timeout=120):
    """Runs call on another thread; its value, failing the test if it never returns."""
    box = {}
    worker = threading.Thread(target=lambda: box.update(value=call()), daemon=True)
    worker.start()
    worker.join(timeout)
    assert not worker.is_alive(), "the evaluation never returned"
    return box["value"]


def batch(rows=3, features=8, seed=0):
    return tf.constant(np.random.default_rng(seed).random((rows, features)), dtype=tf.float32)


def gradient(layer, x, dy=None):
    with tf.GradientTape(persistent=True) as tape:
        tape.watch(x)
        out = layer(x)
        loss = tf.reduce_sum(out * (tf.ones_like(out) if dy is None else dy))
    return tape.gradient(loss, layer.quantum_params), tape.gradient(loss, x)


@pytest.mark.parametrize("async_execution", [True, False])
def test_repeated_forward_and_backward_passes_all_return(async_execution):
    layer = QuantumLayer(2, async_execution=async_execution)
    x = batch(features=4)

    def rounds():
        for _ in range(3):
            layer(x)
            grad, _ = gradient(layer, x)
        return grad

    assert finishes(rounds).shape == (4,)
    # a later evaluation from another thread still gets its circuits served
    assert finishes(lambda: layer(x)).shape == (3, 6)
    assert finishes(lambda: gradient(layer, x)[0]).shape == (4,)


def test_event_loop_is_closed_with_the_layer():
    layer = QuantumLayer(2)
    layer(batch(features=4))
    loop = layer._event_loop
    assert not loop.is_closed()
    del layer
    gc.collect()
    assert loop.is_closed()


def test_layout_is_x_then_y_then_z_per_qubit():
    layer = QuantumLayer(3, n_layers=2)
    layer.build((None, 8))
    layer.quantum_params.assign(np.zeros(12, dtype=np.float32))
    ground = np.zeros((1, 8), dtype=np.float32)
    ground[0, 0] = 1.0  # amplitude encoding of |000>
    np.testing.assert_allclose(layer(ground).numpy(), [[0, 0, 0, 0, 0, 0, 1, 1, 1]], atol=1e-6)


def test_shapes_weights_and_settings():
    layer = QuantumLayer(4, 2)
    out = layer(batch(rows=5, features=16))
    assert out.shape == (5, 12) and out.dtype == tf.float32
    assert layer.quantum_params.shape == (16,) and layer.quantum_params.name == "quantum_params"
    values = layer.quantum_params.numpy()
    assert ((values >= 0) & (values < 2 * np.pi)).all()
    assert layer.quantum_extractor.measurement_bases == ["X", "Y", "Z"]
    assert layer.quantum_extractor.executor is layer.executor
    assert layer.executor.max_concurrent == 10


def test_gradients_go_to_the_angles_only_and_ignore_the_method_name():
    x = batch(features=4)
    grads = []
    for method in ["spsa", "parameter_shift", "anything"]:
        layer = QuantumLayer(2, gradient_method=method)
        layer.build(x.shape)
        layer.quantum_params.assign(np.linspace(0, 3, 4).astype(np.float32))
        tf.random.set_seed(7)
        grad, grad_x = gradient(layer, x)
        assert grad_x is None
        grads.append(grad.numpy())
    np.testing.assert_array_equal(grads[0], grads[1])
    np.testing.assert_array_equal(grads[0], grads[2])
    assert np.abs(grads[0]).max() > 0


class Linear(QuantumLayer):
    """Outputs the angles themselves, so the estimate can be read off."""

    def _forward_pass(self, inputs, params):
        return tf.tile(params[None, :], [tf.shape(inputs)[0], 1])


def test_spsa_perturbation_signs_and_estimate(monkeypatch):
    layer = Linear(1, spsa_epsilon=0.25)  # 2 angles
    params = tf.constant([1.0, 2.0])
    monkeypatch.setattr(tf.random, "uniform", lambda shape, dtype: tf.constant([0.5, np.nextafter(np.float32(0.5), np.float32(0))], dtype))
    dy = tf.constant([[1.0, 0.0]])  # loss_diff = 2 * eps * delta[0]
    grad = layer._spsa_gradient(tf.zeros((1, 1)), params, dy)
    np.testing.assert_allclose(grad.numpy(), [1.0, -1.0])  # delta = [+1, -1]
    assert layer._spsa_gradient(tf.zeros((1, 1)), params, tf.zeros((1, 2))).numpy().tolist() == [0.0, 0.0]


def test_unknown_batch_keeps_a_static_feature_count():
    layer = QuantumLayer(2)
    layer.build((None, 4))
    traced = tf.function(layer.call).get_concrete_function(tf.TensorSpec((None, 4), tf.float32))
    assert traced.output_shapes.as_list() == [None, 6]


def test_training_flag_has_no_effect():
    layer = QuantumLayer(2)
    x = batch(features=4)
    np.testing.assert_array_equal(layer(x, training=True).numpy(), layer(x, training=False).numpy())


def test_config_round_trip():
    layer = QuantumLayer(3, 2, "simulator", 99, "parameter_shift", 0.05, False, name="q")
    config = layer.get_config()
    assert list(config)[-7:] == ["n_qubits", "n_layers", "backend", "shots", "gradient_method", "spsa_epsilon",
                                 "async_execution"]
    assert config["backend"] == "simulator" and config["name"] == "q"
    assert QuantumLayer(**config).get_config() == config


@pytest.mark.parametrize("value, expected", [(3.9, 3), (2, 2)])
def test_n_qubits_is_truncated(value, expected):
    assert QuantumLayer(value).n_qubits == expected


@pytest.mark.parametrize("kwargs, name", [
    (dict(n_qubits=None), "n_qubits"),
    (dict(n_qubits="3"), "n_qubits"),
    (dict(n_qubits=2, backend=None), "backend"),
    (dict(n_qubits=2, gradient_method=1), "gradient_method"),
    (dict(n_qubits=2, spsa_epsilon="small"), "spsa_epsilon"),
])
def test_argument_kinds(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        QuantumLayer(**kwargs)


def test_synchronous_path_uses_the_extractors_executor():
    layer = QuantumLayer(2, async_execution=False)
    layer(batch(features=4))
    assert layer.executor is None
    assert layer.quantum_extractor.executor.get_stats()["total_submitted"] == 3


def test_synchronous_path_refuses_a_running_loop():
    layer = QuantumLayer(2, async_execution=False)
    layer.build((None, 4))

    async def inside():
        layer(batch(features=4))

    with pytest.raises(Exception, match="Cannot use synchronous call in async context"):
        asyncio.run(inside())


def test_unknown_backend_fails_the_build():
    layer = QuantumLayer(2, backend="qsim")
    with pytest.raises(ValueError, match="^Unknown backend: qsim$"):
        layer.build((None, 4))
    assert layer.quantum_extractor is None and not layer.built


def test_a_model_holding_the_layer_stays_out_of_xla(monkeypatch):
    import keras

    x, y = batch(rows=4, features=4).numpy(), np.zeros((4, 6), "float32")
    model = keras.Sequential([keras.Input((4,)), QuantumLayer(2, async_execution=False)])
    with pytest.warns(UserWarning, match="Proceeding with `jit_compile=False`"):
        model.compile(optimizer="sgd", loss="mse", jit_compile=True)
    assert model.fit(x, y, epochs=1, verbose=0).history["loss"][0] >= 0  # XLA could not compile its step
    # "auto" would turn XLA on where it finds a device, were every layer to support it
    gpu = tf.config.PhysicalDevice(name="/physical_device:GPU:0", device_type="GPU")
    monkeypatch.setattr(tf.config, "list_physical_devices", lambda *kind: [gpu])
    model.compile(optimizer="sgd", loss="mse")
    assert model.jit_compile is False
