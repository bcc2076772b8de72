"""What a run's result holds that moves from run to run, and copies of it moved along a weighted sum
of runs, whatever kind of record keeps the data (the gradient computer's loss is differentiated
through these copies)."""

import collections
import copy
import dataclasses

import numpy as np
import pytest

import ml_probe as p

# three runs: the result at θ, then two others; each holds a number, a table and a real array
NUMBERS = [0.5, 0.7, -0.1]
TABLES = [{"0": 1.0}, {"0": 0.5, "1": 0.5}, {"1": 1.0}]  # an outcome the run at θ did not see counts 0
ARRAYS = [np.array([1.0, 2.0]), np.array([1.5, 1.0]), np.array([0.0, -2.0])]
DIRECTION, STEP = [(1, 2.0), (2, -0.5)], 1e-2


def expected_number():
    return NUMBERS[0] + STEP * sum(w * NUMBERS[r] for r, w in DIRECTION)


def expected_table():
    keys = {"0", "1"}
    return {k: TABLES[0].get(k, 0.0) + STEP * sum(w * TABLES[r].get(k, 0.0) for r, w in DIRECTION) for k in keys}


def expected_array():
    return ARRAYS[0] + STEP * sum(w * ARRAYS[r] for r, w in DIRECTION)


Named = collections.namedtuple("Named", "value counts z")


@dataclasses.dataclass(frozen=True)
class Frozen:
    value: float
    counts: dict
    z: np.ndarray


class Slotted:
    __slots__ = ("value", "counts", "z")

    def __init__(self, value, counts, z):
        self.value, self.counts, self.z = value, counts, z


class Plain:
    def __init__(self, value, counts, z):
        self.value, self.counts, self.z = value, counts, z


class BuiltOnly:
    """No copy: only the constructor makes one, from what the result holds under its parameter names."""

    def __init__(self, value, counts, z):
        self.value, self.counts, self.z = value, counts, z

    def __copy__(self):
        raise RuntimeError("no copies")


class Holder:
    def __init__(self, value, counts, z):
        self.record = Plain(value, counts, z)
        self.label = "fixed"


def read(result):
    inner = result.record if isinstance(result, Holder) else result
    return inner.value, inner.counts, inner.z


@pytest.mark.parametrize("kind", [Named, Frozen, Slotted, Plain, BuiltOnly, Holder],
                         ids=["namedtuple", "frozen dataclass", "slots", "instance dict", "constructor", "nested"])
def test_every_record_kind_is_moved_along_the_direction(kind):
    results = [kind(v, dict(t), a.copy()) for v, t, a in zip(NUMBERS, TABLES, ARRAYS)]
    moved = p.moved(results, DIRECTION, STEP)
    assert type(moved) is kind and moved is not results[0]
    value, counts, z = read(moved)
    assert value == pytest.approx(expected_number(), abs=1e-15)
    assert counts == pytest.approx(expected_table(), abs=1e-15)
    np.testing.assert_allclose(z, expected_array(), atol=1e-15)
    assert read(results[0])[0] == NUMBERS[0] and read(results[0])[1] == TABLES[0]  # the given result is kept
    if kind is Holder:
        assert moved.label == "fixed"


class StateResult:
    def __init__(self, state):
        self._state = state

    def state_vector(self):
        return self._state


def test_a_state_moves_along_the_derivative_of_its_density_matrix():
    # ψ(a) = exp(-i a G / 2) φ with G = X ⊗ Z: the runs at a and a ± π/2 give dρ/da with weights ±1/2
    rng = np.random.default_rng(3)
    phi = rng.normal(size=(4, 2)) @ [1, 1j]
    phi /= np.linalg.norm(phi)
    g = np.kron([[0, 1], [1, 0]], np.diag([1, -1]))
    psi = lambda a: np.cos(a / 2) * phi - 1j * np.sin(a / 2) * (g @ phi)
    rho = lambda s: np.outer(s, s.conj())
    a = 0.4
    # each run with its own global phase, which the moved density matrix must not notice
    results = [StateResult(psi(t) * np.exp(1j * phase)) for t, phase in [(a, 0.0), (a + np.pi / 2, 1.1),
                                                                           (a - np.pi / 2, -2.0)]]
    parts = p.moving_parts(results)
    # the kept array, and state_vector() handing out the same objects
    assert [c[:5] for c in parts[5]] == [("_state", "state", False, -1, 2), ("state_vector", "state", True, 0, 2)]
    d_rho = (rho(psi(a + 1e-6)) - rho(psi(a - 1e-6))) / 2e-6
    for step in (1e-3, 1e-4):
        moved = p.moved(results, [(1, 0.5), (2, -0.5)], step).state_vector()
        # first order in the step: the miss shrinks as its square
        assert np.abs(rho(moved) - rho(psi(a)) - step * d_rho).max() < 2 * step ** 2


def test_what_moves_is_found_once_and_what_stays_is_left_out():
    shared = [dict(t) for t in TABLES]
    results = [Plain(v, t, np.zeros(2)) for v, t in zip(NUMBERS, shared)]
    for r, t in zip(results, shared):
        r.probabilities = t  # the same objects under a second name
    name, kind, _, _, _, children = p.moving_parts(results)
    assert (name, kind) == (None, "object")
    described = {c[0]: (c[1], c[3]) for c in children}
    assert described == {"value": ("number", -1), "counts": ("table", -1), "probabilities": ("table", 1)}  # z stays
    moved = p.moved(results, DIRECTION, STEP)
    assert moved.probabilities is moved.counts
    assert p.moving_parts([Plain(1.0, {"0": 1}, np.zeros(2))] * 3) is None


class Locked:
    __slots__ = ("value",)

    def __init__(self):
        object.__setattr__(self, "value", 0.0)

    def __setattr__(self, name, value):
        raise AttributeError("locked")


def test_a_result_no_moved_copy_can_be_made_of_is_refused():
    results = []
    for v in NUMBERS:
        r = Locked()
        object.__setattr__(r, "value", v)
        results.append(r)
    with pytest.raises(TypeError, match=r"^cannot make a moved copy of a result of type Locked .*\('value'\)"):
        p.moved(results, DIRECTION, STEP)
