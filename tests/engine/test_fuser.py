"""Gate fusion: block widths and kinds, gates too wide to fuse, and no fusion on small states (fuser.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import REF, layered_circuit, random_state, run_ref


def test_fusion_bounds_block_width_and_cuts_passes():
    c = layered_circuit(10, 6)
    for width in (2, 3, 4, 5):
        blocks = ep.fused_blocks(c, width)
        assert all(len(t) + len(ctl) <= width for _, t, ctl in blocks)
        assert len(blocks) < len(c) / 3
    # A diagonal-only circuit stays diagonal after fusion; permutations stay permutations.
    diag = ep.Circuit(4).append("RZ", [0], [0.3]).append("CZ", [0, 1]).append("T", [1]).append("S", [0])
    assert [b[0] for b in ep.fused_blocks(diag, 2)] == ["diagonal"]
    perm = ep.Circuit(3).append("X", [0]).append("CNOT", [0, 1]).append("SWAP", [1, 2])
    assert [b[0] for b in ep.fused_blocks(perm, 3)] == ["permutation"]


def test_wide_gates_pass_unfused_between_blocks():
    c = ep.Circuit(5)
    c.append("H", [0]).append("CCX", [0, 1, 2]).append("RY", [2], [0.4]).append("CSWAP", [2, 3, 4]).append("H", [4])
    blocks = ep.fused_blocks(c, 2)
    assert ("permutation", [2], [0, 1]) in blocks  # CCX kept as a controlled X
    expected = run_ref([(REF["H"](), [0]), (REF["CCX"](), [0, 1, 2]), (REF["RY"](0.4), [2]),
                        (REF["CSWAP"](), [2, 3, 4]), (REF["H"](), [4])], 5, psi := random_state(5))
    np.testing.assert_allclose(ep.simulate(c, psi, max_fused=2), expected, atol=1e-12)


@pytest.mark.parametrize("n", [3, 7])
def test_small_states_run_gate_by_gate_exactly_as_unfused(n):
    c = layered_circuit(n, 4)
    assert np.array_equal(ep.simulate(c), ep.simulate(c, max_fused=-1))
