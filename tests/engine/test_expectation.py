"""Expectation values of Pauli strings, Pauli sums and dense observables (expectation.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import RNG, apply_ref, pauli_matrix, random_state
from support.paulis import PAULI


@pytest.mark.parametrize("text", ["Z", "X", "Y", "IZ", "XX", "YI", "XY", "YY", "ZXY", "YYY", "XIZY",
                                  "YZIXY", "IIIIII", "ZZZZZZ", "YXYXYX", "IIIIIY"])
def test_pauli_strings_against_explicit_matrices(text):
    n = len(text)
    psi = random_state(n)
    expected = np.vdot(psi, pauli_matrix(text) @ psi).real
    assert ep.expectation(psi, [(1.0, text)]) == pytest.approx(expected, abs=1e-12)


def test_pauli_terms_from_text_and_pairs():
    assert ep.pauli_masks("XIZY") == (0b1001, 0b1100)
    assert ep.pauli_masks([(3, "Y"), (0, "X"), (2, "Z"), (1, "I")]) == ep.pauli_masks("XIZY")
    for bad in ([(1, "X"), (1, "Z")], [(2, "I"), (2, "I")], [(0, "W")]):
        with pytest.raises(ValueError):
            ep.pauli_masks(bad)


def test_weighted_pauli_sums_and_grouping():
    n = 8
    psi = random_state(n) * 1.7  # unnormalised on purpose: <psi|H|psi> as is
    letters = np.array(list("IXYZ"))
    terms = [(float(RNG.normal()), "".join(RNG.choice(letters, n))) for _ in range(12)]
    # Shared X masks are measured in one sweep; include several.
    terms += [(0.5, "ZZIIIIII"), (-0.25, "IZIZIIII"), (0.75, "XZIIIIII"), (1.5, "XIZIIIII"), (2.0, "YIIIIIII")]
    h = sum(c * pauli_matrix(t) for c, t in terms)
    expected = np.vdot(psi, h @ psi).real
    assert ep.expectation(psi, terms) == pytest.approx(expected, abs=1e-11)
    assert ep.expectation(psi, []) == 0.0
    with pytest.raises(ValueError):
        ep.expectation(psi, [(1.0, "Q")])
    with pytest.raises(ValueError):
        ep.expectation(psi, [(1.0, "X" * (n + 1))])


@pytest.mark.parametrize("threads", [-1, 0])
def test_pauli_sums_on_states_of_many_blocks(threads):
    """14 qubits: the sweeps span several reduction blocks and runs of every length."""
    n = 14
    psi = random_state(n)
    words = ["X" + "I" * 13, "IIIIIIIIIIIIIY", "ZZZZZZZZZZZZZZ", "IXIIYIIIIZIIII", "IIIIIIIXXIIIII",
             "YZIIIIIIIIIIIX", "IIIIIIZIIIIIIZ", "IIIIIIIIIIIIII"]
    terms = [(0.5 + i, w) for i, w in enumerate(words)]
    expected = 0.0
    for c, w in terms:
        applied = psi
        for q, p in enumerate(w):
            if p != "I":
                applied = apply_ref(applied, PAULI[p], [q], n)
        expected += c * np.vdot(psi, applied).real
    assert ep.expectation(psi, terms, threads=threads) == pytest.approx(expected, abs=1e-10)


@pytest.mark.parametrize("n", [1, 5, 12, 13, 16])  # within one reduction block, a whole one, several
def test_z_expectations_of_every_qubit_in_one_pass(n):
    psi = random_state(n)
    z = ep.z_expectations(psi)
    bits = (np.arange(2 ** n)[:, None] >> np.arange(n)) & 1
    expected = (np.abs(psi[:, None]) ** 2 * (1 - 2 * bits)).sum(axis=0)
    np.testing.assert_allclose(z, expected, atol=1e-12)
    for q in (0, n - 1):
        assert z[q] == pytest.approx(ep.expectation(psi, [(1.0, "I" * q + "Z")]), abs=1e-12)
    # fixed blocks: the same bits under every policy
    assert all(ep.z_expectations(psi, threads=t) == z for t in (0, 1, 3))
    np.testing.assert_allclose(ep.z_expectations_float32(psi.astype(np.complex64)), z, atol=1e-6)


def test_z_expectations_of_basis_states_are_exact():
    psi = np.zeros(2 ** 5, dtype=complex)
    psi[0b10110] = 1j
    assert ep.z_expectations(psi) == [1.0, -1.0, -1.0, 1.0, -1.0]
    assert ep.z_expectations(np.full(8, 1 / np.sqrt(8), dtype=complex)) == pytest.approx([0.0] * 3, abs=1e-15)


def test_dense_observable_expectation():
    n = 6
    psi = random_state(n)
    m = RNG.normal(size=(8, 8)) + 1j * RNG.normal(size=(8, 8))
    qubits = [4, 0, 2]
    full_applied = apply_ref(psi, m, qubits, n)
    assert ep.expectation_matrix(psi, qubits, m) == pytest.approx(np.vdot(psi, full_applied), abs=1e-12)
    d = np.diag(RNG.normal(size=4)).astype(complex)  # goes through the diagonal form first
    assert ep.expectation_matrix(psi, [1, 5], d) == pytest.approx(np.vdot(psi, apply_ref(psi, d, [1, 5], n)),
                                                                  abs=1e-12)
