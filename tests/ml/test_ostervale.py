"""Metric histories, the metrics tracker, the metrics analyzer and create_ostervale."""

import dataclasses
import json
import math
import random
import time

import numpy as np
import pytest

from korvid.ml import ostervale
from korvid.ml.ostervale import MetricEntry, MetricHistory, MetricsAnalyzer, MetricsTracker, create_ostervale

LOGGER = "korvid.ml.ostervale"
STAT_KEYS = ["count", "mean", "std", "min", "max", "median", "latest"]


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


class Text(str):
    pass


def history(values, steps=None):
    h = MetricHistory("m")
    for i, v in enumerate(values):
        h.add(v, None if steps is None else steps[i])
    return h


def tracker(**metrics):
    t = MetricsTracker()
    for name, values in metrics.items():
        for v in values:
            t.add_metric(name, v)
    return t


def same(a, b):
    """Equal as floats, NaN equal to NaN."""
    return (math.isnan(a) and math.isnan(b)) or a == b


def test_module_layout():
    assert ostervale.logger.name == LOGGER
    names = [n for n in vars(ostervale) if not n.startswith("__")]
    assert names == ["logger", "MetricHistory", "MetricEntry", "MetricsTracker", "MetricsAnalyzer",
                     "create_ostervale"]
    for cls in (MetricHistory, MetricsTracker, MetricsAnalyzer):
        assert cls.__bases__ == (object,)


def test_metric_entry_is_a_dataclass_with_a_fresh_metadata_each():
    assert [(f.name, f.default) for f in dataclasses.fields(MetricEntry)][:4] == [
        ("name", dataclasses.MISSING), ("value", dataclasses.MISSING), ("step", None), ("timestamp", None)]
    a, b = MetricEntry("loss", 0.5), MetricEntry(name="loss", value=0.5, step=3)
    a.metadata["epoch"] = 1
    assert b.metadata == {} and a == MetricEntry("loss", 0.5, None, None, {"epoch": 1})
    assert repr(b) == "MetricEntry(name='loss', value=0.5, step=3, timestamp=None, metadata={})"
    assert dataclasses.replace(b, value=0.25).value == 0.25


# ---------------------------------------------------------------- MetricHistory


def test_new_history_is_empty():
    h = MetricHistory("loss")
    assert vars(h) == {"name": "loss", "values": [], "steps": [], "timestamps": []}
    assert (h.get_latest(), h.get_all(), h.get_statistics(), h.get_range(0, 100), len(h)) == (None, [], {}, [], 0)


def test_default_steps_are_positions():
    h = history([0.5, 0.4])
    assert h.steps == [0, 1] and h.values == [0.5, 0.4]
    assert (h.get_latest(), h.get_all(), h.get_at_step(1), h.get_at_step(2)) == (0.4, [0.5, 0.4], 0.4, None)


def test_repeated_and_falling_steps():
    h = history([1.0, 2.0, 3.0, 4.0, 5.0], steps=[5, 5, 3, 7, 3])
    assert (h.get_at_step(5), h.get_at_step(3), h.get_at_step(6)) == (1.0, 3.0, None)
    assert h.get_range(3, 3) == [(3, 3.0), (3, 5.0)]
    assert h.get_range(3, 5) == [(5, 1.0), (5, 2.0), (3, 3.0), (3, 5.0)]
    assert h.get_range(5, 2) == []


def test_add_converts_its_arguments():
    h = MetricHistory("m")
    h.add(3, step=2.9, timestamp=12)
    h.add(np.float32(0.5), step=np.int64(-4), timestamp=12.5)
    h.add(True)
    assert h.values == [3.0, 0.5, 1.0] and [type(v) for v in h.values] == [float] * 3
    assert h.steps == [2, -4, 2] and [type(s) for s in h.steps] == [int] * 3
    assert h.timestamps[:2] == [12.0, 12.5] and type(h.timestamps[0]) is float


def test_default_timestamp_is_the_wall_clock(monkeypatch):
    h = MetricHistory("m")
    before = time.time()
    h.add(0.1)
    after = time.time()
    assert before <= h.timestamps[0] <= after
    monkeypatch.setattr(time, "time", lambda: 1234.5)
    h.add(0.2)
    assert h.timestamps[1] == 1234.5


@pytest.mark.parametrize("call, name, got", [
    (lambda h: h.add("0.5"), "value", "str"),
    (lambda h: h.add(None), "value", "NoneType"),
    (lambda h: h.add(1.0, step="1"), "step", "str"),
    (lambda h: h.add(1.0, timestamp="now"), "timestamp", "str"),
    (lambda h: h.get_at_step(None), "step", "NoneType"),
    (lambda h: h.get_range(0, "9"), "end_step", "str"),
])
def test_history_refuses_wrong_kinds_before_recording(call, name, got):
    h = history([1.0])
    with pytest.raises(TypeError) as e:
        call(h)
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected {'float' if name in ('value', 'timestamp') else 'int'}, got {got})"
    assert (h.values, h.steps, len(h.timestamps)) == ([1.0], [0], 1)


@pytest.mark.parametrize("name", [1, None, Text("loss")])
def test_history_name_must_be_text(name):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        MetricHistory(name)


@pytest.mark.parametrize("values, expected", [
    ([2.0], {"count": 1, "mean": 2.0, "std": 0.0, "min": 2.0, "max": 2.0, "median": 2.0, "latest": 2.0}),
    ([1, 2, 3, 4], {"count": 4, "mean": 2.5, "std": math.sqrt(1.25), "min": 1.0, "max": 4.0, "median": 2.5,
                    "latest": 4.0}),
    ([3.0, -1.0, 7.0], {"count": 3, "mean": 3.0, "std": math.sqrt(32 / 3), "min": -1.0, "max": 7.0, "median": 3.0,
                        "latest": 7.0}),
])
def test_statistics(values, expected):
    stats = history(values).get_statistics()
    assert list(stats) == STAT_KEYS and stats == pytest.approx(expected, rel=1e-15)
    assert type(stats["count"]) is int and all(type(stats[k]) is float for k in STAT_KEYS[1:])


@pytest.mark.parametrize("n", [5, 8, 127, 129, 1000, 4099])
def test_statistics_agree_with_numpy_to_the_last_bit(n):
    rng = random.Random(n)
    values = [rng.uniform(-1e3, 1e5) for _ in range(n)]
    stats = history(values).get_statistics()
    a = np.array(values)
    assert (stats["mean"], stats["std"], stats["min"], stats["max"], stats["median"]) == (
        np.mean(a), np.std(a), np.min(a), np.max(a), np.median(a))


def test_nan_spreads_through_the_statistics():
    stats = history([1.0, math.nan, 3.0]).get_statistics()
    assert stats["count"] == 3 and stats["latest"] == 3.0
    assert all(math.isnan(stats[k]) for k in ("mean", "std", "min", "max", "median"))


def test_get_all_is_a_copy_and_lists_are_the_state():
    h = history([1.0, 2.0])
    h.get_all().append(99.0)
    assert h.values == [1.0, 2.0]
    h.values.append(5.0)  # the public lists are the history's own
    assert h.get_latest() == 5.0 and len(h) == 3 and h.get_statistics()["max"] == 5.0
    h.values = [7.0]
    assert h.get_all() == [7.0] and h.get_latest() == 7.0


def test_clear_keeps_the_name_and_restarts_the_steps():
    h = history([1.0, 2.0, 3.0])
    old = h.values
    h.clear()
    assert (h.name, len(h), h.values, h.steps, h.timestamps) == ("m", 0, [], [], [])
    assert old == [1.0, 2.0, 3.0]
    h.add(9.0)
    assert h.steps == [0]


def test_lists_of_different_lengths_are_read_within_their_bounds():
    h = MetricHistory("m")
    h.values, h.steps, h.timestamps = [1.0, 2.0], [0, 1, 2, 3], [0.0]
    assert h.get_at_step(1) == 2.0
    with pytest.raises(IndexError, match="list index out of range"):
        h.get_at_step(3)
    assert h.get_range(0, 10) == [(0, 1.0), (1, 2.0)]
    h.values = [1.0, 2.0, 3.0, 4.0, 5.0]
    assert h.get_range(0, 10) == [(0, 1.0), (1, 2.0), (2, 3.0), (3, 4.0)]
    assert len(h) == 5 and h.get_statistics()["count"] == 5


def test_values_that_are_not_numbers_fail_the_statistics():
    h = MetricHistory("m")
    h.values = [1.0, "two"]
    with pytest.raises(TypeError, match="must be real number, not str"):
        h.get_statistics()


# ---------------------------------------------------------------- MetricsTracker: construction and adding


def test_tracker_defaults(logs):
    t = MetricsTracker()
    assert vars(t) == {"auto_compute_stats": True, "history_limit": 0, "histories": {}, "_stats_cache": {},
                       "_cache_valid": {}}
    assert list(vars(t)) == ["auto_compute_stats", "history_limit", "histories", "_stats_cache", "_cache_valid"]
    assert repr(t) == "MetricsTracker(0 metrics, 0 entries)"
    assert logs("INFO") == ["MetricsTracker initialized"] == logs()


def test_tracker_arguments_converted():
    t = MetricsTracker(auto_compute_stats=[], history_limit=3.7)
    assert t.auto_compute_stats is False and t.history_limit == 3 and type(t.history_limit) is int
    with pytest.raises(TypeError, match="Argument 'history_limit' has incorrect type"):
        MetricsTracker(history_limit="3")


def test_history_limit_keeps_the_newest_entries():
    t = MetricsTracker(history_limit=3)
    for step in range(1, 6):
        t.add_metric("loss", step / 10, step=step, timestamp=100.0 + step)
    h = t.get_history("loss")
    assert (h.values, h.steps, h.timestamps) == ([0.3, 0.4, 0.5], [3, 4, 5], [103.0, 104.0, 105.0])
    assert repr(t) == "MetricsTracker(1 metrics, 3 entries)"


@pytest.mark.parametrize("limit", [0, -5])
def test_no_limit_drops_nothing(limit):
    t = MetricsTracker(history_limit=limit)
    for v in range(50):
        t.add_metric("m", v)
    assert len(t.get_history("m")) == 50


def test_trimming_replaces_lists_held_elsewhere():
    t = MetricsTracker(history_limit=2)
    for v in (1.0, 2.0):
        t.add_metric("m", v)
    held = t.get_history("m").values
    t.add_metric("m", 3.0)
    assert held == [1.0, 2.0, 3.0]  # the list as it stood before the trim, left alone
    assert t.get_history("m").values == [2.0, 3.0] and t.get_history("m").values is not held
    t.add_metric("m", 4.0)
    assert t.get_all_values("m") == [3.0, 4.0]


def test_default_steps_repeat_at_the_limit():
    t = MetricsTracker(history_limit=2)
    for v in (1.0, 2.0, 3.0, 4.0):
        t.add_metric("m", v)
    assert t.get_history("m").steps == [2, 2]


@pytest.mark.parametrize("limit, kept", [(2, [4.0, 5.0]), (np.int64(3), [3.0, 4.0, 5.0]), (10 ** 30, None),
                                         (-(10 ** 30), None), (True, [5.0])])
def test_history_limit_is_read_at_each_add(limit, kept):
    t = tracker(m=[1.0, 2.0, 3.0, 4.0])
    t.history_limit = limit
    t.add_metric("m", 5.0)
    assert t.get_all_values("m") == (kept or [1.0, 2.0, 3.0, 4.0, 5.0])


def test_trimming_cuts_each_list_on_its_own():
    t = MetricsTracker(history_limit=2)
    t.import_from_dict({"m": {"values": [1.0, 2.0, 3.0], "steps": [0], "timestamps": [0.0, 1.0, 2.0, 3.0, 4.0]}})
    t.add_metric("m", 4.0, step=9, timestamp=9.0)
    h = t.get_history("m")
    assert (h.values, h.steps, h.timestamps) == ([3.0, 4.0], [0, 9], [4.0, 9.0])


def test_metadata_is_accepted_and_not_kept():
    t = MetricsTracker()
    t.add_metric("accuracy", 0.85, step=10, metadata={"split": "holdout"})
    h = t.get_history("accuracy")
    assert (h.values, h.steps) == ([0.85], [10])
    assert "holdout" not in json.dumps(t.export_to_dict()) + json.dumps(vars(h))


@pytest.mark.parametrize("call, name", [
    (lambda t: t.add_metric(1, 0.5), "name"),
    (lambda t: t.add_metric(Text("a"), 0.5), "name"),
    (lambda t: t.add_metric("a", "0.5"), "value"),
    (lambda t: t.add_metric("a", 0.5, step="1"), "step"),
    (lambda t: t.add_metric("a", 0.5, timestamp="t"), "timestamp"),
    (lambda t: t.add_metric("a", 0.5, metadata=[("k", 1)]), "metadata"),
    (lambda t: t.add_metrics([("a", 0.5)]), "metrics"),
    (lambda t: t.get_latest(None), "name"),
    (lambda t: t.get_best_value("a", mode=None), "mode"),
    (lambda t: t.get_improvement("a", window="2"), "window"),
    (lambda t: t.import_from_dict([]), "data"),
    (lambda t: t.compare_metrics("a", 2), "metric2"),
])
def test_tracker_refuses_wrong_kinds_before_changing(call, name):
    t = tracker(a=[1.0])
    before = t.export_to_dict()
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(t)
    assert t.export_to_dict() == before


def test_add_metrics_shares_the_step():
    t = MetricsTracker()
    t.add_metric("b", 1.0)
    t.add_metrics({"a": 0.5, "b": 2})
    t.add_metrics({"a": 0.25, "b": 3.0}, step=10)
    assert t.get_all_metrics() == ["b", "a"]
    assert t.get_history("a").steps == [0, 10] and t.get_history("b").steps == [0, 1, 10]
    assert t.get_all_values("b") == [1.0, 2.0, 3.0]


def test_add_metrics_stops_at_a_bad_value():
    t = MetricsTracker()
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        t.add_metrics({"a": 1.0, "b": "high", "c": 3.0})
    assert t.get_all_metrics() == ["a"]


def test_add_metrics_goes_through_add_metric():
    seen = []

    class Logged(MetricsTracker):
        def add_metric(self, name, value, step=None, timestamp=None, metadata=None):
            seen.append((name, value, step))
            super().add_metric(name, value, step, timestamp, metadata)

    t = Logged()
    t.add_metrics({"a": 1.0, "b": 2.0}, step=4)
    assert seen == [("a", 1.0, 4), ("b", 2.0, 4)] and t.get_latest("b") == 2.0


# ---------------------------------------------------------------- MetricsTracker: reading


def test_missing_metrics_never_raise():
    t = tracker(a=[1.0])
    assert t.get_latest("x") is None and t.get_history("x") is None and t.get_all_values("x") == []
    assert t.get_statistics("x") == {} and t.compare_metrics("a", "x") == {} and t.compare_metrics("x", "a") == {}
    assert t.get_best_value("x") is None and t.get_improvement("x") is None
    assert t._compute_correlation("a", "x") is None and t._compute_correlation("x", "y") is None
    assert t._stats_cache == {} and t.get_all_metrics() == ["a"]


def test_get_history_is_the_stored_history():
    t = tracker(a=[1.0])
    h = t.get_history("a")
    assert h is t.histories["a"] and isinstance(h, MetricHistory)
    h.add(2.0)
    assert t.get_latest("a") == 2.0 and t.get_all_values("a") == [1.0, 2.0]


def test_get_latest_is_a_float():
    t = MetricsTracker()
    t.import_from_dict({"a": {"values": [1, 2], "steps": [0, 1], "timestamps": [0, 0]}})
    assert t.get_latest("a") == 2.0 and type(t.get_latest("a")) is float
    t.reset_metric("a")
    assert t.get_latest("a") is None


def test_statistics_are_cached_until_the_metric_changes():
    t = tracker(a=[1.0, 2.0], b=[5.0])
    first = t.get_statistics("a")
    assert t.get_statistics("a") is first and t._cache_valid == {"a": True, "b": False}
    t.add_metric("b", 6.0)
    assert t.get_statistics("a") is first
    t.add_metric("a", 9.0)
    assert t._cache_valid["a"] is False and t._stats_cache["a"] is first  # stale, kept, never served
    assert t.get_statistics("a")["latest"] == 9.0 and t.get_statistics("a")["count"] == 3


def test_edits_through_the_history_do_not_mark_the_cache_stale():
    t = tracker(a=[1.0])
    t.get_statistics("a")
    t.get_history("a").add(5.0)
    assert t.get_statistics("a")["count"] == 1


def test_without_caching_nothing_is_cached():
    t = MetricsTracker(auto_compute_stats=False)
    t.add_metric("a", 1.0)
    for _ in range(3):
        assert t.get_statistics("a")["count"] == 1
    t.get_metrics_summary()
    t.export_to_dict()
    assert t._stats_cache == {}
    assert t.get_statistics("a") is not t.get_statistics("a")


def test_statistics_of_an_emptied_metric_are_cached_empty():
    t = tracker(a=[1.0])
    t.reset_metric("a")
    assert t.get_statistics("a") == {} and t._stats_cache == {"a": {}} and t._cache_valid == {"a": True}


def test_summary_in_insertion_order():
    t = tracker(z=[1.0], a=[2.0, 4.0])
    summary = t.get_metrics_summary()
    assert list(summary) == ["z", "a"] == t.get_all_metrics()
    assert summary["a"]["mean"] == 3.0 and summary["a"] is t._stats_cache["a"]


def test_compare_metrics():
    t = tracker(a=[1.0, 2.0, 3.0], b=[2.0, 4.0, 6.0], c=[1.0, 2.0])
    result = t.compare_metrics("a", "b")
    assert list(result) == ["mean_diff", "std_diff", "correlation"]
    assert result["mean_diff"] == -2.0
    assert result["std_diff"] == pytest.approx(math.sqrt(2 / 3) - math.sqrt(8 / 3), abs=1e-12)
    assert result["correlation"] == pytest.approx(1.0, abs=1e-12)
    uneven = t.compare_metrics("a", "c")
    assert uneven["mean_diff"] == 0.5 and uneven["correlation"] is None
    t.reset_metric("c")
    assert t.compare_metrics("a", "c") == {} and t.compare_metrics("c", "a") == {}


@pytest.mark.parametrize("x, y, expected", [
    ([1.0], [2.0], math.nan),
    ([1.0, 1.0, 1.0], [1.0, 2.0, 3.0], math.nan),
    ([1.0, 2.0, 3.0], [3.0, 2.0, 1.0], -1.0),
    ([1.0, 2.0, 4.0], [1.0, 3.0, 2.0], float(np.corrcoef([1.0, 2.0, 4.0], [1.0, 3.0, 2.0])[0, 1])),
])
def test_correlation(x, y, expected):
    t = tracker(x=x, y=y)
    r = t._compute_correlation("x", "y")
    assert type(r) is float and (same(r, expected) or r == pytest.approx(expected, abs=1e-12))


def test_correlation_stays_within_bounds():
    rng = random.Random(3)
    for _ in range(200):
        x = [rng.uniform(-1, 1) * 10 ** rng.randint(-5, 5) for _ in range(rng.randint(2, 40))]
        t = tracker(x=x, y=[2.5 * v - 1.0 for v in x], z=[rng.random() for _ in x])
        assert -1.0 <= t._compute_correlation("x", "z") <= 1.0
        assert t._compute_correlation("x", "y") == pytest.approx(1.0, abs=1e-9)
        assert t._compute_correlation("x", "z") == pytest.approx(np.corrcoef(x, t.get_all_values("z"))[0, 1], abs=1e-9)


@pytest.mark.parametrize("mode, best", [("min", 0.2), ("max", 0.9), ("MIN", 0.9), ("best", 0.9), ("m\udce9", 0.9)])
def test_best_value(mode, best):
    t = tracker(a=[0.5, 0.2, 0.9])
    assert t.get_best_value("a", mode) == best
    assert t.get_best_value("a") == 0.2


def test_best_value_of_an_emptied_or_nan_metric():
    t = tracker(a=[0.5], n=[0.5, math.nan])
    t.reset_metric("a")
    assert t.get_best_value("a") is None and math.isnan(t.get_best_value("n"))


@pytest.mark.parametrize("values, window, expected", [
    ([4.0, 3.0, 2.0, 1.0], 2, 2.0),
    ([1.0, 2.0, 3.0, 4.0], 2, -2.0),
    ([1.0, 2.0, 3.0, 4.0], 2.9, -2.0),
    ([1.0, 5.0, 3.0], 2, 1.0 - 4.0),        # the older window is cut short at the start
    ([1.0, 2.0, 3.0], 4, None),
    ([1.0, 2.0], 2, math.nan),              # exactly `window` values: the older window is empty
    ([1.0, 2.0], 0, math.nan),              # window 0: the newer window is everything
    (list(range(30)), 10, -10.0),
])
def test_improvement(values, window, expected):
    t = tracker(a=values)
    result = t.get_improvement("a", window)
    if expected is None:
        assert result is None
    else:
        assert type(result) is float and same(result, expected)


def test_improvement_default_window():
    t = tracker(a=[float(v) for v in range(20, 0, -1)])
    assert t.get_improvement("a") == 10.0
    assert t.get_improvement("a", 21) is None


def test_reset_metric(logs):
    t = tracker(a=[1.0, 2.0], b=[1.0])
    t.get_statistics("a")
    logs.clear()
    t.reset_metric("a")
    t.reset_metric("missing")
    assert t.get_all_metrics() == ["a", "b"] and t.get_latest("a") is None and len(t.get_history("a")) == 0
    assert t.get_statistics("a") == {} and t.compare_metrics("a", "b") == {}
    assert logs("INFO") == ["Reset metric: a"] == logs()
    t.add_metric("a", 5.0)
    assert t.get_history("a").steps == [0]


def test_reset_all(logs):
    t = MetricsTracker(auto_compute_stats=False, history_limit=7)
    t.add_metric("a", 1.0)
    logs.clear()
    t.reset_all()
    assert vars(t) == {"auto_compute_stats": False, "history_limit": 7, "histories": {}, "_stats_cache": {},
                       "_cache_valid": {}}
    assert logs() == ["Reset all metrics"]


def test_repr_counts_every_entry():
    t = tracker(a=[1.0, 2.0], b=[3.0])
    assert repr(t) == "MetricsTracker(2 metrics, 3 entries)"
    t.reset_metric("a")
    assert repr(t) == "MetricsTracker(2 metrics, 1 entries)"


# ---------------------------------------------------------------- MetricsTracker: export and import


def test_export_layout():
    t = MetricsTracker()
    t.add_metric("loss", 0.5, step=3, timestamp=10.0)
    t.add_metric("loss", 0.25, step=4, timestamp=11.0)
    t.add_metric("acc", 0.75, timestamp=12.0)
    t.reset_metric("acc")
    assert t.export_to_dict() == {
        "loss": {"values": [0.5, 0.25], "steps": [3, 4], "timestamps": [10.0, 11.0],
                 "statistics": {"count": 2, "mean": 0.375, "std": 0.125, "min": 0.25, "max": 0.5, "median": 0.375,
                                "latest": 0.25}},
        "acc": {"values": [], "steps": [], "timestamps": [], "statistics": {}},
    }
    assert list(t.export_to_dict()["loss"]) == ["values", "steps", "timestamps", "statistics"]
    assert t._cache_valid == {"loss": True, "acc": True}


def test_export_is_independent_of_the_tracker():
    t = tracker(a=[1.0, 2.0])
    exported = t.export_to_dict()
    exported["a"]["values"].append(100.0)
    exported["a"]["steps"].clear()
    exported["a"]["statistics"]["mean"] = -1.0
    assert t.get_all_values("a") == [1.0, 2.0] and t.get_history("a").steps == [0, 1]
    assert t.get_statistics("a")["mean"] == 1.5


def test_export_round_trips_through_json():
    t = MetricsTracker()
    rng = random.Random(5)
    for step in range(40):
        t.add_metrics({"loss": rng.random(), "grad": rng.random() * 10}, step=step * 2)
    t.add_metric("nan", math.nan)
    text = json.dumps(t.export_to_dict())
    other = MetricsTracker()
    other.import_from_dict(json.loads(text))
    assert other.get_all_metrics() == ["loss", "grad", "nan"]
    assert json.dumps(other.export_to_dict()) == text
    for name in ("loss", "grad"):
        mine, theirs = t.get_history(name), other.get_history(name)
        assert (mine.values, mine.steps, mine.timestamps) == (theirs.values, theirs.steps, theirs.timestamps)


def test_import_replaces_and_appends(logs):
    t = MetricsTracker(history_limit=2)
    t.add_metric("a", 1.0)
    t.add_metric("b", 1.0)
    t.get_statistics("a")
    values = [5.0, 6.0, 7.0, 8.0, 9.0]
    logs.clear()
    t.import_from_dict({"c": {"values": [1.0], "steps": [0], "timestamps": [0.0]},
                        "a": {"values": values, "steps": [0, 1, 2, 3, 4], "timestamps": [0.0] * 5,
                              "statistics": {"ignored": True}}})
    assert logs() == ["Imported 2 metrics"]
    assert t.get_all_metrics() == ["a", "b", "c"]
    assert t.get_history("a").values is values  # taken unchanged
    assert t.get_statistics("a")["mean"] == 7.0 and len(t.get_history("a")) == 5  # no trimming on import
    t.add_metric("a", 10.0)
    assert t.get_all_values("a") == [9.0, 10.0]


def test_import_stops_at_an_entry_without_its_lists(logs):
    t = MetricsTracker()
    logs.clear()
    with pytest.raises(KeyError, match="timestamps"):
        t.import_from_dict({"a": {"values": [1.0], "steps": [0], "timestamps": [0.0]},
                            "b": {"values": [2.0], "steps": [0]},
                            "c": {"values": [3.0], "steps": [0], "timestamps": [0.0]}})
    assert t.get_all_metrics() == ["a"] and logs() == []


def test_import_of_uneven_lists_is_read_within_bounds():
    t = MetricsTracker()
    t.import_from_dict({"a": {"values": [1.0, 2.0], "steps": [0, 1, 2], "timestamps": []}})
    with pytest.raises(IndexError):
        t.get_history("a").get_at_step(2)
    assert t.get_history("a").get_range(0, 5) == [(0, 1.0), (1, 2.0)]
    assert t.get_statistics("a")["count"] == 2 and repr(t) == "MetricsTracker(1 metrics, 2 entries)"
    assert t.export_to_dict()["a"]["timestamps"] == []


def test_import_names_must_be_text():
    t = MetricsTracker()
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        t.import_from_dict({1: {"values": [], "steps": [], "timestamps": []}})
    assert t.histories == {}


# ---------------------------------------------------------------- create_ostervale


def test_create_ostervale():
    t = create_ostervale(history_limit=1000)
    assert isinstance(t, MetricsTracker) and t.history_limit == 1000 and t.auto_compute_stats is True
    with pytest.raises(TypeError):
        create_ostervale(5)
    with pytest.raises(TypeError, match="limit"):
        create_ostervale(limit=5)


# ---------------------------------------------------------------- MetricsAnalyzer


def analyzer(**metrics):
    return MetricsAnalyzer(tracker(**metrics))


def test_analyzer_refers_to_the_tracker():
    t = MetricsTracker()
    a = MetricsAnalyzer(t)
    assert vars(a) == {"tracker": t}
    assert a.detect_trend("loss", 2) == "insufficient_data"
    t.add_metrics({"loss": 2.0})
    t.add_metrics({"loss": 1.0})
    assert a.detect_trend("loss", 2) == "improving"


@pytest.mark.parametrize("values, window, trend", [
    ([float(v) for v in range(10, 0, -1)], 10, "improving"),
    ([float(v) for v in range(1, 11)], 10, "degrading"),
    ([0.5] * 10, 10, "stable"),
    ([0.0, 0.001], 2, "degrading"),         # a slope of exactly 0.001 is not stable
    ([0.001, 0.0], 2, "improving"),
    ([0.0, 0.0009], 2, "stable"),
    ([3.0, 9.0, 1.0], 1, "stable"),
    ([float(v) for v in range(90)] + [float(89 - v) for v in range(1, 11)], 10, "improving"),
    ([1.0, 2.0], 3, "insufficient_data"),
    ([1.0, 2.0, 3.0], 3.9, "degrading"),
    ([5.0, 4.0, 3.0], 0, "improving"),      # window 0: the whole history
])
def test_detect_trend(values, window, trend):
    assert analyzer(m=values).detect_trend("m", window) == trend


def test_detect_trend_default_window_and_missing_metric():
    a = analyzer(m=[float(v) for v in range(9)])
    assert a.detect_trend("m") == "insufficient_data" and a.detect_trend("missing") == "insufficient_data"
    a.tracker.add_metric("m", 9.0)
    assert a.detect_trend("m") == "degrading"


def test_window_zero_on_a_metric_without_values():
    t = tracker(m=[1.0])
    t.reset_metric("m")
    a = MetricsAnalyzer(t)
    assert a.detect_trend("m", 0) == "insufficient_data"
    assert a.get_convergence_status("m", 0) == {"converged": False, "reason": "insufficient_data"}


def test_slope_matches_a_least_squares_fit():
    rng = random.Random(11)
    for n in (2, 3, 17, 1000):
        values = [rng.gauss(0, 1) + 0.002 * i for i in range(n)]
        fitted = np.polyfit(np.arange(n), values, 1)[0]
        expected = "stable" if abs(fitted) < 0.001 else ("improving" if fitted < 0 else "degrading")
        if abs(abs(fitted) - 0.001) > 1e-9:
            assert analyzer(m=values).detect_trend("m", n) == expected


@pytest.mark.parametrize("values, trend", [
    ([-0.97, 1.24, 1e300, -1.17, -1.5], "improving"),  # least squares: -0.347; the huge middle value weighs 0
    ([0.0, 0.0, 1e300, 0.0, 0.005000000000005], "degrading"),  # slopes 1e-15 on either side of the threshold
    ([0.0, 0.0, -1e300, 0.0, 0.004999999999995], "stable"),
    ([1e308, 0.0, -1e308], "improving"),  # products past the largest double
    ([1e-300, 2e-300, 3e-300], "stable"),
    ([0.0, float("inf")], "degrading"),
])
def test_detect_trend_takes_the_exact_least_squares_slope(values, trend):
    assert analyzer(m=values).detect_trend("m", len(values)) == trend


@pytest.mark.parametrize("train, val, threshold, result", [
    ([0.25], [0.5], 0.1, True),
    ([0.25], [0.5], 0.25, False),     # a gap equal to the threshold is no overfitting
    ([0.5, 0.25], [0.1, 0.5], 0.2, True),  # only the latest values count
    ([0.5], [0.25], 0.1, False),
    ([0.25], [0.5], -1, True),
])
def test_detect_overfitting(train, val, threshold, result):
    assert analyzer(train=train, val=val).detect_overfitting("train", "val", threshold) is result


def test_detect_overfitting_without_values():
    a = analyzer(train=[0.1], val=[5.0])
    assert a.detect_overfitting("train", "val") is True
    assert a.detect_overfitting("train", "missing") is False and a.detect_overfitting("missing", "val") is False
    a.tracker.reset_metric("val")
    assert a.detect_overfitting("train", "val") is False


def test_convergence_status():
    a = analyzer(flat=[1.0, 1.02] * 10, falling=[3.0 - 0.1 * i for i in range(20)], short=[1.0] * 19)
    flat = a.get_convergence_status("flat")
    assert list(flat) == ["converged", "variance", "trend", "recent_mean"]
    assert flat["converged"] is True and flat["trend"] == "stable"
    assert flat["variance"] == pytest.approx(1e-4) and flat["recent_mean"] == pytest.approx(1.01)
    assert flat["variance"] == np.var([1.0, 1.02] * 10) and flat["recent_mean"] == np.mean([1.0, 1.02] * 10)
    falling = a.get_convergence_status("falling")
    assert falling["converged"] is False and falling["trend"] == "improving"
    assert falling["variance"] == pytest.approx(0.3325)
    assert a.get_convergence_status("short") == {"converged": False, "reason": "insufficient_data"}
    assert a.get_convergence_status("missing", 1) == {"converged": False, "reason": "insufficient_data"}
    assert a.get_convergence_status("short", 5)["converged"] is True


def test_convergence_trend_goes_through_the_object():
    class Fixed(MetricsAnalyzer):
        def detect_trend(self, name, window=10):
            return f"{name}:{window}"

    assert Fixed(tracker(m=[1.0] * 4)).get_convergence_status("m", 3)["trend"] == "m:3"


def test_analyzer_reads_only_through_the_trackers_methods():
    class Source:
        def get_all_values(self, name):
            return [4.0, 3.0, 2.0]

        def get_statistics(self, name):
            return {"latest": 1.0 if name == "train" else 2.0}

    a = MetricsAnalyzer(Source())
    assert a.detect_trend("anything", 3) == "improving"
    assert a.detect_overfitting("train", "val") is True
    assert a.get_convergence_status("x", 2)["recent_mean"] == 2.5


@pytest.mark.parametrize("call, name", [
    (lambda a: a.detect_trend(3), "name"),
    (lambda a: a.detect_trend("m", "10"), "window"),
    (lambda a: a.detect_overfitting("m", "m", "0.1"), "threshold"),
    (lambda a: a.get_convergence_status("m", None), "window"),
])
def test_analyzer_refuses_wrong_kinds(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(analyzer(m=[1.0]))
