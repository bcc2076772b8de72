"""Early stopping, the convergence detector and create_fennimold."""

import math
import random

import numpy as np
import pytest

from korvid.ml import fennimold
from korvid.ml.fennimold import ConvergenceDetector, EarlyStopping, create_fennimold

LOGGER = "korvid.ml.fennimold"


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


class Text(str):
    pass


def feed(stopper, values, start=0, weights=None):
    return [stopper.should_stop(start + i, v, weights) for i, v in enumerate(values)]


def detector(values, **kwargs):
    d = ConvergenceDetector(**kwargs)
    for epoch, value in enumerate(values):
        d.update(epoch, value)
    return d


def test_module_layout():
    assert fennimold.logger.name == LOGGER
    names = [n for n in vars(fennimold) if not n.startswith("__")]
    assert names == ["logger", "EarlyStopping", "ConvergenceDetector", "create_fennimold"]
    assert EarlyStopping.__bases__ == ConvergenceDetector.__bases__ == (object,)


# ---------------------------------------------------------------- EarlyStopping: construction


def test_early_stopping_defaults(logs):
    e = EarlyStopping()
    assert vars(e) == {"patience": 10, "min_delta": 0.0, "mode": "min", "restore_best_weights": True,
                       "baseline": None, "verbose": True, "wait": 0, "stopped_epoch": 0, "best_epoch": 0,
                       "best_value": math.inf, "best_weights": None, "monitor_op": np.less}
    assert list(vars(e))[:6] == ["patience", "min_delta", "mode", "restore_best_weights", "baseline", "verbose"]
    assert logs() == ["Initialized EarlyStopping: patience=10, min_delta=0.0, mode=min"]
    assert logs("INFO") == logs()


@pytest.mark.parametrize("kwargs, fields", [
    ({"mode": "max"}, {"best_value": -math.inf, "monitor_op": np.greater}),
    ({"baseline": 1, "mode": "max"}, {"best_value": 1.0, "baseline": 1.0}),
    ({"patience": 10.9, "restore_best_weights": 0, "verbose": []}, {"patience": 10, "restore_best_weights": False,
                                                                    "verbose": False}),
    ({"patience": True, "min_delta": 1}, {"patience": 1, "min_delta": 1.0}),
    ({"patience": np.int64(3), "baseline": np.float32(0.5)}, {"patience": 3, "baseline": 0.5}),
])
def test_early_stopping_argument_conversion(kwargs, fields):
    e = EarlyStopping(**kwargs)
    for name, value in fields.items():
        assert getattr(e, name) == value and type(getattr(e, name)) is type(value)


def test_early_stopping_logs_whatever_verbose_says(logs):
    EarlyStopping(patience=3, min_delta=1e-5, mode="max", verbose=False)
    assert logs() == ["Initialized EarlyStopping: patience=3, min_delta=1e-05, mode=max"]


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"mode": "MIN"}, ValueError, "Mode must be 'min' or 'max', got: MIN"),
    ({"mode": "minimum", "patience": -1, "min_delta": -0.1}, ValueError, "Mode must be 'min' or 'max', got: minimum"),
    ({"patience": -1, "min_delta": -0.1}, ValueError, "Patience must be non-negative, got: -1"),
    ({"min_delta": -0.1}, ValueError, "min_delta must be non-negative, got: -0.1"),
    ({"mode": None}, TypeError, "Argument 'mode' has incorrect type (expected str, got NoneType)"),
    ({"mode": Text("min")}, TypeError, "Argument 'mode' has incorrect type (expected str, got Text)"),
    ({"patience": "10", "mode": "avg"}, TypeError, "Argument 'patience' has incorrect type (expected int, got str)"),
    ({"baseline": "1.0"}, TypeError, "Argument 'baseline' has incorrect type (expected float, got str)"),
    ({"min_delta": None}, TypeError, "Argument 'min_delta' has incorrect type (expected float, got NoneType)"),
])
def test_early_stopping_refusals(kwargs, kind, message, logs):
    with pytest.raises(kind) as e:
        EarlyStopping(**kwargs)
    assert str(e.value) == message
    assert logs() == []


# ---------------------------------------------------------------- EarlyStopping: watching


def test_patience_counts_misses(logs):
    e = EarlyStopping(patience=2, min_delta=0)
    logs.clear()
    assert feed(e, [1.0, 1.0, 1.0], start=4) == [False, False, True]
    assert (e.wait, e.stopped_epoch, e.best_epoch, e.best_value) == (2, 6, 4, 1.0)
    assert logs("INFO") == [
        "Epoch 4: min improved to 1.000000",
        "Epoch 5: No improvement for 1 epochs (patience: 2)",
        "Epoch 6: No improvement for 2 epochs (patience: 2)",
        "Early stopping triggered at epoch 6. Best epoch: 4 with value: 1.000000",
    ]


@pytest.mark.parametrize("mode, min_delta, best, value, improves", [
    ("min", 0.0, math.inf, 1e300, True),
    ("max", 0.0, -math.inf, -1e300, True),
    ("min", 0.1, 1.0, 0.95, False),
    ("min", 0.1, 1.0, 0.89, True),
    ("max", 0.1, 1.0, 1.05, False),
    ("max", 0.1, 1.0, 1.11, True),
    ("min", 0.0, 1.0, 1.0, False),
    ("min", 0.0, 1.0, math.nan, False),
    ("max", 0.0, 1.0, math.nan, False),
])
def test_improvement_test(mode, min_delta, best, value, improves):
    e = EarlyStopping(mode=mode, min_delta=min_delta)
    e.best_value = best
    assert e._is_improvement(value) is improves
    assert e.should_stop(1, value) is False
    assert e.wait == (0 if improves else 1)


def test_patience_zero_stops_at_the_first_miss():
    e = EarlyStopping(patience=0, verbose=False)
    assert feed(e, [3.0, 2.0, 2.5]) == [False, False, True]


def test_after_stopping_the_object_keeps_watching():
    e = EarlyStopping(patience=1, verbose=False)
    assert feed(e, [1.0, 2.0, 3.0]) == [False, True, True]
    assert e.stopped_epoch == 2
    assert e.should_stop(3, 0.5) is False and e.wait == 0 and e.best_epoch == 3


def test_baseline_never_beaten(logs):
    e = EarlyStopping(patience=3, baseline=0.25, mode="min")
    assert feed(e, [0.5, 0.3, 0.26], start=1, weights={"w": 1}) == [False, False, True]
    assert (e.best_epoch, e.best_value, e.best_weights) == (0, 0.25, None)
    assert logs("INFO")[-1] == "Early stopping triggered at epoch 3. Best epoch: 0 with value: 0.250000"


def test_infinite_best_value_prints_as_inf(logs):
    e = EarlyStopping(patience=1, mode="max")
    e.should_stop(0, math.nan)
    assert logs("INFO")[-1] == "Early stopping triggered at epoch 0. Best epoch: 0 with value: -inf"


def test_best_weights_are_the_very_object_passed():
    e = EarlyStopping(patience=5, verbose=False)
    first, later, worse = {"w": [1.0]}, {"w": [2.0]}, {"w": [3.0]}
    e.should_stop(0, 1.0, first)
    assert e.get_best_weights() is first
    e.should_stop(1, 0.5, None)  # an improvement without weights keeps the earlier ones
    assert e.best_weights is first and e.best_epoch == 1
    e.should_stop(2, 0.4, later)
    e.should_stop(3, 0.9, worse)
    assert e.get_best_weights() is later
    first["w"].append(9.0)  # not copied: the caller's snapshot is what is kept
    e.restore_best_weights = False
    e.should_stop(4, 0.1, worse)
    assert e.get_best_weights() is later


def test_no_weights_kept_without_restore():
    e = EarlyStopping(restore_best_weights=False, verbose=False)
    e.should_stop(0, 1.0, {"w": 1})
    assert e.get_best_weights() is None


def test_quiet_stopper_logs_nothing_after_construction(logs):
    e = EarlyStopping(patience=1, verbose=False)
    feed(e, [1.0, 2.0, 0.5])
    e.reset()
    assert logs() == ["Initialized EarlyStopping: patience=1, min_delta=0.0, mode=min"]


@pytest.mark.parametrize("epoch, recorded", [(3.9, 3), (np.int64(4), 4), (True, 1), (-2.5, -2)])
def test_epoch_converted(epoch, recorded):
    e = EarlyStopping(verbose=False)
    e.should_stop(epoch, 1.0)
    assert e.best_epoch == recorded and type(e.best_epoch) is int


@pytest.mark.parametrize("args, name", [(("3", 1.0), "epoch"), ((3, "low"), "current_value"), ((None, 1.0), "epoch")])
def test_should_stop_refuses_before_recording(args, name):
    e = EarlyStopping(verbose=False)
    before = dict(vars(e))
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        e.should_stop(*args)
    assert vars(e) == before


def test_values_are_stored_as_floats():
    e = EarlyStopping(verbose=False)
    e.should_stop(0, 3)
    assert e.best_value == 3.0 and type(e.best_value) is float


def test_improvement_is_reached_through_the_object():
    class Always(EarlyStopping):
        def _is_improvement(self, current_value):
            return True

    e = Always(patience=0, verbose=False)
    assert feed(e, [5.0, 6.0, 7.0]) == [False] * 3 and e.best_value == 7.0


def test_settings_are_read_at_call_time():
    e = EarlyStopping(verbose=False)
    e.should_stop(0, 1.0)
    e.mode = "anything"  # any text but "min" tests as "max"
    assert e._is_improvement(2.0) and not e._is_improvement(0.5)
    e.min_delta = 5.0
    assert not e._is_improvement(2.0)


@pytest.mark.parametrize("kwargs, best", [({}, math.inf), ({"mode": "max"}, -math.inf), ({"baseline": 0.3}, 0.3)])
def test_reset(kwargs, best, logs):
    e = EarlyStopping(patience=1, **kwargs)
    feed(e, [0.5, 0.9, 0.9], weights={"w": 0})
    op = e.monitor_op
    logs.clear()
    e.reset()
    assert (e.wait, e.stopped_epoch, e.best_epoch, e.best_value, e.best_weights) == (0, 0, 0, best, None)
    assert e.monitor_op is op and e.patience == 1
    assert logs() == ["Early stopping state reset"]


def test_get_state():
    e = EarlyStopping()
    state = e.get_state()
    assert state == {"wait": 0, "stopped_epoch": 0, "best_epoch": 0, "best_value": math.inf, "patience": 10,
                     "min_delta": 0.0, "mode": "min"}
    assert list(state) == ["wait", "stopped_epoch", "best_epoch", "best_value", "patience", "min_delta", "mode"]
    feed(e, [2.0, 3.0])
    assert e.get_state() is not state and e.get_state()["wait"] == 1 and state["wait"] == 0


# ---------------------------------------------------------------- ConvergenceDetector: construction


def test_detector_defaults(logs):
    d = ConvergenceDetector(verbose=False)
    assert vars(d) == {"window_size": 10, "plateau_threshold": 1e-4, "divergence_threshold": 0.1, "mode": "min",
                       "verbose": False, "history": [], "epochs": []}
    assert list(vars(d)) == ["window_size", "plateau_threshold", "divergence_threshold", "mode", "verbose",
                             "history", "epochs"]
    assert logs("INFO") == ["Initialized ConvergenceDetector: window_size=10, plateau_threshold=0.0001, mode=min"]
    assert ConvergenceDetector(10.9).window_size == 10


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"window_size": 1}, ValueError, "window_size must be at least 2, got: 1"),
    ({"window_size": True}, ValueError, "window_size must be at least 2, got: 1"),
    ({"window_size": -4.5}, ValueError, "window_size must be at least 2, got: -4"),
    ({"mode": "MIN"}, ValueError, "Mode must be 'min' or 'max', got: MIN"),
    ({"mode": "minimum", "window_size": 1}, ValueError, "Mode must be 'min' or 'max', got: minimum"),
    ({"window_size": "10"}, TypeError, "Argument 'window_size' has incorrect type (expected int, got str)"),
    ({"mode": None}, TypeError, "Argument 'mode' has incorrect type (expected str, got NoneType)"),
    ({"plateau_threshold": "x"}, TypeError,
     "Argument 'plateau_threshold' has incorrect type (expected float, got str)"),
])
def test_detector_refusals(kwargs, kind, message, logs):
    with pytest.raises(kind) as e:
        ConvergenceDetector(**kwargs)
    assert str(e.value) == message
    assert logs() == []


# ---------------------------------------------------------------- ConvergenceDetector: recording


def test_history_trimmed_to_three_windows():
    d = detector([-100.0] + [float(v) for v in range(1, 31)], window_size=10, verbose=False)
    assert d.history == [float(v) for v in range(1, 31)] and d.epochs == list(range(1, 31))
    assert d.get_statistics()["best_value"] == 1.0  # the first value is gone


def test_update_converts_and_refuses_before_recording():
    d = ConvergenceDetector(verbose=False)
    d.update(2.9, 3)
    assert d.epochs == [2] and d.history == [3.0] and type(d.history[0]) is float
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        d.update(3, "x")
    with pytest.raises(TypeError, match="Argument 'epoch' has incorrect type"):
        d.update("3", 1.0)
    assert d.history == [3.0] and d.epochs == [2]


def test_too_few_values():
    d = detector([1.0] * 9, verbose=False)
    assert (d.has_plateaued(), d.is_diverging(), d.is_oscillating()) == (False, False, False)
    assert d.get_trend_direction() == "insufficient_data"
    stats = d.get_statistics()
    assert stats == {"status": "insufficient_data", "samples": 9, "required": 10}
    assert list(stats) == ["status", "samples", "required"]


# ---------------------------------------------------------------- ConvergenceDetector: checks


@pytest.mark.parametrize("values, trend", [
    ([1, 2, 4], 1.5), ([3.0, 2.5, 2.0, 1.5], -0.5), ([7.0], 0.0), ([], 0.0), ([2.0, 5.0], 3.0),
])
def test_calculate_trend(values, trend):
    assert ConvergenceDetector(verbose=False)._calculate_trend(values) == trend


@pytest.mark.parametrize("values", [(1.0, 2.0), np.array([1.0, 2.0]), None])
def test_calculate_trend_takes_exactly_a_list(values):
    with pytest.raises(TypeError, match="Argument 'values' has incorrect type \\(expected list"):
        ConvergenceDetector(verbose=False)._calculate_trend(values)


def test_plateau(logs):
    values = [10.0] * 9 + [10.001]
    d = detector(values)
    cv = np.std(values) / abs(np.mean(values))
    assert cv == pytest.approx(3.0e-5, rel=1e-2)
    assert d.has_plateaued() is True
    assert logs("INFO")[-1] == f"Plateau detected: CV={cv:.6f} < threshold=0.0001"
    flat = detector([10.0] * 10, plateau_threshold=1e-300, verbose=False)
    assert flat.has_plateaued() and flat.get_trend_direction() == "stable"
    assert not flat.is_diverging() and not flat.is_oscillating()
    # a zero mean compares the absolute spread
    assert not detector([-1.0, 1.0] * 5, plateau_threshold=0.999, verbose=False).has_plateaued()
    assert detector([-1.0, 1.0] * 5, plateau_threshold=1.001, verbose=False).has_plateaued()
    assert not detector([10.0] * 10, plateau_threshold=0.0, verbose=False).has_plateaued()


@pytest.mark.parametrize("step, mode, direction, diverging", [
    (-0.5, "min", "improving", False),
    (0.2, "min", "degrading", True),
    (0.2, "max", "improving", False),
    (-0.2, "max", "degrading", True),
    (0.05, "min", "degrading", False),
    (1e-6, "min", "stable", False),
])
def test_direction_and_divergence(step, mode, direction, diverging):
    d = detector([5.0 + step * i for i in range(10)], mode=mode, verbose=False)
    assert d.get_trend_direction() == direction
    assert d.is_diverging() is diverging


def test_divergence_line(logs):
    assert detector([5.0 + 0.2 * i for i in range(10)]).is_diverging()
    assert logs("WARNING") == ["Divergence detected: trend=0.200000, threshold=0.1"]


def test_boundaries_are_strict():
    # a slope of exactly 0.25, computed without rounding
    d = detector([0.25 * i for i in range(10)], divergence_threshold=0.25, plateau_threshold=0.25, verbose=False)
    assert d._calculate_trend(d.history) == 0.25
    assert not d.is_diverging()
    assert d.get_trend_direction() == "degrading"


def test_oscillation(logs):
    d = detector([1.0, 2.0] * 5)
    assert d.is_oscillating() is True
    assert logs("INFO")[-1] == "Oscillation detected: ratio=1.00, changes=8/8"
    # signs -1, -1, 0, -1, -1: two changes out of four, and the test is strict
    steady = detector([5.0, 4.0, 3.0, 3.0, 2.0, 1.0], window_size=6, verbose=False)
    assert not steady.is_oscillating()
    assert steady.is_oscillating(0.49) and not steady.is_oscillating(oscillation_threshold=0.5)
    pair = detector([1.0, 9.0, 1.0], window_size=2, verbose=False)  # one difference: the ratio is 0
    assert not pair.is_oscillating(0.0) and pair.is_oscillating(-0.1)


def test_nan_in_the_window(logs):
    d = detector([1.0] * 5 + [math.nan] + [1.0] * 4)
    logs.clear()
    assert not d.has_plateaued() and not d.is_diverging()
    assert d.get_trend_direction() == "degrading"
    stats = d.get_statistics()
    assert all(math.isnan(stats[k]) for k in ("mean", "std", "min", "max", "trend"))
    assert stats["best_value"] is min(d.history)


def test_statistics(logs):
    values = [3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0, 5.0, 3.0, 5.0, 8.0]
    d = detector(values, window_size=5, verbose=False)
    stats = d.get_statistics()
    window = values[-5:]
    assert list(stats) == ["current_value", "best_value", "mean", "std", "min", "max", "trend", "trend_direction",
                           "has_plateaued", "is_diverging", "is_oscillating", "samples_analyzed"]
    assert stats == {
        "current_value": 8.0, "best_value": 1.0, "mean": np.mean(window), "std": np.std(window),
        "min": 3.0, "max": 8.0, "trend": d._calculate_trend(window), "trend_direction": "degrading",
        "has_plateaued": False, "is_diverging": True, "is_oscillating": False, "samples_analyzed": 5,
    }
    assert all(type(stats[k]) is float for k in ("current_value", "best_value", "mean", "std", "min", "max", "trend"))
    assert detector(values, window_size=5, mode="max", verbose=False).get_statistics()["best_value"] == 9.0


def test_statistics_log_each_finding_in_order(logs):
    d = detector([10.0, 10.2, 10.1, 10.3, 10.2, 10.4, 10.3, 10.5, 10.4, 10.6], plateau_threshold=1.0,
                 divergence_threshold=0.0)
    logs.clear()
    stats = d.get_statistics()
    assert (stats["has_plateaued"], stats["is_diverging"], stats["is_oscillating"]) == (True, True, True)
    findings = [line.split(":")[0] for line in logs()]
    assert findings == ["Plateau detected", "Divergence detected", "Oscillation detected"]


@pytest.mark.parametrize("n", [2, 7, 8, 9, 17, 128, 129, 300])
def test_figures_agree_with_numpy_to_the_last_bit(n):
    rng = random.Random(n)
    values = [rng.gauss(0, 1) * 10 ** rng.randint(-3, 3) for _ in range(n)]
    d = detector(values, window_size=n, verbose=False)
    stats = d.get_statistics()
    y, x = np.array(values), np.arange(n)
    slope = (n * np.sum(x * y) - np.sum(x) * np.sum(y)) / (n * np.sum(x ** 2) - np.sum(x) ** 2)
    assert (stats["mean"], stats["std"], stats["trend"]) == (np.mean(y), np.std(y), slope)
    assert (stats["min"], stats["max"]) == (np.min(y), np.max(y))


def test_checks_are_reached_through_the_object():
    class Rising(ConvergenceDetector):
        def _calculate_trend(self, values):
            assert type(values) is list and len(values) == self.window_size
            return 5.0

        def has_plateaued(self):
            return "plateau?"

    d = Rising(window_size=3, verbose=False)
    for v in (1.0, 1.0, 1.0):
        d.update(0, v)
    assert d.is_diverging() and d.get_trend_direction() == "degrading"
    stats = d.get_statistics()
    assert (stats["trend"], stats["has_plateaued"], stats["is_diverging"]) == (5.0, "plateau?", True)


def test_settings_read_at_call_time():
    d = detector([float(i) for i in range(10)], verbose=False)
    d.mode = "other"  # anything but "min" reads as "max"
    assert d.get_trend_direction() == "improving" and not d.is_diverging()
    d.window_size = 3
    assert d.get_statistics()["samples_analyzed"] == 3 and d.get_statistics()["mean"] == 8.0


def test_detector_reset(logs):
    d = detector([1.0] * 12, window_size=4)
    history = d.history
    logs.clear()
    d.reset()
    assert d.history == [] and d.epochs == [] and d.history is not history
    assert (d.window_size, d.mode) == (4, "min")
    assert logs() == ["Convergence detector state reset"]
    d.verbose = False
    d.reset()
    assert logs() == ["Convergence detector state reset"]


# ---------------------------------------------------------------- create_fennimold


def test_create_fennimold():
    e = create_fennimold()
    assert type(e) is EarlyStopping and vars(e) == vars(EarlyStopping())
    assert create_fennimold("patience", patience=3, mode="max").patience == 3
    d = create_fennimold("convergence", window_size=15)
    assert type(d) is ConvergenceDetector and d.window_size == 15
    assert type(create_fennimold(strategy="convergence")) is ConvergenceDetector


@pytest.mark.parametrize("call, kind, message", [
    (lambda: create_fennimold("Patience"), ValueError,
     "Unsupported strategy: Patience. Use 'patience' or 'convergence'"),
    (lambda: create_fennimold("convergence", patience=3), TypeError,
     "__init__() got an unexpected keyword argument 'patience'"),
    (lambda: create_fennimold("patience", 3), TypeError,
     "create_fennimold() takes at most 1 positional argument (2 given)"),
    (lambda: create_fennimold(Text("patience")), TypeError,
     "Argument 'strategy' has incorrect type (expected str, got Text)"),
    (lambda: create_fennimold(mode="avg"), ValueError, "Mode must be 'min' or 'max', got: avg"),
    (lambda: create_fennimold("convergence", window_size=1), ValueError, "window_size must be at least 2, got: 1"),
])
def test_create_fennimold_errors(call, kind, message):
    with pytest.raises(kind) as e:
        call()
    assert str(e.value) == message


def test_trainer_use():
    # as the trainer drives it: a loss watched with restore on, weights a fresh dict per epoch
    e = EarlyStopping(patience=2, min_delta=0.01, mode="min", restore_best_weights=True, verbose=True)
    losses = [1.0, 0.8, 0.795, 0.79, 0.9]
    states = [{"epoch": i} for i in range(len(losses))]
    answers = [e.should_stop(i, loss, weights=states[i]) for i, loss in enumerate(losses)]
    assert answers == [False, False, False, True, True]
    assert e.best_epoch == 1 and e.get_best_weights() is states[1]
