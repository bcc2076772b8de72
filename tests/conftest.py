import logging
import pathlib
import sys

import pytest

# The build tree, unless PYTHONPATH already points at another one.
ROOT = pathlib.Path(__file__).resolve().parents[1]
for sub in ("build/python", "build/tests"):
    path = str(ROOT / sub)
    if path not in sys.path:
        sys.path.append(path)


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
