"""The parity transform on outcome vectors (pauli.h): the Walsh-Hadamard transform, entry k the
expectation of the Z parity over the qubits in mask k."""

import numpy as np
import pytest
import scipy.linalg

import engine_probe as ep
from engine.references import RNG, pauli_matrix, random_state


@pytest.mark.parametrize("n", [0, 1, 2, 5, 10])
@pytest.mark.parametrize("dtype", ["float", "complex"])
def test_walsh_hadamard_against_the_hadamard_matrix(n, dtype):
    v = RNG.normal(size=1 << n)
    if dtype == "complex":
        v = v + 1j * RNG.normal(size=1 << n)
    transform = ep.walsh_hadamard if dtype == "float" else ep.walsh_hadamard_complex
    w = transform(v)
    assert w.dtype == v.dtype
    # Sylvester's matrix: entry (k, b) is (-1)^popcount(k & b)
    np.testing.assert_allclose(w, scipy.linalg.hadamard(1 << n) @ v, rtol=1e-12, atol=1e-12 * (1 << n))
    np.testing.assert_allclose(transform(w), (1 << n) * v, rtol=1e-12, atol=1e-11 * (1 << n))


def test_parities_of_outcome_probabilities_are_z_string_expectations():
    n = 5
    psi = random_state(n)
    parities = ep.walsh_hadamard(abs(psi) ** 2)
    for mask in range(1 << n):
        text = "".join("Z" if mask >> q & 1 else "I" for q in range(n))  # qubit q is bit q of the mask
        assert parities[mask] == pytest.approx(np.vdot(psi, pauli_matrix(text) @ psi).real, abs=1e-12)
