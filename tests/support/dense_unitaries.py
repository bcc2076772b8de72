"""Dense numpy unitaries of circuit-model circuits, qubit 0 the most significant bit of a basis index.

Every gate is expanded to the full 2^n by 2^n operator and multiplied into the running product, the
later gate on the left: slow and plain, for checking the verification modules (and timing them).
Angles as the circuit model reads them: "angle" of RX/RY/RZ, "phi" of GPI/GPI2, "phi0", "phi1" and
"theta" (default pi/4) of MS, a bound Parameter by its value.
"""

import numpy as np

from support.paulis import I2, X, Y, Z, rotation

H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
S = np.diag([1, 1j])
T = np.diag([1, np.exp(1j * np.pi / 4)])


def gpi(phi):
    return np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])


def gpi2(phi):
    return np.array([[1, -1j * np.exp(-1j * phi)], [-1j * np.exp(1j * phi), 1]]) / np.sqrt(2)


def ms(phi0, phi1, theta=np.pi / 4):
    c, s = np.cos(theta), np.sin(theta)
    # e^{i(phi0 + phi1)} as a product: the sum of a huge phase and a small one would lose the small one
    u, v = np.exp(1j * phi0), np.exp(1j * phi1)
    a, b = u * v, u * np.conj(v)
    return np.array([[c, 0, 0, -1j * s * np.conj(a)],
                     [0, c, -1j * s * np.conj(b), 0],
                     [0, -1j * s * b, c, 0],
                     [-1j * s * a, 0, 0, c]])


def _permutation(dim, pairs):
    m = np.eye(dim, dtype=complex)
    for a, b in pairs:
        m[[a, b]] = m[[b, a]]
    return m


CNOT = _permutation(4, [(2, 3)])
CZ = np.diag([1, 1, 1, -1]).astype(complex)
SWAP = _permutation(4, [(1, 2)])
CCX = _permutation(8, [(6, 7)])
CSWAP = _permutation(8, [(5, 6)])
FIXED = {"H": H, "X": X, "Y": Y, "Z": Z, "S": S, "T": T, "CNOT": CNOT, "CZ": CZ, "SWAP": SWAP, "CCX": CCX,
         "CSWAP": CSWAP}


def _value(v):
    return float(getattr(v, "value", v))


def gate_matrix(gate):
    """The gate's own matrix, its first listed qubit the most significant bit."""
    kind = getattr(gate.gate_type, "value", gate.gate_type)
    p = gate.parameters or {}
    if kind in FIXED:
        return FIXED[kind]
    if kind in ("RX", "RY", "RZ"):
        return rotation({"RX": X, "RY": Y, "RZ": Z}[kind], _value(p["angle"]))
    if kind == "GPI":
        return gpi(_value(p["phi"]))
    if kind == "GPI2":
        return gpi2(_value(p["phi"]))
    if kind == "MS":
        return ms(_value(p["phi0"]), _value(p["phi1"]), _value(p.get("theta", np.pi / 4)))
    raise ValueError(f"no dense matrix for {kind}")


def full_operator(matrix, qubits, n):
    """`matrix` on `qubits` of an n-qubit register as a 2^n by 2^n operator."""
    k = len(qubits)
    rest = [q for q in range(n) if q not in qubits]
    op = np.kron(matrix, np.eye(2 ** (n - k))).reshape([2] * (2 * n))
    order = np.argsort(list(qubits) + rest)
    return op.transpose(list(order) + [n + a for a in order]).reshape(2 ** n, 2 ** n)


def dense_unitary(circuit):
    n = circuit.n_qubits
    u = np.eye(2 ** n, dtype=complex)
    for gate in circuit.gates:
        u = full_operator(gate_matrix(gate), list(gate.targets), n) @ u
    return u


ONE_QUBIT_KINDS = ("H", "X", "Y", "Z", "S", "T")
ANGLE_KEYS = {"RX": ("angle",), "RY": ("angle",), "RZ": ("angle",), "GPI": ("phi",), "GPI2": ("phi",),
              "MS": ("phi0", "phi1", "theta")}
WIDTHS = {"CNOT": 2, "CZ": 2, "SWAP": 2, "MS": 2, "CCX": 3, "CSWAP": 3}
ALL_KINDS = ONE_QUBIT_KINDS + tuple(ANGLE_KEYS) + ("CNOT", "CZ", "SWAP", "CCX", "CSWAP")


def random_circuit(n, n_gates, seed, kinds=ALL_KINDS):
    """A circuit of n qubits with gates drawn from `kinds`, angles uniform in [-4, 4]."""
    from support.helpers import circuit

    rng = np.random.default_rng(seed)
    kinds = [k for k in kinds if WIDTHS.get(k, 1) <= n]
    gates = []
    for _ in range(n_gates):
        kind = str(rng.choice(kinds))
        qubits = [int(q) for q in rng.choice(n, WIDTHS.get(kind, 1), replace=False)]
        params = {key: float(rng.uniform(-4, 4)) for key in ANGLE_KEYS.get(kind, ())}
        gates.append((kind, qubits, params or None))
    return circuit(n, *gates)
