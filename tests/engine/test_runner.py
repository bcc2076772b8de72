"""The one way callers run a circuit: from |0...0>, into a buffer, from a given state (runner.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import random_circuit, random_state, run_ref


@pytest.mark.parametrize("n", [1, 4, 17])
def test_runner_from_zero_into_a_buffer_and_from_a_given_state(n):
    c, ref = random_circuit(n, 40)
    got = ep.final_state(c)
    np.testing.assert_allclose(got, run_ref(ref, n), atol=1e-11)
    assert np.array_equal(got, ep.simulate(c, threads=0))
    buf = random_state(n)  # whatever the buffer held is overwritten
    ep.final_state_into(c, buf)
    assert np.array_equal(buf, got)
    psi = random_state(n)
    expected = ep.simulate(c, psi, threads=0)
    ep.run_circuit(c, psi)
    assert np.array_equal(psi, expected)
    with pytest.raises(ValueError, match="differ in qubit count"):
        ep.final_state_into(c, np.zeros(2 << n, dtype=complex))
