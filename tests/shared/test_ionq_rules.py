"""The IonQ native-gate rule table against cirq and cirq-ionq's own unitaries.

Both IonQ compilers emit these rules; their own tests check only that they emit
the table's steps on the right qubits.
"""

import math

import cirq
import cirq_ionq
import numpy as np
import pytest

import shared_probe as sp

TURN = 2 * math.pi
NATIVE = sp.ionq_native_rules()
STANDARD = sp.ionq_standard_forms()
ANGLES = [0.0, 0.3, -1.2, math.pi, 2 * math.pi + 0.5, 7.0]


def native_ops(steps, qubits, theta=0.0):
    ops = []
    for kind, wire, scale, offset in steps:
        phase = scale * theta + offset
        if kind == "gpi":
            ops.append(cirq_ionq.GPIGate(phi=phase / TURN).on(qubits[wire]))
        elif kind == "gpi2":
            ops.append(cirq_ionq.GPI2Gate(phi=phase / TURN).on(qubits[wire]))
        else:
            assert (kind, wire, scale, offset) == ("ms", 0, 0.0, 0.0)
            ops.append(cirq_ionq.MSGate(phi0=0.0, phi1=0.0, theta=0.25).on(qubits[0], qubits[1]))
    return ops


STANDARD_GATES = {"H": cirq.H, "T": cirq.T, "Tdg": cirq.T**-1}


def standard_ops(steps, qubits):
    return [cirq.CNOT(qubits[a], qubits[b]) if kind == "CNOT" else STANDARD_GATES[kind](qubits[a])
            for kind, a, b in steps]


def assert_equal_up_to_phase(ops, reference, qubits):
    def u(o):
        return cirq.Circuit(o).unitary(qubit_order=qubits, qubits_that_should_be_present=qubits)

    assert cirq.allclose_up_to_global_phase(u(ops), u(reference), atol=1e-9)


Q = cirq.LineQubit.range(3)
FIXED = {"H": cirq.H, "X": cirq.X, "Y": cirq.Y, "Z": cirq.Z, "S": cirq.S, "T": cirq.T, "Tdg": cirq.T**-1,
         "standard H": cirq.H, "standard T": cirq.T, "standard Tdg": cirq.T**-1}
TWO = {"CNOT": cirq.CNOT, "CZ": cirq.CZ, "standard CNOT": cirq.CNOT}
ROTATIONS = {"RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}
WIRINGS = [(0, 1), (1, 0), (2, 0)]


def test_the_table_covers_every_kind():
    assert set(NATIVE) == set(FIXED) | set(TWO) | set(ROTATIONS)
    assert set(STANDARD) == {"CZ", "SWAP", "CCX", "CSWAP"}


@pytest.mark.parametrize("name", sorted(FIXED))
def test_fixed_one_qubit_rules(name):
    assert_equal_up_to_phase(native_ops(NATIVE[name], [Q[1]]), [FIXED[name](Q[1])], Q[:2])


@pytest.mark.parametrize("name", sorted(ROTATIONS))
@pytest.mark.parametrize("theta", ANGLES)
def test_rotation_rules(name, theta):
    assert_equal_up_to_phase(native_ops(NATIVE[name], [Q[0]], theta), [ROTATIONS[name](theta)(Q[0])], Q[:1])


@pytest.mark.parametrize("name", sorted(TWO))
@pytest.mark.parametrize("wiring", WIRINGS)
def test_two_qubit_rules_on_either_order(name, wiring):
    qubits = [Q[i] for i in wiring]
    assert_equal_up_to_phase(native_ops(NATIVE[name], qubits), [TWO[name](*qubits)], Q)


@pytest.mark.parametrize("name, gate", [("CZ", cirq.CZ), ("SWAP", cirq.SWAP), ("CCX", cirq.CCX),
                                        ("CSWAP", cirq.CSWAP)])
@pytest.mark.parametrize("wiring", [(0, 1, 2), (2, 0, 1), (1, 2, 0)])
def test_standard_forms(name, gate, wiring):
    qubits = [Q[i] for i in wiring][: gate.num_qubits()]
    steps = STANDARD[name]
    assert {kind for kind, _, _ in steps} <= {"H", "CNOT", "T", "Tdg"}
    assert_equal_up_to_phase(standard_ops(steps, qubits), [gate(*qubits)], Q)
