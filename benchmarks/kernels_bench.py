"""Quantum kernel matrices against qiskit-machine-learning and PennyLane on the same feature map.

Every side runs the ZZ feature map of korvid.embeddings.bellwyn (H layer, RZ(2x_i), couplings CNOT,
RZ(2(π − x_i)(π − x_j)), CNOT over all pairs, RZ(2x_i)), so the matrices agree entry by entry
(checked in the run):

- korvid: `create_default_kernel(n).compute_matrix(X)`: each sample's circuit built through the feature
  map and simulated once, the overlaps taken as one matrix product on the engine, X against itself
  from the upper triangle;
- qiskit-machine-learning `FidelityStatevectorKernel.evaluate(X)` (one statevector per sample, then
  their overlaps), interleaved with korvid, best of 5; and `FidelityQuantumKernel.evaluate(X)`
  (compute-uncompute circuits on its exact sampler, the upper triangle only) on the first 12 samples,
  scaled by pair count;
- PennyLane `default.qubit`: a QNode of U(x1) and adjoint U(x2) returning the probabilities, through
  `qml.kernels.square_kernel_matrix` (upper triangle), on the first 12 samples, scaled by pair count.

Also `TrainableQuantumKernel.train` (COBYLA, 20 iterations) on 30 samples with a per-feature scale
of the ZZ map's data as its 4 parameters; korvid alone.
"""
import json
import math
import pathlib
import sys
import warnings

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "benchmarks"), str(ROOT / "build" / "python")]

import bench_worker as bw  # noqa: E402
from korvid.embeddings import ZZFeatureMap  # noqa: E402
from korvid.kernels.carnivel import create_default_kernel  # noqa: E402
from korvid.kernels.ebbenwold import TrainableQuantumKernel  # noqa: E402

RESULTS = ROOT / "benchmarks" / "results"
SUBSET = 12


def pairs(n):
    return [(i, j) for i in range(n) for j in range(i + 1, n)]


def qiskit_map(n):
    from qiskit.circuit import ParameterVector, QuantumCircuit

    x = ParameterVector("x", n)
    qc = QuantumCircuit(n)
    qc.h(range(n))
    for rep in range(2):
        for i in range(n):
            qc.rz(2 * x[i], i)
        if rep == 0:
            for i, j in pairs(n):
                qc.cx(i, j)
                qc.rz(2 * (math.pi - x[i]) * (math.pi - x[j]), j)
                qc.cx(i, j)
    return qc


def pennylane_kernel(n):
    import pennylane as qml

    def layout(x):
        for i in range(n):
            qml.Hadamard(wires=i)
        for rep in range(2):
            for i in range(n):
                qml.RZ(2 * x[i], wires=i)
            if rep == 0:
                for i, j in pairs(n):
                    qml.CNOT(wires=[i, j])
                    qml.RZ(2 * (math.pi - x[i]) * (math.pi - x[j]), wires=j)
                    qml.CNOT(wires=[i, j])

    @qml.qnode(qml.device("default.qubit", wires=n))
    def overlap(x1, x2):
        layout(x1)
        qml.adjoint(layout)(x2)
        return qml.probs(wires=range(n))

    return lambda a, b: overlap(a, b)[0]


def matrix_row(samples, n):
    from qiskit_machine_learning.kernels import FidelityQuantumKernel, FidelityStatevectorKernel
    import pennylane as qml

    X = np.random.default_rng(samples + n).uniform(0, 2, (samples, n))
    statevector = FidelityStatevectorKernel(feature_map=qiskit_map(n))
    (ours, K), (sv, K_sv) = bw.best_interleaved(
        [lambda: create_default_kernel(n).compute_matrix(X), lambda: statevector.evaluate(X)], 5, warmup=True)
    bw.agree(np.allclose(K, K_sv, atol=1e-9), f"qiskit statevector kernel, {samples}x{n}")
    sampled = FidelityQuantumKernel(feature_map=qiskit_map(n))
    qk, K_qk = bw.best_of(lambda: sampled.evaluate(X[:SUBSET]), 1)
    bw.agree(np.allclose(K[:SUBSET, :SUBSET], K_qk, atol=1e-9), f"qiskit compute-uncompute kernel, {samples}x{n}")
    kernel = pennylane_kernel(n)
    pl, K_pl = bw.best_of(lambda: qml.kernels.square_kernel_matrix(X[:SUBSET], kernel), 1)
    bw.agree(np.allclose(K[:SUBSET, :SUBSET], K_pl, atol=1e-9), f"PennyLane kernel, {samples}x{n}")
    scale = len(pairs(samples)) / len(pairs(SUBSET))
    return {"samples": samples, "n_qubits": n, "states": samples, "korvid": ours,
            "qiskit_statevector": sv, "qiskit_compute_uncompute": qk * scale, "pennylane": pl * scale}


def train_row(samples=30, n=4, iterations=20):
    rng = np.random.default_rng(2)
    X = np.vstack([rng.normal(0.4, 0.15, (samples // 2, n)), rng.normal(1.4, 0.15, (samples - samples // 2, n))])
    y = np.array([1] * (samples // 2) + [-1] * (samples - samples // 2))
    fmap = ZZFeatureMap(n)

    def train():
        kernel = TrainableQuantumKernel(lambda x, p: fmap.encode(x * p), np.ones(n))
        return kernel.train(X, y, max_iter=iterations)

    seconds, result = bw.best_of(train, 1)
    return {"samples": samples, "n_parameters": n, "max_iter": iterations, "seconds": seconds,
            "evaluations": result["n_evaluations"], "final_loss": result["final_loss"]}


def main():
    warnings.simplefilter("ignore")
    cases = bw.sizes([(50, 4), (100, 4), (200, 4), (300, 4), (50, 8), (100, 8), (200, 8)])
    rows = [matrix_row(samples, n) for samples, n in cases]
    train = train_row(iterations=3 if bw.quick() else 20)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "kernels.json").write_text(json.dumps({"compute_matrix": rows, "train": train}, indent=2))
    lines = bw.table_header("ZZ kernel matrix", "states korvid simulates", "korvid",
                            "qiskit-ml `FidelityStatevectorKernel`", "qiskit-ml `FidelityQuantumKernel`*",
                            "PennyLane `default.qubit`*")
    for r in rows:
        t = r["korvid"]
        lines.append(bw.table_row(f"{r['samples']} × {r['n_qubits']} ({r['n_qubits']} qubits)", f"{r['states']:,}",
                                  bw.fmt(t),
                                  f"{bw.fmt(r['qiskit_statevector'])} (×{r['qiskit_statevector'] / t:.2f})",
                                  f"{bw.fmt(r['qiskit_compute_uncompute'])} "
                                  f"(×{r['qiskit_compute_uncompute'] / t:.0f})",
                                  f"{bw.fmt(r['pennylane'])} (×{r['pennylane'] / t:.0f})"))
    lines += ["", *bw.table_header("`TrainableQuantumKernel.train`", "objective evaluations", "korvid",
                                   "per kernel matrix"),
              bw.table_row(f"{train['samples']} samples, {train['n_parameters']} parameters, "
                           f"COBYLA maxiter {train['max_iter']}",
                           train["evaluations"], bw.fmt(train["seconds"]),
                           bw.fmt(train["seconds"] / train["evaluations"]))]
    table = ("\n".join(lines) + f"\n\n(×k) is the peer's time over korvid's. * on the first {SUBSET} samples, "
             "scaled by the number of pairs.\n")
    (RESULTS / "kernels.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
