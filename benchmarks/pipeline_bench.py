"""Circuit pipeline: the smart circuit cache's template and bound hits against calling the builder
directly, and the native-gate pipeline's execute_batch against the bare IonQ client's
submit_batch + get_results_parallel on the same circuits, both against the loopback job service."""
import asyncio
import json
import logging
import time

import numpy as np

from bench_worker import agree, best_of, results_dir, sizes, table_header, table_row
from korvid.ml import gallivorn, vossamer
from korvid.ml.delvarine import SmartCircuitCache, example_circuit_builder
from support.ionq_service import IonQJobService

REQUESTS = sizes([5_000], smallest=500)[0]
logging.disable(logging.INFO)  # the pipeline's per-batch lines are not what is timed


def wide_builder(parameters, input_data):
    """200 gates: an RY and an RZ on each of 8 qubits per layer, then a CNOT chain."""
    gates, k = [], 0
    while len(gates) < 200:
        for q in range(8):
            gates.append({"gate": "ry", "target": q, "rotation": float(parameters[k % len(parameters)])})
            gates.append({"gate": "rz", "target": q, "rotation": float(parameters[(k + 1) % len(parameters)])})
            k += 2
        for q in range(7):
            gates.append({"gate": "cnot", "control": q, "target": q + 1})
    return {"qubits": 8, "circuit": gates[:200]}


def cache_rows():
    rng = np.random.default_rng(1)
    rows = []
    for name, builder, width in (("example builder (7 gates)", example_circuit_builder, 4),
                                 ("200-gate builder", wide_builder, 64)):
        vectors = [rng.standard_normal(width) for _ in range(REQUESTS)]
        no_input = np.array([])
        direct = best_of(lambda: [builder(p, no_input) for p in vectors], 5)[0] / REQUESTS

        def template_hits():
            cache = SmartCircuitCache(max_bound_circuits=REQUESTS + 1)
            cache.get_or_build("s", vectors[0], no_input, builder, 8)
            start = time.perf_counter()
            for p in vectors[1:]:
                cache.get_or_build("s", p, no_input, builder, 8)
            return (time.perf_counter() - start) / (REQUESTS - 1), cache

        template, cache = min((template_hits() for _ in range(5)), key=lambda r: r[0])
        agree((cache.template_hits, cache.template_misses) == (REQUESTS - 1, 1), f"{name}: one template miss")
        bound = best_of(lambda: [cache.get_or_build("s", p, no_input, builder, 8) for p in vectors], 5)[0] / REQUESTS
        rows.append((name, direct, template, bound))
    return rows


def circuits(n):
    return [{"qubits": 2, "circuit": [{"gate": "h", "target": 0}, {"gate": "ry", "target": 1, "rotation": 0.1 * i},
                                      {"gate": "cnot", "control": 0, "target": 1}]} for i in range(n)]


def pipeline_rows(service):
    class Loopback(vossamer.IonQConcurrentClient):
        def __init__(self, **kwargs):
            super().__init__(base_url=service.base_url, **kwargs)

    gallivorn.IonQConcurrentClient = Loopback
    rows = []
    for n in sizes((100, 1000), smallest=20):
        batch = circuits(n)

        async def bare():
            async with Loopback(api_key=service.api_key, max_connections=5) as client:
                start = time.perf_counter()
                ids = await client.submit_batch(batch, target="simulator", shots=1000, name_prefix="batch")
                results = await client.get_results_parallel(ids)
                return time.perf_counter() - start, results

        async def pipeline():
            manager = gallivorn.CircuitBatchManagerV34(service.api_key, use_native_gates=False)
            async with manager:
                start = time.perf_counter()
                results = await manager.execute_batch(batch, shots=1000)
                return time.perf_counter() - start, results

        bare_times, pipe_times = [], []
        for _ in range(3):  # interleaved, so the service's growing job table weighs on both alike
            bare_times.append(asyncio.run(bare())[0])
            seconds, results = asyncio.run(pipeline())
            agree(all(r["status"] == "completed" for r in results), f"{n} circuits: every job completed")
            agree(len(results) == n, f"{n} circuits: one result each")
            pipe_times.append(seconds)
        bare_s, pipe_s = min(bare_times), min(pipe_times)
        rows.append((n, bare_s, pipe_s))
    return rows


def main():
    cache = cache_rows()
    with IonQJobService() as service:
        pipeline = pipeline_rows(service)
    out = results_dir()
    (out / "pipeline.json").write_text(json.dumps({
        "cache": [{"builder": b, "direct_s": d, "template_hit_s": t, "bound_hit_s": h} for b, d, t, h in cache],
        "pipeline": [{"circuits": n, "bare_client_s": b, "execute_batch_s": p} for n, b, p in pipeline]}, indent=2))
    lines = table_header(f"`get_or_build`, {REQUESTS:,} requests", "builder called directly", "template hit",
                         "bound hit", "builder ÷ template hit", "measured build time ÷ the assumed 25 ms")
    for name, direct, template, bound in cache:
        lines.append(table_row(name, us(direct), us(template), us(bound), f"{direct / template:.2f}",
                               f"{direct / 25e-3:.5f}"))
    lines += ["", *table_header("loopback IonQ service, no compilation", "bare client submit + collect",
                                "`execute_batch`", "ratio", "our overhead per circuit")]
    for n, bare_s, pipe_s in pipeline:
        lines.append(table_row(f"{n:,} circuits", f"{bare_s * 1e3:.0f} ms", f"{pipe_s * 1e3:.0f} ms",
                               f"{pipe_s / bare_s:.2f}", us((pipe_s - bare_s) / n)))
    (out / "pipeline.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def us(seconds):
    return f"{seconds * 1e6:.1f} µs"


if __name__ == "__main__":
    main()
