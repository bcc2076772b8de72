"""Async execution runtime: the executor, its backend clients and its result cache."""

from korvid._host import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "AsyncQuantumExecutor": "korvid.runtime.velloran",
})
del lazy_exports
