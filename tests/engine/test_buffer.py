"""Aligned amplitude storage handed to numpy and borrowed from it without copies (buffer.h)."""

import numpy as np

import engine_probe as ep
from engine.references import layered_circuit


def test_buffers_are_aligned_and_shared_without_copies():
    c = layered_circuit(6, 2)
    out = ep.simulate(c)
    assert out.ctypes.data % 64 == 0 and out.flags.writeable and out.base is not None
    buf = np.zeros(64, dtype=complex)
    buf[0] = 1
    address = buf.ctypes.data
    ep.simulate_into(c, buf)
    assert buf.ctypes.data == address
    np.testing.assert_allclose(buf, out, atol=1e-13)
