"""Circuit verification: `_circuit_to_matrix` against `qiskit.quantum_info.Operator(qc)` and
`cirq.unitary` on the same random circuits; `PropertyVerifier.analyze_commutativity` and
`EquivalenceChecker.compare_multiple_circuits` against the same steps written with dense numpy
products (each gate expanded to a full operator by Kronecker products, as the plain way builds a
unitary), and the comparison also against `cirq.unitary` per circuit with numpy traces.

Every row checks that the two sides agree (unitaries up to a global phase, equal boolean matrices).
numpy's BLAS runs on one thread: on matrices of these sizes its threads only contend (a 6-qubit dense
unitary took 3.5 s with them on the shared machine, 14 ms without). Korvid's engine uses its own pool.
"""
import json
import math
import os
import pathlib
import sys

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import cirq
import numpy as np
from qiskit import QuantumCircuit
from qiskit.quantum_info import Operator

from bench_worker import agree, best_of, fmt, random_layouts, sizes, table_header, table_row

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from korvid.core import UnifiedCircuit  # noqa: E402
from korvid.verification.equivalence import EquivalenceChecker, _circuit_to_matrix  # noqa: E402
from korvid.verification.properties import PropertyVerifier  # noqa: E402
from support.dense_unitaries import ANGLE_KEYS, dense_unitary, full_operator, gate_matrix  # noqa: E402
from support.helpers import circuit  # noqa: E402

RESULTS = HERE / "results"


def korvid_circuit(n, layout):
    return circuit(n, *[(k, list(q), None if a is None else {"angle": a}) for k, q, a in layout])


def qiskit_circuit(n, layout):
    qc = QuantumCircuit(n)
    for kind, qubits, angle in layout:
        method = getattr(qc, {"CNOT": "cx"}.get(kind, kind.lower()))
        method(*((angle,) if angle is not None else ()), *qubits)
    return qc


def cirq_circuit(n, layout):
    q = cirq.LineQubit.range(n)
    gates = {"H": cirq.H, "X": cirq.X, "CNOT": cirq.CNOT, "CZ": cirq.CZ, "RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}
    ops = [(gates[k](a) if a is not None else gates[k])(*(q[i] for i in qs)) for k, qs, a in layout]
    return cirq.Circuit(ops), q


def up_to_phase(a, b):
    return abs(abs(np.vdot(a, b)) / a.shape[0] - 1.0) < 1e-9


def unitary_rows():
    rows = []
    for n, n_gates in sizes([(6, 50), (6, 500), (8, 50), (8, 500), (10, 50), (10, 500), (11, 50), (11, 500)]):
        layout = random_layouts(1, n, n_gates, seed=n * 1000 + n_gates)[0]
        kc, qc = korvid_circuit(n, layout), qiskit_circuit(n, layout)
        cc, qubits = cirq_circuit(n, layout)
        repeat = 5 if n <= 8 else 2
        k_s, ku = best_of(lambda: _circuit_to_matrix(kc), repeat, warmup=True)
        q_s, qu = best_of(lambda: Operator(qc), repeat)
        c_s, cu = best_of(lambda: cirq.unitary(cc.unitary(qubit_order=qubits)), repeat)
        agree(up_to_phase(ku, qu.reverse_qargs().data), f"qiskit unitary, {n} qubits")   # qiskit: qubit 0 last
        agree(up_to_phase(ku, cu), f"cirq unitary, {n} qubits")
        rows.append({"case": f"`_circuit_to_matrix`, {n} qubits, {n_gates} gates", "korvid_s": k_s,
                     "peers": {"qiskit `Operator(qc)`": q_s, "`cirq.unitary`": c_s}})
    return rows


# ---------------------------------------------------------------- commutation

ROOTS = (math.sqrt(2), math.sqrt(3))


def one_gate_operator(gate, n, angle):
    c = UnifiedCircuit(n).add_gate(gate.gate_type, gate.targets,
                                   parameters={k: angle for k in ANGLE_KEYS.get(gate.gate_type.value, ())} or None)
    return full_operator(gate_matrix(c.gates[0]), list(gate.targets), n)


def dense_commute_matrix(c):
    """Every pair as two one-gate dense unitaries at the generic angles and two products."""
    g, n = len(c.gates), c.n_qubits
    m = np.eye(g, dtype=bool)
    for i in range(g):
        for j in range(i + 1, g):
            a = one_gate_operator(c.gates[i], n, ROOTS[0])
            b = one_gate_operator(c.gates[j], n, ROOTS[1])
            m[i, j] = m[j, i] = np.linalg.norm(a @ b - b @ a) < 1e-10
    return m


def commutation_rows():
    rows = []
    verifier = PropertyVerifier()
    for n, n_gates in sizes([(4, 20), (4, 50), (6, 20), (6, 50)]):
        c = korvid_circuit(n, random_layouts(1, n, n_gates, seed=n + n_gates)[0])
        k_s, report = best_of(lambda: verifier.analyze_commutativity(c), 5, warmup=True)
        d_s, dense = best_of(lambda: dense_commute_matrix(c), 2)
        agree(np.array_equal(report["commute_matrix"], dense), f"commutation matrix, {n} qubits, {n_gates} gates")
        rows.append({"case": f"`analyze_commutativity`, {n} qubits, {n_gates} gates", "korvid_s": k_s,
                     "peers": {"dense numpy": d_s}})
    return rows


# ---------------------------------------------------------------- many circuits

def trace_matrix(unitary_of, circuits, pairwise):
    """Equivalence up to phase of every pair; unitaries built per pair when `pairwise`, else once."""
    m = len(circuits)
    kept = None if pairwise else [unitary_of(c) for c in circuits]
    out = np.eye(m, dtype=bool)
    for i in range(m):
        for j in range(i + 1, m):
            a, b = (unitary_of(circuits[i]), unitary_of(circuits[j])) if pairwise else (kept[i], kept[j])
            out[i, j] = out[j, i] = 1.0 - abs(np.trace(a.conj().T @ b)) / a.shape[0] < 1e-10
    return out


def cirq_unitary(c):
    layout = [(g.gate_type.value, g.targets, (g.parameters or {}).get("angle")) for g in c.gates]
    cc, qubits = cirq_circuit(c.n_qubits, layout)
    return cc.unitary(qubit_order=qubits)


def comparison_rows():
    rows = []
    checker = EquivalenceChecker()
    for n in sizes([6, 8]):
        # five circuits, each twice, so the matrix has equal pairs to find
        layouts = random_layouts(5, n, 100, seed=40 + n)
        circuits = [korvid_circuit(n, l) for l in layouts] + [korvid_circuit(n, l) for l in layouts]
        k_s, report = best_of(lambda: checker.compare_multiple_circuits(circuits), 3, warmup=True)
        peers = {}
        if n <= 6:   # dense products per pair take a minute from 8 qubits on
            peers["dense numpy, per pair"], dense = best_of(lambda: trace_matrix(dense_unitary, circuits, True), 1)
            agree(np.array_equal(report["equivalence_matrix"], dense), f"equivalence matrix, {n} qubits")
        peers["`cirq.unitary` once per circuit"], by_cirq = best_of(
            lambda: trace_matrix(cirq_unitary, circuits, pairwise=False), 2)
        agree(np.array_equal(report["equivalence_matrix"], by_cirq), f"cirq equivalence matrix, {n} qubits")
        rows.append({"case": f"`compare_multiple_circuits`, 10 circuits of {n} qubits, 100 gates", "korvid_s": k_s,
                     "peers": peers})
    return rows


def main():
    rows = unitary_rows() + commutation_rows() + comparison_rows()
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "verification.json").write_text(json.dumps(rows, indent=2))
    lines = table_header("case", "korvid", "peer", "peer time", "peer ÷ korvid")
    for row in rows:
        for i, (peer, seconds) in enumerate(row["peers"].items()):
            first = i == 0
            lines.append(table_row(row["case"] if first else "", fmt(row["korvid_s"]) if first else "", peer,
                                   fmt(seconds), f"{seconds / row['korvid_s']:.1f}"))
    (RESULTS / "verification.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
