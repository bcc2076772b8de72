"""Metrics persistence: the drop-on-full buffer, the logger's log_step and the Parquet writer's flush,
each beside the plain way of doing the same work.

- AsyncBuffer.push per item, into a buffer with room and into a full one (drops), against a bare
  queue.Queue.put_nowait (with `except queue.Full` for the full case).
- AsyncMetricsLogger.log_step per awaited call, with the logger's writer stopped so that only the
  producer's cost is timed, against an async function that builds a plain dataclass row, takes
  dataclasses.asdict of it and puts it into a queue.Queue.
- One AsyncMetricsWriter._flush of 100 rows (the default batch) onto a file of n rows (18 columns): it
  reads the whole file and writes it anew, so its time grows with n. Beside it a
  pyarrow.parquet.ParquetWriter that keeps the file open and appends each batch as a row group (a file
  format the writer does not use: it cannot be reopened for appending).
"""
import asyncio
import contextlib
import dataclasses
import io
import json
import pathlib
import queue
import shutil
import sys
import tempfile
import time
from typing import Optional

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

from bench_worker import agree, best_of, fmt, quick, repeats, sizes, table_header, table_row
from korvid.storage.cobbleran import AsyncBuffer
from korvid.storage.dunnerel import AsyncMetricsLogger, TrainingMetrics
from korvid.storage.rimbolet import AsyncMetricsWriter

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
PUSHES = 20_000 if quick() else 200_000
LOG_CALLS = 5_000 if quick() else 50_000
BATCH = 100
FILE_ROWS = sizes([1_000, 10_000, 100_000, 1_000_000])


# ---------------------------------------------------------------- push

def push_rows():
    items = list(range(PUSHES))
    rows = []

    def ours_with_room():
        push = AsyncBuffer(maxsize=PUSHES + 1).push
        for i in items:
            push(i)

    def plain_with_room():
        put = queue.Queue(PUSHES + 1).put_nowait
        for i in items:
            put(i)

    buf = AsyncBuffer(maxsize=1)
    buf.push(0)

    runs = []

    def ours_full():
        runs.append(1)
        push = buf.push
        for i in items:
            push(i)

    full_q = queue.Queue(1)
    full_q.put(0)

    def plain_full():
        put, full = full_q.put_nowait, queue.Full
        for i in items:
            try:
                put(i)
            except full:
                pass

    ours, _ = best_of(ours_with_room, 5, warmup=True)
    plain, _ = best_of(plain_with_room, 5, warmup=True)
    rows.append(("`AsyncBuffer.push`, room left", ours / PUSHES, plain / PUSHES, "`queue.Queue.put_nowait`"))
    with contextlib.redirect_stdout(io.StringIO()):  # the drop warnings
        ours, _ = best_of(ours_full, 5, warmup=True)
    plain, _ = best_of(plain_full, 5, warmup=True)
    agree(buf.dropped_count == len(runs) * PUSHES and buf.pushed_count == 1, "drops counted")
    rows.append(("`AsyncBuffer.push`, full (dropped)", ours / PUSHES, plain / PUSHES,
                 "`put_nowait` + `except queue.Full`"))
    return rows


# ---------------------------------------------------------------- log_step

@dataclasses.dataclass
class PlainRow:
    epoch: int
    step: int
    timestamp: float
    train_loss: float
    val_loss: Optional[float] = None
    grad_norm: float = 0.0
    grad_max: float = 0.0
    grad_min: float = 0.0
    circuit_execution_time_ms: float = 0.0
    circuits_executed: int = 0
    qubits_used: int = 0
    shots_per_circuit: int = 1024
    backend: str = "simulator"
    queue_time_ms: Optional[float] = None
    cost_usd: Optional[float] = None
    credits_used: Optional[float] = None
    batch_time_ms: float = 0.0
    throughput_samples_per_sec: float = 0.0


def log_rows(where):
    q = queue.Queue(LOG_CALLS * 10)

    async def plain_log_step(epoch, step, train_loss, grad_norm=0.0, **kwargs):
        q.put_nowait(dataclasses.asdict(PlainRow(epoch=int(epoch), step=int(step), timestamp=time.time(),
                                                 train_loss=float(train_loss), grad_norm=float(grad_norm),
                                                 **kwargs)))

    with contextlib.redirect_stdout(io.StringIO()):
        logger = AsyncMetricsLogger(where / "log.parquet", buffer_size=LOG_CALLS * 10)
        logger.stop()  # the producer's cost alone: rows stay in the buffer

    def timed(log_step, **extra):
        async def loop():
            for i in range(LOG_CALLS):
                await log_step(1, i, 0.5, 0.1, **extra)
        return lambda: asyncio.run(loop())

    rows = []
    for label, extra in (("", {}), (" with keywords `val_loss`, `backend`", {"val_loss": 0.4, "backend": "qsim"})):
        ours, _ = best_of(timed(logger.log_step, **extra), 3, warmup=True)
        plain, _ = best_of(timed(plain_log_step, **extra), 3, warmup=True)
        rows.append((f"`log_step` per awaited call{label}", ours / LOG_CALLS, plain / LOG_CALLS,
                     "dataclass + `asdict` + `put_nowait`"))
    first = logger.buffer.pop(timeout=0)
    agree(first == dataclasses.asdict(PlainRow(1, 0, first["timestamp"], 0.5, grad_norm=0.1)), "the same row")
    return rows


# ---------------------------------------------------------------- flush

def metric_rows(n, start=0):
    rng = np.random.default_rng(start)
    return pd.DataFrame({
        "epoch": np.arange(start, start + n) // 1000, "step": np.arange(start, start + n),
        "timestamp": 1.7e9 + np.arange(n, dtype=float), "train_loss": rng.random(n), "val_loss": rng.random(n),
        "grad_norm": rng.random(n), "grad_max": rng.random(n), "grad_min": rng.random(n),
        "circuit_execution_time_ms": rng.random(n) * 50, "circuits_executed": np.full(n, 48),
        "qubits_used": np.full(n, 8), "shots_per_circuit": np.full(n, 1024), "backend": ["simulator"] * n,
        "queue_time_ms": rng.random(n), "cost_usd": rng.random(n), "credits_used": rng.random(n),
        "batch_time_ms": rng.random(n) * 10, "throughput_samples_per_sec": rng.random(n) * 100})


def flush_rows(where):
    batch = metric_rows(BATCH, start=10**7).to_dict("records")
    rows = []
    for n in FILE_ROWS:
        path = where / f"flush_{n}.parquet"
        metric_rows(n).to_parquet(path, compression="gzip", index=False, engine="pyarrow")
        size_mb = path.stat().st_size / 1e6
        with contextlib.redirect_stdout(io.StringIO()):
            writer = AsyncMetricsWriter(AsyncBuffer(), path)

        def ours():
            writer.rows = list(batch)
            writer._flush()

        repeat = repeats(1 if n >= 1_000_000 else 3)
        with contextlib.redirect_stdout(io.StringIO()):
            t_ours, _ = best_of(ours, repeat)
        agree(writer.errors == 0 and writer.rows_written == repeat * BATCH, "flushes succeeded")
        agree(pq.ParquetFile(path).metadata.num_rows == n + repeat * BATCH, "rows appended")

        schema = pq.read_schema(path)
        sink = pq.ParquetWriter(where / f"appended_{n}.parquet", schema, compression="gzip")
        t_peer, _ = best_of(lambda: sink.write_table(pa.Table.from_pylist(batch, schema=schema)), 5)
        sink.close()
        rows.append((f"one flush of {BATCH} rows onto {n:,} rows ({size_mb:.1f} MB)", t_ours, t_peer,
                     "`ParquetWriter.write_table` (one row group)"))
    return rows


def main():
    where = pathlib.Path(tempfile.mkdtemp(prefix="korvid-bench-"))
    try:
        rows = push_rows() + log_rows(where) + flush_rows(where)
    finally:
        shutil.rmtree(where)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "metrics_storage.json").write_text(json.dumps(
        [{"case": c, "korvid_s": k, "peer_s": p, "peer": how} for c, k, p, how in rows], indent=2))
    lines = table_header("case", "korvid", "peer", "korvid ÷ peer", "peer")
    for case, k, p, how in rows:
        lines.append(table_row(case, fmt(k), fmt(p), f"{k / p:.2f}", how))
    (RESULTS / "metrics_storage.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
