"""A molecular Hamiltonian from its one- and two-electron integrals, and its ground energy.

`create_h2_hamiltonian` is a two-orbital model with fixed coefficients, not the H2 molecule: its ground
energy at 0.74 Å is about -2.449, where the molecule's is about -1.137 hartree. For a real molecule, give
`MolecularHamiltonian` the molecule's integrals over spin orbitals. Here they are those of H2 in the minimal
STO-3G basis at 1.4 bohr (0.741 Å), from Szabo and Ostlund, "Modern Quantum Chemistry", section 3.5.2.
The energies are the lowest eigenvalue of the Jordan-Wigner qubit operator's matrix among the states of
two electrons.

Run: PYTHONPATH=build/python python examples/molecular_hamiltonian.py
"""
import itertools

import numpy as np

from korvid.chemistry.hamiltonian import MolecularHamiltonian, create_h2_hamiltonian

# spatial orbitals 1 (bonding) and 2 (antibonding); two-electron integrals in chemists' notation (pq|rs)
H_CORE = np.array([[-1.2528, 0.0], [0.0, -0.4756]])
CHEMIST = {(0, 0, 0, 0): 0.6746, (1, 1, 1, 1): 0.6975, (0, 0, 1, 1): 0.6636, (0, 1, 0, 1): 0.1813}
NUCLEAR_REPULSION = 1 / 1.4


def chemist(p, q, r, s):
    """(pq|rs) of real orbitals, from its symmetry-unique entries."""
    for key in ((p, q, r, s), (q, p, r, s), (p, q, s, r), (q, p, s, r), (r, s, p, q), (s, r, p, q), (r, s, q, p),
                (s, r, q, p)):
        if key in CHEMIST:
            return CHEMIST[key]
    return 0.0


def spin_orbital_integrals():
    """h[i, j] and g[i, j, k, l] = <ij|kl> over spin orbitals 2p (spin up) and 2p + 1 (spin down)."""
    n = 2 * len(H_CORE)
    h, g = np.zeros((n, n)), np.zeros((n, n, n, n))
    for i, j in itertools.product(range(n), repeat=2):
        if i % 2 == j % 2:
            h[i, j] = H_CORE[i // 2, j // 2]
    for i, j, k, l in itertools.product(range(n), repeat=4):
        if i % 2 == k % 2 and j % 2 == l % 2:  # <ij|kl> = (ik|jl), spin kept along each electron
            g[i, j, k, l] = chemist(i // 2, k // 2, j // 2, l // 2)
    return h, g


def ground_energy(hamiltonian, n_electrons):
    """The lowest eigenvalue of the Hamiltonian among states of n_electrons electrons."""
    n = hamiltonian.n_qubits
    matrix = hamiltonian.to_qubit_operator().to_matrix(n)
    sector = [index for index in range(2 ** n) if bin(index).count("1") == n_electrons]
    return np.linalg.eigvalsh(matrix[np.ix_(sector, sector)])[0]


def main():
    h, g = spin_orbital_integrals()
    molecule = MolecularHamiltonian(h, g, NUCLEAR_REPULSION)
    model = create_h2_hamiltonian(0.74)
    print(f"H2, STO-3G, 0.741 Å: {ground_energy(molecule, 2):.4f} hartree")  # -1.1373
    print(f"create_h2_hamiltonian(0.74), a two-orbital model: {ground_energy(model, 2):.4f}")  # -2.4494


if __name__ == "__main__":
    main()
