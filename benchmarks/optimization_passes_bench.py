"""Circuit passes on random circuits (H, X, RX, RY, RZ, CNOT, CZ; 20 and 100 qubits, 10^3 to 10^5
gates): the depth against qiskit's QuantumCircuit.depth() and cirq's moment count; rotation fusion
and merging against qiskit's Optimize1qGatesDecomposition and cirq.merge_single_qubit_gates_to_phxz;
CommutationAnalyzer.analyze (every pair, 10^3 to 5*10^3 gates) against qiskit's CommutationAnalysis
(neighbours on its DAG); and the per-gate cost of reading a circuit across the binding."""
import json
import pathlib
import sys

import cirq
import qiskit
from qiskit.transpiler import PassManager
from qiskit.transpiler.passes import CommutationAnalysis, Optimize1qGatesDecomposition

import bench_worker as bw
import korvid.core.circuit_converters  # noqa: F401
from korvid.core import UnifiedCircuit
from korvid.optimization.commutation import CommutationAnalyzer
from korvid.optimization.parallelization import compute_circuit_depth
from korvid.optimization.tarnabel import fuse_rotation_gates
from korvid.optimization.veskarow import optimize_rotation_sequences

RESULTS = pathlib.Path(__file__).resolve().parent / "results"


def korvid_circuit(n_qubits, layout):
    c = UnifiedCircuit(n_qubits)
    for kind, qubits, angle in layout:
        c.add_gate(kind, list(qubits), parameters=None if angle is None else {"angle": angle})
    return c


def qiskit_circuit(n_qubits, layout):
    q = qiskit.QuantumCircuit(n_qubits)
    for kind, qubits, angle in layout:
        {"H": q.h, "X": q.x, "CNOT": q.cx, "CZ": q.cz}.get(kind, lambda *a: None)(*qubits)
        if angle is not None:
            {"RX": q.rx, "RY": q.ry, "RZ": q.rz}[kind](angle, *qubits)
    return q


def cirq_circuit(n_qubits, layout):
    qs = cirq.LineQubit.range(n_qubits)
    ops = []
    for kind, qubits, angle in layout:
        on = [qs[i] for i in qubits]
        gate = {"H": cirq.H, "X": cirq.X, "CNOT": cirq.CNOT, "CZ": cirq.CZ}.get(kind)
        if gate is None:
            gate = {"RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}[kind](angle)
        ops.append(gate.on(*on))
    return cirq.Circuit(ops)


def depth_rows():
    rows = []
    for n_qubits in (20, 100):
        for n_gates in bw.sizes([1_000, 10_000, 100_000]):
            layout = bw.random_layouts(1, n_qubits, n_gates)[0]
            ours, q, c = korvid_circuit(n_qubits, layout), qiskit_circuit(n_qubits, layout), cirq_circuit(n_qubits, layout)
            t_ours, d = bw.best_of(lambda: compute_circuit_depth(ours))
            t_q, dq = bw.best_of(lambda: q.depth())
            t_c, dc = bw.best_of(lambda: len(cirq.Circuit(c.all_operations())))
            bw.agree(d == dq == dc, f"depth {n_qubits}q {n_gates}g: {d} {dq} {dc}")
            t_read, _ = bw.best_of(lambda: [(g.gate_type, g.targets, g.controls) for g in ours.gates])
            rows.append({"qubits": n_qubits, "gates": n_gates, "depth": d, "korvid_s": t_ours, "qiskit_s": t_q,
                         "cirq_s": t_c, "python_read_s": t_read})
    return rows


def fusion_rows():
    rows = []
    for n_gates in bw.sizes([1_000, 10_000, 100_000]):
        layout = bw.random_layouts(1, 20, n_gates, seed=3)[0]
        ours, q, c = korvid_circuit(20, layout), qiskit_circuit(20, layout), cirq_circuit(20, layout)
        t_fuse, fused = bw.best_of(lambda: fuse_rotation_gates(ours))
        t_merge, merged = bw.best_of(lambda: optimize_rotation_sequences(ours))
        pm = PassManager([Optimize1qGatesDecomposition()])
        t_q, _ = bw.best_of(lambda: pm.run(q))
        t_c, _ = bw.best_of(lambda: cirq.merge_single_qubit_gates_to_phxz(c))
        rows.append({"gates": n_gates, "fuse_s": t_fuse, "merge_s": t_merge, "qiskit_s": t_q, "cirq_s": t_c,
                     "fused_gates": len(fused.gates), "merged_gates": len(merged.gates)})
    small = korvid_circuit(4, bw.random_layouts(1, 4, 60, seed=5)[0])
    want = small.to_cirq().unitary(qubit_order=cirq.LineQubit.range(4))
    for out in (fuse_rotation_gates(small), optimize_rotation_sequences(small)):
        bw.agree(cirq.allclose_up_to_global_phase(out.to_cirq().unitary(qubit_order=cirq.LineQubit.range(4)), want),
                 "rotation fusion keeps the unitary")
    return rows


def commutation_rows():
    rows = []
    for n_gates in bw.sizes([1_000, 2_000, 5_000], smallest=300):
        layout = bw.random_layouts(1, 20, n_gates, seed=9)[0]
        ours, q = korvid_circuit(20, layout), qiskit_circuit(20, layout)
        t_ours, relations = bw.best_of(lambda: CommutationAnalyzer(ours).analyze(), repeat=1)
        pm = PassManager([CommutationAnalysis()])
        t_q, _ = bw.best_of(lambda: pm.run(q), repeat=1)
        bw.agree(len(relations) == n_gates * (n_gates - 1) // 2, "every pair")
        rows.append({"gates": n_gates, "pairs": len(relations), "korvid_s": t_ours, "qiskit_s": t_q})
    return rows


def main():
    depth, fusion, commutation = depth_rows(), fusion_rows(), commutation_rows()
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "optimization_passes.json").write_text(json.dumps(
        {"depth": depth, "fusion": fusion, "commutation": commutation}, indent=2))
    lines = bw.table_header("depth, random circuit", "korvid `compute_circuit_depth`", "qiskit `depth()`",
                            "cirq moments", "qiskit ÷ korvid", "cirq ÷ korvid", "korvid per gate",
                            "Python reading gate fields, per gate")
    for r in depth:
        lines.append(bw.table_row(f"{r['qubits']} qubits, {r['gates']:,} gates (depth {r['depth']:,})",
                                  bw.fmt(r["korvid_s"]), bw.fmt(r["qiskit_s"]),
                                  bw.fmt(r["cirq_s"]), f"{r['qiskit_s'] / r['korvid_s']:.1f}",
                                  f"{r['cirq_s'] / r['korvid_s']:.1f}",
                                  f"{r['korvid_s'] / r['gates'] * 1e9:.0f} ns",
                                  f"{r['python_read_s'] / r['gates'] * 1e9:.0f} ns"))
    lines += ["", *bw.table_header("single-qubit merging, 20 qubits", "korvid `fuse_rotation_gates`",
                                   "korvid `optimize_rotation_sequences`",
                                   "qiskit `Optimize1qGatesDecomposition`",
                                   "cirq `merge_single_qubit_gates_to_phxz`",
                                   "qiskit ÷ korvid fuse", "cirq ÷ korvid fuse")]
    for r in fusion:
        lines.append(bw.table_row(f"{r['gates']:,} gates", bw.fmt(r["fuse_s"]), bw.fmt(r["merge_s"]),
                                  bw.fmt(r["qiskit_s"]), bw.fmt(r["cirq_s"]),
                                  f"{r['qiskit_s'] / r['fuse_s']:.1f}",
                                  f"{r['cirq_s'] / r['fuse_s']:.1f}"))
    lines += ["", *bw.table_header("commutation, 20 qubits", "korvid `analyze` (every pair)",
                                   "qiskit `CommutationAnalysis` (DAG neighbours)",
                                   "korvid per pair")]
    for r in commutation:
        lines.append(bw.table_row(f"{r['gates']:,} gates ({r['pairs']:,} pairs)", bw.fmt(r["korvid_s"]),
                                  bw.fmt(r["qiskit_s"]),
                                  f"{r['korvid_s'] / r['pairs'] * 1e9:.0f} ns"))
    (RESULTS / "optimization_passes.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
