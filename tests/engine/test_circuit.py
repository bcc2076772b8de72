"""Building the lowered operation list: named gates, dense matrices, and what it refuses (circuit.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import REF, _controlled, apply_ref, random_state, random_unitary


def test_matrix_gate_with_controls_and_in_circuits():
    n = 6
    u = random_unitary(2)
    psi = random_state(n)
    c = ep.Circuit(n).append_matrix([4, 1], u, [0]).append("H", [4])
    ref = apply_ref(apply_ref(psi, _controlled(u), [0, 4, 1], n), REF["H"](), [4], n)
    for fused in (-1, 0, 3):
        np.testing.assert_allclose(ep.simulate(c, psi, max_fused=fused), ref, atol=1e-12)


@pytest.mark.parametrize("call,message", [
    (lambda: ep.Circuit(3).append("CNOT", [0]), "acts on 2"),
    (lambda: ep.Circuit(3).append("H", [3]), r"must be in range \[0, 3\), got 3"),
    (lambda: ep.Circuit(3).append("CZ", [1, 1]), "distinct"),
    (lambda: ep.Circuit(3).append("RX", [0]), "parameter"),
    (lambda: ep.Circuit(3).append("H", [0], [], [0]), "distinct"),
    (lambda: ep.Circuit(3).append("NOPE", [0]), "unknown"),
    (lambda: ep.Circuit(3).append_matrix([0, 1], np.eye(2, dtype=complex)), "4x4"),
    (lambda: ep.Circuit(8).append_matrix(list(range(6)), np.eye(64, dtype=complex)), "1 to 5"),
])
def test_invalid_gates_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_refused_gate_leaves_circuit_unchanged():
    c = ep.Circuit(2).append("H", [0])
    with pytest.raises(ValueError):
        c.append("CNOT", [0, 2])
    assert len(c) == 1


def test_circuits_read_from_gate_tuples_match_appended_ones():
    gates = [("H", [0], None), ("RX", [2], 0.3), ("CNOT", [2, 1], None), ("RZ", [1], -1.2), ("SWAP", [0, 2], None),
             ("CCX", [0, 1, 2], None), ("T", [1], None)]
    appended = ep.Circuit(3)
    for name, qubits, angle in gates:
        appended.append(name, qubits, [] if angle is None else [angle])
    read = ep.Circuit.from_gates(3, gates)
    assert len(read) == len(gates)
    assert np.array_equal(ep.simulate(read), ep.simulate(appended))
    with pytest.raises(ValueError, match="unknown gate"):
        ep.Circuit.from_gates(1, [("NOPE", [0], None)])
    with pytest.raises(ValueError):
        ep.Circuit.from_gates(2, [("CNOT", [0, 0], None)])
