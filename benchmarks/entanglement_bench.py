"""Entanglement measures: the partial trace and partial transpose beside qiskit.quantum_info and
numpy's reshape and transpose, the two-qubit measures and the fidelity beside qiskit.quantum_info.

Every row checks that both sides agree. qiskit is timed on DensityMatrix objects built beforehand
(its own form of the state, so its input conversion is not counted); korvid and numpy take the
numpy array. `state_fidelity` runs qiskit with validate=False.

numpy's BLAS runs on one thread (unless OPENBLAS_NUM_THREADS says otherwise): on a loaded machine its
threads make a 32 x 32 eigendecomposition a hundred times slower, for both sides alike.
"""
import json
import math
import os
import pathlib
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from bench_worker import agree, best_interleaved, best_of, fmt, quick, sizes, table_header, table_row  # noqa: E402
from korvid.entanglement.measures import (concurrence, entanglement_of_formation,  # noqa: E402
                                          entropy_of_entanglement, negativity, partial_trace, partial_transpose)
from korvid.entanglement.verification import state_fidelity  # noqa: E402
from support.bipartite import random_density, random_pure  # noqa: E402

import qiskit.quantum_info as qi  # noqa: E402

RESULTS = HERE / "results"
SPLITS = [(8, 8), (8, 16), (16, 16), (16, 32), (32, 32)]  # d = 64 ... 1024


def per_call(fn, calls, repeat=5):
    """(best time of one call from `repeat` runs of `calls` calls, one call's result); results are
    dropped as they come, so every call allocates where the last one freed."""
    def run():
        for _ in range(calls):
            fn()

    seconds, _ = best_of(run, repeat, warmup=True)
    return seconds / calls, fn()


def partial_rows():
    rows = []
    for dim_a, dim_b in sizes(SPLITS):
        d = dim_a * dim_b
        rho = random_density(d, seed=d)
        calls = max(1, 2 ** 16 // d)
        traced_out = list(range(int(math.log2(dim_b))))  # qiskit's qubit 0 is the least significant: B's
        dm = qi.DensityMatrix(rho)

        k_s, ours = per_call(lambda: partial_trace(rho, dim_a, dim_b), calls)
        q_s, theirs = per_call(lambda: qi.partial_trace(dm, traced_out).data, calls)
        n_s, plain = per_call(lambda: np.einsum("ikjk->ij", rho.reshape(dim_a, dim_b, dim_a, dim_b)), calls)
        agree(np.allclose(ours, theirs) and np.allclose(ours, plain), f"partial_trace d={d}")
        rows.append({"case": f"partial_trace, d = {d} ({dim_a} x {dim_b}), keep A", "korvid": k_s, "qiskit": q_s,
                     "numpy": n_s})

        k_s, ours = per_call(lambda: partial_transpose(rho, dim_a, dim_b, 1), calls)
        n_s, plain = per_call(
            lambda: rho.reshape(dim_a, dim_b, dim_a, dim_b).transpose(0, 3, 2, 1).reshape(d, d), calls)
        agree(np.array_equal(ours, plain), f"partial_transpose d={d}")
        rows.append({"case": f"partial_transpose, d = {d} ({dim_a} x {dim_b}), B", "korvid": k_s, "qiskit": None,
                     "numpy": n_s})
    return rows


def two_qubit_rows():
    states = [random_density(4, rank=1 + i % 4, seed=i) for i in range(20 if quick() else 200)]
    dms = [qi.DensityMatrix(s) for s in states]
    cases = [
        ("concurrence", concurrence, qi.concurrence),
        ("negativity", negativity, lambda s: qi.negativity(s, [1])),
        ("entanglement_of_formation", entanglement_of_formation, qi.entanglement_of_formation),
    ]
    rows = []
    for name, ours, theirs in cases:
        k_s, k_values = best_of(lambda: [ours(s) for s in states], 5, warmup=True)
        q_s, q_values = best_of(lambda: [theirs(s) for s in dms], 5, warmup=True)
        agree(np.allclose(k_values, q_values, atol=1e-7), name)
        rows.append({"case": f"{name}, random two-qubit states (per state)", "korvid": k_s / len(states),
                     "qiskit": q_s / len(states), "numpy": None})
    return rows


def fidelity_rows():
    rows = []
    for n in sizes([4, 5, 6]):
        d = 2 ** n
        pairs = [(random_density(d, seed=2 * i), random_density(d, rank=2, seed=2 * i + 1)) for i in range(10)]
        dms = [(qi.DensityMatrix(a), qi.DensityMatrix(b)) for a, b in pairs]
        k_s, k_values = best_of(lambda: [state_fidelity(a, b) for a, b in pairs], 5, warmup=True)
        q_s, q_values = best_of(lambda: [qi.state_fidelity(a, b, validate=False) for a, b in dms], 5, warmup=True)
        agree(np.allclose(k_values, q_values, atol=1e-7), f"state_fidelity n={n}")
        rows.append({"case": f"state_fidelity, {n}-qubit density matrices (per pair)", "korvid": k_s / len(pairs),
                     "qiskit": q_s / len(pairs), "numpy": None})
    return rows


def entropy_rows():
    """entropy_of_entanglement of a state vector (A the n // 2 most significant qubits) against
    qiskit's entropy of the partial trace of a Statevector; in turns, best of 7. The largest size
    runs alone: psi psi^dagger would not fit in memory, and qiskit's partial trace forms it."""
    rows = []
    for n in sizes([8, 10, 12]):
        psi = random_pure(2 ** n, seed=n)
        traced_out = list(range(n - n // 2))  # qiskit's qubit 0 is the least significant: B's
        sv = qi.Statevector(psi)
        (k_s, ours), (q_s, theirs) = best_interleaved(
            [lambda: entropy_of_entanglement(psi), lambda: qi.entropy(qi.partial_trace(sv, traced_out), base=2)],
            7, warmup=True)
        agree(abs(ours - theirs) < 1e-9, f"entropy_of_entanglement n={n}")
        rows.append({"case": f"entropy_of_entanglement, {n}-qubit state vector", "korvid": k_s, "qiskit": q_s,
                     "numpy": None})
    n = 12 if quick() else 16
    psi = random_pure(2 ** n, seed=n)
    k_s, ours = best_of(lambda: entropy_of_entanglement(psi), 5, warmup=True)
    d = 2 ** (n // 2)
    schmidt = np.linalg.svd(psi.reshape(d, d), compute_uv=False) ** 2
    agree(abs(ours + float(np.sum(schmidt * np.log2(schmidt)))) < 1e-9, f"entropy_of_entanglement n={n}")
    rows.append({"case": f"entropy_of_entanglement, {n}-qubit state vector", "korvid": k_s, "qiskit": None,
                 "numpy": None})
    return rows


def cell(seconds, korvid):
    return "" if seconds is None else f"{fmt(seconds)} (×{seconds / korvid:.1f})"


def main():
    rows = partial_rows() + two_qubit_rows() + fidelity_rows() + entropy_rows()
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "entanglement.json").write_text(json.dumps(rows, indent=2))
    lines = ["(×k) is the peer's time over korvid's.", "",
             *table_header("case", "korvid", "qiskit.quantum_info", "numpy reshape/transpose")]
    for r in rows:
        lines.append(table_row(r["case"], fmt(r["korvid"]), cell(r["qiskit"], r["korvid"]),
                               cell(r["numpy"], r["korvid"])))
    (RESULTS / "entanglement.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
