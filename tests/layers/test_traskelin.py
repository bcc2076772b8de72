"""The quantum nonlinearity layer: amplitude damping, phase damping and the parametric tanh."""

import numpy as np
import pytest

from korvid.layers.quantum_core.traskelin import QuantumNonlinearity


def reference_amplitude_damping(inputs, strength):
    """The per-element rule, element by element with numpy's scalars."""
    gamma = np.clip(strength, 0.0, 1.0)
    output = np.zeros_like(inputs)
    for i in range(inputs.shape[0]):
        for j in range(inputs.shape[1]):
            x = inputs[i, j]
            output[i, j] = x * np.sqrt(1 - gamma) if x > 0 else x * 0.1
    return output


def test_defaults_and_config():
    layer = QuantumNonlinearity(8)
    assert layer.get_config() == {"n_qubits": 8, "nonlinearity_type": "amplitude_damping", "strength": 0.1,
                                  "learnable": False, "backend": "ionq"}
    assert layer.executor is None and not hasattr(layer, "strength_param")
    assert QuantumNonlinearity(2.7, strength=1, learnable=[1], shots=100).get_config()["n_qubits"] == 2


@pytest.mark.parametrize("kwargs, name", [
    ({"n_qubits": "8"}, "n_qubits"),
    ({"n_qubits": 8, "nonlinearity_type": type("S", (str,), {})("parametric")}, "nonlinearity_type"),
    ({"n_qubits": 8, "strength": "0.1"}, "strength"),
    ({"n_qubits": 8, "backend": 3}, "backend"),
])
def test_argument_kinds(kwargs, name):
    with pytest.raises(TypeError, match=name):
        QuantumNonlinearity(**kwargs)


@pytest.mark.parametrize("strength, row, expected", [
    (0.1, [2.0, -2.0, 0.0], [1.8973665961010275, -0.2, 0.0]),
    (1.5, [2.0, -2.0], [0.0, -0.2]),
    (-0.5, [2.0, -2.0], [2.0, -0.2]),
])
def test_amplitude_damping_figures(strength, row, expected):
    out = QuantumNonlinearity(3, strength=strength)(np.array([row]))
    assert out.tolist() == [expected]


def test_amplitude_damping_of_integers_truncates():
    out = QuantumNonlinearity(2)(np.array([[3, -3]]))
    assert out.dtype == np.int64 and out.tolist() == [[2, 0]]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.int16, np.int8,
                                   np.uint8, np.uint16, np.uint32, bool, np.float16, np.complex128])
@pytest.mark.parametrize("learnable", [False, True])
@pytest.mark.parametrize("strength", [0.1, 0.37, 0.0, 1.0])
def test_amplitude_damping_matches_element_rule(dtype, learnable, strength):
    rng = np.random.default_rng(5)
    inputs = (rng.normal(size=(6, 9)) * 40).astype(dtype)
    layer = QuantumNonlinearity(3, strength=strength, learnable=learnable)
    s = layer.strength_param[0] if learnable else layer.strength
    got = layer(inputs)
    want = reference_amplitude_damping(inputs, s)
    assert got.dtype == inputs.dtype
    np.testing.assert_array_equal(got, want)


def test_amplitude_damping_past_the_integer_range_is_numpys_own_error():
    x = np.array([[2 ** 63 - 1, 5]], dtype=np.int64)
    with pytest.raises(OverflowError) as ours:
        QuantumNonlinearity(1, strength=0.0)(x)
    with pytest.raises(OverflowError) as reference:
        reference_amplitude_damping(x, 0.0)
    assert str(ours.value) == str(reference.value)


def test_amplitude_damping_of_strided_input_and_nan():
    base = np.random.default_rng(6).normal(size=(5, 8))
    base[1, 2] = np.nan
    layer = QuantumNonlinearity(2, strength=0.2)
    for inputs in (base.T, base[:, ::3], base.astype(np.float32).T):
        np.testing.assert_array_equal(layer(inputs), reference_amplitude_damping(inputs, 0.2))


@pytest.mark.parametrize("bad, error", [(np.ones(3), IndexError), (7, AttributeError)])
def test_amplitude_damping_needs_two_dimensions(bad, error):
    with pytest.raises(error):
        QuantumNonlinearity(2)(bad)


def test_phase_damping():
    layer = QuantumNonlinearity(2, nonlinearity_type="phase_damping")
    assert layer(np.array([1.0, -1.0])).tolist() == [0.9486832980505138, -0.9486832980505138]
    cube = np.ones((2, 3, 4))
    np.testing.assert_array_equal(layer(cube), cube * np.sqrt(0.9))
    np.random.seed(4)
    noisy = layer(cube, training=True)
    np.random.seed(4)
    np.testing.assert_array_equal(noisy, cube * np.sqrt(0.9) + np.random.randn(2, 3, 4) * 0.1 * 0.1)
    quiet = QuantumNonlinearity(2, nonlinearity_type="phase_damping", strength=0.0)
    np.testing.assert_array_equal(quiet(cube, training=True), cube)


def test_parametric_evolution():
    layer = QuantumNonlinearity(2, nonlinearity_type="parametric")
    assert layer(np.array([10.0, 2.0])).tolist() == [0.7615941559557649, 0.197375320224904]
    unclipped = QuantumNonlinearity(2, nonlinearity_type="parametric", strength=1.5)
    assert unclipped(np.array([1.0]))[0] == np.tanh(1.5)


@pytest.mark.parametrize("kind", ["amplitude_damping", "parametric"])
def test_training_affects_phase_damping_only(kind):
    layer = QuantumNonlinearity(2, nonlinearity_type=kind)
    x = np.random.default_rng(8).normal(size=(3, 4))
    np.testing.assert_array_equal(layer(x, training=True), layer(x))


def test_learnable_strength_leaves_strength_stale():
    layer = QuantumNonlinearity(2, strength=0.1, learnable=True)
    assert layer.strength_param.dtype == np.float32 and layer.strength_param.tolist() == [np.float32(0.1)]
    layer.set_strength(0.3)
    assert float(layer.strength_param[0]) == 0.30000001192092896
    assert layer.strength == 0.1 and layer.get_config()["strength"] == 0.1
    # the value in use is the float32 one
    x = np.array([[1.0]])
    assert layer(x)[0, 0] == 1.0 * np.sqrt(1 - np.float32(0.3))


def test_set_strength_of_a_fixed_layer():
    layer = QuantumNonlinearity(2)
    layer.set_strength(2.0)
    assert layer.strength == 2.0
    assert layer(np.array([[5.0, -1.0]])).tolist() == [[0.0, -0.1]]
    with pytest.raises(TypeError):
        layer.set_strength("x")


def test_learnable_switched_on_later_fails():
    layer = QuantumNonlinearity(2)
    layer.learnable = True
    with pytest.raises(AttributeError):
        layer(np.ones((1, 1)))
    with pytest.raises(AttributeError):
        layer.set_strength(0.5)


@pytest.mark.parametrize("kind", ["relu", "Parametric"])
def test_unknown_type_refused_at_each_call(kind):
    layer = QuantumNonlinearity(2, nonlinearity_type=kind)
    for _ in range(2):
        with pytest.raises(ValueError, match=f"^Unknown nonlinearity type: {kind}$"):
            layer(np.ones((1, 1)))


def test_subclass_step_is_used():
    class Doubling(QuantumNonlinearity):
        async def _parametric_evolution(self, inputs, training=False):
            return inputs * 2

    layer = Doubling(1, nonlinearity_type="parametric")
    assert layer(np.array([3.0])).tolist() == [6.0]
