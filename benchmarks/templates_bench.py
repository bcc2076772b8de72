"""Circuit templates: building the quantum Fourier transform, its inverse and a Grover search against
qiskit's QFTGate (decomposed) and grover_operator, and the unitary of a QFT on the native engine against
qiskit.quantum_info.Operator. A third column builds the same gate list with a Python loop over
`add_gate`, the floor of any builder that appends through the circuit model. The last row builds a
16-qubit `grover_search` and runs it on MockQuantumBackend (1,000 shots) against the same search built
with qiskit and run on qiskit-aer, interleaved.

Run: PYTHONPATH=build/python:build/tests .venv/bin/python benchmarks/templates_bench.py [--quick]
"""
import gc

import numpy as np
from qiskit import QuantumCircuit, transpile
from qiskit.circuit.library import QFTGate, grover_operator
from qiskit.quantum_info import Operator
from qiskit_aer import AerSimulator

import lowering_probe
from bench_worker import agree, best_interleaved, best_of, fmt, publish, sizes, table_header, table_row
from korvid.core import UnifiedCircuit
from korvid.backends import MockQuantumBackend
from korvid.templates.grover import create_oracle_from_bitstring, grover_circuit, grover_search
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


def search_run_row(n, shots=1000):
    """grover_search(n) built and run for counts on each side; both must put nearly every shot on the
    marked bitstring (character i is qubit i; qiskit's count keys have qubit 0 last)."""
    bitstring = ("1011010110010110" * 2)[:n]
    iterations = max(1, int(np.pi / 4 * np.sqrt(2 ** n)))
    backend, aer = MockQuantumBackend(), AerSimulator()

    def ours():
        circuit = grover_search(n, [bitstring])
        return len(circuit.gates), backend.execute(circuit, shots=shots).counts

    def theirs():
        qc = qiskit_search(bitstring, iterations, False)
        qc.measure_all()
        counts = aer.run(qc, shots=shots).result().get_counts()
        return len(qc.data), {key[::-1]: v for key, v in counts.items()}

    gc.collect()
    gc.disable()
    try:
        (k, (our_gates, our_counts)), (p, (their_gates, their_counts)) = best_interleaved([ours, theirs], 5, warmup=True)
    finally:
        gc.enable()
    angle = np.arcsin(2 ** (-n / 2))
    expected = np.sin((2 * iterations + 1) * angle) ** 2 * shots
    for name, counts in (("korvid", our_counts), ("qiskit-aer", their_counts)):
        agree(counts.get(bitstring, 0) >= min(expected, shots) - 5 * np.sqrt(shots * (1 - expected / shots)) - 1,
              f"{name}'s grover_search({n}) counts on {bitstring}: {counts.get(bitstring, 0)} of {shots}")
    return {"case": f"`grover_search({n}, [marked])` built and run on `MockQuantumBackend`, {shots:,} shots: "
                    f"{iterations} iterations, {our_gates:,} gates", "korvid_s": k, "loop_s": None, "peer_s": p,
            "peer": f"the same search built with `grover_operator` (multi-controlled X kept whole, {their_gates:,} "
                    f"gates) and run on qiskit-aer's `AerSimulator`, interleaved, best of 5"}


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
    for n in sizes([16], smallest=10):
        rows.append(search_run_row(n))
    lines = table_header("case", "korvid", "Python loop over `add_gate`", "peer", "korvid ÷ peer", "peer")
    for r in rows:
        loop = fmt(r["loop_s"]) if r["loop_s"] is not None else ""
        lines.append(table_row(r["case"], fmt(r["korvid_s"]), loop, fmt(r["peer_s"]),
                               f"{r['korvid_s'] / r['peer_s']:.2f}", r["peer"]))
    publish("templates", rows, lines)


if __name__ == "__main__":
    main()
