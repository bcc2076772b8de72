"""PyTorch circuit execution and quantum layers."""

from korvid._host import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "HAS_TORCH": "korvid.torch.kestrovan",
    "PyTorchCircuitExecutor": "korvid.torch.kestrovan",
    "circuit_to_tensor": "korvid.torch.kestrovan",
    "tensor_to_circuit": "korvid.torch.kestrovan",
    "QuantumLayer": "korvid.torch.verrimont",
    "QuantumLinear": "korvid.torch.trovemark",
})
del lazy_exports
