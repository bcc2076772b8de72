"""Small helpers shared by several test files."""

import os
import subprocess
import sys

import pytest

from korvid.core.ambrelith import UnifiedCircuit


# A C++ allocation the machine cannot satisfy is the host's MemoryError; under
# AddressSanitizer (`make sanitize`) its allocator ends the process instead.
cpp_allocation_failure = pytest.mark.skipif(
    bool(os.environ.get("KORVID_SANITIZED")), reason="AddressSanitizer aborts on a failed C++ allocation")


def circuit(n, *gates):
    """A UnifiedCircuit from (kind, targets[, parameters]) tuples."""
    c = UnifiedCircuit(n)
    for kind, targets, *params in gates:
        c.add_gate(kind, targets, parameters=params[0] if params else None)
    return c


def run_without(module, code):
    """Runs code in a fresh interpreter where `module` cannot be imported; returns its output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    prelude = f"import sys; sys.modules[{module!r}] = None\n"
    out = subprocess.run([sys.executable, "-c", prelude + code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def outcome(call):
    """What call() gives: its value, or its error's type and text (to compare with the host's own)."""
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - the error is the result compared
        return type(error), str(error)
