"""Random small circuits and their unitaries through cirq, for checking that a rewriting pass
keeps what a circuit computes (up to global phase)."""
import random

import cirq
import numpy as np

import korvid.core.circuit_converters  # noqa: F401  (attaches UnifiedCircuit.to_cirq)
from korvid.core import UnifiedCircuit

ONE = ["H", "X", "Y", "Z", "S", "T"]
ROT = ["RX", "RY", "RZ"]
TWO = ["CNOT", "CZ", "SWAP"]


def unitary(circuit):
    return circuit.to_cirq().unitary(qubit_order=cirq.LineQubit.range(circuit.n_qubits))


def same_unitary(a, b):
    return cirq.allclose_up_to_global_phase(unitary(a), unitary(b), atol=1e-9)


def random_circuit(seed, n_qubits=3, n_gates=14, kinds=ONE + ROT + TWO, controls=0.0, angles=(0.25, 0.5, -0.25)):
    """Runs of repeated kinds on one qubit are frequent, so passes find something to rewrite."""
    rng = random.Random(seed)
    c = UnifiedCircuit(n_qubits)
    last = None
    for _ in range(n_gates):
        kind = last if last and rng.random() < 0.45 else rng.choice(kinds)
        last = kind
        if kind in TWO:
            targets = rng.sample(range(n_qubits), 2)
        else:
            targets = [rng.randrange(2)] if rng.random() < 0.6 else [rng.randrange(n_qubits)]
        params = {"angle": rng.choice(angles)} if kind in ROT else None
        ctl = None
        free = [q for q in range(n_qubits) if q not in targets]
        if free and rng.random() < controls:
            ctl = [rng.choice(free)]
        c.add_gate(kind, targets, controls=ctl, parameters=params)
    return c


def layout(circuit):
    """(kind, targets, controls, angle) of every gate."""
    return [(g.gate_type.value, list(g.targets), g.controls or None,
             None if not g.parameters else g.parameters.get("angle")) for g in circuit.gates]


def build(n, *gates):
    """A circuit from (kind, targets[, angle[, controls]]) tuples."""
    c = UnifiedCircuit(n)
    for kind, targets, *rest in gates:
        angle = rest[0] if rest else None
        ctl = rest[1] if len(rest) > 1 else None
        c.add_gate(kind, targets, controls=ctl, parameters=None if angle is None else {"angle": angle})
    return c
