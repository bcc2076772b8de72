import queue
import threading
import time

import pytest

from korvid.storage.cobbleran import AsyncBuffer

WARNING = "\u26a0\ufe0f  {}: Buffer full, dropped {} items\n"


def test_full_buffer_drops_the_new_item_and_keeps_the_old(capsys):
    buf = AsyncBuffer(maxsize=3)
    assert [buf.push(i) for i in range(3)] == [True, True, True]
    assert buf.push("late") is False
    assert (buf.pushed_count, buf.dropped_count, len(buf), buf.is_full()) == (3, 1, 3, True)
    assert capsys.readouterr().out == ""
    assert [buf.pop(timeout=0) for _ in range(3)] == [0, 1, 2]
    assert buf.is_empty() and buf.popped_count == 3


def test_every_hundredth_drop_prints_one_line_with_the_running_total(capsys):
    buf = AsyncBuffer(maxsize=1, name="metrics")
    buf.push("kept")
    for n in range(1, 202):
        buf.push(n)
        out = capsys.readouterr().out
        assert out == (WARNING.format("metrics", n) if n in (100, 200) else ""), n
    assert buf.dropped_count == 201


def test_pop_times_out_with_none_and_counts_only_handed_out_items():
    buf = AsyncBuffer()
    start = time.monotonic()
    assert buf.pop(timeout=0.1) is None
    assert time.monotonic() - start >= 0.09
    assert buf.popped_count == 0
    # a queued None is an item: counted, though the caller cannot tell it from a time-out
    buf.push(None)
    assert buf.pop(timeout=1) is None
    assert (buf.pushed_count, buf.popped_count) == (1, 1)


def test_pop_without_timeout_waits_for_another_threads_push():
    buf = AsyncBuffer()
    timer = threading.Timer(0.1, buf.push, args=("item",))
    timer.start()
    assert buf.pop() == "item"
    timer.join()


def test_stats_of_a_fresh_buffer_and_after_a_drop():
    buf = AsyncBuffer()
    stats = buf.stats()
    assert list(stats) == ["name", "size", "maxsize", "pushed", "popped", "dropped", "drop_rate",
                           "utilization", "uptime_seconds"]
    assert stats["drop_rate"] == 0 and type(stats["drop_rate"]) is int
    assert type(stats["utilization"]) is float and stats["utilization"] == 0.0
    assert 0 <= stats["uptime_seconds"] < 5
    assert (stats["name"], stats["size"], stats["maxsize"]) == ("cobbleran", 0, 10000)

    small = AsyncBuffer(maxsize=4)
    for i in range(5):
        small.push(i)
    small.pop(timeout=0)
    stats = small.stats()
    assert (stats["pushed"], stats["popped"], stats["dropped"], stats["size"]) == (4, 1, 1, 3)
    assert stats["drop_rate"] == pytest.approx(0.2)
    assert stats["utilization"] == pytest.approx(0.75)


@pytest.mark.parametrize("bound", [0, -5])
def test_a_bound_of_zero_or_less_is_no_bound_and_reports_no_utilization(bound):
    buf = AsyncBuffer(maxsize=bound)
    assert all(buf.push(i) for i in range(50))
    assert not buf.is_full()
    stats = buf.stats()
    assert (stats["size"], stats["utilization"]) == (50, 0.0)


def test_clear_empties_the_buffer_and_keeps_the_counters():
    buf = AsyncBuffer(maxsize=2)
    for i in range(3):
        buf.push(i)
    buf.pop(timeout=0)
    buf.clear()
    assert len(buf) == 0 and buf.is_empty()
    assert (buf.pushed_count, buf.dropped_count, buf.popped_count) == (2, 1, 1)


@pytest.mark.parametrize("name, expected", [(None, "cobbleran"), ("", "cobbleran"), ("metrics", "metrics")])
def test_name(name, expected):
    assert AsyncBuffer(name=name).name == expected


def test_construction_and_arguments():
    buf = AsyncBuffer(maxsize=2.9)
    assert buf.maxsize == 2 and type(buf.queue) is queue.Queue and buf.queue.maxsize == 2
    assert isinstance(buf.created_at, float) and abs(buf.created_at - time.time()) < 5
    assert buf.pop(timeout=0) is None  # an integer time-out is taken as seconds
    for call in (lambda: AsyncBuffer("3"), lambda: AsyncBuffer(name=3), lambda: buf.pop("1")):
        with pytest.raises(TypeError, match="Argument '(maxsize|name|timeout)' has incorrect type"):
            call()


def test_other_insertion_failures_reach_the_caller_and_change_no_counter():
    class Broken(queue.Queue):
        def put_nowait(self, item):
            raise OSError("disk on fire")

    buf = AsyncBuffer()
    buf.queue = Broken()
    with pytest.raises(OSError, match="disk on fire"):
        buf.push(1)
    assert (buf.pushed_count, buf.dropped_count) == (0, 0)


def test_counts_stay_exact_with_several_pushing_threads():
    buf = AsyncBuffer(maxsize=5000)

    def pushes():
        for i in range(4000):
            buf.push(i)

    threads = [threading.Thread(target=pushes) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert (buf.pushed_count, buf.dropped_count, len(buf)) == (5000, 11000, 5000)
