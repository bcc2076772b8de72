"""Hardware-efficient layer and data encoders against the peers' way of making the same circuits.

- build_circuit of HardwareEfficientQuantumLayer (RY/RZ per qubit, linear or full CNOTs, measurements)
  against qiskit.circuit.library.EfficientSU2 with RY/RZ (no final rotation layer) constructed and
  bound with assign_parameters, and against recording the same operations on a PennyLane tape;
- _process_measurements of 2^12 outcomes against a numpy one-liner (bincount of the int() keys);
- encode_batch of 10^4 samples with the angle encoding (8 features: RY(x*pi) and a CNOT chain)
  against qiskit's ZZFeatureMap(8).assign_parameters per sample and a PennyLane tape of
  AngleEmbedding(rotation="Y") plus the same CNOT chain per sample.

Rates are circuits per second, the best of 5 repeats (3 for the encoding peers) in one process; the
slower peers run on a tenth (Qiskit) or a quarter (PennyLane layer tapes) of the circuits.
"""
import json
import logging
import warnings

import numpy as np

from bench_worker import agree, best_of, results_dir, sizes, table_header, table_row
from korvid.backends.brisgane import ExecutionResult
from korvid.ml.gossamund import HardwareEfficientQuantumLayer
from korvid.ml.parrowind import QuantumDataEncoder
from support.instant_backend import InstantBackend

REPEATS = 5


def rate(fn, count, repeats=REPEATS):
    """Best circuits per second of fn(), which makes `count` circuits."""
    return count / best_of(fn, repeats)[0]


def _pairs(n, entanglement):
    if entanglement == "linear":
        return [(i, i + 1) for i in range(n - 1)]
    return [(i, j) for i in range(n) for j in range(i + 1, n)]


def layer_rows():
    from qiskit.circuit.library import EfficientSU2
    import pennylane as qml

    rows = []
    for n in sizes((4, 8, 12)):
        for depth in sizes((1, 3, 6)):
            for entanglement in ("linear", "full"):
                layer = HardwareEfficientQuantumLayer(n, depth, InstantBackend(), entanglement=entanglement)
                values = layer.parameters
                pairs = _pairs(n, entanglement)
                gates = len(layer.build_circuit().gates)
                count = max(20, sizes([4000], smallest=400)[0] // gates)

                def ours():
                    for _ in range(count):
                        layer.build_circuit()

                def qiskit():
                    for _ in range(count // 10):
                        EfficientSU2(n, su2_gates=["ry", "rz"], entanglement=entanglement, reps=depth,
                                     skip_final_rotation_layer=True).assign_parameters(values)

                def pennylane():
                    for _ in range(count // 4):
                        with qml.tape.QuantumTape():
                            for layer_index in range(depth):
                                for q in range(n):
                                    base = 2 * (layer_index * n + q)
                                    qml.RY(values[base], wires=q)
                                    qml.RZ(values[base + 1], wires=q)
                                for c, t in pairs:
                                    qml.CNOT(wires=[c, t])
                            qml.probs(wires=range(n))

                rows.append({"n_qubits": n, "depth": depth, "entanglement": entanglement, "gates": gates,
                             "korvid": rate(ours, count), "qiskit": rate(qiskit, count // 10),
                             "pennylane": rate(pennylane, count // 4)})
                print(rows[-1], flush=True)
    return rows


def measurement_row(n=12):
    layer = HardwareEfficientQuantumLayer(n, 1, InstantBackend())
    rng = np.random.default_rng(5)
    counts = {format(i, f"0{n}b"): int(c) for i, c in enumerate(rng.integers(1, 50, 2 ** n))}
    total = sum(counts.values())
    result = ExecutionResult(counts, {}, total)

    def plain():
        return np.bincount([int(k, 2) for k in counts], weights=list(counts.values()), minlength=2 ** n) / total

    agree(np.array_equal(layer._process_measurements(result), plain()), "the outcome frequencies")
    runs = sizes([200], smallest=20)[0]
    ours_rate = rate(lambda: [layer._process_measurements(result) for _ in range(runs)], runs)
    plain_rate = rate(lambda: [plain() for _ in range(runs)], runs)
    return {"outcomes": 2 ** n, "korvid_us": 1e6 / ours_rate, "numpy_us": 1e6 / plain_rate}


def encoding_row(samples=sizes([10_000], smallest=1_000)[0], features=8):
    from qiskit.circuit.library import ZZFeatureMap
    import pennylane as qml

    batch = np.random.default_rng(9).random((samples, features))
    encoder = QuantumDataEncoder("angle")
    feature_map = ZZFeatureMap(features)
    qiskit_samples = samples // 10

    def qiskit():
        for x in batch[:qiskit_samples]:
            feature_map.assign_parameters(x)

    def pennylane():
        for x in batch:
            with qml.tape.QuantumTape():
                qml.AngleEmbedding(x * np.pi, wires=range(features), rotation="Y")
                for i in range(features - 1):
                    qml.CNOT(wires=[i, i + 1])

    return {"samples": samples, "features": features,
            "korvid": rate(lambda: encoder.encode_batch(batch), samples),
            "qiskit": rate(qiskit, qiskit_samples, 3), "pennylane": rate(pennylane, samples, 3)}


def main():
    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore", DeprecationWarning)
    layers = layer_rows()
    measurement = measurement_row()
    encoding = encoding_row()
    results = results_dir()
    (results / "training_layers.json").write_text(
        json.dumps({"build_circuit": layers, "process_measurements": measurement, "encode_batch": encoding}, indent=2))
    lines = table_header("build_circuit", "gates", "korvid (circuits/s)", "Qiskit EfficientSU2 + assign_parameters",
                         "PennyLane tape")
    for r in layers:
        lines.append(table_row(f"{r['n_qubits']} qubits, depth {r['depth']}, {r['entanglement']}", r["gates"],
                               f"{r['korvid']:,.0f}",
                               f"{r['qiskit']:,.0f} (×{r['korvid'] / r['qiskit']:.0f})",
                               f"{r['pennylane']:,.0f} (×{r['korvid'] / r['pennylane']:.0f})"))
    m, e = measurement, encoding
    lines += ["", *table_header("_process_measurements", "korvid (µs)", "numpy one-liner (µs)", "numpy ÷ korvid"),
              table_row(f"{m['outcomes']} outcomes", f"{m['korvid_us']:.0f}", f"{m['numpy_us']:.0f}",
                        f"{m['numpy_us'] / m['korvid_us']:.1f}"),
              "", *table_header("encode_batch, angle", "korvid (circuits/s)", "Qiskit ZZFeatureMap.assign_parameters",
                                "PennyLane AngleEmbedding tape"),
              table_row(f"{e['samples']:,} samples, {e['features']} features", f"{e['korvid']:,.0f}",
                        f"{e['qiskit']:,.0f} (×{e['korvid'] / e['qiskit']:.0f})",
                        f"{e['pennylane']:,.0f} (×{e['korvid'] / e['pennylane']:.1f})")]
    table = "\n".join(lines) + "\n"
    (results / "training_layers.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
