"""Grid search: itertools.product order, the cap counting successful evaluations, best and top-k."""

import itertools
import math

import pytest

from korvid.ml.tuning.helvatrin import GridSearch

LOGGER = "korvid.ml.tuning.helvatrin"
GRID = {"lr": [0.001, 0.01], "depth": [2, 3, 4]}


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


def evaluated(tuner, objective=lambda p: 0.0, n_trials=None):
    seen = []
    tuner.search(lambda p: seen.append(dict(p)) or objective(p), n_trials)
    return seen


def test_product_order_and_key_order(logs):
    grid = {"a": (1, 2), "b": "xy", "c": range(3)}
    tuner = GridSearch(grid, verbose=False)
    seen = evaluated(tuner)
    assert seen == [dict(zip(grid, combo)) for combo in itertools.product(*grid.values())]
    assert [list(p) for p in seen] == [["a", "b", "c"]] * 12
    assert tuner.n_combinations == 12
    assert [r["trial"] for r in tuner.get_results()] == list(range(12))
    assert logs() == ["GridSearch initialized: 3 parameters, 12 combinations"]


def test_progress_messages(logs):
    tuner = GridSearch(GRID)
    assert tuner.search(lambda p: -p["lr"] * p["depth"]) == ({"lr": 0.01, "depth": 4}, -0.04)
    scores = ["-0.002000", "-0.003000", "-0.004000", "-0.020000", "-0.030000", "-0.040000"]
    assert logs("INFO") == (["GridSearch initialized: 2 parameters, 6 combinations",
                             "Starting grid search over 6 combinations"]
                            + [f"Trial {i}/6: New best score = {s}" for i, s in enumerate(scores)]
                            + ["Grid search complete. Best score: -0.040000, Best params: {'lr': 0.01, 'depth': 4}"])


@pytest.mark.parametrize("grid, combinations, calls", [
    ({}, 1, [{}]),
    ({"a": [1, 2], "b": []}, 0, []),
])
def test_empty_grids(grid, combinations, calls):
    tuner = GridSearch(grid, verbose=False)
    assert tuner.n_combinations == combinations
    assert evaluated(tuner) == calls
    if not calls:
        assert (tuner.best_params, tuner.best_score) == (None, math.inf)
    else:
        assert tuner.get_results()[0]["trial"] == 0


@pytest.mark.parametrize("n_trials, expected", [(None, 6), (0, 6), (2, 2), (4.9, 4), (-1, 1), (10, 6)])
def test_cap(n_trials, expected):
    assert len(evaluated(GridSearch(GRID, verbose=False), n_trials=n_trials)) == expected


def test_failed_evaluations_neither_use_the_cap_nor_take_a_number(logs):
    calls = []

    def objective(p):
        calls.append(p)
        if len(calls) == 1:
            raise ValueError("first fails")
        if len(calls) == 2:
            return None  # recorded, then the comparison fails
        return p["depth"]

    tuner = GridSearch(GRID, verbose=False)
    tuner.search(objective, n_trials=2)
    assert len(calls) == 4
    assert [(r["score"], r["trial"]) for r in tuner.get_results()] == [(None, 0), (4, 0), (2, 1)]
    assert logs("ERROR")[0] == "Error evaluating params {'lr': 0.001, 'depth': 2}: first fails"
    assert logs("ERROR")[1].startswith("Error evaluating params {'lr': 0.001, 'depth': 3}: '<' not supported")


@pytest.mark.parametrize("scoring, scores, best, top", [
    ("min", [3, 1, 1, 2, 5, 0.5], 5, [5, 1, 2]),
    ("max", [1, 5, 5, 2, 0, 5], 1, [1, 2, 5]),
])
def test_best_and_top_k(scoring, scores, best, top):
    tuner = GridSearch(GRID, scoring=scoring, verbose=False)
    it = iter(scores)
    assert tuner.search(lambda p: next(it))[1] == scores[best]
    assert tuner.best_params == tuner.get_results()[best]["params"]
    assert [r["trial"] for r in tuner.get_top_k(3)] == top


def test_second_search_repeats_the_grid_and_sees_its_changes():
    tuner = GridSearch({"x": [1, 2]}, verbose=False)
    tuner.search(lambda p: p["x"])
    tuner.param_grid["x"] = [3]
    tuner.search(lambda p: p["x"])
    assert [(r["params"]["x"], r["trial"]) for r in tuner.get_results()] == [(1, 0), (2, 1), (3, 0)]
    assert tuner.n_combinations == 2  # counted at construction
    assert tuner.best_params == {"x": 3} and tuner.get_best_score() == 3.0


def test_bad_grids():
    with pytest.raises(TypeError, match="has no len"):
        GridSearch({"x": 5})
    tuner = GridSearch({"x": [1]}, verbose=False)
    tuner.param_grid["x"] = 5
    with pytest.raises(TypeError, match="not iterable"):
        tuner.search(lambda p: 0)
    with pytest.raises(ValueError, match="^scoring must be 'min' or 'max', got: best$"):
        GridSearch({}, scoring="best")
    with pytest.raises(TypeError, match=r"expected dict, got list"):
        GridSearch([("x", [1])])
