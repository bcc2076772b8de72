"""Every module runs on one shared runtime: one function type, one engine thread pool."""
from pathlib import Path

import engine_probe
import lowering_probe
from korvid import _host
from korvid.backends import brisgane
from korvid.compiler import topology


def test_modules_share_one_function_type():
    kinds = {type(f) for f in (_host.lazy_exports, brisgane.create_bell_state_circuit,
                               topology.create_topology, brisgane.CircuitBuilder.build)}
    assert len(kinds) == 1
    assert kinds.pop().__name__ == "function"


def test_modules_share_one_engine_thread_pool():
    # the pybind11-built probe and a kv-built probe reach the same pool
    assert engine_probe.pool_address() == lowering_probe.pool_address()


def test_runtime_is_one_library_next_to_the_package():
    import korvid
    libs = sorted(p.name for p in Path(korvid.__file__).parent.glob("libkorvid*.so"))
    assert libs == ["libkorvid_runtime.so"]
