"""The adaptive shot allocator: phase shots, the spread of gradient norms, clipping and statistics."""

import numpy as np
import pytest

from korvid.ml import bristovan
from korvid.ml.bristovan import AdaptiveShotAllocator

LOGGER = "korvid.ml.bristovan"

# Gradient lists by the spread (population standard deviation) of their norms.
HIGH = [np.array([0.0, 0.0]), np.array([3.0, 4.0])]     # norms 0 and 5: spread 2.5
LOW = [np.array([1.0, 1.0])] * 3                         # spread ~0
MID = [np.array([0.0]), np.array([0.1])]                 # spread 0.05: inside both thresholds


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


class Grads(list):
    pass


def test_module_layout():
    assert bristovan.logger.name == LOGGER
    assert [n for n in vars(bristovan) if not n.startswith("__")] == ["logger", "AdaptiveShotAllocator"]
    assert AdaptiveShotAllocator.__bases__ == (object,)


def test_defaults_and_log(logs):
    a = AdaptiveShotAllocator()
    assert vars(a) == {"min_shots": 500, "max_shots": 2000, "base_shots": 1000, "variance_window": 5,
                       "high_variance_threshold": 0.1, "low_variance_threshold": 0.01,
                       "high_variance_multiplier": 1.5, "low_variance_multiplier": 0.75,
                       "gradient_history": [], "shot_history": []}
    assert logs("INFO") == logs() == ["Initialized adaptive shot allocator: shots 500-2000, base=1000"]


def test_arguments_are_converted_not_validated():
    a = AdaptiveShotAllocator(min_shots=2000.7, max_shots=500, high_variance_threshold=0, low_variance_threshold=1)
    assert (a.min_shots, a.max_shots) == (2000, 500)
    assert type(a.high_variance_threshold) is float and type(a.low_variance_threshold) is float


@pytest.mark.parametrize("kwargs, message", [
    ({"min_shots": "500"}, "Argument 'min_shots' has incorrect type (expected int, got str)"),
    ({"low_variance_multiplier": None}, "Argument 'low_variance_multiplier' has incorrect type (expected float, got NoneType)"),
])
def test_constructor_refuses_wrong_kinds(kwargs, message):
    with pytest.raises(TypeError) as e:
        AdaptiveShotAllocator(**kwargs)
    assert str(e.value) == message


# ---------------------------------------------------------------- allocation


@pytest.mark.parametrize("epoch, total, shots", [
    (0, 10, 500), (2, 10, 500), (3, 10, 1000), (6, 10, 1000), (7, 10, 2000), (10, 10, 2000), (25, 10, 2000),
    (0, 0, 500), (1, 0, 2000), (1, -3, 2000), (2.9, 10, 500),
])
def test_phase_shots(epoch, total, shots):
    a = AdaptiveShotAllocator()
    assert a.get_shots_for_batch(epoch, total) == shots
    assert a.shot_history == [shots]


@pytest.mark.parametrize("gradients, shots", [
    (HIGH, [750, 1500, 2000]),      # 3000 clipped to 2000
    (LOW, [500, 750, 1500]),        # 375 clipped to 500
    (MID, [500, 1000, 2000]),
])
def test_adjustment_table(gradients, shots):
    a = AdaptiveShotAllocator()
    got = [a.get_shots_for_batch(epoch, 10, gradients) for epoch in (0, 3, 7)]
    assert got == shots and all(type(s) is int for s in got)
    assert a.gradient_history == []     # recent gradients are never added to the history


def test_allocation_log_lines(logs):
    a = AdaptiveShotAllocator()
    logs.clear()
    a.get_shots_for_batch(3, 10, HIGH)
    a.get_shots_for_batch(5, 10, LOW)
    a.get_shots_for_batch(1, 3)
    assert logs("DEBUG") == logs() == [
        "High gradient variance (2.5000) \u2192 increasing shots by 1.5x",
        "Shot allocation: epoch 3/10 (progress=30.00%) \u2192 1500 shots",
        "Low gradient variance (0.0000) \u2192 decreasing shots by 0.75x",
        "Shot allocation: epoch 5/10 (progress=50.00%) \u2192 750 shots",
        "Shot allocation: epoch 1/3 (progress=33.33%) \u2192 1000 shots",
    ]


def test_middle_spread_logs_no_adjustment(logs):
    a = AdaptiveShotAllocator()
    logs.clear()
    a._adjust_for_variance(1000, MID)
    assert logs() == []


@pytest.mark.parametrize("history, recent, shots", [
    ([], [], 1000),                 # an empty list counts as absent; no history either
    (LOW[:2], None, 1000),          # a history of two is not used
    (LOW, None, 750),               # three entries are
    (LOW, [], 750),
    (LOW, HIGH[:1], 1000),          # one recent gradient: no adjustment, the history not consulted
    (LOW, HIGH, 1500),              # recent gradients replace the history
])
def test_history_or_recent_gradients(history, recent, shots):
    a = AdaptiveShotAllocator()
    for g in history:
        a.update_gradient_history(g)
    assert a.get_shots_for_batch(5, 10, recent) == shots


def test_only_the_last_window_of_history_counts():
    a = AdaptiveShotAllocator()
    for g in HIGH + LOW + LOW[:2]:     # seven entries: the last five are all the same gradient
        a.update_gradient_history(g)
    assert a.get_shots_for_batch(5, 10) == 750
    a.variance_window = 0             # the whole history, spread high again
    assert a.get_shots_for_batch(5, 10) == 1500


@pytest.mark.parametrize("which", ["high_variance_threshold", "low_variance_threshold"])
def test_a_spread_equal_to_a_threshold_adjusts_nothing(which):
    spread = np.std([np.linalg.norm(g) for g in HIGH])
    a = AdaptiveShotAllocator(**{which: spread})
    if which == "low_variance_threshold":
        a.high_variance_threshold = 10.0
    assert a._adjust_for_variance(1000, HIGH) == 1000


@pytest.mark.parametrize("kwargs, epoch, gradients, shots", [
    ({"base_shots": 999}, 5, LOW, 749),                       # 749.25 truncated, inside the range
    ({"min_shots": 2000, "max_shots": 500}, 0, None, 500),    # crossed bounds: max_shots wins
    ({"min_shots": 2000, "max_shots": 500}, 9, HIGH, 500),
    ({"high_variance_multiplier": 1.99}, 5, HIGH, 1990),
    ({"low_variance_multiplier": -1}, 5, LOW, 500),           # negative results are clipped too
])
def test_shot_edges(kwargs, epoch, gradients, shots):
    assert AdaptiveShotAllocator(**kwargs).get_shots_for_batch(epoch, 10, gradients) == shots


def test_adjust_for_variance_is_unclipped_and_reached_through_the_object():
    a = AdaptiveShotAllocator()
    assert a._adjust_for_variance(2000, HIGH) == 3000
    assert a._adjust_for_variance(500, LOW) == 375
    assert a._adjust_for_variance(1000, HIGH[:1]) == 1000
    seen = []

    class Fixed(AdaptiveShotAllocator):
        def _adjust_for_variance(self, base_shots, gradients):
            seen.append((base_shots, len(gradients)))
            return 1234.9

    f = Fixed()
    assert f.get_shots_for_batch(5, 10, [1]) == 1234     # clipped, then a host integer
    assert f.get_shots_for_batch(9, 10, [1]) == 1234
    assert seen == [(1000, 1), (2000, 1)]


@pytest.mark.parametrize("call, message", [
    (lambda a: a.get_shots_for_batch(1, 10, (HIGH[0], HIGH[1])),
     "Argument 'recent_gradients' has incorrect type (expected list, got tuple)"),
    (lambda a: a.get_shots_for_batch(1, 10, Grads(HIGH)),
     "Argument 'recent_gradients' has incorrect type (expected list, got Grads)"),
    (lambda a: a.get_shots_for_batch("1", 10), "Argument 'epoch' has incorrect type (expected int, got str)"),
    (lambda a: a._adjust_for_variance(1000, None), "Argument 'gradients' has incorrect type (expected list, got NoneType)"),
])
def test_wrong_kinds(call, message):
    with pytest.raises(TypeError) as e:
        call(AdaptiveShotAllocator())
    assert str(e.value) == message


def test_gradients_without_a_norm_fail_before_anything_is_recorded():
    a = AdaptiveShotAllocator()
    with pytest.raises(Exception):
        a.get_shots_for_batch(5, 10, [{"a": 1}, {"b": 2}])
    assert a.shot_history == []


# ---------------------------------------------------------------- history


def test_history_keeps_copies_and_is_trimmed():
    a = AdaptiveShotAllocator()
    grads = [np.full(2, float(i)) for i in range(11)]
    for g in grads[:10]:
        a.update_gradient_history(g)
    assert len(a.gradient_history) == 10
    grads[0][:] = 99.0
    assert a.gradient_history[0].tolist() == [0.0, 0.0]
    held = a.gradient_history
    a.update_gradient_history(grads[10])
    assert [g[0] for g in a.gradient_history] == [6.0, 7.0, 8.0, 9.0, 10.0]
    assert a.gradient_history is not held


def test_a_window_of_zero_keeps_every_gradient():
    a = AdaptiveShotAllocator(variance_window=0)
    for i in range(30):
        a.update_gradient_history(np.array([float(i)]))
    assert len(a.gradient_history) == 30


def test_a_gradient_without_copy_leaves_the_history_unchanged():
    a = AdaptiveShotAllocator()
    a.update_gradient_history(np.zeros(1))
    with pytest.raises(AttributeError):
        a.update_gradient_history((1.0, 2.0))
    assert len(a.gradient_history) == 1
    a.update_gradient_history([1.0, 2.0])     # anything with a copy operation
    assert a.gradient_history[1] == [1.0, 2.0]


# ---------------------------------------------------------------- statistics and reset


def test_statistics_and_reset():
    a = AdaptiveShotAllocator()
    assert a.get_statistics() == {"min_shots": 500, "max_shots": 2000, "base_shots": 1000, "total_allocations": 0}
    for epoch in (0, 5, 9):
        a.get_shots_for_batch(epoch, 10)
    a.update_gradient_history(np.array([3.0, 4.0]))
    stats = a.get_statistics()
    assert list(stats) == ["min_shots", "max_shots", "base_shots", "total_allocations", "average_shots",
                           "current_shots", "shot_range", "gradient_variance", "gradient_mean_norm"]
    assert stats["total_allocations"] == 3
    assert stats["average_shots"] == pytest.approx(3500 / 3) and isinstance(stats["average_shots"], float)
    assert stats["current_shots"] == 2000 and stats["shot_range"] == (500, 2000)
    assert stats["gradient_variance"] == 0.0 and stats["gradient_mean_norm"] == 5.0

    for g in HIGH:
        a.update_gradient_history(g)
    stats = a.get_statistics()
    # over the whole history: norms 5, 0, 5
    assert stats["gradient_variance"] == pytest.approx(np.std([5.0, 0.0, 5.0]))
    assert stats["gradient_mean_norm"] == pytest.approx(10 / 3)

    gradients, shots = a.gradient_history, a.shot_history
    a.reset()
    assert a.gradient_history is gradients and a.shot_history is shots and gradients == shots == []
    assert a.get_statistics() == {"min_shots": 500, "max_shots": 2000, "base_shots": 1000, "total_allocations": 0}
