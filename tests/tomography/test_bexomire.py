"""Process tomography: probe states, Pauli transfer and chi matrices of known processes against numpy,
the fidelities, and refusals."""

import math

import numpy as np
import pytest

from korvid.tomography.bexomire import (ProcessTomography, chi_matrix_reconstruction, generate_input_states,
                                        pauli_transfer_matrix, reconstruct_process)
from support.bipartite import random_pure
from support.helpers import beyond_memory
from support.tomography import apply, chi_matrix, pauli, transfer_matrix

PROBES = [np.array([[1, 0], [0, 0]]), np.array([[0, 0], [0, 1]]), np.array([[0.5, 0.5], [0.5, 0.5]]),
          np.array([[0.5, -0.5j], [0.5j, 0.5]]), np.array([[0.5, -0.5], [-0.5, 0.5]]),
          np.array([[0.5, 0.5j], [-0.5j, 0.5]])]


def unitary_kraus(u):
    return [np.asarray(u, dtype=complex)]


def random_unitary(d, seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(d, d)) + 1j * np.random.default_rng(seed + 1)
                        .normal(size=(d, d)))
    return q * (np.diag(r) / abs(np.diag(r)))


H = np.array([[1, 1], [1, -1]]) / math.sqrt(2)
CNOT = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])
GAMMA = 0.3

PROCESSES = {
    "identity": (1, unitary_kraus(np.eye(2))),
    "X": (1, unitary_kraus(pauli("X"))),
    "Hadamard": (1, unitary_kraus(H)),
    "depolarising": (1, [math.sqrt(1 - 0.3) * np.eye(2)] + [math.sqrt(0.1) * pauli(p) for p in "XYZ"]),
    "amplitude damping": (1, [np.array([[1, 0], [0, math.sqrt(1 - GAMMA)]]), np.array([[0, math.sqrt(GAMMA)], [0, 0]])]),
    "CNOT": (2, unitary_kraus(CNOT)),
    "random two-qubit unitary": (2, unitary_kraus(random_unitary(4, seed=3))),
    "dephased CNOT": (2, [math.sqrt(0.8) * CNOT, math.sqrt(0.2) * np.kron(pauli("Z"), np.eye(2)) @ CNOT]),
}


def mean_overlap(kraus, states):
    return np.mean([np.trace(s @ apply(kraus, s)).real for s in states])


@pytest.mark.parametrize("name", PROCESSES)
def test_known_processes_match_numpy(name):
    n, kraus = PROCESSES[name]
    result = reconstruct_process(lambda rho: apply(kraus, rho), n)
    assert list(result) == ["chi_matrix", "ptm", "average_fidelity"]
    ptm, chi = result["ptm"], result["chi_matrix"]
    assert ptm.dtype == np.float64 and chi.dtype == np.complex128 and ptm.shape == chi.shape == (4 ** n, 4 ** n)
    np.testing.assert_allclose(ptm, transfer_matrix(kraus, n), atol=1e-12)
    np.testing.assert_allclose(chi, chi_matrix(kraus, n), atol=1e-12)
    assert np.trace(chi) == pytest.approx(1.0)
    d = 2 ** n
    assert result["average_fidelity"] == pytest.approx((d * chi_matrix(kraus, n)[0, 0].real + 1) / (d + 1))


@pytest.mark.parametrize("name", ["identity", "X", "Hadamard", "depolarising", "amplitude damping"])
def test_one_qubit_average_fidelity_is_the_mean_probe_overlap(name):
    _, kraus = PROCESSES[name]
    result = reconstruct_process(lambda rho: apply(kraus, rho), 1)
    assert result["average_fidelity"] == pytest.approx(mean_overlap(kraus, PROBES))


def test_bit_flip_and_identity_fidelities():
    assert reconstruct_process(lambda rho: pauli("X") @ rho @ pauli("X"), 1)["average_fidelity"] == pytest.approx(1 / 3)
    assert reconstruct_process(lambda rho: rho, 1)["average_fidelity"] == pytest.approx(1.0)
    assert reconstruct_process(lambda rho: rho, 2)["average_fidelity"] == pytest.approx(1.0)


def test_any_spanning_inputs_give_the_same_reconstruction():
    _, kraus = PROCESSES["amplitude damping"]
    inputs = [np.outer(v, v.conj()) for v in (random_pure(2, seed=s) for s in range(5))]
    pairs = [(s, apply(kraus, s)) for s in inputs]
    np.testing.assert_allclose(pauli_transfer_matrix(pairs, 1), transfer_matrix(kraus, 1), atol=1e-12)
    np.testing.assert_allclose(chi_matrix_reconstruction(pairs, 1), chi_matrix(kraus, 1), atol=1e-12)
    # as lists of lists, integer probes and all
    listed = [(p.tolist(), apply(kraus, p).tolist()) for p in PROBES[:4]]
    np.testing.assert_allclose(pauli_transfer_matrix(listed, 1), transfer_matrix(kraus, 1), atol=1e-12)


@pytest.mark.parametrize("pairs", [[], [(PROBES[0], PROBES[0])] * 3, [(p, p) for p in PROBES[:3]]])
def test_inputs_that_do_not_span_are_refused(pairs):
    for call in (pauli_transfer_matrix, chi_matrix_reconstruction):
        with pytest.raises(ValueError, match="span .* of the 4 dimensions of the operator space"):
            call(pairs, 1)


def test_probe_states():
    states = generate_input_states(1)
    assert len(states) == 6
    for state, probe in zip(states, PROBES):
        np.testing.assert_array_equal(state, probe)
        assert state.dtype.kind == probe.dtype.kind
    states[0][0, 0] = 9  # a copy: the next call is unchanged
    assert generate_input_states(1)[0][0, 0] == 1
    two = generate_input_states(2)
    assert len(two) == 36
    for k, state in enumerate(two):
        np.testing.assert_array_equal(state, np.kron(PROBES[k // 6], PROBES[k % 6]))
    assert two[0].dtype.kind == "i" and two[3].dtype.kind == "c"
    assert len(generate_input_states(3)) == 216
    np.testing.assert_array_equal(generate_input_states(0), [[[1.0]]])
    with pytest.raises(TypeError):
        generate_input_states(-1)


def test_default_input_states_and_fields():
    t = ProcessTomography(1)
    assert (t.n_qubits, t.dim, t.input_output_pairs) == (1, 2, [])
    assert len(t.input_states) == 4
    for state, probe in zip(t.input_states, PROBES):
        np.testing.assert_array_equal(state, probe)
    two = ProcessTomography(2.7)
    assert (two.n_qubits, two.dim) == (2, 4)
    assert [s.tolist() for s in two.input_states] == [np.kron(a, b).tolist() for a in PROBES[:4] for b in PROBES[:4]]
    assert len(ProcessTomography(1, []).input_states) == 4
    given = [np.eye(2) / 2]
    assert ProcessTomography(1, given).input_states is given
    with pytest.raises(TypeError):
        ProcessTomography(-1)
    assert ProcessTomography(-1, given).dim == 0.5
    with pytest.raises(TypeError):
        ProcessTomography(1, (np.eye(2),))


def test_pairs_are_stored_by_reference_and_read_anew():
    t = ProcessTomography(1)
    assert t.average_gate_fidelity() == 0.0
    outputs = []
    for p in PROBES[:4]:
        out = p.astype(complex)
        outputs.append(out)
        t.add_input_output(p, out)
    assert t.input_output_pairs[0][1] is outputs[0]
    assert t.average_gate_fidelity() == pytest.approx(1.0)
    for k, p in enumerate(PROBES[:4]):  # the outputs become X p X in place
        outputs[k][...] = pauli("X") @ p @ pauli("X")
    np.testing.assert_allclose(t.reconstruct_pauli_transfer_matrix(), np.diag([1, 1, -1, -1]), atol=1e-12)


@pytest.mark.parametrize("target, expected", [
    (np.diag([1.0, 0, 0, 0]), 1.0), (np.zeros((4, 4)), 0.0), (2 * np.eye(4), 1.0), (-np.eye(4), 0.0),
    (np.diag([0.0, 1, 0, 0]), 0.0),
])
def test_process_fidelity(target, expected):
    t = ProcessTomography(1)
    for p in PROBES[:4]:
        t.add_input_output(p, p)
    f = t.process_fidelity(target)
    assert type(f) is float and f == pytest.approx(expected, abs=1e-12)


def test_reconstruct_process_calls_and_failures():
    seen = []

    def process(rho):
        seen.append(rho)
        return rho

    reconstruct_process(process, 1, n_measurements=2.5)
    assert len(seen) == 6 and all(isinstance(s, np.ndarray) for s in seen)

    def failing(rho):
        raise RuntimeError("device offline")

    with pytest.raises(RuntimeError, match="device offline"):
        reconstruct_process(failing, 1)
    with pytest.raises(TypeError):
        reconstruct_process(process, 1, n_measurements="many")


def test_pair_refusals():
    with pytest.raises(ValueError, match="too many values"):
        pauli_transfer_matrix([(PROBES[0], PROBES[0], PROBES[0])], 1)
    with pytest.raises(ValueError, match="not enough values"):
        chi_matrix_reconstruction([(PROBES[0],)], 1)
    with pytest.raises(ValueError, match=r"must be 2 x 2 matrices, got shape \(4, 4\)"):
        pauli_transfer_matrix([(p, np.eye(4)) for p in PROBES[:4]], 1)
    with pytest.raises(TypeError):
        pauli_transfer_matrix(tuple((p, p) for p in PROBES[:4]), 1)


def test_registers_beyond_memory_are_refused_before_allocating():
    with pytest.raises(MemoryError, match="physical memory"):
        ProcessTomography(20)
    with pytest.raises(MemoryError, match="physical memory"):
        generate_input_states(14)
    with pytest.raises(MemoryError, match="physical memory"):
        ProcessTomography(12, [np.eye(2)]).reconstruct_pauli_transfer_matrix()


# k probes over n qubits: k**n matrices of 4**n entries; counts past 64 qubits are written as powers.
@pytest.mark.parametrize("n", [1e308, 2 ** 31, 64, 20])
@pytest.mark.parametrize("call, probes", [
    (ProcessTomography, 4),
    (generate_input_states, 6),
    (lambda n: reconstruct_process(lambda rho: rho, n), 6),
])
def test_probe_sets_beyond_memory_name_the_count_and_the_bytes(call, probes, n):
    n = int(n)
    with pytest.raises(MemoryError) as err:
        call(n)
    count, needed = (probes ** n, 16 * (4 * probes) ** n) if n <= 64 else (f"{probes}**{n}", f"16 * {4 * probes}**{n}")
    assert str(err.value) == beyond_memory(f"The {count} product probe states of {n} qubits", needed)


def test_a_process_of_given_states_refuses_a_dimension_beyond_memory():
    n = int(1e308)  # 2 ** n has n bits
    with pytest.raises(MemoryError) as err:
        ProcessTomography(n, [np.eye(2)])
    assert str(err.value) == beyond_memory(f"The digits of 2**{n} (the dimension of {n} qubits)", n // 8)
    t = ProcessTomography(2 ** 20, [np.eye(2)])  # a dimension of 2**20 bits is held
    assert t.dim == 1 << 2 ** 20
    with pytest.raises(MemoryError) as err:
        t.reconstruct_pauli_transfer_matrix()
    assert str(err.value) == beyond_memory(f"The process's states of {2 ** 20} qubits", f"16 * 4**{2 ** 20}")
