"""Local simulator backends: 1,000 small executions (4 qubits, 20 gates, 1,000 shots)
through LightningBackend.execute and QsimBackend.execute, against the same circuits
through a plain PennyLane QNode on lightning.qubit and plain qsimcirq. Both plain
runners count their samples with numpy's unique over rows (PennyLane's own
qml.counts() costs several times more), so the difference is what the backends add.

Run: PYTHONPATH=build/python .venv/bin/python benchmarks/simulators_bench.py
"""
import json
import platform
import warnings

import cirq
import numpy as np
import pennylane as qml
import qsimcirq

from korvid.backends.hallowen import QsimBackend
from korvid.backends.ostrakel import LightningBackend
from bench_worker import agree, best_of, random_layouts, results_dir, sizes, table_header, table_row
from korvid.core.ambrelith import UnifiedCircuit

N_QUBITS, N_GATES, SHOTS = 4, 20, 1000
N_CIRCUITS = sizes([1000], smallest=50)[0]


def to_unified(gates):
    c = UnifiedCircuit(N_QUBITS)
    for kind, qubits, angle in gates:
        c.add_gate(kind, list(qubits), parameters=None if angle is None else {"angle": angle})
    return c


PL_OPS = {"H": qml.Hadamard, "X": qml.PauliX, "RX": qml.RX, "RY": qml.RY, "RZ": qml.RZ, "CNOT": qml.CNOT, "CZ": qml.CZ}
CIRQ_GATES = {"H": cirq.H, "X": cirq.X, "CNOT": cirq.CNOT, "CZ": cirq.CZ}
CIRQ_ROTATIONS = {"RX": cirq.rx, "RY": cirq.ry, "RZ": cirq.rz}


def plain_pennylane():
    dev = qml.device("lightning.qubit", wires=N_QUBITS)

    @qml.set_shots(SHOTS)
    @qml.qnode(dev)
    def counts(gates):
        for kind, qubits, angle in gates:
            op = PL_OPS[kind]
            if angle is None:
                op(wires=list(qubits))
            else:
                op(angle, wires=qubits[0])
        return qml.sample()

    return lambda gates: np.unique(counts(gates), axis=0, return_counts=True)


def plain_qsim(options):
    simulator = qsimcirq.QSimSimulator(qsim_options=options)
    qubits = cirq.LineQubit.range(N_QUBITS)

    def run(gates):
        ops = []
        for kind, qs, angle in gates:
            on = [qubits[q] for q in qs]
            ops.append(CIRQ_ROTATIONS[kind](angle)(*on) if angle is not None else CIRQ_GATES[kind](*on))
        circuit = cirq.Circuit(ops)
        circuit.append(cirq.measure(*qubits, key="result"))
        rows = simulator.run(circuit, repetitions=SHOTS).measurements["result"]
        return np.unique(rows, axis=0, return_counts=True)

    return run


class LightningPerCall(LightningBackend):
    """A new device for every call, as before devices were kept per width."""

    def _create_device(self, n_qubits, shots=None):
        return qml.device(self.device_name, wires=n_qubits)


def best_seconds(fn, items, repeat=3):
    fn(items[0])  # warm-up: devices and imports
    return best_of(lambda: [fn(item) for item in items], repeat)[0]


def main():
    warnings.simplefilter("ignore")
    layouts = random_layouts(N_CIRCUITS, N_QUBITS, N_GATES)
    unified = [to_unified(g) for g in layouts]
    lightning = LightningBackend()
    per_call = LightningPerCall()
    qsim = QsimBackend()

    # the same distribution from every runner, within sampling error
    probe = unified[0]
    exact = np.abs(lightning.get_state_vector(probe)) ** 2
    for result in (lightning.execute(probe, shots=20000), qsim.execute(probe, shots=20000)):
        for key, p in result.probabilities.items():
            agree(abs(p - exact[int(key, 2)]) < 0.02, f"{key}: sampled {p} against {exact[int(key, 2)]}")

    timings = {
        "korvid_lightning": best_seconds(lambda c: lightning.execute(c, shots=SHOTS), unified),
        "korvid_lightning_device_per_call": best_seconds(lambda c: per_call.execute(c, shots=SHOTS), unified),
        "pennylane_qnode": best_seconds(plain_pennylane(), layouts),
        "korvid_qsim": best_seconds(lambda c: qsim.execute(c, shots=SHOTS), unified),
        "qsimcirq": best_seconds(plain_qsim(qsim.qsim_options), layouts),
    }
    rows = [
        {"case": "Lightning: LightningBackend.execute vs PennyLane QNode (lightning.qubit)",
         "korvid_s": timings["korvid_lightning"], "peer_s": timings["pennylane_qnode"]},
        {"case": "Lightning, a new device per call (the uncached path) vs PennyLane QNode",
         "korvid_s": timings["korvid_lightning_device_per_call"], "peer_s": timings["pennylane_qnode"]},
        {"case": "qsim: QsimBackend.execute vs plain qsimcirq",
         "korvid_s": timings["korvid_qsim"], "peer_s": timings["qsimcirq"]},
    ]
    for r in rows:
        r["korvid_us_per_call"] = r["korvid_s"] / N_CIRCUITS * 1e6
        r["peer_us_per_call"] = r["peer_s"] / N_CIRCUITS * 1e6
        r["ratio"] = r["korvid_s"] / r["peer_s"]

    results = results_dir()
    meta = {"python": platform.python_version(), "pennylane": qml.__version__, "qsimcirq": qsimcirq.__version__,
            "cirq": cirq.__version__, "circuits": N_CIRCUITS, "qubits": N_QUBITS, "gates": N_GATES, "shots": SHOTS,
            "qsim_threads": qsim.qsim_options.cpu_threads}
    (results / "simulators.json").write_text(json.dumps({"versions": meta, "rows": rows}, indent=2))
    lines = [
        f"{N_CIRCUITS} executions of random {N_QUBITS}-qubit, {N_GATES}-gate circuits, {SHOTS} shots each "
        f"(qsim with {meta['qsim_threads']} threads on both sides).",
        "",
        *table_header("case", "korvid (s)", "peer (s)", "korvid per call (µs)", "peer per call (µs)",
                      "korvid / peer"),
    ]
    for r in rows:
        lines.append(table_row(r["case"], f"{r['korvid_s']:.3f}", f"{r['peer_s']:.3f}",
                               f"{r['korvid_us_per_call']:.0f}", f"{r['peer_us_per_call']:.0f}",
                               f"{r['ratio']:.2f}"))
    table = "\n".join(lines) + "\n"
    (results / "simulators.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
