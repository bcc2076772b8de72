import os
import signal
import subprocess
import sys
import threading
import time

import pandas as pd
import pytest

from korvid.storage.cobbleran import AsyncBuffer
from korvid.storage.rimbolet import AsyncMetricsWriter

STARTED = "\U0001f4dd AsyncMetricsWriter started: {}"
STOPPED = "\u2713 AsyncMetricsWriter stopped: {} rows written, {} flushes"


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.01)


def rows(n, start=0):
    return [{"step": i, "loss": i / 10} for i in range(start, start + n)]


@pytest.fixture
def path(tmp_path):
    return tmp_path / "metrics.parquet"


@pytest.fixture
def writers():
    """Writers made by a test are stopped after it, so no thread outlives it."""
    made = []
    yield made
    for w in made:
        if w.is_alive():
            w.stop()


def writer(writers, buffer, path, **kw):
    w = AsyncMetricsWriter(buffer, path, **kw)
    writers.append(w)
    return w


def test_writer_is_a_named_daemon_thread_with_fresh_stats(tmp_path, writers):
    where = tmp_path / "a" / "b" / "m.parquet"
    w = writer(writers, AsyncBuffer(), str(where), flush_interval=2.7, flush_seconds=1)
    assert isinstance(w, threading.Thread) and w.daemon and w.name == "AsyncMetricsWriter"
    assert not w.is_alive() and where.parent.is_dir() and not where.exists()
    assert (w.output_path, w.flush_interval, w.flush_seconds, w.rows) == (where, 2, 1.0, [])
    assert w.stats() == {"rows_written": 0, "flushes": 0, "errors": 0, "pending_rows": 0,
                         "output_path": str(where)}


@pytest.mark.parametrize("kw", [{"flush_interval": "100"}, {"flush_seconds": "soon"}])
def test_wrong_argument_types_are_refused(path, kw):
    with pytest.raises(TypeError, match="incorrect type"):
        AsyncMetricsWriter(AsyncBuffer(), path, **kw)


def test_a_directory_that_cannot_be_made_fails_the_construction(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        AsyncMetricsWriter(AsyncBuffer(), tmp_path / "file" / "m.parquet")


def test_batches_by_count_then_the_rest_at_stop(path, writers, capsys):
    buf = AsyncBuffer()
    for r in rows(250):
        buf.push(r)
    w = writer(writers, buf, path, flush_interval=100, flush_seconds=60)
    w.start()
    wait_until(lambda: w.flushes == 2 and len(buf) == 0)
    assert w.stats()["rows_written"] == 200 and w.stats()["pending_rows"] == 50
    w.stop()
    assert not w.is_alive()
    assert (w.rows_written, w.flushes, w.stats()["pending_rows"]) == (250, 3, 0)
    table = pd.read_parquet(path)
    assert list(table.columns) == ["step", "loss"] and list(table["step"]) == list(range(250))
    assert capsys.readouterr().out.splitlines() == [STARTED.format(path), STOPPED.format(250, 3)]


def test_batches_by_time_since_the_last_write(path, writers):
    buf = AsyncBuffer()
    w = writer(writers, buf, path, flush_interval=1000, flush_seconds=0.2)
    w.start()
    for r in rows(3):
        buf.push(r)
    wait_until(lambda: w.rows_written == 3)
    assert len(pd.read_parquet(path)) == 3


@pytest.mark.parametrize("kw", [{"flush_interval": 1}, {"flush_interval": 0}, {"flush_seconds": 0}])
def test_low_thresholds_write_every_record_in_the_turn_that_takes_it(path, writers, kw):
    buf = AsyncBuffer()
    w = writer(writers, buf, path, **{"flush_interval": 1000, "flush_seconds": 60, **kw})
    for r in rows(4):
        buf.push(r)
    w.start()
    wait_until(lambda: w.rows_written == 4)
    assert w.flushes == 4


def test_stop_on_an_idle_writer_ends_quickly_without_a_write(path, writers, capsys):
    w = writer(writers, AsyncBuffer(), path, flush_seconds=0)
    w.start()
    start = time.monotonic()
    w.stop()
    assert not w.is_alive() and time.monotonic() - start < 2
    assert not path.exists() and w.flushes == 0
    assert capsys.readouterr().out.splitlines()[-1] == STOPPED.format(0, 0)


def test_the_final_write_also_takes_what_the_buffer_still_holds(path, writers):
    buf = AsyncBuffer()
    w = writer(writers, buf, path, flush_seconds=60)
    w._stop_event.set()  # the loop ends before its first turn: nothing is taken by it
    for r in rows(5):
        buf.push(r)
    w.start()
    w.join(10)
    assert list(pd.read_parquet(path)["step"]) == list(range(5))
    assert (w.rows_written, w.flushes, len(buf)) == (5, 1, 0)


def test_rows_follow_an_earlier_file_and_columns_are_the_union_of_keys(path, writers):
    pd.DataFrame(rows(2)).to_parquet(path, index=False)
    buf = AsyncBuffer()
    for r in [{"step": 2, "backend": "lightning"}, None, {"step": 3, "loss": 0.3}]:
        buf.push(r)  # a None is never a record: the writer takes it for an empty take
    w = writer(writers, buf, path, flush_seconds=60)
    w.start()
    w.stop()
    table = pd.read_parquet(path)
    assert list(table["step"]) == [0, 1, 2, 3]
    assert set(table.columns) == {"step", "loss", "backend"}
    assert table["backend"].isna().tolist() == [True, True, False, True]
    assert table["loss"].isna().tolist() == [False, False, True, False]
    assert w.rows_written == 2


def test_a_failed_write_keeps_its_rows_pending_until_writing_works(path, writers, capsys):
    path.write_text("not parquet")
    buf = AsyncBuffer()
    w = writer(writers, buf, path, flush_interval=2, flush_seconds=60)
    for r in rows(2):
        buf.push(r)
    w.start()
    wait_until(lambda: w.errors >= 1)
    stats = w.stats()
    assert (stats["rows_written"], stats["flushes"], stats["pending_rows"]) == (0, 0, 2)
    assert any(line.startswith("\u26a0\ufe0f  Error writing metrics: ") for line in capsys.readouterr().out.splitlines())
    path.unlink()
    buf.push(rows(1, start=2)[0])
    wait_until(lambda: w.flushes == 1)
    assert w.rows_written == 3 and list(pd.read_parquet(path)["step"]) == [0, 1, 2]
    assert sorted(os.listdir(path.parent)) == ["metrics.parquet"]  # no temporary file left behind


def test_a_failing_take_is_printed_counted_and_the_loop_goes_on(path, writers, capsys):
    class Flaky:
        calls = 0

        def pop(self, timeout=None):
            Flaky.calls += 1
            if Flaky.calls == 1:
                raise RuntimeError("buffer gone")
            return {"step": Flaky.calls} if Flaky.calls == 2 else None

    w = writer(writers, Flaky(), path, flush_interval=1)
    w.start()
    wait_until(lambda: w.rows_written == 1)
    w.stop()
    assert w.errors == 1
    assert "\u26a0\ufe0f  AsyncMetricsWriter error: buffer gone" in capsys.readouterr().out.splitlines()


KILLED_WRITER = """
import sys, time
import pandas as pd
from korvid.storage.cobbleran import AsyncBuffer
from korvid.storage.rimbolet import AsyncMetricsWriter
buf = AsyncBuffer()
w = AsyncMetricsWriter(buf, sys.argv[1], flush_interval=1)
w.start()
i = 0
while True:
    buf.push({"step": 10**6 + i, "loss": 0.5})
    i += 1
    time.sleep(0.005)
"""


def test_a_writer_killed_while_writing_leaves_the_earlier_rows_readable(path):
    pd.DataFrame({"step": range(300_000), "loss": [0.5] * 300_000}).to_parquet(path, index=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(path)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as proc:
        try:
            proc.stdout.readline()  # the start line: writes follow one another from here on
            time.sleep(1.5)
        finally:
            proc.send_signal(signal.SIGKILL)
    table = pd.read_parquet(path)
    assert len(table) >= 300_000 and list(table["step"][:3]) == [0, 1, 2]
