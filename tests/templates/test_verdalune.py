import math

import numpy as np
import pytest

from korvid.core import GateType, UnifiedCircuit
from korvid.templates.qft import _add_controlled_phase, inverse_qft
from korvid.templates.verdalune import (_apply_controlled_unitary_power, create_verdalune_unitary,
                                        iterative_verdalune, phase_kickback_circuit, verdalune)
from support.templates import gates, probabilities


class Recorder:
    """A unitary callable that notes each power and appends one Y on `qubit` per call."""

    def __init__(self, qubit):
        self.qubit, self.powers = qubit, []

    def __call__(self, circuit, power):
        self.powers.append(power)
        circuit.add_gate(GateType.Y, targets=[self.qubit])
        return "ignored"


def test_layout_powers_and_inverse_transform():
    u = Recorder(2)
    c = verdalune(2, 1, u)
    assert c.n_qubits == 3 and u.powers == [2, 1]
    assert gates(c) == [("H", [0]), ("H", [1]), ("Y", [2]), ("Y", [2])] + gates(inverse_qft(2))


def test_state_preparation_comes_first():
    c = verdalune(2, 2, Recorder(3), state_preparation=lambda circ: circ.add_gate(GateType.X, targets=[2]))
    assert gates(c)[:3] == [("X", [2]), ("H", [0]), ("H", [1])]


def test_repeated_gate_unitary_fills_the_target_register():
    c = verdalune(3, 1, create_verdalune_unitary(GateType.RZ, 3, 0.5))
    assert gates(c) == [("H", [0]), ("H", [1]), ("H", [2])] + [("RZ", [3], 0.5)] * 7 + gates(inverse_qft(3))


def test_one_counting_qubit_and_no_targets():
    u = Recorder(0)
    assert gates(verdalune(1, 0, u)) == [("H", [0]), ("Y", [0]), ("H", [0])] and u.powers == [1]


def test_powers_stay_exact_past_native_integers():
    u = Recorder(0)
    with pytest.raises(ZeroDivisionError):  # stopped after three powers
        verdalune(70, 1, lambda circuit, power: u.powers.append(power) or (len(u.powers) == 3 and 1 / 0))
    assert u.powers == [2 ** 69, 2 ** 68, 2 ** 67]


@pytest.mark.parametrize("phase_eighths", [0, 1, 3, 6])
def test_estimates_a_phase_when_the_unitary_is_controlled_by_the_caller(phase_eighths):
    c_bits = 3
    phase = phase_eighths / 2 ** c_bits

    def controlled_phase(circuit, power):
        control = c_bits - 1 - int(math.log2(power))
        _add_controlled_phase(circuit, control, c_bits, 2 * math.pi * phase * power)

    c = verdalune(c_bits, 1, controlled_phase, state_preparation=lambda circ: circ.add_gate("X", targets=[c_bits]))
    best = max(probabilities(c).items(), key=lambda kv: kv[1])
    assert best[0] == format(phase_eighths, "03b") + "1" and best[1] == pytest.approx(1.0)


def test_iterative_form_ignores_precision():
    u = Recorder(1)
    a, b = iterative_verdalune(2, u, precision_bits=3), iterative_verdalune(2, u, precision_bits=20)
    assert a.n_qubits == b.n_qubits == 3 and u.powers == [1, 1]
    assert gates(a) == gates(b) == [("H", [0]), ("Y", [1]), ("H", [0])]
    prepared = iterative_verdalune(1, u, state_preparation=lambda circ: circ.add_gate("X", targets=[1]))
    assert gates(prepared)[0] == ("X", [1])


def test_unitary_factory():
    x = create_verdalune_unitary(GateType.X, 0)
    assert (x.__name__, x.__qualname__) == ("unitary", "create_verdalune_unitary.<locals>.unitary")
    c = UnifiedCircuit(n_qubits=1)
    assert x(c, 3) is None
    x(c, power=0)
    x(c, -2)
    x(circuit=c, power=1.9)
    assert gates(c) == [("X", [0])] * 4 and all(g.parameters is None for g in c.gates)
    c = UnifiedCircuit(n_qubits=2)
    create_verdalune_unitary("RY", 1, 1)(c, 1)
    assert c.gates[0].gate_type == GateType.RY and type(c.gates[0].parameters["angle"]) is float


def test_unitary_factory_inherits_the_circuit_model_checks():
    with pytest.raises(ValueError, match="requires exactly 2 target qubits"):
        create_verdalune_unitary(GateType.CNOT, 0)(UnifiedCircuit(2), 1)
    with pytest.raises(ValueError, match="NOPE"):
        create_verdalune_unitary("NOPE", 0)(UnifiedCircuit(2), 1)
    with pytest.raises(TypeError, match=r"unitary\(\) takes exactly 2 positional arguments \(1 given\)"):
        create_verdalune_unitary(GateType.X, 0)(UnifiedCircuit(2))
    with pytest.raises(TypeError, match="Argument 'angle'.*expected float, got str"):
        create_verdalune_unitary(GateType.RZ, 0, "x")


def test_controlled_power_calls_the_unitary_only():
    u = Recorder(1)
    c = UnifiedCircuit(n_qubits=2)
    assert _apply_controlled_unitary_power(c, 7.5, [99], u, 4.2) is None
    assert u.powers == [4] and gates(c) == [("Y", [1])]
    with pytest.raises(TypeError, match="Argument 'targets' has incorrect type \\(expected list, got tuple\\)"):
        _apply_controlled_unitary_power(c, 0, (1,), u, 1)
    with pytest.raises(TypeError, match="Argument 'control'.*expected int, got NoneType"):
        _apply_controlled_unitary_power(c, None, [1], u, 1)


@pytest.mark.parametrize("n, t, expected", [
    (3, 1, [("X", [1]), ("H", [1]), ("H", [0]), ("H", [2]), ("RZ", [1], 0.3), ("CNOT", [0, 1]), ("RZ", [1], 0.3),
            ("CNOT", [2, 1])]),
    (1, 0, [("X", [0]), ("H", [0])]),
])
def test_phase_kickback(n, t, expected):
    assert gates(phase_kickback_circuit(n, 0.3, target_qubit=t)) == expected


def test_phase_kickback_size_and_default_target():
    assert len(phase_kickback_circuit(5, 1).gates) == 14
    assert gates(phase_kickback_circuit(2, 1))[:2] == [("X", [0]), ("H", [0])]


def test_failures():
    calls = []
    with pytest.raises(ValueError, match="^Circuit must have at least 1 qubit$"):
        verdalune(0, 2, lambda c, p: calls.append(p), state_preparation=lambda c: calls.append("prep"))
    assert calls == ["prep"]  # no Hadamard, no unitary: the inverse transform of no qubit fails
    for call in (lambda: verdalune(0, 0, Recorder(0), state_preparation=lambda c: calls.append("never")),
                 lambda: iterative_verdalune(-1, Recorder(0)), lambda: phase_kickback_circuit(0, 1.0)):
        with pytest.raises(ValueError, match="^Circuit must have at least 1 qubit$"):
            call()
    assert calls == ["prep"]
    with pytest.raises(ValueError, match=r"^Qubit indices must be in range \[0, 2\), got 2$"):
        phase_kickback_circuit(2, 0.1, target_qubit=2)
    with pytest.raises(ZeroDivisionError):
        verdalune(2, 1, lambda c, p: 1 / 0)
    with pytest.raises(TypeError, match=r"^verdalune\(\) takes at least 3 positional arguments \(2 given\)$"):
        verdalune(2, 1)
    with pytest.raises(TypeError, match="Argument 'precision_bits'.*expected int, got str"):
        iterative_verdalune(1, Recorder(0), precision_bits="8")
    with pytest.raises(TypeError, match="Argument 'phase_angle'.*expected float, got NoneType"):
        phase_kickback_circuit(2, None)


def test_counting_register_decodes_the_estimate_in_probability():
    # a phase between two grid points spreads, but the nearest estimate still leads
    c_bits, phase = 4, 0.3

    def controlled_phase(circuit, power):
        _add_controlled_phase(circuit, c_bits - 1 - int(math.log2(power)), c_bits, 2 * math.pi * phase * power)

    c = verdalune(c_bits, 1, controlled_phase, state_preparation=lambda circ: circ.add_gate("X", targets=[c_bits]))
    probs = probabilities(c)
    best = max(probs, key=probs.get)
    assert int(best[:c_bits], 2) == round(phase * 2 ** c_bits) and np.isclose(sum(probs.values()), 1.0)
