"""Every Korvid module imports on its own, in a fresh interpreter.

A module that only works once another has been imported in the same process passes every other
test (they import many modules together) and fails for the user who imports it first.
"""
import concurrent.futures
import os
from pathlib import Path

import pytest

from support.helpers import extension_modules, run_fresh

CHECK = "import importlib, sys; print(importlib.import_module(sys.argv[1]).__file__)"

MODULES = extension_modules()


@pytest.fixture(scope="module")
def imports():
    """Starts every module's import at once, one interpreter each; {name: future of its output}."""
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        yield {name: pool.submit(run_fresh, CHECK, argv=(name,), timeout=300) for name in MODULES}


@pytest.mark.parametrize("name", MODULES)
def test_module_imports_alone(imports, name):
    out = imports[name].result()
    assert Path(out.stdout.strip()).resolve() == MODULES[name]
