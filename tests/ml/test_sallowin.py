"""MLflow experiment tracking, against the real library: a directory store, a SQLite store and a
tracking server on loopback. Each run is read back through MlflowClient."""

import contextlib
import logging
import os
import pathlib
import re
import socket
import subprocess
import sys
import textwrap
import time
import traceback
import urllib.parse
import urllib.request
import uuid

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import mlflow  # noqa: E402
import numpy as np  # noqa: E402
import mlflow.pyfunc  # noqa: E402
import pytest  # noqa: E402
import requests  # noqa: E402
from mlflow.tracking import MlflowClient  # noqa: E402
from sqlalchemy.engine import make_url  # noqa: E402

from korvid.ml.tracking.sallowin import MLflowConfig, MLflowTracker  # noqa: E402
from support.helpers import pieces_of, run_fresh  # noqa: E402

LOGGER = "korvid.ml.tracking.sallowin"
SYSTEM_TAGS = {"system", "python_version", "cpu_count", "memory_gb"}


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


@pytest.fixture(autouse=True)
def no_run_left(tmp_path, monkeypatch):
    """The library keeps its current runs for the process: none may leak into the next test. Stores
    put artifacts under "./mlruns" by default: the working folder is the test's own."""
    monkeypatch.chdir(tmp_path)
    yield
    while mlflow.active_run() is not None:
        mlflow.end_run()


@pytest.fixture
def file_store(tmp_path, monkeypatch):
    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")
    return str(tmp_path / "mlruns")


@pytest.fixture(scope="session")
def sqlite_store(tmp_path_factory):
    """One SQLite store for the session: setting up its tables takes a while. The library makes a
    store once per process and roots its default artifact folder, "./mlruns", in the working folder
    of that moment: the store is made here, inside its own folder."""
    root = tmp_path_factory.mktemp("sqlite")
    uri = f"sqlite:///{root / 'mlflow.db'}"
    with contextlib.chdir(root):
        MlflowClient(uri).search_experiments()
    return uri


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    """A tracking server on loopback with a SQLite store; its URI. No test runs server jobs, and each
    of the job consumers the server would spawn for them costs a whole interpreter of MLflow."""
    root = tmp_path_factory.mktemp("mlflow-server")
    port = free_port()
    log = open(root / "server.log", "wb")
    proc = subprocess.Popen(
        [sys.executable, "-m", "mlflow", "server", "--backend-store-uri", f"sqlite:///{root / 'store.db'}",
         "--artifacts-destination", str(root / "artifacts"), "--host", "127.0.0.1", "--port", str(port),
         "--workers", "1"],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True, cwd=root,
        env={**os.environ, "MLFLOW_SERVER_ENABLE_JOB_EXECUTION": "false"})
    uri = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 120
        while True:
            try:
                with urllib.request.urlopen(uri + "/health", timeout=2) as answer:
                    if answer.status == 200:
                        break
            except OSError:
                pass
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("mlflow server did not start:\n" + (root / "server.log").read_text())
            time.sleep(0.25)
        yield uri
    finally:
        os.killpg(proc.pid, 15)
        proc.wait(timeout=30)
        log.close()


@pytest.fixture(params=["file", "sqlite", "server"])
def store(request):
    return request.getfixturevalue({"file": "file_store", "sqlite": "sqlite_store", "server": "server"}[request.param])


def tracker_for(uri, **fields):
    return MLflowTracker(MLflowConfig(tracking_uri=uri, **fields))


class Failing:
    """A library whose every call fails; what was called is kept."""

    def __init__(self):
        self.called = []

    def __getattr__(self, name):
        def fail(*args, **kwargs):
            self.called.append(name)
            raise RuntimeError(f"{name} refused")
        return fail


# ---------------------------------------------------------------- the record

def test_config_defaults_order_and_fresh_tags():
    a, b = MLflowConfig(), MLflowConfig()
    assert (a.tracking_uri, a.experiment_name, a.registry_uri, a.artifact_location, a.run_name_prefix,
            a.auto_log_models, a.log_system_metrics, a.tags) == ("./mlruns", "quantum_ml", None, None, "run",
                                                                 False, True, {})
    a.tags["k"] = "v"
    assert b.tags == {} and a != b
    assert MLflowConfig("u", "e") == MLflowConfig(tracking_uri="u", experiment_name="e")


# ---------------------------------------------------------------- a whole run, read back

def test_run_records_everything_and_reads_back(store, tmp_path, tmp_path_factory, logs):
    config = MLflowConfig(tracking_uri=store, experiment_name=f"exp-{uuid.uuid4().hex}", tags={"team": "a", "stage": "dev"})
    tracker = MLflowTracker(config)
    assert tracker.config is config and tracker.mlflow is mlflow and tracker.mlflow_available
    artifact = tmp_path / "notes.txt"
    artifact.write_text("hello")
    folder = tmp_path / "folder"
    folder.mkdir()
    (folder / "a.txt").write_text("a")
    figure = plt.figure()
    plt.plot([0, 1], [1, 0])

    run_id = tracker.start_run(run_name="baseline", tags={"stage": "test"})
    assert run_id == tracker.get_run_id() == tracker.run_id and tracker.is_active
    tracker.log_param("depth", 3)
    tracker.log_params({"lr": 0.1, "opt": "adam", "batch": 8})
    tracker.log_metric("loss", 1, step=2.9)
    tracker.log_metric("loss", 0.5, step=3)
    tracker.log_metrics({"acc": 0.5, "f1": 0.25, "auc": 0.75})
    tracker.log_artifact(str(artifact), "docs")
    tracker.log_artifacts(str(folder))
    tracker.log_dict({"k": [1, 2]}, "d.json")
    tracker.log_figure(figure, "plot.png")
    tracker.set_tag("note", "x")
    tracker.set_tags({"t1": "1", "t2": "2"})
    tracker.end_run()
    plt.close(figure)
    assert not tracker.is_active and tracker.get_run_id() is None

    run = MlflowClient(store).get_run(run_id)
    assert run.info.status == "FINISHED" and run.info.run_name == "baseline"
    assert run.info.experiment_id == tracker.get_experiment_id()
    tags = run.data.tags
    assert (tags["team"], tags["stage"], tags["note"], tags["t1"], tags["t2"]) == ("a", "test", "x", "1", "2")
    assert SYSTEM_TAGS <= set(tags) and tags["python_version"] == sys.version.split()[0]
    assert config.tags == {"team": "a", "stage": "dev"}
    assert run.data.params == {"depth": "3", "lr": "0.1", "opt": "adam", "batch": "8"}
    history = MlflowClient(store).get_metric_history(run_id, "loss")
    assert sorted((m.step, m.value) for m in history) == [(2, 1.0), (3, 0.5)]
    assert {k: run.data.metrics[k] for k in ("acc", "f1", "auc")} == {"acc": 0.5, "f1": 0.25, "auc": 0.75}
    paths = {a.path for a in MlflowClient(store).list_artifacts(run_id)}
    assert {"docs", "a.txt", "d.json", "plot.png"} <= paths
    assert [a.path for a in MlflowClient(store).list_artifacts(run_id, "docs")] == ["docs/notes.txt"]
    # the artifacts stay under the suite's temporary folders (the server keeps its own there)
    if not run.info.artifact_uri.startswith("mlflow-artifacts:"):
        stored = pathlib.Path(urllib.parse.urlparse(run.info.artifact_uri).path)
        assert stored.is_relative_to(tmp_path_factory.getbasetemp()) and (stored / "d.json").is_file()

    info = logs("INFO")
    assert "Started MLflow run: baseline" in info
    assert f"Logged artifact: {artifact}" in info and f"Logged artifacts from directory: {folder}" in info
    assert "Logged dictionary: d.json" in info and "Logged figure: plot.png" in info
    assert f"Ended MLflow run: {run_id} with status FINISHED" in info
    debug = logs("DEBUG")
    assert {"Logged 3 parameters", "Logged 3 metrics at step None", "Set 2 tags", "Set 4 tags"} <= set(debug)
    assert not logs("ERROR")


def test_construction_lines_and_existing_experiment(sqlite_store, tmp_path, logs):
    name = f"fresh-{uuid.uuid4().hex}"
    tracker = tracker_for(sqlite_store, experiment_name=name, artifact_location=str(tmp_path / "art"),
                          tags={"owner": "me"})
    experiment = MlflowClient(sqlite_store).get_experiment_by_name(name)
    assert experiment.tags["owner"] == "me" and tracker.get_experiment_id() == experiment.experiment_id
    assert experiment.artifact_location.endswith(str(tmp_path / "art"))
    again = tracker_for(sqlite_store, experiment_name=name)
    assert again.get_experiment_id() == experiment.experiment_id
    assert logs("INFO") == [
        f"Created new MLflow experiment: {name}",
        f"MLflow tracker initialized: experiment='{name}', tracking_uri='{sqlite_store}'",
        f"Using existing MLflow experiment: {name}",
        f"MLflow tracker initialized: experiment='{name}', tracking_uri='{sqlite_store}'"]
    assert (tracker.active_run, tracker.run_id) == (None, None)


def test_unnamed_run_and_system_tags_switch(sqlite_store, logs):
    tracker = tracker_for(sqlite_store)
    run_id = tracker.start_run()
    assert f"Started MLflow run: {run_id}" in logs("INFO")
    tracker.end_run()
    tracker.config.log_system_metrics = False  # read at each start
    quiet = tracker.start_run(run_name="")
    tracker.end_run()
    assert f"Started MLflow run: {quiet}" in logs("INFO")
    assert SYSTEM_TAGS <= set(MlflowClient(sqlite_store).get_run(run_id).data.tags)
    assert not SYSTEM_TAGS & set(MlflowClient(sqlite_store).get_run(quiet).data.tags)


def test_log_model_registers_on_the_server(server, logs):
    class Echo(mlflow.pyfunc.PythonModel):
        def predict(self, context, model_input: list[int]) -> list[int]:
            return model_input

    tracker = tracker_for(server, experiment_name="models")
    run_id = tracker.start_run()
    # MLflow's own notes on pickled models are not this test's subject; a deprecated keyword is
    notes = []
    quiet = logging.Filter()
    quiet.filter = lambda record: notes.append(record.getMessage()) or record.levelno < logging.WARNING
    noisy = [logging.getLogger(n) for n in ("mlflow.models.model", "mlflow.pyfunc")]
    for lg in noisy:
        lg.addFilter(quiet)
    try:
        tracker.log_model(Echo(), registered_model_name="korvid-echo")
    finally:
        for lg in noisy:
            lg.removeFilter(quiet)
    tracker.end_run()
    assert "Logged model to model" in logs("INFO") and not logs("ERROR")
    assert not [note for note in notes if "artifact_path" in note]
    client = MlflowClient(server)
    [version] = client.search_model_versions("name='korvid-echo'")
    assert version.run_id == run_id
    loaded = mlflow.pyfunc.load_model(f"models:/korvid-echo/{version.version}")
    assert loaded.predict([1, 2]) == [1, 2]


# ---------------------------------------------------------------- runs: nesting, context, failures

def test_nested_run_is_held_then_released(sqlite_store):
    tracker = tracker_for(sqlite_store)
    outer = tracker.start_run()
    inner = tracker.start_run(nested=True)
    assert inner != outer and tracker.run_id == inner
    tracker.end_run()
    assert not tracker.is_active and mlflow.active_run().info.run_id == outer


def test_context_ends_run_finished_or_failed(sqlite_store):
    tracker = tracker_for(sqlite_store)
    with tracker as entered:
        assert entered is tracker
        ok = tracker.run_id
    with pytest.raises(KeyError):
        with tracker:
            failed = tracker.run_id
            raise KeyError("boom")
    client = MlflowClient(sqlite_store)
    assert (client.get_run(ok).info.status, client.get_run(failed).info.status) == ("FINISHED", "FAILED")
    assert not tracker.is_active


def test_failed_lookup_leaves_no_experiment(logs):
    tracker = tracker_for("bogus-scheme://nowhere")
    assert tracker.experiment is None and tracker.get_experiment_id() is None
    assert logs("ERROR")[0].startswith("Failed to get/create experiment: ")
    assert "MLflow tracker initialized: experiment='quantum_ml', tracking_uri='bogus-scheme://nowhere'" in logs("INFO")
    assert tracker.start_run() is None and not tracker.is_active
    assert logs("ERROR")[-1].startswith("Failed to start run: ")


@pytest.mark.parametrize("call, line", [
    (lambda t: t.log_param("p", 1), "Failed to log parameter p: log_param refused"),
    (lambda t: t.log_params({"a": 1}), "Failed to log parameters: log_params refused"),
    (lambda t: t.log_metric("m", 1.0), "Failed to log metric m: log_metric refused"),
    (lambda t: t.log_metrics({"a": 1}), "Failed to log metrics: log_metrics refused"),
    (lambda t: t.log_artifact("f"), "Failed to log artifact f: log_artifact refused"),
    (lambda t: t.log_artifacts("d"), "Failed to log artifacts from d: log_artifacts refused"),
    (lambda t: t.log_figure(None, "f.png"), "Failed to log figure: log_figure refused"),
    (lambda t: t.log_dict({}, "d.json"), "Failed to log dictionary: log_dict refused"),
    (lambda t: t.set_tag("k", "v"), "Failed to set tag k: set_tag refused"),
    (lambda t: t.set_tags({}), "Failed to set tags: set_tags refused"),
    (lambda t: t.end_run(), "Failed to end run: end_run refused"),
])
def test_library_failure_is_one_error_line_and_keeps_the_run(sqlite_store, logs, call, line):
    tracker = tracker_for(sqlite_store)
    run_id = tracker.start_run()
    tracker.mlflow = Failing()
    logs.clear()
    assert call(tracker) is None
    assert logs() == [line]
    assert tracker.is_active and tracker.run_id == run_id


def test_names_without_a_utf8_form_are_logged_as_the_library_takes_them(sqlite_store, logs):
    tracker = tracker_for(sqlite_store)
    tracker.start_run()
    tracker.mlflow = Failing()
    logs.clear()
    assert tracker.log_metric("m\udce9", 1.0) is None  # it never raises
    assert tracker.set_tag("k\udce9", "v") is None
    assert logs() == ["Failed to log metric m\udce9: log_metric refused", "Failed to set tag k\udce9: set_tag refused"]


def test_braces_in_names_and_errors_are_logged_as_they_are(sqlite_store, logs):
    class Refusing:
        def __getattr__(self, name):
            def fail(*args, **kwargs):
                raise RuntimeError("{0} {missing}")
            return fail

    tracker = tracker_for(sqlite_store)
    tracker.start_run()
    tracker.mlflow = Refusing()
    logs.clear()
    tracker.set_tag("{0}", "v")
    tracker.log_artifacts("{}/{name}")
    tracker.set_tags({})
    assert logs() == ["Failed to set tag {0}: {0} {missing}", "Failed to log artifacts from {}/{name}: {0} {missing}",
                      "Failed to set tags: {0} {missing}"]


@pytest.mark.parametrize("login, query", [
    ("", ""), ("user:PWsecret@", ""), ("", "/?token=PWsecret&page=2"), ("user:pw@", "?page=2&Access_Token=PWsecret")])
def test_an_unreachable_server_is_reported_at_once_and_the_tracker_runs_in_mock_mode(logs, login, query):
    uri_before = mlflow.get_tracking_uri()
    env_before = {k: v for k, v in os.environ.items() if k.startswith("MLFLOW_")}
    start = time.monotonic()
    tracker = tracker_for(f"http://{login}127.0.0.1:{free_port()}{query}")  # nothing listens there
    assert time.monotonic() - start < 10
    # neither a password nor a token in the query reaches the log or the text form
    shown = tracker.config.tracking_uri.replace("PWsecret", "***").replace(":pw@", ":***@")
    assert f"tracking_uri={shown!r}" in repr(tracker.config) and "PWsecret" not in str(tracker.config)
    (error,) = logs("ERROR")
    assert error.startswith(f"MLflow tracking server {shown} cannot be reached (")
    assert error.endswith("); the tracker will run in mock mode") and "PWsecret" not in error
    assert (tracker.mlflow_available, tracker.mlflow, tracker.experiment) == (False, None, None)
    logs.clear()
    assert tracker.start_run("r") is None and not tracker.is_active
    # the server, not the library, is what is missing
    assert logs() == [f"MLflow tracking server {shown} could not be reached; the metrics of this run are not recorded"]
    tracker.log_metrics({"loss": 1.0})
    # the library's process-wide settings are left as they were
    assert mlflow.get_tracking_uri() == uri_before
    assert {k: v for k, v in os.environ.items() if k.startswith("MLFLOW_")} == env_before


@pytest.mark.parametrize("password", ["s3cr3tPW\\x", "pa@ss:word12345", "Xq7k@Vz9w", "Xq7k:Vz9w@Wm4j", "Xq7k%40Vz9w",
                                      "Xq7k/Vz9w", "Xq7k#Vz9w", "Xq7k?Vz9w", "Xq7k@Vz9w:Wm4j#Rt5s?Lp2n/Yc6b"])
@pytest.mark.parametrize("scheme, path", [("http", ""), ("postgresql", "/mlflow")])
def test_no_piece_of_a_password_the_parsers_cut_is_raised_or_logged(logs, password, scheme, path):
    uri = f"{scheme}://user:{password}@127.0.0.1:{free_port()}{path}"  # nothing listens there
    before = mlflow.get_tracking_uri()
    shown = []
    try:
        tracker = tracker_for(uri)
        tracker.start_run()
        tracker.log_metric("m", 1.0)
    except Exception as e:
        shown.append("".join(traceback.format_exception(e)))
        # a library's own error, as the library raises it, in its masked form and with nothing chained
        assert (e.__cause__, e.__suppress_context__) == (None, True) and "***" in str(e)
        with pytest.raises(type(e)):
            requests.head(uri, timeout=3)
    finally:
        mlflow.set_tracking_uri(before)
    shown += logs()
    assert shown and not [piece for piece in pieces_of(password) for text in shown if piece in text], shown


@pytest.mark.parametrize("uri, oracle, cut", [
    # requests cuts the password at the backslash, SQLAlchemy at its first '@', and each shows the rest
    ("http://user:s3cr3tPW\\x@127.0.0.1:9/p", lambda uri: requests.head(uri, timeout=3), "s3cr3tPW"),
    ("postgresql://u:pa@ss:word12345@127.0.0.1:9/db", lambda uri: make_url(uri).port, "word12345"),
])
def test_a_library_error_showing_a_cut_password_is_masked(logs, uri, oracle, cut):
    with pytest.raises(ValueError, match=cut):
        oracle(uri)
    before = mlflow.get_tracking_uri()
    try:
        tracker_for(uri)
    except ValueError as e:
        assert type(e).__module__.startswith("requests") and str(e) == "Failed to parse: 'user:***' is not a valid host or port"
        assert cut not in "".join(traceback.format_exception(e))
    else:
        assert logs("ERROR") == ["Failed to get/create experiment: invalid literal for int() with base 10: '***@127.0.0.1:9'"]
    finally:
        mlflow.set_tracking_uri(before)
    assert not [line for line in logs() if cut in line]


class Unopened(MLflowTracker):
    """A tracker that never opens its store: what it logs of the URI is all that is seen."""

    def _get_or_create_experiment(self):
        return None


@pytest.mark.parametrize("uri, shown", [
    # SQLAlchemy, which opens a database store, reads unencoded '#', '?', '/' and ':' as the password's
    ("postgresql://user:pa#ss@db.host/mlflow", "postgresql://user:***@db.host/mlflow"),
    ("postgresql://user:pa?ss@db.host/mlflow?sslmode=require", "postgresql://user:***@db.host/mlflow?sslmode=require"),
    ("mysql+pymysql://user:pa/ss@db.host:3306/mlflow", "mysql+pymysql://user:***@db.host:3306/mlflow"),
    ("postgresql://u:pa:ss@db.host/mlflow", "postgresql://u:***@db.host/mlflow"),
    ("postgresql://user:pa@ss@db.host/mlflow", "postgresql://user:***@db.host/mlflow"),
    ("postgresql://user:pa%25s%20s@db.host/mlflow", "postgresql://user:***@db.host/mlflow"),
    ("postgresql://user:pa ssé@db.host/mlflow", "postgresql://user:***@db.host/mlflow"),
])
def test_a_database_tracking_uri_is_logged_and_shown_with_its_password_masked(logs, uri, shown):
    before = mlflow.get_tracking_uri()
    try:
        Unopened(config := MLflowConfig(tracking_uri=uri))
    finally:
        mlflow.set_tracking_uri(before)
    assert logs() == [f"MLflow tracker initialized: experiment='quantum_ml', tracking_uri='{shown}'"]
    assert make_url(uri).password not in logs()[0]
    # the text form hides it as well, while the field, and what MLflow is given, keep it
    assert repr(config) == str(config) == repr(MLflowConfig(tracking_uri=shown))
    assert config.tracking_uri == uri and make_url(uri).password not in repr(config)


def test_every_url_field_hides_the_password_sqlalchemy_reads_in_the_text_form():
    rng = np.random.default_rng(7)
    alphabet = list("abcXYZ09#?/:@% -_.~") + ["é", "ß", "密"]
    checked = 0
    for _ in range(240):
        password = "x" + "".join(rng.choice(alphabet, size=rng.integers(0, 10)))
        url = f"postgresql://user:{password}@db.host:5432/mlflow?sslmode=require"
        try:
            read = make_url(url)  # the oracle: how the store reads it
        except ValueError:
            continue  # a URL the store cannot open either
        config = MLflowConfig(tracking_uri=url, registry_uri=url, artifact_location=url)
        text = repr(config)
        shown = re.findall(r"(?:tracking_uri|registry_uri|artifact_location)='([^']*)'", text)
        assert len(shown) == 3 and len(set(shown)) == 1 and str(config) == text
        masked = make_url(shown[0])
        # what the store would read as the password is gone; the host it reads may hold more of it
        assert masked.password == "***" and (read.host or "").endswith(masked.host or "")
        assert (masked.username, masked.port, masked.database, masked.query) == (
            read.username, read.port, read.database, read.query)
        assert (config.tracking_uri, config.registry_uri, config.artifact_location) == (url, url, url)
        checked += 1
    assert checked > 200


def test_metrics_that_are_not_numbers_are_named_and_the_others_logged(sqlite_store, logs):
    tracker = tracker_for(sqlite_store)
    run_id = tracker.start_run()
    logs.clear()
    tracker.log_metrics({"loss": 0.3, "model": object(), "epochs": 3, "flag": True, "rate": np.float32(0.5),
                         "np_flag": np.bool_(True), "off": False}, step=1)
    tracker.log_metric("one_flag", np.bool_(False))
    assert logs("WARNING") == ["Metrics not logged, their values are not numbers: 'model'"]
    assert not logs("ERROR")
    tracker.log_metrics({"only": "text"})  # nothing left to log: no library call
    assert logs("WARNING")[-1] == "Metrics not logged, their values are not numbers: 'only'" and not logs("ERROR")
    tracker.end_run()
    # truth values are stored as 1.0 and 0.0, as MLflow's own calls store them
    assert MlflowClient(sqlite_store).get_run(run_id).data.metrics == {
        "loss": 0.3, "epochs": 3.0, "rate": 0.5, "flag": 1.0, "np_flag": 1.0, "off": 0.0, "one_flag": 0.0}


def test_log_model_failure_is_reported(sqlite_store, logs):
    tracker = tracker_for(sqlite_store)
    tracker.start_run()
    logs.clear()
    tracker.log_model(object(), artifact_path="m")  # not a Python model: the flavour refuses it
    assert len(logs()) == 1 and logs("ERROR")[0].startswith("Failed to log model: ")
    assert tracker.is_active


def test_without_a_run_nothing_is_called_or_logged(sqlite_store, logs):
    tracker = tracker_for(sqlite_store)
    tracker.mlflow = Failing()
    logs.clear()
    for call in (lambda: tracker.log_param("p", 1), lambda: tracker.log_params({}), lambda: tracker.log_metric("m", 1),
                 lambda: tracker.log_metrics({}), lambda: tracker.log_artifact("f"), lambda: tracker.log_artifacts("d"),
                 lambda: tracker.log_model(None), lambda: tracker.log_figure(None, "f"),
                 lambda: tracker.log_dict({}, "f"), lambda: tracker.set_tag("k", "v"), lambda: tracker.set_tags({}),
                 tracker.end_run, tracker._log_system_info):
        assert call() is None
    assert tracker.mlflow.called == [] and logs() == []


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("call, name", [
    (lambda t: t.start_run(run_name=1), "run_name"),
    (lambda t: t.start_run(tags=[("a", "b")]), "tags"),
    (lambda t: t.end_run(None), "status"),
    (lambda t: t.log_param(1, 1), "key"),
    (lambda t: t.log_params(None), "params"),
    (lambda t: t.log_metric("m", "1"), "value"),
    (lambda t: t.log_metric("m", 1.0, step="2"), "step"),
    (lambda t: t.log_metrics(None), "metrics"),
    (lambda t: t.log_metrics({}, step=[1]), "step"),
    (lambda t: t.log_artifact(None), "local_path"),
    (lambda t: t.log_artifacts("d", artifact_path=3), "artifact_path"),
    (lambda t: t.log_model(None, artifact_path=None), "artifact_path"),
    (lambda t: t.log_model(None, registered_model_name=1), "registered_model_name"),
    (lambda t: t.log_figure(None, None), "artifact_file"),
    (lambda t: t.log_dict(None, "f"), "dictionary"),
    (lambda t: t.set_tag("k", 1), "value"),
    (lambda t: t.set_tags(None), "tags"),
])
def test_wrong_argument_kinds_raise_before_anything(sqlite_store, call, name):
    class Sub(str):
        pass

    tracker = tracker_for(sqlite_store)
    tracker.start_run()
    tracker.mlflow = Failing()
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(tracker)
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        tracker.set_tag(Sub("k"), "v")
    assert tracker.mlflow.called == []


def test_metric_value_and_step_conversions(sqlite_store):
    class Recorder:
        def log_metric(self, *args, **kwargs):
            self.seen = (args, kwargs)

    tracker = tracker_for(sqlite_store)
    tracker.start_run()
    tracker.mlflow = recorder = Recorder()
    tracker.log_metric("m", 1, step=2.9)
    assert recorder.seen == (("m", 1.0), {"step": 2}) and type(recorder.seen[0][1]) is float
    tracker.log_metric("m", True, step=-2.9)
    assert recorder.seen == (("m", 1.0), {"step": -2})


# ---------------------------------------------------------------- system information

def test_system_info_formats_memory_and_survives_missing_psutil(sqlite_store, monkeypatch, logs):
    import psutil

    class Memory:
        total = int(16.96 * 1073741824)

    monkeypatch.setattr(psutil, "virtual_memory", lambda: Memory())
    monkeypatch.setattr(psutil, "cpu_count", lambda: 7)
    tracker = tracker_for(sqlite_store)
    run_id = tracker.start_run()
    tags = MlflowClient(sqlite_store).get_run(run_id).data.tags
    assert (tags["memory_gb"], tags["cpu_count"]) == ("17.0", "7")
    tracker.end_run()

    monkeypatch.setitem(sys.modules, "psutil", None)
    run_id = tracker.start_run()
    assert run_id is not None and tracker.is_active
    assert any(line.startswith("Could not log system info: ") for line in logs("DEBUG"))
    assert not SYSTEM_TAGS & set(MlflowClient(sqlite_store).get_run(run_id).data.tags)


def test_operations_call_through_the_instance(sqlite_store):
    seen = []

    class Sub(MLflowTracker):
        def set_tags(self, tags):
            seen.append(sorted(tags))

        def start_run(self, run_name=None, tags=None, nested=False):
            seen.append("start")
            return super().start_run(run_name, tags, nested)

        def end_run(self, status="FINISHED"):
            seen.append(status)
            super().end_run(status)

    with Sub(MLflowConfig(tracking_uri=sqlite_store)):
        pass
    assert seen == ["start", sorted(SYSTEM_TAGS), "FINISHED"]


def test_registry_address_only_when_given(sqlite_store, tmp_path, monkeypatch):
    calls = []
    real = mlflow.set_registry_uri
    monkeypatch.setattr(mlflow, "set_registry_uri", lambda uri: (calls.append(uri), real(uri)))
    tracker_for(sqlite_store, registry_uri="")
    assert calls == []
    registry = f"sqlite:///{tmp_path / 'registry.db'}"
    tracker_for(sqlite_store, registry_uri=registry)
    assert calls == [registry] and mlflow.get_registry_uri() == registry


# ---------------------------------------------------------------- without MLflow; the directory store

def test_mock_mode_without_the_library():
    out = run_fresh(textwrap.dedent("""
        import logging
        logging.basicConfig(level=logging.DEBUG, format="%(levelname)s|%(message)s")
        from korvid.ml.tracking.sallowin import MLflowTracker
        t = MLflowTracker()
        print(t.mlflow_available, t.mlflow, t.experiment, t.start_run("x", {"a": "b"}, True))
        t.end_run(); t.log_metric("m", 1.0); t.log_dict({}, "f"); t._log_system_info()
        with t as inside:
            print(inside is t, t.is_active, t.get_run_id(), t.get_experiment_id())
        for bad in (lambda: t.log_metric("m", "x"), lambda: t.set_tag("k", 2), lambda: t.end_run(None)):
            try:
                bad()
            except TypeError as e:
                print("TypeError", e)
    """), without="mlflow").stdout
    assert out.splitlines() == [
        "False None None None",
        "True False None None",
        "TypeError Argument 'value' has incorrect type (expected float, got str)",
        "TypeError Argument 'value' has incorrect type (expected str, got int)",
        "TypeError Argument 'status' has incorrect type (expected str, got NoneType)",
    ]


def test_mock_mode_log_lines():
    out = run_fresh(textwrap.dedent("""
        import sys, logging
        logging.basicConfig(level=logging.DEBUG, format="%(levelname)s|%(message)s", stream=sys.stdout)
        from korvid.ml.tracking.sallowin import MLflowTracker
        t = MLflowTracker()
        t.start_run(); t.end_run(); t.log_params({"a": 1})
    """), without="mlflow")
    assert out.stdout == ("WARNING|MLflow not available. Install with: pip install mlflow\n"
                          "Tracker will run in mock mode.\n"
                          "WARNING|MLflow not available, cannot start run\n")


def test_directory_store_opts_in_once(tmp_path):
    out = run_fresh(textwrap.dedent(f"""
        import os, sys, logging
        logging.basicConfig(level=logging.INFO, format="%(name)s|%(message)s", stream=sys.stdout)
        from korvid.ml.tracking.sallowin import MLflowConfig, MLflowTracker
        from mlflow.tracking import MlflowClient
        MLflowTracker(MLflowConfig(tracking_uri="sqlite:///{tmp_path}/x.db"))
        print("after sqlite:", os.environ.get("MLFLOW_ALLOW_FILE_STORE"))
        uri = "{tmp_path}/runs"
        t = MLflowTracker(MLflowConfig(tracking_uri=uri))
        t.start_run(); t.log_metric("m", 2.0); rid = t.run_id; t.end_run()
        MLflowTracker(MLflowConfig(tracking_uri="file://" + uri))
        print("metric:", MlflowClient(uri).get_run(rid).data.metrics)
        print("after:", os.environ.get("MLFLOW_ALLOW_FILE_STORE"))
    """), env={"MLFLOW_ALLOW_FILE_STORE": None}, cwd=tmp_path, timeout=120)
    lines = [line.split("|", 1)[1] for line in out.stdout.splitlines() if line.startswith(LOGGER + "|")]
    printed = [line for line in out.stdout.splitlines() if "|" not in line]
    assert printed == ["after sqlite: None", "metric: {'m': 2.0}", "after: true"]
    assert lines.count(f"Tracking URI '{tmp_path}/runs' is a directory store: set MLFLOW_ALLOW_FILE_STORE=true "
                       "for this process") == 1
    assert not any("directory store" in line for line in lines[:2])
