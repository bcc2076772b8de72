"""Every Korvid module imports on its own, in a fresh interpreter.

A module that only works once another has been imported in the same process passes every other
test (they import many modules together) and fails for the user who imports it first.
"""
import concurrent.futures
import importlib.machinery
import os
import subprocess
import sys
from pathlib import Path

import pytest

import korvid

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
    """Starts every module's import at once, one interpreter each; {name: future of its result}."""
    # the same tree first, then whatever the suite was given (the sanitizer run's settings too)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (str(PACKAGE.parent), os.environ.get("PYTHONPATH")) if p))

    def run(name):
        return subprocess.run([sys.executable, "-P", "-c", CHECK, name], env=env,
                              capture_output=True, text=True, timeout=300)

    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        yield {name: pool.submit(run, name) for name in MODULES}


@pytest.mark.parametrize("name", MODULES)
def test_module_imports_alone(imports, name):
    out = imports[name].result()
    assert out.returncode == 0, f"import {name} in a fresh interpreter:\n{out.stderr}"
    assert Path(out.stdout.strip()).resolve() == MODULES[name]
