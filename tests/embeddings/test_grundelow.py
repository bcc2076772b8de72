import numpy as np
import pytest

import lowering_probe as lp
from korvid.embeddings.grundelow import BasisEncoding, basis_encode, basis_encode_integer


def flipped(circuit):
    assert all(g.gate_type.value == "X" and g.parameters is None and g.controls is None for g in circuit.gates)
    return [g.targets[0] for g in circuit.gates]


@pytest.mark.parametrize("data, n, ones", [
    ([1, 0, 1], 3, [0, 2]),
    ([1, 0, 2, -1, 1.9], 5, [0, 4]),
    ([0.99, 1.0, True], 3, [1, 2]),
    (np.zeros(4), 4, []),
    (np.array([1, 1], dtype=np.int8), 2, [0, 1]),
])
def test_encode(data, n, ones):
    circuit = basis_encode(data)
    assert circuit.n_qubits == n and flipped(circuit) == ones
    assert flipped(BasisEncoding().encode(data)) == ones


@pytest.mark.parametrize("value, n_qubits, n, ones", [
    (5, 3, 3, [0, 2]), (1, 3, 3, [2]), (6, 4, 4, [1, 2]), (0, 0, 1, []), (5.7, 3, 3, [0, 2]),
    (True, 1, 1, [0]), (2 ** 70 + 1, 71, 71, [0, 70]),
])
def test_encode_integer(value, n_qubits, n, ones):
    circuit = basis_encode_integer(value, n_qubits)
    assert circuit.n_qubits == n and flipped(circuit) == ones
    assert flipped(BasisEncoding().encode_integer(value=value, n_qubits=n_qubits)) == ones


def test_integer_is_the_basis_state_with_qubit_0_most_significant():
    state = lp.final_state(basis_encode_integer(6, 4))  # engine index: qubit q is bit q
    assert np.flatnonzero(state).tolist() == [0b0110]  # X on qubits 1 and 2: bits 1 and 2 of the index
    state = lp.final_state(basis_encode_integer(1, 3))
    assert np.flatnonzero(state).tolist() == [0b100]


def test_encode_integer_goes_through_encode():
    class Counting(BasisEncoding):
        def encode(self, data):
            self.seen = list(data)
            return super().encode(data)

    enc = Counting()
    enc.encode_integer(2, 3)
    assert enc.seen == [0, 1, 0]


@pytest.mark.parametrize("call, error, message", [
    (lambda: basis_encode_integer(8, 3), ValueError, "^Value 8 too large for 3 qubits$"),
    (lambda: basis_encode_integer(1, 0), ValueError, "^Value 1 too large for 0 qubits$"),
    (lambda: basis_encode_integer(1, -2), ValueError, "^Value 1 too large for -2 qubits$"),
    (lambda: basis_encode_integer(-3, 4), ValueError, "Value -3 is negative"),
    (lambda: basis_encode_integer(0, -1), ValueError, "n_qubits must not be negative, got -1"),
    (lambda: basis_encode_integer("5", 3), TypeError, "value"),
    (lambda: BasisEncoding().encode_integer(5, None), TypeError, "n_qubits"),
    (lambda: basis_encode([]), ValueError, "Circuit must have at least 1 qubit"),
    (lambda: basis_encode([[1, 0], [0, 1]]), ValueError, "one-dimensional"),
    (lambda: basis_encode(["a"]), ValueError, "invalid literal"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()
