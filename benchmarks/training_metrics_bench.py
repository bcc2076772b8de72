"""Training metrics: the metrics tracker, the analyzer's trend and the performance tracker's logs,
each beside the same work done with plain lists, numpy and json."""
import json
import pathlib
import random
import shutil
import tempfile
import time

import numpy as np

from bench_worker import agree, best_of, fmt, results_dir, sizes, table_header, table_row
from korvid.ml.ostervale import MetricsAnalyzer, MetricsTracker
from korvid.ml.ruskenpel import PerformanceTracker

ADDS, LIMIT, STATS_EVERY = sizes([100_000], smallest=10_000)[0], 1_000, 100
TREND_VALUES = sizes([10_000], smallest=1_000)[0]
BATCHES, SAVE_INTERVAL = sizes([10_000], smallest=1_000)[0], 10
SAMPLED = 10  # the plain json.dump run times every 10th save and scales by the records written


# ---------------------------------------------------------------- add_metric with history_limit

def values_stream():
    rng = random.Random(1)
    return [rng.random() for _ in range(ADDS)]


def korvid_adds(values):
    tracker = MetricsTracker(history_limit=LIMIT)
    add, stats = tracker.add_metric, tracker.get_statistics
    for i, v in enumerate(values, 1):
        add("loss", v)
        if i % STATS_EVERY == 0:
            stats("loss")


def plain_adds(values):
    vals, steps, stamps = [], [], []
    now = time.time
    for i, v in enumerate(values, 1):
        vals.append(v)
        steps.append(len(vals) - 1)
        stamps.append(now())
        if len(vals) > LIMIT:
            del vals[0], steps[0], stamps[0]
        if i % STATS_EVERY == 0:
            a = np.asarray(vals)
            {"count": len(vals), "mean": float(np.mean(a)), "std": float(np.std(a)), "min": float(np.min(a)),
             "max": float(np.max(a)), "median": float(np.median(a)), "latest": vals[-1]}


# ---------------------------------------------------------------- detect_trend

def trend_rows():
    rng = random.Random(2)
    tracker = MetricsTracker()
    for i in range(TREND_VALUES):
        tracker.add_metric("loss", 20.0 - 2e-3 * i + rng.gauss(0, 0.01))
    analyzer = MetricsAnalyzer(tracker)
    agree(analyzer.detect_trend("loss", TREND_VALUES) == "improving", "detect_trend sees the falling loss")
    korvid = best_of(lambda: [analyzer.detect_trend("loss", TREND_VALUES) for _ in range(100)], 5)[0] / 100

    def plain():
        values = tracker.get_all_values("loss")[-TREND_VALUES:]
        slope = np.polyfit(np.arange(len(values)), values, 1)[0]
        return "stable" if abs(slope) < 0.001 else ("improving" if slope < 0 else "degrading")

    agree(plain() == "improving", "numpy's fit sees the falling loss")
    return korvid, best_of(lambda: [plain() for _ in range(100)], 5)[0] / 100


# ---------------------------------------------------------------- log_batch with periodic saves

def batch_args():
    rng = random.Random(3)
    return [dict(batch_idx=i, epoch=i // 500, loss=rng.random(), gradient_norm=rng.random() * 3,
                 n_circuits=48, time_ms=rng.uniform(5, 50), learning_rate=0.01,
                 cache_stats={"hit_rate": rng.random()}, method_used="spsa") for i in range(BATCHES)]


def korvid_logging(args, where):
    tracker = PerformanceTracker(log_dir=str(where), save_interval=SAVE_INTERVAL)
    for a in args:
        tracker.log_batch(**a)
    return tracker


def plain_logging(args, where, sampled=SAMPLED):
    """Dict records and json.dump(records, f, indent=2) at every save; returns the time of the
    sampled saves scaled to all of them, and the time of everything else."""
    records, saving, total = [], 0.0, time.perf_counter()
    path = where / "batch_metrics.json"
    for a in args:
        records.append({"batch_idx": a["batch_idx"], "epoch": a["epoch"], "loss": a["loss"],
                        "gradient_norm": a["gradient_norm"], "n_circuits": a["n_circuits"], "time_ms": a["time_ms"],
                        "learning_rate": a["learning_rate"], "timestamp": time.time(),
                        "cache_hit_rate": a["cache_stats"]["hit_rate"], "method_used": a["method_used"],
                        "param_variance": None})
        if len(records) % (SAVE_INTERVAL * sampled) == 0:
            start = time.perf_counter()
            with open(path, "w") as f:
                json.dump(records, f, indent=2)
            saving += time.perf_counter() - start
    total = time.perf_counter() - total - saving
    every = range(SAVE_INTERVAL, BATCHES + 1, SAVE_INTERVAL)
    timed = range(SAVE_INTERVAL * sampled, BATCHES + 1, SAVE_INTERVAL * sampled)
    return total + saving * sum(every) / sum(timed)


def logging_rows():
    args = batch_args()
    where = pathlib.Path(tempfile.mkdtemp(prefix="korvid-bench-"))
    try:
        korvid = best_of(lambda: korvid_logging(args, where / "korvid"), 2)[0]
        tracker = korvid_logging(args, where / "check")
        text = (where / "check" / "batch_metrics.json").read_text()
        plain_dir = where / "plain"
        plain_dir.mkdir()
        plain = plain_logging(args, plain_dir)
        size = len(text)
        agree(json.loads(text)[-1]["batch_idx"] == BATCHES - 1, "the last save holds the last batch")
        agree(len(tracker.batch_metrics) == BATCHES, "every batch recorded")
    finally:
        shutil.rmtree(where)
    return korvid, plain, size


def main():
    values = values_stream()
    rows = []
    korvid = best_of(lambda: korvid_adds(values))[0]
    plain = best_of(lambda: plain_adds(values))[0]
    rows.append((f"{ADDS:,} `add_metric`, `history_limit` 1,000, `get_statistics` every 100", korvid,
                 plain, "list + `del [0]` + numpy statistics"))
    korvid, plain = trend_rows()
    rows.append((f"`detect_trend` over a {TREND_VALUES:,}-value window", korvid, plain, "`numpy.polyfit`"))
    korvid, plain, size = logging_rows()
    rows.append((f"{BATCHES:,} `log_batch`, `save_interval` 10 (last batch file {size / 1e6:.1f} MB)", korvid, plain,
                 "`json.dump(records, f, indent=2)` per save*"))
    results = results_dir()
    (results / "training_metrics.json").write_text(json.dumps(
        [{"case": c, "korvid_s": k, "plain_s": p, "plain": how} for c, k, p, how in rows], indent=2))
    lines = table_header("case", "korvid", "plain", "plain ÷ korvid", "plain way")
    for case, k, p, how in rows:
        lines.append(table_row(case, fmt(k), fmt(p), f"{p / k:.1f}", how))
    lines.append("")
    lines.append(f"\\* timed on every {SAMPLED}th save and scaled by the records written: a full run takes minutes.")
    (results / "training_metrics.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
