"""Density-matrix evolution and its readouts against dense references (density.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import pauli_matrix, random_circuit, random_state, ref_unitary


@pytest.mark.parametrize("fused", [-1, 0, 2])
def test_density_gates_and_readouts(fused):
    n = 4
    c, ref = random_circuit(n, 30)
    psi = random_state(n)
    rho = ep.Density(n)
    rho.set_pure(psi)
    rho.run(c, fused)
    u = ref_unitary(ref, n)
    expected = u @ np.outer(psi, psi.conj()) @ u.conj().T
    np.testing.assert_allclose(rho.matrix(), expected, atol=1e-11)
    assert rho.purity() == pytest.approx(1.0, abs=1e-11)
    np.testing.assert_allclose(rho.probabilities(), np.diag(expected).real, atol=1e-12)
    rho.channel("amplitude_damping", 1, 0.4)
    m = rho.matrix()
    assert rho.purity() == pytest.approx(np.trace(m @ m).real, abs=1e-12)
    terms = [(0.3, "XYZI"), (-1.1, "IIZZ"), (0.7, "YIIX"), (0.2, "IIII")]
    h = sum(cf * pauli_matrix(t) for cf, t in terms)
    assert rho.expectation(terms) == pytest.approx(np.trace(m @ h).real, abs=1e-12)
