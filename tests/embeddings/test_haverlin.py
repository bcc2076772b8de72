import numpy as np
import pytest

from korvid.embeddings.haverlin import AngleEncoding, angle_encode


@pytest.mark.parametrize("rotation", ["X", "Y", "Z"])
def test_one_rotation_per_feature_with_the_value_unchanged(rotation):
    data = [0.5, 1.0, -2.0, 0.0, 7.5]
    circuit = AngleEncoding(rotation).encode(data)
    assert circuit.n_qubits == 5
    assert [(g.gate_type.value, g.targets) for g in circuit.gates] == [("R" + rotation, [q]) for q in range(5)]
    assert all(g.parameters["angle"] is v for g, v in zip(circuit.gates, data))
    assert [g.to_dict() for g in angle_encode(data, rotation=rotation).gates] == [g.to_dict() for g in circuit.gates]


def test_defaults_numpy_entries_and_text_values():
    circuit = angle_encode(np.array([0.25]))
    (gate,) = circuit.gates
    assert gate.gate_type.value == "RY" and type(gate.parameters["angle"]) is np.float64
    symbolic = angle_encode(["theta", "phi"])
    assert symbolic.get_parameter_names() == ["theta", "phi"]
    assert symbolic.gates[1].parameters["angle"].is_symbolic


@pytest.mark.parametrize("call, error, message", [
    (lambda: AngleEncoding("x"), ValueError, "^Rotation must be X, Y, or Z, got x$"),
    (lambda: angle_encode([1.0], rotation=""), ValueError, "^Rotation must be X, Y, or Z, got $"),
    (lambda: AngleEncoding(1), TypeError, "rotation"),
    (lambda: angle_encode([1.0], rotation=None), TypeError, "rotation"),
    (lambda: angle_encode([]), ValueError, "Circuit must have at least 1 qubit"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_a_field_changed_to_an_unknown_axis():
    enc = AngleEncoding("Z")
    enc.rotation = "W"
    with pytest.raises(KeyError, match="W"):
        enc.encode([1.0])
    with pytest.raises(ValueError, match="at least 1 qubit"):  # the circuit is made before the lookup
        enc.encode([])
