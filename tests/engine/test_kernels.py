"""The dense, diagonal and permutation kernels under each vector width this CPU has, on doubles and
floats (kernels.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import RNG, _controlled, apply_ref, random_circuit, random_state, random_unitary


@pytest.mark.parametrize("k", [1, 2, 3, 4, 5])
def test_dense_matrix_path(k, vector_width):
    n = 7
    qubits = [int(q) for q in RNG.choice(n, k, replace=False)]
    d = 1 << k
    phased_permutation = np.eye(d)[RNG.permutation(d)] * np.exp(1j * RNG.uniform(0, 6, d))[:, None]
    for mat in (random_unitary(k), np.diag(np.exp(1j * RNG.uniform(0, 6, d))), phased_permutation):
        psi = random_state(n)
        state = psi.copy()
        ep.apply_matrix(state, qubits, np.ascontiguousarray(mat, dtype=complex))
        np.testing.assert_allclose(state, apply_ref(psi, mat, qubits, n), atol=1e-12)


# Targets among the lowest qubits, which share one vector (up to 16 lanes), and
# controls below or above them.
LOW_PLACEMENTS = [
    ([0], []), ([1], []), ([3], [0]), ([2], [6]), ([0, 1], []), ([1, 3], [7]), ([2, 0, 5], []),
    ([0, 1, 2, 3], []), ([3, 2, 1, 0, 6], []), ([4, 0, 2, 1, 3], []), ([1, 4, 6], [2]), ([6, 5, 0, 7], [3]),
]


@pytest.mark.parametrize("qubits,controls", LOW_PLACEMENTS)
def test_dense_gates_on_the_lowest_qubits(qubits, controls, vector_width):
    n = 8
    u = random_unitary(len(qubits))
    psi = random_state(n)
    c = ep.Circuit(n).append_matrix(qubits, u, controls)
    ref = apply_ref(psi, _controlled(u, len(controls)), controls + qubits, n)
    np.testing.assert_allclose(ep.simulate(c, psi, max_fused=-1), ref, atol=1e-12)
    single = ep.simulate_float32(c, psi.astype(np.complex64), max_fused=-1)
    np.testing.assert_allclose(single, ref, atol=2e-6)


def test_float32_kernels_agree_with_double(vector_width):
    c, _ = random_circuit(7, 80)
    single = ep.simulate_float32(c)
    assert single.dtype == np.complex64
    np.testing.assert_allclose(single, ep.simulate(c), atol=2e-5)
