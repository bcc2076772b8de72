"""Standard-state verification: the fidelity and matrix square root against scipy, the Bell, GHZ and W
verifications and the verifier that identifies a state."""

import math

import numpy as np
import pytest
import scipy.linalg

from korvid.entanglement.verification import (EntanglementVerifier, _check_ghz_parity,
                                              _check_permutation_symmetry, _matrix_sqrt, state_fidelity,
                                              verify_bell_state, verify_ghz_state, verify_w_state)
from support.bipartite import random_density, random_pure
from support.helpers import beyond_memory
from support.paulis import X, kron_all

R2 = 1 / math.sqrt(2)
BELL = {"phi_plus": [R2, 0, 0, R2], "phi_minus": [R2, 0, 0, -R2], "psi_plus": [0, R2, R2, 0],
        "psi_minus": [0, R2, -R2, 0]}


def basis(n_qubits, *indices, amplitude=None):
    v = np.zeros(2 ** n_qubits, dtype=complex)
    v[list(indices)] = amplitude if amplitude is not None else 1 / math.sqrt(len(indices))
    return v


GHZ3 = basis(3, 0, 7)
W3 = basis(3, 1, 2, 4)


def reference_fidelity(a, b):
    rho = np.outer(a, np.conj(a)) if np.ndim(a) == 1 else a
    sigma = np.outer(b, np.conj(b)) if np.ndim(b) == 1 else b
    root = scipy.linalg.sqrtm(rho)
    return float(np.trace(scipy.linalg.sqrtm(root @ sigma @ root)).real ** 2)


@pytest.mark.parametrize("a, b, expected", [
    (GHZ3, GHZ3, 1.0),
    (np.array([2, 0]), np.array([1, 0]), 1.0),  # 4 before clipping
    (np.array([1, 0]), np.eye(2) / 2, 0.5),
    (np.eye(2) / 2, np.array([1, 0]), 0.5),
    (np.array([1, 0]), np.array([0, 1]), 0.0),
    (random_pure(8, seed=1), random_pure(8, seed=2),
     abs(np.vdot(random_pure(8, seed=1), random_pure(8, seed=2))) ** 2),
    (random_density(8, seed=3), random_density(8, seed=4), None),
    (random_density(16, rank=2, seed=5), random_density(16, seed=6), None),
])
def test_fidelity(a, b, expected):
    f = state_fidelity(a, b)
    assert type(f) is float and 0.0 <= f <= 1.0
    # scipy's sqrtm loses about half the digits on a rank-deficient matrix
    assert f == pytest.approx(reference_fidelity(a, b) if expected is None else expected, abs=1e-7)
    assert state_fidelity(state2=b, state1=a) == f


def vector_view(length):
    """A vector of `length` zeros that holds no memory: only its shape is read before the refusals."""
    return np.broadcast_to(0.0, (length,))


def test_fidelity_checks_the_dimensions_and_the_memory_before_forming_a_matrix():
    with pytest.raises(ValueError) as err:
        state_fidelity(vector_view(2 ** 20), np.array(BELL["phi_plus"]))
    assert str(err.value) == "The states must have one dimension for a fidelity, got 1048576 and 4"
    with pytest.raises(ValueError, match="got 4 and 8$"):
        state_fidelity(np.eye(4) / 4, GHZ3)
    with pytest.raises(MemoryError) as err:
        state_fidelity(vector_view(2 ** 20), vector_view(2 ** 20))
    assert str(err.value) == beyond_memory("The fidelity's matrices of dimension 1048576", 3 * 8 * 2 ** 40)


@pytest.mark.parametrize("matrix", [np.diag([4.0, -1e-12]), random_density(6, seed=7), np.eye(3, dtype=int)])
def test_matrix_sqrt(matrix):
    root = _matrix_sqrt(matrix)
    expected = np.diag([2.0, 0.0]) if matrix.shape == (2, 2) else scipy.linalg.sqrtm(matrix)
    np.testing.assert_allclose(root, expected, atol=1e-9)
    np.testing.assert_allclose(root, root.conj().T, atol=1e-12)


def test_matrix_sqrt_reads_the_lower_triangle():
    upper_garbage = np.array([[1.0, 7.0], [0.0, 1.0]])
    np.testing.assert_allclose(_matrix_sqrt(upper_garbage), np.eye(2))


@pytest.mark.parametrize("name", BELL)
def test_each_bell_state_is_its_own_closest(name):
    result = verify_bell_state(np.array(BELL[name]), name)
    assert list(result) == ["target_fidelity", "is_bell_state", "bell_state_overlaps", "closest_bell_state"]
    assert result["target_fidelity"] == pytest.approx(1.0) and result["is_bell_state"] is True
    assert list(result["bell_state_overlaps"]) == list(BELL)
    for other, overlap in result["bell_state_overlaps"].items():
        assert overlap == pytest.approx(1.0 if other == name else 0.0, abs=1e-9)
    assert result["closest_bell_state"] == name
    # as a density matrix too
    assert verify_bell_state(np.outer(BELL[name], BELL[name]), name)["closest_bell_state"] == name


def test_bell_verification_of_a_product_state():
    result = verify_bell_state(np.array([1.0, 0, 0, 0]))
    overlaps = result["bell_state_overlaps"]
    assert overlaps == {"phi_plus": pytest.approx(0.5), "phi_minus": pytest.approx(0.5),
                        "psi_plus": pytest.approx(0.0, abs=1e-12), "psi_minus": pytest.approx(0.0, abs=1e-12)}
    assert result["is_bell_state"] is False
    if overlaps["phi_plus"] == overlaps["phi_minus"]:
        assert result["closest_bell_state"] == "phi_plus"


def test_bell_refusals():
    with pytest.raises(ValueError) as err:
        verify_bell_state(GHZ3, "nonsense")  # the shape is checked first
    assert str(err.value) == "Bell state verification requires a two-qubit state"
    with pytest.raises(ValueError) as err:
        verify_bell_state(np.array(BELL["phi_plus"]), "phi_plus ")
    assert str(err.value) == "Unknown Bell state: phi_plus "
    for bad in (None, 3, type("S", (str,), {})("phi_plus")):
        with pytest.raises(TypeError):
            verify_bell_state(np.array(BELL["phi_plus"]), bad)


@pytest.mark.parametrize("state, fidelity, parity", [
    (GHZ3, 1.0, 1.0),
    (basis(3, 0, 7, amplitude=[R2, -R2]), 0.0, -1.0),
    (W3, 0.0, 0.0),
    (np.eye(8) / 8, 0.125 * 2 * 0.5, 0.0),
])
def test_ghz(state, fidelity, parity):
    result = verify_ghz_state(state)
    assert list(result) == ["fidelity", "is_ghz_state", "parity_expectation", "n_qubits"]
    assert result["fidelity"] == pytest.approx(fidelity, abs=1e-9)
    assert result["is_ghz_state"] is (fidelity > 0.95)
    assert result["parity_expectation"] == pytest.approx(parity, abs=1e-12)
    assert result["n_qubits"] == 3


@pytest.mark.parametrize("n_qubits", [1, 2, 4, 6])
def test_parity_is_the_expectation_of_x_on_every_qubit(n_qubits):
    rho = random_density(2 ** n_qubits, seed=n_qubits)
    x_all = kron_all([X] * n_qubits)
    assert _check_ghz_parity(rho, n_qubits) == pytest.approx(np.trace(x_all @ rho).real, abs=1e-12)


def test_parity_shape_errors_come_from_numpy():
    with pytest.raises(ValueError, match="matmul"):
        verify_ghz_state(np.array([1.0]), 0)  # a 2 x 2 operator against a 1 x 1 state
    with pytest.raises(ValueError, match="matmul"):
        _check_ghz_parity(GHZ3, 2)


@pytest.mark.parametrize("call", [verify_ghz_state, verify_w_state])
def test_dimension_message_and_qubit_count(call):
    with pytest.raises(ValueError) as err:
        call(np.array(BELL["phi_plus"]))
    assert str(err.value) == "Expected 8-dimensional state for 3 qubits"
    with pytest.raises(ValueError) as err:
        call(GHZ3, -3)
    assert str(err.value) == "Expected 0.125-dimensional state for -3 qubits"
    assert call(GHZ3, 3.7)["n_qubits"] == 3
    with pytest.raises(TypeError):
        call(GHZ3, "3")


@pytest.mark.parametrize("n", [2 ** 31, 65])  # 2 ** n itself is not worked out
def test_parity_past_64_qubits_takes_the_ghz_verifications_bound(n):
    with pytest.raises(MemoryError) as err:
        _check_ghz_parity(GHZ3, n)
    assert str(err.value) == beyond_memory(f"The GHZ verification's matrices of {n} qubits", f"32 * 4**{n}")


def test_a_huge_vector_is_refused_before_the_verifier_forms_its_density_matrix():
    with pytest.raises(MemoryError) as err:
        EntanglementVerifier(vector_view(2 ** 20))
    assert str(err.value) == beyond_memory("The EntanglementVerifier's matrices of dimension 1048576", 8 * 2 ** 40)


@pytest.mark.parametrize("call, name", [(verify_ghz_state, "GHZ"), (verify_w_state, "W")])
def test_registers_beyond_memory_are_refused_before_anything_is_built(call, name):
    for n in (2 ** 31, 65):  # 2 ** n itself is not worked out
        with pytest.raises(MemoryError) as err:
            call(GHZ3, n)
        assert str(err.value) == beyond_memory(f"The {name} verification's matrices of {n} qubits", f"32 * 4**{n}")
    # within 64 qubits the state's length is checked first, then what its verification needs
    with pytest.raises(ValueError) as err:
        call(GHZ3, 64)
    assert str(err.value) == f"Expected {2 ** 64}-dimensional state for 64 qubits"
    with pytest.raises(MemoryError) as err:
        call(vector_view(2 ** 30), 30)
    assert str(err.value) == beyond_memory(f"The {name} verification's matrices of 30 qubits", 32 * 4 ** 30)
    recorded = EntanglementVerifier(GHZ3, n_qubits=2 ** 31).verify_all_standard_states()[name.lower()]
    assert recorded == {"error": beyond_memory(f"The {name} verification's matrices of {2 ** 31} qubits",
                                               f"32 * 4**{2 ** 31}")}


def test_w():
    result = verify_w_state(W3)
    assert list(result) == ["fidelity", "is_w_state", "permutation_symmetry", "n_qubits"]
    assert result["fidelity"] == pytest.approx(1.0) and result["is_w_state"] is True
    assert result["permutation_symmetry"] == pytest.approx(1.0)
    assert verify_w_state(np.array([1.0]), 0) == {"fidelity": 0.0, "is_w_state": False, "permutation_symmetry": 0.0,
                                                  "n_qubits": 0}


@pytest.mark.parametrize("state, n_qubits, expected", [
    (basis(3, 4), 3, 0.0),                        # 1 - sqrt(2) before clipping
    (basis(3, 4, 2), 3, 1 - 1 / math.sqrt(2)),
    (basis(3, 0), 3, 0.0),                        # no population at all
    (basis(3, 0), 0, 0.0),                        # no single-excitation states
    (np.diag([0, 0.2, 0.2, 0, 0.2, 0, 0, 0.4]), 3, 1.0),
])
def test_permutation_symmetry(state, n_qubits, expected):
    assert _check_permutation_symmetry(state, n_qubits) == pytest.approx(expected)


def test_verifier_on_two_qubits():
    v = EntanglementVerifier(np.array(BELL["psi_minus"]))
    assert (v.dim, v.n_qubits) == (4, 2)
    results = v.verify_all_standard_states()
    assert list(results) == ["phi_plus", "phi_minus", "psi_plus", "psi_minus", "ghz", "w"]
    # for two qubits GHZ is phi_plus and W is psi_plus
    assert results["ghz"]["fidelity"] == pytest.approx(results["phi_plus"]["target_fidelity"], abs=1e-12)
    assert results["w"]["fidelity"] == pytest.approx(results["psi_plus"]["target_fidelity"], abs=1e-12)
    name, fidelity = v.identify_state()
    assert name == "psi_minus" and fidelity == pytest.approx(1.0)


@pytest.mark.parametrize("state, threshold, expected", [
    (GHZ3, 0.9, ("ghz", 1.0)),
    (W3, 0.9, ("w", 1.0)),
    (basis(3, 0), 0.9, ("unknown", 0.5)),
    (basis(3, 0), 0.4, ("ghz", 0.5)),
    (np.eye(6) / 6, 0.9, ("unknown", 0.0)),   # n_qubits 2 from 6 rows: every verification fails
])
def test_identify_state(state, threshold, expected):
    name, fidelity = EntanglementVerifier(state).identify_state(threshold)
    assert (name, fidelity) == (expected[0], pytest.approx(expected[1], abs=1e-9))


def test_verifier_errors_and_derived_counts():
    v = EntanglementVerifier(np.eye(6) / 6)
    assert v.n_qubits == 2
    results = v.verify_all_standard_states()
    assert results["phi_plus"] == {"error": "Bell state verification requires a two-qubit state"}
    assert results["ghz"] == {"error": "Expected 4-dimensional state for 2 qubits"}
    assert list(EntanglementVerifier(GHZ3).verify_all_standard_states()) == ["ghz", "w"]
    given = EntanglementVerifier(np.eye(8) / 8, n_qubits=2.5)
    assert given.n_qubits == 2 and "error" in given.verify_all_standard_states()["phi_plus"]
    with pytest.raises(OverflowError):
        EntanglementVerifier(np.zeros((0, 0)))
    with pytest.raises(TypeError):
        EntanglementVerifier(GHZ3, "3")
    with pytest.raises(TypeError):
        EntanglementVerifier(GHZ3).identify_state("high")


def test_identify_state_goes_through_the_instance():
    class Stubbed(EntanglementVerifier):
        def verify_all_standard_states(self):
            return {"ghz": {"fidelity": 0.7}, "w": {"fidelity": 0.7}, "psi_plus": {"target_fidelity": 0.99}}

    # n_qubits 3: Bell entries are not candidates; on equal fidelities the earlier one stays
    assert Stubbed(GHZ3).identify_state(0.5) == ("ghz", 0.7)


def test_the_state_is_held_as_given():
    rho = np.eye(8) / 8
    assert EntanglementVerifier(rho).state is rho
