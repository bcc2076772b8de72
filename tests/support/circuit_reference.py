"""A plain numpy reference for bound circuit-model circuits of rotations, H, CNOT and CZ.

The state is a tensor with one axis per qubit (axis q is qubit q), so no bit order is assumed.
"""

import numpy as np

_I = np.eye(2)
_X = np.array([[0, 1], [1, 0]], dtype=complex)
_Y = np.array([[0, -1j], [1j, 0]])
_Z = np.diag([1.0, -1.0]).astype(complex)
_PAULI = {"X": _X, "Y": _Y, "Z": _Z}


def _rotation(pauli, t):
    return np.cos(t / 2) * _I - 1j * np.sin(t / 2) * pauli


def _angle(gate):
    value = gate.parameters["angle"]
    return float(getattr(value, "value", value))


def _apply(psi, mat, q):
    return np.moveaxis(np.tensordot(mat, psi, axes=([1], [q])), 0, q)


def final_state(circuit):
    n = circuit.n_qubits
    psi = np.zeros((2,) * n, dtype=complex)
    psi[(0,) * n] = 1
    for gate in circuit.gates:
        kind = getattr(gate.gate_type, "value", gate.gate_type)
        qs = list(gate.targets)
        if kind in ("RX", "RY", "RZ"):
            psi = _apply(psi, _rotation(_PAULI[kind[1]], _angle(gate)), qs[0])
        elif kind == "H":
            psi = _apply(psi, np.array([[1, 1], [1, -1]]) / np.sqrt(2), qs[0])
        elif kind in ("CNOT", "CZ"):
            c, t = qs
            one = [slice(None)] * n
            one[c] = 1
            sub = psi[tuple(one)]
            axis = t - (t > c)
            psi[tuple(one)] = _apply(sub, _X if kind == "CNOT" else _Z, axis)
        else:
            raise ValueError(f"no reference for {kind}")
    return psi


def expectations(circuit, bases=None):
    """<P_q> per qubit for P in bases (default all 'Z'); names other than X, Y, Z give 0."""
    psi = final_state(circuit)
    n = circuit.n_qubits
    out = []
    for q, basis in enumerate(bases or ["Z"] * n):
        if basis not in _PAULI:
            out.append(0.0)
            continue
        out.append(float(np.vdot(psi, _apply(psi, _PAULI[basis], q)).real))
    return np.array(out)
