"""Bayesian optimizer: the real bayesian-optimization package when present (watched through a subclass
of its optimiser), the seeded random-search fallback when it is hidden."""

import sys
import types

import numpy as np
import pytest
from bayes_opt import BayesianOptimization

from korvid.ml.tuning.merrival import BayesianOptimizer

LOGGER = "korvid.ml.tuning.merrival"
BOUNDS = {"x": (-2.0, 2.0), "y": (0.0, 1.0)}
MISSING = ("bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
           "Falling back to random search.")


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


@pytest.fixture
def without_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "bayes_opt", None)


class Watched(BayesianOptimization):
    """The package's optimiser, noting how it was made and what the wrapped objective returned."""
    made, maximized, targets = [], [], []

    def __init__(self, **kwargs):
        Watched.made.append({k: v for k, v in kwargs.items() if k != "f"})
        f = kwargs.pop("f")
        super().__init__(f=lambda **p: Watched.targets.append(f(**p)) or Watched.targets[-1], **kwargs)

    def maximize(self, **kwargs):
        Watched.maximized.append(kwargs)
        super().maximize(**kwargs)


@pytest.fixture
def watched():
    Watched.made, Watched.maximized, Watched.targets = [], [], []
    return Watched


def watch(tuner):
    tuner.BayesianOptimization = Watched
    return tuner


def bowl(p):
    return (p["x"] - 0.5) ** 2 + p["y"]


# ---------------------------------------------------------------- without the package


def test_fallback_when_the_package_is_missing(without_package, logs):
    tuner = BayesianOptimizer(BOUNDS, scoring="min", random_seed=4)
    assert tuner.bayes_opt_available is False and not hasattr(tuner, "BayesianOptimization")
    assert logs() == [MISSING, "BayesianOptimizer initialized: 2 parameters"]
    assert logs("WARNING") == [MISSING]
    calls = []
    best_params, best_score = tuner.optimize(lambda p: calls.append(dict(p)) or bowl(p), 7)
    rng = np.random.RandomState(4)
    assert calls == [{"x": rng.uniform(-2.0, 2.0), "y": rng.uniform(0.0, 1.0)} for _ in range(7)]
    assert best_score == min(bowl(p) for p in calls) and best_params == min(calls, key=bowl)
    assert [list(r) for r in tuner.get_results()] == [["params", "score"]] * 7
    assert "Using random search fallback" in logs("INFO")
    assert not any(m.startswith("Starting Bayesian") for m in logs())
    # a second call draws the same configurations again; so does another instance with the seed
    again = []
    tuner.optimize(lambda p: again.append(dict(p)) or 0.0, 7)
    other = []
    BayesianOptimizer(BOUNDS, random_seed=4).optimize(lambda p: other.append(dict(p)) or 0.0, 7)
    assert again == calls == other and len(tuner.get_results()) == 14


def test_fallback_guard_and_messages(without_package, logs):
    scores = iter([2.0, ValueError("bad probe"), 1.0, 5.0])

    def objective(p):
        s = next(scores)
        if isinstance(s, Exception):
            raise s
        return s

    tuner = BayesianOptimizer({"x": (0, 1)}, scoring="min", random_seed=0, n_init_points=99)
    assert tuner.optimize(objective, 4)[1] == 1.0
    assert [r["score"] for r in tuner.get_results()] == [2.0, 1.0, 5.0]
    assert logs("INFO")[-3:] == ["Using random search fallback", "Trial 0: New best = 2.000000",
                                 "Trial 2: New best = 1.000000"]
    assert logs("ERROR") == ["Error in trial 1: bad probe"]


def test_fallback_refuses_a_range_that_is_not_a_pair(without_package):
    calls = []
    tuner = BayesianOptimizer({"x": (0, 1, 2)}, verbose=0)
    with pytest.raises(ValueError, match="too many values to unpack"):
        tuner.optimize(calls.append, 3)
    assert calls == []


def test_package_without_the_class_is_missing_too(monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "bayes_opt", types.ModuleType("bayes_opt"))
    assert BayesianOptimizer({}).bayes_opt_available is False
    assert logs("WARNING") == [MISSING]


def test_other_import_errors_reach_the_caller(monkeypatch):
    class Broken(types.ModuleType):
        def __getattr__(self, name):
            raise RuntimeError("broken install")

    monkeypatch.setitem(sys.modules, "bayes_opt", Broken("bayes_opt"))
    with pytest.raises(RuntimeError, match="broken install"):
        BayesianOptimizer({})


# ---------------------------------------------------------------- through the package


def test_min_negates_on_the_way_in_and_out(watched, logs):
    tuner = watch(BayesianOptimizer(BOUNDS, scoring="min", random_seed=1, n_init_points=3))
    assert tuner.bayes_opt_available is True
    best_params, best_score = tuner.optimize(bowl, 6)
    raw = [r["score"] for r in tuner.get_results()]
    assert len(raw) == 6 and watched.targets == [-s for s in raw]
    assert best_score == min(raw) and best_params == tuner.get_results()[raw.index(min(raw))]["params"]
    assert all(bowl(r["params"]) == r["score"] for r in tuner.get_results())
    assert watched.maximized == [{"init_points": 3, "n_iter": 3}]
    assert logs("INFO")[-2:] == ["Starting Bayesian optimization with 6 trials",
                                 f"Optimization complete. Best score: {best_score:.6f}, Best params: {best_params}"]


def test_max_is_the_default_and_passes_scores_unchanged(watched):
    tuner = watch(BayesianOptimizer({"x": (0.0, 1.0)}, random_seed=2, verbose=0))
    assert tuner.scoring == "max"
    assert tuner.optimize(lambda p: p["x"], 4)[1] == max(watched.targets) == max(r["score"] for r in tuner.results)


@pytest.mark.parametrize("verbose, package_verbose, messages", [(1, 0, 2), (3, 2, 2), (0, 0, 0), (-2, 0, 0)])
def test_verbosity_levels(watched, logs, verbose, package_verbose, messages):
    tuner = watch(BayesianOptimizer({"x": (0, 1)}, random_seed=0, verbose=verbose, n_init_points=2))
    logs.clear()
    tuner.optimize(lambda p: p["x"], 2)
    assert watched.made == [{"pbounds": {"x": (0, 1)}, "random_state": 0, "verbose": package_verbose}]
    assert len(logs()) == messages


def test_too_few_trials_for_the_initial_probes(watched):
    tuner = watch(BayesianOptimizer({"x": (0, 1)}, random_seed=0, verbose=0))
    tuner.optimize(lambda p: p["x"], 3)
    assert watched.maximized == [{"init_points": 5, "n_iter": -2}]
    assert len(tuner.get_results()) == 5


def test_objective_errors_are_not_caught_and_keep_the_best(watched):
    tuner = watch(BayesianOptimizer({"x": (0, 1)}, random_seed=0, verbose=0, n_init_points=2))
    first = tuner.optimize(lambda p: p["x"], 3)

    def failing(p):
        raise ZeroDivisionError("probe failed")

    with pytest.raises(ZeroDivisionError, match="probe failed"):
        tuner.optimize(failing, 3)
    assert len(tuner.get_results()) == 3 and (tuner.best_params, tuner.best_score) == first


def test_fresh_readers_and_argument_errors():
    tuner = BayesianOptimizer({"x": (0, 1)}, random_seed=2.5, verbose=True, n_init_points=3.9)
    assert tuner.get_results() == [] and tuner.get_best_score() is None and tuner.get_best_params() is None
    assert (tuner.random_seed, tuner.verbose, tuner.n_init_points) == (2, 1, 3)
    assert not hasattr(tuner, "get_top_k")
    with pytest.raises(ValueError, match="^scoring must be 'min' or 'max', got: Max$"):
        BayesianOptimizer({}, scoring="Max")
    with pytest.raises(TypeError, match=r"Argument 'verbose' has incorrect type \(expected int, got str\)"):
        BayesianOptimizer({}, verbose="1")
    with pytest.raises(TypeError, match="takes exactly 3 positional arguments"):
        tuner._tollimund_fallback(bowl)
