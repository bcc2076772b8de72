"""The quantum readout layer: angles, the computational and expectation readouts, softmax."""

import asyncio
import math

import numpy as np
import pytest

from korvid.layers.quantum_core.palvimor import QuantumReadout


def reference_logits(features, n_qubits, params):
    logits = np.zeros(2 ** n_qubits)
    for i in range(min(2 ** n_qubits, len(features))):
        theta = params.get(f"readout_theta_{i % n_qubits}", 0.0)
        logits[i] = features[i] * np.cos(theta) + np.sin(theta)
    return logits


def reference_softmax(x):
    if x.ndim == 1:
        e = np.exp(x - np.max(x))
        return e / np.sum(e)
    e = np.exp(x - np.max(x, axis=1, keepdims=True))
    return e / np.sum(e, axis=1, keepdims=True)


def reference_computational(layer, inputs):
    rows = [reference_softmax(reference_logits(inputs[b], layer.n_qubits, layer.readout_params)[:layer.n_classes])
            for b in range(inputs.shape[0])]
    return np.array(rows, dtype=np.float32)


@pytest.mark.parametrize("n_qubits, n_classes, min_qubits", [(3, 10, 4), (1, 3, 2), (2, 5, 3)])
def test_too_many_classes_refused_before_any_draw(n_qubits, n_classes, min_qubits):
    np.random.seed(3)
    with pytest.raises(ValueError) as err:
        QuantumReadout(n_qubits, n_classes)
    assert str(err.value) == f"Need {min_qubits} qubits for {n_classes} classes, got {n_qubits}"
    # the generator is where the seed left it
    after = np.random.randn()
    np.random.seed(3)
    assert after == np.random.randn()


def test_a_replaced_generator_giving_too_few_angles_is_refused(monkeypatch):
    monkeypatch.setattr(np.random, "randn", lambda n: np.zeros(1))
    with pytest.raises(ValueError, match="^numpy.random.randn gave 1 values where 4 were asked for$"):
        QuantumReadout(4, 10)


def test_as_many_classes_as_states_accepted():
    assert QuantumReadout(3, 8).n_classes == 8


def test_angles_are_global_draws_in_qubit_order():
    np.random.seed(11)
    layer = QuantumReadout(4, 10)
    np.random.seed(11)
    expected = {f"readout_theta_{q}": np.random.randn() * 0.1 for q in range(4)}
    assert layer.readout_params == expected
    assert list(layer.readout_params) == list(expected)
    assert all(type(v) is float for v in layer.readout_params.values())
    assert layer.executor is None
    assert layer.get_config() == {"n_qubits": 4, "n_classes": 10, "readout_type": "computational", "backend": "ionq"}


@pytest.mark.parametrize("kwargs, name", [
    ({"n_qubits": "3", "n_classes": 2}, "n_qubits"),
    ({"n_qubits": 3, "n_classes": None}, "n_classes"),
    ({"n_qubits": 3, "n_classes": 2, "readout_type": b"x"}, "readout_type"),
    ({"n_qubits": 3, "n_classes": 2, "backend": None}, "backend"),
])
def test_argument_kinds(kwargs, name):
    with pytest.raises(TypeError, match=name):
        QuantumReadout(**kwargs)


def test_integer_conversion_and_extra_keywords():
    layer = QuantumReadout(2.9, True, shots=5)
    assert (layer.n_qubits, layer.n_classes) == (2, 1)
    with pytest.raises(TypeError, match="params"):
        layer.set_parameters(type("D", (dict,), {})())


def test_two_qubit_logits_repeat_angles():
    layer = QuantumReadout(2, 4)
    t0, t1 = 0.3, -0.7
    layer.set_parameters({"readout_theta_0": t0, "readout_theta_1": t1})
    a, b, c, d = 0.5, -1.0, 2.0, 0.25
    got = layer._compute_logits(np.array([a, b, c, d]))
    want = [a * math.cos(t0) + math.sin(t0), b * math.cos(t1) + math.sin(t1),
            c * math.cos(t0) + math.sin(t0), d * math.cos(t1) + math.sin(t1)]
    np.testing.assert_allclose(got, want, rtol=1e-15)
    assert got.dtype == np.float64


def test_missing_angles_read_as_zero():
    layer = QuantumReadout(3, 5)
    layer.set_parameters({})
    row = np.array([[1.0, 2.0, 3.0]])
    # classes past the row's features get logit 0
    expected = reference_softmax(np.array([1.0, 2.0, 3.0, 0.0, 0.0]))
    np.testing.assert_array_equal(layer(row), np.array([expected], dtype=np.float32))


@pytest.mark.parametrize("angle", [np.array([]), np.array([0.1, 0.2])])
def test_an_angle_that_is_not_one_number_gets_the_per_sample_error(angle):
    layer = QuantumReadout(2, 4)
    layer.set_parameters({"readout_theta_0": angle, "readout_theta_1": angle})
    with pytest.raises(ValueError, match="sequence"):
        layer(np.ones((3, 4)))


def test_a_batch_reshaped_while_the_layer_is_read_takes_the_per_sample_road():
    batch = np.ones((2, 4))

    class Reshaping(QuantumReadout):
        @property
        def n_classes(self):
            batch.shape = (8,)  # no longer rows: the native road would read past its end
            return self._classes

        @n_classes.setter
        def n_classes(self, value):
            self._classes = value

    with pytest.raises(TypeError, match="has no len"):  # the per-sample road's reading of a number
        Reshaping(2, 4)(batch)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int16, bool])
@pytest.mark.parametrize("n_qubits, n_classes, width", [(2, 4, 4), (3, 5, 9), (4, 16, 3), (5, 20, 40), (1, 1, 1)])
def test_computational_readout_matches_per_sample_reference(dtype, n_qubits, n_classes, width):
    rng = np.random.default_rng(n_qubits * 31 + width)
    inputs = (rng.normal(size=(7, width)) * 3).astype(dtype)
    layer = QuantumReadout(n_qubits, n_classes)
    got = layer(inputs)
    assert got.dtype == np.float32 and got.shape == (7, n_classes)
    np.testing.assert_array_equal(got, reference_computational(layer, inputs))


def test_computational_readout_of_strided_and_nan_rows():
    layer = QuantumReadout(3, 6)
    base = np.random.default_rng(1).normal(size=(6, 10))
    for inputs in (base.T, base[:, ::2], np.where(base > 1, np.nan, base)):
        np.testing.assert_array_equal(layer(inputs), reference_computational(layer, inputs))


def test_subclass_steps_are_used():
    class Shifted(QuantumReadout):
        def _compute_logits(self, features):
            return super()._compute_logits(features) * 0.0

    layer = Shifted(2, 4)
    np.testing.assert_array_equal(layer(np.ones((2, 4))), np.full((2, 4), 0.25, dtype=np.float32))

    plain = QuantumReadout(2, 4)
    plain._softmax = lambda x: np.full(len(x), 7.0)
    np.testing.assert_array_equal(plain(np.ones((1, 4))), np.full((1, 4), 7.0, dtype=np.float32))


def test_empty_batch_is_an_empty_float32_vector():
    out = QuantumReadout(2, 3)(np.zeros((0, 4)))
    assert out.shape == (0,) and out.dtype == np.float32


def test_expectation_readout_cuts_and_pads():
    layer = QuantumReadout(2, 3, readout_type="expectation")
    wide = np.arange(10.0).reshape(2, 5)
    np.testing.assert_array_equal(layer(wide), reference_softmax(wide[:, :3]))
    layer = QuantumReadout(2, 4, readout_type="expectation")
    narrow = np.array([[0.5, -0.25], [-2.0, -3.0]])
    got = layer(narrow)
    assert got.dtype == np.float64
    for row, probs in zip(narrow, got):
        m = max(row.max(), 0.0)
        s = np.exp(row - m).sum() + 2 * math.exp(-m)
        np.testing.assert_allclose(probs[2:], [math.exp(-m) / s] * 2, rtol=1e-14)
    assert layer(np.ones((2, 4), dtype=np.float32)).dtype == np.float32


@pytest.mark.parametrize("kind", ["Computational", "softmax"])
def test_unknown_readout_type_refused_at_each_call(kind):
    layer = QuantumReadout(2, 2, readout_type=kind)
    for _ in range(2):
        with pytest.raises(ValueError, match=f"^Unknown readout type: {kind}$"):
            layer(np.ones((1, 2)))


def test_training_flag_changes_nothing():
    layer = QuantumReadout(3, 5)
    x = np.random.default_rng(2).normal(size=(4, 6))
    np.testing.assert_array_equal(layer(x, training=True), layer(x))


def test_softmax():
    layer = QuantumReadout(1, 2)
    p = layer._softmax(np.array([1000.0, 1001.0, 1002.0]))
    assert np.all(np.isfinite(p)) and math.isclose(p.sum(), 1.0)
    rows = layer._softmax(np.array([[1.0, 2.0, 3.0], [0.0, 0.0, 5.0]]))
    np.testing.assert_allclose(rows.sum(axis=1), [1.0, 1.0])


@pytest.mark.parametrize("bad", [np.float64(3.0), 5, [[1.0]]])
def test_inputs_without_a_batch_dimension_fail_with_host_errors(bad):
    with pytest.raises((AttributeError, IndexError, TypeError)):
        QuantumReadout(1, 2)(bad)


def test_coroutines():
    layer = QuantumReadout(2, 3)
    assert asyncio.iscoroutinefunction(QuantumReadout.call_async)
    assert asyncio.iscoroutinefunction(QuantumReadout._computational_readout)
    x = np.ones((2, 3))
    np.testing.assert_array_equal(asyncio.run(layer.call_async(x)), layer(x))
