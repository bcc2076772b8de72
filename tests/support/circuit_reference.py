"""A plain numpy reference for bound circuit-model circuits of rotations, H, CNOT and CZ.

The state is a tensor with one axis per qubit (axis q is qubit q), so no bit order is assumed inside;
flat vectors and matrices, in and out, have qubit 0 as the most significant bit of the index (numpy's
C order over those axes, as cirq and np.kron lay them out).
"""

import numpy as np

from support.paulis import PAULI, rotation as _rotation

_PAULI = {letter: PAULI[letter] for letter in "XYZ"}


def _angle(gate):
    value = gate.parameters["angle"]
    return float(getattr(value, "value", value))


def _apply(psi, mat, q):
    return np.moveaxis(np.tensordot(mat, psi, axes=([1], [q])), 0, q)


def final_state(circuit, initial=None):
    """The state after the circuit's gates, from |0...0> or from `initial` (flat or one axis per qubit)."""
    n = circuit.n_qubits
    if initial is None:
        psi = np.zeros((2,) * n, dtype=complex)
        psi[(0,) * n] = 1
    else:
        psi = np.array(initial, dtype=complex).reshape((2,) * n)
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
            psi[tuple(one)] = _apply(sub, PAULI["X"] if kind == "CNOT" else PAULI["Z"], axis)
        else:
            raise ValueError(f"no reference for {kind}")
    return psi


def unitary(circuit):
    """The circuit's matrix: column j is the final state from basis state j."""
    dim = 2 ** circuit.n_qubits
    return np.column_stack([final_state(circuit, np.eye(dim)[j]).reshape(dim) for j in range(dim)])


def expectations(circuit, bases=None, initial=None):
    """<P_q> per qubit for P in bases (default all 'Z'); names other than X, Y, Z give 0."""
    psi = final_state(circuit, initial)
    n = circuit.n_qubits
    out = []
    for q, basis in enumerate(bases or ["Z"] * n):
        if basis not in _PAULI:
            out.append(0.0)
            continue
        out.append(float(np.vdot(psi, _apply(psi, _PAULI[basis], q)).real))
    return np.array(out)
