"""The one way callers run a circuit: from |0...0>, into a buffer, from a given state; pooled or
sequential (runner.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import random_circuit, random_state, run_ref


@pytest.mark.parametrize("n", [1, 4, 17])
@pytest.mark.parametrize("sequential, threads, max_fused", [(False, 0, 0), (True, -1, -1)])
def test_runner_from_zero_into_a_buffer_and_from_a_given_state(n, sequential, threads, max_fused):
    """Pooled and fused, or on the calling thread gate by gate: each the simulator's run of that kind."""
    c, ref = random_circuit(n, 40)
    got = ep.final_state(c, sequential=sequential)
    np.testing.assert_allclose(got, run_ref(ref, n), atol=1e-11)
    assert np.array_equal(got, ep.simulate(c, threads=threads, max_fused=max_fused))
    buf = random_state(n)  # whatever the buffer held is overwritten
    ep.final_state_into(c, buf, sequential=sequential)
    assert np.array_equal(buf, got)
    psi = random_state(n)
    expected = ep.simulate(c, psi, threads=threads, max_fused=max_fused)
    ep.run_circuit(c, psi, sequential=sequential)
    assert np.array_equal(psi, expected)
    with pytest.raises(ValueError, match="differ in qubit count"):
        ep.final_state_into(c, np.zeros(2 << n, dtype=complex), sequential=sequential)
    with pytest.raises(ValueError, match="differ in qubit count"):
        ep.run_circuit(c, np.zeros(2 << n, dtype=complex), sequential=sequential)
