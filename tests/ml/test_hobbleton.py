"""Optuna tuner: the real Optuna (samplers, pruners, in-memory and SQLite studies shared by processes),
plots through plotly with a non-interactive renderer, and the tuner without Optuna."""

import dataclasses
import os
import subprocess
import sys
import textwrap
import traceback

import optuna
import plotly.io as pio
import pytest
from plotly.io import base_renderers
from sqlalchemy.engine import make_url

from korvid.ml.tuning.hobbleton import OptunaConfig, OptunaTuner
from support.helpers import pieces_of

LOGGER = "korvid.ml.tuning.hobbleton"
MISSING = "Optuna not available. Install with: pip install optuna\nTuner will not function without Optuna."


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


def quadratic(trial):
    x = trial.suggest_float("x", -2.0, 2.0)
    return (x - 0.5) ** 2


def random_config(**kwargs):
    return OptunaConfig(sampler="Random", sampler_kwargs={"seed": 0}, **kwargs)


# ---------------------------------------------------------------- configuration and construction


def test_config_record():
    config = OptunaConfig()
    assert [f.name for f in dataclasses.fields(OptunaConfig)] == [
        "study_name", "direction", "n_trials", "timeout", "n_jobs", "sampler", "pruner", "load_if_exists",
        "storage", "sampler_kwargs", "pruner_kwargs"]
    assert (config.study_name, config.direction, config.n_trials, config.timeout, config.n_jobs) == (
        "quantum_ml_study", "minimize", 100, None, 1)
    assert (config.sampler, config.pruner, config.load_if_exists, config.storage) == ("TPE", "MedianPruner", False, None)
    assert config.sampler_kwargs == {} and config.sampler_kwargs is not OptunaConfig().sampler_kwargs
    assert OptunaConfig("s", "maximize", 3).n_trials == 3


def test_default_tuner(logs):
    tuner = OptunaTuner()
    assert tuner.optuna is optuna and tuner.optuna_available is True
    assert isinstance(tuner.study.sampler, optuna.samplers.TPESampler)
    assert isinstance(tuner.study.pruner, optuna.pruners.MedianPruner)
    assert tuner.study.study_name == "quantum_ml_study" and tuner.study.direction.name == "MINIMIZE"
    assert logs() == ["Created Optuna study: quantum_ml_study",
                      "OptunaTuner initialized: study='quantum_ml_study', direction=minimize"]
    assert repr(tuner) == "OptunaTuner(study='quantum_ml_study', n_trials=0)"
    assert optuna.logging.get_verbosity() == optuna.logging.WARNING
    config = OptunaConfig()
    assert OptunaTuner(config).config is config and OptunaTuner(0).config == OptunaConfig()


@pytest.mark.parametrize("sampler, kwargs, cls", [
    ("TPE", {"seed": 1}, optuna.samplers.TPESampler),
    ("CMA-ES", {"seed": 1}, optuna.samplers.CmaEsSampler),
    ("Grid", {"search_space": {"x": [0.0, 1.0]}}, optuna.samplers.GridSampler),
    ("Random", {"seed": 1}, optuna.samplers.RandomSampler),
])
def test_samplers_by_name(sampler, kwargs, cls):
    assert type(OptunaTuner(OptunaConfig(sampler=sampler, sampler_kwargs=kwargs)).study.sampler) is cls


def test_sampler_kwargs_reach_the_sampler():
    tuner = OptunaTuner(random_config())
    tuner.optimize(quadratic, n_trials=5)
    bare = optuna.create_study(sampler=optuna.samplers.RandomSampler(seed=0))
    bare.optimize(quadratic, n_trials=5)
    assert [t.params for t in tuner.get_trials()] == [t.params for t in bare.trials]


@pytest.mark.parametrize("name", ["tpe", "CMAES"])
def test_unknown_sampler_falls_back_to_plain_tpe(logs, name):
    # the keyword arguments are not used, so even None passes
    tuner = OptunaTuner(OptunaConfig(sampler=name, sampler_kwargs=None))
    assert type(tuner.study.sampler) is optuna.samplers.TPESampler
    assert logs("WARNING") == [f"Unknown sampler '{name}', using TPE"]


def test_config_docstring_lists_the_names_that_are_taken(logs):
    import re

    doc = OptunaConfig.__doc__
    samplers = re.findall(r"'([\w-]+)'", re.search(r"sampler: (.*?); any", doc, re.S).group(1))
    pruners = re.findall(r"'(\w+)'", re.search(r"pruner: (.*?); any", doc, re.S).group(1))
    assert samplers == ["TPE", "CMA-ES", "Grid", "Random"]
    assert pruners == ["MedianPruner", "PercentilePruner", "SuccessiveHalvingPruner", "HyperbandPruner", "NopPruner"]
    # (each listed name makes its own class: test_samplers_by_name and test_pruners_by_name)
    assert "'CmaEs'" in doc and "Unknown sampler '<name>', using TPE" in doc
    OptunaTuner(OptunaConfig(sampler="CmaEs"))
    assert logs("WARNING") == ["Unknown sampler 'CmaEs', using TPE"]


@pytest.mark.parametrize("pruner, kwargs, cls", [
    ("MedianPruner", {"n_startup_trials": 2}, optuna.pruners.MedianPruner),
    ("PercentilePruner", {"percentile": 25.0}, optuna.pruners.PercentilePruner),
    ("SuccessiveHalvingPruner", {"min_resource": 2}, optuna.pruners.SuccessiveHalvingPruner),
    ("HyperbandPruner", {"max_resource": 9}, optuna.pruners.HyperbandPruner),
    ("NopPruner", {"ignored": True}, optuna.pruners.NopPruner),
])
def test_pruners_by_name(pruner, kwargs, cls):
    assert type(OptunaTuner(OptunaConfig(pruner=pruner, pruner_kwargs=kwargs)).study.pruner) is cls


def test_pruner_kwargs_and_unknown_pruner(logs):
    assert OptunaTuner(OptunaConfig(pruner_kwargs={"n_startup_trials": 7})).study.pruner._n_startup_trials == 7
    tuner = OptunaTuner(OptunaConfig(pruner="Median", pruner_kwargs={"bad": 1}))
    assert type(tuner.study.pruner) is optuna.pruners.MedianPruner
    assert logs("WARNING") == ["Unknown pruner 'Median', using MedianPruner"]


@pytest.mark.parametrize("config, error, text", [
    (OptunaConfig(sampler="Grid"), TypeError, "search_space"),
    (OptunaConfig(sampler_kwargs=None), TypeError,
     "optuna.samplers._tpe.sampler.TPESampler() argument after ** must be a mapping, not NoneType"),
    (OptunaConfig(pruner_kwargs={1: 2}), TypeError, "keywords must be strings"),
    (OptunaConfig(direction="sideways"), ValueError, "sideways"),
])
def test_failed_study_creation(logs, config, error, text):
    with pytest.raises(error) as raised:
        OptunaTuner(config)
    assert text in str(raised.value)
    assert logs() == [f"Failed to create study: {raised.value}"]


def test_a_storage_password_is_masked_in_the_text_form_and_the_log_lines(monkeypatch, logs):
    url = "postgresql://user:PW%40secret@host/db"
    config = OptunaConfig(storage=url)
    assert repr(config) == repr(OptunaConfig()).replace("storage=None", "storage='postgresql://user:***@host/db'")
    assert config.storage == url and config == OptunaConfig(storage=url) and config != OptunaConfig()
    assert dataclasses.asdict(config)["storage"] == url
    handed = []

    def create_study(**kwargs):
        handed.append(kwargs["storage"])
        # a driver's error may quote the URL, or the password as it decoded it
        raise ValueError(f"cannot open {kwargs['storage']}: password 'PW@secret' refused")

    monkeypatch.setattr(optuna, "create_study", create_study)
    with pytest.raises(ValueError) as raised:
        OptunaTuner(config)
    assert handed == [url]
    shown = "cannot open postgresql://user:***@host/db: password '***' refused"
    assert logs() == [f"Failed to create study: {shown}"]
    # raised again as its own kind, masked, with nothing chained that shows the original
    error = raised.value
    assert type(error) is ValueError and str(error) == shown
    assert (error.__cause__, error.__suppress_context__) == (None, True)
    assert "secret" not in "".join(traceback.format_exception(error))


@pytest.mark.parametrize("password", ["Xq7k@Vz9w:Wm4j12345", "Xq7k@Vz9w", "Xq7k:Vz9w@Wm4j", "Xq7k#Vz9w", "Xq7k%40Vz9w"])
def test_no_piece_of_a_password_sqlalchemy_cuts_is_raised_or_logged(monkeypatch, logs, password):
    url = f"postgresql://user:{password}@127.0.0.1:9/db"

    def create_study(**kwargs):
        # the storage opener's reading: a port it cannot read is its own error, else a driver's quotes it
        read = make_url(kwargs["storage"])
        raise ValueError(f"password {read.password!r} refused by {read.host}:{read.port}")

    with pytest.raises(ValueError) as unmasked:
        create_study(storage=url)
    assert [piece for piece in pieces_of(password) if piece in str(unmasked.value)]
    monkeypatch.setattr(optuna, "create_study", create_study)
    with pytest.raises(ValueError) as raised:
        OptunaTuner(OptunaConfig(storage=url))
    error = raised.value
    assert type(error) is ValueError and "***" in str(error) and (error.__cause__, error.__suppress_context__) == (None, True)
    shown = ["".join(traceback.format_exception(error))] + logs()
    assert not [piece for piece in pieces_of(password) for text in shown if piece in text], shown


def test_optunas_own_error_showing_a_cut_password_is_raised_masked(logs):
    url = "postgresql://u:pa@ss:word12345@127.0.0.1:9/db"
    with pytest.raises(ValueError, match="word12345"):
        make_url(url).port  # SQLAlchemy ends the password at its first '@' and reads the rest as the port
    with pytest.raises(ValueError) as raised:
        OptunaTuner(OptunaConfig(storage=url))
    shown = "invalid literal for int() with base 10: '***@127.0.0.1:9'"
    assert str(raised.value) == shown and logs() == [f"Failed to create study: {shown}"]
    assert "word12345" not in "".join(traceback.format_exception(raised.value))


@pytest.mark.parametrize("error, cause, shown", [
    (ConnectionError("password 'PWsecret' refused"), None, "password '***' refused"),
    (RuntimeError("the trial was not stored"), KeyError("PWsecret"), "the trial was not stored"),
    (RuntimeError("the trial was not stored"), KeyError("other"), "the trial was not stored"),
])
def test_an_optimization_error_showing_the_storage_password_is_raised_masked(monkeypatch, logs, error, cause, shown):
    real = optuna.create_study
    monkeypatch.setattr(optuna, "create_study", lambda storage, **kwargs: real(**kwargs))  # no database here
    tuner = OptunaTuner(OptunaConfig(storage="postgresql://user:PWsecret@host/db"))

    def objective(trial):
        raise error from cause

    with pytest.raises(type(error)) as raised:
        tuner.optimize(objective, n_trials=1)
    assert logs("ERROR") == [f"Error during optimization: {shown}"]
    if "PWsecret" not in f"{error} {cause}":
        assert raised.value is error and error.__cause__ is cause  # one that shows none is raised as it is
    else:
        assert type(raised.value) is type(error) and str(raised.value) == shown
        assert (raised.value.__cause__, raised.value.__suppress_context__) == (None, True)
        assert "PWsecret" not in "".join(traceback.format_exception(raised.value))


def test_a_secret_in_the_storage_query_is_masked_in_the_text_form():
    url = "postgresql://user:pw@host/db?sslmode=require&password=PWsecret"  # libpq reads a password there too
    config = OptunaConfig(storage=url)
    shown = "postgresql://user:***@host/db?sslmode=require&password=***"
    assert repr(config) == repr(OptunaConfig()).replace("storage=None", f"storage={shown!r}") and config.storage == url


@pytest.mark.parametrize("url, shown", [
    # SQLAlchemy, which opens the storage, reads unencoded '#', '?', '/' and ':' as the password's
    ("postgresql://user:pa#ss@host/db", "postgresql://user:***@host/db"),
    ("postgresql://user:pa?ss@host/db?sslmode=require", "postgresql://user:***@host/db?sslmode=require"),
    ("postgresql://user:pa/ss@host:5432/db", "postgresql://user:***@host:5432/db"),
    ("postgresql://u:pa:ss@host/db", "postgresql://u:***@host/db"),
    ("postgresql://user:pa@ss@host/db", "postgresql://user:***@host/db"),
    ("mysql+pymysql://user:pa%23ss@host/db?charset=utf8", "mysql+pymysql://user:***@host/db?charset=utf8"),
    ("postgresql://:pa#ss@host/db", "postgresql://:***@host/db"),
    ("postgresql://user@host/db?x=a:b", "postgresql://user@host/db?x=a:b"),
    ("postgresql://host:5432/db", "postgresql://host:5432/db"),
])
def test_the_shown_storage_hides_the_password_sqlalchemy_reads(monkeypatch, logs, url, shown):
    read, masked = make_url(url), make_url(shown)

    def create_study(**kwargs):
        raise ValueError(f"cannot open {kwargs['storage']}")

    monkeypatch.setattr(optuna, "create_study", create_study)
    with pytest.raises(ValueError):
        OptunaTuner(OptunaConfig(storage=url))
    text = repr(OptunaConfig(storage=url))
    assert logs() == [f"Failed to create study: cannot open {shown}"] and f"storage={shown!r}" in text
    if read.password:
        assert read.password not in text and masked.password == "***"
    assert (masked.username, masked.port, masked.database, masked.query) == (
        read.username, read.port, read.database, read.query)
    # SQLAlchemy ends a password at its first '@' and reads the rest into the host; urllib, and
    # the mask, at the last
    assert read.host.endswith(masked.host)


# ---------------------------------------------------------------- optimisation and readers


def test_optimize_and_readers(logs):
    tuner = OptunaTuner(random_config())
    best = tuner.optimize(quadratic, n_trials=5)
    assert best == tuner.get_best_params() == tuner.study.best_params and type(best) is dict
    assert repr(tuner) == "OptunaTuner(study='quantum_ml_study', n_trials=5)"
    value = tuner.get_best_value()
    assert type(value) is float and value == tuner.study.best_value
    assert tuner.get_best_trial().number == tuner.study.best_trial.number
    assert len(tuner.get_trials()) == 5 and tuner.get_trials_dataframe().shape[0] == 5
    assert logs("INFO")[-2:] == ["Starting optimization: n_trials=5, timeout=None, n_jobs=1",
                                 f"Optimization complete. Best value: {value:.6f}, Best params: {best}"]
    tuner.optimize(quadratic, n_trials=5)  # the same study grows
    assert repr(tuner) == "OptunaTuner(study='quantum_ml_study', n_trials=10)"


def test_integer_best_value_is_a_float():
    tuner = OptunaTuner(random_config(direction="maximize"))
    tuner.optimize(lambda t: t.suggest_int("k", 1, 9), n_trials=4)
    assert tuner.get_best_value() == max(t.value for t in tuner.get_trials())
    assert type(tuner.get_best_value()) is float


def test_arguments_and_configured_defaults(monkeypatch, logs):
    tuner = OptunaTuner(random_config(n_trials=3, timeout=60))
    seen = []
    real = tuner.study.optimize
    monkeypatch.setattr(tuner.study, "optimize", lambda *a, **k: seen.append(k) or real(*a, **k))
    tuner.optimize(quadratic, n_trials=0, timeout=0)
    tuner.optimize(quadratic, n_trials=2.7, timeout=2.9, callbacks=[])
    assert seen == [
        {"n_trials": 3, "timeout": 60, "n_jobs": 1, "callbacks": None, "show_progress_bar": True},
        {"n_trials": 2, "timeout": 2, "n_jobs": 1, "callbacks": [], "show_progress_bar": True}]
    assert len(tuner.get_trials()) == 5
    with pytest.raises(TypeError, match=r"Argument 'n_trials' has incorrect type \(expected int, got str\)"):
        tuner.optimize(quadratic, n_trials="10")
    with pytest.raises(TypeError, match=r"Argument 'callbacks' has incorrect type \(expected list, got tuple\)"):
        tuner.optimize(quadratic, n_trials=1, callbacks=())
    tuner.config.n_trials = "many"
    logs.clear()
    with pytest.raises(TypeError, match="Argument 'n_trials'"):
        tuner.optimize(quadratic)
    assert logs() == []


def test_callbacks_are_handed_on():
    tuner = OptunaTuner(random_config())
    numbers = []
    tuner.optimize(quadratic, n_trials=3, callbacks=[lambda study, trial: numbers.append(trial.number)])
    assert numbers == [0, 1, 2]


def test_failing_objective_is_logged_and_raised(logs):
    def objective(trial):
        raise ArithmeticError("objective broke")

    tuner = OptunaTuner(random_config())
    with pytest.raises(ArithmeticError, match="objective broke"):
        tuner.optimize(objective, n_trials=2)
    assert logs("ERROR") == ["Error during optimization: objective broke"]
    logs.clear()
    with pytest.raises(ValueError):  # no trial completed: Optuna's own error, unlogged
        tuner.get_best_value()
    assert logs() == []


# ---------------------------------------------------------------- persistent and shared studies

WORKER = textwrap.dedent("""
    import sys
    from korvid.ml.tuning.hobbleton import OptunaConfig, OptunaTuner
    storage, seed, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    config = OptunaConfig(study_name="shared", storage=storage, load_if_exists=True,
                          sampler="Random", sampler_kwargs={"seed": seed})
    tuner = OptunaTuner(config)
    tuner.optimize(lambda t: (t.suggest_float("x", -1, 1) - 0.25) ** 2, n_trials=n)
""")


def test_processes_share_one_study_through_its_storage(tmp_path):
    storage = f"sqlite:///{tmp_path / 'study.db'}"
    first = OptunaTuner(OptunaConfig(study_name="shared", storage=storage, load_if_exists=True))
    assert repr(first) == "OptunaTuner(study='shared', n_trials=0)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, storage, str(seed), "12"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for seed in (1, 2)]
    for worker in workers:
        _, err = worker.communicate(timeout=120)
        assert worker.returncode == 0, err
    again = OptunaTuner(OptunaConfig(study_name="shared", storage=storage, load_if_exists=True))
    trials = again.get_trials()
    assert sorted(t.number for t in trials) == list(range(24))
    assert all(t.state == optuna.trial.TrialState.COMPLETE for t in trials)
    assert repr(again) == "OptunaTuner(study='shared', n_trials=24)"
    assert again.get_best_value() == min(t.value for t in trials)
    with pytest.raises(optuna.exceptions.DuplicatedStudyError):  # without load_if_exists
        OptunaTuner(OptunaConfig(study_name="shared", storage=storage))


# ---------------------------------------------------------------- plots


class Recorder(base_renderers.ExternalRenderer):
    def __init__(self):
        self.shown = []

    def render(self, fig_dict):
        self.shown.append(fig_dict)


@pytest.fixture
def renderer(monkeypatch):
    recorder = Recorder()
    pio.renderers["recorder"] = recorder
    monkeypatch.setattr(pio.renderers, "default", "recorder")
    return recorder


@pytest.fixture
def studied():
    tuner = OptunaTuner(random_config())
    tuner.optimize(lambda t: t.suggest_float("x", 0, 1) + t.suggest_float("y", 0, 1), n_trials=6)
    return tuner


PLOTS = [("plot_optimization_history", "optimization history", "Saved optimization history to {}"),
         ("plot_param_importances", "parameter importances", "Saved parameter importances to {}"),
         ("plot_parallel_coordinate", "parallel coordinate", "Saved parallel coordinate plot to {}")]


@pytest.mark.parametrize("method, what, saved", PLOTS)
def test_plots_show_without_a_path(studied, renderer, logs, method, what, saved):
    assert getattr(studied, method)() is None
    assert getattr(studied, method)("") is None
    assert len(renderer.shown) == 2 and logs("ERROR") == []


@pytest.mark.parametrize("method, what, saved", PLOTS)
def test_plots_without_the_image_writer(studied, tmp_path, logs, method, what, saved):
    path = str(tmp_path / "out.png")
    assert getattr(studied, method)(path) is None
    (error,) = logs("ERROR")
    assert error.startswith(f"Error plotting {what}: ") and "Kaleido" in error
    assert not os.path.exists(path)


@pytest.mark.parametrize("method, what, saved", PLOTS)
def test_plots_written_by_an_image_writer(studied, tmp_path, monkeypatch, logs, method, what, saved):
    written = []
    monkeypatch.setattr(pio, "write_image", lambda fig, path, *a, **k: written.append(path))
    path = str(tmp_path / "out.png")
    getattr(studied, method)(path)
    assert written == [path] and logs("INFO")[-1] == saved.format(path)


def test_plot_errors_are_logged_not_raised(logs):
    tuner = OptunaTuner(random_config())  # no trials: Optuna's importances refuse an empty study
    assert tuner.plot_param_importances("x.png") is None
    assert logs("ERROR")[0].startswith("Error plotting parameter importances: ")
    with pytest.raises(TypeError, match=r"Argument 'save_path' has incorrect type \(expected str, got PosixPath\)"):
        tuner.plot_optimization_history(__import__("pathlib").Path("x.png"))


# ---------------------------------------------------------------- without Optuna


def test_without_optuna(monkeypatch, logs, renderer):
    monkeypatch.setitem(sys.modules, "optuna", None)
    tuner = OptunaTuner()
    assert (tuner.optuna, tuner.optuna_available, tuner.study) == (None, False, None)
    assert logs() == [MISSING]
    assert tuner.optimize(quadratic) == {} and logs("ERROR") == ["Optuna not available or study not created"]
    assert tuner.get_best_params() == {} and tuner.get_trials() == []
    assert tuner.get_best_value() is None and tuner.get_best_trial() is None and tuner.get_trials_dataframe() is None
    assert repr(tuner) == "OptunaTuner(study='quantum_ml_study', not initialized)"
    for method, _, _ in PLOTS:
        assert getattr(tuner, method)() is None
    assert logs("WARNING")[1:] == ["Cannot plot: Optuna not available or no study"] * 3
    assert renderer.shown == []
