import math

import numpy as np
import pytest

from korvid.core import UnifiedCircuit
from korvid.templates.qft import _add_controlled_phase, inverse_qft, qft, qft_rotations
from support.templates import equal_up_to_phase, gates, kinds, textbook_unitary

Q = math.pi / 4


@pytest.mark.parametrize("build, expected", [
    (lambda: qft(1), [("H", [0])]),
    (lambda: inverse_qft(1), [("H", [0])]),
    (lambda: qft(2), [("H", [0]), ("RZ", [1], Q), ("RZ", [0], Q), ("CNOT", [1, 0]), ("RZ", [0], -Q),
                      ("CNOT", [1, 0]), ("H", [1]), ("SWAP", [0, 1])]),
    (lambda: inverse_qft(2), [("SWAP", [0, 1]), ("H", [1]), ("RZ", [1], -Q), ("RZ", [0], -Q), ("CNOT", [1, 0]),
                              ("RZ", [0], Q), ("CNOT", [1, 0]), ("H", [0])]),
    (lambda: qft_rotations(2, start_qubit=3), [("H", [3]), ("RZ", [4], Q), ("RZ", [3], Q), ("CNOT", [4, 3]),
                                               ("RZ", [3], -Q), ("CNOT", [4, 3]), ("H", [4])]),
    (lambda: qft_rotations(0, start_qubit=2), []),
])
def test_small_circuits_gate_by_gate(build, expected):
    assert gates(build()) == expected


def test_widths_and_no_controls_or_names():
    assert qft_rotations(2, start_qubit=3).n_qubits == 5
    assert qft_rotations(0, start_qubit=2).n_qubits == 2
    c = qft(4)
    assert all(g.controls is None and g.name is None for g in c.gates)
    assert all(g.parameters is None for g in c.gates if g.gate_type.value != "RZ")


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 8])
def test_gate_counts_and_final_reversal(n):
    c = qft(n)
    k = kinds(c)
    assert (k.count("H"), k.count("SWAP"), len(k)) == (n, n // 2, n + 5 * n * (n - 1) // 2 + n // 2)
    assert gates(c)[len(k) - n // 2:] == [("SWAP", [i, n - 1 - i]) for i in range(n // 2)]


def test_rotation_angles_halve_with_distance():
    angles = [g[2] for g in gates(qft(4)) if g[0] == "RZ"][::3]  # the first RZ of each block: theta(d) / 2
    assert angles == [2 * math.pi / 2 ** (d + 1) * 0.5 for d in (1, 2, 3, 1, 2, 1)]


@pytest.mark.parametrize("degree, kept_distances", [
    (None, [1, 2, 1]), (1, [1, 1]), (2, [1, 2, 1]), (5, [1, 2, 1]), (0, []), (-3, []),
])
def test_approximation_degree_drops_far_rotations(degree, kept_distances):
    c = qft(3, approximation_degree=degree)
    blocks = [g for g in gates(c) if g[0] == "CNOT"][::2]  # one CNOT pair per block: [control, target]
    assert [control - target for control, target in (b[1] for b in blocks)] == kept_distances
    assert kinds(c).count("H") == 3 and kinds(c).count("SWAP") == 1


def test_rotations_match_qft_without_its_swaps():
    for degree in (None, 2):
        assert gates(qft_rotations(5, approximation_degree=degree)) == gates(qft(5, approximation_degree=degree))[:-2]


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5])
def test_qft_is_the_dft_with_qubit_0_most_significant(n):
    dim = 2 ** n
    j, k = np.meshgrid(range(dim), range(dim), indexing="ij")
    dft = np.exp(2j * np.pi * j * k / dim) / np.sqrt(dim)
    assert equal_up_to_phase(textbook_unitary(qft(n)), dft)
    assert equal_up_to_phase(textbook_unitary(inverse_qft(n)), dft.conj().T)


@pytest.mark.parametrize("n, degree", [(3, None), (4, 1), (5, 2), (5, 0)])
def test_inverse_undoes_the_transform_exactly(n, degree):
    both = UnifiedCircuit(n_qubits=n)
    for part in (qft(n, approximation_degree=degree), inverse_qft(n, approximation_degree=degree)):
        for g in part.gates:
            both.add_gate(g.gate_type, targets=g.targets, parameters=g.parameters)
    assert np.allclose(textbook_unitary(both), np.eye(2 ** n), atol=1e-12)  # global phase included


def test_controlled_phase_block_is_the_controlled_phase():
    c = UnifiedCircuit(n_qubits=2)
    assert _add_controlled_phase(c, control=0, target=1, angle=1) is None
    assert gates(c) == [("RZ", [0], 0.5), ("RZ", [1], 0.5), ("CNOT", [0, 1]), ("RZ", [1], -0.5), ("CNOT", [0, 1])]
    expected = np.diag([1, 1, 1, np.exp(1j)]) * np.exp(-1j / 4)
    assert np.allclose(textbook_unitary(c), expected)


def test_controlled_phase_out_of_range_keeps_what_was_appended():
    c = UnifiedCircuit(n_qubits=2)
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        _add_controlled_phase(c, 5, 1, 0.3)
    assert c.gates == []
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        _add_controlled_phase(c, 0, 2, 0.3)
    assert gates(c) == [("RZ", [0], 0.15)]


@pytest.mark.parametrize("call, error, message", [
    (lambda: qft(), TypeError, r"^qft\(\) takes at least 1 positional argument \(0 given\)$"),
    (lambda: qft(1, 2, 3), TypeError, r"^qft\(\) takes at most 2 positional arguments \(3 given\)$"),
    (lambda: qft("3"), TypeError, r"^Argument 'n_qubits' has incorrect type \(expected int, got str\)$"),
    (lambda: qft(3, approximation_degree="1"), TypeError, r"Argument 'approximation_degree'.*expected int, got str"),
    (lambda: qft_rotations(2, start_qubit=None), TypeError, r"Argument 'start_qubit'.*expected int, got NoneType"),
    (lambda: _add_controlled_phase(UnifiedCircuit(2), 0, 1), TypeError,
     r"^_add_controlled_phase\(\) takes exactly 4 positional arguments \(3 given\)$"),
    (lambda: _add_controlled_phase(UnifiedCircuit(2), 0, 1, "x"), TypeError, r"Argument 'angle'.*expected float"),
    (lambda: qft(0), ValueError, r"^Circuit must have at least 1 qubit$"),
    (lambda: inverse_qft(-2), ValueError, r"^Circuit must have at least 1 qubit$"),
    (lambda: qft_rotations(0), ValueError, r"^Circuit must have at least 1 qubit$"),
    (lambda: qft_rotations(3, start_qubit=-1), ValueError, r"^Qubit indices must be in range \[0, 2\), got -1$"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("call, gates, of, n", [
    (lambda: qft(2 ** 31), 2 ** 31 + 5 * (2 ** 31 * (2 ** 31 - 1) // 2) + 2 ** 30, "the quantum Fourier transform", 2 ** 31),
    (lambda: qft(100_000), 24_999_900_000, "the quantum Fourier transform", 100_000),
    (lambda: inverse_qft(10 ** 7, approximation_degree=10 ** 5), 10 ** 7 + 5 * (10 ** 12 - 10 ** 5 * (10 ** 5 + 1) // 2)
     + 5 * 10 ** 6, "the inverse quantum Fourier transform", 10 ** 7),
    (lambda: qft_rotations(100_000, start_qubit=3), 24_999_850_000, "the transform's rotation network", 100_000),
])
def test_a_transform_no_memory_could_hold_is_refused_before_it_is_built(call, gates, of, n):
    with pytest.raises(MemoryError) as err:
        call()
    assert str(err.value).startswith(f"At least {gates} gates of {of} over {n} qubits need {gates * 176} bytes, more ")


def test_numbers_are_truncated_to_integers():
    assert gates(qft(2.9)) == gates(qft(2))
    assert gates(qft(3, approximation_degree=1.7)) == gates(qft(3, approximation_degree=1))
    assert qft(True).n_qubits == 1
    assert gates(qft(3, approximation_degree=10 ** 30)) == gates(qft(3))
