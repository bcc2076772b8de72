"""The Pauli matrices (complex128, read-only), their Kronecker products and rotations, for numpy
references."""
from functools import reduce

import numpy as np

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0, -1.0]).astype(complex)
PAULI = {"I": I2, "X": X, "Y": Y, "Z": Z}
for _m in PAULI.values():
    _m.setflags(write=False)  # shared by every test: none may change them in place


def kron_all(factors):
    """np.kron of the factors, the first one leftmost (the most significant bit of the index)."""
    return reduce(np.kron, factors, np.eye(1, dtype=complex))


def rotation(pauli, angle):
    """exp(-i angle P / 2) of a Pauli matrix P."""
    return np.cos(angle / 2) * I2 - 1j * np.sin(angle / 2) * pauli
