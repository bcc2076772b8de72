"""Dense numpy references the engine tests share: gate matrices, a state evolved gate by gate, random
states, unitaries and circuits, Pauli-string matrices, and a mixed density matrix.

Bit order under test: amplitude index bit q is qubit q; gate matrices take
their first listed qubit as the most significant bit; bitstring character i
is qubit i.
"""

import numpy as np

import engine_probe as ep
from support.paulis import PAULI, X, Y, Z, kron_all, rotation

RNG = np.random.default_rng(20240611)
S2 = 1 / np.sqrt(2)


def _ms(p0, p1, theta=np.pi / 4):
    c, s = np.cos(theta), np.sin(theta)
    return np.array([
        [c, 0, 0, -1j * np.exp(-1j * (p0 + p1)) * s],
        [0, c, -1j * np.exp(-1j * (p0 - p1)) * s, 0],
        [0, -1j * np.exp(1j * (p0 - p1)) * s, c, 0],
        [-1j * np.exp(1j * (p0 + p1)) * s, 0, 0, c],
    ])


def _controlled(u, controls=1):
    d = u.shape[0]
    m = np.eye(d << controls, dtype=complex)
    m[-d:, -d:] = u
    return m


SWAP = np.eye(4, dtype=complex)[[0, 2, 1, 3]]

REF = {
    "H": lambda: S2 * np.array([[1, 1], [1, -1]], dtype=complex),
    "X": lambda: X,
    "Y": lambda: Y,
    "Z": lambda: Z,
    "S": lambda: np.diag([1, 1j]),
    "T": lambda: np.diag([1, np.exp(1j * np.pi / 4)]),
    "RX": lambda t: rotation(X, t),
    "RY": lambda t: rotation(Y, t),
    "RZ": lambda t: rotation(Z, t),
    "CNOT": lambda: _controlled(X),
    "CZ": lambda: _controlled(Z),
    "SWAP": lambda: SWAP,
    "GPI": lambda p: np.array([[0, np.exp(-1j * p)], [np.exp(1j * p), 0]]),
    "GPI2": lambda p: S2 * np.array([[1, -1j * np.exp(-1j * p)], [-1j * np.exp(1j * p), 1]]),
    "MS": _ms,
    "CCX": lambda: _controlled(X, 2),
    "CSWAP": lambda: _controlled(SWAP),
}
ARITY = {"H": (1, 0), "X": (1, 0), "Y": (1, 0), "Z": (1, 0), "S": (1, 0), "T": (1, 0),
         "RX": (1, 1), "RY": (1, 1), "RZ": (1, 1), "GPI": (1, 1), "GPI2": (1, 1),
         "CNOT": (2, 0), "CZ": (2, 0), "SWAP": (2, 0), "MS": (2, 2), "CCX": (3, 0), "CSWAP": (3, 0)}


def apply_ref(state, mat, qubits, n):
    """mat (first listed qubit most significant) on `qubits` of a little-endian state."""
    k = len(qubits)
    psi = state.reshape([2] * n)
    axes = [n - 1 - q for q in qubits]  # C-order reshape: axis 0 is qubit n-1
    out = np.tensordot(mat.reshape([2] * (2 * k)), psi, axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(out, list(range(k)), axes).reshape(-1)


def ref_unitary(gates, n):
    cols = np.eye(1 << n, dtype=complex)
    for g in gates:
        cols = np.stack([apply_ref(c, g[0], g[1], n) for c in cols.T], axis=1)
    return cols


def random_state(n):
    v = RNG.normal(size=1 << n) + 1j * RNG.normal(size=1 << n)
    return v / np.linalg.norm(v)


def random_unitary(k):
    q, r = np.linalg.qr(RNG.normal(size=(1 << k, 1 << k)) + 1j * RNG.normal(size=(1 << k, 1 << k)))
    return q * (np.diag(r) / abs(np.diag(r)))


def random_circuit(n, gates, kinds=tuple(ARITY)):
    """An engine circuit and its (matrix, qubits) list."""
    c, ref = ep.Circuit(n), []
    usable = [k for k in kinds if ARITY[k][0] <= n]
    for _ in range(gates):
        name = usable[RNG.integers(len(usable))]
        nq, npar = ARITY[name]
        qubits = [int(q) for q in RNG.choice(n, nq, replace=False)]
        params = [float(p) for p in RNG.uniform(-np.pi, np.pi, npar)]
        c.append(name, qubits, params)
        ref.append((REF[name](*params), qubits))
    return c, ref


def run_ref(ref, n, state=None):
    psi = ep.basis_state(n, 0) if state is None else state.copy()
    for mat, qubits in ref:
        psi = apply_ref(psi, mat, qubits, n)
    return psi


def layered_circuit(n, layers):
    c = ep.Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.append("RY", [q], [0.1 + 0.37 * q + 0.11 * layer])
            c.append("RZ", [q], [0.3 - 0.21 * q + 0.07 * layer])
        for q in range(layer % 2, n - 1, 2):
            c.append("CNOT" if layer % 3 else "CZ", [q, q + 1])
    return c


def pauli_matrix(text):
    """Full matrix of a Pauli string whose character i acts on qubit i (little-endian index)."""
    return kron_all(PAULI[ch] for ch in reversed(text))  # qubit n-1 is the most significant factor


def random_density(n, threads=-1, psi=None):
    rho = ep.Density(n, threads)
    rho.set_pure(random_state(n) if psi is None else psi)
    rho.run(ep.Circuit(n).append("H", [0]))
    rho.channel("depolarizing", 0, 0.3)  # mixed
    return rho
