"""The circuit batch manager and the multi-backend orchestrator against a bare asyncio.gather of the same
backend calls, and against each simulator's own execute_batch.

Rows:
  manager     CircuitBatchManager.execute_batch of 10,000 circuits on an instant execute_circuit backend
              (the parallel path) against asyncio.gather of the 10,000 execute_circuit calls.
  jobs        CircuitBatchManager.execute_batch of 1,000 circuits on an instant job-interface backend
              (submit_job_async, check_job_status, get_job_result), polling_interval 0, against
              asyncio.gather of the 1,000 submissions, then of the 1,000 status checks, then of the
              1,000 result fetches.
  distributed MultiBackendOrchestrator.execute_distributed of 10,000 circuits over four instant
              execute_circuit backends against asyncio.gather of the same 10,000 calls, dealt round-robin.
  simulators  200 random circuits of 6 qubits and 30 gates, 1,000 shots each, through the orchestrator over
              LightningBackend and QsimBackend against LightningBackend.execute_batch and
              QsimBackend.execute_batch alone on the same 200 circuits.

The instant backends are the same host classes for both sides. Overhead per circuit is
(ours - bare) / circuits. Every row runs in a fresh subprocess; best of 5 (3 for simulators).

    python benchmarks/batch_execution_bench.py    # writes results/batch_execution.{json,md}
"""
import argparse
import asyncio
import json
import os
import pathlib
import random
import sys
import time

from bench_worker import agree, best_of, results_dir, run_json, sizes, table_header, table_row

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CORES = os.cpu_count() or 1
ROWS = ["manager", "jobs", "distributed", "simulators"]
MANY, JOBS, SIMULATED = sizes([10_000], smallest=500)[0], sizes([1_000], smallest=100)[0], sizes([200], smallest=20)[0]

for sub in ("build/python", "build/tests"):
    if str(ROOT / sub) not in sys.path:
        sys.path.insert(0, str(ROOT / sub))


def instant_result():
    from korvid.backends.brisgane import ExecutionResult
    return ExecutionResult({"0": 1}, {"0": 1.0}, 1, {})


class InstantBackend:
    def __init__(self):
        self.result = instant_result()

    async def execute_circuit(self, circuit, shots):
        return self.result


class InstantJobs:
    def __init__(self):
        self.result = instant_result()
        self.n = 0

    async def submit_job_async(self, circuit, shots):
        self.n += 1
        return f"job-{self.n}"

    async def check_job_status(self, job_id):
        return "completed"

    async def get_job_result(self, job_id):
        return self.result


def interface_circuits(n):
    from korvid.backends.brisgane import QuantumCircuit
    return [QuantumCircuit(1) for _ in range(n)]


def random_circuits(n, n_qubits=6, n_gates=30, seed=11):
    from korvid.core.ambrelith import GateType, UnifiedCircuit
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        c = UnifiedCircuit(n_qubits)
        for _ in range(n_gates):
            kind = rng.choice(["H", "X", "RX", "RY", "RZ", "CNOT", "CZ"])
            if kind in ("CNOT", "CZ"):
                c.add_gate(getattr(GateType, kind), rng.sample(range(n_qubits), 2))
            elif kind.startswith("R"):
                c.add_gate(getattr(GateType, kind), [rng.randrange(n_qubits)], parameters={"angle": rng.uniform(0, 6.28)})
            else:
                c.add_gate(getattr(GateType, kind), [rng.randrange(n_qubits)])
        out.append(c)
    return out


def worker(row):
    from korvid.ml.harrowix import BackendConfig, MultiBackendOrchestrator
    from korvid.ml.tobrecan import CircuitBatchManager

    extra = {}
    if row == "manager":
        n, backend = MANY, InstantBackend()
        circuits = interface_circuits(n)
        manager = CircuitBatchManager(backend)
        ours = lambda: asyncio.run(manager.execute_batch(circuits, 100))

        async def bare_run():
            return await asyncio.gather(*[backend.execute_circuit(c, 100) for c in circuits])
        bare = lambda: asyncio.run(bare_run())
        reps = 5
    elif row == "jobs":
        n, backend = JOBS, InstantJobs()
        circuits = interface_circuits(n)
        manager = CircuitBatchManager(backend, polling_interval=0)
        ours = lambda: asyncio.run(manager.execute_batch(circuits, 100))

        async def bare_run():
            ids = await asyncio.gather(*[backend.submit_job_async(c, 100) for c in circuits])
            await asyncio.gather(*[backend.check_job_status(i) for i in ids])
            return await asyncio.gather(*[backend.get_job_result(i) for i in ids])
        bare = lambda: asyncio.run(bare_run())

        async def loop_run():
            ids = [await backend.submit_job_async(c, 100) for c in circuits]
            return [await backend.get_job_result(i) for i in ids if await backend.check_job_status(i) == "completed"]
        asyncio.run(loop_run())  # warm-up
        extra = {"loop": best_of(lambda: asyncio.run(loop_run()), 5)[0]}
        reps = 5
    elif row == "distributed":
        n = MANY
        backends = [InstantBackend() for _ in range(4)]
        circuits = interface_circuits(n)
        orchestrator = MultiBackendOrchestrator([BackendConfig(b, f"b{i}") for i, b in enumerate(backends)])
        ours = lambda: asyncio.run(orchestrator.execute_distributed(circuits, 100))

        async def bare_run():
            return await asyncio.gather(*[backends[i % 4].execute_circuit(c, 100) for i, c in enumerate(circuits)])
        bare = lambda: asyncio.run(bare_run())
        reps = 5
    else:
        from korvid.backends.hallowen import QsimBackend
        from korvid.backends.ostrakel import LightningBackend
        n = SIMULATED
        circuits = random_circuits(n)
        lightning, qsim = LightningBackend(), QsimBackend()
        orchestrator = MultiBackendOrchestrator([BackendConfig(lightning, "lightning"), BackendConfig(qsim, "qsim")])
        ours = lambda: asyncio.run(orchestrator.execute_distributed(circuits, 1000))
        halves = lambda: (lightning.execute_batch(circuits[0::2], 1000), qsim.execute_batch(circuits[1::2], 1000))
        for fn in (ours, lambda: lightning.execute_batch(circuits, 1000), lambda: qsim.execute_batch(circuits, 1000)):
            fn()  # warm-up
        out = {"circuits": n, "ours": best_of(ours, 3)[0],
               "lightning": best_of(lambda: lightning.execute_batch(circuits, 1000), 3)[0],
               "qsim": best_of(lambda: qsim.execute_batch(circuits, 1000), 3)[0],
               "halves": best_of(halves, 3)[0]}
        results = ours()
        out["check"] = all(sum(r.counts.values()) == 1000 for r in results) and len(results) == n
        return out
    ours()
    bare()  # warm-up
    return {"circuits": n, "ours": best_of(ours, reps)[0], "bare": best_of(bare, reps)[0], **extra}


def fmt_ms(t):
    return f"{t * 1e3:.1f} ms"


TITLES = {
    "manager": f"`CircuitBatchManager.execute_batch`, {MANY:,} circuits, instant `execute_circuit` backend",
    "jobs": f"`CircuitBatchManager.execute_batch`, {JOBS:,} jobs, instant job-interface backend, `polling_interval` 0",
    "distributed": f"`MultiBackendOrchestrator.execute_distributed`, {MANY:,} circuits over four instant backends",
}


def markdown(results, meta):
    lines = [
        f"Batch manager and orchestrator, {meta['cores']} cores, {meta['date']}. Best of 5 (simulators: 3).",
        "",
        *table_header("case", "korvid", "bare `asyncio.gather`", "korvid ÷ bare", "overhead per circuit"),
    ]
    for row in ("manager", "jobs", "distributed"):
        r = results[row]
        if "ours" not in r:
            lines.append(table_row(TITLES[row], f"failed: {r.get('error', r)}", None, None, None))
            continue
        per = (r["ours"] - r["bare"]) / r["circuits"] * 1e6
        lines.append(table_row(TITLES[row], fmt_ms(r["ours"]), fmt_ms(r["bare"]), f"{r['ours'] / r['bare']:.2f}",
                               f"{per:.1f} µs"))
        if "loop" in r:
            lines.append(table_row("the same calls awaited one after another in a plain loop", None,
                                   fmt_ms(r["loop"]), f"{r['ours'] / r['loop']:.2f}",
                                   f"{(r['ours'] - r['loop']) / r['circuits'] * 1e6:.1f} µs"))
    r = results["simulators"]
    lines += ["", *table_header(f"{SIMULATED:,} circuits, 6 qubits, 30 gates, 1,000 shots", "time",
                                "orchestrator ÷ this")]
    if "ours" in r:
        lines.append(table_row("orchestrator over Lightning + qsim", fmt_ms(r["ours"]), None))
        for peer, label in (("lightning", "`LightningBackend.execute_batch` alone"),
                            ("qsim", "`QsimBackend.execute_batch` alone")):
            lines.append(table_row(label, fmt_ms(r[peer]), f"{r['ours'] / r[peer]:.2f}"))
        lines.append(table_row("each backend's own partition, one after the other", fmt_ms(r["halves"]),
                               f"{r['ours'] / r['halves']:.2f}"))
        lines.append(f"\nEvery orchestrated result carries 1,000 shots: {r['check']}.")
    else:
        lines.append(table_row(f"failed: {r.get('error', r)}", None, None))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smallest sizes only, with the agreement checks")
    ap.add_argument("--worker", metavar="ROW")
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker)))
        return 0
    results = {}
    for row in ROWS:
        t0 = time.perf_counter()
        results[row] = run_json([sys.executable, str(pathlib.Path(__file__).resolve()), "--worker", row], 900)
        print(f"{row:12s} {time.perf_counter() - t0:6.1f} s wall  {results[row]}", flush=True)
    meta = dict(cores=CORES, date=time.strftime("%Y-%m-%d"))
    out = results_dir()
    (out / "batch_execution.json").write_text(json.dumps(dict(meta=meta, results=results), indent=2))
    md = markdown(results, meta)
    (out / "batch_execution.md").write_text(md)
    print(md)
    for row, r in results.items():
        agree("error" not in r, f"{row}: {r.get('error')}")
    agree(results["simulators"].get("check", True), "an orchestrated result without its 1,000 shots")
    return 0


if __name__ == "__main__":
    sys.exit(main())
