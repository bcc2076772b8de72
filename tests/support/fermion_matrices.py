"""Dense numpy references for fermionic operators: the Jordan-Wigner matrices with qubit 0 the
leftmost Kronecker factor, as QubitOperator.to_matrix lays them out."""
import numpy as np

from support.paulis import I2, PAULI, Z, kron_all

LOWER = np.array([[0, 1], [0, 0]], dtype=complex)  # |0><1|: empties an occupied orbital


def annihilation(j, n):
    return kron_all([Z] * j + [LOWER] + [I2] * (n - j - 1))


def fermion_matrix(terms, n):
    out = np.zeros((2 ** n, 2 ** n), dtype=complex)
    for key, coeff in terms.items():
        m = np.eye(2 ** n, dtype=complex)
        for mode, action in key:
            a = annihilation(mode, n)
            m = m @ (a.conj().T if action == 1 else a)
        out += coeff * m
    return out


def pauli_matrix(terms, n):
    out = np.zeros((2 ** n, 2 ** n), dtype=complex)
    for key, coeff in terms.items():
        m = np.eye(2 ** n, dtype=complex)
        for qubit, letter in key:
            m = m @ kron_all([PAULI[letter] if q == qubit else I2 for q in range(n)])
        out += coeff * m
    return out
