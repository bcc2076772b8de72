"""The classical encoding layer: row normalisation and padding or cutting to target_dim."""

import warnings

import numpy as np
import pytest

from korvid.layers.classical_minimal.stavemire import EncodingLayer


def reference(inputs, target_dim, normalization, padding_value):
    if normalization == "l2":
        normalized = inputs / (np.linalg.norm(inputs, axis=1, keepdims=True) + 1e-8)
    elif normalization == "l1":
        normalized = inputs / (np.sum(np.abs(inputs), axis=1, keepdims=True) + 1e-8)
    else:
        normalized = inputs
    current = normalized.shape[1]
    if current < target_dim:
        padding = np.full((normalized.shape[0], target_dim - current), padding_value, dtype=normalized.dtype)
        return np.concatenate([normalized, padding], axis=1)
    if current > target_dim:
        return normalized[:, :target_dim]
    return normalized


def test_defaults_without_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        layer = EncodingLayer(256)
    assert layer.get_config() == {"target_dim": 256, "normalization": "l2", "padding_value": 0.0}


@pytest.mark.parametrize("dim, warns", [(6, True), (12, True), (1, False), (0, False), (-4, False), (1024, False)])
def test_power_of_two_warning(dim, warns):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        EncodingLayer(dim, ignored=True)
    messages = [str(w.message) for w in seen if w.category is UserWarning]
    expected = [f"target_dim={dim} is not a power of 2. This may not align with qubit requirements."]
    assert messages == (expected if warns else [])


@pytest.mark.parametrize("kwargs, name", [
    ({"target_dim": "4"}, "target_dim"),
    ({"target_dim": 4, "normalization": None}, "normalization"),
    ({"target_dim": 4, "padding_value": "0"}, "padding_value"),
])
def test_argument_kinds(kwargs, name):
    with pytest.raises(TypeError, match=name):
        EncodingLayer(**kwargs)


@pytest.mark.parametrize("normalization, row, target, pad, expected", [
    ("l2", [3.0, 4.0], 2, 0.0, [3 / 5.00000001, 4 / 5.00000001]),
    ("l1", [1.0, -3.0], 2, 0.0, [1 / 4.00000001, -3 / 4.00000001]),
    ("l2", [0.0, 0.0], 2, 0.0, [0.0, 0.0]),
    ("l1", [0.0, 0.0], 2, 0.0, [0.0, 0.0]),
    ("l2", [3.0, 4.0], 4, 0.5, [3 / 5.00000001, 4 / 5.00000001, 0.5, 0.5]),
    ("none", [1.0, 2.0, 3.0], 2, 0.0, [1.0, 2.0]),
])
def test_figures(normalization, row, target, pad, expected):
    out = EncodingLayer(target, normalization, pad)(np.array([row]))
    assert out.tolist() == [expected]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int8, np.float16, bool])
@pytest.mark.parametrize("normalization", ["l2", "l1", "none"])
@pytest.mark.parametrize("width, target", [(3, 8), (8, 8), (9, 4), (130, 256), (300, 64), (1, 1)])
def test_matches_numpy(dtype, normalization, width, target):
    rng = np.random.default_rng(width + target)
    scale = 2 if dtype is np.float16 else 20  # float16 squares stay finite
    inputs = (rng.normal(size=(6, width)) * scale).astype(dtype)
    layer = EncodingLayer(target, normalization, 0.7)
    got = layer(inputs)
    want = reference(inputs, target, normalization, 0.7)
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


def test_strided_input_matches_numpy():
    base = np.random.default_rng(3).normal(size=(40, 12))
    for inputs in (base.T, base[:, ::2], base[::3]):
        np.testing.assert_array_equal(EncodingLayer(32)(inputs), reference(inputs, 32, "l2", 0.0))


def test_none_keeps_the_input_object_and_pads_integers_by_truncation():
    x = np.ones((2, 4))
    assert EncodingLayer(4, "none")(x) is x
    out = EncodingLayer(4, "none", 0.7)(np.array([[1, 2]]))
    assert out.dtype == np.int64 and out.tolist() == [[1, 2, 0, 0]]


def test_cut_is_a_view():
    x = np.random.default_rng(1).normal(size=(2, 8))
    out = EncodingLayer(4, "none")(x)
    assert out.base is x


def test_zero_and_negative_targets():
    x = np.arange(6.0).reshape(2, 3)
    assert EncodingLayer(0)(x).shape == (2, 0)
    np.testing.assert_array_equal(EncodingLayer(-1, "none")(x), x[:, :-1])


@pytest.mark.parametrize("mode", ["L2", "max"])
def test_unknown_normalization_refused_at_call(mode):
    layer = EncodingLayer(4, mode)
    with pytest.raises(ValueError, match=f"^Unknown normalization: {mode}$"):
        layer(np.ones((1, 4)))


@pytest.mark.parametrize("mode, error", [("l2", ValueError), ("l1", ValueError), ("none", IndexError)])
def test_one_dimensional_input_refused(mode, error):
    with pytest.raises(error):
        EncodingLayer(4, mode)(np.ones(4))
