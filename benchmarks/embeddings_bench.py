"""Feature maps and amplitude encoding against the peers' way of making the same circuits.

- ZZFeatureMap(8).encode per call (108 gates: H layer, two RZ layers, one coupling layer over all 28
  pairs) against qiskit.circuit.library.zz_feature_map(8) constructed and bound to the same data with
  assign_parameters (its own layout: 200 gates), and against binding a prebuilt qiskit map alone;
- amplitude_encode of a random real vector on 10 to 14 qubits against qiskit's StatePreparation
  appended to a circuit and transpiled to CX and U, and against PennyLane's
  MottonenStatePreparation.compute_decomposition (RY, RZ and CNOT).

Times are the best of a few runs in one process; every korvid circuit's simulated state is checked
against the normalised input.
"""
import json
import pathlib
import sys
import warnings

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "benchmarks"), str(ROOT / "build" / "python"), str(ROOT / "build" / "tests")]

import bench_worker as bw  # noqa: E402
import lowering_probe  # noqa: E402
from korvid.embeddings import ZZFeatureMap  # noqa: E402
from korvid.embeddings.fiddlecrest import amplitude_encode  # noqa: E402

RESULTS = ROOT / "benchmarks" / "results"


def zz_row(n=8, calls=200):
    from qiskit.circuit.library import zz_feature_map

    data = np.random.default_rng(1).random((calls, n))
    fmap = ZZFeatureMap(n)
    prebuilt = zz_feature_map(n, reps=2, entanglement="full")
    ours, circuit = bw.best_of(lambda: [fmap.encode(x) for x in data][-1], 5, True)
    bw.agree(len(circuit.gates) == n + 2 * n + 3 * n * (n - 1) // 2, "ZZFeatureMap gate count")
    built, qc = bw.best_of(lambda: [zz_feature_map(n, reps=2, entanglement="full").assign_parameters(x)
                                    for x in data[:calls // 4]][-1], 3, True)
    bound, _ = bw.best_of(lambda: [prebuilt.assign_parameters(x) for x in data], 3, True)
    return {"n_features": n, "gates": len(circuit.gates), "qiskit_gates": qc.size(), "korvid": ours / calls,
            "qiskit_built": built / (calls // 4), "qiskit_bound": bound / calls}


def target_state(circuit):
    n = circuit.n_qubits
    return lowering_probe.final_state(circuit).reshape([2] * n).transpose(range(n - 1, -1, -1)).reshape(-1)


def amplitude_row(n):
    from qiskit import QuantumCircuit, transpile
    from qiskit.circuit.library import StatePreparation
    import pennylane as qml

    v = np.random.default_rng(n).normal(size=2 ** n)
    unit = v / np.linalg.norm(v)
    ours, circuit = bw.best_of(lambda: amplitude_encode(v), 3, True)
    bw.agree(np.allclose(target_state(circuit), unit, atol=1e-10), f"amplitude_encode state, {n} qubits")

    def qiskit():
        qc = QuantumCircuit(n)
        qc.append(StatePreparation(unit), range(n))
        return transpile(qc, basis_gates=["cx", "u"], optimization_level=0)

    peer_repeat = 2 if n <= 11 else 1
    qk, qc = bw.best_of(qiskit, peer_repeat)
    pl, ops = bw.best_of(lambda: qml.MottonenStatePreparation.compute_decomposition(unit, wires=range(n)), peer_repeat)
    return {"n_qubits": n, "gates": len(circuit.gates), "korvid": ours, "qiskit": qk, "qiskit_gates": qc.size(),
            "pennylane": pl, "pennylane_gates": len(ops)}


def main():
    warnings.simplefilter("ignore")
    zz = zz_row()
    amplitude = [amplitude_row(n) for n in bw.sizes([10, 11, 12, 13, 14])]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "embeddings.json").write_text(json.dumps({"zz_feature_map": zz, "amplitude_encode": amplitude}, indent=2))
    lines = [*bw.table_header("ZZ feature map, 8 features, per call", "gates", "korvid",
                              "qiskit `zz_feature_map` + `assign_parameters`",
                              "qiskit `assign_parameters` alone (prebuilt)"),
             bw.table_row("`ZZFeatureMap(8).encode`", f"{zz['gates']} (qiskit {zz['qiskit_gates']})",
                          bw.fmt(zz["korvid"]),
                          f"{bw.fmt(zz['qiskit_built'])} (×{zz['qiskit_built'] / zz['korvid']:.1f})",
                          f"{bw.fmt(zz['qiskit_bound'])} (×{zz['qiskit_bound'] / zz['korvid']:.1f})"),
             "", *bw.table_header("`amplitude_encode`, random real vector", "korvid", "gates",
                                  "qiskit `StatePreparation` + transpile to CX, U", "gates",
                                  "PennyLane `MottonenStatePreparation` decomposition", "gates")]
    for r in amplitude:
        lines.append(bw.table_row(f"{r['n_qubits']} qubits", bw.fmt(r["korvid"]), r["gates"],
                                  f"{bw.fmt(r['qiskit'])} (×{r['qiskit'] / r['korvid']:.0f})",
                                  r["qiskit_gates"],
                                  f"{bw.fmt(r['pennylane'])} (×{r['pennylane'] / r['korvid']:.0f})",
                                  r["pennylane_gates"]))
    table = "\n".join(lines) + "\n\n(×k) is the peer's time over korvid's.\n"
    (RESULTS / "embeddings.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
