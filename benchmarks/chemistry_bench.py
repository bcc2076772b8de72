"""Chemistry speed: QubitOperator.to_matrix (8 to 12 qubits, 50 to 500 random Pauli terms) against
qiskit's SparsePauliOp.to_matrix() on the same terms, and the Jordan-Wigner transform of the BeH2
model (to_qubit_operator, then its matrix) against the same transform written with numpy matrices
(the dense Jordan-Wigner ladder matrices multiplied and summed term by term)."""
import json
import pathlib
import sys

import numpy as np

import bench_worker as bw
from korvid.chemistry.hamiltonian import create_beh2_hamiltonian
from korvid.chemistry.operators import QubitOperator

ROOT = pathlib.Path(__file__).resolve().parents[1]
RESULTS = ROOT / "benchmarks" / "results"
sys.path.insert(0, str(ROOT / "tests"))
from support.fermion_matrices import fermion_matrix  # noqa: E402  (the tests' numpy reference)


def random_terms(n_qubits, n_terms, seed=1):
    rng = np.random.default_rng(seed)
    terms = {}
    while len(terms) < n_terms:
        qubits = sorted(rng.choice(n_qubits, size=int(rng.integers(1, n_qubits + 1)), replace=False))
        terms[tuple((int(q), str(rng.choice(list("XYZ")))) for q in qubits)] = complex(*rng.normal(size=2))
    return terms


def sparse_pauli_op(terms, n_qubits):
    from qiskit.quantum_info import SparsePauliOp
    # qiskit's labels put qubit 0 rightmost and make it the least significant bit; reversing the
    # label makes qubit 0 the leftmost Kronecker factor, as to_matrix does.
    labels = []
    for key in terms:
        label = ["I"] * n_qubits
        for q, letter in key:
            label[q] = letter
        labels.append("".join(label))
    return SparsePauliOp(labels, coeffs=np.array(list(terms.values())))


def to_matrix_rows():
    rows = []
    for n in bw.sizes([8, 10, 12]):
        for count in bw.sizes([50, 500]):
            terms = random_terms(n, count)
            op = QubitOperator(terms)
            peer = sparse_pauli_op(terms, n)
            t_ours, ours = bw.best_of(lambda: op.to_matrix(n), repeat=3, warmup=True)
            t_peer, theirs = bw.best_of(lambda: peer.to_matrix(), repeat=3, warmup=True)
            bw.agree(np.allclose(ours, theirs, atol=1e-10), f"to_matrix {n} qubits {count} terms")
            rows.append({"qubits": n, "terms": count, "korvid_s": t_ours, "qiskit_s": t_peer})
    return rows


def beh2_row():
    h = create_beh2_hamiltonian()
    t_ours, q = bw.best_of(lambda: h.to_qubit_operator(), repeat=5, warmup=True)
    t_matrix, m_ours = bw.best_of(lambda: q.to_matrix(6), repeat=5)
    f = h.to_fermion_operator()
    t_peer, m_peer = bw.best_of(lambda: fermion_matrix(f.terms, 6), repeat=3)
    bw.agree(np.allclose(m_ours, m_peer, atol=1e-10), "BeH2 Jordan-Wigner matrix")
    return {"qubit_terms": len(q.terms), "fermion_terms": len(f.terms), "korvid_s": t_ours,
            "korvid_matrix_s": t_matrix, "numpy_s": t_peer}


def main():
    rows = to_matrix_rows()
    beh2 = beh2_row()
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "chemistry.json").write_text(json.dumps({"to_matrix": rows, "beh2": beh2}, indent=2))
    lines = bw.table_header("QubitOperator.to_matrix", "korvid", "qiskit SparsePauliOp.to_matrix()",
                            "qiskit ÷ korvid")
    for r in rows:
        lines.append(bw.table_row(f"{r['qubits']} qubits, {r['terms']} terms", bw.fmt(r["korvid_s"]),
                                  bw.fmt(r["qiskit_s"]), f"{r['qiskit_s'] / r['korvid_s']:.1f}"))
    lines += ["", *bw.table_header("BeH2 Jordan-Wigner (6 qubits)", "korvid", "numpy ladder matrices",
                                   "numpy ÷ korvid"),
              bw.table_row(f"{beh2['fermion_terms']} fermion terms → {beh2['qubit_terms']} Pauli terms",
                           f"{bw.fmt(beh2['korvid_s'])} (+ {bw.fmt(beh2['korvid_matrix_s'])} for its matrix)",
                           bw.fmt(beh2["numpy_s"]),
                           f"{beh2['numpy_s'] / (beh2['korvid_s'] + beh2['korvid_matrix_s']):.1f}")]
    (RESULTS / "chemistry.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
