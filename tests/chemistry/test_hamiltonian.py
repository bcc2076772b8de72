import re

import numpy as np
import pytest

from korvid.chemistry.hamiltonian import (MolecularHamiltonian, create_beh2_hamiltonian, create_h2_hamiltonian,
                                          create_lih_hamiltonian, fermion_to_qubit_operator,
                                          jordan_wigner_transform)
from korvid.chemistry.operators import FermionOperator, QubitOperator
from support.fermion_matrices import fermion_matrix, pauli_matrix


def test_h2_fermion_operator_keys():
    f = create_h2_hamiltonian().to_fermion_operator()
    assert type(f) is FermionOperator
    assert list(f.terms) == [(), ((0, 1), (0, 0)), ((1, 1), (1, 0)), ((0, 1), (0, 1), (0, 0), (0, 0)),
                             ((0, 1), (1, 1), (0, 0), (1, 0)), ((1, 1), (0, 1), (1, 0), (0, 0)),
                             ((1, 1), (1, 1), (1, 0), (1, 0))]
    np.testing.assert_allclose(list(f.terms.values()),
                               [0.7151, -1.25, -1.25, 0.33785, 0.33225, 0.33225, 0.33785], rtol=1e-12)


def test_models_scale_with_bond_length():
    h = create_h2_hamiltonian(1.48)
    assert h.one_body[0, 0] == -2.5 and h.two_body[0, 0, 0, 0] == pytest.approx(0.33785)
    assert h.two_body[0, 1, 1, 0] == pytest.approx(0.33225) and h.nuclear_repulsion == pytest.approx(0.35755)
    assert len(create_lih_hamiltonian().to_fermion_operator().terms) == 25
    assert len(create_beh2_hamiltonian().to_fermion_operator().terms) == 43
    lih = create_lih_hamiltonian(3.08)
    assert lih.one_body[0, 1] == -0.1 and lih.one_body[0, 0] == -5.0


# at 0 the repulsion would be infinite, and the scaled models mean nothing below it
@pytest.mark.parametrize("make", [create_h2_hamiltonian, create_lih_hamiltonian, create_beh2_hamiltonian])
@pytest.mark.parametrize("length, shown", [(0, "0.0"), (-0.74, "-0.74"), (np.nan, "nan"), (np.inf, "inf")])
def test_bond_lengths_must_be_positive_and_finite(make, length, shown):
    with pytest.raises(ValueError, match=f"^bond_length must be a positive finite number, got {shown}$"):
        make(length)


# a NaN integral fails the threshold like a zero one and would vanish from the operator without a word
@pytest.mark.parametrize("change, message", [
    (lambda h, g: h.__setitem__((0, 1), np.nan), "one_body[0, 1] is nan: integrals must be finite numbers"),
    (lambda h, g: g.__setitem__((1, 0, 0, 1), -np.inf), "two_body[1, 0, 0, 1] is -inf: integrals must be finite"),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])  # read in place, and through numpy's indexing
def test_non_finite_integrals_are_refused(change, message, dtype):
    h, g = np.zeros((2, 2), dtype), np.zeros((2, 2, 2, 2), dtype)
    change(h, g)
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        MolecularHamiltonian(h, g, 0.5).to_fermion_operator()


def test_non_finite_repulsion_is_refused():
    h, g = np.zeros((2, 2)), np.zeros((2, 2, 2, 2))
    with pytest.raises(ValueError, match="^nuclear_repulsion is nan: it must be a finite number$"):
        MolecularHamiltonian(h, g, np.nan)
    m = MolecularHamiltonian(h, g, 0.5)
    m.nuclear_repulsion = np.inf
    with pytest.raises(ValueError, match="^nuclear_repulsion is inf: it must be a finite number$"):
        m.to_qubit_operator()


def test_fields_and_thresholds():
    h = np.zeros((2, 2))
    g = np.zeros((2, 2, 2, 2))
    m = MolecularHamiltonian(h, g, 1)
    assert m.one_body is h and m.two_body is g and m.nuclear_repulsion == 1.0
    assert type(m.nuclear_repulsion) is float and m.n_orbitals == m.n_qubits == 2
    assert () not in MolecularHamiltonian(h, g, 1e-12).to_fermion_operator().terms
    assert () in MolecularHamiltonian(h, g, 1.5e-12).to_fermion_operator().terms
    h[0, 1] = 1e-12
    h[1, 0] = 0.5
    assert list(m.to_fermion_operator().terms) == [(), ((1, 1), (0, 0))]  # fields read afresh
    with pytest.raises(AttributeError, match="shape"):
        MolecularHamiltonian(h.tolist(), g, 0.0)
    with pytest.raises(TypeError):
        MolecularHamiltonian(h, g, "1")


def test_integrals_other_than_float64_arrays_read_the_same():
    ref = create_beh2_hamiltonian()
    as_f32 = MolecularHamiltonian(ref.one_body.astype(np.float32), ref.two_body.copy(order="F")[::-1][::-1],
                                  ref.nuclear_repulsion)
    assert list(as_f32.to_fermion_operator().terms) == list(ref.to_fermion_operator().terms)


@pytest.mark.parametrize("terms", [
    {((2, 1), (2, 0)): 1},
    {((0, 1), (1, 0)): 1},
    {((0, 1), (1, 0)): 1, ((1, 1), (0, 0)): 1},
    {((0, 1), (2, 1), (1, 0), (0, 0)): 0.7},
    {((2, 0), (0, 1)): 1 + 2j},
    {(): 3},
])
def test_jordan_wigner_matches_fermion_matrices(terms):
    q = jordan_wigner_transform(FermionOperator(terms))
    assert type(q) is QubitOperator
    np.testing.assert_allclose(pauli_matrix(q.terms, 3), fermion_matrix(terms, 3), atol=1e-12)
    np.testing.assert_allclose(q.to_matrix(3), fermion_matrix(terms, 3), atol=1e-12)
    assert jordan_wigner_transform(FermionOperator(terms), 7) == q
    for key in q.terms:
        assert [i for i, _ in key] == sorted({i for i, _ in key}) and all(l in "XYZ" for _, l in key)


def test_jordan_wigner_refuses_orbitals_past_the_last():
    with pytest.raises(ValueError, match=r"^An orbital index must be from 0 to 63, got 64$"):
        jordan_wigner_transform(FermionOperator({((64, 1),): 1}))


def test_jordan_wigner_number_and_hopping_terms():
    assert jordan_wigner_transform(FermionOperator({((2, 1), (2, 0)): 1})).terms == {(): 0.5, ((2, "Z"),): -0.5}
    hop = jordan_wigner_transform(FermionOperator({((0, 1), (1, 0)): 1, ((1, 1), (0, 0)): 1}))
    assert hop.terms == {((0, "X"), (1, "X")): 0.5, ((0, "Y"), (1, "Y")): 0.5}
    assert jordan_wigner_transform(FermionOperator()).terms == {}


@pytest.mark.parametrize("make, n", [(create_h2_hamiltonian, 2), (create_lih_hamiltonian, 4),
                                     (create_beh2_hamiltonian, 6)])
def test_molecules_map_to_their_fermion_matrices(make, n):
    h = make()
    f = h.to_fermion_operator()
    q = h.to_qubit_operator()
    assert q == fermion_to_qubit_operator(f, "jordan_wigner")
    np.testing.assert_allclose(q.to_matrix(n), fermion_matrix(f.terms, n), atol=1e-10)
    assert any(len(k) == 2 and all(l == "Z" for _, l in k) for k in q.terms)  # two-body terms are kept


def test_method_checks():
    f = FermionOperator({(): 1})
    with pytest.raises(ValueError, match="^Unknown transformation method: bravyi_kitaev$"):
        fermion_to_qubit_operator(f, "bravyi_kitaev")
    with pytest.raises(ValueError, match="^Unknown transformation method: parity$"):
        create_h2_hamiltonian().to_qubit_operator("parity")
    with pytest.raises(TypeError, match="method"):
        fermion_to_qubit_operator(f, None)
    with pytest.raises(TypeError, match="n_qubits"):
        jordan_wigner_transform(f, "3")


@pytest.mark.parametrize("terms, error", [
    ({((0, 1, 2), (0, 0)): 1}, ValueError),
    ({(1, 2): 1}, TypeError),
    ({((0, 3), (0, 0)): 1}, ValueError),
    ({((64, 1),): 1}, ValueError),
])
def test_jordan_wigner_refuses_malformed_terms(terms, error):
    with pytest.raises(error):
        jordan_wigner_transform(FermionOperator(terms))
    with pytest.raises(AttributeError):
        jordan_wigner_transform(3)


# ---------------------------------------------------------------- a molecule from its own integrals

def test_the_example_builds_h2_from_its_integrals_unlike_the_two_orbital_model():
    import pathlib
    import runpy

    example = runpy.run_path(str(pathlib.Path(__file__).parents[2] / "examples" / "molecular_hamiltonian.py"))
    h, g = example["spin_orbital_integrals"]()
    molecule = MolecularHamiltonian(h, g, example["NUCLEAR_REPULSION"])
    energy = example["ground_energy"](molecule, 2)
    assert energy == pytest.approx(-1.1373, abs=2e-4)  # the STO-3G full configuration-interaction energy
    reference = fermion_matrix(molecule.to_fermion_operator().terms, 4)
    sector = [i for i in range(16) if bin(i).count("1") == 2]
    assert energy == pytest.approx(np.linalg.eigvalsh(reference[np.ix_(sector, sector)])[0], abs=1e-12)
    assert example["ground_energy"](create_h2_hamiltonian(0.74), 2) == pytest.approx(-2.4494, abs=1e-4)
