import logging
import os
import pathlib
import sys

import pytest

# The build tree, unless PYTHONPATH already points at another one.
ROOT = pathlib.Path(__file__).resolve().parents[1]
for sub in ("build/python", "build/tests"):
    path = str(ROOT / sub)
    if path not in sys.path:
        sys.path.append(path)

# What the tools write in the checkout (builds, the environment, caches, benchmark tables); anything
# else a test leaves there is a fault: tests write under tmp_path.
TOOL_FOLDERS = {".git", ".venv", "build", "build-sanitize", "__pycache__", ".pytest_cache"}
TOOL_PATHS = {str(ROOT / "benchmarks" / "results")}


def checkout_files():
    found = set()
    for folder, subfolders, files in os.walk(ROOT):
        subfolders[:] = [name for name in subfolders
                         if name not in TOOL_FOLDERS and os.path.join(folder, name) not in TOOL_PATHS]
        found.update(os.path.join(folder, name) for name in files)
    return found


@pytest.fixture(scope="session", autouse=True)
def checkout_left_as_found():
    """Fails the run when the suite leaves a file in the checkout that was not there before."""
    before = checkout_files()
    yield
    left = sorted(os.path.relpath(path, ROOT) for path in checkout_files() - before)
    if left:
        shown = ", ".join(left[:10]) + (f" and {len(left) - 10} more" if len(left) > 10 else "")
        pytest.fail(f"the suite left {len(left)} file(s) in the checkout: {shown}", pytrace=False)


@pytest.fixture
def log_lines(caplog):
    """log_lines("korvid.pkg.mod") -> lines(level=None): the messages that logger wrote."""

    def watch(name):
        caplog.set_level(logging.DEBUG, logger=name)

        def lines(level=None):
            return [r.getMessage() for r in caplog.records
                    if r.name == name and (level is None or r.levelname == level)]

        lines.clear = caplog.clear
        return lines

    return watch


@pytest.fixture
def clock(monkeypatch):
    """time.time() pinned at clock.now (1000.0 to start), which a test moves by hand."""
    import time

    class Clock:
        now = 1000.0

    monkeypatch.setattr(time, "time", lambda: Clock.now)
    return Clock
