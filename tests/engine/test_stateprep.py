"""State preparation: the RY, RZ and CNOT gates that take |0...0> to given amplitudes (stateprep.h),
run by numpy, with wire 0 the most significant bit of an amplitude's index."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import REF, RNG, apply_ref


def prepared(gates, k):
    """The state the gates make from |0...0>; wire w is qubit k-1-w of the little-endian index."""
    psi = np.zeros(1 << k, dtype=complex)
    psi[0] = 1
    for kind, wire, target, angle in gates:
        assert 0 <= wire < k and (kind == "CNOT") == (target >= 0) and target < k
        if kind == "CNOT":
            psi = apply_ref(psi, REF["CNOT"](), [k - 1 - wire, k - 1 - target], k)
        else:
            psi = apply_ref(psi, REF[kind](angle), [k - 1 - wire], k)
    return psi


def amplitudes(kind, k):
    size = 1 << k
    if kind == "complex":
        return RNG.normal(size=size) + 1j * RNG.normal(size=size)
    if kind == "real":
        return RNG.normal(size=size) + 0j  # signs, no phases
    if kind == "sparse":
        a, count = np.zeros(size, dtype=complex), max(1, size // 4)
        a[RNG.choice(size, count, replace=False)] = RNG.normal(size=count) * 1j ** RNG.integers(4)
        return a
    return 3.7 * np.exp(1j * RNG.uniform(-np.pi, np.pi, size)) * RNG.uniform(0.1, 1, size)  # unnormalised


@pytest.mark.parametrize("kind", ["complex", "real", "sparse", "unnormalised"])
@pytest.mark.parametrize("k", [1, 2, 3, 5, 7])
def test_prepared_states_are_the_amplitudes_up_to_a_phase(kind, k):
    a = amplitudes(kind, k)
    gates = ep.prepare_state(a)
    psi = prepared(gates, k)
    assert abs(np.vdot(a / np.linalg.norm(a), psi)) == pytest.approx(1.0, abs=1e-12)
    assert all(angle != 0.0 for name, _, _, angle in gates if name != "CNOT")
    if kind == "real":
        assert {g[0] for g in gates} <= {"RY", "CNOT"}  # the last RY carries the signs
    # a CNOT straight after the same CNOT would cancel it: the parity collapse leaves none
    assert not any(g[0] == "CNOT" and g == h for g, h in zip(gates, gates[1:]))


H = np.pi / 2


@pytest.mark.parametrize("a, gates", [
    ([1], []),                                                            # no wires
    (np.eye(8)[0], []),                                                   # |000> as it starts
    (np.eye(4)[2], [("RY", 0, -1, np.pi)]),                               # |10>: wire 0 is the high bit
    (np.full(8, 1.0), [("RY", 0, -1, H), ("RY", 1, -1, H), ("RY", 2, -1, H)]),  # a product: no CNOT
    ([1, -1], [("RY", 0, -1, -H)]),                                       # a sign in the last RY
    ([1, 1j], [("RY", 0, -1, H), ("RZ", 0, -1, H)]),
    # the controlled RY's constant part is zero and left out: one rotation between its two CNOTs
    ([1, 1, 1, -1], [("RY", 0, -1, H), ("CNOT", 0, 1, None), ("RY", 1, -1, H), ("CNOT", 0, 1, None)]),
])
def test_gate_lists_of_simple_states(a, gates):
    got = ep.prepare_state(np.asarray(a, dtype=complex))
    assert [g[:3] for g in got] == [g[:3] for g in gates]
    np.testing.assert_allclose([g[3] or 0.0 for g in got], [g[3] or 0.0 for g in gates], atol=1e-15)
