"""Keras layers and TensorFlow gradients."""

# importing it registers every Keras layer class, so saved models load after `import korvid.tensorflow`
from korvid.tensorflow import _keras_layers  # noqa: F401
from korvid._host import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "QuantumDense": "korvid.tensorflow.blandrove",
})
del lazy_exports
