"""Reading template circuits in tests: their gate lists, and their unitaries and states from the
native engine (the lowering probe) in the textbook order, qubit 0 the most significant bit."""

import re

import numpy as np
import pytest

import lowering_probe as lp
from support.helpers import PHYSICAL_MEMORY


def gates(circuit):
    """(kind, targets) of every gate, with the angle as a third item for rotations."""
    out = []
    for g in circuit.gates:
        if g.parameters and "angle" in g.parameters:
            out.append((g.gate_type.value, g.targets, g.parameters["angle"]))
        else:
            out.append((g.gate_type.value, g.targets))
    return out


def kinds(circuit):
    return [g.gate_type.value for g in circuit.gates]


def textbook_unitary(circuit):
    """The engine's unitary (qubit q at bit q) with its bit order reversed: qubit 0 most significant."""
    n = circuit.n_qubits
    u = lp.unitary(circuit).reshape([2] * (2 * n))
    rows, cols = list(range(n - 1, -1, -1)), list(range(2 * n - 1, n - 1, -1))
    return u.transpose(rows + cols).reshape(2 ** n, 2 ** n)


def equal_up_to_phase(a, b, atol=1e-9):
    """a == e^(i phi) b for some phi."""
    k = np.unravel_index(np.argmax(np.abs(b)), b.shape)
    return np.allclose(a, b * (a[k] / b[k]), atol=atol) and abs(abs(a[k] / b[k]) - 1) < atol


def probabilities(circuit):
    """Probability of each bitstring (character i is qubit i) of the circuit's final state."""
    state = lp.final_state(circuit)
    n = circuit.n_qubits
    return {format(k, f"0{n}b")[::-1]: abs(a) ** 2 for k, a in enumerate(state)}


def gate_memory_refusal(call):
    """Runs `call`, which must refuse a template too large to hold with the MemoryError naming its
    own gates; returns (gates, what makes them, qubits)."""
    with pytest.raises(MemoryError) as err:
        call()
    found = re.fullmatch(r"At least (\d+) gates of (.+) over (\d+) qubits need (\d+) bytes, more than this "
                         r"machine's (\d+) bytes of physical memory", str(err.value))
    assert found, str(err.value)
    assert int(found[4]) > PHYSICAL_MEMORY == int(found[5])
    return int(found[1]), found[2], int(found[3])
