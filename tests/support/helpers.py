"""Small helpers shared by several test files."""

import concurrent.futures
import importlib.machinery
import os
import subprocess
import sys
import urllib.parse
from pathlib import Path

import pytest

import korvid
from korvid.core.ambrelith import Gate, UnifiedCircuit


# A C++ allocation the machine cannot satisfy is the host's MemoryError; under
# AddressSanitizer (`make sanitize`) its allocator ends the process instead.
cpp_allocation_failure = pytest.mark.skipif(
    bool(os.environ.get("KORVID_SANITIZED")), reason="AddressSanitizer aborts on a failed C++ allocation")


# The refusal of work beyond this machine's memory (kv::require_memory), in full.
PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def beyond_memory(what, needed):
    return f"{what} need {needed} bytes, more than this machine's {PHYSICAL_MEMORY} bytes of physical memory"


def circuit(n, *gates):
    """A UnifiedCircuit of n qubits from its gates, each one of:

    - (kind, targets) or (kind, targets, parameters), parameters a dict or None, through add_gate
      (targets a list, a tuple or one qubit);
    - (kind, targets, angle), any other third value, as the parameters {"angle": angle};
    - a Gate record, appended to the circuit's gates as it is (unchecked, the same object)."""
    c = UnifiedCircuit(n)
    for gate in gates:
        if isinstance(gate, Gate):
            c.gates.append(gate)
            continue
        kind, targets, *rest = gate
        parameters = rest[0] if rest else None
        if parameters is not None and not isinstance(parameters, dict):
            parameters = {"angle": parameters}
        c.add_gate(kind, list(targets) if isinstance(targets, tuple) else targets, parameters=parameters)
    return c


def extension_modules():
    """{dotted name: file} for every extension module under the korvid package that tests import."""
    package = Path(korvid.__file__).resolve().parent
    # The bare ".so" would also match the shared runtime, a library and not a module;
    # modules carry the interpreter's own tag.
    suffixes = tuple(s for s in importlib.machinery.EXTENSION_SUFFIXES if s != ".so")
    found = {}
    for path in sorted(package.rglob("*")):
        suffix = next((s for s in suffixes if path.name.endswith(s)), None)
        if suffix:
            parts = path.relative_to(package.parent).parent.parts + (path.name[:-len(suffix)],)
            found[".".join(parts)] = path
    if not found:
        raise RuntimeError(f"no extension modules under {package}")
    return found


def run_fresh(code, without=(), *, argv=(), options=(), env=None, cwd=None, timeout=60, fails=False):
    """Runs `code` in a fresh interpreter that imports from this process's path, with each module
    named in `without` made unimportable; checks that it exits cleanly (with `fails`: that it exits
    with a non-zero status) and returns the finished process (its `stdout` and `stderr` as text).

    `argv` follows the code as sys.argv[1:], `options` go to the interpreter before `-c`, and `env`
    changes the inherited environment (a value of None removes that variable)."""
    if isinstance(without, str):
        without = (without,)
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    # -P: the working folder is never searched first, so the child sees exactly this path
    prelude = "".join(f"import sys; sys.modules[{name!r}] = None\n" for name in without)
    out = subprocess.run([sys.executable, "-P", *options, "-c", prelude + code, *argv], env=environment, cwd=cwd,
                         capture_output=True, text=True, timeout=timeout)
    if fails:
        assert out.returncode != 0, out.stdout
    else:
        assert out.returncode == 0, out.stderr
    return out


def pieces_of(password):
    """Every four characters in a row of the password, as written and as decoded: what a URL parser
    that cuts it at '@', ':' or '#' may show of it."""
    return {form[i:i + 4] for form in (password, urllib.parse.unquote(password)) for i in range(len(form) - 3)}


def outcome(call):
    """What call() gives: its value, or its error's type and text (to compare with the host's own)."""
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - the error is the result compared
        return type(error), str(error)


_UNDER_A_LIMIT = """\
import resource, sys

def _cap(size):
    resource.setrlimit(resource.RLIMIT_AS, (size, resource.getrlimit(resource.RLIMIT_AS)[1]))

def _held():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

_limit, _headroom = {limit!r}, {headroom!r}
if _limit is not None:
    _cap(_limit)
{setup}
if _headroom is not None:
    _cap(_held() + _headroom)
try:
{call}
except MemoryError as error:
    print("MemoryError raised:", error, flush=True)
else:
    print("no MemoryError", flush=True)
"""


def memory_errors_under_limit(call, *, setup="", limit=None, headroom=None, runs=1, timeout=300):
    """Runs `setup` and then `call` (code text) in `runs` fresh interpreters at once, each with its
    address space capped: at `limit` bytes from its start, or at `headroom` bytes above what it holds
    once `setup` has run. Checks that in each `call` raised MemoryError (caught in the child) and that
    the child then ended normally, with no signal and no fatal error of the C library; returns the
    errors' texts.

    Skips under AddressSanitizer, whose shadow memory alone is more than any such limit."""
    if os.environ.get("KORVID_SANITIZED"):
        pytest.skip("AddressSanitizer reserves more address space than the limit allows")
    indented = "".join(f"    {line}\n" for line in call.strip().splitlines())
    code = _UNDER_A_LIMIT.format(limit=limit, headroom=headroom, setup=setup.strip(), call=indented)
    with concurrent.futures.ThreadPoolExecutor(runs) as pool:
        finished = list(pool.map(lambda _: run_fresh(code, timeout=timeout), range(runs)))
    texts = []
    for out in finished:
        lines = out.stdout.splitlines()
        assert lines and lines[-1].startswith("MemoryError raised:"), (out.stdout, out.stderr)
        texts.append(lines[-1].removeprefix("MemoryError raised:").strip())
    return texts
