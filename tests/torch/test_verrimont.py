import numpy as np
import pennylane as qml
import pytest
import torch

from korvid.torch.verrimont import QuantumLayer, QuantumLayerFunction


def reference(x, weights):
    """The same circuit on PennyLane's default.qubit: <X>, <Y>, <Z> of every qubit."""
    n_layers, n, _ = weights.shape
    device = qml.device("default.qubit", wires=n)

    @qml.qnode(device)
    def run():
        for j, angle in enumerate(x):
            qml.RY(angle, wires=j)
        for layer in range(n_layers):
            for q in range(n):
                qml.RY(weights[layer, q, 0], wires=q)
                qml.RZ(weights[layer, q, 1], wires=q)
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])
        return [qml.expval(P(q)) for P in (qml.PauliX, qml.PauliY, qml.PauliZ) for q in range(n)]

    return np.array(run())


@pytest.fixture
def layer():
    torch.manual_seed(3)
    return QuantumLayer(n_qubits=3, n_layers=2)


def test_forward_matches_an_independent_simulation(layer):
    x = torch.tensor([[0.3, -1.2, 2.0], [0.5, 0.0, 0.0], [1.0, 2.0, 0.0]])
    out = layer(x)
    assert out.shape == (3, 9) and out.dtype == torch.float32
    weights = layer.weights.detach().double().numpy()
    for row, values in zip(x.double().numpy(), out.detach().numpy()):
        np.testing.assert_allclose(values, reference(row, weights), atol=1e-6)
    # fewer features than qubits: the missing ones are angle 0; one sample as a vector
    np.testing.assert_allclose(layer(x[2, :2]).detach().numpy(), out[2].detach().numpy(), atol=1e-6)


def test_parameter_shift_gradients_match_finite_differences(layer):
    x = torch.tensor([[0.3, -1.2, 2.0], [0.7, 0.1, -0.4]], dtype=torch.float64, requires_grad=True)
    target = torch.linspace(-1, 1, 9)
    loss = lambda: ((layer(x) - target) ** 2).sum()
    loss().backward()
    eps = 1e-3

    def central(tensor, index):
        with torch.no_grad():
            tensor[index] += eps
            up = loss().item()
            tensor[index] -= 2 * eps
            down = loss().item()
            tensor[index] += eps
        return (up - down) / (2 * eps)

    for index in [(0, 0, 0), (1, 2, 1), (0, 1, 1)]:
        assert layer.weights.grad[index].item() == pytest.approx(central(layer.weights, index), abs=2e-3)
    for index in [(0, 1), (1, 2)]:
        assert x.grad[index].item() == pytest.approx(central(x, index), abs=2e-3)
    assert x.grad.dtype == torch.float64 and layer.weights.grad.dtype == torch.float32


def test_a_double_layer_computes_in_float64_and_passes_gradcheck(layer):
    layer.double()
    x = torch.tensor([[0.3, -1.2, 2.0], [0.7, 0.1, -0.4]], dtype=torch.float64, requires_grad=True)
    out = layer(x)
    assert out.dtype == layer.weights.dtype == torch.float64
    np.testing.assert_allclose(out[0].detach().numpy(), reference(x[0].detach().numpy(),
                                                                  layer.weights.detach().numpy()), atol=1e-12)
    assert torch.autograd.gradcheck(lambda x, w: QuantumLayerFunction.apply(x, w, 3, 2), (x, layer.weights))
    layer.float()
    assert layer(x).dtype == torch.float32  # back with float32 parameters


def test_parameters_and_settings(layer):
    assert [name for name, _ in layer.named_parameters()] == ["weights"]
    assert layer.weights.shape == (2, 3, 2)
    assert ((layer.weights >= 0) & (layer.weights < 2 * np.pi)).all()
    assert (layer.backend, layer.shots, layer.out_features) == ("simulator", 1024, 9)
    assert not hasattr(layer, "bias")


@pytest.mark.parametrize("kwargs, error", [
    (dict(n_qubits=0), ValueError),
    (dict(n_qubits=2, n_layers=-1), ValueError),
    (dict(n_qubits="2"), TypeError),
    (dict(n_qubits=2, backend=None), TypeError),
])
def test_constructor_refusals(kwargs, error):
    with pytest.raises(error):
        QuantumLayer(**kwargs)


def test_positional_arguments_are_refused():
    with pytest.raises(TypeError):
        QuantumLayer(2)


@pytest.mark.parametrize("inputs", [torch.zeros(2, 4), torch.zeros(1, 1, 2)])
def test_inputs_of_the_wrong_shape(layer, inputs):
    with pytest.raises(ValueError, match="inputs must be a 1-D or 2-D tensor of at most 3 features"):
        layer(inputs)


@pytest.mark.parametrize("inputs, text", [
    (torch.tensor([0.1, float("nan")]), r"^inputs\[1\] is nan: features must be finite numbers$"),
    (torch.tensor([[0.1, 0.2], [float("inf"), 0.0]], requires_grad=True),
     r"^inputs\[1, 0\] is inf: features must be finite numbers$"),
])
def test_a_non_finite_feature_or_angle_is_refused_by_name(layer, inputs, text):
    with pytest.raises(ValueError, match=text):
        layer(inputs)
    with torch.no_grad():
        layer.weights[1, 2, 0] = float("nan")
    with pytest.raises(ValueError, match=r"^weights\[1, 2, 0\] is nan: rotation angles must be finite numbers$"):
        layer(torch.zeros(3))


@pytest.mark.parametrize("inputs, weights, n_qubits, n_layers, text", [
    (torch.zeros(1, 2), torch.zeros(3), 2, 1, r"weights must hold 2 \* n_qubits \* n_layers = 4 values, got 3"),
    (torch.zeros(1, 2), torch.zeros(1, 2, 2), 2, 2, "= 8 values, got 4"),
    (torch.zeros(1, 1), torch.zeros(2), 2 ** 32 + 1, 1, r"n_qubits must be between 1 and 24, got 4294967297"),
    (torch.zeros(1, 1), torch.zeros(2), -1, 1, "n_qubits must be between 1 and 24, got -1"),
    (torch.zeros(1, 1), torch.zeros(2), 1, -1, "n_layers must not be negative, got -1"),
    (torch.zeros(1, 1), torch.zeros(2), 1, 2 ** 62, "= 9223372036854775808 values, got 2"),
    (torch.zeros(1, 3), torch.zeros(4), 2, 1, "inputs must be a 2-D tensor of at most 2 features"),
    (torch.zeros(2), torch.zeros(4), 2, 1, "inputs must be a 2-D tensor"),
    (torch.tensor([[0.1, float("nan")]]), torch.zeros(4), 2, 1,
     r"^inputs\[0, 1\] is nan: features must be finite numbers$"),
    (torch.zeros(1, 2), torch.tensor([0.0, 0.0, float("-inf"), 0.0]), 2, 1,
     r"^weights\[2\] is -inf: rotation angles must be finite numbers$"),
])
def test_the_function_checks_its_arguments_before_it_reads_them(inputs, weights, n_qubits, n_layers, text):
    with pytest.raises(ValueError, match=text):
        QuantumLayerFunction.apply(inputs, weights, n_qubits, n_layers)


def test_the_function_checks_the_gradient_it_is_given():
    class Context:
        saved_tensors = (torch.zeros(1, 2), torch.zeros(2, 2, 2))
        needs_input_grad = (True, True)
        n_qubits, n_layers = 2, 2

    with pytest.raises(ValueError, match=r"grad_output must hold batch \* 3 \* n_qubits = 6 values, got 2"):
        QuantumLayerFunction.backward(Context(), torch.zeros(1, 2))
