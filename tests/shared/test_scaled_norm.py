"""The scaled Euclidean norm: LAPACK's nrm2 (scipy.linalg.norm) at every scale, where a plain sum of
squares overflows above about 1e154 and underflows below about 1e-154."""

import math

import numpy as np
import pytest
import scipy.linalg

import shared_probe as sp


@pytest.mark.parametrize("values", [
    [3e154, 4e154], [1e-200, 2e-200], [1e308, 1e308, -1e308], [5e-324, 5e-324], [3.0, -4.0, 12.0],
    np.random.default_rng(0).standard_normal(37) * 1e-170, np.random.default_rng(1).standard_normal(1000) * 1e160,
    np.array([3e154 + 4e154j, -1e-200j]), np.array([0.0, 0.0, 7.0]),
], ids=lambda v: "")
def test_norm_is_nrm2_at_every_scale(values):
    scale, root, norm = sp.scaled_norm(np.asarray(values))
    expected = scipy.linalg.norm(values)
    assert scale == np.max(np.abs(np.asarray(values).view(np.float64)))
    assert 1.0 <= root <= math.sqrt(2 * len(values)) + 1e-12
    if math.isfinite(expected):
        assert norm == pytest.approx(expected, rel=1e-14)
        assert np.isfinite(np.asarray(values) / scale / root).all()
    else:  # past the double range: the two factors still normalise the vector
        assert math.isinf(norm) and np.linalg.norm(np.asarray(values) / scale / root) == pytest.approx(1.0)


@pytest.mark.parametrize("values, scale", [([0.0, -0.0], 0.0), ([1.0, math.inf], math.inf), ([math.inf, math.nan], None)])
def test_zero_and_non_finite_vectors(values, scale):
    got_scale, root, _ = sp.scaled_norm(np.array(values))
    assert root == 0.0
    assert math.isnan(got_scale) if scale is None else got_scale == scale
