import math
import os
import re

import numpy as np
import pytest

from korvid.chemistry.operators import (FermionOperator, QubitOperator, anticommutator, commutator,
                                        normal_ordered)
from support.fermion_matrices import fermion_matrix, pauli_matrix
from support.paulis import I2, X, Y, Z, kron_all


def test_records_hold_their_own_terms():
    a, b = FermionOperator(), FermionOperator()
    assert a.terms == {} and a.terms is not b.terms
    d = {((0, "X"),): 1}
    assert QubitOperator(d).terms is d
    assert QubitOperator.__dataclass_fields__["terms"].type == "Dict[Tuple[Tuple[int, str], ...], complex]"
    assert FermionOperator.__dataclass_fields__["terms"].type == "Dict[Tuple[Tuple[int, int], ...], complex]"
    assert QubitOperator(d) == QubitOperator(dict(d)) and QubitOperator(d) != FermionOperator(d)
    with pytest.raises(TypeError):
        hash(QubitOperator())


def test_addition_merges_in_order_and_drops_small_terms():
    a = QubitOperator({((0, "X"),): 1.0, ((1, "Z"),): 2.0, ((2, "Z"),): 0})
    b = QubitOperator({((1, "Z"),): -2.0, ((3, "Y"),): 1e-12, ((4, "X"),): 2e-12, ((5, "X"),): math.nan,
                       ((0, "Y"),): 3})
    s = a + b
    assert list(s.terms.items()) == [(((0, "X"),), 1.0), (((4, "X"),), 2e-12), (((0, "Y"),), 3)]
    assert a.terms == {((0, "X"),): 1.0, ((1, "Z"),): 2.0, ((2, "Z"),): 0}
    mixed = FermionOperator({((0, 1),): 1}) + QubitOperator({((0, "X"),): 1})
    assert type(mixed) is FermionOperator and len(mixed.terms) == 2
    assert type(QubitOperator() + FermionOperator()) is QubitOperator


@pytest.mark.parametrize("other, error", [(3, AttributeError), (None, AttributeError),
                                          (QubitOperator(None), AttributeError)])
def test_addition_errors_leave_the_receiver(other, error):
    a = QubitOperator({((0, "X"),): 1})
    with pytest.raises(error):
        a + other
    assert a.terms == {((0, "X"),): 1}
    with pytest.raises(TypeError):
        0 + a


def test_scaling():
    op = QubitOperator({((0, "X"),): 2, ((1, "Y"),): 1j})
    assert 3 * op == op * 3 == QubitOperator({((0, "X"),): 6, ((1, "Y"),): 3j})
    assert (op * 0).terms == {((0, "X"),): 0, ((1, "Y"),): 0j}
    assert op * True == op and op * np.float64(0.5) == QubitOperator({((0, "X"),): 1.0, ((1, "Y"),): 0.5j})
    for bad in (op, "2", np.int64(2)):
        with pytest.raises(NotImplementedError, match="^Operator multiplication not implemented$"):
            op * bad
    with pytest.raises(NotImplementedError, match="^Operator multiplication not implemented$"):
        "2" * op


@pytest.mark.parametrize("key, n, expected", [
    (((0, "X"),), 2, np.kron(X, I2)),
    (((0, "Y"),), 1, Y),
    (((1, "Z"), (0, "Y")), 2, np.kron(Y, Z)),
    (((0, "X"), (0, "Z")), 1, Z),      # a later letter for the same qubit wins
    (((-1, "X"),), 3, kron_all([I2, I2, X])),
    (((0, "I"),), 2, np.eye(4)),
    ((), 0, np.eye(1)),
])
def test_to_matrix_of_single_terms(key, n, expected):
    m = QubitOperator({key: 1.5}).to_matrix(n)
    assert m.dtype == np.complex128 and m.shape == (2 ** n, 2 ** n)
    np.testing.assert_array_equal(m, 1.5 * expected)


def test_to_matrix_of_a_sum_and_its_argument_conversion():
    rng = np.random.default_rng(3)
    terms = {}
    for _ in range(30):
        qubits = rng.choice(5, size=rng.integers(1, 4), replace=False)
        terms[tuple((int(q), str(rng.choice(list("XYZ")))) for q in sorted(qubits))] = complex(*rng.normal(size=2))
    op = QubitOperator(terms)
    np.testing.assert_allclose(op.to_matrix(5), pauli_matrix(terms, 5), atol=1e-12)
    assert QubitOperator({((0, "X"),): 1}).to_matrix(True).shape == (2, 2)
    assert QubitOperator({((0, "X"),): 1}).to_matrix(2.7).shape == (4, 4)
    assert not QubitOperator().to_matrix(2).any()


@pytest.mark.parametrize("terms, n, error", [
    ({((2, "X"),): 1}, 2, IndexError),
    ({((-3, "X"),): 1}, 2, IndexError),
    ({((0, "X"),): 1}, 0, IndexError),
    ({((0, "x"),): 1}, 1, KeyError),
    ({((0, "X", 1),): 1}, 1, ValueError),
    ({(5,): 1}, 1, TypeError),
    ({((0, "X"),): "a"}, 1, TypeError),
    ({((0, "X"),): 1}, None, TypeError),
    ({((0, "X"),): 1}, "2", TypeError),
    ({((0, "X"),): 1}, -1, TypeError),
])
def test_to_matrix_errors(terms, n, error):
    with pytest.raises(error):
        QubitOperator(terms).to_matrix(n)


PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


# numpy would take the allocation and the process be killed filling it; for a count whose 2**n would
# take too long to form, the bytes are written as a product
@pytest.mark.parametrize("n, needed", [(2 ** 62, f"16 * 4**{2 ** 62}"), (40, f"{16 * 4 ** 40}"), (100, "16 * 4**100")])
def test_to_matrix_beyond_memory_is_refused_before_allocating(n, needed):
    message = (f"The 4**{n} complex entries of a {n}-qubit operator's matrix need {needed} bytes, more than this "
               f"machine's {PHYSICAL} bytes of physical memory")
    with pytest.raises(MemoryError, match=f"^{re.escape(message)}$"):
        QubitOperator({((0, "X"),): 1}).to_matrix(n)


@pytest.mark.parametrize("coefficient, shown", [(math.nan, "nan"), (-math.inf, "-inf"), (complex(1, math.inf), "(1+infj)"),
                                                (np.float32(np.nan), "nan")])
def test_to_matrix_refuses_non_finite_coefficients(coefficient, shown):
    op = QubitOperator({((0, "Z"),): 0.5, ((1, "X"),): coefficient})
    message = f"QubitOperator term ((1, 'X'),) has the non-finite coefficient {shown}: coefficients must be finite numbers"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        op.to_matrix(2)
    np.testing.assert_array_equal(QubitOperator({((0, "Z"),): 0.5}).to_matrix(1), np.diag([0.5, -0.5]))


def test_to_matrix_refuses_a_qubit_that_is_no_list_index():
    with pytest.raises(TypeError, match="^list indices must be integers or slices, not float$"):
        QubitOperator({((1.5, "X"),): 1}).to_matrix(2)


@pytest.mark.parametrize("a, b, expected", [
    ("X", "Y", {((0, "Z"),): 2j}),
    ("Y", "X", {((0, "Z"),): -2j}),
    ("Y", "Z", {((0, "X"),): 2j}),
    ("Z", "X", {((0, "Y"),): 2j}),
    ("X", "X", {}),
])
def test_commutator_of_pauli_pairs(a, b, expected):
    assert commutator(QubitOperator({((0, a),): 1}), QubitOperator({((0, b),): 1})).terms == expected


def test_commutator_matches_matrices():
    rng = np.random.default_rng(5)
    def random_op():
        return QubitOperator({tuple((q, str(rng.choice(list("XYZ")))) for q in range(3) if rng.random() < 0.7):
                              complex(*rng.normal(size=2)) for _ in range(6)})
    a, b = random_op(), random_op()
    c = commutator(a, b)
    assert type(c) is QubitOperator
    ma, mb = a.to_matrix(3), b.to_matrix(3)
    np.testing.assert_allclose(c.to_matrix(3), ma @ mb - mb @ ma, atol=1e-12)
    for key in c.terms:
        assert [q for q, _ in key] == sorted({q for q, _ in key}) and all(l != "I" for _, l in key)
    # commuting strings on different qubits, and a product of factors within one key
    assert commutator(QubitOperator({((0, "X"),): 1}), QubitOperator({((1, "Y"),): 1})).terms == {}
    assert commutator(QubitOperator({((0, "X"), (0, "Y")): 1}), QubitOperator({((0, "X"),): 1})).terms == \
        {((0, "Y"),): -2}


@pytest.mark.parametrize("index, shown", [(64, "64"), (-1, "-1"), (True + 63, "64")])
def test_commutator_refuses_qubits_past_the_last(index, shown):
    with pytest.raises(ValueError, match=f"^A qubit index must be from 0 to 63, got {shown}$"):
        commutator(QubitOperator({((index, "X"),): 1}), QubitOperator({((0, "Z"),): 1}))


def test_anticommutator():
    a = FermionOperator({((0, 0),): 1})
    adag = FermionOperator({((0, 1),): 1})
    r = anticommutator(a, adag)
    assert type(r) is FermionOperator
    assert r.terms == {((0, 0), (0, 1)): 1, ((0, 1), (0, 0)): 1}
    np.testing.assert_allclose(fermion_matrix(normal_ordered(r).terms, 1), np.eye(2), atol=1e-12)
    assert anticommutator(FermionOperator({((0, 1),): 1}), FermionOperator({((1, 0),): 2})).terms == \
        {((0, 1), (1, 0)): 2, ((1, 0), (0, 1)): 2}
    assert anticommutator(FermionOperator({((0, 1),): 1}), FermionOperator({((0, 1),): 1})).terms == \
        {((0, 1), (0, 1)): 2}


@pytest.mark.parametrize("terms, expected", [
    ({((0, 0), (0, 1)): 1}, {(): 1, ((0, 1), (0, 0)): -1}),
    ({((0, 1), (1, 1)): 2}, {((1, 1), (0, 1)): -2}),
    ({((0, 0), (1, 0)): 1}, {((1, 0), (0, 0)): -1}),
    ({((1, 1), (0, 1)): 1}, {((1, 1), (0, 1)): 1}),
    ({((0, 1), (0, 1)): 1}, {}),
    ({((0, 1), (1, 0)): 1, ((1, 0), (0, 1)): 1}, {}),
    ({(): 3}, {(): 3}),
])
def test_normal_ordered_cases(terms, expected):
    assert normal_ordered(FermionOperator(terms)).terms == expected


def test_normal_ordered_keeps_the_operator():
    rng = np.random.default_rng(11)
    terms = {}
    for _ in range(12):
        length = int(rng.integers(1, 5))
        terms[tuple((int(rng.integers(0, 3)), int(rng.integers(0, 2))) for _ in range(length))] = float(rng.normal())
    op = FermionOperator(terms)
    ordered = normal_ordered(op)
    assert ordered is not op and op.terms == terms
    np.testing.assert_allclose(fermion_matrix(ordered.terms, 3), fermion_matrix(terms, 3), atol=1e-12)
    for key in ordered.terms:
        creations = [m for m, a in key if a == 1]
        annihilations = [m for m, a in key if a == 0]
        assert [a for _, a in key] == [1] * len(creations) + [0] * len(annihilations)
        assert creations == sorted(creations, reverse=True) and annihilations == sorted(annihilations, reverse=True)
    with pytest.raises(ValueError, match="fermion action"):
        normal_ordered(FermionOperator({((0, 2),): 1}))
