"""Whole circuits run on state vectors against dense products, cache blocking included (simulator.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import REF, layered_circuit, random_circuit, random_state, run_ref


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8])
@pytest.mark.parametrize("fused", [-1, 1, 2, 3, 4, 5, 0])
def test_random_circuits_match_dense_products(n, fused, vector_width):
    c, ref = random_circuit(n, 60)
    expected = run_ref(ref, n)
    np.testing.assert_allclose(ep.simulate(c, max_fused=fused), expected, atol=1e-11)
    psi = random_state(n)
    np.testing.assert_allclose(ep.simulate(c, psi, max_fused=fused), run_ref(ref, n, psi), atol=1e-11)


def test_large_states_run_in_cache_blocks(vector_width):
    """21 qubits: runs of gates below qubit 16 are applied chunk by chunk."""
    n = 21
    gates = []
    for part in range(3):
        gates += random_circuit(16, 15)[1]
        gates += [(REF["H"](), [20 - part]), (REF["CNOT"](), [17 + part, 3])]
    big = ep.Circuit(n)
    for mat, qubits in gates:
        big.append_matrix(qubits, np.ascontiguousarray(mat, dtype=complex))
    psi = random_state(n)
    got = ep.simulate(big, psi, threads=0)
    np.testing.assert_allclose(got, run_ref(gates, n, psi), atol=1e-11)
    assert np.array_equal(got, ep.simulate(big, psi, threads=-1))
    np.testing.assert_allclose(ep.simulate(big, psi, max_fused=-1), got, atol=1e-12)  # one sweep per gate
    assert ep.memory_sweeps(big) < len(ep.fused_blocks(big))


@pytest.mark.parametrize("circuit", [lambda: layered_circuit(21, 6), lambda: random_circuit(21, 60)[0]],
                         ids=["layered", "random"])
def test_float32_large_states_threaded_and_against_double(circuit, vector_width):
    """21 qubits: cache-blocked sweeps on complex64, on threads as on one."""
    c = circuit()
    single = ep.simulate_float32(c, threads=0)
    assert single.dtype == np.complex64 and single.ctypes.data % 64 == 0
    assert np.array_equal(single, ep.simulate_float32(c, threads=-1))
    np.testing.assert_allclose(single, ep.simulate(c, threads=0), atol=1e-6)
