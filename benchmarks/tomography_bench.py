"""Tomography: states reconstructed from full Pauli-basis data (all 3^n labels) by linear inversion and
by maximum likelihood, and processes by `reconstruct_process`, beside building the same state and
transfer matrices with qiskit.quantum_info.

The qiskit state is built from the same data: each Pauli expectation read from the outcome parities of
the labels that measure it (numpy), then `SparsePauliOp(...).to_matrix()` into a `DensityMatrix`;
quantum_info has no maximum-likelihood fitter, so the MLE rows stand beside the same build. The
qiskit process is `PTM(Operator(U))` and `Chi(Operator(U))` of the unitary (korvid runs the process on
its 6^n probe states and reconstructs from them). Every row checks that both sides agree. numpy's BLAS
runs on one thread (unless OPENBLAS_NUM_THREADS says otherwise), for both sides alike.
"""
import itertools
import json
import os
import pathlib
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from bench_worker import agree, best_of, fmt, sizes, table_header, table_row  # noqa: E402
from korvid.tomography.bexomire import reconstruct_process  # noqa: E402
from korvid.tomography.carrowel import linear_inversion, maximum_likelihood_estimation  # noqa: E402
from support.bipartite import random_density  # noqa: E402
from support.tomography import full_data  # noqa: E402

import qiskit.quantum_info as qi  # noqa: E402

RESULTS = HERE / "results"


def qiskit_state(data, n):
    """The linear-inversion state from the same data, built with qiskit's Pauli operators."""
    outcomes = list(itertools.product((0, 1), repeat=n))
    subsets = [s for s in itertools.product((0, 1), repeat=n) if any(s)]
    signs = {s: np.array([(-1) ** sum(a * b for a, b in zip(s, bits)) for bits in outcomes]) for s in subsets}
    sums, counts = {}, {}
    for label, p in data.items():
        p = np.asarray(p)
        for s in subsets:
            string = "".join(c if keep else "I" for c, keep in zip(label, s))
            sums[string] = sums.get(string, 0.0) + signs[s] @ p
            counts[string] = counts.get(string, 0) + 1
    strings = ["I" * n] + list(sums)
    coeffs = [1.0] + [sums[k] / counts[k] for k in sums]
    return qi.DensityMatrix(qi.SparsePauliOp(strings, np.array(coeffs) / 2 ** n).to_matrix())


def state_rows():
    rows = []
    for n in sizes([1, 2, 3, 4]):
        rho = random_density(2 ** n, rank=2, seed=n)
        data = full_data(rho, n)
        repeat = 20 if n < 4 else 5
        k_s, ours = best_of(lambda: linear_inversion(data, n), repeat, warmup=True)
        m_s, mle = best_of(lambda: maximum_likelihood_estimation(data, n), 3, warmup=True)
        q_s, theirs = best_of(lambda: qiskit_state(data, n), repeat, warmup=True)
        agree(np.allclose(ours, theirs.data, atol=1e-12) and np.allclose(mle, rho, atol=1e-5), f"state n={n}")
        rows.append({"case": f"{n} qubit{'s' if n > 1 else ''}, {3 ** n} labels", "linear": k_s, "mle": m_s,
                     "qiskit": q_s})
    return rows


def random_unitary(d, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d)))
    return q * (np.diag(r) / abs(np.diag(r)))


def process_rows():
    rows = []
    for n in sizes([1, 2]):
        d = 2 ** n
        u = random_unitary(d, seed=n)
        adjoint = u.conj().T
        k_s, ours = best_of(lambda: reconstruct_process(lambda rho: u @ rho @ adjoint, n), 5, warmup=True)

        def qiskit_process():
            operator = qi.Operator(u)
            return qi.PTM(operator).data, qi.Chi(operator).data

        q_s, (ptm, chi) = best_of(qiskit_process, 5, warmup=True)
        agree(np.allclose(ours["ptm"], ptm, atol=1e-10) and np.allclose(ours["chi_matrix"], chi / d, atol=1e-10),
              f"process n={n}")
        rows.append({"case": f"reconstruct_process, {n} qubit{'s' if n > 1 else ''} ({6 ** n} probes), "
                             "random unitary", "korvid": k_s, "qiskit": q_s})
    return rows


def main():
    states, processes = state_rows(), process_rows()
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "tomography.json").write_text(json.dumps({"states": states, "processes": processes}, indent=2))
    lines = table_header("state from full data", "korvid linear", "korvid MLE", "qiskit build", "qiskit ÷ linear",
                         "qiskit ÷ MLE")
    for r in states:
        lines.append(table_row(r["case"], fmt(r["linear"]), fmt(r["mle"]), fmt(r["qiskit"]),
                               f"{r['qiskit'] / r['linear']:.1f}",
                               f"{r['qiskit'] / r['mle']:.2f}"))
    lines += ["", *table_header("process", "korvid", "qiskit PTM + Chi", "qiskit ÷ korvid")]
    for r in processes:
        lines.append(table_row(r["case"], fmt(r["korvid"]), fmt(r["qiskit"]), f"{r['qiskit'] / r['korvid']:.2f}"))
    (RESULTS / "tomography.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
