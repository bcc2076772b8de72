"""Training-adaptation speed: the three simplification passes of AdaptiveCircuitOptimizer over a
10^4-gate dictionary list against the same passes written in plain Python, and the per-batch
overhead of EarlyStoppingMeasurement.measure_with_early_stop with an instant async backend against
the same loop written as a plain Python coroutine.

Both sides of each row get the same input and must give the same output.
"""
import asyncio
import json
import logging
import math
import random
import sys
import time

from bench_worker import agree, best_of, results_dir, sizes, table_header, table_row
from korvid.ml.hollimere import AdaptiveCircuitOptimizer
from korvid.storage.pimbraker import EarlyStoppingMeasurement
from support.gate_passes import merge_rotations, prune_entanglement, remove_identities

REPEATS = 7
TWO_PI = 2 * math.pi
GATES = sizes([10_000], smallest=1_000)[0]
BATCHES = sizes([2_000], smallest=200)[0]


def gate_list(n, n_qubits=8, seed=3):
    """Rotations in short runs on few qubits (some by whole turns), entangling and other gates."""
    rng = random.Random(seed)
    gates = []
    while len(gates) < n:
        kind = rng.random()
        if kind < 0.55:
            name, q = rng.choice(["rx", "ry", "rz"]), rng.randrange(n_qubits)
            for _ in range(rng.randint(1, 3)):
                angle = rng.choice([TWO_PI, 0.0, rng.uniform(-7, 7)])
                gates.append({"gate": name, "target": q, "rotation": angle})
        elif kind < 0.85:
            a, b = rng.sample(range(n_qubits), 2)
            gates.append({"gate": rng.choice(["cnot", "cz", "ms"]), "control": a, "target": b})
        else:
            gates.append({"gate": rng.choice(["h", "x", "p"]), "target": rng.randrange(n_qubits),
                          "rotation": rng.uniform(-1, 1)})
    return gates[:n]


def pass_rows(n=GATES):
    o = AdaptiveCircuitOptimizer()
    gates = gate_list(n)
    merged = merge_rotations(gates)
    cleaned = remove_identities(merged, 1e-6)
    target = len(cleaned) // 2
    circuit = {"qubits": 8, "circuit": gates}
    cases = [
        ("rotation merging", lambda: o._merge_rotations(gates), lambda: merge_rotations(gates)),
        ("identity removal", lambda: o._remove_identity_gates(merged, 1e-6), lambda: remove_identities(merged, 1e-6)),
        ("entanglement pruning", lambda: o._prune_entanglement(cleaned, target), lambda: prune_entanglement(cleaned, target)),
        ("optimize_circuit (all three)", lambda: o.optimize_circuit(circuit, target_depth=target)["circuit"],
         lambda: prune_entanglement(remove_identities(merge_rotations(gates), 1e-6), target)),
    ]
    rows = []
    for label, ours, plain in cases:
        k_s, k_out = best_of(ours, REPEATS)
        p_s, p_out = best_of(plain, REPEATS)
        agree(k_out == p_out, f"{label}: the same gates out as the plain passes")
        rows.append({"case": label, "gates_in": n, "gates_out": len(k_out), "korvid_ms": k_s * 1e3,
                     "python_ms": p_s * 1e3})
    return rows


# ---------------------------------------------------------------- measurement overhead

class InstantBackend:
    async def measure_async(self, circuit, shots, **kwargs):
        return {"00": shots // 2, "11": shots - shots // 2}


async def py_measure(self, circuit, max_shots, backend, **kwargs):
    """The same loop as a plain coroutine (without the result record and the counters)."""
    start = time.time()
    counts, total, stopped = {}, 0, False
    while total < max_shots:
        if self.check_interval < 1:
            raise ValueError("check_interval must be at least 1")
        batch = min(self.check_interval, max_shots - total)
        batch_counts = await backend.measure_async(circuit, shots=batch, **kwargs)
        for outcome, count in batch_counts.items():
            counts[outcome] = counts.get(outcome, 0) + count
        total += batch
        if total >= self.min_shots:
            p = max(counts.values()) / total
            c = 1.0 - 3.92 * math.sqrt(p * (1 - p) / total)
            c = 0.0 if c != c else max(0.0, min(c, 1.0))
            if c >= self.confidence_threshold:
                stopped = True
                break
    return counts, total, stopped, (time.time() - start) * 1000


def measurement_row(batches=BATCHES, interval=10):
    m = EarlyStoppingMeasurement(check_interval=interval, confidence_threshold=2.0)   # never stops early
    backend = InstantBackend()
    max_shots = batches * interval

    async def ours():
        return (await m.measure_with_early_stop("c", max_shots, backend)).counts

    async def plain():
        return (await py_measure(m, "c", max_shots, backend))[0]

    k_s, k_out = best_of(lambda: asyncio.run(ours()), 5)
    p_s, p_out = best_of(lambda: asyncio.run(plain()), 5)
    agree(k_out == p_out, "measure_with_early_stop: the same counts as the plain loop")
    return {"case": f"measure_with_early_stop, {batches} batches of {interval}", "batches": batches,
            "korvid_us_per_batch": k_s / batches * 1e6, "python_us_per_batch": p_s / batches * 1e6}


def main():
    logging.disable(logging.WARNING)
    passes = pass_rows()
    measurement = measurement_row()
    results = results_dir()
    (results / "adapt.json").write_text(json.dumps({"passes": passes, "measurement": measurement}, indent=2))
    lines = table_header(f"pass, {GATES:,} gate dictionaries", "gates out", "korvid (ms)", "plain Python (ms)",
                         "Python / korvid")
    for r in passes:
        lines.append(table_row(r["case"], r["gates_out"], f"{r['korvid_ms']:.2f}", f"{r['python_ms']:.2f}",
                               f"{r['python_ms'] / r['korvid_ms']:.1f}"))
    r = measurement
    lines += ["", *table_header("early-stopped measurement, instant async backend", "korvid (µs/batch)",
                                "plain Python coroutine (µs/batch)"),
              table_row(r["case"], f"{r['korvid_us_per_batch']:.2f}", f"{r['python_us_per_batch']:.2f}")]
    (results / "adapt.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
