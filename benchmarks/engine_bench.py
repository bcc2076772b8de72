"""The state-vector engine against peer simulators, on the same circuits in one run.

Rows:
  small       100 random circuits of 4-12 qubits, ~100 gates each, end to end:
              building each simulator's own circuit object, running it and
              reading the state back as a numpy array.
  layered     one layered random circuit (24 qubits, 20 layers) on complex128
              amplitudes, plus the peak RSS of each simulator's process and the
              memory-bandwidth bound of the engine's fused passes (from numpy
              copies timed just before and after the engine's run).
  layered64   the same circuit on complex64 amplitudes, for the simulators
              that have them (qsim has nothing else).
  expectation a 10-term Pauli sum on a 20-qubit state already held by the
              simulator.
  unitary     the unitary of a 10-qubit circuit of 200 gates.

Every (row, simulator) pair runs in a fresh subprocess, so imports, thread
pools and peak memory do not leak between peers (under --quick, one subprocess
per simulator runs all its rows, so each library is imported once); a peer that is not installed
or fails is reported in the table instead of stopping the run. Each peer's
result is checked against the engine's (state fidelity, value or unitary).

    python benchmarks/engine_bench.py            # writes results/engine.{json,md}
    python benchmarks/engine_bench.py --quick    # smaller sizes, for a smoke run (results/quick/)
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import resource
import sys
import time

import numpy as np

from bench_worker import agree, best_of, quick, results_dir, run_json, sizes, table_header, table_row

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CORES = os.cpu_count() or 1
# quick runs are too small for a thread team to pay off on a busy machine
PEER_THREADS = 1 if quick() else CORES

PEERS = ["korvid", "lightning.qubit", "qsim", "qiskit-aer", "qulacs"]
ROWS = ["small", "layered", "layered64", "expectation", "unitary"]
LAYERED = {"layered": "complex128", "layered64": "complex64"}  # row -> amplitude type
ROW_TITLES = {
    "small": "100 circuits, 4-12 qubits, ~100 gates, end to end",
    "layered": "layered random circuit, {layered_n} qubits, {layers} layers, complex128",
    "layered64": "layered random circuit, {layered_n} qubits, {layers} layers, complex64",
    "expectation": "10-term Pauli sum on a {expect_n}-qubit state",
    "unitary": "unitary of a {unitary_n}-qubit, 200-gate circuit (* column by column: no unitary API)",
}
SIZES = {
    "full": dict(small_n=(4, 6, 8, 10, 12), small_count=20, small_gates=100, layered_n=24, layers=20,
                 expect_n=20, unitary_n=10),
    "quick": dict(small_n=(4, 8), small_count=5, small_gates=100, layered_n=16, layers=8,
                  expect_n=14, unitary_n=6),
}

ONE_QUBIT = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ"]
TWO_QUBIT = ["CNOT", "CZ", "SWAP"]
ROTATIONS = {"RX", "RY", "RZ"}


def import_engine():
    try:
        import engine_probe
    except ImportError:
        sys.path.insert(0, str(ROOT / "build" / "tests"))
        import engine_probe
    return engine_probe


# ------------------------------------------------------------------ workloads
# A gate is (name, qubits, angle or None), qubits in the engine's order
# (qubit q is bit q of the amplitude index).

def random_circuit(rng, n, gates):
    out = []
    for _ in range(gates):
        if n > 1 and rng.random() < 0.3:
            out.append((TWO_QUBIT[rng.integers(3)], [int(q) for q in rng.choice(n, 2, replace=False)], None))
        else:
            name = ONE_QUBIT[rng.integers(len(ONE_QUBIT))]
            out.append((name, [int(rng.integers(n))], float(rng.uniform(-np.pi, np.pi)) if name in ROTATIONS else None))
    return out


def layered_circuit(rng, n, layers):
    """Random rotations on every qubit, then a brick of CZ/CNOT, per layer."""
    out = []
    for layer in range(layers):
        for q in range(n):
            out.append((["RX", "RY", "RZ"][rng.integers(3)], [q], float(rng.uniform(-np.pi, np.pi))))
        for q in range(layer % 2, n - 1, 2):
            out.append((["CZ", "CNOT"][rng.integers(2)], [q, q + 1], None))
    return out


def workloads(size):
    s = SIZES[size]
    rng = np.random.default_rng(1234)
    small = [(n, random_circuit(rng, n, s["small_gates"])) for n in s["small_n"] for _ in range(s["small_count"])]
    layered = (s["layered_n"], layered_circuit(rng, s["layered_n"], s["layers"]))
    prep = (s["expect_n"], layered_circuit(rng, s["expect_n"], 4))
    letters = np.array(list("IXYZ"))
    terms = []
    for _ in range(10):
        word = np.full(s["expect_n"], "I")
        support = rng.choice(s["expect_n"], 4, replace=False)
        word[support] = rng.choice(letters[1:], 4)
        terms.append((float(rng.normal()), "".join(word)))
    unitary = (s["unitary_n"], random_circuit(rng, s["unitary_n"], 200))
    return dict(small=small, layered=layered, prep=prep, terms=terms, unitary=unitary)


# ------------------------------------------------------------------ adapters

class Korvid:
    """The engine through its test probe: a circuit read in one call from the
    gate list itself, natively, as the lowering reads a circuit model's gates."""

    name = "korvid"
    precisions = ("complex128", "complex64")

    def __init__(self):
        self.ep = import_engine()
        self.single = False

    def circuit(self, n, gates):
        return self.ep.Circuit.from_gates(n, gates)

    def state(self, n, gates):
        if self.single:
            return self.ep.simulate_float32(self.circuit(n, gates), threads=0)
        return self.ep.simulate(self.circuit(n, gates), threads=0)

    def expectation_setup(self, state, terms):
        return lambda: self.ep.expectation(state, terms, threads=0)

    def unitary(self, n, gates):
        return self.ep.unitary(self.circuit(n, gates), threads=0)


class Lightning:
    name = "lightning.qubit"
    precisions = ("complex128", "complex64")

    def __init__(self):
        import pennylane as qml
        self.qml = qml
        self.devices = {}
        self.single = False

    def device(self, n):
        if n not in self.devices:
            dtype = np.complex64 if self.single else np.complex128
            self.devices[n] = self.qml.device("lightning.qubit", wires=n, c_dtype=dtype)
        return self.devices[n]

    def ops(self, n, gates):
        qml = self.qml
        table = {"H": qml.Hadamard, "X": qml.PauliX, "Y": qml.PauliY, "Z": qml.PauliZ, "S": qml.S, "T": qml.T,
                 "CNOT": qml.CNOT, "CZ": qml.CZ, "SWAP": qml.SWAP}
        rot = {"RX": qml.RX, "RY": qml.RY, "RZ": qml.RZ}
        out = []
        for g, qs, angle in gates:
            wires = [n - 1 - q for q in qs]  # wire 0 is the most significant bit
            out.append(rot[g](angle, wires=wires) if g in rot else table[g](wires=wires))
        return out

    def state(self, n, gates):
        qml = self.qml
        tape = qml.tape.QuantumScript(self.ops(n, gates), [qml.state()])
        return np.asarray(qml.execute([tape], self.device(n))[0])

    def expectation_setup(self, state, terms):
        qml = self.qml
        from pennylane_lightning.lightning_qubit._measurements import LightningMeasurements
        from pennylane_lightning.lightning_qubit._state_vector import LightningStateVector
        n = int(np.log2(state.size))
        sv = LightningStateVector(n)
        sv.apply_operations([qml.StatePrep(state, wires=range(n))])
        paulis = {"X": qml.PauliX, "Y": qml.PauliY, "Z": qml.PauliZ}
        obs = []
        for _, word in terms:
            factors = [paulis[p](n - 1 - q) for q, p in enumerate(word) if p != "I"]
            obs.append(qml.prod(*factors) if len(factors) > 1 else factors[0])
        h = qml.Hamiltonian([c for c, _ in terms], obs)
        measurements = LightningMeasurements(sv)
        mp = qml.expval(h)
        return lambda: float(measurements.expval(mp))

    def unitary(self, n, gates):
        # No unitary API: run every basis state as one batch of tapes.
        qml = self.qml
        ops = self.ops(n, gates)
        tapes = [qml.tape.QuantumScript([qml.BasisState(np.array([int(b) for b in np.binary_repr(j, n)]),
                                                        wires=range(n))] + ops, [qml.state()])
                 for j in range(1 << n)]
        return np.stack([np.asarray(col) for col in qml.execute(tapes, self.device(n))], axis=1)


class Qsim:
    name = "qsim"
    precisions = ("complex64",)

    def __init__(self, fused=3):
        import cirq
        import qsimcirq
        self.cirq, self.qsimcirq = cirq, qsimcirq
        self.set_fusion(fused)

    def set_fusion(self, fused):
        options = self.qsimcirq.QSimOptions(cpu_threads=PEER_THREADS, max_fused_gate_size=fused)
        self.sim = self.qsimcirq.QSimSimulator(options)

    def circuit(self, n, gates):
        cirq = self.cirq
        qs = cirq.LineQubit.range(n)
        fixed = {"H": cirq.H, "X": cirq.X, "Y": cirq.Y, "Z": cirq.Z, "S": cirq.S, "T": cirq.T,
                 "CNOT": cirq.CNOT, "CZ": cirq.CZ, "SWAP": cirq.SWAP}
        rot = {"RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}
        ops = [(rot[g](angle) if g in rot else fixed[g]).on(*[qs[q] for q in qubits]) for g, qubits, angle in gates]
        return cirq.Circuit(ops), qs[::-1]  # listing qubit n-1 first makes qubit 0 the low bit

    def state(self, n, gates):
        circuit, order = self.circuit(n, gates)
        return self.sim.simulate(circuit, qubit_order=order).final_state_vector

    def expectation_setup(self, state, terms):
        cirq = self.cirq
        n = int(np.log2(state.size))
        qs = cirq.LineQubit.range(n)
        paulis = {"X": cirq.X, "Y": cirq.Y, "Z": cirq.Z}
        psum = sum(cirq.PauliString({qs[q]: paulis[p] for q, p in enumerate(word) if p != "I"}, coefficient=c)
                   for c, word in terms)
        empty = cirq.Circuit(cirq.I.on_each(qs))
        initial = state.astype(np.complex64)
        return lambda: float(self.sim.simulate_expectation_values(
            empty, observables=[psum], qubit_order=qs[::-1], initial_state=initial)[0].real)

    def unitary(self, n, gates):
        # No unitary API: one run per basis state (an integer initial state
        # is read in qubit_order, which makes it our little-endian index).
        circuit, order = self.circuit(n, gates)
        return np.stack([self.sim.simulate(circuit, qubit_order=order, initial_state=j).final_state_vector
                         for j in range(1 << n)], axis=1)


class Aer:
    name = "qiskit-aer"
    precisions = ("complex128", "complex64")

    def __init__(self):
        from qiskit import QuantumCircuit
        from qiskit_aer import AerSimulator
        self.QuantumCircuit = QuantumCircuit
        self.AerSimulator = AerSimulator
        self.sv = AerSimulator(method="statevector")
        # Its default fusion returned a wrong unitary for the 10-qubit row
        # (against qiskit.quantum_info.Operator); without fusion it is right.
        self.uni = AerSimulator(method="unitary", fusion_enable=False)

    def circuit(self, n, gates):
        qc = self.QuantumCircuit(n)
        fixed = {"H": qc.h, "X": qc.x, "Y": qc.y, "Z": qc.z, "S": qc.s, "T": qc.t, "CNOT": qc.cx, "CZ": qc.cz,
                 "SWAP": qc.swap}
        rot = {"RX": qc.rx, "RY": qc.ry, "RZ": qc.rz}
        for g, qs, angle in gates:
            rot[g](angle, *qs) if g in rot else fixed[g](*qs)
        return qc

    @property
    def single(self):
        return self.sv.options.precision == "single"

    @single.setter
    def single(self, on):
        self.sv = self.AerSimulator(method="statevector", precision="single" if on else "double")

    def state(self, n, gates):
        qc = self.circuit(n, gates)
        qc.save_statevector()
        return np.asarray(self.sv.run(qc).result().get_statevector())

    def expectation_setup(self, state, terms):
        from qiskit.quantum_info import SparsePauliOp
        n = int(np.log2(state.size))
        op = SparsePauliOp.from_sparse_list(
            [("".join(p for p in word if p != "I"), [q for q, p in enumerate(word) if p != "I"], c)
             for c, word in terms], num_qubits=n)
        qc = self.QuantumCircuit(n)
        qc.set_statevector(state)
        qc.save_expectation_value(op, list(range(n)))
        return lambda: float(self.sv.run(qc).result().data()["expectation_value"])

    def unitary(self, n, gates):
        qc = self.circuit(n, gates)
        qc.save_unitary()
        return np.asarray(self.uni.run(qc).result().get_unitary())


class Qulacs:
    name = "qulacs"
    precisions = ("complex128",)  # complex64 only in GPU builds

    def __init__(self):
        import qulacs
        from qulacs.circuit import QuantumCircuitOptimizer
        self.qulacs, self.optimizer = qulacs, QuantumCircuitOptimizer()
        self.fuse = False

    def circuit(self, n, gates):
        c = self.qulacs.QuantumCircuit(n)
        add = {"H": c.add_H_gate, "X": c.add_X_gate, "Y": c.add_Y_gate, "Z": c.add_Z_gate, "S": c.add_S_gate,
               "T": c.add_T_gate, "CNOT": c.add_CNOT_gate, "CZ": c.add_CZ_gate, "SWAP": c.add_SWAP_gate,
               # qulacs rotates by exp(+i angle P/2): negate to match exp(-i angle P/2).
               "RX": lambda q, a: c.add_RX_gate(q, -a), "RY": lambda q, a: c.add_RY_gate(q, -a),
               "RZ": lambda q, a: c.add_RZ_gate(q, -a)}
        for g, qs, angle in gates:
            add[g](*qs, angle) if g in ROTATIONS else add[g](*qs)
        return c

    def state(self, n, gates):
        c = self.circuit(n, gates)
        if self.fuse:
            self.optimizer.optimize_light(c)
        st = self.qulacs.QuantumState(n)
        c.update_quantum_state(st)
        return st.get_vector()

    def expectation_setup(self, state, terms):
        n = int(np.log2(state.size))
        st = self.qulacs.QuantumState(n)
        st.load(state)
        obs = self.qulacs.Observable(n)
        for c, word in terms:
            obs.add_operator(c, " ".join(f"{p} {q}" for q, p in enumerate(word) if p != "I"))
        return lambda: float(obs.get_expectation_value(st).real)

    def unitary(self, n, gates):
        # merge_all into one dense gate takes minutes at 10 qubits: run the
        # circuit on every basis state instead.
        c = self.circuit(n, gates)
        st = self.qulacs.QuantumState(n)
        cols = []
        for j in range(1 << n):
            st.set_computational_basis(j)
            c.update_quantum_state(st)
            cols.append(st.get_vector())
        return np.stack(cols, axis=1)


ADAPTERS = {"korvid": Korvid, "lightning.qubit": Lightning, "qsim": Qsim, "qiskit-aer": Aer, "qulacs": Qulacs}
# Peers without a unitary API build it column by column from basis states.
COLUMNWISE_UNITARY = {"lightning.qubit", "qsim", "qulacs"}


# ------------------------------------------------------------------ workers

def fidelity(a, b):
    return abs(np.vdot(a, b)) / (np.linalg.norm(a) * np.linalg.norm(b))


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def worker(row, peer, size):
    w = workloads(size)
    adapter = ADAPTERS[peer]()
    ep = import_engine()
    ours = Korvid()
    result = {}
    if row == "small":
        run_all = lambda: [adapter.state(n, g) for n, g in w["small"]]
        run_all()  # warm-up: imports, JIT-like caches, device creation
        result["seconds"], states = best_of(run_all, 3)
        result["check"] = min(fidelity(s, ours.state(n, g)) for s, (n, g) in zip(states[:10], w["small"]))
    elif row in LAYERED:
        precision = LAYERED[row]
        if precision not in adapter.precisions:
            return {"unsupported": f"{adapter.precisions[0]} only"}
        if precision == "complex64":
            adapter.single = True
        n, gates = w["layered"]
        base = rss_mb()
        variants = {"qsim": [("max_fused_gate_size=%d" % f, lambda f=f: adapter.set_fusion(f))
                             for f in sizes((2, 3, 4), smallest=3)],
                    "qulacs": [("optimize_light", lambda: setattr(adapter, "fuse", True))]}.get(peer, [("", None)])
        timings = {}
        state = None
        for label, setup in variants:
            if setup:
                setup()
            state = None
            t, state = best_of(lambda: adapter.state(n, gates), 1)
            if t < 5:
                # Short runs are the ones a busy machine distorts most: more of them.
                state = None
                t2, state = best_of(lambda: adapter.state(n, gates), 2 if t >= 1 else 6)
                t = min(t, t2)
            timings[label] = t
        label = min(timings, key=timings.get)
        result.update(seconds=timings[label], variant=label, variants=timings)
        result["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        result["rss_before_mb"] = base
        state = np.asarray(state)
        del adapter
        result["check"] = fidelity(state, ours.state(n, gates))
        if peer == "korvid":
            circuit = ours.circuit(n, gates)
            result["fused_passes"] = len(ep.fused_blocks(circuit, 0))
            result["memory_sweeps"] = ep.memory_sweeps(circuit, 0)
    elif row == "expectation":
        n, prep = w["prep"]
        state = ours.state(n, prep)
        fn = adapter.expectation_setup(state, w["terms"])
        fn()
        result["seconds"], value = best_of(fn, 20)
        result["check"] = abs(value - ep.expectation(state, w["terms"]))
    elif row == "unitary":
        n, gates = w["unitary"]
        adapter.unitary(n, gates)
        result["seconds"], u = best_of(lambda: adapter.unitary(n, gates), 3)
        ref = ours.unitary(n, gates)
        result["check"] = abs(np.vdot(ref, u)) / ref.shape[0]
        result["columnwise"] = peer in COLUMNWISE_UNITARY
    return result


def copy_bandwidth(n):
    """Bytes per second of a large numpy copy (read + write), on one thread and
    on every core (slices copied in parallel; numpy releases the GIL)."""
    a = np.ones(1 << n, dtype=complex)
    b = np.zeros_like(a)
    np.copyto(b, a)
    single = min(best_of(lambda: np.copyto(b, a), 5)[0] for _ in range(1))
    chunks = np.array_split(np.arange(a.size), CORES)
    with concurrent.futures.ThreadPoolExecutor(CORES) as pool:
        def parallel():
            list(pool.map(lambda c: np.copyto(b[c[0]:c[-1] + 1], a[c[0]:c[-1] + 1]), chunks))
        parallel()
        multi = best_of(parallel, 5)[0]
    return 2 * a.nbytes / single, 2 * a.nbytes / multi


# ------------------------------------------------------------------ driver

def run_worker(rows, peer, size, timeout):
    """{row: result} of one subprocess running the peer's rows; a failed one gives its failure for each."""
    cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--worker", ",".join(rows), peer, "--size", size]
    out = run_json(cmd, timeout)
    return out if set(out) == set(rows) else {row: out for row in rows}


def fmt_time(t):
    return f"{t * 1e3:.2f} ms" if t < 1 else f"{t:.2f} s"


def cell(r, ours):
    if "unsupported" in r:
        return r["unsupported"]
    if "missing" in r:
        return f"not installed ({r['missing']})"
    if "error" in r:
        return f"failed: {r['error']}"
    text = fmt_time(r["seconds"]) + ("*" if r.get("columnwise") else "")
    if ours and "seconds" in ours and r is not ours:
        text += f" (×{r['seconds'] / ours['seconds']:.1f})"
    return text


def precision_table(results, meta):
    """The layered rows side by side: each simulator's time per amplitude type,
    then korvid against the bandwidth bound and against qsim."""
    sizes = SIZES[meta["size"]]
    bw = meta["bandwidth"]
    lines = ["", *table_header(f"layered, {sizes['layered_n']} qubits, {sizes['layers']} layers", *LAYERED.values())]
    for p in PEERS:
        lines.append(table_row(p, *(cell(results[row][p], results[row]["korvid"]) for row in LAYERED)))
    bounds, over_bound, over_qsim = [], [], []
    for row in LAYERED:
        ours, qsim = results[row]["korvid"], results[row]["qsim"]
        bound = bw["rows"][row]["bytes"] / bw["rows"][row]["multi"]
        bounds.append(fmt_time(bound))
        over_bound.append(f"{ours['seconds'] / bound:.2f}" if "seconds" in ours else "n/a")
        over_qsim.append(f"{ours['seconds'] / qsim['seconds']:.2f}" if "seconds" in ours and "seconds" in qsim
                         else "–")
    lines.append(table_row(f"{meta['cores']}-thread bandwidth bound of korvid's sweeps", *bounds))
    lines.append(table_row("korvid ÷ bound", *over_bound))
    lines.append(table_row("korvid ÷ qsim", *over_qsim))
    return lines


def markdown(results, meta):
    sizes = SIZES[meta["size"]]
    lines = [
        f"Engine benchmark ({meta['size']} sizes), {meta['cores']} cores, {meta['date']}. "
        "Times are the best of several runs (layered rows: 3, or 7 for runs under a second); (×k) is the peer's "
        "time over korvid's (above 1: korvid is faster).",
        "",
        *table_header("workload", *PEERS, "korvid ÷ fastest peer"),
    ]
    for row in ROWS:
        rs = results[row]
        ours = rs["korvid"]
        peers = [rs[p]["seconds"] for p in PEERS[1:] if "seconds" in rs[p]]
        best = f"{ours['seconds'] / min(peers):.2f}" if peers and "seconds" in ours else "n/a"
        title = ROW_TITLES[row].format(**sizes)
        lines.append(table_row(title, *(cell(rs[p], ours) for p in PEERS), best))
    lines += precision_table(results, meta)
    lines += ["", *table_header("layered rows", *PEERS)]
    for row, precision in LAYERED.items():
        lay = results[row]
        lines.append(table_row(f"{precision}: peak RSS (MB)", *(
            f"{lay[p]['peak_rss_mb']:.0f} (+{lay[p]['peak_rss_mb'] - lay[p]['rss_before_mb']:.0f} over imports)"
            if "peak_rss_mb" in lay[p] else "–" for p in PEERS)))
        lines.append(table_row(f"{precision}: setting used", *(
            lay[p].get("variant", "") or "default" if "seconds" in lay[p] else "–" for p in PEERS)))
    bw = meta["bandwidth"]
    bounds = []
    for row, precision in LAYERED.items():
        b, ours = bw["rows"][row], results[row]["korvid"]
        if "seconds" not in ours:
            continue
        bound = b["bytes"] / b["multi"]
        text = (f"{precision}: numpy copies at {b['single'] / 1e9:.1f} GB/s on one thread, {b['multi'] / 1e9:.1f} GB/s "
                f"on {meta['cores']} threads; {b['passes']} blocks in {b['sweeps']} sweeps over the "
                f"{b['state_mb']:.0f} MB state touch {b['bytes'] / 1e9:.1f} GB, so the bound is "
                f"{fmt_time(b['bytes'] / b['single'])} (one thread) / {fmt_time(bound)} ({meta['cores']} threads); "
                f"korvid took {fmt_time(ours['seconds'])}, {ours['seconds'] / bound:.2f}× the "
                f"{meta['cores']}-thread bound")
        qsim = results[row].get("qsim", {})
        if "seconds" in qsim:
            text += f", {ours['seconds'] / qsim['seconds']:.2f}× qsim's time"
        bounds.append(text + ".")
    if bounds:
        lines += [
            "",
            "Memory-bandwidth bound of the layered rows: korvid fuses the circuit into blocks and applies them in "
            "sweeps through memory (runs of blocks below qubit 16 go chunk by chunk through the cache); each sweep "
            "reads and writes the state once (+1 write to set it). The bandwidth is that of a large numpy copy "
            "(read + write), timed just before and just after korvid's run of the row, the better of the two. "
            + " ".join(bounds),
        ]
    lines += [
        "",
        "How each simulator ran: korvid through its test probe on all threads (circuits filled from op arrays "
        "in one call), complex64 through the same engine instantiated for float; lightning.qubit through "
        "qml.execute (c_dtype complex64 on the complex64 row), its expectation through LightningMeasurements on "
        "a LightningStateVector; qsim with cpu_threads = cores and complex64 amplitudes (its only precision, so "
        "it runs on the complex64 row only), max_fused_gate_size 3 except where the layered rows name the best "
        "of 2/3/4; qiskit-aer defaults (precision single on the complex64 row), but fusion off for unitaries "
        "(its default fusion returned a wrong 10-qubit unitary, checked against qiskit.quantum_info.Operator); "
        "qulacs defaults (complex128 only on the CPU), with its optimize_light fusion on the layered row.",
    ]
    checks = {row: {p: results[row][p].get("check") for p in PEERS if "check" in results[row][p]} for row in ROWS}
    lines += ["", "Agreement with korvid's complex128 results (state fidelity, |value difference| for expectations, "
                  "|<U_korvid, U_peer>|/dim for unitaries): " +
              "; ".join(f"{row}: " + ", ".join(f"{p} {v:.6g}" for p, v in c.items()) for row, c in checks.items())]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", nargs=2, metavar=("ROW", "PEER"))
    ap.add_argument("--size", default="full", choices=sorted(SIZES))
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    if args.worker:
        row, peer = args.worker
        if row == "copy":
            out = copy_bandwidth(SIZES[args.size]["layered_n"])
        else:
            out = {r: worker(r, peer, args.size) for r in row.split(",")}
        print(json.dumps(out))
        return 0
    size = "quick" if quick() else args.size
    n = SIZES[size]["layered_n"]
    results, rows = {row: {} for row in ROWS}, {}
    for group in ([ROWS] if quick() else [[row] for row in ROWS]):
        for peer in PEERS:
            # The bound of a layered row comes from copies timed just before and
            # just after korvid's run of it (the better of the two), so a
            # machine busy with other work skews both sides alike. They run in
            # a process of their own: a worker started by a large driver would
            # report the driver's size as its peak RSS.
            bound_rows = [row for row in group if row in LAYERED and peer == "korvid"]
            copies = [run_worker(["copy"], "numpy", size, timeout=300)["copy"]] if bound_rows else []
            t0 = time.perf_counter()
            out = run_worker(group, peer, size, timeout=300)
            for row in group:
                results[row][peer] = out[row]
                print(f"{row:12s} {peer:16s} {time.perf_counter() - t0:6.1f} s wall  {out[row]}", flush=True)
            if bound_rows:
                copies.append(run_worker(["copy"], "numpy", size, timeout=300)["copy"])
            for row in bound_rows:
                lay = results[row][peer]
                passes, sweeps = lay.get("fused_passes", 0), lay.get("memory_sweeps", 0)
                state_bytes = (16 if LAYERED[row] == "complex128" else 8) * (1 << n)
                rows[row] = dict(single=max(c[0] for c in copies), multi=max(c[1] for c in copies),
                                 passes=passes, sweeps=sweeps, state_mb=state_bytes / 2**20,
                                 bytes=(2 * sweeps + 1) * state_bytes)
    meta = dict(size=size, cores=CORES, date=time.strftime("%Y-%m-%d"), bandwidth=dict(rows=rows))
    out = results_dir()
    (out / "engine.json").write_text(json.dumps(dict(meta=meta, results=results), indent=2))
    md = markdown(results, meta)
    (out / "engine.md").write_text(md)
    print(md)
    for row in ROWS:
        for peer, r in results[row].items():
            agree("error" not in r, f"{row} {peer}: {r.get('error')}")
            if "check" in r:
                off = r["check"] if row == "expectation" else 1 - r["check"]
                agree(off < 1e-4, f"{row} {peer}: off korvid's result by {off:.3g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
