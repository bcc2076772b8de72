"""Keras layers and TensorFlow gradients."""

from korvid._host import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "QuantumDense": "korvid.tensorflow.blandrove",
})
del lazy_exports
