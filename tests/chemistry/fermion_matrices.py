"""Dense numpy references for fermionic operators: the Jordan-Wigner matrices with qubit 0 the
leftmost Kronecker factor, as QubitOperator.to_matrix lays them out."""
from functools import reduce

import numpy as np

I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0, -1.0]).astype(complex)
LOWER = np.array([[0, 1], [0, 0]], dtype=complex)  # |0><1|: empties an occupied orbital
PAULI = {"I": I2, "X": X, "Y": Y, "Z": Z}


def kron_all(factors):
    return reduce(np.kron, factors, np.eye(1, dtype=complex))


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
