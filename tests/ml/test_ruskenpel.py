"""The training performance tracker: records, statistics, the JSON logs and the analyses."""

import contextlib
import dataclasses
import gc
import json
import math
import pathlib
import random
import resource
import weakref

import numpy as np
import pytest

from korvid.ml import ruskenpel
from korvid.ml.ruskenpel import BatchMetrics, EpochMetrics, PerformanceTracker

LOGGER = "korvid.ml.ruskenpel"
GOLDEN = pathlib.Path(__file__).parent / "ruskenpel_golden"
FILES = ["batch_metrics.json", "epoch_metrics.json", "statistics.json"]
STAT_KEYS = ["total_batches", "total_epochs", "total_circuits", "total_time_ms", "total_runtime_s", "final_loss",
             "min_loss", "max_loss", "avg_loss", "avg_batch_time_ms", "total_batch_time_s", "avg_circuits_per_batch",
             "circuits_per_second", "ms_per_circuit", "avg_cache_hit_rate"]


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


class Text(str):
    pass


def batch(t, i=0, epoch=0, loss=0.5, gradient_norm=1.0, n_circuits=10, time_ms=5.0, learning_rate=0.01, **kwargs):
    t.log_batch(batch_idx=i, epoch=epoch, loss=loss, gradient_norm=gradient_norm, n_circuits=n_circuits,
                time_ms=time_ms, learning_rate=learning_rate, **kwargs)


def files(directory):
    return {name: (directory / name).read_text() for name in FILES if (directory / name).exists()}


def as_written(records):
    """What the host writes for the records: json.dump of dataclasses.asdict, indent 2."""
    return json.dumps([dataclasses.asdict(r) for r in records], indent=2)


def test_module_layout():
    assert ruskenpel.logger.name == LOGGER
    names = [n for n in vars(ruskenpel) if not n.startswith("__")]
    assert names == ["logger", "BatchMetrics", "EpochMetrics", "PerformanceTracker"]
    assert PerformanceTracker.__bases__ == (object,)


@pytest.mark.parametrize("cls, names, optional", [
    (BatchMetrics, ["batch_idx", "epoch", "loss", "gradient_norm", "n_circuits", "time_ms", "learning_rate",
                    "timestamp", "cache_hit_rate", "method_used", "param_variance"], 3),
    (EpochMetrics, ["epoch", "avg_loss", "min_loss", "max_loss", "total_time_ms", "total_circuits",
                    "avg_gradient_norm", "timestamp", "cache_hit_rate"], 1),
])
def test_records_are_dataclasses(cls, names, optional):
    fields = dataclasses.fields(cls)
    assert [f.name for f in fields] == names
    assert [f.default for f in fields[-optional:]] == [None] * optional
    assert all(f.default is dataclasses.MISSING for f in fields[:-optional])
    values = list(range(len(names) - optional))
    record = cls(*values)
    assert record == cls(**dict(zip(names, values))) and record != cls(*values[:-1], 99)
    assert repr(record).startswith(f"{cls.__name__}({names[0]}=0, {names[1]}=1")
    record.epoch = 7  # mutable
    assert dataclasses.asdict(record)["epoch"] == 7
    assert cls.__doc__ == ("Metrics for a single batch" if cls is BatchMetrics else "Metrics for a full epoch")


# ---------------------------------------------------------------- construction


def test_defaults(clock, logs):
    t = PerformanceTracker()
    assert vars(t) == {"log_dir": None, "save_interval": 10, "batch_metrics": [], "epoch_metrics": [],
                       "total_circuits_executed": 0, "total_time_ms": 0.0, "start_time": 1000.0,
                       "current_epoch_batches": []}
    assert list(vars(t)) == ["log_dir", "save_interval", "batch_metrics", "epoch_metrics", "total_circuits_executed",
                             "total_time_ms", "start_time", "current_epoch_batches"]
    assert type(t.total_time_ms) is float and logs() == []


def test_directory_is_created_with_its_parents(tmp_path, logs):
    where = tmp_path / "a" / "b"
    t = PerformanceTracker(log_dir=str(where), save_interval=3.9)
    assert t.log_dir == where and isinstance(t.log_dir, pathlib.Path) and where.is_dir()
    assert t.save_interval == 3 and list(where.iterdir()) == []
    assert logs("INFO") == [f"Performance metrics will be saved to: {where}"] == logs()
    PerformanceTracker(log_dir=str(where))  # an existing directory is fine


def test_a_directory_whose_name_has_no_utf8_form_is_used_as_the_host_uses_it(tmp_path, logs):
    where = tmp_path / "logs\udcff"  # a non-UTF-8 byte, as os.listdir gives it
    t = PerformanceTracker(log_dir=str(where), save_interval=1)
    t.log_batch(batch_idx=0, epoch=0, loss=0.5, gradient_norm=0.1, n_circuits=1, time_ms=1.0, learning_rate=0.1)
    assert sorted(p.name for p in where.iterdir()) == ["batch_metrics.json", "epoch_metrics.json", "statistics.json"]
    assert logs("INFO")[0] == f"Performance metrics will be saved to: {where}"


@pytest.mark.parametrize("log_dir", [None, ""])
def test_no_directory_means_no_files(log_dir, tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    t = PerformanceTracker(log_dir=log_dir, save_interval=1)
    batch(t)
    t.log_epoch(0)
    t._save_metrics()
    assert t.log_dir is None and list(tmp_path.iterdir()) == []
    assert not any("saved to" in line.lower() for line in logs())


def test_a_file_in_the_way_fails_the_construction(tmp_path):
    (tmp_path / "taken").write_text("x")
    with pytest.raises(FileExistsError):
        PerformanceTracker(log_dir=str(tmp_path / "taken"))


@pytest.mark.parametrize("interval", [0, 0.5, -0.9, False])
def test_a_zero_save_interval_is_refused(interval, tmp_path):
    with pytest.raises(ValueError, match="save_interval must not be 0"):
        PerformanceTracker(log_dir=str(tmp_path / "logs"), save_interval=interval)
    assert not (tmp_path / "logs").exists()


@pytest.mark.parametrize("kwargs, message", [
    ({"log_dir": 5}, "Argument 'log_dir' has incorrect type (expected str, got int)"),
    ({"log_dir": pathlib.Path("x")}, "Argument 'log_dir' has incorrect type (expected str, got PosixPath)"),
    ({"log_dir": Text("x")}, "Argument 'log_dir' has incorrect type (expected str, got Text)"),
    ({"save_interval": "10"}, "Argument 'save_interval' has incorrect type (expected int, got str)"),
])
def test_construction_refusals(kwargs, message):
    with pytest.raises(TypeError) as e:
        PerformanceTracker(**kwargs)
    assert str(e.value) == message


# ---------------------------------------------------------------- log_batch


def test_log_batch_records_and_totals(clock, logs):
    t = PerformanceTracker()
    clock.now = 1001.25
    t.log_batch(batch_idx=3.7, epoch=True, loss=1, gradient_norm=np.float32(0.5), n_circuits=np.int64(48),
                time_ms=12, learning_rate=0.01, cache_stats={"hit_rate": 0.75, "misses": 3}, method_used="spsa")
    record = t.batch_metrics[0]
    assert record == BatchMetrics(3, 1, 1.0, 0.5, 48, 12.0, 0.01, 1001.25, 0.75, "spsa", None)
    assert [type(getattr(record, f)) for f in ("batch_idx", "epoch", "n_circuits", "loss", "time_ms")] == [
        int, int, int, float, float]
    assert t.current_epoch_batches[0] is record
    assert (t.total_circuits_executed, t.total_time_ms) == (48, 12.0)
    batch(t, i=4, n_circuits=2, time_ms=0.5)
    assert (t.total_circuits_executed, t.total_time_ms, len(t.current_epoch_batches)) == (50, 12.5, 2)
    assert logs("DEBUG") == ["Batch 3 epoch 1: loss=1.0000, ||\u2207||=0.5000, circuits=48, time=12.00ms",
                             "Batch 4 epoch 0: loss=0.5000, ||\u2207||=1.0000, circuits=2, time=0.50ms"]


@pytest.mark.parametrize("cache_stats, rate", [
    (None, None), ({}, None), ({"hits": 4}, None), ({"hit_rate": 0.75}, 0.75), ({"hit_rate": None}, None),
    ({"hit_rate": 1}, 1),
])
def test_hit_rate_comes_from_cache_stats(cache_stats, rate):
    t = PerformanceTracker()
    batch(t, cache_stats=cache_stats)
    assert t.batch_metrics[0].cache_hit_rate == rate


@pytest.mark.parametrize("kwargs, message", [
    ({"batch_idx": "1"}, "Argument 'batch_idx' has incorrect type (expected int, got str)"),
    ({"epoch": None}, "Argument 'epoch' has incorrect type (expected int, got NoneType)"),
    ({"n_circuits": [1]}, "Argument 'n_circuits' has incorrect type (expected int, got list)"),
    ({"cache_stats": [("hit_rate", 1)]}, "Argument 'cache_stats' has incorrect type (expected dict, got list)"),
    ({"method_used": 3}, "Argument 'method_used' has incorrect type (expected str, got int)"),
    ({"method_used": Text("spsa")}, "Argument 'method_used' has incorrect type (expected str, got Text)"),
    ({"loss": "0.5"}, "must be real number, not str"),
    ({"gradient_norm": None}, "must be real number, not NoneType"),
    ({"time_ms": 1j}, "must be real number, not complex"),
    ({"learning_rate": "fast"}, "must be real number, not str"),
])
def test_log_batch_refuses_before_any_change(kwargs, message, tmp_path):
    t = PerformanceTracker(log_dir=str(tmp_path), save_interval=1)
    args = dict(batch_idx=0, epoch=0, loss=0.5, gradient_norm=1.0, n_circuits=1, time_ms=1.0, learning_rate=0.1)
    with pytest.raises(TypeError) as e:
        t.log_batch(**{**args, **kwargs})
    assert str(e.value) == message
    assert t.batch_metrics == t.current_epoch_batches == [] and t.total_circuits_executed == 0
    assert list(tmp_path.iterdir()) == []


def test_periodic_saves(tmp_path, logs):
    t = PerformanceTracker(log_dir=str(tmp_path))
    for i in range(9):
        batch(t, i)
    assert files(tmp_path) == {}
    batch(t, 9)
    written = files(tmp_path)
    assert list(written) == FILES and written["epoch_metrics.json"] == "[]"
    stats = json.loads(written["statistics.json"])
    assert (stats["total_batches"], stats["total_epochs"]) == (10, 0)
    assert written["batch_metrics.json"] == as_written(t.batch_metrics)
    assert logs("DEBUG")[-2:] == [f"Saved metrics to {tmp_path}", "Batch 9 epoch 0: loss=0.5000, ||\u2207||=1.0000, "
                                                                  "circuits=10, time=5.00ms"]
    for i in range(10, 19):
        batch(t, i)
    assert json.loads((tmp_path / "statistics.json").read_text())["total_batches"] == 10
    batch(t, 19)
    assert json.loads((tmp_path / "statistics.json").read_text())["total_batches"] == 20


def test_a_negative_interval_counts_its_size(tmp_path):
    t = PerformanceTracker(log_dir=str(tmp_path), save_interval=-3)
    saves = []
    for i in range(7):
        batch(t, i)
        saves.append((tmp_path / "statistics.json").exists() and json.loads(
            (tmp_path / "statistics.json").read_text())["total_batches"])
    assert saves == [False, False, 3, 3, 3, 6, 6]


def test_an_interval_set_to_zero_later_is_refused_before_recording(tmp_path):
    t = PerformanceTracker(log_dir=str(tmp_path))
    t.save_interval = 0
    with pytest.raises(ValueError, match="save_interval must not be 0"):
        batch(t)
    assert t.batch_metrics == [] and t.total_time_ms == 0.0


def test_saves_go_through_the_object(tmp_path):
    calls = []

    class Counting(PerformanceTracker):
        def _save_metrics(self):
            calls.append(len(self.batch_metrics))

    t = Counting(log_dir=str(tmp_path), save_interval=2)
    for i in range(5):
        batch(t, i)
    t.log_epoch(0)
    assert calls == [2, 4, 5] and files(tmp_path) == {}


# ---------------------------------------------------------------- log_epoch


def test_log_epoch(clock, tmp_path, logs):
    t = PerformanceTracker(log_dir=str(tmp_path), save_interval=100)
    batch(t, 0, loss=0.5, gradient_norm=1.0, n_circuits=10, time_ms=1500.0, cache_stats={"hit_rate": 0.5})
    batch(t, 1, loss=0.25, gradient_norm=3.0, n_circuits=20, time_ms=250.0)
    batch(t, 2, loss=1.0, gradient_norm=2.0, n_circuits=0, time_ms=5.5, cache_stats={"hit_rate": 0.25})
    clock.now = 1010.0
    logs.clear()
    t.log_epoch(7.9)
    assert t.epoch_metrics == [EpochMetrics(7, 1.75 / 3, 0.25, 1.0, 1755.5, 30, 2.0, 1010.0, 0.375)]
    assert t.current_epoch_batches == [] and len(t.batch_metrics) == 3
    assert logs("INFO") == ["Epoch 7 completed: avg_loss=0.5833, time=1.76s, circuits=30"]
    assert logs("DEBUG") == [f"Saved metrics to {tmp_path}"]
    assert json.loads((tmp_path / "epoch_metrics.json").read_text())[0]["epoch"] == 7


def test_epoch_without_batches_only_warns(tmp_path, logs):
    t = PerformanceTracker(log_dir=str(tmp_path))
    t.log_epoch(0)
    batch(t)
    t.log_epoch(1)
    logs.clear()
    t.log_epoch(2)
    assert logs() == ["No batches recorded for epoch 2"] and logs("WARNING") == logs()
    assert len(t.epoch_metrics) == 1


def test_epoch_hit_rate_and_nan_losses(tmp_path):
    t = PerformanceTracker(log_dir=str(tmp_path))
    batch(t, loss=math.nan)
    batch(t, loss=0.5)
    t.log_epoch(0)
    record = t.epoch_metrics[0]
    assert record.cache_hit_rate is None and math.isnan(record.avg_loss) and math.isnan(record.min_loss)
    assert json.loads((tmp_path / "epoch_metrics.json").read_text())[0]["cache_hit_rate"] is None
    assert "avg_cache_hit_rate" not in json.loads((tmp_path / "statistics.json").read_text())
    batch(t, cache_stats={"hit_rate": 0.9})
    t.log_epoch(1)
    assert json.loads((tmp_path / "statistics.json").read_text())["avg_cache_hit_rate"] == 0.9


def test_the_epoch_number_is_the_callers():
    t = PerformanceTracker()
    batch(t, epoch=4)
    t.log_epoch(9)
    assert t.epoch_metrics[0].epoch == 9


# ---------------------------------------------------------------- statistics and text form


def test_statistics(clock):
    t = PerformanceTracker()
    assert t.get_statistics() == {} and t.get_statistics() is not t.get_statistics()
    rng = random.Random(2)
    losses = [rng.random() for _ in range(300)]
    times = [rng.uniform(1, 50) for _ in range(300)]
    for i, (loss, ms) in enumerate(zip(losses, times)):
        batch(t, i, loss=loss, time_ms=ms, n_circuits=i % 7, cache_stats={"hit_rate": 0.5} if i % 2 else None)
    t.log_epoch(0)
    clock.now = 1004.0
    stats = t.get_statistics()
    assert list(stats) == STAT_KEYS
    circuits = sum(i % 7 for i in range(300))
    assert (stats["total_batches"], stats["total_epochs"], stats["total_circuits"]) == (300, 1, circuits)
    assert stats["total_time_ms"] == t.total_time_ms
    assert stats["total_runtime_s"] == 4.0 and stats["final_loss"] == losses[-1]
    assert (stats["min_loss"], stats["max_loss"], stats["avg_loss"]) == (min(losses), max(losses), np.mean(losses))
    assert stats["avg_batch_time_ms"] == np.mean(times) and stats["total_batch_time_s"] == sum(times) / 1000
    assert stats["avg_circuits_per_batch"] == circuits / 300
    assert stats["circuits_per_second"] == circuits / 4.0 and stats["ms_per_circuit"] == t.total_time_ms / circuits
    assert stats["avg_cache_hit_rate"] == 0.5


def test_statistics_without_circuits_or_runtime(clock, tmp_path):
    t = PerformanceTracker(log_dir=str(tmp_path), save_interval=1)
    batch(t, n_circuits=0, time_ms=3.0)
    stats = t.get_statistics()
    assert stats["ms_per_circuit"] == 0 and type(stats["ms_per_circuit"]) is int
    assert stats["circuits_per_second"] == 0 and type(stats["circuits_per_second"]) is int
    assert "avg_cache_hit_rate" not in stats
    text = (tmp_path / "statistics.json").read_text()
    assert '  "circuits_per_second": 0,\n  "ms_per_circuit": 0\n}' in text
    clock.now = 1002.0
    assert t.get_statistics()["circuits_per_second"] == 0.0


def test_nan_losses_spread_through_the_statistics():
    t = PerformanceTracker()
    for loss in (0.5, math.nan, 0.25):
        batch(t, loss=loss)
    stats = t.get_statistics()
    assert all(math.isnan(stats[k]) for k in ("min_loss", "max_loss", "avg_loss")) and stats["final_loss"] == 0.25


def test_text_form(clock):
    t = PerformanceTracker()
    clock.now = 5000.0
    assert repr(t) == "PerformanceTracker(batches=0, epochs=0, circuits=0, time=0.0s)"
    batch(t, n_circuits=7)
    batch(t, n_circuits=5)
    t.log_epoch(0)
    clock.now = 5012.345
    assert repr(t) == "PerformanceTracker(batches=2, epochs=1, circuits=12, time=4012.3s)"


def test_reset(clock, tmp_path, logs):
    t = PerformanceTracker(log_dir=str(tmp_path), save_interval=3)
    lists = t.batch_metrics, t.epoch_metrics, t.current_epoch_batches
    for i in range(4):
        batch(t, i)
    t.log_epoch(0)
    clock.now = 2000.0
    logs.clear()
    t.reset()
    assert logs() == ["Reset performance tracker"]
    assert (t.batch_metrics, t.epoch_metrics, t.current_epoch_batches) == ([], [], [])
    assert (t.batch_metrics, t.epoch_metrics, t.current_epoch_batches) == lists and t.batch_metrics is lists[0]
    assert (t.total_circuits_executed, t.total_time_ms, t.start_time) == (0, 0.0, 2000.0)
    assert t.save_interval == 3 and t.log_dir == tmp_path
    assert len(json.loads((tmp_path / "batch_metrics.json").read_text())) == 4  # nothing written or removed
    batch(t, 10)
    batch(t, 11)
    assert len(json.loads((tmp_path / "batch_metrics.json").read_text())) == 4
    batch(t, 12)
    assert [r["batch_idx"] for r in json.loads((tmp_path / "batch_metrics.json").read_text())] == [10, 11, 12]
    assert (tmp_path / "epoch_metrics.json").read_text() == "[]"


# ---------------------------------------------------------------- the log files


def test_log_files_match_the_golden_layout(clock, tmp_path):
    logs_dir = tmp_path / "logs"
    clock.now = 100.0
    t = PerformanceTracker(log_dir=str(logs_dir), save_interval=2)
    clock.now = 101.5
    t.log_batch(batch_idx=0, epoch=0, loss=0.75, gradient_norm=1.25, n_circuits=48, time_ms=12.5, learning_rate=0.01,
                cache_stats={"hit_rate": 0.5, "hits": 1}, method_used="spsa")
    clock.now = 102.0
    t.log_batch(batch_idx=1, epoch=0, loss=math.nan, gradient_norm=2, n_circuits=0, time_ms=7, learning_rate=1e-05,
                cache_stats={}, method_used="r\u00e9glage \U0001F680")
    clock.now = 103.0
    t.log_epoch(0)
    clock.now = 104.0
    t.log_batch(batch_idx=0, epoch=1, loss=0.25, gradient_norm=math.inf, n_circuits=3, time_ms=0.1 + 0.2,
                learning_rate=-math.inf)
    clock.now = 105.0
    t.log_epoch(1)
    for name in FILES:
        written = (logs_dir / name).read_bytes()
        assert written == (GOLDEN / name).read_bytes(), name
        assert written.isascii() and not written.endswith(b"\n")
    assert sorted(p.name for p in logs_dir.iterdir()) == sorted(FILES)  # no temporary file is left behind


def test_an_empty_tracker_writes_empty_logs(tmp_path):
    t = PerformanceTracker(log_dir=str(tmp_path))
    t._save_metrics()
    assert files(tmp_path) == {"batch_metrics.json": "[]", "epoch_metrics.json": "[]", "statistics.json": "{}"}


def test_logs_follow_every_change_to_the_records(tmp_path):
    """A save writes the records as they stand, however they were changed since the last one."""
    t = PerformanceTracker(log_dir=str(tmp_path), save_interval=1000)
    for i in range(12):
        batch(t, i, loss=i / 10, method_used="m")
    t._save_metrics()

    class Tagged(BatchMetrics):
        pass

    changes = [
        lambda: setattr(t.batch_metrics[3], "param_variance", 0.125),
        lambda: setattr(t.batch_metrics[4], "loss", 4 / 10),           # an equal value, a new object
        lambda: setattr(t.batch_metrics[5], "method_used", "\u00fcber"),
        lambda: setattr(t.batch_metrics[6], "cache_hit_rate", [0.5]),   # a value the host writes as a list
        lambda: t.batch_metrics.insert(0, BatchMetrics(-1, 0, 0.0, 0.0, 0, 0.0, 0.0, 0.0)),
        lambda: t.batch_metrics.append(Tagged(99, 0, 1.0, 1.0, 1, 1.0, 1.0, 1.0)),
        lambda: t.batch_metrics.pop(2),
        lambda: t.batch_metrics.reverse(),
        lambda: setattr(t, "batch_metrics", t.batch_metrics[:5]),
        lambda: t.batch_metrics.clear(),
    ]
    for change in changes:
        change()
        t._save_metrics()
        assert (tmp_path / "batch_metrics.json").read_text() == as_written(t.batch_metrics)


def test_a_record_the_host_cannot_write_keeps_the_last_good_log(tmp_path, logs):
    t = PerformanceTracker(log_dir=str(tmp_path), save_interval=2)
    batch(t, 0)
    batch(t, 1)
    good = files(tmp_path)
    batch(t, 2, cache_stats={"hit_rate": np.float32(0.5)})
    logs.clear()
    batch(t, 3)  # the periodic save fails on the batch file
    assert logs("ERROR") == ["Error saving metrics: Object of type float32 is not JSON serializable"]
    assert files(tmp_path) == good and sorted(p.name for p in tmp_path.iterdir()) == FILES
    assert len(t.batch_metrics) == 4 and t.total_circuits_executed == 40
    t.batch_metrics[2].cache_hit_rate = 0.5
    t._save_metrics()
    assert json.loads((tmp_path / "statistics.json").read_text())["total_batches"] == 4


@contextlib.contextmanager
def file_size_limit(n):
    """Within the block, writes past n bytes fail with EFBIG (the limit binds the whole process,
    pytest's own output included, so it is lifted right after)."""
    old = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (n, old[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old)


def test_a_write_that_fails_half_way_keeps_the_last_good_log(tmp_path, logs):
    t = PerformanceTracker(log_dir=str(tmp_path), save_interval=1000)
    for i in range(20):
        batch(t, i)
    t._save_metrics()
    good = files(tmp_path)
    batch(t, 20)
    with file_size_limit(len(good["batch_metrics.json"])):
        t._save_metrics()
    target = tmp_path / "batch_metrics.json"
    assert logs("ERROR") == [f"Error saving metrics: [Errno 27] File too large: '{target}'"]
    assert files(tmp_path) == good and sorted(p.name for p in tmp_path.iterdir()) == FILES


def test_statistics_that_fail_leave_the_last_statistics(tmp_path, logs):
    t = PerformanceTracker(log_dir=str(tmp_path), save_interval=2)
    batch(t, 0)
    batch(t, 1)
    before = (tmp_path / "statistics.json").read_text()
    batch(t, 2, cache_stats={"hit_rate": "high"})
    logs.clear()
    t._save_metrics()
    assert logs("ERROR") == ["Error saving metrics: must be real number, not str"]
    assert json.loads((tmp_path / "batch_metrics.json").read_text())[2]["cache_hit_rate"] == "high"
    assert (tmp_path / "statistics.json").read_text() == before


def test_a_vanished_directory_is_logged(tmp_path, logs):
    t = PerformanceTracker(log_dir=str(tmp_path / "gone"), save_interval=1)
    (tmp_path / "gone").rmdir()
    batch(t)
    target = tmp_path / "gone" / "batch_metrics.json"
    assert logs("ERROR") == [f"Error saving metrics: [Errno 2] No such file or directory: '{target}'"]
    assert len(t.batch_metrics) == 1


def test_a_log_dir_replaced_by_a_string_still_saves(tmp_path):
    t = PerformanceTracker(save_interval=1)
    t.log_dir = str(tmp_path)
    batch(t)
    assert list(files(tmp_path)) == FILES


def test_a_path_with_a_null_byte_writes_nothing(tmp_path, logs):
    t = PerformanceTracker(log_dir=str(tmp_path))
    t.log_dir = str(tmp_path / "a\0b")
    batch(t)
    t._save_metrics()
    assert logs("ERROR") == ["Error saving metrics: embedded null byte"] and list(tmp_path.iterdir()) == []


def test_a_save_from_inside_a_save(tmp_path):
    t = PerformanceTracker(log_dir=str(tmp_path), save_interval=1000)
    inner = []

    class Nosy(BatchMetrics):
        def __getattribute__(self, name):
            if name == "loss" and not inner:
                inner.append(True)
                t._save_metrics()
            return super().__getattribute__(name)

    for i in range(3):
        batch(t, i)
    t.batch_metrics.insert(1, Nosy(7, 0, 0.5, 0.5, 1, 1.0, 0.1, 0.0))
    t._save_metrics()
    assert inner and (tmp_path / "batch_metrics.json").read_text() == as_written(t.batch_metrics)
    t._save_metrics()
    assert (tmp_path / "batch_metrics.json").read_text() == as_written(t.batch_metrics)


def test_saves_on_several_threads(tmp_path):
    import threading
    t = PerformanceTracker(log_dir=str(tmp_path), save_interval=1000)
    for i in range(2000):
        batch(t, i, method_used="spsa")
    threads = [threading.Thread(target=lambda: [t._save_metrics() for _ in range(5)]) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert (tmp_path / "batch_metrics.json").read_text() == as_written(t.batch_metrics)
    assert sorted(p.name for p in tmp_path.iterdir()) == FILES


def test_interrupts_are_not_swallowed(tmp_path, monkeypatch):
    t = PerformanceTracker(log_dir=str(tmp_path))
    batch(t)

    def interrupted(self):
        raise KeyboardInterrupt

    monkeypatch.setattr(PerformanceTracker, "get_statistics", interrupted)
    with pytest.raises(KeyboardInterrupt):
        t._save_metrics()


def test_a_tracker_is_freed_with_its_kept_texts(tmp_path):
    t = PerformanceTracker(log_dir=str(tmp_path))
    batch(t)
    t._save_metrics()
    record = weakref.ref(t.batch_metrics[0])
    tracker = weakref.ref(t)
    del t
    gc.collect()
    assert tracker() is None and record() is None


# ---------------------------------------------------------------- analysis


def test_analysis_of_an_empty_tracker():
    t = PerformanceTracker()
    assert t.estimate_speedup() == {} and t.identify_bottlenecks() == {}
    assert t.get_convergence_data() == {"batch_losses": [], "batch_times": [], "batch_circuits": [],
                                        "gradient_norms": [], "epoch_avg_losses": [], "epoch_times": []}
    batch(t)
    t.reset()
    assert t.estimate_speedup() == {} and t.identify_bottlenecks() == {}


def test_estimate_speedup():
    t = PerformanceTracker()
    for ms in (3.0, 7.0, 11.0):
        batch(t, n_circuits=48, time_ms=ms)
    estimate = t.estimate_speedup()
    assert estimate == {"circuit_reduction_factor": 2.0, "estimated_time_speedup": 2.0, "avg_circuits_actual": 48.0,
                        "avg_circuits_baseline": 96, "circuits_saved_per_batch": 48.0}
    assert list(estimate) == ["circuit_reduction_factor", "estimated_time_speedup", "avg_circuits_actual",
                              "avg_circuits_baseline", "circuits_saved_per_batch"]
    assert t.estimate_speedup(96.7)["avg_circuits_baseline"] == 96
    assert t.estimate_speedup(baseline_circuits_per_batch=24)["circuit_reduction_factor"] == 0.5
    with pytest.raises(TypeError, match="Argument 'baseline_circuits_per_batch' has incorrect type"):
        t.estimate_speedup("96")


@pytest.mark.parametrize("circuits, times, factor, speedup, saved", [
    ([0, 0], [2.0, 4.0], math.inf, math.inf, 96.0),
    ([10, 20], [0.0, 0.0], 96 / 15, math.nan, 81.0),
])
def test_estimate_speedup_follows_floating_point(circuits, times, factor, speedup, saved):
    t = PerformanceTracker()
    for n, ms in zip(circuits, times):
        batch(t, n_circuits=n, time_ms=ms)
    estimate = t.estimate_speedup()
    assert estimate["circuit_reduction_factor"] == factor and estimate["circuits_saved_per_batch"] == saved
    got = estimate["estimated_time_speedup"]
    assert got == speedup or (math.isnan(got) and math.isnan(speedup))


def test_convergence_data_is_new_lists():
    t = PerformanceTracker()
    batch(t, loss=0.5, time_ms=2.0, n_circuits=3, gradient_norm=0.1)
    batch(t, loss=0.25, time_ms=4.0, n_circuits=5, gradient_norm=0.2)
    t.log_epoch(0)
    data = t.get_convergence_data()
    assert data == {"batch_losses": [0.5, 0.25], "batch_times": [2.0, 4.0], "batch_circuits": [3, 5],
                    "gradient_norms": [0.1, 0.2], "epoch_avg_losses": [0.375], "epoch_times": [6.0]}
    batch(t, loss=0.1)
    assert data["batch_losses"] == [0.5, 0.25] and len(t.get_convergence_data()["batch_losses"]) == 3


def test_bottlenecks_rank_by_time_keeping_record_order():
    t = PerformanceTracker()
    for i, ms in enumerate([5.0, 9.0, 9.0, 1.0, 7.0, 3.0]):
        batch(t, i=100 + i, time_ms=ms, n_circuits=2)
    report = t.identify_bottlenecks()
    assert list(report) == ["slowest_batches", "avg_ms_per_circuit", "max_ms_per_circuit", "min_ms_per_circuit"]
    assert [e["batch_idx"] for e in report["slowest_batches"]] == [1, 2, 4, 0, 5]
    assert report["slowest_batches"][0] == {"batch_idx": 1, "time_ms": 9.0, "circuits": 2,
                                            "efficiency_ms_per_circuit": 4.5}
    assert (report["avg_ms_per_circuit"], report["max_ms_per_circuit"], report["min_ms_per_circuit"]) == (
        34.0 / 12, 4.5, 0.5)


def test_bottlenecks_count_positions_across_epochs_and_circuit_free_batches():
    t = PerformanceTracker()
    batch(t, time_ms=1.0, n_circuits=4)
    batch(t, time_ms=2.0, n_circuits=4)
    t.log_epoch(0)
    batch(t, i=0, epoch=1, time_ms=8.0, n_circuits=0)
    report = t.identify_bottlenecks()
    assert len(report["slowest_batches"]) == 3
    first = report["slowest_batches"][0]
    assert first["batch_idx"] == 2 and first["efficiency_ms_per_circuit"] == 0
    assert type(first["efficiency_ms_per_circuit"]) is int
    assert report["min_ms_per_circuit"] == 0 and report["max_ms_per_circuit"] == 0.5


def test_a_nan_batch_time_ranks_first():
    t = PerformanceTracker()
    for ms in (3.0, math.nan, 9.0, math.nan, 1.0):
        batch(t, time_ms=ms)
    assert [e["batch_idx"] for e in t.identify_bottlenecks()["slowest_batches"]] == [1, 3, 2, 0, 4]
