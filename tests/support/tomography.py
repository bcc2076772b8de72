"""numpy references for tomography: exact outcome probabilities of Pauli-basis measurements, Pauli
strings, and the Pauli transfer and chi matrices of channels given by Kraus operators. Qubit 0 is the
leftmost tensor factor (the most significant index bit) throughout."""

import functools
import itertools

import numpy as np

from support.paulis import PAULI, kron_all

# outcome 0 is the +1 eigenvector
EIGENVECTORS = {"Z": [np.array([1, 0]), np.array([0, 1])],
                "X": [np.array([1, 1]) / np.sqrt(2), np.array([1, -1]) / np.sqrt(2)],
                "Y": [np.array([1, 1j]) / np.sqrt(2), np.array([1, -1j]) / np.sqrt(2)]}


def pauli(label):
    return kron_all(PAULI[c] for c in label)


def pauli_labels(n):
    """All 4^n strings in order I, X, Y, Z, qubit 0 leftmost."""
    return ["".join(s) for s in itertools.product("IXYZ", repeat=n)]


def probabilities(rho, label):
    """p[b] = <b_label| rho |b_label> with bit n-1-k of b the outcome of qubit k."""
    out = []
    for bits in itertools.product((0, 1), repeat=len(label)):
        v = functools.reduce(np.kron, (EIGENVECTORS[c][b] for c, b in zip(label, bits)), np.ones(1))
        out.append(np.real(np.vdot(v, rho @ v)))
    return np.array(out)


def full_data(rho, n):
    """{label: probabilities} for all 3^n labels."""
    return {"".join(label): probabilities(rho, "".join(label)) for label in itertools.product("ZXY", repeat=n)}


def apply(kraus, rho):
    return sum(k @ rho @ k.conj().T for k in kraus)


def transfer_matrix(kraus, n):
    """R_ij = tr(P_i E(P_j)) / 2^n."""
    ps = [pauli(label) for label in pauli_labels(n)]
    return np.array([[np.trace(pi @ apply(kraus, pj)).real for pj in ps] for pi in ps]) / 2 ** n


def chi_matrix(kraus, n):
    """chi of E(rho) = sum chi_mn P_m rho P_n: K = sum_m a_m P_m, chi = sum_K a a^dagger."""
    ps = [pauli(label) for label in pauli_labels(n)]
    a = np.array([[np.trace(p @ k) / 2 ** n for p in ps] for k in kraus])
    return a.T @ a.conj()
