"""Adaptive measurement: the policy, early-stopped measurement on host backends, and both combined."""

import asyncio
import dataclasses
import math
import warnings

import pytest

from korvid.storage import pimbraker
from korvid.storage.pimbraker import (AdaptiveMeasurementPolicy, CombinedAdaptiveMeasurement,
                                      EarlyStoppingMeasurement, MeasurementResult)
from support.measurement_backends import (EvenSplitBackend, OneOutcomeBackend, OvercountingBackend,
                                                Result)

LOGGER = "korvid.storage.pimbraker"
NAN = float("nan")


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


@pytest.fixture
def one_outcome():
    return OneOutcomeBackend()


@pytest.fixture
def even_split():
    return EvenSplitBackend()


@pytest.fixture
def overcounting():
    return OvercountingBackend()


def feed(policy, values):
    for v in values:
        policy.update_policy(v)


def measure(measurer, max_shots, backend, circuit="circuit", **kwargs):
    return asyncio.run(measurer.measure_with_early_stop(circuit, max_shots, backend, **kwargs))


def test_module_layout():
    assert pimbraker.logger.name == LOGGER
    names = [n for n in vars(pimbraker) if not n.startswith("__")]
    assert names == ["logger", "AdaptiveMeasurementPolicy", "MeasurementResult", "EarlyStoppingMeasurement",
                     "CombinedAdaptiveMeasurement"]


# ---------------------------------------------------------------- the policy: construction and phases


def test_policy_defaults_and_log(logs):
    p = AdaptiveMeasurementPolicy()
    assert vars(p) == {"available_bases": ["X", "Y", "Z"], "active_bases": ["X", "Y", "Z"], "min_bases": 1,
                       "initial_shots": 1024, "current_shots": 1024, "min_shots": 256, "max_shots": 4096,
                       "confidence_threshold": 0.95, "gradient_variance_history": [], "iteration": 0,
                       "total_shots_saved": 0}
    assert p.active_bases is not p.available_bases
    assert logs("INFO") == logs() == [
        "Initialized AdaptiveMeasurementPolicy: bases=['X', 'Y', 'Z'], shots=1024, min_bases=1, threshold=0.95"]


def test_policy_keeps_the_callers_basis_list():
    bases = ["Z", "X"]
    p = AdaptiveMeasurementPolicy(bases, min_bases=2.7, initial_shots=100.9, confidence_threshold=1)
    assert p.available_bases is bases and p.active_bases == bases and p.active_bases is not bases
    assert (p.min_bases, p.initial_shots, p.current_shots) == (2, 100, 100)
    assert type(p.confidence_threshold) is float
    bases.append("Y")
    assert p.get_measurement_config("exploration")["bases"] == ["Z", "X", "Y"]
    p.reset()
    assert p.active_bases == ["Z", "X", "Y"]
    empty = []
    assert AdaptiveMeasurementPolicy(empty).available_bases == ["X", "Y", "Z"] and empty == []


@pytest.mark.parametrize("phase, bases, shots, shared", [
    ("exploration", ["X", "Y", "Z"], 4096, "available_bases"),
    ("convergence", ["X", "Y", "Z"], 1024, "active_bases"),
    ("refinement", ["X"], 4096, None),
    ("warmup", ["X", "Y", "Z"], 1024, "active_bases"),
    ("Exploration", ["X", "Y", "Z"], 1024, "active_bases"),
])
def test_measurement_config(phase, bases, shots, shared, logs):
    p = AdaptiveMeasurementPolicy()
    logs.clear()
    config = p.get_measurement_config(phase)
    assert config == {"bases": bases, "shots": shots, "early_stop_confidence": 0.95}
    assert list(config) == ["bases", "shots", "early_stop_confidence"]
    if shared:
        assert config["bases"] is getattr(p, shared)
    else:
        assert config["bases"] is not p.active_bases
    assert logs("DEBUG") == logs() == [f"Measurement config for '{phase}': bases={len(bases)}, shots={shots}"]


def test_config_default_phase_is_convergence():
    p = AdaptiveMeasurementPolicy()
    assert p.get_measurement_config() == p.get_measurement_config("convergence")


@pytest.mark.parametrize("call, message", [
    (lambda p: p.get_measurement_config(None),
     "Argument 'training_phase' has incorrect type (expected str, got NoneType)"),
    (lambda p: p.update_policy("0.5"), "Argument 'gradient_variance' has incorrect type (expected float, got str)"),
    (lambda p: p.update_policy(None), "Argument 'gradient_variance' has incorrect type (expected float, got NoneType)"),
    (lambda p: AdaptiveMeasurementPolicy(("X",)), "Argument 'initial_bases' has incorrect type (expected list, got tuple)"),
    (lambda p: AdaptiveMeasurementPolicy(max_shots="1"), "Argument 'max_shots' has incorrect type (expected int, got str)"),
])
def test_policy_wrong_kinds_change_nothing(call, message):
    p = AdaptiveMeasurementPolicy()
    before = dict(vars(p))
    with pytest.raises(TypeError) as e:
        call(p)
    assert str(e.value) == message
    assert vars(p) == before


# ---------------------------------------------------------------- the policy: adaptation


def test_high_variance_adapts_on_the_tenth_call(logs):
    p = AdaptiveMeasurementPolicy()
    logs.clear()
    feed(p, [0.6] * 9)
    assert (p.current_shots, p.iteration, p.total_shots_saved) == (1024, 9, 0) and logs() == []
    p.update_policy(0.6)
    assert (p.current_shots, p.total_shots_saved) == (1228, -204)
    assert logs("INFO") == logs() == [
        "Iteration 10: Adapted measurement policy (variance=0.6000): shots: 1024 \u2192 1228, bases: 3 \u2192 3 "
        "[Total saved: -204 shots]"]


def test_growth_and_shrink_sequences():
    p = AdaptiveMeasurementPolicy()
    feed(p, [0.6] * 9)
    grown = []
    for _ in range(10):
        p.update_policy(0.6)
        grown.append(p.current_shots)
    assert grown == [1228, 1473, 1767, 2120, 2544, 3052, 3662, 4096, 4096, 4096]
    assert p.active_bases == ["X", "Y", "Z"]

    p = AdaptiveMeasurementPolicy()
    feed(p, [0.07] * 9)               # shrinks, but never drops a basis
    shrunk = []
    for _ in range(15):
        p.update_policy(0.07)
        shrunk.append(p.current_shots)
    assert shrunk == [921, 828, 745, 670, 603, 542, 487, 438, 394, 354, 318, 286, 257, 256, 256]
    assert p.active_bases == ["X", "Y", "Z"]


def test_low_variance_drops_bases_from_the_end(logs):
    p = AdaptiveMeasurementPolicy()
    feed(p, [0.01] * 9)
    logs.clear()
    p.update_policy(0.01)
    assert (p.current_shots, p.active_bases, p.total_shots_saved) == (921, ["X", "Y"], 103)
    held = p.active_bases
    p.update_policy(0.01)
    assert (p.current_shots, p.active_bases, p.total_shots_saved) == (828, ["X"], 196)
    assert held == ["X", "Y"]         # each removal is a new list
    p.update_policy(0.01)
    assert (p.current_shots, p.active_bases) == (745, ["X"])
    assert logs() == [
        "Iteration 10: Adapted measurement policy (variance=0.0100): shots: 1024 \u2192 921, bases: 3 \u2192 2 "
        "[Total saved: 103 shots]",
        "Iteration 11: Adapted measurement policy (variance=0.0100): shots: 921 \u2192 828, bases: 2 \u2192 1 "
        "[Total saved: 196 shots]",
        "Iteration 12: Adapted measurement policy (variance=0.0100): shots: 828 \u2192 745, bases: 1 \u2192 1 "
        "[Total saved: 279 shots]"]


@pytest.mark.parametrize("values", [[0.3] * 10, [0.5] * 10, [0.1] * 10, [0.0] * 5 + [1.0] * 5])
def test_a_middle_window_changes_nothing(values, logs):
    p = AdaptiveMeasurementPolicy()
    logs.clear()
    feed(p, values)
    assert (p.current_shots, p.active_bases, p.total_shots_saved, p.iteration) == (1024, ["X", "Y", "Z"], 0, 10)
    assert logs() == []


def test_every_call_from_the_tenth_looks_at_the_last_ten():
    p = AdaptiveMeasurementPolicy()
    feed(p, [0.3] * 10 + [2.0])      # mean 0.47: nothing
    assert p.current_shots == 1024
    p.update_policy(2.0)              # mean 0.64
    assert p.current_shots == 1228


def test_limits_hold_quietly(logs):
    p = AdaptiveMeasurementPolicy(initial_shots=4096)
    feed(p, [0.6] * 12)
    p2 = AdaptiveMeasurementPolicy(initial_shots=256, min_bases=3)
    feed(p2, [0.0] * 12)
    assert (p.current_shots, p2.current_shots, p2.active_bases) == (4096, 256, ["X", "Y", "Z"])
    assert [m for m in logs() if "Adapted" in m] == []


@pytest.mark.parametrize("value, shots, saved", [(0.6, 4096, 904), (0.01, 4500, 500)])
def test_initial_shots_above_the_cap(value, shots, saved):
    p = AdaptiveMeasurementPolicy(initial_shots=5000, min_bases=3)
    feed(p, [value] * 10)
    assert (p.current_shots, p.total_shots_saved) == (shots, saved)


def test_min_bases_zero_can_leave_no_basis():
    p = AdaptiveMeasurementPolicy(min_bases=0)
    assert p.get_measurement_config("refinement")["bases"] == []
    feed(p, [0.0] * 12)
    assert p.active_bases == [] and p.get_measurement_config()["bases"] == []
    assert p.available_bases == ["X", "Y", "Z"]


def test_negative_min_bases_is_a_slice_end():
    p = AdaptiveMeasurementPolicy(min_bases=-1)
    assert p.get_measurement_config("refinement")["bases"] == ["X", "Y"]


def test_a_nan_variance_stalls_until_it_leaves_the_window():
    p = AdaptiveMeasurementPolicy()
    feed(p, [NAN] + [0.6] * 9)
    assert p.current_shots == 1024
    p.update_policy(0.6)
    assert p.current_shots == 1228


def test_policy_statistics_and_reset(logs):
    p = AdaptiveMeasurementPolicy()
    assert p.get_statistics() == {"iterations": 0}
    feed(p, [0.2] * 9)
    stats = p.get_statistics()
    assert stats == {"iterations": 9, "current_shots": 1024, "active_bases": 3, "mean_variance": pytest.approx(0.2),
                     "total_shots_saved": 0, "avg_shots_per_iteration": 1024.0}
    assert list(stats) == ["iterations", "current_shots", "active_bases", "mean_variance", "total_shots_saved",
                           "avg_shots_per_iteration"]
    assert isinstance(stats["avg_shots_per_iteration"], float)
    feed(p, [0.0] * 10)
    assert p.get_statistics()["total_shots_saved"] == p.total_shots_saved > 0

    history = p.gradient_variance_history
    logs.clear()
    p.reset()
    assert (p.current_shots, p.active_bases, p.iteration, p.total_shots_saved) == (1024, ["X", "Y", "Z"], 0, 0)
    assert p.active_bases is not p.available_bases
    assert p.gradient_variance_history is history and history == []
    assert p.get_statistics() == {"iterations": 0}
    assert logs() == ["Reset AdaptiveMeasurementPolicy"]


def test_statistics_without_iterations_report_the_initial_shots():
    p = AdaptiveMeasurementPolicy(initial_shots=500)
    p.update_policy(0.2)
    p.iteration = 0
    p.current_shots = 700
    assert p.get_statistics()["avg_shots_per_iteration"] == 500


# ---------------------------------------------------------------- MeasurementResult


def test_measurement_result_record():
    assert dataclasses.is_dataclass(MeasurementResult)
    fields = dataclasses.fields(MeasurementResult)
    assert [f.name for f in fields] == ["counts", "shots", "early_stopped", "confidence", "execution_time_ms",
                                        "bases_used"]
    r = MeasurementResult({"0": 3}, 3)
    assert (r.early_stopped, r.confidence, r.execution_time_ms, r.bases_used) == (False, 0.0, 0.0, None)
    assert r == MeasurementResult(counts={"0": 3}, shots=3)
    assert repr(r) == ("MeasurementResult(counts={'0': 3}, shots=3, early_stopped=False, confidence=0.0, "
                       "execution_time_ms=0.0, bases_used=None)")
    r.shots = 4
    assert dataclasses.replace(r, confidence=0.5).shots == 4
    with pytest.raises(TypeError):
        MeasurementResult({"0": 3})


# ---------------------------------------------------------------- EarlyStoppingMeasurement


def test_measurer_defaults_and_log(logs):
    m = EarlyStoppingMeasurement()
    assert vars(m) == {"confidence_threshold": 0.95, "min_shots": 100, "check_interval": 50,
                       "total_measurements": 0, "total_early_stops": 0, "total_shots_executed": 0,
                       "total_shots_budgeted": 0}
    assert logs("INFO") == logs() == [
        "Initialized EarlyStoppingMeasurement: threshold=0.95, min_shots=100, check_interval=50"]
    assert asyncio.iscoroutinefunction(EarlyStoppingMeasurement.measure_with_early_stop)


def test_one_outcome_stops_at_the_first_test(one_outcome, logs):
    m = EarlyStoppingMeasurement()
    logs.clear()
    r = measure(m, 1024, one_outcome)
    assert (r.counts, r.shots, r.early_stopped, r.confidence, r.bases_used) == ({"00": 100}, 100, True, 1.0, None)
    assert one_outcome.batches == [50, 50] and r.execution_time_ms >= 0.0
    assert logs("DEBUG") == logs() == ["Early stop at 100/1024 shots (confidence=1.000)"]
    stats = m.get_statistics()
    assert stats == {"total_measurements": 1, "early_stops": 1, "early_stop_rate": 1.0, "avg_shots_executed": 100.0,
                     "avg_shots_budgeted": 1024.0, "total_shots_saved": 924, "savings_rate": 0.90234375}
    assert list(stats) == ["total_measurements", "early_stops", "early_stop_rate", "avg_shots_executed",
                           "avg_shots_budgeted", "total_shots_saved", "savings_rate"]
    assert type(stats["avg_shots_executed"]) is float


def test_even_split_runs_to_the_budget(even_split, logs):
    m = EarlyStoppingMeasurement()
    logs.clear()
    r = measure(m, 1024, even_split)
    assert (r.counts, r.shots, r.early_stopped, r.confidence) == ({"00": 512, "11": 512}, 1024, False, 0.93875)
    assert even_split.batches == [50] * 20 + [24] and logs() == []
    assert (m.total_measurements, m.total_early_stops, m.total_shots_executed) == (1, 0, 1024)


def test_counts_beyond_the_shots_never_stop_with_full_confidence(overcounting):
    m = EarlyStoppingMeasurement()
    r = measure(m, 300, overcounting)
    assert (r.counts, r.shots, r.early_stopped, r.confidence) == ({"00": 600}, 300, False, 0.0)
    assert overcounting.batches == [50] * 6
    assert m.get_statistics()["early_stops"] == 0


def test_batches_and_tests_follow_the_settings(even_split):
    # tests after 100 and 120 shots; the second one passes 0.82 and counts as an early stop
    m = EarlyStoppingMeasurement(confidence_threshold=0.82)
    r = measure(m, 120, even_split)
    assert even_split.batches == [50, 50, 20]
    assert (r.shots, r.early_stopped, r.confidence) == (120, True, pytest.approx(0.8210772978816457))
    assert m.get_statistics()["total_shots_saved"] == 0 and m.total_early_stops == 1


@pytest.mark.parametrize("kwargs, max_shots, batches", [
    ({"min_shots": 120}, 1024, [50, 50, 50]),        # first test at the first batch end beyond min_shots
    ({"min_shots": 0, "check_interval": 7}, 1024, [7]),
    ({}, 100, [50, 50]),                             # a stop on the last batch is still an early stop
    ({"check_interval": 1000}, 120, [120]),
])
def test_first_test_falls_at_a_batch_end(one_outcome, kwargs, max_shots, batches):
    m = EarlyStoppingMeasurement(**kwargs)
    r = measure(m, max_shots, one_outcome)
    assert one_outcome.batches == batches and r.early_stopped and r.shots == sum(batches)


@pytest.mark.parametrize("max_shots", [0, -5])
def test_no_budget_calls_no_backend(one_outcome, max_shots):
    m = EarlyStoppingMeasurement()
    r = measure(m, max_shots, one_outcome)
    assert r == MeasurementResult({}, 0, False, 0.0, r.execution_time_ms)
    assert one_outcome.calls == []
    assert (m.total_measurements, m.total_shots_budgeted) == (1, max_shots)
    assert m.get_statistics()["savings_rate"] == 0


def test_settings_are_read_at_each_batch(one_outcome):
    m = EarlyStoppingMeasurement(min_shots=10**6)

    class Tuning(OneOutcomeBackend):
        async def measure_async(self, circuit, shots, **kwargs):
            m.check_interval = 30
            m.min_shots = 80
            return await super().measure_async(circuit, shots, **kwargs)

    backend = Tuning()
    r = measure(m, 1024, backend)
    assert backend.batches == [50, 30] and r.shots == 80


# ---------------------------------------------------------------- check_interval below 1


@pytest.mark.parametrize("interval", [0, -1, 0.5])
def test_check_interval_below_one_is_refused_at_construction(interval, logs):
    logs.clear()
    with pytest.raises(ValueError, match="^check_interval must be at least 1$"):
        EarlyStoppingMeasurement(check_interval=interval)
    assert logs() == []


@pytest.mark.parametrize("max_shots", [1024, 0])
def test_check_interval_below_one_is_refused_when_a_measurement_starts(overcounting, max_shots):
    m = EarlyStoppingMeasurement()
    m.check_interval = 0
    with pytest.raises(ValueError, match="^check_interval must be at least 1$"):
        measure(m, max_shots, overcounting)      # a synchronous run would otherwise block the loop for good
    assert overcounting.calls == [] and m.total_measurements == 0


def test_check_interval_set_below_one_mid_measurement_fails_the_next_batch():
    m = EarlyStoppingMeasurement(min_shots=10**6)

    class Spoiling(OneOutcomeBackend):
        async def measure_async(self, circuit, shots, **kwargs):
            m.check_interval = 0
            return await super().measure_async(circuit, shots, **kwargs)

    backend = Spoiling()
    with pytest.raises(ValueError, match="check_interval must be at least 1"):
        measure(m, 1024, backend)
    assert backend.batches == [50] and m.total_measurements == 0


# ---------------------------------------------------------------- the backend object


def test_operation_choice_and_arguments():
    class Both:
        def __init__(self):
            self.used = []

        async def measure_async(self, circuit, shots, **kwargs):
            self.used.append(("measure_async", circuit, shots, kwargs))
            return {"1": shots}

        def run(self, circuit, shots):
            raise AssertionError("not reached")

    b = Both()
    measure(EarlyStoppingMeasurement(), 60, b, circuit=["c"], basis="Z", seed=3)
    assert b.used == [("measure_async", ["c"], 50, {"basis": "Z", "seed": 3}),
                      ("measure_async", ["c"], 10, {"basis": "Z", "seed": 3})]


@pytest.mark.parametrize("make, counts", [
    (lambda: type("R", (), {"run": lambda self, c, shots: Result({"a": shots})})(), {"a": 100}),
    (lambda: type("R", (), {"run": lambda self, c, shots: PairMap(a=shots)})(), {"a": 100}),
    (lambda: type("R", (), {"run_async": lambda self, c, shots: later(Result({"b": shots}))})(), {"b": 100}),
])
def test_result_forms(make, counts):
    assert measure(EarlyStoppingMeasurement(), 100, make()).counts == counts


class PairMap:
    """A mapping read through its items operation."""

    def __init__(self, **counts):
        self._counts = counts

    def items(self):
        return list(self._counts.items())


async def later(value):
    return value


def test_operation_is_chosen_anew_for_every_batch():
    class Switching:
        def __init__(self):
            self.ops = []

        def run(self, circuit, shots):
            self.ops.append("run")
            self.measure_async = self._measure
            return {"0": shots}

        async def _measure(self, circuit, shots):
            self.ops.append("measure_async")
            return {"0": shots}

    b = Switching()
    measure(EarlyStoppingMeasurement(min_shots=1000), 150, b)
    assert b.ops == ["run", "measure_async", "measure_async"]


class Failing:
    @property
    def measure_async(self):
        raise RuntimeError("lookup failed")


@pytest.mark.parametrize("backend, kind, message", [
    (object(), AttributeError, "'object' object has no attribute 'run'"),
    (Failing(), RuntimeError, "lookup failed"),
    (type("N", (), {"run": lambda self, c, shots: None})(), AttributeError, "'NoneType' object has no attribute 'items'"),
    (type("N", (), {"run_async": lambda self, c, shots: later({"0": 1})})(), AttributeError,
     "'dict' object has no attribute 'counts'"),
    (type("N", (), {"run": lambda self, c, shots: {"0": "x"}})(), TypeError,
     "unsupported operand type(s) for +: 'int' and 'str'"),
    (type("N", (), {"run": lambda self, c, shots: PairMap(a=1, b=2).items()})(), AttributeError,
     "'list' object has no attribute 'items'"),
])
def test_backend_failures_end_the_measurement_unchanged(backend, kind, message, logs):
    m = EarlyStoppingMeasurement()
    logs.clear()
    with pytest.raises(kind) as e:
        measure(m, 1024, backend)
    assert str(e.value) == message
    assert vars(m)["total_measurements"] == m.total_shots_budgeted == 0 and logs() == []


def test_a_further_shots_argument_is_a_keyword_given_twice(one_outcome):
    with pytest.raises(TypeError) as e:
        measure(EarlyStoppingMeasurement(), 100, one_outcome, shots=10)
    assert str(e.value) == ("support.measurement_backends.OneOutcomeBackend.measure_async() "
                            "got multiple values for keyword argument 'shots'")
    assert one_outcome.calls == []


@pytest.mark.parametrize("args, message", [
    (("c", "100", OneOutcomeBackend()), "Argument 'max_shots' has incorrect type (expected int, got str)"),
    (("c", None, OneOutcomeBackend()), "Argument 'max_shots' has incorrect type (expected int, got NoneType)"),
])
def test_arguments_are_checked_at_the_call(args, message):
    m = EarlyStoppingMeasurement()
    with warnings.catch_warnings():
        warnings.simplefilter("error")      # no coroutine was made, so none is left unawaited
        with pytest.raises(TypeError) as e:
            m.measure_with_early_stop(*args)
    assert str(e.value) == message


def test_max_shots_is_truncated(one_outcome):
    r = measure(EarlyStoppingMeasurement(min_shots=10**6), 60.9, one_outcome)
    assert one_outcome.batches == [50, 10] and r.shots == 60


def test_concurrent_measurements_on_one_instance(one_outcome, even_split):
    m = EarlyStoppingMeasurement()

    async def both():
        return await asyncio.gather(m.measure_with_early_stop("a", 1024, one_outcome),
                                    m.measure_with_early_stop("b", 200, even_split))

    first, second = asyncio.run(both())
    assert (first.shots, first.early_stopped, second.shots, second.early_stopped) == (100, True, 200, False)
    assert (m.total_measurements, m.total_early_stops, m.total_shots_executed, m.total_shots_budgeted) == \
        (2, 1, 300, 1224)


def test_a_cancelled_measurement_leaves_the_counters():
    m = EarlyStoppingMeasurement()

    class Slow:
        async def measure_async(self, circuit, shots):
            await asyncio.sleep(10)

    async def cancel():
        task = asyncio.ensure_future(m.measure_with_early_stop("c", 100, Slow()))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel())
    assert m.total_measurements == 0


@pytest.mark.parametrize("counts, total, confidence", [
    ({"0": 90, "1": 10}, 100, 0.8824),
    ({"0": 95, "1": 5}, 100, 0.9145655807066028),
    ({"0": 100}, 100, 1.0),
    ({"0": 50, "1": 50}, 100, 0.804),
    ({"00": 512, "11": 512}, 1024, 0.93875),
    ({}, 100, 0.0),
    ({}, 0, 0.0),
    ({"0": 5}, 0, 0.0),
    ({"0": 10, "1": 90}, 100, 0.8824),           # the largest count, whichever outcome holds it
    ({"0": 1, "1": 1, "2": 1, "3": 1}, 4, 0.15129510429125015),
    ({"0": 1}, 1000, 0.9960819604902451),
    ({"0": 200}, 100, 0.0),                      # more counts than shots: no interval, no confidence
    ({"0": -5}, 100, 0.0),
    ({"0": 60}, 100.7, 0.8079600041657988),      # the shot total as an integer
])
def test_compute_confidence(counts, total, confidence):
    got = EarlyStoppingMeasurement()._compute_confidence(counts, total)
    assert type(got) is float
    assert got == pytest.approx(confidence, abs=1e-15)


def test_compute_confidence_wrong_kinds():
    m = EarlyStoppingMeasurement()
    with pytest.raises(TypeError, match=r"^Argument 'counts' has incorrect type \(expected dict, got NoneType\)$"):
        m._compute_confidence(None, 10)
    with pytest.raises(TypeError, match=r"^Argument 'total_shots' has incorrect type \(expected int, got str\)$"):
        m._compute_confidence({}, "10")


def test_measurer_statistics_and_reset(one_outcome, logs):
    m = EarlyStoppingMeasurement()
    assert m.get_statistics() == {"total_measurements": 0}
    measure(m, 1024, one_outcome)
    measure(m, 100, one_outcome)
    assert m.get_statistics() == {"total_measurements": 2, "early_stops": 2, "early_stop_rate": 1.0,
                                  "avg_shots_executed": 100.0, "avg_shots_budgeted": 562.0,
                                  "total_shots_saved": 924, "savings_rate": 924 / 1124}
    logs.clear()
    m.reset_statistics()
    assert m.get_statistics() == {"total_measurements": 0}
    assert (m.confidence_threshold, m.min_shots, m.check_interval) == (0.95, 100, 50)
    assert logs() == ["Reset EarlyStoppingMeasurement statistics"]


# ---------------------------------------------------------------- CombinedAdaptiveMeasurement


def test_combined_defaults_log_three_lines(logs):
    logs.clear()
    c = CombinedAdaptiveMeasurement()
    assert isinstance(c.policy, AdaptiveMeasurementPolicy) and isinstance(c.early_stop, EarlyStoppingMeasurement)
    assert list(vars(c)) == ["policy", "early_stop"]
    assert [line.split(":")[0] for line in logs()] == ["Initialized AdaptiveMeasurementPolicy",
                                                       "Initialized EarlyStoppingMeasurement",
                                                       "Initialized CombinedAdaptiveMeasurement"]
    assert c.get_combined_statistics() == {"policy": {"iterations": 0}, "fennimold": {"total_measurements": 0}}


def test_combined_holds_the_objects_passed():
    policy, measurer = AdaptiveMeasurementPolicy(), EarlyStoppingMeasurement()
    c = CombinedAdaptiveMeasurement(policy, fennimold=measurer)
    assert c.policy is policy and c.early_stop is measurer
    c = CombinedAdaptiveMeasurement(measurement_policy=policy)
    assert c.policy is policy and c.early_stop is not measurer


def test_combined_statistics_example():
    policy, measurer = AdaptiveMeasurementPolicy(), EarlyStoppingMeasurement()
    feed(policy, [0.01] * 10)                  # 921 shots on 2 bases
    measurer.total_measurements, measurer.total_shots_budgeted, measurer.total_shots_executed = 1, 400, 300
    stats = CombinedAdaptiveMeasurement(policy, measurer).get_combined_statistics()
    assert list(stats) == ["policy", "fennimold", "estimated_total_savings"]
    assert stats["policy"] == policy.get_statistics() and stats["fennimold"]["savings_rate"] == 0.25
    assert stats["estimated_total_savings"] == {"policy_reduction": 0.400390625, "early_stop_reduction": 0.25,
                                                "combined_reduction": 0.55029296875}
    assert list(stats["estimated_total_savings"]) == ["policy_reduction", "early_stop_reduction",
                                                      "combined_reduction"]


def test_combined_statistics_without_early_stop_figures():
    policy = AdaptiveMeasurementPolicy(initial_shots=0)
    policy.update_policy(0.3)
    stats = CombinedAdaptiveMeasurement(policy, EarlyStoppingMeasurement()).get_combined_statistics()
    # no baseline and no measurement yet: both reductions are the integer 0
    assert stats["estimated_total_savings"] == {"policy_reduction": 0, "early_stop_reduction": 0,
                                                "combined_reduction": 0}


def test_combined_measurement_workflow(one_outcome):
    c = CombinedAdaptiveMeasurement()
    config = c.policy.get_measurement_config("exploration")
    r = measure(c.early_stop, config["shots"], one_outcome)
    c.policy.update_policy(0.2)
    stats = c.get_combined_statistics()
    assert r.shots == 100
    assert stats["estimated_total_savings"]["early_stop_reduction"] == (4096 - 100) / 4096
    assert math.isclose(stats["estimated_total_savings"]["combined_reduction"], (4096 - 100) / 4096)


def test_batch_counts_changed_while_read_fail_as_the_host_iteration_does():
    class Sneaky(int):
        def __radd__(self, other):
            batch["extra"] = 0
            return other + int(self)

    batch = {}

    class Backend:
        def run(self, circuit, shots):
            batch.clear()
            batch["00"] = Sneaky(shots)
            return batch

    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        measure(EarlyStoppingMeasurement(), 100, Backend())
