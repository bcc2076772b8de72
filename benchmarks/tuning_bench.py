"""The tuners against their peers on the same spaces, in one run.

- `RandomSearch.search` of a trivial objective (it returns the drawn dropout) over four parameters
  (log-uniform, integer, uniform, choice) against Optuna's `RandomSampler` on the same space (an
  in-memory study, logging at warnings) and against the same numpy draws in a plain Python loop
  (records, best kept), which must find the same best as ours.
- `GridSearch.search` over 10^5 combinations (five parameters of ten values) against a plain Python
  loop over `itertools.product` doing the same work (configuration, record, best), which must agree,
  and against iterating scikit-learn's `ParameterGrid` with the objective alone.
- `OptunaTuner.optimize` against a bare `optuna.create_study(...).optimize` with the same seeded
  `RandomSampler`, with and without Optuna's progress bar (the tuner always asks for it); both must
  find the same best value. Reported per trial.
"""
import contextlib
import io
import itertools
import json
import math
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "benchmarks"), str(ROOT / "build" / "python")]

import numpy as np  # noqa: E402
import optuna  # noqa: E402

import bench_worker as bw  # noqa: E402
from korvid.ml.tuning.helvatrin import GridSearch  # noqa: E402
from korvid.ml.tuning.hobbleton import OptunaConfig, OptunaTuner  # noqa: E402
from korvid.ml.tuning.tollimund import RandomSearch  # noqa: E402

RESULTS = ROOT / "benchmarks" / "results"
SPACE = {"lr": ("log_uniform", 1e-4, 1e-1), "depth": ("int_uniform", 1, 8), "dropout": ("uniform", 0.0, 0.5),
         "optimizer": ("choice", ["adam", "sgd", "rms"])}
OPTIONS = ["adam", "sgd", "rms"]


def objective(params):
    return params["dropout"]


def optuna_objective(trial):
    trial.suggest_float("lr", 1e-4, 1e-1, log=True)
    trial.suggest_int("depth", 1, 8)
    dropout = trial.suggest_float("dropout", 0.0, 0.5)
    trial.suggest_categorical("optimizer", OPTIONS)
    return dropout


def python_search(configurations, score_of):
    """The tuners' loop in plain Python: evaluate, record, keep the strictly better best."""
    results, best_score, best_params = [], math.inf, None
    for trial, params in enumerate(configurations):
        score = score_of(params)
        results.append({"params": params, "score": score, "trial": trial})
        if score < best_score:
            best_score, best_params = score, dict(params)
    return best_params, best_score


def numpy_draws(n, seed):
    """The same draws from numpy's RandomState, in the same order."""
    rng = np.random.RandomState(seed)
    for _ in range(n):
        yield {"lr": np.exp(rng.uniform(np.log(1e-4), np.log(1e-1))), "depth": rng.randint(1, 9),
               "dropout": rng.uniform(0.0, 0.5), "optimizer": rng.choice(OPTIONS)}


def random_row(n):
    repeat = 5 if n <= 10_000 else 3
    (ours, (best_params, best_score)), (plain, (plain_params, plain_score)) = bw.best_interleaved(
        [lambda: RandomSearch(SPACE, random_seed=3, verbose=False).search(objective, n),
         lambda: python_search(numpy_draws(n, 3), objective)], repeat)
    bw.agree(best_score == plain_score and best_params == plain_params, f"random search best over {n} trials")

    def run_optuna():
        study = optuna.create_study(sampler=optuna.samplers.RandomSampler(seed=3))
        study.optimize(optuna_objective, n_trials=n)
        return len(study.trials)

    peer, trials = bw.best_of(run_optuna, 1)
    bw.agree(trials == n, f"Optuna ran {n} trials")
    return {"trials": n, "korvid": ours, "python_loop": plain, "optuna_random_sampler": peer}


def grid_objective(params):
    return (params["a"] - 3) ** 2 + params["b"] + params["c"] * params["d"] - params["e"]


def grid_row(values):
    from sklearn.model_selection import ParameterGrid

    grid = {name: list(range(values)) for name in "abcde"}
    combinations = values ** 5
    names = list(grid)
    (ours, (best_params, best_score)), (plain, (plain_params, plain_score)), (sklearn, count) = bw.best_interleaved(
        [lambda: GridSearch(grid, verbose=False).search(grid_objective),
         lambda: python_search((dict(zip(names, c)) for c in itertools.product(*grid.values())), grid_objective),
         lambda: sum(1 for p in ParameterGrid(grid) if grid_objective(p) is not None)], 5)
    bw.agree(best_params == plain_params and best_score == plain_score, f"grid search over {combinations}")
    bw.agree(count == combinations, "ParameterGrid size")
    return {"combinations": combinations, "korvid": ours, "python_loop": plain, "sklearn_parameter_grid": sklearn}


def quiet(fn):
    """fn() with the progress bar's output dropped."""
    with contextlib.redirect_stderr(io.StringIO()):
        return fn()


def optuna_row(n):
    def tuner():
        t = OptunaTuner(OptunaConfig(sampler="Random", sampler_kwargs={"seed": 5}))
        t.optimize(optuna_objective, n_trials=n)
        return t.get_best_value()

    def bare(progress):
        def run():
            study = optuna.create_study(sampler=optuna.samplers.RandomSampler(seed=5))
            study.optimize(optuna_objective, n_trials=n, show_progress_bar=progress)
            return study.best_value
        return run

    (ours, value), (plain, plain_value), (bar, bar_value) = bw.best_interleaved(
        [lambda: quiet(tuner), bare(False), lambda: quiet(bare(True))], 5)
    bw.agree(value == plain_value == bar_value, f"OptunaTuner best over {n} trials")
    return {"trials": n, "korvid": ours, "bare": plain, "bare_progress_bar": bar}


def main():
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    random_rows = [random_row(n) for n in bw.sizes([1_000, 10_000, 100_000])]
    grid_rows = [grid_row(v) for v in bw.sizes([6, 10])]
    optuna_rows = [optuna_row(n) for n in bw.sizes([50, 200])]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "tuning.json").write_text(json.dumps(
        {"random_search": random_rows, "grid_search": grid_rows, "optuna_tuner": optuna_rows}, indent=2))
    lines = bw.table_header("`RandomSearch.search`, 4 parameters", "korvid", "per trial", "Optuna `RandomSampler`",
                            "Optuna ÷ korvid", "same draws in a Python loop", "loop ÷ korvid")
    for r in random_rows:
        t = r["korvid"]
        lines.append(bw.table_row(f"{r['trials']:,} trials", bw.fmt(t), bw.fmt(t / r["trials"]),
                                  bw.fmt(r["optuna_random_sampler"]),
                                  f"{r['optuna_random_sampler'] / t:.0f}",
                                  bw.fmt(r["python_loop"]), f"{r['python_loop'] / t:.2f}"))
    lines += ["", *bw.table_header("`GridSearch.search`, 5 parameters", "korvid", "per combination",
                                   "Python loop over `itertools.product`", "loop ÷ korvid",
                                   "scikit-learn `ParameterGrid`, objective only", "÷ korvid")]
    for r in grid_rows:
        t = r["korvid"]
        lines.append(bw.table_row(f"{r['combinations']:,} combinations", bw.fmt(t), bw.fmt(t / r["combinations"]),
                                  bw.fmt(r["python_loop"]), f"{r['python_loop'] / t:.2f}",
                                  bw.fmt(r["sklearn_parameter_grid"]),
                                  f"{r['sklearn_parameter_grid'] / t:.2f}"))
    lines += ["", *bw.table_header("`OptunaTuner.optimize`, `RandomSampler`", "korvid per trial",
                                   "bare `study.optimize` per trial", "korvid ÷ bare",
                                   "bare with the progress bar, per trial",
                                   "korvid ÷ bare with the bar")]
    for r in optuna_rows:
        n, t = r["trials"], r["korvid"]
        lines.append(bw.table_row(f"{n} trials", bw.fmt(t / n), bw.fmt(r["bare"] / n), f"{t / r['bare']:.2f}",
                                  bw.fmt(r["bare_progress_bar"] / n),
                                  f"{t / r['bare_progress_bar']:.2f}"))
    table = "\n".join(lines) + "\n"
    (RESULTS / "tuning.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
