import numpy as np
import pytest

from korvid.embeddings.haverlin import AngleEncoding, angle_encode
from support.meddlers import Meddler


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



@pytest.mark.parametrize("action", [list.clear, lambda d: d.__setitem__(slice(None), [9.0] * len(d))],
                         ids=["cleared", "replaced"])
def test_the_data_is_read_once_whatever_a_feature_does_to_it(action):
    data = [0.1]
    data += [Meddler(0.2, lambda: action(data)), 0.3]  # a feature whose conversion changes the data
    circuit = angle_encode(data)
    assert [float(g.parameters["angle"]) for g in circuit.gates] == [0.1, 0.2, 0.3]


@pytest.mark.parametrize("data, shape", [(np.array([[0.1, 0.2], [0.3, 0.4]]), "(2, 2)"), (np.zeros((1, 3)), "(1, 3)"),
                                         (np.array(0.5), "()")])
def test_an_array_that_is_not_one_sample_is_refused_by_its_shape(data, shape):
    with pytest.raises(ValueError) as err:
        AngleEncoding().encode(data)
    assert str(err.value) == f"data must be one sample, a one-dimensional vector of features; got shape {shape}"


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.longdouble, np.int8, np.uint64])
def test_numpy_features_of_any_width_are_saved_as_their_floats(dtype):
    data = np.array([1, 0.5, 0], dtype)
    circuit = angle_encode(data)
    assert [g.parameters["angle"] for g in circuit.gates] == [float(x) for x in data]
    assert [type(g.parameters["angle"]) for g in circuit.gates] == [float] * 3
    assert type(circuit).from_json(circuit.to_json()).gates == circuit.gates


def test_tensor_features_are_taken_as_their_floats():
    torch = pytest.importorskip("torch")
    circuit = angle_encode(torch.tensor([0.25, -1.5], dtype=torch.float64))
    assert [g.parameters["angle"] for g in circuit.gates] == [0.25, -1.5]
    with pytest.raises(ValueError, match=r"got shape \(2, 1\)"):
        angle_encode(torch.zeros(2, 1))
