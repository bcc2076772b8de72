"""VQE on a molecule: H2 from its integrals, through MolecularHamiltonian, to VQE's list of terms.

VQE takes a list of (coefficient, Pauli string) pairs, letter t acting on qubit t. A MolecularHamiltonian's
qubit operator holds its terms as {((qubit, letter), ...): coefficient}; `vqe_terms` turns one into the
other (15 terms for H2 in the minimal basis). The molecule is H2 in STO-3G at 0.741 Å, built from its
integrals as examples/molecular_hamiltonian.py builds it; the check is numpy's lowest eigenvalue of the
Hamiltonian's matrix.

Run: PYTHONPATH=build/python python examples/vqe_h2.py
"""
import pathlib
import runpy

import numpy as np

from korvid.algorithms.vqe import VQE, create_hardware_efficient_ansatz
from korvid.chemistry.hamiltonian import MolecularHamiltonian

H2 = runpy.run_path(str(pathlib.Path(__file__).with_name("molecular_hamiltonian.py")))


def vqe_terms(operator, n_qubits):
    """A qubit operator's terms as VQE's (coefficient, Pauli string) pairs, one letter per qubit."""
    terms = []
    for product, coefficient in operator.terms.items():
        if abs(coefficient.imag) > 1e-12:
            raise ValueError(f"the term {product} has the complex coefficient {coefficient}: not Hermitian")
        letters = ["I"] * n_qubits
        for qubit, letter in product:
            letters[qubit] = letter
        terms.append((coefficient.real, "".join(letters)))
    return terms


def main():
    h, g = H2["spin_orbital_integrals"]()
    operator = MolecularHamiltonian(h, g, H2["NUCLEAR_REPULSION"]).to_qubit_operator()
    n = 4  # one qubit per spin orbital
    terms = vqe_terms(operator, n)
    exact = np.linalg.eigvalsh(operator.to_matrix(n))[0]

    # The hardware-efficient ansatz has local minima: keep the best of a few seeded starts.
    ansatz = create_hardware_efficient_ansatz(n, 3)
    vqe = VQE(terms, ansatz, optimizer_method="BFGS")
    runs = [vqe.run(initial_parameters=np.random.default_rng(seed).uniform(0, 2 * np.pi, 24)) for seed in range(3)]
    energy = min(run.eigenvalue for run in runs)

    print(f"{len(terms)} Pauli terms, e.g. {terms[1]}")
    print(f"VQE energy {energy:.6f} hartree, exact {exact:.6f}, difference {energy - exact:.1e}")
    return energy, exact


if __name__ == "__main__":
    main()
