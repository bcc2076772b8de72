"""Each angle's shift rule, built from the spectrum the table of kinds gives it, against a central
difference of <psi|U(a)^dagger O U(a)|psi> over the gate's own matrix (shift_rule.h)."""

import numpy as np
import pytest

import engine_probe as ep
from korvid.core.ambrelith import GateType

RNG = np.random.default_rng(20240907)

# every angle of every kind the circuit model names, read from the table
ANGLES = [(kind.value, slot) for kind in GateType for slot in range(ep.GATE_TABLE[kind.value][2])]


def _random_state(dim):
    v = RNG.normal(size=dim) + 1j * RNG.normal(size=dim)
    return v / np.linalg.norm(v)


def _random_observable(dim):
    a = RNG.normal(size=(dim, dim)) + 1j * RNG.normal(size=(dim, dim))
    return a + a.conj().T


@pytest.mark.parametrize("kind, slot", ANGLES, ids=[f"{k}-{s}" for k, s in ANGLES])
def test_rule_of_each_angle_is_its_exact_derivative(kind, slot):
    n_params = ep.GATE_TABLE[kind][2]
    rule = ep.shift_rule(kind, slot)
    assert rule, kind
    for _ in range(3):
        params = list(RNG.uniform(-np.pi, np.pi, n_params))
        dim = ep.gate_matrix(kind, params).shape[0]
        psi, observable = _random_state(dim), _random_observable(dim)

        def f(angle):
            p = list(params)
            p[slot] = angle
            u = ep.gate_matrix(kind, p)
            phi = u @ psi
            return float(np.real(np.vdot(phi, observable @ phi)))

        a, h = params[slot], 1e-5
        numeric = (f(a + h) - f(a - h)) / (2 * h)
        by_rule = sum(c * (f(a + s) - f(a - s)) for s, c in rule)
        assert abs(numeric) > 1e-3
        assert by_rule == pytest.approx(numeric, abs=1e-7)


@pytest.mark.parametrize("kind", ["RX", "RY", "RZ"])
def test_standard_shift_is_the_rule_of_the_rotations(kind):
    assert ep.angle_spectrum(kind, 0) == (1, 1.0)
    # the rule's coefficient is 1 / (4 sin^2(pi/4)), within an ulp of the constant's 1/2
    [(shift, coefficient)] = ep.shift_rule(kind, 0)
    assert (shift, coefficient) == pytest.approx(ep.STANDARD_SHIFT, rel=1e-15)
