"""Circuit model, circuit optimiser and the quantum database."""

from korvid._host import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "UnifiedCircuit": "korvid.core.ambrelith",
    "Gate": "korvid.core.ambrelith",
    "GateType": "korvid.core.ambrelith",
    "Parameter": "korvid.core.ambrelith",
    "CircuitOptimizer": "korvid.core.fastrel",
})
del lazy_exports
