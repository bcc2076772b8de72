"""MockQuantumBackend, the backend manager's simulator on the native engine, against peer simulators on the
same circuits in one run.

Rows:
  small     1,000 random circuits (100 under --quick) of 4 qubits and 20 gates, 100 shots each: MockQuantumBackend.execute on
            UnifiedCircuits against qiskit_aer.AerSimulator.run and cirq.Simulator.run, each on its own
            circuit objects built beforehand, counts read back (the path of every Keras and PyTorch layer call).
  built     the same, with each simulator's circuit object built from the gate list inside the timing.
  qv20      the state vector of Qiskit's QuantumVolume(20) (seed 42; 10 qubits under --quick).
  qft22     the state vector of Qiskit's QFT(22) (12 qubits under --quick).

The two state-vector circuits are transpiled by Qiskit to the circuit model's gates (H, X, Y, Z, S, T, RX, RY, RZ,
CNOT, CZ, SWAP) once, and every simulator runs that same gate list: korvid as a UnifiedCircuit through
MockQuantumBackend.execute(circuit, shots=1).state_vector() (lowering, simulation and result record included),
and through its test probe (lowering and simulation alone) to show what the backend adds; qiskit-aer with
save_statevector on the statevector method; qsim through qsimcirq. korvid runs at its defaults (every thread
of its pool); each peer runs at the best of a few settings: Aer's thread count (all or one for the small
circuits, all or half the cores for the states) and qsim's thread count and max_fused_gate_size (2, 3, 4).
Every (row, simulator) pair runs in a fresh subprocess, so thread pools do not meet.

    python benchmarks/backend_manager_bench.py    # writes results/backend_manager.{json,md}
"""
import argparse
import json
import os
import pathlib
import sys
import time
import warnings

import numpy as np

from bench_worker import agree, best_of, quick, random_layouts, results_dir, run_json, sizes, table_header, table_row

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CORES = os.cpu_count() or 1
N_QUBITS, N_GATES, SHOTS = 4, 20, 100
N_CIRCUITS = sizes([1000], smallest=50)[0]
REPS = 1 if quick() else 3
WIDTHS = {"qv20": sizes([20], smallest=10)[0], "qft22": sizes([22], smallest=12)[0]}
BASIS = ["h", "x", "y", "z", "s", "t", "rx", "ry", "rz", "cx", "cz", "swap"]
NAMES = {"h": "H", "x": "X", "y": "Y", "z": "Z", "s": "S", "t": "T", "rx": "RX", "ry": "RY", "rz": "RZ",
         "cx": "CNOT", "cz": "CZ", "swap": "SWAP"}
ROTATIONS = {"RX", "RY", "RZ"}
ROWS = ["small", "built", "qv20", "qft22"]
ROW_PEERS = {
    "small": ["korvid", "qiskit-aer", "cirq"],
    "built": ["korvid", "qiskit-aer", "cirq"],
    "qv20": ["korvid", "korvid-probe", "qiskit-aer", "qsim"],
    "qft22": ["korvid", "korvid-probe", "qiskit-aer", "qsim"],
}
TITLES = {
    "small": f"{N_CIRCUITS:,} executions, {N_QUBITS} qubits, {N_GATES} gates, {SHOTS} shots (circuits prebuilt)",
    "built": "the same, each simulator's circuit built from the gate list per execution",
    "qv20": f"state vector of QuantumVolume({WIDTHS['qv20']})",
    "qft22": f"state vector of QFT({WIDTHS['qft22']})",
}

for sub in ("build/python", "build/tests"):
    if str(ROOT / sub) not in sys.path:
        sys.path.insert(0, str(ROOT / sub))


# ------------------------------------------------------------------ workloads
# A gate is (kind, qubits, angle or None); qubit q is bit q of the amplitude index everywhere.

def library_layout(row):
    """Qiskit's library circuit transpiled to the circuit model's gates, as a gate list."""
    from qiskit import QuantumCircuit, transpile
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        width = WIDTHS[row]
        if row == "qv20":
            from qiskit.circuit.library import QuantumVolume
            source = QuantumVolume(width, seed=42)
        else:
            from qiskit.circuit.library import QFTGate
            source = QuantumCircuit(width)
            source.append(QFTGate(width), range(width))
        qc = transpile(source, basis_gates=BASIS, optimization_level=1, seed_transpiler=1)
    gates = []
    for inst in qc.data:
        kind = NAMES[inst.operation.name]
        qubits = tuple(qc.find_bit(q).index for q in inst.qubits)
        angle = float(inst.operation.params[0]) if kind in ROTATIONS else None
        gates.append((kind, qubits, angle))
    return qc.num_qubits, gates


def layouts_file(row):
    """The gate list of a library row, made once per run and shared by every worker."""
    path = results_dir() / f"backend_manager_{row}.json"
    if not path.exists():
        n, gates = library_layout(row)
        path.write_text(json.dumps({"n": n, "gates": gates}))
    data = json.loads(path.read_text())
    return data["n"], [(k, tuple(q), a) for k, q, a in data["gates"]]


# ------------------------------------------------------------------ simulators

def unified(n, gates):
    from korvid.core import UnifiedCircuit
    c = UnifiedCircuit(n)
    add = c.add_gate
    for kind, qubits, angle in gates:
        add(kind, list(qubits), parameters=None if angle is None else {"angle": angle})
    return c


class Korvid:
    def __init__(self):
        from korvid.backends import create_default_backend_manager
        self.backend = create_default_backend_manager().get_backend("mock_ideal")

    build = staticmethod(unified)

    def counts(self, circuit):
        return self.backend.execute(circuit, shots=SHOTS).counts

    def state(self, circuit):
        return self.backend.execute(circuit, shots=1).state_vector()


class KorvidProbe(Korvid):
    """Lowering and simulation alone, through the engine's test probe."""

    def __init__(self):
        import lowering_probe
        self.final_state = lowering_probe.final_state

    def state(self, circuit):
        return self.final_state(circuit, threads=0)


class Aer:
    def __init__(self, threads=0):
        from qiskit import QuantumCircuit
        from qiskit_aer import AerSimulator
        self.QuantumCircuit = QuantumCircuit
        self.sampler = AerSimulator(max_parallel_threads=threads)
        self.sv = AerSimulator(method="statevector", max_parallel_threads=threads)

    def build(self, n, gates, measure=True):
        qc = self.QuantumCircuit(n)
        fixed = {"H": qc.h, "X": qc.x, "Y": qc.y, "Z": qc.z, "S": qc.s, "T": qc.t, "CNOT": qc.cx, "CZ": qc.cz,
                 "SWAP": qc.swap}
        rot = {"RX": qc.rx, "RY": qc.ry, "RZ": qc.rz}
        for kind, qubits, angle in gates:
            rot[kind](angle, *qubits) if kind in rot else fixed[kind](*qubits)
        if measure:
            qc.measure_all()
        else:
            qc.save_statevector()
        return qc

    def counts(self, qc):
        return self.sampler.run(qc, shots=SHOTS).result().get_counts()

    def state(self, qc):
        return np.asarray(self.sv.run(qc).result().get_statevector())


class Cirq:
    def __init__(self, qsim_fusion=None, threads=CORES):
        import cirq
        self.cirq = cirq
        self.sim = cirq.Simulator()
        if qsim_fusion:
            import qsimcirq
            self.sim = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=threads, max_fused_gate_size=qsim_fusion))

    def build(self, n, gates, measure=True):
        cirq = self.cirq
        qs = cirq.LineQubit.range(n)
        fixed = {"H": cirq.H, "X": cirq.X, "Y": cirq.Y, "Z": cirq.Z, "S": cirq.S, "T": cirq.T, "CNOT": cirq.CNOT,
                 "CZ": cirq.CZ, "SWAP": cirq.SWAP}
        rot = {"RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}
        ops = [(rot[k](a) if k in rot else fixed[k]).on(*[qs[q] for q in qubits]) for k, qubits, a in gates]
        if measure:
            ops.append(cirq.measure(*qs, key="m"))
        return cirq.Circuit(ops), qs

    def counts(self, built):
        circuit, _ = built
        rows = self.sim.run(circuit, repetitions=SHOTS).measurements["m"]
        return np.unique(rows, axis=0, return_counts=True)

    def state(self, built):
        circuit, qs = built
        # listing qubit n-1 first makes qubit 0 the low bit of the index
        return self.sim.simulate(circuit, qubit_order=qs[::-1]).final_state_vector


# ------------------------------------------------------------------ workers

def fidelity(a, b):
    return float(abs(np.vdot(a, b)) / (np.linalg.norm(a) * np.linalg.norm(b)))


def exact_probabilities(n, gates):
    import lowering_probe
    return np.abs(lowering_probe.final_state(unified(n, gates))) ** 2


def sampled_probabilities(peer, adapter, n, gates, shots=20000):
    """The peer's sampled distribution of one circuit, by amplitude index."""
    global SHOTS
    saved, SHOTS = SHOTS, shots
    try:
        built = adapter.build(n, gates)
        out = np.zeros(1 << n)
        if peer == "korvid":
            for key, c in adapter.counts(built).items():  # qubit 0 is the leftmost character
                out[int(key[::-1], 2)] += c
        elif peer == "qiskit-aer":
            for key, c in adapter.counts(built).items():  # Qiskit writes qubit 0 rightmost
                out[int(key, 2)] += c
        else:
            rows, counts = adapter.counts(built)
            for row, c in zip(rows, counts):
                out[sum(int(b) << q for q, b in enumerate(row))] += c
        return out / shots
    finally:
        SHOTS = saved


def worker(row, peer):
    warnings.simplefilter("ignore")
    if row in ("small", "built"):
        # Aer's default thread team costs milliseconds per run on a loaded machine: it gets its best of two
        adapters = {"korvid": {"": Korvid}, "cirq": {"": Cirq},
                    "qiskit-aer": {"max_parallel_threads=1": lambda: Aer(1), "max_parallel_threads=0 (all)": Aer}}
        layouts = random_layouts(N_CIRCUITS, N_QUBITS, N_GATES)

        def timed(make, layouts, reps):
            adapter = make()
            if row == "small":
                circuits = [adapter.build(N_QUBITS, g) for g in layouts]
                run = lambda: [adapter.counts(c) for c in circuits]
            else:
                run = lambda: [adapter.counts(adapter.build(N_QUBITS, g)) for g in layouts]
            run()  # warm-up
            return adapter, best_of(run, reps)[0]

        # the setting is chosen on the first 100 circuits, then timed on all of them (one setting when quick)
        choice = dict(sizes(list(adapters[peer].items())))
        label = next(iter(choice))
        if len(choice) > 1:
            label = min(choice, key=lambda k: timed(choice[k], layouts[:100], 1)[1])
        adapter, seconds = timed(choice[label], layouts, REPS)
        probe = layouts[0]
        check = float(np.abs(sampled_probabilities(peer, adapter, N_QUBITS, probe) -
                             exact_probabilities(N_QUBITS, probe)).max())
        return {"seconds": seconds, "per_call_us": seconds / N_CIRCUITS * 1e6, "check": check, "variant": label}

    n, gates = layouts_file(row)
    if peer in ("korvid", "korvid-probe"):
        adapter = Korvid() if peer == "korvid" else KorvidProbe()
        circuit = unified(n, gates)
        variants = {"": lambda: adapter.state(circuit)}
    elif peer == "qiskit-aer":
        variants = {}
        for threads in sizes((CORES, CORES // 2)):
            sim = Aer(threads)
            qc = sim.build(n, gates, measure=False)
            variants[f"max_parallel_threads={threads}"] = lambda sim=sim, qc=qc: sim.state(qc)
    else:
        variants = {}
        for threads in sizes((CORES, CORES // 2)):
            for fusion in sizes((2, 3, 4), smallest=3):
                sim = Cirq(qsim_fusion=fusion, threads=threads)
                built = sim.build(n, gates, measure=False)
                variants[f"cpu_threads={threads}, max_fused_gate_size={fusion}"] = \
                    lambda sim=sim, built=built: sim.state(built)
    timings, state = {}, None
    for label, fn in variants.items():
        fn()  # warm-up
        state = None
        timings[label], state = best_of(fn, REPS)
    label = min(timings, key=timings.get)
    state = np.asarray(state)
    import lowering_probe
    reference = lowering_probe.final_state(unified(n, gates), threads=0)
    return {"seconds": timings[label], "variant": label, "check": fidelity(state, reference), "gates": len(gates)}


def run_worker(row, peer, timeout=600):
    cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--worker", row, peer]
    return run_json(cmd, timeout)


# ------------------------------------------------------------------ report

def fmt_time(t):
    if t < 1e-3:
        return f"{t * 1e6:.0f} µs"
    return f"{t * 1e3:.1f} ms" if t < 1 else f"{t:.2f} s"


def markdown(results, meta):
    lines = [
        f"MockQuantumBackend against peers, {meta['cores']} cores, {meta['date']}. Best of 3 runs; (×k) is the "
        "peer's time over korvid's MockQuantumBackend (above 1: korvid is faster).",
        "",
        *table_header("workload", "korvid MockQuantumBackend", "korvid engine alone (probe)", "qiskit-aer", "cirq",
                      "qsim"),
    ]
    for row in ROWS:
        rs = results[row]
        ours = rs.get("korvid", {})
        cells = []
        for peer in ["korvid", "korvid-probe", "qiskit-aer", "cirq", "qsim"]:
            r = rs.get(peer)
            if r is None:
                cells.append("")
            elif "missing" in r:
                cells.append(f"not installed ({r['missing']})")
            elif "error" in r:
                cells.append(f"failed: {r['error']}")
            else:
                text = fmt_time(r["seconds"])
                if "per_call_us" in r:
                    text += f" ({r['per_call_us']:.0f} µs/call)"
                if peer != "korvid" and "seconds" in ours:
                    text += f" (×{r['seconds'] / ours['seconds']:.1f})"
                cells.append(text)
        title = TITLES[row]
        if "gates" in ours:
            title += f", {ours['gates']} gates"
        lines.append(table_row(title, *cells))
    checks = "; ".join(f"{row}: " + ", ".join(f"{p} {r['check']:.3g}" for p, r in results[row].items()
                                              if "check" in r) for row in ROWS)
    settings = "; ".join(f"{row} {p}: {r['variant']}" for row in ROWS for p, r in results[row].items()
                         if r.get("variant"))
    lines += [
        "",
        "Agreement: small/built rows, the largest difference between each simulator's sampled distribution "
        "(20,000 shots) and the exact one; state rows, the fidelity with the engine's state. " + checks + ".",
        "Peers run at the best of a few settings each (korvid at its defaults, every thread of its pool): " +
        settings + ". qsim runs in complex64 (its only precision), qiskit-aer and korvid in complex128.",
    ]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smallest sizes only, with the agreement checks")
    ap.add_argument("--worker", nargs=2, metavar=("ROW", "PEER"))
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(*args.worker)))
        return 0
    for row in ("qv20", "qft22"):  # one gate list for every worker of the run
        path = results_dir() / f"backend_manager_{row}.json"
        if path.exists():
            path.unlink()
        layouts_file(row)
    results = {}
    for row in ROWS:
        results[row] = {}
        for peer in ROW_PEERS[row]:
            t0 = time.perf_counter()
            results[row][peer] = run_worker(row, peer)
            print(f"{row:6s} {peer:13s} {time.perf_counter() - t0:6.1f} s wall  {results[row][peer]}", flush=True)
    meta = dict(cores=CORES, date=time.strftime("%Y-%m-%d"))
    out = results_dir()
    (out / "backend_manager.json").write_text(json.dumps(dict(meta=meta, results=results), indent=2))
    md = markdown(results, meta)
    (out / "backend_manager.md").write_text(md)
    print(md)
    for row in ROWS:
        for peer, r in results[row].items():
            agree("error" not in r, f"{row} {peer}: {r.get('error')}")
            if "check" not in r:
                continue
            if row in ("small", "built"):
                agree(r["check"] < 0.02, f"{row} {peer}: sampled distribution off by {r['check']:.3g}")
            else:
                agree(r["check"] > 1 - 1e-4, f"{row} {peer}: state fidelity {r['check']:.6g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
