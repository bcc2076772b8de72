"""State tomography: states recovered from exact Pauli-basis probabilities by linear inversion and by
maximum likelihood, partial and unphysical data, basis labels, fidelity and argument kinds."""

import itertools
import math
import re

import numpy as np
import pytest

from korvid.tomography.carrowel import (StateTomoGraphy, generate_measurement_bases, linear_inversion,
                                        maximum_likelihood_estimation, reconstruct_state)
from support.bipartite import random_density, random_pure
from support.helpers import beyond_memory
from support.tomography import full_data, pauli

R2 = 1 / math.sqrt(2)


def dm(psi):
    psi = np.asarray(psi, dtype=complex)
    return np.outer(psi, psi.conj())


STATES = {
    "zero": (1, dm([1, 0])),
    "plus_i": (1, dm([R2, 1j * R2])),
    "pure": (1, dm(random_pure(2, seed=1))),
    "mixed": (1, random_density(2, seed=2)),
    "maximally mixed": (1, np.eye(2) / 2),
    "bell": (2, dm([R2, 0, 0, R2])),
    "pure 2": (2, dm(random_pure(4, seed=3))),
    "mixed 2": (2, random_density(4, seed=4)),
    "rank 2 of 3 qubits": (3, random_density(8, rank=2, seed=5)),
    "pure 4": (4, dm(random_pure(16, seed=6))),
}


def assert_density_matrix(rho, d):
    assert rho.shape == (d, d) and rho.dtype == np.complex128
    np.testing.assert_allclose(rho, rho.conj().T, atol=1e-15)
    assert np.trace(rho).real == pytest.approx(1.0, abs=1e-12)
    assert np.linalg.eigvalsh(rho).min() > -1e-12


@pytest.mark.parametrize("name", STATES)
def test_full_data_recovers_the_state(name):
    n, rho = STATES[name]
    data = full_data(rho, n)
    linear = linear_inversion(data, n)
    assert linear.dtype == np.complex128
    np.testing.assert_allclose(linear, rho, atol=1e-12)
    estimate = maximum_likelihood_estimation(data, n)
    assert_density_matrix(estimate, 2 ** n)
    np.testing.assert_allclose(estimate, rho, atol=2e-6)


@pytest.mark.parametrize("measurements, expected", [
    ({"Z": [1, 0]}, [[1, 0], [0, 0]]),
    ({}, [[0.5, 0], [0, 0.5]]),
    ({"X": [1, 0]}, [[0.5, 0.5], [0.5, 0.5]]),
    ({"Y": [1, 0]}, [[0.5, -0.5j], [0.5j, 0.5]]),
    ({"Z": [1, 0], "X": [1, 0]}, [[1, 0.5], [0.5, 0]]),    # no state: eigenvalues (1 +- sqrt 2) / 2
    ({"Z": [0.9, 0.1], "ZZ": [1, 0, 0, 0], "z": [0, 1]}, [[0.9, 0], [0, 0.1]]),  # labels that are not read
])
def test_one_qubit_linear_inversion(measurements, expected):
    rho = linear_inversion(measurements, 1)
    assert rho.dtype == np.complex128
    np.testing.assert_allclose(rho, np.array(expected, dtype=complex), atol=1e-15)


def test_linear_inversion_is_uncorrected():
    rho = linear_inversion({"Z": [1, 0], "X": [1, 0]}, 1)
    np.testing.assert_allclose(np.linalg.eigvalsh(rho), [(1 - math.sqrt(2)) / 2, (1 + math.sqrt(2)) / 2])


def test_each_string_is_averaged_over_the_labels_that_measure_it():
    # "ZZ" says <ZI> = 1, "ZX" says <ZI> = 0: the estimate holds their mean; <IX> only "ZX" measures
    rho = linear_inversion({"ZZ": [1, 0, 0, 0], "ZX": [0.25, 0.25, 0.5, 0.0]}, 2)
    expect = {"II": 1.0, "ZI": 0.5, "IZ": 1.0, "ZZ": 1.0, "IX": 0.25 + 0.5 - 0.25, "ZX": 0.25 - 0.25 - 0.5}
    for label in ("II", "ZI", "IZ", "ZZ", "IX", "ZX", "XX", "XI", "YZ"):
        assert np.trace(pauli(label) @ rho).real == pytest.approx(expect.get(label, 0.0))


def test_bits_and_letters_follow_qubit_zero_first():
    # qubit 0 in |1>, qubit 1 in |+>: "ZX" outcome 0b10 (qubit 0 gives 1, qubit 1 gives 0) is certain
    rho = np.kron(dm([0, 1]), dm([R2, R2]))
    data = full_data(rho, 2)
    np.testing.assert_allclose(data["ZX"], [0, 0, 1, 0], atol=1e-15)
    np.testing.assert_allclose(linear_inversion(data, 2), rho, atol=1e-15)
    np.testing.assert_allclose(linear_inversion({"ZX": [0, 0, 1, 0]}, 2),
                               (np.eye(4) - pauli("ZI") + pauli("IX") - pauli("ZX")) / 4)


def test_three_and_four_qubits_from_the_generated_labels():
    rho = random_density(8, seed=7)
    data = {label: full_data(rho, 3)[label] for label in generate_measurement_bases(3)}
    np.testing.assert_allclose(linear_inversion(data, 3), rho, atol=1e-12)


@pytest.mark.parametrize("measurements, expected", [
    ({"Z": [1, 0], "X": [1, 0]}, (np.eye(2) + (pauli("X") + pauli("Z")) * R2) / 2),  # unphysical data
    ({"Z": [0.3, 0.7]}, np.diag([0.3, 0.7])),                      # unmeasured directions stay mixed
    ({"Z": [1.2, -0.2]}, np.diag([1.0, 0.0])),                     # a negative frequency counts as 0
    ({}, np.eye(2) / 2),
    ({"Z": [0.0, 0.0]}, np.eye(2) / 2),
])
def test_maximum_likelihood_on_partial_and_unphysical_data(measurements, expected):
    rho = reconstruct_state(measurements, 1, "mle")
    assert_density_matrix(rho, 2)
    np.testing.assert_allclose(rho, expected, atol=2e-6)


def test_maximum_likelihood_of_unphysical_two_qubit_data_is_a_state():
    # a Bell state's data with the X and Y correlations pushed past their bound
    data = full_data(dm([R2, 0, 0, R2]), 2)
    for label in ("XX", "YY"):
        data[label] = data[label] * 1.4 - 0.2
    assert np.linalg.eigvalsh(linear_inversion(data, 2)).min() < -0.05
    assert_density_matrix(maximum_likelihood_estimation(data, 2), 4)


def test_measurements_are_held_by_reference_and_replaced_by_label():
    t = StateTomoGraphy(1)
    z = np.array([1.0, 0.0])
    t.add_measurement("Z", z)
    assert t.measurements["Z"] is z
    z[:] = [0.0, 1.0]
    np.testing.assert_array_equal(t.reconstruct(), np.diag([0, 1]).astype(complex))
    t.add_measurement("Z", [0.5, 0.5])
    np.testing.assert_array_equal(t.reconstruct(), np.eye(2) / 2)


def test_default_and_given_bases():
    assert StateTomoGraphy(1).measurement_bases == ["Z", "X", "Y"]
    assert StateTomoGraphy(2).measurement_bases == ["Z", "X", "Y", "Z", "X", "Y"]
    assert StateTomoGraphy(2, []).measurement_bases == ["Z", "X", "Y", "Z", "X", "Y"]
    given = ["ZZ"]
    assert StateTomoGraphy(2, given).measurement_bases is given
    assert StateTomoGraphy(0).measurement_bases == []
    t = StateTomoGraphy(2.9)
    assert t.n_qubits == 2 and t.measurements == {}
    with pytest.raises(TypeError):
        StateTomoGraphy(-1)
    assert StateTomoGraphy(-1, ["Z"]).measurement_bases == ["Z"]
    with pytest.raises(TypeError):
        StateTomoGraphy(1, ("Z",))


@pytest.mark.parametrize("n, expected", [
    (1, ["Z", "X", "Y"]),
    (2, ["ZZ", "ZX", "ZY", "XZ", "XX", "XY", "YZ", "YX", "YY"]),
    (3, ["".join(p) for p in itertools.product("ZXY", repeat=3)]),
    (4, ["Z" + "".join(p) for p in itertools.product("ZXY", repeat=3)]),
    (0, [""]),
    (2.7, ["ZZ", "ZX", "ZY", "XZ", "XX", "XY", "YZ", "YX", "YY"]),  # an integer argument truncates, as documented
])
def test_generate_measurement_bases(n, expected):
    assert generate_measurement_bases(n) == expected


def test_single_letter_labels_are_not_read_beyond_one_qubit():
    t = StateTomoGraphy(2)
    t.add_measurement("Z", [1, 0])
    np.testing.assert_array_equal(t.reconstruct(), np.eye(4) / 4)
    np.testing.assert_array_equal(linear_inversion({}, 0), [[1]])


def test_fidelity():
    t = StateTomoGraphy(1)
    assert t.fidelity(dm(random_pure(2, seed=9))) == pytest.approx(0.5)
    t.add_measurement("Z", [1, 0])
    assert t.fidelity(np.diag([1.0, 0.0])) == pytest.approx(1.0)
    assert t.fidelity(np.diag([0.0, 1.0])) == pytest.approx(0.0, abs=1e-12)
    rho = random_density(4, seed=10)
    full = StateTomoGraphy(2)
    for label, p in full_data(rho, 2).items():
        full.add_measurement(label, p)
    f = full.fidelity(rho)
    assert type(f) is float and f == pytest.approx(1.0, abs=1e-9)


def test_refusals():
    t = StateTomoGraphy(1)
    with pytest.raises(ValueError) as err:
        t.reconstruct("MLE")
    assert str(err.value) == "Unknown method: MLE"
    with pytest.raises(ValueError, match="Unknown method: fast"):
        reconstruct_state({"Z": [1, 0]}, 1, "fast")
    for call in (lambda: t.add_measurement(3, [1, 0]), lambda: linear_inversion({3: [1, 0]}, 1),
                 lambda: linear_inversion([("Z", [1, 0])], 1), lambda: reconstruct_state({}, 1, None),
                 lambda: generate_measurement_bases(-1), lambda: StateTomoGraphy("2")):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(ValueError, match="hold 1 entries, but a measurement of 1 qubits has 2"):
        linear_inversion({"Z": [1]}, 1)
    with pytest.raises(ValueError, match="hold 3 entries, but a measurement of 2 qubits has 2"):
        maximum_likelihood_estimation({"ZZ": np.array([1.0, 0, 0])}, 2)
    with pytest.raises(ValueError):
        StateTomoGraphy(1).fidelity(np.eye(3))
    with pytest.raises(ValueError) as err:
        maximum_likelihood_estimation({"X": [0.5, 0.5], "Z": [np.nan, 1.0]}, 1)
    assert str(err.value) == "The probabilities of basis 'Z' must be finite numbers for maximum likelihood"


def test_registers_beyond_memory_are_refused_before_allocating():
    t = StateTomoGraphy(30, ["Z"])
    for method in ("linear", "mle"):
        with pytest.raises(MemoryError, match="physical memory"):
            t.reconstruct(method)


# The functions refuse before they make the tomography object, whose default labels alone (3n of
# them) would not fit for 2**31 qubits; 4**n is written as a power where it is too large to work out.
@pytest.mark.parametrize("call, copies", [
    (lambda n: linear_inversion({"Z": [1, 0]}, n), 2),
    (lambda n: reconstruct_state({}, n), 2),
    (lambda n: maximum_likelihood_estimation({}, n), 12),
    (lambda n: reconstruct_state({}, n, "mle"), 12),
])
@pytest.mark.parametrize("n", [2 ** 31, 64, 40])
def test_reconstructions_beyond_memory_name_the_count_and_the_bytes(call, copies, n):
    with pytest.raises(MemoryError) as err:
        call(n)
    needed = 16 * copies * 4 ** n if n <= 64 else f"{16 * copies} * 4**{n}"
    assert str(err.value) == beyond_memory(f"The reconstruction's matrices of {n} qubits", needed)


def test_label_lists_beyond_memory_are_refused_before_they_are_built():
    n = int(1e308)
    with pytest.raises(MemoryError) as err:
        generate_measurement_bases(1e308)  # 27 labels of n letters each
    assert str(err.value) == beyond_memory(f"The 27 measurement basis labels of {n} qubits", 27 * n)
    with pytest.raises(MemoryError) as err:
        StateTomoGraphy(2 ** 40)  # n times Z, X and Y: a list entry each
    assert str(err.value) == beyond_memory(f"The {3 * 2 ** 40} default basis labels of {2 ** 40} qubits",
                                           8 * 3 * 2 ** 40)
    assert StateTomoGraphy(2 ** 40, ["Z"]).measurement_bases == ["Z"]


@pytest.mark.parametrize("n, label, probabilities", [
    (1, "Z", [1.0]), (1, "X", [0.5, 0.25, 0.25]), (2, "ZX", np.array([0.5, 0.5])), (2, "YY", [0.25] * 5),
    (3, "ZZZ", np.zeros(4)),
])
def test_probabilities_must_cover_every_outcome_of_a_read_label(n, label, probabilities):
    message = (f"The probabilities of basis {label!r} hold {len(probabilities)} entries, but a measurement of {n} "
               f"qubits has 2**{n} = {2 ** n} outcomes")
    t = StateTomoGraphy(n)
    with pytest.raises(ValueError) as err:
        t.add_measurement(label, probabilities)
    assert str(err.value) == message and t.measurements == {}
    for function in (linear_inversion, maximum_likelihood_estimation, reconstruct_state):
        with pytest.raises(ValueError, match=re.escape(message)):
            function({label: probabilities}, n)
    t.measurements[label] = probabilities  # put in place directly: refused where it is read
    for method in ("linear", "mle"):
        with pytest.raises(ValueError, match=re.escape(message)):
            t.reconstruct(method)


def test_labels_that_are_not_read_are_stored_whatever_their_length():
    t = StateTomoGraphy(1)
    for label, probabilities in (("ZZ", [1.0]), ("Q", [0.1, 0.2, 0.3]), ("z", [])):
        t.add_measurement(label, probabilities)
        assert t.measurements[label] is probabilities
    np.testing.assert_allclose(t.reconstruct(), np.eye(2) / 2)
