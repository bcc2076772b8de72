"""Text visualizers: `StateVisualizer.visualize_statevector` and `visualize_probabilities` of a
16-qubit state beside the same listings written in plain Python (f-strings over numpy), which must give
the same text; and `CircuitVisualizer().visualize` of a 20-qubit, 2,000-gate circuit beside
`qiskit.visualization.circuit_drawer(qc, output="text")` (its text rendered) and
`cirq.Circuit.to_text_diagram()` on the same circuit.
"""
import json
import math
import pathlib
import sys

import cirq
import numpy as np
from qiskit import QuantumCircuit
from qiskit.visualization import circuit_drawer

from bench_worker import agree, best_of, fmt, random_layouts, sizes, table_header, table_row

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from korvid.visualization.lanthory import CircuitVisualizer  # noqa: E402
from korvid.visualization.yelmoric import StateVisualizer  # noqa: E402
from support.helpers import circuit  # noqa: E402

RESULTS = HERE / "results"


def python_statevector(state, threshold=1e-10):
    n = int(np.log2(len(state)))
    lines = [f"State vector (n_qubits={n}):", "=" * 50]
    for i, a in enumerate(state):
        if abs(a) > threshold:
            re, im = a.real, a.imag
            text = f"{re:+.4f}" if abs(im) < threshold else f"{im:+.4f}i" if abs(re) < threshold else f"{re:+.4f}{im:+.4f}i"
            lines.append(f"|{i:0{n}b}⟩: {text}  (prob: {abs(a) ** 2:.4f})")
    return "\n".join(lines)


def python_probabilities(state):
    n = int(np.log2(len(state)))
    p = np.abs(state) ** 2
    order = np.argsort(p, kind="stable")[::-1]
    top = p[order[0]] if len(order) else 1.0
    lines = [f"Measurement probabilities (n_qubits={n}):", "=" * 60]
    for k in order:
        lines.append(f"|{k:0{n}b}⟩ {p[k]:.4f} " + "█" * (int(40 * p[k] / top) if top > 0 else 0))
    return "\n".join(lines)


def state_rows():
    rows = []
    viz = StateVisualizer()
    for n in sizes([16], smallest=12):
        rng = np.random.default_rng(n)
        state = rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)
        state /= np.linalg.norm(state)
        for case, ours, plain in (
                ("visualize_statevector", lambda: viz.visualize_statevector(state), lambda: python_statevector(state)),
                ("visualize_probabilities", lambda: viz.visualize_probabilities(state),
                 lambda: python_probabilities(state))):
            k_s, k_text = best_of(ours, 5, warmup=True)
            p_s, p_text = best_of(plain, 3)
            agree(k_text == p_text, f"{case} text, {n} qubits")
            rows.append({"case": f"`{case}`, {n}-qubit random state", "korvid_s": k_s,
                         "peers": {"plain Python (f-strings over numpy)": p_s}})
    return rows


def qiskit_circuit(n, layout):
    qc = QuantumCircuit(n)
    for kind, qubits, angle in layout:
        getattr(qc, {"CNOT": "cx"}.get(kind, kind.lower()))(*((angle,) if angle is not None else ()), *qubits)
    return qc


def cirq_circuit(n, layout):
    q = cirq.LineQubit.range(n)
    gates = {"H": cirq.H, "X": cirq.X, "CNOT": cirq.CNOT, "CZ": cirq.CZ, "RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}
    return cirq.Circuit((gates[k](a) if a is not None else gates[k])(*(q[i] for i in qs)) for k, qs, a in layout)


def drawing_rows():
    rows = []
    for n, n_gates in sizes([(20, 2000)], smallest=(20, 200)):
        layout = random_layouts(1, n, n_gates, seed=11)[0]
        ours = circuit(n, *[(k, list(q), None if a is None else {"angle": a}) for k, q, a in layout])
        qc, cc = qiskit_circuit(n, layout), cirq_circuit(n, layout)
        k_s, text = best_of(lambda: CircuitVisualizer().visualize(ours), 5, warmup=True)
        q_s, q_text = best_of(lambda: str(circuit_drawer(qc, output="text")), 2)
        c_s, c_text = best_of(lambda: cc.to_text_diagram(), 2)
        lines = text.split("\n")
        agree(len(lines) == n and all(line.startswith(f"q{i}: ") for i, line in enumerate(lines)), "wire lines")
        agree(bool(q_text) and bool(c_text), "peer drawings")
        rows.append({"case": f"`CircuitVisualizer().visualize`, {n} qubits, {n_gates} gates", "korvid_s": k_s,
                     "peers": {'qiskit `circuit_drawer(qc, output="text")`': q_s,
                               "`cirq.Circuit.to_text_diagram()`": c_s}})
    return rows


def main():
    rows = state_rows() + drawing_rows()
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "visualization.json").write_text(json.dumps(rows, indent=2))
    lines = table_header("case", "korvid", "peer", "peer time", "peer ÷ korvid")
    for row in rows:
        for i, (peer, seconds) in enumerate(row["peers"].items()):
            lines.append(table_row(row["case"] if i == 0 else "", fmt(row["korvid_s"]) if i == 0 else "", peer,
                                   fmt(seconds), f"{seconds / row['korvid_s']:.1f}"))
    (RESULTS / "visualization.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
