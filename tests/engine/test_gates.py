"""Each gate kind's matrix, alone and with extra controls, against its textbook form (gates.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import ARITY, REF, _controlled, _ms, apply_ref, random_state
from support.dense_unitaries import ms
from support.paulis import X, Y


PLACEMENTS = {1: [[0], [3]], 2: [[0, 1], [1, 0], [3, 1], [0, 4]], 3: [[0, 1, 2], [2, 0, 1], [4, 1, 3]]}
GATE_CASES = [(name, qs) for name in ARITY for qs in PLACEMENTS[ARITY[name][0]]]


@pytest.mark.parametrize("name,qubits", GATE_CASES)
@pytest.mark.parametrize("fused", [-1, 0])
def test_each_gate_against_its_matrix(name, qubits, fused):
    n = 5
    params = [0.7, -1.3][:ARITY[name][1]]
    psi = random_state(n)
    c = ep.Circuit(n).append(name, qubits, params)
    got = ep.simulate(c, psi, max_fused=fused)
    np.testing.assert_allclose(got, apply_ref(psi, REF[name](*params), qubits, n), atol=1e-12)
    np.testing.assert_allclose(ep.gate_matrix(name, params), REF[name](*params), atol=1e-15)


def test_ms_partial_angle_and_native_identities():
    np.testing.assert_allclose(ep.gate_matrix("MS", [0.3, -0.4, 0.25]), _ms(0.3, -0.4, 0.25), atol=1e-15)
    # GPI(0) = X, GPI(pi/2) = Y, and GPI2(0) GPI2(0) = GPI2 twice = -iX.
    np.testing.assert_allclose(ep.gate_matrix("GPI", [0.0]), X, atol=1e-15)
    np.testing.assert_allclose(ep.gate_matrix("GPI", [np.pi / 2]), Y, atol=1e-15)
    g = ep.gate_matrix("GPI2", [0.0])
    np.testing.assert_allclose(g @ g, -1j * X, atol=1e-15)


@pytest.mark.parametrize("params", [[0.7, 1e15, 0.6], [0.7, 1e17], [5.4e154, 1.73, -1.17], [-1.797e308, -1.797e308]])
def test_ms_phases_keep_their_digits_when_one_is_huge(params):
    # each phase's exponential on its own (numpy reduces exactly), multiplied: the exact entries
    np.testing.assert_allclose(ep.gate_matrix("MS", params), ms(*params), atol=1e-15)


@pytest.mark.parametrize("name,qubits,controls", [
    ("RY", [2], [0]), ("H", [0], [4, 2]), ("SWAP", [1, 3], [0]), ("CNOT", [3, 1], [4]),
    ("RZ", [1], [3]), ("X", [4], [0, 1, 2]),
])
def test_extra_controls(name, qubits, controls):
    n = 5
    params = [0.9][:ARITY[name][1]]
    psi = random_state(n)
    c = ep.Circuit(n).append(name, qubits, params, controls)
    ref = apply_ref(psi, _controlled(REF[name](*params), len(controls)), controls + qubits, n)
    np.testing.assert_allclose(ep.simulate(c, psi, max_fused=-1), ref, atol=1e-12)
    np.testing.assert_allclose(ep.simulate(c, psi), ref, atol=1e-12)
