"""Scaled sums of states and the quantum Fisher information of derivative states (fisher.h)."""

import numpy as np

import engine_probe as ep
from engine.references import random_state


def test_scaled_sums_and_the_fisher_information_of_derivative_states():
    n = 15  # threaded
    a, b = random_state(n), random_state(n)
    expected = a + 0.25 * b
    ep.add_scaled(a, 0.25, b)
    np.testing.assert_allclose(a, expected, atol=1e-15)
    psi = random_state(n)
    d = [random_state(n) * s for s in (1.0, 0.5, 2.0)]
    g = np.array([[np.vdot(x, y) - np.vdot(x, psi) * np.vdot(psi, y) for y in d] for x in d])
    f = ep.fisher_information(psi, d)
    np.testing.assert_allclose(f, 4 * g.real, atol=1e-12)
    assert np.array_equal(f, f.T)
