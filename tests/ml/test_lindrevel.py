import dataclasses
import logging
import math

import numpy as np
import pytest

from korvid.ml.lindrevel import GradientNoiseTracker, GradientStatistics

LOGGER = "korvid.ml.lindrevel"


@pytest.fixture
def warnings_log(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    caplog.clear()
    return caplog


def fed(values, **kwargs):
    t = GradientNoiseTracker(**kwargs)
    for step, g in enumerate(values):
        t.update(np.asarray(g, dtype=float), step)
    return t


def test_record_has_seven_required_fields():
    assert [f.name for f in dataclasses.fields(GradientStatistics)] == [
        "step", "gradient_norm", "gradient_variance", "gradient_snr", "gradient_max", "gradient_min",
        "mean_gradient_magnitude"]
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(GradientStatistics))


def test_construction_checks_the_windows_and_logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    t = GradientNoiseTracker(10, 10.9)
    assert (t.window_size, t.compute_snr_window, t.gradient_history.maxlen, t.stats_history) == (10, 10, 10, [])
    assert caplog.messages == ["Initialized GradientNoiseTracker: window_size=10, snr_window=10"]
    with pytest.raises(ValueError, match=r"^compute_snr_window \(11\) must be <= window_size \(10\)$"):
        GradientNoiseTracker(10, 11)
    with pytest.raises(ValueError):
        GradientNoiseTracker(-2, -3)
    with pytest.raises(TypeError):
        GradientNoiseTracker("10")


def test_statistics_of_one_gradient():
    s = GradientNoiseTracker().update(np.array([3.0, 4.0]), 5)
    assert (s.step, s.gradient_norm, s.gradient_variance, s.gradient_snr, s.gradient_max, s.gradient_min,
            s.mean_gradient_magnitude) == (5, 5.0, 0.25, 0.0, 4.0, 3.0, 3.5)
    m = GradientNoiseTracker().update(np.array([[1.0, -2.0], [0.5, 7.0]]), 0)
    g = np.array([1.0, -2.0, 0.5, 7.0])
    assert m.gradient_norm == pytest.approx(np.linalg.norm(g))
    assert (m.gradient_variance, m.gradient_max, m.gradient_min) == (pytest.approx(g.var()), 7.0, -2.0)


def test_tracker_keeps_its_own_copies_within_the_window():
    t = GradientNoiseTracker(window_size=3, compute_snr_window=2)
    g = np.array([1.0, 2.0])
    for step in range(5):
        g[0] = step
        t.update(g, step)
    assert [h[0] for h in t.gradient_history] == [2.0, 3.0, 4.0]
    assert len(t.stats_history) == 5


def test_snr_starts_with_the_window_and_again_after_reset():
    rng = np.random.default_rng(3)
    gradients = rng.normal(1.0, 0.5, size=(12, 4))
    t = fed(gradients)
    snrs = [s.gradient_snr for s in t.stats_history]
    assert snrs[:9] == [0.0] * 9 and all(x > 0 for x in snrs[9:])
    window = gradients[2:12]
    expected = np.mean(np.abs(window.mean(axis=0)) / (window.std(axis=0) + 1e-8))
    assert snrs[11] == pytest.approx(expected, rel=1e-12)
    t.reset()
    assert (len(t.gradient_history), t.stats_history, t.window_size) == (0, [], 100)
    assert t.update(gradients[0], 0).gradient_snr == 0.0


def test_steady_gradients_give_an_snr_of_one_and_a_half_times_ten_to_the_eight():
    t = fed([[1.0, -2.0]] * 10)
    assert t.stats_history[-1].gradient_snr == pytest.approx(1.5e8, rel=1e-9)


def test_empty_gradient_is_a_value_error_after_its_copy_is_kept():
    t = GradientNoiseTracker()
    with pytest.raises(ValueError, match="^zero-size array to reduction operation maximum which has no identity$"):
        t.update(np.array([]), 0)
    assert (len(t.gradient_history), t.stats_history) == (1, [])


def test_shapes_that_cannot_be_stacked_fail_the_snr():
    t = fed([[1.0, 2.0]] * 2, window_size=3, compute_snr_window=3)
    with pytest.raises(ValueError, match="same shape"):
        t.update(np.array([1.0, 2.0, 3.0]), 2)
    assert len(t.stats_history) == 2 and len(t.gradient_history) == 3


def test_nan_gradient_warns_nothing(warnings_log):
    s = GradientNoiseTracker().update(np.array([np.nan, 1.0]), 0)
    assert all(math.isnan(v) for v in (s.gradient_norm, s.gradient_variance, s.gradient_max, s.gradient_min))
    assert warnings_log.messages == []


def test_stability_warnings(warnings_log):
    t = GradientNoiseTracker()
    t.update(np.zeros(3), 7)
    t.update(np.array([3.0, -3.0]), 8)
    assert warnings_log.messages == [
        "Step 7: Very small gradient norm (0.00e+00). Possible barren plateau!",
        "Step 8: High gradient variance (9.000). Consider adaptive measurement or more shots."]
    warnings_log.clear()
    t._check_stability(GradientStatistics(9, 1e-6, 1.0, 0.5, 0, 0, 0))
    t._check_stability(GradientStatistics(10, 1.23e-7, 1.5, 0.4567, 0, 0, 0))
    assert warnings_log.messages == [
        "Step 10: Low gradient SNR (0.457). Training may be unstable. Consider increasing SPSA samples.",
        "Step 10: High gradient variance (1.500). Consider adaptive measurement or more shots.",
        "Step 10: Very small gradient norm (1.23e-07). Possible barren plateau!"]


def test_recent_statistics_selection():
    t = GradientNoiseTracker()
    assert t.get_recent_statistics() == {}
    t = fed([[3.0, 4.0], [6.0, 8.0], [0.0, 1.0]])
    r = t.get_recent_statistics(10)
    assert list(r) == ["avg_gradient_norm", "avg_gradient_variance", "avg_gradient_snr", "avg_gradient_magnitude",
                       "n_steps"]
    assert (r["avg_gradient_norm"], r["n_steps"]) == (pytest.approx(16 / 3), 3)
    assert t.get_recent_statistics(0)["n_steps"] == 3
    assert t.get_recent_statistics(2.7)["avg_gradient_norm"] == pytest.approx(5.5)


def test_sample_advice_reads_the_last_ten_records_through_the_object():
    empty = GradientNoiseTracker()
    assert (empty.should_increase_samples(), empty.should_decrease_samples()) == (False, False)
    noisy = fed([[3.0, -3.0]] * 3)
    assert (noisy.should_increase_samples(), noisy.should_decrease_samples()) == (True, False)

    class Steady(GradientNoiseTracker):
        def get_recent_statistics(self, n_steps=10):
            self.asked = n_steps
            return {"avg_gradient_variance": 0.01, "avg_gradient_snr": 5.0}

    steady = Steady()
    steady.update(np.ones(2), 0)
    assert (steady.should_increase_samples(), steady.should_decrease_samples(), steady.asked) == (False, True, 10)
    assert steady.should_increase_samples(snr_threshold=6.0)


def test_plateau_detection(warnings_log):
    t = fed([[1e-6]] * 19)
    warnings_log.clear()
    assert not t.detect_plateau()
    assert warnings_log.messages == []
    t.update(np.array([1e-6]), 19)
    warnings_log.clear()
    assert t.detect_plateau() and t.detect_plateau()
    assert warnings_log.messages == ["Training plateau detected: gradient norm < 0.0001 for 20 consecutive steps"] * 2
    warnings_log.clear()
    assert not t.detect_plateau(threshold=1e-6)
    assert t.detect_plateau(window=3, threshold=5e-05) and t.detect_plateau(window=3, threshold=1)
    assert warnings_log.messages[-2:] == [
        "Training plateau detected: gradient norm < 5e-05 for 3 consecutive steps",
        "Training plateau detected: gradient norm < 1.0 for 3 consecutive steps"]
    assert GradientNoiseTracker().detect_plateau(window=0)


def test_summary():
    assert GradientNoiseTracker().get_summary() == {"total_steps": 0}
    t = fed([[3.0, 4.0], [6.0, 8.0], [0.0, 1.0]], window_size=5, compute_snr_window=2)
    s = t.get_summary()
    norms = np.array([5.0, 10.0, 1.0])
    snrs = [x.gradient_snr for x in t.stats_history]
    assert list(s) == ["total_steps", "mean_gradient_norm", "std_gradient_norm", "mean_variance", "mean_snr",
                       "min_gradient_norm", "max_gradient_norm"]
    assert (s["total_steps"], s["min_gradient_norm"], s["max_gradient_norm"]) == (3, 1.0, 10.0)
    assert s["std_gradient_norm"] == pytest.approx(norms.std())
    assert s["mean_snr"] == pytest.approx(np.mean(snrs[1:])) and snrs[0] == 0.0
    assert fed([[1.0, 2.0]] * 3).get_summary()["mean_snr"] == 0.0
