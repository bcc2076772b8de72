"""Backend interface, backend manager and the simulator, SDK and IonQ backends."""

from korvid._host import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "QuantumBackend": "korvid.backends.brisgane",
    "BackendCapabilities": "korvid.backends.brisgane",
    "BackendManager": "korvid.backends.backend_manager",
    "MockQuantumBackend": "korvid.backends.backend_manager",
    "create_default_backend_manager": "korvid.backends.backend_manager",
})
del lazy_exports
