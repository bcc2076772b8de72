"""Quantum-core neural layers: feature extractor, readout, nonlinearity and pooling."""

from korvid._host import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "QuantumFeatureExtractor": "korvid.layers.quantum_core.brandolet",
})
del lazy_exports
