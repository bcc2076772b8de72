"""Every Korvid module imports on its own, in a fresh interpreter.

A module that only works once another has been imported in the same process passes every other
test (they import many modules together) and fails for the user who imports it first.
"""
import concurrent.futures
import importlib.machinery
import os
from pathlib import Path

import pytest

import korvid
from support.helpers import run_fresh

PACKAGE = Path(korvid.__file__).resolve().parent
# The bare ".so" would also match the shared runtime, a library and not a module;
# modules carry the interpreter's own tag.
SUFFIXES = tuple(s for s in importlib.machinery.EXTENSION_SUFFIXES if s != ".so")
CHECK = "import importlib, sys; print(importlib.import_module(sys.argv[1]).__file__)"


def extension_modules():
    """{dotted name: file} for every extension module under the package that tests import."""
    found = {}
    for path in sorted(PACKAGE.rglob("*")):
        suffix = next((s for s in SUFFIXES if path.name.endswith(s)), None)
        if suffix:
            parts = path.relative_to(PACKAGE.parent).parent.parts + (path.name[:-len(suffix)],)
            found[".".join(parts)] = path
    if not found:
        raise RuntimeError(f"no extension modules under {PACKAGE}")
    return found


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
