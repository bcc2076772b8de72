"""Norms, inner products and probabilities of state vectors (statespace.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import random_circuit, random_state


def test_norms_inner_products_probabilities():
    n = 9
    c, _ = random_circuit(n, 80)
    psi = ep.simulate(c)
    assert ep.norm2(psi) == pytest.approx(1.0, abs=1e-12)
    a, b = random_state(n) * 3, random_state(n)
    assert ep.norm2(a) == pytest.approx(9.0, rel=1e-12)
    assert ep.normalize(a) == pytest.approx(3.0, rel=1e-12)
    assert np.linalg.norm(a) == pytest.approx(1.0, abs=1e-12)
    assert ep.inner_product(a, b) == pytest.approx(np.vdot(a, b), abs=1e-12)
    np.testing.assert_allclose(ep.probabilities(b), abs(b) ** 2, atol=1e-15)
