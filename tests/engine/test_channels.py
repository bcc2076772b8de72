"""Kraus channels: the ready sets and their superoperators on density matrices (channels.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import apply_ref, random_density
from support.paulis import I2, X, Y, Z


def ref_kraus(name, p):
    return {
        "depolarizing": [np.sqrt(1 - p) * I2, np.sqrt(p / 3) * X, np.sqrt(p / 3) * Y, np.sqrt(p / 3) * Z],
        "amplitude_damping": [np.array([[1, 0], [0, np.sqrt(1 - p)]]), np.array([[0, np.sqrt(p)], [0, 0]])],
        "phase_damping": [np.array([[1, 0], [0, np.sqrt(1 - p)]]), np.array([[0, 0], [0, np.sqrt(p)]])],
        "bit_flip": [np.sqrt(1 - p) * I2, np.sqrt(p) * X],
        "phase_flip": [np.sqrt(1 - p) * I2, np.sqrt(p) * Z],
    }[name]


def embed(mat, qubits, n):
    return np.stack([apply_ref(col, mat, qubits, n) for col in np.eye(1 << n, dtype=complex).T], axis=1)


CHANNELS = ["depolarizing", "amplitude_damping", "phase_damping", "bit_flip", "phase_flip"]


@pytest.mark.parametrize("name", CHANNELS)
def test_ready_kraus_sets(name):
    got = ep.kraus(name, 0.23)
    for k, ref in zip(got, ref_kraus(name, 0.23), strict=True):
        np.testing.assert_allclose(k, ref, atol=1e-15)
    np.testing.assert_allclose(sum(k.conj().T @ k for k in got), I2, atol=1e-15)
    with pytest.raises(ValueError):
        ep.kraus(name, 1.5)


@pytest.mark.parametrize("name", CHANNELS)
@pytest.mark.parametrize("qubit", [0, 2])
def test_channels_match_explicit_kraus_sums_and_keep_trace(name, qubit):
    n = 3
    rho = random_density(n)
    before = rho.matrix()
    rho.channel(name, qubit, 0.37)
    expected = sum(embed(k, [qubit], n) @ before @ embed(k, [qubit], n).conj().T for k in ref_kraus(name, 0.37))
    np.testing.assert_allclose(rho.matrix(), expected, atol=1e-12)
    assert rho.trace() == pytest.approx(1.0, abs=1e-12)


def test_two_qubit_kraus_channel():
    n = 4
    rho = random_density(n)
    before = rho.matrix()
    p = 0.2
    ks = [np.sqrt(1 - p) * np.eye(4), np.sqrt(p) * np.kron(X, I2)]  # X on the first listed qubit
    rho.kraus([3, 1], [k.astype(complex) for k in ks])
    expected = sum(embed(k, [3, 1], n) @ before @ embed(k, [3, 1], n).conj().T for k in ks)
    np.testing.assert_allclose(rho.matrix(), expected, atol=1e-12)
    with pytest.raises(ValueError):
        rho.kraus([0, 1, 2], [np.eye(8, dtype=complex)])
