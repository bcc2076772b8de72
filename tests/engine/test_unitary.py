"""The unitary of a circuit against the product of its gates' matrices (unitary.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import random_circuit, ref_unitary


@pytest.mark.parametrize("n", [1, 3, 6])
def test_unitary_matches_reference_and_is_unitary(n):
    c, ref = random_circuit(n, 40)
    expected = ref_unitary(ref, n)
    for fused in (-1, 0, 3):
        u = ep.unitary(c, max_fused=fused)
        np.testing.assert_allclose(u, expected, atol=1e-11)
        np.testing.assert_allclose(u @ u.conj().T, np.eye(1 << n), atol=1e-11)
    # Column j is the circuit run on basis state j.
    np.testing.assert_allclose(ep.unitary(c)[:, 3 % (1 << n)], ep.simulate(c, ep.basis_state(n, 3 % (1 << n))),
                               atol=1e-12)
