"""MLflow tracking: metric logging through MLflowTracker beside the same calls on mlflow directly,
against one local directory store. The tracker's own share is also timed alone, over a library
whose functions do nothing, so it can be set against MLflow's cost per call."""
import json
import logging
import os
import pathlib
import shutil
import tempfile

os.environ.setdefault("MLFLOW_ALLOW_FILE_STORE", "true")
logging.getLogger("mlflow").setLevel(logging.ERROR)

import mlflow  # noqa: E402

from bench_worker import agree, best_of, fmt, results_dir, sizes, table_header, table_row  # noqa: E402
from korvid.ml.tracking.sallowin import MLflowConfig, MLflowTracker  # noqa: E402

METRIC_CALLS, BATCH_CALLS = sizes([1_000], smallest=100)[0], sizes([100], smallest=10)[0]
BATCH_WIDTH = 20
METRICS = {f"m{i}": i * 0.5 for i in range(BATCH_WIDTH)}


def single(log_metric):
    for i in range(METRIC_CALLS):
        log_metric("loss", 1.0 / (i + 1), step=i)


def batched(log_metrics):
    for i in range(BATCH_CALLS):
        log_metrics(METRICS, step=i)


class Idle:
    """A library that accepts every call and does nothing: what is left is the tracker's own work."""

    def log_metric(self, key, value, step=None):
        pass

    def log_metrics(self, metrics, step=None):
        pass


def main():
    where = pathlib.Path(tempfile.mkdtemp(prefix="korvid-mlflow-bench-"))
    try:
        tracker = MLflowTracker(MLflowConfig(tracking_uri=str(where / "mlruns"), experiment_name="bench",
                                             log_system_metrics=False))
        tracker.start_run(run_name="bench")
        for i in range(5):
            tracker.log_metric("check", 1.0 / (i + 1), step=i)
        tracker.log_metrics({"check_a": 1.5, "check_b": -2.25}, step=7)
        client, run_id = mlflow.tracking.MlflowClient(), mlflow.active_run().info.run_id
        stored = {key: sorted((m.step, m.value) for m in client.get_metric_history(run_id, key))
                  for key in ("check", "check_a", "check_b")}
        agree(stored == {"check": [(i, 1.0 / (i + 1)) for i in range(5)], "check_a": [(7, 1.5)], "check_b": [(7, -2.25)]},
              f"metrics logged through the tracker read back from MLflow as logged: {stored}")
        rows = []
        for case, drive, op in ((f"{METRIC_CALLS:,} `log_metric`", single, "log_metric"),
                                (f"{BATCH_CALLS} `log_metrics` of {BATCH_WIDTH}", batched, "log_metrics")):
            tracker.mlflow = mlflow
            direct, through = [], []
            for _ in range(3):  # interleaved, so the store's growth weighs on both alike
                direct.append(best_of(lambda: drive(getattr(mlflow, op)), 1)[0])
                through.append(best_of(lambda: drive(getattr(tracker, op)), 1)[0])
            idle = Idle()
            tracker.mlflow = idle
            layer = best_of(lambda: drive(getattr(tracker, op)), 5)[0] - best_of(lambda: drive(getattr(idle, op)), 5)[0]
            rows.append((case, min(direct), min(through), max(layer, 0.0)))
        tracker.mlflow = mlflow
        tracker.end_run()
    finally:
        shutil.rmtree(where)

    results = results_dir()
    (results / "tracking.json").write_text(json.dumps(
        [{"case": c, "mlflow_s": d, "tracker_s": t, "layer_s": lay} for c, d, t, lay in rows], indent=2))
    lines = table_header("case (directory store)", "mlflow directly", "through the tracker", "tracker ÷ mlflow",
                         "tracker's own work", "own work ÷ mlflow")
    for case, d, t, lay in rows:
        lines.append(table_row(case, fmt(d), fmt(t), f"{t / d:.2f}", fmt(lay), f"{lay / d:.4f}"))
    (results / "tracking.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
