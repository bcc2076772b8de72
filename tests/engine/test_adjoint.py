"""Adjoint gradients against numeric derivatives and the parameter-shift rule (adjoint.h)."""

import mpmath
import numpy as np
import pytest

import engine_probe as ep
from engine.references import ARITY, REF, RNG, layered_circuit, pauli_matrix, run_ref


def _rebuilt(n, ops, changed=None, value=0.0):
    """An engine circuit and its reference from (name, qubits, params) with op `changed` angle set."""
    c, ref = ep.Circuit(n), []
    for k, (name, qubits, params) in enumerate(ops):
        params = list(params)
        if changed is not None and changed[0] == k:
            params[changed[1]] = value
        c.append(name, qubits, params)
        ref.append((REF[name](*params), qubits))
    return c, ref


def _ref_expectation(ref, n, terms):
    psi = run_ref(ref, n)
    return sum(coeff * np.vdot(psi, pauli_matrix(text) @ psi).real for coeff, text in terms)


def _random_ops(n, count, kinds):
    ops = []
    for _ in range(count):
        name = kinds[RNG.integers(len(kinds))]
        nq, npar = ARITY[name]
        qubits = [int(q) for q in RNG.choice(n, nq, replace=False)]
        params = [float(p) for p in RNG.uniform(-np.pi, np.pi, npar)]
        if name == "MS" and RNG.random() < 0.5:
            params.append(float(RNG.uniform(0, np.pi)))  # a partial entangling angle is an angle too
        ops.append((name, qubits, params))
    return ops


TERMS = [(0.7, "ZIX"), (-0.4, "YYI"), (1.3, "IZZ"), (0.25, "XIY")]


@pytest.mark.parametrize("kinds", [("RX", "RY", "RZ", "CNOT", "H", "CZ"),
                                   tuple(ARITY)], ids=["rotations", "every-kind"])
def test_adjoint_gradients_against_numeric_derivatives(kinds):
    n = 3
    ops = _random_ops(n, 24, kinds)
    c, ref = _rebuilt(n, ops)
    value, grads = ep.adjoint_gradients(c, TERMS)
    assert value == pytest.approx(_ref_expectation(ref, n, TERMS), abs=1e-12)
    assert [len(g) for g in grads] == [len(p) for _, _, p in ops]
    h = 1e-5
    for k, (_, _, params) in enumerate(ops):
        for j, p in enumerate(params):
            up = _ref_expectation(_rebuilt(n, ops, (k, j), p + h)[1], n, TERMS)
            down = _ref_expectation(_rebuilt(n, ops, (k, j), p - h)[1], n, TERMS)
            assert grads[k][j] == pytest.approx((up - down) / (2 * h), abs=1e-8)


def _reduced(name, angle):
    """The angle moved by whole periods of its gate (4 pi for a rotation, else 2 pi), in exact arithmetic."""
    with mpmath.workprec(1200):
        return float(mpmath.fmod(mpmath.mpf(angle), (4 if name.startswith("R") else 2) * mpmath.pi))


@pytest.mark.parametrize("name, qubits, params", [
    ("RX", [1], [1e17]), ("RZ", [0], [-1.93e276]), ("GPI", [2], [1e300]), ("GPI2", [0], [-3e17 + 0.5]),
    ("MS", [2, 0], [0.4, 1e17, 0.9]), ("MS", [1, 2], [5.4e154, 1.73, 5e30]),
])
def test_gradients_at_huge_angles_are_those_at_the_angles_reduced(name, qubits, params):
    # a shift added to a huge angle is lost to rounding unless the angle is reduced first
    n = 3
    head = [("H", [0], []), ("RY", [1], [0.3]), ("RX", [2], [-0.8])]
    _, grads = ep.adjoint_gradients(_rebuilt(n, head + [(name, qubits, params)])[0], TERMS)
    ops = head + [(name, qubits, [_reduced(name, p) for p in params])]
    h = 1e-5
    for j, p in enumerate(ops[-1][2]):
        up = _ref_expectation(_rebuilt(n, ops, (3, j), p + h)[1], n, TERMS)
        down = _ref_expectation(_rebuilt(n, ops, (3, j), p - h)[1], n, TERMS)
        assert grads[3][j] == pytest.approx((up - down) / (2 * h), abs=1e-8)


def test_adjoint_gradients_match_the_parameter_shift_rule_and_thread_counts():
    # RY/RZ angles: the shift rule (pi/2, divided by 2) is exact; 15 qubits run threaded
    c = layered_circuit(15, 3)
    mean_z = [(1 / 15, "I" * q + "Z" + "I" * (14 - q)) for q in range(15)]
    value, grads = ep.adjoint_gradients(c, mean_z, threads=-1)
    value0, grads0 = ep.adjoint_gradients(c, mean_z, threads=0)
    assert value0 == pytest.approx(value, abs=1e-12)
    np.testing.assert_allclose(np.concatenate([g for g in grads0 if g]),
                               np.concatenate([g for g in grads if g]), atol=1e-12)
    small = layered_circuit(4, 3)
    ops = []
    for layer in range(3):
        for q in range(4):
            ops.append(("RY", [q], [0.1 + 0.37 * q + 0.11 * layer]))
            ops.append(("RZ", [q], [0.3 - 0.21 * q + 0.07 * layer]))
        ops += [("CNOT" if layer % 3 else "CZ", [q, q + 1], []) for q in range(layer % 2, 3, 2)]
    terms = [(0.25, "I" * q + "Z" + "I" * (3 - q)) for q in range(4)]
    _, grads = ep.adjoint_gradients(small, terms)
    for k, (_, _, params) in enumerate(ops):
        if params:
            up = _ref_expectation(_rebuilt(4, ops, (k, 0), params[0] + np.pi / 2)[1], 4, terms)
            down = _ref_expectation(_rebuilt(4, ops, (k, 0), params[0] - np.pi / 2)[1], 4, terms)
            assert grads[k][0] == pytest.approx((up - down) / 2, abs=1e-12)


def test_adjoint_gradients_refuse_controlled_angles_and_foreign_qubits():
    with pytest.raises(ValueError, match="extra controls"):
        ep.adjoint_gradients(ep.Circuit(2).append("RY", [1], [0.3], [0]), [(1.0, "ZI")])
    with pytest.raises(ValueError, match="lacks"):
        ep.adjoint_gradients(ep.Circuit(2).append("RY", [1], [0.3]), [(1.0, "IIZ")])
    # angle-free gates with controls are fine: nothing to differentiate there
    value, grads = ep.adjoint_gradients(ep.Circuit(2).append("X", [0]).append("X", [1], [], [0]), [(1.0, "IZ")])
    assert value == pytest.approx(-1.0) and grads == [[], []]
