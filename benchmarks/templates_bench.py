"""Circuit templates: building the quantum Fourier transform, its inverse and a Grover search against
qiskit's QFTGate (decomposed) and grover_operator, and the unitary of a QFT on the native engine against
qiskit.quantum_info.Operator. A third column builds the same gate list with a Python loop over
`add_gate`, the floor of any builder that appends through the circuit model.

Run: PYTHONPATH=build/python:build/tests .venv/bin/python benchmarks/templates_bench.py [--quick]
"""
import gc

import numpy as np
from qiskit import QuantumCircuit, transpile
from qiskit.circuit.library import QFTGate, grover_operator
from qiskit.quantum_info import Operator

import lowering_probe
from bench_worker import agree, best_of, fmt, publish, sizes, table_header, table_row
from korvid.core import UnifiedCircuit
from korvid.templates.grover import create_oracle_from_bitstring, grover_circuit
from korvid.templates.qft import inverse_qft, qft



def loop_rebuild(circuit):
    """A function that appends `circuit`'s gates one add_gate call at a time from Python."""
    layout = [(g.gate_type, list(g.targets), g.parameters["angle"] if g.parameters else None) for g in circuit.gates]

    def build():
        c = UnifiedCircuit(n_qubits=circuit.n_qubits)
        add = c.add_gate
        for kind, targets, angle in layout:
            if angle is None:
                add(kind, targets=[*targets])
            else:
                add(kind, targets=[*targets], parameters={"angle": angle})
        return c

    return build


def timed(fn, repeat=3):
    """best_of after one untimed run, with the collector paused: both sides build large gate lists
    without cycles."""
    gc.collect()
    gc.disable()
    try:
        return best_of(fn, repeat, warmup=True)
    finally:
        gc.enable()


def qiskit_qft(n, inverse):
    gate = QFTGate(n).inverse() if inverse else QFTGate(n)
    qc = QuantumCircuit(n)
    qc.append(gate, range(n))
    return qc.decompose()


def qft_rows(n):
    rows = []
    for name, build, inverse in (("qft", qft, False), ("inverse_qft", inverse_qft, True)):
        k, ours = timed(lambda: build(n))
        p, theirs = timed(lambda: qiskit_qft(n, inverse))
        floor, _ = timed(loop_rebuild(ours))
        rows.append({"case": f"`{name}({n})`: {len(ours.gates):,} gates", "korvid_s": k, "loop_s": floor,
                     "peer_s": p, "peer": f"`QFTGate({n})`{'.inverse()' if inverse else ''} appended and "
                                          f"decomposed ({len(theirs.data):,} gates: one `cp` per phase block)"})
    return rows


def qiskit_search(bitstring, iterations, decompose):
    n = len(bitstring)
    zeros = [i for i, ch in enumerate(bitstring) if ch == "0"]
    oracle = QuantumCircuit(n)
    if zeros:
        oracle.x(zeros)
    oracle.h(n - 1)
    oracle.mcx(list(range(n - 1)), n - 1)
    oracle.h(n - 1)
    if zeros:
        oracle.x(zeros)
    step = grover_operator(oracle)
    qc = QuantumCircuit(n)
    qc.h(range(n))
    for _ in range(iterations):
        qc.compose(step, inplace=True)
    if decompose:
        qc = transpile(qc, basis_gates=["h", "x", "rz", "cx"], optimization_level=0)
    return qc


def search_rows(n):
    bitstring = ("1011010110010110" * 2)[:n]
    iterations = max(1, int(np.pi / 4 * np.sqrt(2 ** n)))
    k, ours = timed(lambda: grover_circuit(n, create_oracle_from_bitstring(bitstring)), 2)
    floor, _ = timed(loop_rebuild(ours), 2)
    rows = []
    for decompose, what in ((False, "multi-controlled X kept whole"), (True, "transpiled to H, X, RZ, CX")):
        p, theirs = timed(lambda: qiskit_search(bitstring, iterations, decompose), 2 if decompose else 3)
        rows.append({"case": f"`grover_circuit({n}, oracle)`: {iterations} iterations, {len(ours.gates):,} gates",
                     "korvid_s": k, "loop_s": floor, "peer_s": p,
                     "peer": f"H layer and `grover_operator(oracle)` composed {iterations} times, {what} "
                             f"({len(theirs.data):,} gates)"})
    return rows


def unitary_row(n):
    k, ours = best_of(lambda: lowering_probe.unitary(qft(n)), 5, warmup=True)
    p, theirs = best_of(lambda: Operator(QFTGate(n)).data, 5, warmup=True)
    # the engine's index has qubit q at bit q; our qft reads qubit 0 as the most significant bit, so its
    # matrix with the bit order reversed is the DFT that qiskit's little-endian operator holds
    reversed_bits = ours.reshape([2] * (2 * n)).transpose(list(range(n - 1, -1, -1)) + list(range(2 * n - 1, n - 1, -1)))
    reversed_bits = reversed_bits.reshape(2 ** n, 2 ** n)
    phase = theirs[0, 0] / reversed_bits[0, 0]
    agree(abs(abs(phase) - 1) < 1e-9 and np.allclose(reversed_bits * phase, theirs, atol=1e-9),
          f"unitary of qft({n}) against Operator(QFTGate({n}))")
    return {"case": f"unitary of `qft({n})` on the native engine ({2 ** n}×{2 ** n}, built and lowered each time)",
            "korvid_s": k, "loop_s": None, "peer_s": p, "peer": f"`qiskit.quantum_info.Operator(QFTGate({n}))`"}


def main():
    rows = []
    for n in sizes([200], smallest=30):
        rows += qft_rows(n)
    for n in sizes([12], smallest=8):
        rows += search_rows(n)
    for n in sizes([10], smallest=6):
        rows.append(unitary_row(n))
    lines = table_header("case", "korvid", "Python loop over `add_gate`", "peer", "korvid ÷ peer", "peer")
    for r in rows:
        loop = fmt(r["loop_s"]) if r["loop_s"] is not None else ""
        lines.append(table_row(r["case"], fmt(r["korvid_s"]), loop, fmt(r["peer_s"]),
                               f"{r['korvid_s'] / r['peer_s']:.2f}", r["peer"]))
    publish("templates", rows, lines)


if __name__ == "__main__":
    main()
