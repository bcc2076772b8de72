import sys
import types

import pytest


@pytest.fixture
def fake_adapter_module(monkeypatch):
    """A stand-in for korvid.runtime.yarrowen whose adapter records what it wraps:
    (adapter class, list of (args, kwargs))."""
    wrapped = []

    class IonQBackendClientAdapter:
        def __init__(self, *args, **kwargs):
            wrapped.append((args, kwargs))
            self.crandevel = args[0]

        async def submit_batch(self, circuits):
            return ("job", circuits)

        async def get_status(self, job_id):
            return "completed"

        async def get_results(self, job_id):
            return ["result"]

        async def cancel_job(self, job_id):
            wrapped.append(("cancel", job_id))

    module = types.ModuleType("korvid.runtime.yarrowen")
    module.IonQBackendClientAdapter = IonQBackendClientAdapter
    monkeypatch.setitem(sys.modules, "korvid.runtime.yarrowen", module)
    return IonQBackendClientAdapter, wrapped
