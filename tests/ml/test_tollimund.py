"""Random search: numpy's own seeded draws, trial records, the best and top-k rules, and the guarded step."""

import collections
import math

import numpy as np
import pytest

from korvid.ml.tuning.tollimund import RandomSearch

LOGGER = "korvid.ml.tuning.tollimund"

SPACE = {
    "lr": ("log_uniform", 1e-4, 1e-1),
    "depth": ("int_uniform", 1, 3),
    "dropout": ("uniform", 0.0, 0.5),
    "noise": ("normal", 0.0, 2.0),
    "opt": ("choice", ["adam", "sgd", "rms"]),
}


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


def numpy_draws(seed, n):
    """The configurations a plain numpy RandomState gives for SPACE, drawn in key order."""
    rng = np.random.RandomState(seed)
    out = []
    for _ in range(n):
        out.append({
            "lr": np.exp(rng.uniform(np.log(1e-4), np.log(1e-1))),
            "depth": rng.randint(1, 4),
            "dropout": rng.uniform(0.0, 0.5),
            "noise": rng.normal(0.0, 2.0),
            "opt": rng.choice(["adam", "sgd", "rms"]),
        })
    return out


def seen(tuner, objective=lambda p: 0.0, n=10):
    configs = []
    tuner.search(lambda p: configs.append(dict(p)) or objective(p), n)
    return configs


def test_seeded_draws_are_numpys_and_continue_across_searches():
    tuner = RandomSearch(SPACE, random_seed=7, verbose=False)
    first, second = seen(tuner, n=6), seen(tuner, n=6)
    assert first + second == numpy_draws(7, 12)
    assert seen(RandomSearch(SPACE, random_seed=7, verbose=False), n=6) == first
    assert [r["trial"] for r in tuner.get_results()] == list(range(6)) * 2
    assert all(list(r["params"]) == list(SPACE) for r in tuner.get_results())


def test_int_uniform_includes_both_ends():
    values = {c["x"] for c in seen(RandomSearch({"x": ("int_uniform", 1, 3)}, random_seed=0, verbose=False), n=60)}
    assert values == {1, 2, 3}


def test_record_holds_the_objectives_dictionary_and_best_params_is_a_copy():
    tuner = RandomSearch({"x": ("uniform", 0, 1)}, random_seed=1, verbose=False)
    given = []
    tuner.search(lambda p: given.append(p) or 1.0, 2)
    assert tuner.get_results()[0]["params"] is given[0]
    assert list(tuner.get_results()[0]) == ["params", "score", "trial"]
    assert tuner.best_params == given[0] and tuner.best_params is not given[0]


@pytest.mark.parametrize("scoring, scores, best_trial, top2, top_all", [
    ("min", [3, 1, 1, 2], 1, [1, 2], [1, 2, 3, 0]),
    ("max", [1, 5, 5], 1, [1, 2], [1, 2, 0]),
])
def test_best_and_top_k(scoring, scores, best_trial, top2, top_all):
    tuner = RandomSearch({"x": ("uniform", 0, 1)}, scoring=scoring, random_seed=3, verbose=False)
    it = iter(scores)
    best_params, best_score = tuner.search(lambda p: next(it), len(scores))
    results = tuner.get_results()
    assert best_score == scores[best_trial] and best_params == results[best_trial]["params"]
    assert [r["trial"] for r in tuner.get_top_k(2)] == top2
    assert [r["trial"] for r in tuner.get_top_k(10)] == top_all
    assert tuner.get_top_k(0) == [] and [r["trial"] for r in tuner.get_top_k(-1)] == top_all[:-1]
    assert tuner.get_top_k(1)[0] is results[best_trial]
    assert [r["trial"] for r in results] == list(range(len(scores)))  # results not reordered


def test_fresh_tuner_and_empty_runs(logs):
    tuner = RandomSearch({"x": ("uniform", 0, 1)})
    assert tuner.get_top_k() == [] and tuner.get_best_score() is None and tuner.get_best_params() is None
    assert tuner.search(lambda p: 0, 0) == (None, math.inf) and tuner.get_results() == []
    assert RandomSearch({}, scoring="max", verbose=False).search(lambda p: 0, -3) == (None, -math.inf)
    assert logs("INFO")[:3] == ["RandomSearch initialized: 1 parameters, seed=None",
                                "Starting random search with 0 trials",
                                "Random search complete. Best score: inf, Best params: None"]


def test_empty_space_passes_empty_configurations(logs):
    given = []
    RandomSearch({}, random_seed=5, verbose=False).search(lambda p: given.append(p) or 0, 3)
    assert given == [{}, {}, {}]
    assert logs() == ["RandomSearch initialized: 0 parameters, seed=5"]


def test_progress_messages(logs):
    it = iter([2.0, 3.0, 0.5])
    tuner = RandomSearch({"x": ("choice", [1])}, random_seed=0)
    tuner.search(lambda p: next(it), 3)
    assert logs("INFO") == ["RandomSearch initialized: 1 parameters, seed=0",
                            "Starting random search with 3 trials",
                            "Trial 0/3: New best score = 2.000000",
                            "Trial 2/3: New best score = 0.500000",
                            "Random search complete. Best score: 0.500000, Best params: {'x': np.int64(1)}"]


def test_failing_trials_are_logged_and_skipped(logs):
    outcomes = iter([ValueError("boom"), None, "text", 4.0])

    def objective(p):
        value = next(outcomes)
        if isinstance(value, Exception):
            raise value
        return value

    tuner = RandomSearch({"x": ("choice", [7])}, random_seed=0, verbose=False)
    assert tuner.search(objective, 4) == ({"x": 7}, 4.0)
    # a score that cannot be compared is recorded, then logged
    assert [r["score"] for r in tuner.get_results()] == [None, "text", 4.0]
    assert [r["trial"] for r in tuner.get_results()] == [1, 2, 3]
    errors = logs("ERROR")
    assert errors[0] == "Error in trial 0 with params {'x': np.int64(7)}: boom"
    assert errors[1].startswith("Error in trial 1 with params {'x': np.int64(7)}: '<' not supported")
    assert len(errors) == 3


def test_objective_failing_every_time(logs):
    def objective(p):
        raise RuntimeError("down")

    assert RandomSearch({}, verbose=False).search(objective, 3) == (None, math.inf)
    assert logs("ERROR") == ["Error in trial {} with params {}: down".format(i, {}) for i in range(3)]


def test_interrupts_are_not_caught():
    def objective(p):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        RandomSearch({}, verbose=False).search(objective, 2)


def test_second_search_restarts_best_score_and_keeps_earlier_params():
    tuner = RandomSearch({"x": ("uniform", 0, 1)}, random_seed=0, verbose=False)
    tuner.search(lambda p: 1.0, 2)
    kept = tuner.best_params
    assert tuner.search(lambda p: math.nan, 2) == (kept, math.inf)
    assert len(tuner.get_results()) == 4


@pytest.mark.parametrize("distribution, message", [
    (("uniform", 0.1), "Distribution for parameter 'p' is too short: ('uniform', 0.1) has 2 items, its kind takes 3"),
    (("choice",), "Distribution for parameter 'p' is too short: ('choice',) has 1 items, its kind takes 2"),
    ((), "Distribution for parameter 'p' is empty: its first item names the kind"),
    (("gaussian", 0, 1), "Unknown distribution type: gaussian"),
])
def test_bad_distributions_end_the_search_before_the_objective(distribution, message):
    calls = []
    tuner = RandomSearch({"a": ("uniform", 0, 1), "p": distribution}, verbose=False)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        tuner.search(lambda p: calls.append(p), 3)
    assert calls == [] and tuner.get_results() == []


def test_distribution_kinds_checked_directly():
    tuner = RandomSearch({}, random_seed=0)
    with pytest.raises(TypeError, match=r"Argument 'distribution' has incorrect type \(expected tuple, got list\)"):
        tuner._sample_parameter(["uniform", 0, 1])
    with pytest.raises(ValueError, match=r"^Distribution is too short: \('normal', 0\)"):
        tuner._sample_parameter(("normal", 0))
    assert tuner._sample_parameter(("uniform", 2, 3, "ignored")) == np.random.RandomState(0).uniform(2, 3)
    with pytest.raises(TypeError):  # the list form, out of search at the first drawing
        RandomSearch({"x": ["uniform", 0, 1]}).search(lambda p: 0, 1)


def test_numpy_errors_while_drawing_end_the_search():
    with pytest.raises(ValueError):
        RandomSearch({"x": ("int_uniform", 5, 1)}, verbose=False).search(lambda p: 0, 1)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"scoring": "MIN"}, ValueError, "scoring must be 'min' or 'max', got: MIN"),
    ({"scoring": 1}, TypeError, "Argument 'scoring' has incorrect type (expected str, got int)"),
    ({"random_seed": "1"}, TypeError, "Argument 'random_seed' has incorrect type (expected int, got str)"),
])
def test_constructor_argument_errors(kwargs, error, message):
    with pytest.raises(error) as raised:
        RandomSearch({}, **kwargs)
    assert str(raised.value) == message


def test_constructor_conversions():
    with pytest.raises(TypeError, match=r"expected dict, got collections.OrderedDict\)"):
        RandomSearch(collections.OrderedDict())
    tuner = RandomSearch({"x": ("uniform", 0, 1)}, random_seed=3.9, verbose=0)
    assert tuner.verbose is False
    assert tuner._sample_params() == {"x": np.random.RandomState(3).uniform(0, 1)}
    assert tuner.search(lambda p: 0, 2.7)[1] == 0 and len(tuner.results) == 2


@pytest.mark.parametrize("score, expected", [(2, 2.0), (np.float32(0.5), 0.5), (np.int64(3), 3.0), (True, 1.0)])
def test_best_score_is_a_plain_float(score, expected):
    tuner = RandomSearch({}, verbose=False)
    tuner.search(lambda p: score, 1)
    assert type(tuner.get_best_score()) is float and tuner.get_best_score() == expected


def test_best_score_that_is_not_a_number():
    tuner = RandomSearch({}, verbose=False)
    tuner.best_score = "1.5"
    with pytest.raises(TypeError):
        tuner.get_best_score()


def test_search_goes_through_replaced_steps():
    class Gaussian(RandomSearch):
        def _sample_parameter(self, distribution):
            if distribution[0] == "gaussian":
                return self.rng.normal(*distribution[1:])
            return super()._sample_parameter(distribution)

    tuner = Gaussian({"g": ("gaussian", 0.0, 1.0), "u": ("uniform", 0, 1)}, random_seed=9, verbose=False)
    configs = seen(tuner, n=2)
    rng = np.random.RandomState(9)
    assert configs == [{"g": rng.normal(0.0, 1.0), "u": rng.uniform(0, 1)} for _ in range(2)]

    fixed = RandomSearch({"x": ("uniform", 0, 1)}, verbose=False)
    fixed._sample_params = lambda: {"x": 42}
    assert seen(fixed, n=2) == [{"x": 42}, {"x": 42}]
