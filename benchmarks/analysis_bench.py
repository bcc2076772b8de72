"""Analysis speed on random 10,000-gate circuits (20 qubits): CircuitMetrics(c).summary() and
PerformanceAnalyzer().analyze_circuit(c) against qiskit's QuantumCircuit.depth() plus count_ops() on
the same circuit; the circuit profiler's overhead per gate (no execute function's work, the pause
patched out on both sides) against a plain Python loop around time.perf_counter."""
import json
import pathlib
import sys
import time

import qiskit

import bench_worker as bw
from korvid.analysis.mollebrin import CircuitMetrics
from korvid.core import UnifiedCircuit
from korvid.profiling.fairlumen import PerformanceAnalyzer
from korvid.profiling.sombrevel import CircuitProfiler

RESULTS = pathlib.Path(__file__).resolve().parent / "results"


def build(n_qubits, layout):
    c, q = UnifiedCircuit(n_qubits), qiskit.QuantumCircuit(n_qubits)
    for kind, qubits, angle in layout:
        c.add_gate(kind, list(qubits), parameters=None if angle is None else {"angle": angle})
        {"H": q.h, "X": q.x, "CNOT": q.cx, "CZ": q.cz}.get(kind, lambda *a: None)(*qubits)
        if angle is not None:
            {"RX": q.rx, "RY": q.ry, "RZ": q.rz}[kind](angle, *qubits)
    return c, q


def main():
    n_gates = bw.sizes([10_000], smallest=1_000)[0]
    c, q = build(20, bw.random_layouts(1, 20, n_gates)[0])
    t_metrics, summary = bw.best_of(lambda: CircuitMetrics(c).summary(), warmup=True)
    t_perf, analysis = bw.best_of(lambda: PerformanceAnalyzer().analyze_circuit(c), warmup=True)
    t_q, (depth, ops) = bw.best_of(lambda: (q.depth(), q.count_ops()), warmup=True)
    bw.agree(summary["critical_path_length"] == depth == analysis["depth"], "depth")
    bw.agree(sum(ops.values()) == analysis["n_gates"] == summary["total_gates"], "gate count")

    def noop(gate):
        return None

    def plain():
        out = []
        for i, g in enumerate(c.gates):
            t0 = time.perf_counter()
            noop(g)
            out.append((g.gate_type, g.targets, time.perf_counter() - t0, i))
        return out

    t_prof, _ = bw.best_of(lambda: CircuitProfiler().profile_circuit(c, noop), warmup=True)
    t_plain, _ = bw.best_of(plain, warmup=True)
    rows = {"gates": n_gates, "metrics_s": t_metrics, "performance_s": t_perf, "qiskit_s": t_q,
            "profiler_s": t_prof, "plain_loop_s": t_plain}
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "analysis.json").write_text(json.dumps(rows, indent=2))
    lines = [*bw.table_header("case", "korvid", "peer", "peer ÷ korvid", "peer"),
             bw.table_row(f"`CircuitMetrics(c).summary()`, {n_gates:,} gates", bw.fmt(t_metrics), bw.fmt(t_q),
                          f"{t_q / t_metrics:.1f}", "qiskit `depth()` + `count_ops()`"),
             bw.table_row("`PerformanceAnalyzer().analyze_circuit(c)`", bw.fmt(t_perf), bw.fmt(t_q),
                          f"{t_q / t_perf:.1f}", "qiskit `depth()` + `count_ops()`"),
             bw.table_row("`CircuitProfiler.profile_circuit` per gate", bw.fmt(t_prof / n_gates),
                          bw.fmt(t_plain / n_gates), f"{t_plain / t_prof:.2f}",
                          "Python loop around `time.perf_counter`")]
    (RESULTS / "analysis.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
