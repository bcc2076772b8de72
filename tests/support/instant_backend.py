"""A complete QuantumBackend that answers every execution at once with the one result it was given
(None by default) and records nothing: what is timed around it is the caller's own work."""
from korvid.backends.brisgane import BackendCapabilities, BackendType, QuantumBackend


class InstantBackend(QuantumBackend):
    def __init__(self, result=None):
        self.result = result

    async def initialize(self):
        pass

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        return self.result

    def get_capabilities(self):
        return BackendCapabilities(32, [], BackendType.MOCK)

    def get_backend_info(self):
        return {}

    async def close(self):
        pass

    def is_available(self):
        return True
