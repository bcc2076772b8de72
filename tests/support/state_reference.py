"""Reference states and Pauli operators in the engine's order (qubit q is bit q of the amplitude index)."""

import math

import cirq
import numpy as np

import korvid.core.circuit_converters  # noqa: F401  (attaches UnifiedCircuit.to_cirq)
from korvid.core.ambrelith import UnifiedCircuit
from support.paulis import PAULI, kron_all

ONE_QUBIT = ["H", "X", "Y", "Z", "S", "T"]
ROTATIONS = ["RX", "RY", "RZ"]


def cirq_state(circuit):
    """The circuit's final state from Cirq, reordered so that qubit q is bit q of the index."""
    qubits = cirq.LineQubit.range(circuit.n_qubits)
    state = cirq.final_state_vector(circuit.to_cirq(), qubit_order=qubits, dtype=np.complex128)
    return state.reshape((2,) * circuit.n_qubits).transpose(range(circuit.n_qubits - 1, -1, -1)).reshape(-1)


def pauli_matrix(string, n):
    """The operator of a Pauli string on n qubits (character t on qubit t, others the identity)."""
    letters = [string[q] if q < len(string) and string[q] in PAULI else "I" for q in range(n)]
    return kron_all(PAULI[letter] for letter in reversed(letters))


def hamiltonian_matrix(terms, n):
    return sum(c * pauli_matrix(s, n) for c, s in terms)


def random_circuit(n, n_gates, seed):
    """n_gates gates of every circuit-model kind on random qubits, with random angles."""
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n)
    for _ in range(n_gates):
        kind = rng.choice(ONE_QUBIT + ROTATIONS + ["GPI", "GPI2", "CNOT", "CZ", "SWAP", "MS", "CCX", "CSWAP"])
        if kind in ONE_QUBIT:
            c.add_gate(kind, [int(rng.integers(n))])
        elif kind in ROTATIONS:
            c.add_gate(kind, [int(rng.integers(n))], parameters={"angle": float(rng.uniform(-4, 4))})
        elif kind in ("GPI", "GPI2"):
            c.add_gate(kind, [int(rng.integers(n))], parameters={"phi": float(rng.uniform(-4, 4))})
        elif kind == "MS":
            a, b = rng.choice(n, 2, replace=False)
            c.add_gate(kind, [int(a), int(b)], parameters={"phi0": float(rng.uniform(-4, 4)),
                                                         "phi1": float(rng.uniform(-4, 4)), "theta": math.pi / 4})
        elif kind in ("CNOT", "CZ", "SWAP"):
            a, b = rng.choice(n, 2, replace=False)
            c.add_gate(kind, [int(a), int(b)])
        else:
            a, b, t = rng.choice(n, 3, replace=False)
            c.add_gate(kind, [int(a), int(b), int(t)])
    return c
