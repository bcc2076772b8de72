"""Neural layers: the feature extractor's forward pass step by step beside the same steps in numpy
(and PennyLane's amplitude embedding with entangling layers for context), amplitude damping beside
`np.where`, pooling beside torch's `avg_pool1d`."""
import asyncio
import dataclasses
import json
import sys

import numpy as np
from bench_worker import agree, best_of, fmt, results_dir, sizes, table_header, table_row

from korvid.layers.quantum_core.brandolet import QuantumFeatureExtractor
from korvid.layers.quantum_core.ostelmar import QuantumPooling
from korvid.layers.quantum_core.traskelin import QuantumNonlinearity
from support.expectation_clients import ExpectationClient

BATCH = sizes([256], smallest=32)[0]
QUBITS = sizes((4, 8, 10))
FEATURES = 24  # per sample, before encoding: padded to 16 amplitudes at 4 qubits, cut at 8 and 10
SIDE = sizes([1024], smallest=128)[0]  # of the damping and pooling inputs


# ---------------------------------------------------------------- the extractor, step by step

@dataclasses.dataclass
class PlainCircuit:
    n_qubits: int
    gates: list
    parameters: dict
    measurement_bases: list


def plain_encode(inputs, n_qubits):
    normalized = inputs / (np.linalg.norm(inputs, axis=1, keepdims=True) + 1e-8)
    target = 2 ** n_qubits
    if normalized.shape[1] < target:
        padding = np.zeros((normalized.shape[0], target - normalized.shape[1]))
        return np.concatenate([normalized, padding], axis=1)
    return normalized[:, :target]


def plain_text(circuit):
    with np.printoptions(threshold=sys.maxsize, floatmode="unique"):
        return str(circuit)


def plain_extract(results, bases):
    return np.array([[v for b in bases for v in r["expectations"][b]] for r in results], dtype=np.float32)


def extractor_rows(n_qubits, inputs):
    client = ExpectationClient()
    layer = QuantumFeatureExtractor(n_qubits, backend_instance=client)
    encoded = layer._encode_batch(inputs)
    circuits = [layer.pqc.bind_data(row) for row in encoded]
    results = [client.result(c) for c in circuits]
    steps = {
        "encode": best_of(lambda: layer._encode_batch(inputs), 7)[0],
        "bind": best_of(lambda: [layer.pqc.bind_data(row) for row in encoded], 7)[0],
        "text form": best_of(lambda: [str(c) for c in circuits], 3)[0],
        "extract": best_of(lambda: layer._extract_features(results), 7)[0],
    }
    template = PlainCircuit(n_qubits, layer.pqc.gates, layer.parameters, layer.measurement_bases)
    plain_encoded = plain_encode(inputs, n_qubits)
    agree(np.array_equal(plain_encoded, encoded), f"{n_qubits} qubits: the encoded batch")
    plain_circuits = [PlainCircuit(n_qubits, list(template.gates), {**template.parameters, "data": row},
                                   template.measurement_bases) for row in plain_encoded]
    agree(plain_text(plain_circuits[0]).split("(", 1)[1] == str(circuits[0]).split("(", 1)[1],
          f"{n_qubits} qubits: the circuit's text form")
    agree(np.array_equal(plain_extract(results, layer.measurement_bases), layer._extract_features(results)),
          f"{n_qubits} qubits: the extracted features")
    plain = {
        "encode": best_of(lambda: plain_encode(inputs, n_qubits), 7)[0],
        "bind": best_of(lambda: [PlainCircuit(n_qubits, list(template.gates), {**template.parameters, "data": row},
                                           template.measurement_bases) for row in plain_encoded], 7)[0],
        "text form": best_of(lambda: [plain_text(c) for c in plain_circuits], 3)[0],
        "extract": best_of(lambda: plain_extract(results, layer.measurement_bases), 7)[0],
    }
    # the whole forward pass through the real executor (new inputs each run, so no cache hits)
    rng = np.random.default_rng(n_qubits)
    fresh = [rng.normal(size=inputs.shape) for _ in range(3)]
    loop = asyncio.new_event_loop()
    runs = iter(fresh)
    forward = best_of(lambda: loop.run_until_complete(layer.call_async(next(runs))), 3)[0]
    loop.close()
    return steps, plain, forward


def pennylane_forward(n_qubits, inputs):
    """AmplitudeEmbedding + StronglyEntanglingLayers (depth 3) on default.qubit, Z, X and Y
    expectation values per qubit, the batch broadcast through one QNode call."""
    import pennylane as qml

    dev = qml.device("default.qubit", wires=n_qubits)
    weights = np.random.default_rng(0).normal(size=(3, n_qubits, 3)) * 0.1

    @qml.qnode(dev)
    def circuit(features):
        qml.AmplitudeEmbedding(features, wires=range(n_qubits), normalize=True, pad_with=0.0)
        qml.StronglyEntanglingLayers(weights, wires=range(n_qubits))
        return [qml.expval(pauli(q)) for pauli in (qml.PauliZ, qml.PauliX, qml.PauliY) for q in range(n_qubits)]

    amplitudes = plain_encode(inputs, n_qubits) + 1e-3  # no all-zero rows
    circuit(amplitudes)
    return best_of(lambda: circuit(amplitudes), 3)[0]


# ---------------------------------------------------------------- damping and pooling

def damping_row():
    x = np.random.default_rng(1).normal(size=(SIDE, SIDE))
    layer = QuantumNonlinearity(10)
    loop = asyncio.new_event_loop()
    ours = best_of(lambda: loop.run_until_complete(layer.call_async(x)))[0]
    loop.close()
    factor = np.sqrt(1 - np.clip(0.1, 0.0, 1.0))
    where = best_of(lambda: np.where(x > 0, x * factor, x * 0.1))[0]
    agree(np.array_equal(layer(x), np.where(x > 0, x * factor, x * 0.1)), "damping against np.where")
    return ours, where


def pooling_rows():
    import torch

    rows = []
    for pool_size in (2, 4):
        x = np.random.default_rng(pool_size).normal(size=(256, SIDE)).astype(np.float32)
        layer = QuantumPooling(SIDE, pool_size=pool_size)
        loop = asyncio.new_event_loop()
        ours = best_of(lambda: loop.run_until_complete(layer.call_async(x)))[0]
        loop.close()
        t = torch.from_numpy(x).unsqueeze(1)
        with torch.no_grad():
            reference = torch.nn.functional.avg_pool1d(t, pool_size).squeeze(1).numpy()
            torch_time = best_of(lambda: torch.nn.functional.avg_pool1d(t, pool_size))[0]
        agree(np.allclose(layer(x), reference, rtol=1e-6, atol=0), f"pooling by {pool_size} against torch's")
        numpy_time = best_of(lambda: x.reshape(256, SIDE // pool_size, pool_size).mean(axis=2))[0]
        rows.append((pool_size, ours, torch_time, numpy_time))
    return rows


def main():
    inputs = np.random.default_rng(0).normal(size=(BATCH, FEATURES))
    record = {"extractor": [], "damping": None, "pooling": []}
    lines = [f"Feature extractor, batch of {BATCH} with a zero-latency fake client: time per sample.", "",
             *table_header("qubits", "step", "korvid", "numpy reference", "reference ÷ korvid")]
    for n in QUBITS:
        steps, plain, forward = extractor_rows(n, inputs)
        for step in steps:
            k, p = steps[step] / BATCH, plain[step] / BATCH
            lines.append(table_row(n, step, fmt(k), fmt(p), f"{p / k:.1f}"))
        try:
            pl = pennylane_forward(n, inputs) / BATCH
        except Exception as error:  # noqa: BLE001 - context only; a failing peer is reported
            pl = None
            print("pennylane:", error, file=sys.stderr)
        pl_text = fmt(pl) if pl else "n/a"
        lines.append(table_row(n, "whole forward (through the executor)", fmt(forward / BATCH),
                               f"PennyLane default.qubit: {pl_text}", None))
        record["extractor"].append({"qubits": n, "korvid_s": steps, "numpy_s": plain, "forward_s": forward,
                                    "pennylane_s": pl and pl * BATCH})
    ours, where = damping_row()
    record["damping"] = {"korvid_s": ours, "np_where_s": where}
    lines += ["", *table_header("case", "korvid", "peer", "peer ÷ korvid", "peer"),
              table_row(f"amplitude damping, {SIDE:,} × {SIDE:,} float64", fmt(ours), fmt(where),
                        f"{where / ours:.1f}", "`np.where(x > 0, x * f, x * 0.1)`")]
    for pool_size, k, t, n in pooling_rows():
        record["pooling"].append({"pool_size": pool_size, "korvid_s": k, "torch_s": t, "numpy_s": n})
        lines.append(table_row(f"mean pooling by {pool_size}, 256 × {SIDE:,} float32", fmt(k), fmt(t), f"{t / k:.1f}",
                               f"`torch.nn.functional.avg_pool1d` (numpy reshape + mean: {fmt(n)})"))
    results = results_dir()
    (results / "layers.json").write_text(json.dumps(record, indent=2))
    (results / "layers.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
