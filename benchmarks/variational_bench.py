"""QAOA and VQE objectives on the native engine against the same evaluations through PennyLane
lightning.qubit, qiskit's Statevector and cirq.Simulator, and the share of a full COBYLA run that the
minimiser itself takes.

QAOA: MaxCut on ring graphs, one `_compute_cost` call = build the layered circuit, simulate, draw 1,000
shots, average the cut cost over the counts. Each peer does the same: its circuit built anew, its own
sampling (lightning's shots, `Statevector.sample_counts`, `Simulator.run`), the cost averaged with numpy.
VQE: the hardware-efficient ansatz (2 layers) on a transverse-field Ising ring, one `_compute_expectation`
call = build, simulate, sum the exact Pauli expectation values; the peers use `qml.expval` of the
Hamiltonian, `Statevector.expectation_value` of a SparsePauliOp and `PauliSum.expectation_from_state_vector`.

Every side runs on 4 threads (KORVID_NUM_THREADS and OMP_NUM_THREADS, unless already set): the same
budget for all, on a machine shared with others.

Run: PYTHONPATH=build/python:build/tests .venv/bin/python benchmarks/variational_bench.py [--quick]
"""
import os

for _variable in ("KORVID_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_variable, "4")

import math  # noqa: E402
import time

import cirq
import numpy as np
import pennylane as qml
from qiskit import QuantumCircuit
from qiskit.quantum_info import SparsePauliOp, Statevector

from bench_worker import agree, best_of, fmt, publish, quick, sizes, table_header, table_row
from korvid.algorithms.qaoa import QAOA, create_maxcut_hamiltonian
from korvid.algorithms.vqe import VQE, create_hardware_efficient_ansatz

SHOTS = 1000


def ring(n):
    return [(i, (i + 1) % n) for i in range(n)]


def cut_costs(n):
    """The MaxCut cost (+0.5 per uncut edge, -0.5 per cut edge) of every index, qubit q at bit q."""
    k = np.arange(2 ** n)
    z = 1 - 2 * ((k[:, None] >> np.arange(n)) & 1)
    return sum(0.5 * z[:, i] * z[:, j] for i, j in ring(n))


# ---------------------------------------------------------------- QAOA peers (same gates: H, CNOT, RZ, RX)

def qaoa_gates(n, params):
    """(kind, qubits, angle) of the QAOA circuit: each ZZ term as CNOT, RZ(2*gamma*0.5), CNOT."""
    out = [("H", (q,), None) for q in range(n)]
    for layer in range(len(params) // 2):
        beta, gamma = params[2 * layer], params[2 * layer + 1]
        for i, j in ring(n):
            a, b = min(i, j), max(i, j)
            out += [("CNOT", (a, b), None), ("RZ", (b,), 2 * gamma * 0.5), ("CNOT", (a, b), None)]
        out += [("RX", (q,), 2 * beta) for q in range(n)]
    return out


def lightning_qaoa(n):
    device = qml.device("lightning.qubit", wires=n)
    ops = {"H": qml.Hadamard, "CNOT": qml.CNOT, "RZ": qml.RZ, "RX": qml.RX}

    def body(gates):
        for kind, qubits, angle in gates:
            ops[kind](angle, wires=qubits) if angle is not None else ops[kind](wires=qubits)

    sampler = qml.set_shots(qml.QNode(lambda gates: (body(gates), qml.sample())[1], device), shots=SHOTS)
    exact = qml.QNode(lambda gates: (body(gates), qml.probs())[1], device)

    def cost(params):
        samples = np.asarray(sampler(qaoa_gates(n, params)))  # wire 0 first in each row, as our bitstrings
        z = 1 - 2 * samples
        return float(np.mean(sum(0.5 * z[:, i] * z[:, j] for i, j in ring(n))))

    def probabilities(params):  # wire 0 is the most significant bit
        p = np.asarray(exact(qaoa_gates(n, params))).reshape((2,) * n)
        return p.transpose(range(n - 1, -1, -1)).reshape(-1)

    return cost, probabilities


def qiskit_circuit(n, gates):
    qc = QuantumCircuit(n)
    for kind, qubits, angle in gates:
        if kind == "H":
            qc.h(qubits[0])
        elif kind == "CNOT":
            qc.cx(*qubits)
        elif kind == "RZ":
            qc.rz(angle, qubits[0])
        else:
            qc.rx(angle, qubits[0])
    return qc


def qiskit_qaoa(n):
    costs = cut_costs(n)

    def cost(params):
        counts = Statevector(qiskit_circuit(n, qaoa_gates(n, params))).sample_counts(SHOTS)
        return sum(c * costs[int(key, 2)] for key, c in counts.items()) / SHOTS  # keys: qubit 0 rightmost

    def probabilities(params):  # little-endian: qubit q at bit q
        return Statevector(qiskit_circuit(n, qaoa_gates(n, params))).probabilities()

    return cost, probabilities


def cirq_circuit(qubits, gates):
    ops = []
    for kind, qs, angle in gates:
        if kind == "H":
            ops.append(cirq.H(qubits[qs[0]]))
        elif kind == "CNOT":
            ops.append(cirq.CNOT(qubits[qs[0]], qubits[qs[1]]))
        elif kind == "RZ":
            ops.append(cirq.rz(angle)(qubits[qs[0]]))
        else:
            ops.append(cirq.rx(angle)(qubits[qs[0]]))
    return cirq.Circuit(ops)


def cirq_qaoa(n):
    qubits = cirq.LineQubit.range(n)
    simulator = cirq.Simulator(dtype=np.complex128)

    def cost(params):
        c = cirq_circuit(qubits, qaoa_gates(n, params))
        c.append(cirq.measure(*qubits, key="m"))
        z = 1 - 2 * simulator.run(c, repetitions=SHOTS).measurements["m"]  # column q is qubit q
        return float(np.mean(sum(0.5 * z[:, i] * z[:, j] for i, j in ring(n))))

    def probabilities(params):  # qubit 0 is the most significant bit
        state = simulator.simulate(cirq_circuit(qubits, qaoa_gates(n, params)), qubit_order=qubits).final_state_vector
        p = (np.abs(state) ** 2).reshape((2,) * n)
        return p.transpose(range(n - 1, -1, -1)).reshape(-1)

    return cost, probabilities


def per_call(fn):
    """Seconds per call of fn(): after one untimed call, best of 3 batches of enough calls to take about
    50 ms; a call slower than half a second is timed once more on its own."""
    start = time.perf_counter()
    fn()
    first = time.perf_counter() - start
    if first > 0.5:
        return min(first, best_of(fn, 1)[0])
    calls = max(1, int(0.05 / max(first, 1e-6)))
    return best_of(lambda: [fn() for _ in range(calls)], 3)[0] / calls


def qaoa_cost_rows(n, layers):
    rng = np.random.default_rng(n * 10 + layers)
    params = rng.uniform(0, 2 * np.pi, 2 * layers)
    q = QAOA(create_maxcut_hamiltonian(ring(n)), n_layers=layers)
    exact = np.abs(q._simulate_circuit(q._create_circuit(params))) ** 2
    row = {"case": f"QAOA `_compute_cost`, ring of {n}, p = {layers}"}
    np.random.seed(0)
    row["korvid"] = per_call(lambda: q._compute_cost(params, n_shots=SHOTS))
    for name, make in (("lightning.qubit", lightning_qaoa), ("qiskit Statevector", qiskit_qaoa),
                       ("cirq.Simulator", cirq_qaoa)):
        cost, probabilities = make(n)
        agree(np.allclose(probabilities(params), exact, atol=1e-9), f"{name} QAOA state, ring of {n}, p = {layers}")
        agree(abs(cost(params) - float(exact @ cut_costs(n))) < 0.35 * math.sqrt(n),
              f"{name} sampled QAOA cost, ring of {n}")
        row[name] = per_call(lambda: cost(params))
    return row


# ---------------------------------------------------------------- VQE peers

def ising(n):
    return [(1.0, "".join("Z" if q in (i, (i + 1) % n) else "I" for q in range(n))) for i in range(n)] + \
           [(0.5, "".join("X" if q == i else "I" for q in range(n))) for i in range(n)]


def hea_gates(n, layers, params):
    out, k = [], 0
    for _ in range(layers):
        for q in range(n):
            out += [("RY", q, params[k]), ("RZ", q, params[k + 1])]
            k += 2
        out += [("CNOT", (q, q + 1), None) for q in range(n - 1)]
    return out


def lightning_vqe(n, layers, hamiltonian):
    device = qml.device("lightning.qubit", wires=n)
    ops = {"RY": qml.RY, "RZ": qml.RZ}
    observable = qml.Hamiltonian([c for c, _ in hamiltonian],
                                 [qml.pauli.string_to_pauli_word(s, wire_map={q: q for q in range(n)})
                                  for _, s in hamiltonian])

    @qml.qnode(device)
    def energy(params):
        for kind, q, angle in hea_gates(n, layers, params):
            if kind == "CNOT":
                qml.CNOT(wires=q)
            else:
                ops[kind](angle, wires=q)
        return qml.expval(observable)

    return lambda params: float(energy(params))


def qiskit_vqe(n, layers, hamiltonian):
    # qiskit labels put qubit 0 rightmost
    operator = SparsePauliOp.from_list([(s[::-1], c) for c, s in hamiltonian])

    def energy(params):
        qc = QuantumCircuit(n)
        for kind, q, angle in hea_gates(n, layers, params):
            if kind == "CNOT":
                qc.cx(*q)
            elif kind == "RY":
                qc.ry(angle, q)
            else:
                qc.rz(angle, q)
        return float(Statevector(qc).expectation_value(operator).real)

    return energy


def cirq_vqe(n, layers, hamiltonian):
    qubits = cirq.LineQubit.range(n)
    simulator = cirq.Simulator(dtype=np.complex128)
    paulis = {"X": cirq.X, "Y": cirq.Y, "Z": cirq.Z}
    observable = sum(cirq.PauliString({qubits[q]: paulis[ch] for q, ch in enumerate(s) if ch != "I"}, coefficient=c)
                     for c, s in hamiltonian)
    index = {q: i for i, q in enumerate(qubits)}

    def energy(params):
        ops = []
        for kind, q, angle in hea_gates(n, layers, params):
            if kind == "CNOT":
                ops.append(cirq.CNOT(qubits[q[0]], qubits[q[1]]))
            else:
                ops.append((cirq.ry if kind == "RY" else cirq.rz)(angle)(qubits[q]))
        state = simulator.simulate(cirq.Circuit(ops), qubit_order=qubits).final_state_vector
        return float(observable.expectation_from_state_vector(state, index).real)

    return energy


def vqe_rows(n, layers=2):
    hamiltonian = ising(n)
    factory = create_hardware_efficient_ansatz(n, layers)
    v = VQE(hamiltonian, factory)
    params = np.random.default_rng(n).uniform(0, 2 * np.pi, 2 * n * layers)
    ours = v._compute_expectation(params)
    row = {"case": f"VQE `_compute_expectation`, {n} qubits, {2 * n} terms, {2 * n * layers} angles"}
    row["korvid"] = per_call(lambda: v._compute_expectation(params))
    for name, make in (("lightning.qubit", lightning_vqe), ("qiskit Statevector", qiskit_vqe),
                       ("cirq.Simulator", cirq_vqe)):
        energy = make(n, layers, hamiltonian)
        agree(abs(energy(params) - ours) < 1e-8, f"{name} VQE energy on {n} qubits")
        row[name] = per_call(lambda: energy(params))
    return row


# ---------------------------------------------------------------- full runs: the minimiser's share

class TimedQAOA(QAOA):
    spent = 0.0

    def _compute_cost(self, parameters, backend=None, n_shots=1000):
        start = time.perf_counter()
        try:
            return super()._compute_cost(parameters, backend, n_shots)
        finally:
            self.spent += time.perf_counter() - start


class TimedVQE(VQE):
    spent = 0.0

    def _compute_expectation(self, parameters, backend=None):
        start = time.perf_counter()
        try:
            return super()._compute_expectation(parameters, backend)
        finally:
            self.spent += time.perf_counter() - start


def full_run(solver, run):
    np.random.seed(5)
    start = time.perf_counter()
    result = run()
    total = time.perf_counter() - start
    return {"total": total, "objective": solver.spent, "evaluations": result.n_iterations}


def run_rows(qaoa_sizes, vqe_sizes, max_iterations):
    rows = []
    for n, layers in qaoa_sizes:
        q = TimedQAOA(create_maxcut_hamiltonian(ring(n)), n_layers=layers, max_iterations=max_iterations)
        rows.append({"case": f"QAOA run, ring of {n}, p = {layers}, COBYLA", **full_run(q, lambda: q.run(n_shots=SHOTS))})
    for n in vqe_sizes:
        v = TimedVQE(ising(n), create_hardware_efficient_ansatz(n, 2), max_iterations=max_iterations)
        rows.append({"case": f"VQE run, {n} qubits, 2 layers, COBYLA", **full_run(v, lambda: v.run())})
    return rows


PEERS = ("lightning.qubit", "qiskit Statevector", "cirq.Simulator")


def main():
    cost_rows = [qaoa_cost_rows(n, p) for n in sizes([8, 12, 16, 20]) for p in sizes([1, 2, 3, 4])]
    energy_rows = [vqe_rows(n) for n in sizes([6, 8, 12, 16])]
    max_iterations = 30 if quick() else 100
    runs = run_rows([(n, p) for n in sizes([8, 12, 16, 20]) for p in sizes([1, 4])], sizes([6, 10, 16]), max_iterations)
    lines = table_header("objective, per call", "korvid", *PEERS, "fastest peer ÷ korvid")
    for r in cost_rows + energy_rows:
        peers = [r[p] for p in PEERS]
        lines.append(table_row(r["case"], fmt(r["korvid"]), *(fmt(t) for t in peers),
                               f"{min(peers) / r['korvid']:.1f}"))
    lines += ["", *table_header(f"full run (max_iterations {max_iterations})", "evaluations", "total", "objective",
                                "minimiser and the rest", "minimiser's share")]
    for r in runs:
        rest = r["total"] - r["objective"]
        lines.append(table_row(r["case"], r["evaluations"], fmt(r["total"]), fmt(r["objective"]), fmt(rest),
                               f"{rest / r['total']:.0%}"))
    publish("variational", {"objectives": cost_rows + energy_rows, "runs": runs}, lines)


if __name__ == "__main__":
    main()
