"""Learning-rate schedules: the abstract base, the seven schedules, their change lines and the factory.

Rates are compared exactly where the host evaluating the same expression gives the same double;
torch's schedulers serve as an outside reference where their formulas coincide with ours.
"""

import abc
import math
import warnings

import numpy as np
import pytest
import torch

from korvid.ml import schedulers
from korvid.ml.schedulers import (
    CosineAnnealingLR,
    CyclicLR,
    ExponentialLR,
    LRScheduler,
    OneCycleLR,
    ReduceLROnPlateau,
    StepLR,
    WarmupScheduler,
    create_scheduler,
)

LOGGER = "korvid.ml.schedulers"


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


def host_error(expression):
    """The error type and message the host itself gives for an expression."""
    try:
        expression()
    except Exception as e:  # noqa: BLE001 - whatever the host raises is the reference
        return type(e), str(e)
    raise AssertionError("the expression did not fail")


class Text(str):
    pass


# ---------------------------------------------------------------- module and base


def test_module_layout():
    assert schedulers.logger.name == LOGGER
    assert issubclass(LRScheduler, abc.ABC)
    assert LRScheduler.__abstractmethods__ == frozenset({"step"})
    names = [n for n in vars(schedulers) if not n.startswith("__")]
    assert names == ["logger", "LRScheduler", "StepLR", "ExponentialLR", "CosineAnnealingLR", "CyclicLR",
                     "OneCycleLR", "ReduceLROnPlateau", "WarmupScheduler", "create_scheduler"]
    for cls in (StepLR, ExponentialLR, CosineAnnealingLR, CyclicLR, OneCycleLR, ReduceLROnPlateau, WarmupScheduler):
        assert cls.__bases__ == (LRScheduler,)
        assert set(vars(cls)) & {"reset", "get_lr"} == set()
    assert OneCycleLR.__doc__ == "One-cycle learning rate policy."
    assert ReduceLROnPlateau.__doc__ == "Reduce learning rate when a metric has stopped improving."
    assert WarmupScheduler.__doc__ == "Learning rate warmup scheduler."
    assert create_scheduler.__doc__ == "Convenience function to create a learning rate scheduler."


def test_abstract_base_and_python_subclasses():
    with pytest.raises(TypeError, match="Can't instantiate abstract class LRScheduler with abstract method step"):
        LRScheduler(0.1)

    class Incomplete(LRScheduler):
        pass

    with pytest.raises(TypeError, match="Can't instantiate abstract class Incomplete"):
        Incomplete(0.1)

    class Halving(LRScheduler):
        def step(self, epoch=None):
            assert super().step(epoch) is None  # the abstract step has no behaviour
            self.current_lr /= 2
            return self.current_lr

    h = Halving(1, verbose=1)
    assert vars(h) == {"initial_lr": 1.0, "verbose": True, "current_lr": 1.0, "step_count": 0}
    assert (h.step(), h.step(), h.get_lr()) == (0.5, 0.25, 0.25)
    h.step_count = 4
    h.reset()
    assert (h.get_lr(), h.step_count) == (1.0, 0)
    assert isinstance(StepLR(0.1, 3), LRScheduler)


SCHEDULES = {
    "step": lambda: StepLR(0.1, 30),
    "exponential": lambda: ExponentialLR(0.1),
    "cosine": lambda: CosineAnnealingLR(0.1, 100),
    "cyclic": lambda: CyclicLR(0.001, 0.1, 500),
    "onecycle": lambda: OneCycleLR(0.1, 100),
    "warmup": lambda: WarmupScheduler(0.1, 10),
}


@pytest.mark.parametrize("make", SCHEDULES.values(), ids=SCHEDULES.keys())
def test_counter_frame(make):
    s, twin = make(), make()
    assert s.get_lr() == s.initial_lr and s.step_count == 0
    assert [s.step() for _ in range(3)] == [twin.step(e) for e in (0, 1, 2)]
    assert s.step_count == 3 and twin.step_count == 0
    assert s.step(7) == twin.step(7) and s.step_count == 3
    s.reset()
    assert (s.current_lr, s.step_count) == (s.initial_lr, 0)
    assert s.step() == twin.step(0)
    assert s.step(2.7) == twin.step(2)  # truncated toward zero


@pytest.mark.parametrize("make", SCHEDULES.values(), ids=SCHEDULES.keys())
def test_refused_step_argument_leaves_state(make):
    s = make()
    s.step()
    before = dict(vars(s))
    refused = r"Argument '(epoch|iteration|step)' has incorrect type \(expected int, got str\)"
    with pytest.raises(TypeError, match=refused):
        s.step("3")
    assert vars(s) == before


def test_step_keywords_are_each_schedules_own():
    assert StepLR(0.1, 30).step(epoch=30) == 0.010000000000000002
    assert CyclicLR(0.001, 0.1, 500).step(iteration=500) == 0.1
    assert OneCycleLR(0.1, 100).step(iteration=30) == 0.1
    assert WarmupScheduler(0.1, 10).step(step=9) == 0.1
    assert ReduceLROnPlateau(0.1).step(metric=1) == 0.1
    with pytest.raises(TypeError, match="unexpected keyword argument 'epoch'"):
        CyclicLR(0.001, 0.1, 500).step(epoch=1)
    with pytest.raises(TypeError, match="Argument 'metric' has incorrect type"):
        ReduceLROnPlateau(0.1).step("low")


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("make, fields, line", [
    (lambda: StepLR(1, 30.9),
     {"initial_lr": 1.0, "verbose": False, "current_lr": 1.0, "step_count": 0, "step_size": 30, "gamma": 0.1},
     "Initialized StepLR: initial_lr=1.0, step_size=30, gamma=0.1"),
    (lambda: ExponentialLR(1e-6, gamma=1, verbose="yes"),
     {"initial_lr": 1e-6, "verbose": True, "current_lr": 1e-6, "step_count": 0, "gamma": 1.0},
     "Initialized ExponentialLR: initial_lr=1e-06, gamma=1.0"),
    (lambda: CosineAnnealingLR(0.1, True),
     {"initial_lr": 0.1, "verbose": False, "current_lr": 0.1, "step_count": 0, "T_max": 1, "eta_min": 0.0},
     "Initialized CosineAnnealingLR: initial_lr=0.1, T_max=1, eta_min=0.0"),
    (lambda: CyclicLR(0.001, 1, np.int64(500), "sawtooth", 0.5),
     {"initial_lr": 0.001, "verbose": False, "current_lr": 0.001, "step_count": 0, "base_lr": 0.001,
      "max_lr": 1.0, "step_size": 500, "mode": "sawtooth", "gamma": 0.5},
     "Initialized CyclicLR: base_lr=0.001, max_lr=1.0, step_size=500, mode=sawtooth"),
    (lambda: OneCycleLR(0.1, 100),
     {"initial_lr": 0.004, "verbose": False, "current_lr": 0.004, "step_count": 0, "max_lr": 0.1,
      "total_steps": 100, "pct_start": 0.3, "div_factor": 25.0, "final_div_factor": 10000.0,
      "step_size_up": 30, "step_size_down": 70},
     "Initialized OneCycleLR: max_lr=0.1, total_steps=100, pct_start=0.3"),
    (lambda: ReduceLROnPlateau(0.01, "max", patience=2.5),
     {"initial_lr": 0.01, "verbose": False, "current_lr": 0.01, "step_count": 0, "mode": "max", "factor": 0.1,
      "patience": 2, "threshold": 1e-4, "min_lr": 1e-7, "best_metric": None, "num_bad_epochs": 0},
     "Initialized ReduceLROnPlateau: initial_lr=0.01, mode=max, factor=0.1, patience=2"),
    (lambda: WarmupScheduler(1, 5),
     {"initial_lr": 0.0, "verbose": False, "current_lr": 0.0, "step_count": 0, "target_lr": 1.0,
      "warmup_steps": 5, "base_scheduler": None},
     "Initialized WarmupScheduler: target_lr=1.0, warmup_steps=5"),
], ids=["step", "exponential", "cosine", "cyclic", "onecycle", "plateau", "warmup"])
def test_construction_fields_and_line(make, fields, line, logs):
    s = make()
    assert vars(s) == fields
    assert list(vars(s)) == list(fields)  # the order the constructor sets them
    assert all(type(s.__dict__[k]) is type(v) for k, v in fields.items())
    assert logs("INFO") == [line] and logs() == [line]


@pytest.mark.parametrize("make, message", [
    (lambda: StepLR(0.1, None), "Argument 'step_size' has incorrect type (expected int, got NoneType)"),
    (lambda: StepLR("0.1", 3), "Argument 'initial_lr' has incorrect type (expected float, got str)"),
    (lambda: CosineAnnealingLR(0.1, "100"), "Argument 'T_max' has incorrect type (expected int, got str)"),
    (lambda: CyclicLR(0.1, 1.0, 5, mode=None), "Argument 'mode' has incorrect type (expected str, got NoneType)"),
    (lambda: CyclicLR(0.1, 1.0, 5, mode=Text("triangular")),
     "Argument 'mode' has incorrect type (expected str, got Text)"),
    (lambda: OneCycleLR(0.1, [100]), "Argument 'total_steps' has incorrect type (expected int, got list)"),
    (lambda: ReduceLROnPlateau(0.1, mode=Text("min")), "Argument 'mode' has incorrect type (expected str, got Text)"),
    (lambda: WarmupScheduler(0.1, None), "Argument 'warmup_steps' has incorrect type (expected int, got NoneType)"),
    (lambda: StepLR(0.1), "__init__() takes at least 3 positional arguments (2 given)"),
    (lambda: ExponentialLR(0.1, rate=0.9), "__init__() got an unexpected keyword argument 'rate'"),
])
def test_argument_kinds_refused(make, message, logs):
    with pytest.raises(TypeError) as e:
        make()
    assert str(e.value) == message
    assert logs() == []


def test_plateau_mode_checked(logs):
    with pytest.raises(ValueError) as e:
        ReduceLROnPlateau(0.1, mode="avg")
    assert str(e.value) == "mode must be 'min' or 'max', got avg"
    assert logs() == []


# ---------------------------------------------------------------- decay formulas


@pytest.mark.parametrize("epoch, rate", [
    (0, 0.1), (29, 0.1), (30, 0.010000000000000002), (59, 0.010000000000000002),
    (60, 0.1 * 0.1 ** 2), (-1, 1.0), (-31, 0.1 * 0.1 ** -2),
])
def test_step_decay(epoch, rate):
    assert StepLR(0.1, 30).step(epoch) == rate


@pytest.mark.parametrize("epoch, rate", [
    (0, 0.1), (50, 0.05), (100, 0.0), (150, pytest.approx(0.05, abs=1e-15)), (200, 0.1),
])
@pytest.mark.parametrize("t_max", [100, -100])
def test_cosine_annealing_rises_again_past_t_max(epoch, rate, t_max):
    assert CosineAnnealingLR(0.1, t_max).step(epoch) == rate


def test_gamma_one_keeps_the_rate_and_writes_nothing(logs):
    for s in (StepLR(0.1, 2, gamma=1.0, verbose=True), ExponentialLR(0.1, gamma=1.0, verbose=True)):
        assert {s.step(e) for e in range(-3, 10)} == {0.1}
    assert logs("INFO") == ["Initialized StepLR: initial_lr=0.1, step_size=2, gamma=1.0",
                            "Initialized ExponentialLR: initial_lr=0.1, gamma=1.0"]


def torch_closed_form(cls, lr, epoch, **kwargs):
    # torch's own closed form at an epoch, free of the rounding its chained steps add
    opt = torch.optim.SGD([torch.zeros(1, requires_grad=True)], lr=lr)
    sched = cls(opt, **kwargs)
    sched.last_epoch = epoch
    return sched._get_closed_form_lr()[0]


@pytest.mark.parametrize("ours, theirs, kwargs", [
    (lambda: StepLR(0.1, 7, gamma=0.3), torch.optim.lr_scheduler.StepLR, {"step_size": 7, "gamma": 0.3}),
    (lambda: ExponentialLR(0.1, gamma=0.93), torch.optim.lr_scheduler.ExponentialLR, {"gamma": 0.93}),
    (lambda: CosineAnnealingLR(0.1, 37, eta_min=0.003), torch.optim.lr_scheduler.CosineAnnealingLR,
     {"T_max": 37, "eta_min": 0.003}),
], ids=["step", "exponential", "cosine"])
def test_closed_forms_match_torch_exactly(ours, theirs, kwargs):
    s = ours()
    for epoch in range(0, 120):
        assert s.step(epoch) == torch_closed_form(theirs, 0.1, epoch, **kwargs), epoch


# ---------------------------------------------------------------- cyclic


@pytest.mark.parametrize("iteration, triangular, triangular2", [
    (0, 0.001, 0.001), (250, 0.0505, 0.0505), (500, 0.1, 0.1), (750, 0.0505, 0.0505), (1000, 0.001, 0.001),
    (1500, 0.1, 0.0505), (2500, 0.1, pytest.approx(0.02575, abs=1e-15)), (-250, 0.0505, 0.1),
])
def test_cyclic_figures(iteration, triangular, triangular2):
    assert CyclicLR(0.001, 0.1, 500).step(iteration) == triangular
    assert CyclicLR(0.001, 0.1, 500, mode="triangular2").step(iteration) == triangular2
    # with the default gamma of 1.0, exp_range is triangular
    assert CyclicLR(0.001, 0.1, 500, mode="exp_range").step(iteration) == triangular


@pytest.mark.parametrize("mode", ["triangular", "triangular2"])
def test_cyclic_matches_torch(mode):
    opt = torch.optim.SGD([torch.zeros(1, requires_grad=True)], lr=0.001)
    theirs = torch.optim.lr_scheduler.CyclicLR(opt, base_lr=0.001, max_lr=0.1, step_size_up=25, mode=mode,
                                               cycle_momentum=False)
    ours = CyclicLR(0.001, 0.1, 25, mode=mode)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # torch wants an optimiser step first
        for _ in range(400):
            assert ours.step() == pytest.approx(theirs.get_last_lr()[0], rel=1e-12, abs=1e-15)
            theirs.step()


def test_cyclic_exp_range_scales_by_gamma_to_the_iteration():
    s = CyclicLR(0.001, 0.1, 10, mode="exp_range", gamma=0.99)
    assert s.step(10) == 0.001 + (0.1 - 0.001) * 1.0 * 0.99 ** 10
    assert s.step(5) == 0.001 + (0.1 - 0.001) * 0.5 * 0.99 ** 5


@pytest.mark.parametrize("mode", ["sawtooth", "Triangular"])
def test_cyclic_unknown_mode_fails_at_step(mode, logs):
    s = CyclicLR(0.001, 0.1, 500, mode=mode)
    assert logs() == [f"Initialized CyclicLR: base_lr=0.001, max_lr=0.1, step_size=500, mode={mode}"]
    with pytest.raises(ValueError) as e:
        s.step()
    assert str(e.value) == f"Unsupported mode: {mode}"
    assert (s.step_count, s.current_lr) == (1, 0.001)


def test_fields_are_read_at_every_step():
    s = StepLR(0.1, 30)
    s.gamma = 0.5
    assert s.step(30) == 0.05
    c = CyclicLR(0.001, 0.1, 500)
    c.base_lr = 0.01  # CyclicLR computes from base_lr, not initial_lr
    assert c.step(0) == 0.01 and c.initial_lr == 0.001
    c.mode = "triangular2"
    assert c.step(1500) == 0.01 + (0.1 - 0.01) * 0.5


# ---------------------------------------------------------------- one-cycle


@pytest.mark.parametrize("iteration, rate", [
    (0, 0.004), (15, pytest.approx(0.052, abs=1e-15)), (30, 0.1), (65, 0.050005),
    (100, pytest.approx(1e-05, abs=1e-15)), (-15, pytest.approx(-0.044, abs=1e-15)),
])
def test_one_cycle_figures(iteration, rate):
    assert OneCycleLR(0.1, 100).step(iteration) == rate


def test_one_cycle_keeps_falling_past_total_steps():
    s = OneCycleLR(0.1, 100)
    assert s.step(101) == pytest.approx(-0.0014184, abs=1e-7)
    assert s.step(101) == 0.1 - (101 - 30) / 70 * (0.1 - 0.1 / 10000)


@pytest.mark.parametrize("total, pct, up, down", [(100, 0.3, 30, 70), (100, 0.29, 28, 72), (10, 1.0, 10, 0),
                                                  (7, 0.0, 0, 7)])
def test_one_cycle_phase_lengths_truncate(total, pct, up, down):
    s = OneCycleLR(0.1, total, pct_start=pct)
    assert (s.step_size_up, s.step_size_down) == (up, down)


def test_one_cycle_counter_and_first_step_line(logs):
    s = OneCycleLR(0.1, 100, verbose=True)
    s.step(5)
    assert s.step() == 0.004 and s.step_count == 1  # iteration 0 again
    assert logs("DEBUG") == ["Iteration 5: LR 0.004000 -> 0.020000", "Iteration 0: LR 0.020000 -> 0.004000"]
    logs.clear()
    OneCycleLR(0.1, 100, verbose=True).step()  # no change, no line
    assert logs("DEBUG") == []


def test_one_cycle_empty_rising_phase_goes_straight_down():
    s = OneCycleLR(0.1, 10, pct_start=0.0)
    assert s.step(0) == 0.1 and s.step(10) == pytest.approx(0.1 / 10000, abs=1e-15)


# ---------------------------------------------------------------- plateau


def test_plateau_reduces_after_patience_bad_steps(logs):
    s = ReduceLROnPlateau(0.01, verbose=True)
    rates = [s.step(1.0) for _ in range(11)]
    assert rates == [0.01] * 10 + [0.001]
    assert (s.best_metric, s.num_bad_epochs, s.step_count) == (1.0, 0, 0)
    assert logs("INFO")[-1] == "Metric plateau detected. Reducing LR: 0.010000 -> 0.001000"


@pytest.mark.parametrize("mode, best, metric, improves", [
    ("min", 1.0, 0.99995, False), ("min", 1.0, 0.9998, True), ("min", 1.0, 1.0, False),
    ("max", 1.0, 1.00005, False), ("max", 1.0, 1.0002, True),
])
def test_plateau_threshold_is_absolute_and_strict(mode, best, metric, improves):
    s = ReduceLROnPlateau(0.01, mode=mode)
    s.step(best)
    s.step(metric)
    assert (s.best_metric, s.num_bad_epochs) == ((metric, 0) if improves else (best, 1))


def test_plateau_floor_stops_reductions_and_counts_on():
    s = ReduceLROnPlateau(0.001, factor=0.1, patience=1, min_lr=0.0005)
    assert [s.step(2.0) for _ in range(2)] == [0.001, 0.0005]
    assert s.num_bad_epochs == 0
    for n in range(1, 4):
        assert s.step(2.0) == 0.0005 and s.num_bad_epochs == n


def test_plateau_patience_zero_reduces_even_on_improvement():
    s = ReduceLROnPlateau(0.01, patience=0)
    assert [s.step(m) for m in (5, 4, 3)] == [0.01, 0.001, pytest.approx(0.0001, abs=1e-18)]


def test_plateau_trainer_use_with_epoch_numbers():
    s = ReduceLROnPlateau(0.01, min_lr=1e-5)
    rates = [s.step(e) for e in range(31)]
    assert [e for e in range(1, 31) if rates[e] != rates[e - 1]] == [10, 20, 30]
    m = ReduceLROnPlateau(0.01, mode="max")
    assert {m.step(e) for e in range(40)} == {0.01}


def test_plateau_factor_above_one_raises_the_rate(logs):
    s = ReduceLROnPlateau(0.01, factor=2.0, patience=1, verbose=True)
    assert [s.step(1.0) for _ in range(3)] == [0.01, 0.02, 0.04]
    assert logs("INFO")[-1] == "Metric plateau detected. Reducing LR: 0.020000 -> 0.040000"


def test_plateau_reset_stays_primed():
    s = ReduceLROnPlateau(0.01, patience=1)
    s.step(1.0)
    s.step(1.0)
    s.reset()
    assert (s.current_lr, s.best_metric, s.step_count) == (0.01, 1.0, 0)
    assert s.step(1.0) == 0.001  # compared with the kept best, not primed again


# ---------------------------------------------------------------- warm-up


def test_warmup_figures():
    s = WarmupScheduler(0.1, 10)
    assert s.get_lr() == 0.0
    assert [s.step(k) for k in (0, 9, 10, 50)] == [0.1 * 1 / 10, 0.1, 0.1, 0.1]
    assert s.step(3) == 0.1 * 4 / 10  # the product first, then the division
    assert WarmupScheduler(0.1, 0).step(0) == 0.1


def test_warmup_hands_over_to_a_shared_base():
    base = CosineAnnealingLR(0.1, 20)
    twin = CosineAnnealingLR(0.1, 20)
    s = WarmupScheduler(0.1, 10, base_scheduler=base)
    assert s.base_scheduler is base
    s.step(3)
    assert base.current_lr == 0.1  # neither stepped nor reset during warm-up
    assert s.step(10) == twin.step(0) and s.step(25) == twin.step(15)
    assert base.current_lr == twin.current_lr and base.step_count == 0
    s.reset()
    assert (s.current_lr, base.current_lr) == (0.0, twin.current_lr)


def test_warmup_base_errors_reach_the_caller():
    s = WarmupScheduler(0.1, 2, base_scheduler=CyclicLR(0.001, 0.1, 5, mode="bogus"))
    assert s.step() == 0.05  # the base is not reached during warm-up
    s.step_count = 2
    with pytest.raises(ValueError, match="Unsupported mode: bogus"):
        s.step()
    assert (s.step_count, s.current_lr) == (3, 0.05)


# ---------------------------------------------------------------- change lines


@pytest.mark.parametrize("make, steps, level, lines", [
    (lambda: StepLR(0.1, 2, verbose=True), [0, 2, 3], "INFO", ["Epoch 2: LR 0.100000 -> 0.010000"]),
    (lambda: ExponentialLR(0.1, gamma=1 - 1e-12, verbose=True), [1], "INFO", ["Epoch 1: LR 0.100000 -> 0.100000"]),
    (lambda: CosineAnnealingLR(0.1, 10 ** 9, verbose=True), [1], "INFO", []),
    (lambda: CosineAnnealingLR(0.1, 10, verbose=True), [5], "INFO", ["Epoch 5: LR 0.100000 -> 0.050000"]),
    (lambda: CyclicLR(0.001, 0.001 + 1e-6, 1000, verbose=True), [1], "DEBUG", []),
    (lambda: CyclicLR(0.001, 0.1, 500, verbose=True), [500], "DEBUG", ["Iteration 500: LR 0.001000 -> 0.100000"]),
    (lambda: WarmupScheduler(0.1, 10, verbose=True), [None, None], "DEBUG",
     ["Step 0: LR 0.000000 -> 0.010000", "Step 1: LR 0.010000 -> 0.020000"]),
])
def test_change_lines(make, steps, level, lines, logs):
    s = make()
    logs.clear()
    for k in steps:
        s.step(k)
    assert logs(level) == lines
    assert len(logs()) == len(lines)


def test_verbose_off_writes_only_the_construction_line(logs):
    for make in SCHEDULES.values():
        s = make()
        for e in range(0, 600, 7):
            s.step(e)
    p = ReduceLROnPlateau(0.01, patience=1)
    for _ in range(5):
        p.step(1.0)
    assert all(line.startswith("Initialized ") for line in logs())
    assert len(logs()) == len(SCHEDULES) + 1


def test_verbose_read_at_every_step(logs):
    s = StepLR(0.1, 1)
    s.verbose = True
    s.step(1)
    assert logs("INFO")[-1] == "Epoch 1: LR 0.100000 -> 0.010000"


# ---------------------------------------------------------------- failures in the formulas


FAILURES = {
    "step_size 0": (lambda: StepLR(0.1, 0), 0, lambda: 0 // 0),
    "T_max 0": (lambda: CosineAnnealingLR(0.1, 0), 0, lambda: math.pi * 0 / 0),
    "cyclic step_size 0, before mode": (lambda: CyclicLR(0.001, 0.1, 0, mode="sawtooth"), 0, lambda: 0 / (2 * 0)),
    "one-cycle falling phase of 0": (lambda: OneCycleLR(0.1, 10, pct_start=1.0), 10, lambda: (10 - 10) / 0),
    "one-cycle final_div_factor 0": (lambda: OneCycleLR(0.1, 10, final_div_factor=0), 5, lambda: 0.1 / 0.0),
    "rising phase of 0 below 0": (lambda: OneCycleLR(0.1, 10, pct_start=0.0), -1, lambda: -1 / 0),
    "step gamma 0 ** -1": (lambda: StepLR(0.1, 10, gamma=0.0), -1, lambda: 0.0 ** -1),
    "exponential gamma 0 ** -2": (lambda: ExponentialLR(0.1, gamma=0.0), -2, lambda: 0.0 ** -2),
    "exp_range gamma 0 ** -1": (lambda: CyclicLR(0.001, 0.1, 5, mode="exp_range", gamma=0.0), -1, lambda: 0.0 ** -1),
    "exponential overflow": (lambda: ExponentialLR(0.1, gamma=10.0), 400, lambda: 10.0 ** 400),
    "warm-up of 0 below 0": (lambda: WarmupScheduler(0.1, 0), -1, lambda: 0.1 * 0 / 0),
    "cosine of an infinite angle": (lambda: CosineAnnealingLR(0.1, 1), 10 ** 308,
                                    lambda: math.cos(math.pi * 10 ** 308 / 1)),
    "epoch beyond a float": (lambda: CosineAnnealingLR(0.1, 1), 10 ** 400, lambda: math.pi * 10 ** 400),
}


@pytest.mark.parametrize("make, count, same_in_host", FAILURES.values(), ids=FAILURES.keys())
def test_failing_step_raises_the_hosts_error_and_keeps_the_rate(make, count, same_in_host):
    s = make()
    s.step_count = count
    rate = s.current_lr
    kind, message = host_error(same_in_host)
    with pytest.raises(kind) as e:
        s.step()
    assert str(e.value) == message
    assert (s.step_count, s.current_lr) == (count + 1, rate)
    with pytest.raises(kind):
        s.step(count)
    assert s.step_count == count + 1


@pytest.mark.parametrize("kwargs, same_in_host", [
    ({"div_factor": 0}, lambda: 0.1 / 0.0),  # refused rather than starting the cycle at an infinite rate
    ({"pct_start": math.nan}, lambda: int(100 * math.nan)),
    ({"pct_start": math.inf}, lambda: int(100 * math.inf)),
])
def test_one_cycle_construction_failures(kwargs, same_in_host, logs):
    kind, message = host_error(same_in_host)
    with pytest.raises(kind) as e:
        OneCycleLR(0.1, 100, **kwargs)
    assert str(e.value) == message
    assert logs() == []


def test_cyclic_triangular2_far_below_zero():
    # 1 / 2 ** (cycle - 1) as the host evaluates it, down to where its float power underflows
    # (odd iterations with a step size of 1 sit at the peak, so the rate is the factor itself)
    s = CyclicLR(0.0, 1.0, 1, mode="triangular2")
    assert s.step(-2001) == 1 / 2 ** (-1000 - 1) == 2.0 ** 1001
    kind, message = host_error(lambda: 1 / 2 ** (-1100 - 1))
    with pytest.raises(kind, match=message):
        s.step(-2201)
    # above zero the host's integer power is exact, even where a float power would overflow
    assert s.step(2 * 1050 - 1) == 1 / 2 ** (1050 - 1) > 0.0
    assert s.step(2 * 1100 - 1) == 1 / 2 ** (1100 - 1) == 0.0


# ---------------------------------------------------------------- factory


@pytest.mark.parametrize("key, extra, cls, field", [
    ("step", {"step_size": 5}, StepLR, "initial_lr"),
    ("exponential", {}, ExponentialLR, "initial_lr"),
    ("cosine", {"T_max": 10}, CosineAnnealingLR, "initial_lr"),
    ("cyclic", {"max_lr": 0.5, "step_size": 4, "base_lr": 9.0}, CyclicLR, "base_lr"),
    ("onecycle", {"total_steps": 1000, "max_lr": 5.0}, OneCycleLR, "max_lr"),
    ("plateau", {"patience": 3}, ReduceLROnPlateau, "initial_lr"),
    ("warmup", {"warmup_steps": 5, "target_lr": 9.0}, WarmupScheduler, "target_lr"),
])
def test_create_scheduler(key, extra, cls, field):
    s = create_scheduler(key, 1, **extra)
    assert type(s) is cls
    assert getattr(s, field) == 1.0 and type(getattr(s, field)) is float
    for name, value in extra.items():
        if name != field:
            assert getattr(s, name) == value
    assert create_scheduler(scheduler_type=key, initial_lr=0.25, **extra).get_lr() == cls(
        **{**extra, field: 0.25}).get_lr()


def test_create_scheduler_trainer_loop():
    s = create_scheduler(scheduler_type="cosine", initial_lr=0.01, T_max=10)
    assert [s.step(epoch) for epoch in (0, 5, 10)] == [0.01, 0.005, 0.0]


@pytest.mark.parametrize("call, kind, message", [
    (lambda: create_scheduler("Cosine", 0.1), ValueError,
     "Unsupported scheduler type: Cosine. Supported: "
     "['step', 'exponential', 'cosine', 'cyclic', 'onecycle', 'plateau', 'warmup']"),
    (lambda: create_scheduler("cyclic", 0.1), TypeError, "__init__() takes at least 4 positional arguments (2 given)"),
    (lambda: create_scheduler("step", 0.1, step_size=3, warmup=2), TypeError,
     "__init__() got an unexpected keyword argument 'warmup'"),
    (lambda: create_scheduler(Text("step"), 0.1, step_size=3), TypeError,
     "Argument 'scheduler_type' has incorrect type (expected str, got Text)"),
    (lambda: create_scheduler("step", "0.1", step_size=3), TypeError,
     "Argument 'initial_lr' has incorrect type (expected float, got str)"),
    (lambda: create_scheduler("plateau", 0.1, mode="avg"), ValueError, "mode must be 'min' or 'max', got avg"),
])
def test_create_scheduler_errors(call, kind, message):
    with pytest.raises(kind) as e:
        call()
    assert str(e.value) == message
