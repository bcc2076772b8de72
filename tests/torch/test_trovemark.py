import pytest
import torch

from korvid.torch.trovemark import QuantumLinear
from korvid.torch.verrimont import QuantumLayer


def test_without_bias_the_output_is_the_base_output():
    layer = QuantumLinear(n_qubits=7)
    assert (layer.out_features, layer.use_bias, layer.bias) == (21, False, None)
    assert "bias" not in dict(layer.named_parameters())
    x = torch.rand(2, 7)
    assert torch.equal(layer(x), QuantumLayer.forward(layer, x))


def test_bias_starts_at_zero_and_trains():
    torch.manual_seed(0)
    layer = QuantumLinear(n_qubits=4, bias=True)
    assert layer.bias.dtype == torch.float32 and layer.bias.requires_grad and layer.bias.shape == (12,)
    assert layer.bias.eq(0).all() and "bias" in dict(layer.named_parameters())
    x = torch.rand(3, 4)
    assert torch.equal(layer(x), QuantumLayer.forward(layer, x))
    optimizer = torch.optim.SGD(layer.parameters(), lr=0.1)
    layer(x).sum().backward()
    optimizer.step()
    assert not layer.bias.eq(0).all()


def test_a_double_layer_gives_float64_and_passes_gradcheck():
    torch.manual_seed(2)
    layer = QuantumLinear(n_qubits=2, n_layers=1, bias=True).double()
    with torch.no_grad():
        layer.bias.uniform_(-1, 1)
    x = torch.rand(3, 2, dtype=torch.float64, requires_grad=True)
    assert layer(x).dtype == torch.float64
    assert torch.autograd.gradcheck(layer, (x,))


def test_defaults_reach_the_base_and_numbers_are_converted():
    layer = QuantumLinear(4.0)
    assert (layer.n_qubits, layer.n_layers, layer.backend, layer.shots) == (4, 2, "simulator", 1024)
    assert layer.weights.shape == (2, 4, 2)
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        QuantumLinear("4")


def test_trains_inside_a_small_model():
    torch.manual_seed(1)
    model = torch.nn.Sequential(torch.nn.Linear(6, 3), torch.nn.Tanh(), QuantumLinear(3, bias=True),
                                torch.nn.Linear(9, 2))
    x, y = torch.rand(16, 6), torch.randint(0, 2, (16,))
    optimizer = torch.optim.Adam(model.parameters(), lr=0.05)
    first = model[0].weight.detach().clone()
    losses = []
    for _ in range(5):
        optimizer.zero_grad()
        loss = torch.nn.functional.cross_entropy(model(x), y)
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    assert losses[-1] < losses[0]
    assert not torch.equal(first, model[0].weight)  # the gradient reaches layers before the quantum one
