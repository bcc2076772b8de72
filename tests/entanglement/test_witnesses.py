"""Entanglement witnesses: the CHSH test, the Bell and PPT witnesses and the PPT and realignment
criteria against numpy ground truth, and the class that runs them on one state."""

import math

import numpy as np
import pytest

from korvid.entanglement.witnesses import (EntanglementWitness, bell_inequality_test, ccnr_criterion,
                                           ppt_criterion, witness_operator)
from support import bipartite
from support.bipartite import random_density, random_pure
from support.helpers import run_fresh

SPLIT = "Cannot determine subsystem dimensions"
R2 = 1 / math.sqrt(2)


def dm(psi):
    psi = np.asarray(psi, dtype=complex)
    return np.outer(psi, psi.conj())


PHI_PLUS = dm([R2, 0, 0, R2])


def werner(p):
    return p * dm([0, R2, -R2, 0]) + (1 - p) * np.eye(4) / 4


def dims(rho):
    a = int(math.isqrt(len(rho)))
    return a, len(rho) // a


def reference_ppt(rho, subsystem=0):
    return np.linalg.eigvalsh(bipartite.partial_transpose(rho, *dims(rho), bool(subsystem)))[0]


def reference_trace_norm(rho):
    return np.linalg.svd(bipartite.realign(rho, *dims(rho)), compute_uv=False).sum()


@pytest.mark.parametrize("measurements, s, violated", [
    ({}, 0.0, False),
    ({"AB": R2, "AB_prime": -R2, "A_primeB": R2, "A_primeB_prime": R2}, 2 * math.sqrt(2), True),
    ({"AB": 1, "AB_prime": 0, "A_primeB": 1, "A_primeB_prime": 0}, 2.0, False),
    ({"AB": -1, "AB_prime": 1, "A_primeB": -1, "A_primeB_prime": -1}, 4.0, True),
    ({"AB": 0.5, "other": 9.0}, 0.5, False),
])
def test_chsh(measurements, s, violated):
    result = bell_inequality_test(measurements)
    assert type(result) is tuple and type(result[0]) is float
    assert result[0] == pytest.approx(s) and result[1] is violated


def test_chsh_refusals():
    with pytest.raises(ValueError) as err:
        bell_inequality_test({"AB": 3}, "chsh")
    assert str(err.value) == "Unknown inequality type: chsh"
    for bad in (type("D", (dict,), {})(), None, [("AB", 1)]):
        with pytest.raises(TypeError):
            bell_inequality_test(bad)
    with pytest.raises(TypeError):
        bell_inequality_test({}, None)


STATES = {
    "phi_plus": PHI_PLUS,
    "zero_zero": dm([1, 0, 0, 0]),
    "mixed": np.eye(4) / 4,
    "werner": werner(0.8),
    "separable_werner": werner(0.2),
    "pure_2x4": dm(random_pure(8, seed=3)),
    "product_2x3": np.kron(random_density(2, seed=1), random_density(3, seed=2)),
    "entangled_2x3": dm(np.array([1, 0, 0, 0, 1, 0]) * R2),
    "product_3x3": np.kron(random_density(3, seed=3), random_density(3, seed=4)),
}


@pytest.mark.parametrize("name", STATES)
def test_criteria_against_ground_truth(name):
    rho = STATES[name]
    for subsystem in (0, 1):
        value = ppt_criterion(rho, subsystem)
        assert type(value) is float and value == pytest.approx(reference_ppt(rho, subsystem), abs=1e-12)
    assert witness_operator(rho, "PPT") == ppt_criterion(rho)
    norm = reference_trace_norm(rho)
    assert ccnr_criterion(rho) is bool(norm <= 1.0 + 1e-12)
    if rho.shape == (4, 4):
        expected = 0.5 * np.trace(rho).real - (dm([R2, 0, 0, R2]) @ rho).trace().real
        assert witness_operator(rho, "Bell") == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("name, ppt, ccnr_separable, bell", [
    ("phi_plus", -0.5, False, -0.5),
    ("zero_zero", 0.0, True, 0.0),  # the realigned |00><00| has trace norm exactly 1: inclusive bound
    ("mixed", 0.25, True, 0.25),
    ("werner", (1 - 3 * 0.8) / 4, False, 0.45),
])
def test_known_two_qubit_values(name, ppt, ccnr_separable, bell):
    rho = STATES[name]
    assert ppt_criterion(rho) == pytest.approx(ppt, abs=1e-12)
    assert ccnr_criterion(rho) is ccnr_separable
    assert witness_operator(rho, "Bell") == pytest.approx(bell, abs=1e-12)


def test_unequal_splits_realign_properly():
    # 2 x 4 and 2 x 3: the realignment is d_A^2 x d_B^2, and entangled states violate the bound
    assert ccnr_criterion(STATES["product_2x3"]) is True
    assert ccnr_criterion(STATES["entangled_2x3"]) is False
    assert ccnr_criterion(np.eye(8) / 8) is True
    assert reference_trace_norm(STATES["pure_2x4"]) > 1 and ccnr_criterion(STATES["pure_2x4"]) is False


def test_realignment_reads_element_types_and_views_alike():
    rho = STATES["entangled_2x3"]
    for variant in (rho.real.copy(), rho.real.astype(np.float32), np.asfortranarray(rho), rho.astype(np.complex64),
                    np.round(rho.real * 2).astype(np.int64)):
        assert ccnr_criterion(variant) is False
    assert ccnr_criterion((STATES["mixed"] * 4).astype(np.int64)) is False  # I: trace norm 2


@pytest.mark.parametrize("call, state, error, message", [
    (ppt_criterion, np.eye(5) / 5, ValueError, SPLIT),
    (ccnr_criterion, np.eye(7) / 7, ValueError, SPLIT),
    (ppt_criterion, np.zeros((0, 0)), ZeroDivisionError, None),
    (ppt_criterion, np.zeros((4, 4, 0, 0)), ValueError, "the partial transpose of shape (4, 4, 0, 0) has no eigenvalues"),
    (ccnr_criterion, np.ones(4), IndexError, None),
    (lambda s: witness_operator(s, "Bell"), np.eye(2) / 2, ValueError, "Bell witness requires two-qubit state"),
    (lambda s: witness_operator(s, "bell"), PHI_PLUS, ValueError, "Unknown witness type: bell"),
])
def test_refusals(call, state, error, message):
    with pytest.raises(error) as err:
        call(state)
    if message:
        assert str(err.value) == message


def test_argument_kinds():
    assert ppt_criterion(PHI_PLUS, 1.7) == ppt_criterion(PHI_PLUS, 1)
    with pytest.raises(TypeError):
        ppt_criterion(PHI_PLUS, "0")
    with pytest.raises(TypeError):
        witness_operator(PHI_PLUS, None)


def test_apply_all_tests_on_phi_plus():
    w = EntanglementWitness(PHI_PLUS)
    assert w.state is PHI_PLUS and w.dim == 4
    assert w.apply_all_tests() == {
        "ppt_criterion": {"min_eigenvalue": pytest.approx(-0.5), "is_entangled": True},
        "ccnr_criterion": {"is_separable": False, "is_entangled": True},
        "bell_witness": {"value": pytest.approx(-0.5), "is_entangled": True},
    }
    assert w.is_entangled() is True
    assert w.separability_test() == (False, "PPT criterion violated")


def test_apply_all_tests_on_the_mixed_state():
    w = EntanglementWitness(np.eye(4) / 4)
    results = w.apply_all_tests()
    assert [results[k]["is_entangled"] for k in results] == [False, False, False]
    assert results["ccnr_criterion"]["is_separable"] is True
    assert w.is_entangled() is False
    assert w.separability_test() == (True, "All criteria satisfied")


def test_eight_by_eight_states_get_a_real_ccnr_entry():
    results = EntanglementWitness(STATES["pure_2x4"]).apply_all_tests()
    assert list(results) == ["ppt_criterion", "ccnr_criterion"]
    assert results["ccnr_criterion"] == {"is_separable": False, "is_entangled": True}
    assert results["ppt_criterion"]["is_entangled"] is True


def test_a_state_vector_gives_error_entries():
    w = EntanglementWitness(np.array([R2, 0, 0, R2]))
    results = w.apply_all_tests()
    assert list(results) == ["ppt_criterion", "ccnr_criterion", "bell_witness"]
    assert all(list(entry) == ["error"] and isinstance(entry["error"], str) for entry in results.values())
    assert w.is_entangled() is False


@pytest.mark.parametrize("state, error, message", [
    (np.array([R2, 0, 0, R2]), IndexError, None),
    (np.eye(5) / 5, ValueError, SPLIT),
])
def test_separability_refuses_when_no_criterion_can_be_computed(state, error, message):
    with pytest.raises(error) as err:
        EntanglementWitness(state).separability_test()
    if message:
        assert str(err.value) == message


@pytest.mark.parametrize("block, expected", [
    (np.eye(4) / 4, (True, "All criteria satisfied")),
    (PHI_PLUS, (False, "CCNR criterion violated")),
])
def test_separability_decides_by_ccnr_when_only_ppt_fails(block, expected):
    # four rows but five columns: no eigenvalues of a non-square partial transpose; the realignment
    # reads the leading 4 x 4 block
    state = np.zeros((4, 5), dtype=complex)
    state[:, :4] = block
    w = EntanglementWitness(state)
    assert "error" in w.apply_all_tests()["ppt_criterion"]
    assert w.separability_test() == expected


def test_ccnr_violation_with_a_positive_partial_transpose():
    # I (trace 4) has a positive partial transpose and a realigned trace norm of 2
    assert EntanglementWitness(np.eye(4)).separability_test() == (False, "CCNR criterion violated")


@pytest.mark.parametrize("min_eigenvalue, entangled", [(-5e-7, False), (-2e-6, True)])
def test_entanglement_threshold(min_eigenvalue, entangled):
    # a Werner state's partial transpose has smallest eigenvalue (1 - 3p) / 4
    rho = werner((1 - 4 * min_eigenvalue) / 3)
    assert ppt_criterion(rho) == pytest.approx(min_eigenvalue, abs=1e-12)
    w = EntanglementWitness(rho)
    assert w.is_entangled() is entangled
    assert w.apply_all_tests()["ppt_criterion"]["is_entangled"] is entangled


def test_bell_threshold_in_apply_all_tests():
    for value, entangled in ((-5e-7, False), (-2e-6, True)):
        # the witness is 0.5 tr(rho) - <phi+|rho|phi+> = value here
        rho = np.eye(4) * 0.25
        rho[0, 3] = rho[3, 0] = 0.25 - value
        assert EntanglementWitness(rho).apply_all_tests()["bell_witness"]["is_entangled"] is entangled


def product_states(dim_a, dim_b, count, seed):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        a = rng.normal(size=dim_a) + 1j * rng.normal(size=dim_a)
        b = rng.normal(size=dim_b) + 1j * rng.normal(size=dim_b)
        yield dm(np.kron(a / np.linalg.norm(a), b / np.linalg.norm(b)))


@pytest.mark.parametrize("dim_a, dim_b, count", [(2, 2, 1000), (3, 3, 300)])
def test_pure_product_states_are_separable_despite_rounding(dim_a, dim_b, count):
    # their realigned trace norm is exactly 1, which the singular values overshoot by rounding
    norms = []
    for rho in product_states(dim_a, dim_b, count, seed=dim_a):
        norms.append(reference_trace_norm(rho))
        assert ccnr_criterion(rho) is True
        assert EntanglementWitness(rho).separability_test() == (True, "All criteria satisfied")
    assert max(norms) > 1.0  # the rounding this guards against does occur


def horodecki(a):
    """The 3 x 3 state of Horodecki (1997): entangled, with a positive partial transpose, for 0 < a < 1."""
    rho = np.zeros((9, 9))
    rho[np.ix_([0, 4, 8], [0, 4, 8])] = a
    rho[np.diag_indices(9)] = a
    rho[6, 6] = rho[8, 8] = (1 + a) / 2
    rho[6, 8] = rho[8, 6] = math.sqrt(1 - a * a) / 2
    return rho / (8 * a + 1)


def tiles():
    """The bound entangled state of the 'tiles' unextendible product basis."""
    e = np.eye(3)
    basis = [np.kron(e[0], e[0] - e[1]) * R2, np.kron(e[0] - e[1], e[2]) * R2, np.kron(e[2], e[1] - e[2]) * R2,
             np.kron(e[1] - e[2], e[0]) * R2, np.kron(e.sum(0), e.sum(0)) / 3]
    return (np.eye(9) - sum(dm(v) for v in basis)) / 4


@pytest.mark.parametrize("rho", [werner(0.34), werner(0.6), horodecki(0.1), horodecki(0.5), horodecki(0.9), tiles()],
                         ids=["werner-0.34", "werner-0.6", "horodecki-0.1", "horodecki-0.5", "horodecki-0.9",
                              "tiles"])
def test_entangled_families_stay_detected(rho):
    assert ccnr_criterion(rho) is False
    expected = "PPT criterion violated" if ppt_criterion(rho) < -1e-6 else "CCNR criterion violated"
    assert EntanglementWitness(rho).separability_test() == (False, expected)
    if len(rho) == 9:  # the 3 x 3 families are PPT: only the realignment sees them
        assert expected == "CCNR criterion violated"


def test_import_fails_with_the_measures_module():
    out = run_fresh("import korvid.entanglement.witnesses", without="korvid.entanglement.measures", fails=True)
    assert "ModuleNotFoundError" in out.stderr
