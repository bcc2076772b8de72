"""Keras circuit layer and TensorFlow gradient computers against PennyLane on lightning.qubit.

Rows:
- QuantumLayer forward per sample at batch 32 and 256 on 4 to 10 qubits (depth 2, angle encoding),
  against a PennyLane QNode (interface="tf", lightning.qubit, the same template, the batch broadcast)
  inside a small Keras layer of this file (PennyLane 0.45 has no qml.qnn.KerasLayer).
- One eager training step at batch 32 (forward, mean-squared loss, gradient, SGD update) of each layer;
  the peer with diff_method "parameter-shift" and "adjoint"; both sides best of 5, in turns.
- ParameterShiftGradient and AdjointGradient (value and gradient through a tape) on 10 to 20
  parameters, against QNodes with diff_method "parameter-shift" and "adjoint".
Both sides agree on the values (checked before timing). OpenMP runs on one thread (see below).

Run: PYTHONPATH=build/python .venv/bin/python benchmarks/keras_bench.py
"""
import json
import os
import platform
import sys
import warnings

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
# lightning.qubit's OpenMP threads make each small circuit of the peer take ~300 ms on a loaded
# machine against ~1 ms on one thread; korvid's engine threads only from 2^14 amplitudes
os.environ.setdefault("OMP_NUM_THREADS", "1")
warnings.simplefilter("ignore")

import keras  # noqa: E402
import numpy as np  # noqa: E402
import pennylane as qml  # noqa: E402
import tensorflow as tf  # noqa: E402

from korvid.core import GateType, UnifiedCircuit  # noqa: E402
from korvid.tensorflow import gradients as G  # noqa: E402
from korvid.tensorflow import layers as L  # noqa: E402
from bench_worker import agree, best_of, in_turns, results_dir, sizes, table_header, table_row  # noqa: E402

DEPTH = 2
RNG = np.random.default_rng(5)


def template_ops(n, depth, inputs, weights):
    """The QuantumLayer template in PennyLane: weights in the layer's order (RY layer, RZ layer, ...)."""
    for q in range(n):
        qml.RY(inputs[..., q], wires=q)
    k = 0
    for layer in range(depth):
        for q in range(n):
            qml.RY(weights[k + q], wires=q)
        k += n
        for q in range(n):
            qml.RZ(weights[k + q], wires=q)
        k += n
        if layer < depth - 1 or depth == 1:
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])


class PennyLaneLayer(keras.layers.Layer):
    """The peer: a QNode on lightning.qubit over the batch, as a Keras layer."""

    def __init__(self, n, depth=DEPTH, diff_method="adjoint", **kwargs):
        super().__init__(**kwargs)
        self.n, self.depth = n, depth
        dev = qml.device("lightning.qubit", wires=n)

        @qml.qnode(dev, interface="tf", diff_method=diff_method)
        def circuit(inputs, weights):
            template_ops(n, depth, inputs, weights)
            return [qml.expval(qml.PauliZ(q)) for q in range(n)]

        self.qnode = circuit

    def build(self, input_shape):
        self.w = self.add_weight(name="w", shape=(2 * self.n * self.depth,),
                                 initializer=keras.initializers.RandomUniform(-np.pi, np.pi))

    def call(self, inputs):
        # PennyLane computes in float64: both inputs go in as float64, so its gradient matches
        out = self.qnode(tf.cast(inputs, tf.float64), tf.cast(self.w, tf.float64))
        return tf.cast(tf.transpose(tf.stack(out)), tf.float32)


def best(fn):
    """Korvid's side: the best of 3 timed calls after an untimed one."""
    return best_of(fn, 3, warmup=True)[0]


def once(fn):
    """PennyLane's side: one timed call (its rows take seconds; the value check ran it before)."""
    return best_of(fn, 1)[0]


def paired_layers(n, diff_method="adjoint"):
    ours = L.QuantumLayer(n, depth=DEPTH)
    ours.build((None, n))
    peer = PennyLaneLayer(n, diff_method=diff_method)
    peer.build((None, n))
    peer.w.assign(ours.theta.numpy()[: 2 * n * DEPTH])
    return ours, peer


def forward_rows():
    rows = []
    for n in sizes((4, 6, 8, 10)):
        ours, peer = paired_layers(n)
        for batch in sizes((32, 256)):
            x = tf.constant(RNG.uniform(-np.pi, np.pi, (batch, n)), tf.float32)
            agree(np.allclose(ours(x[:4]).numpy(), peer(x[:4]).numpy(), rtol=1e-7, atol=1e-5),
                  f"{n} qubits: the layer's outputs against the QNode's")
            k, p = best(lambda: ours(x)), once(lambda: peer(x))
            rows.append({"case": f"forward per sample, {n} qubits, batch {batch}", "korvid_us": k / batch * 1e6,
                         "peer_us": p / batch * 1e6, "ratio": k / p})
            print(rows[-1], flush=True)
    return rows


def train_step(layer, x, y, optimizer):
    with tf.GradientTape() as tape:
        loss = tf.reduce_mean((layer(x) - y) ** 2)
    weights = layer.trainable_variables
    optimizer.apply_gradients(zip(tape.gradient(loss, weights), weights))


def training_rows():
    rows = []
    for n in (4,):
        x = tf.constant(RNG.uniform(-np.pi, np.pi, (32, n)), tf.float32)
        y = tf.constant(RNG.uniform(-1, 1, (32, n)), tf.float32)
        for method in ("parameter-shift", "adjoint"):
            ours, peer = paired_layers(n, method)
            # a step takes a fraction of a second: both sides get the same repeats, taken in turns
            k, p = in_turns(lambda: train_step(ours, x, y, keras.optimizers.SGD(0.01)),
                            lambda: train_step(peer, x, y, keras.optimizers.SGD(0.01)), 5)
            rows.append({"case": f"training step, {n} qubits, batch 32, peer {method}", "korvid_us": k * 1e6,
                         "peer_us": p * 1e6, "ratio": k / p})
            print(rows[-1], flush=True)
    return rows


def ry_rz_circuit(n, layers):
    c = UnifiedCircuit(n)
    for layer in range(layers):
        c.add_parameterized_layer(GateType.RY, f"y{layer}")
        c.add_parameterized_layer(GateType.RZ, f"z{layer}")
        c.add_entangling_layer(GateType.CNOT, "linear")
    return c


def pennylane_value(n, layers, diff_method):
    dev = qml.device("lightning.qubit", wires=n)

    @qml.qnode(dev, interface="tf", diff_method=diff_method)
    def circuit(weights):
        k = 0
        for _ in range(layers):
            for gate in (qml.RY, qml.RZ):
                for q in range(n):
                    gate(weights[k + q], wires=q)
                k += n
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])
        return [qml.expval(qml.PauliZ(q)) for q in range(n)]

    return lambda w: tf.reduce_mean(tf.stack(circuit(w)))


def value_and_gradient(fn, params):
    with tf.GradientTape() as tape:
        tape.watch(params)
        out = fn(params)
    return out, tape.gradient(out, params)


def gradient_rows():
    rows = []
    computers = {"parameter-shift": G.ParameterShiftGradient(), "adjoint": G.AdjointGradient()}
    for n, layers in sizes(((5, 1), (4, 2), (5, 2))):
        circuit = ry_rz_circuit(n, layers)
        params = tf.constant(RNG.uniform(-np.pi, np.pi, circuit.n_parameters), tf.float64)
        for method, computer in computers.items():
            ours = lambda p, c=computer: c.compute_with_gradient(circuit, p)  # noqa: E731
            peer = pennylane_value(n, layers, method)
            (v1, g1), (v2, g2) = value_and_gradient(ours, params), value_and_gradient(peer, params)
            name = type(computer).__name__
            agree(abs(float(v1) - float(v2)) < 1e-5, f"{name}, {n} qubits: the value against PennyLane's")
            agree(np.allclose(g1.numpy(), g2.numpy(), rtol=1e-7, atol=1e-5),
                  f"{name}, {n} qubits: the gradient against PennyLane's")
            k = best(lambda: value_and_gradient(ours, params))
            p = once(lambda: value_and_gradient(peer, params))
            rows.append({"case": f"{name}, {circuit.n_parameters} parameters ({n} qubits), peer {method}",
                         "korvid_us": k * 1e6, "peer_us": p * 1e6, "ratio": k / p})
            print(rows[-1], flush=True)
    return rows


SECTIONS = {"forward": forward_rows, "training": training_rows, "gradients": gradient_rows}


def main():
    # `keras_bench.py training gradients` runs those sections alone (and writes no tables)
    chosen = [a for a in sys.argv[1:] if a != "--quick"]
    rows = [row for name in chosen or SECTIONS for row in SECTIONS[name]()]
    if chosen:
        return
    results = results_dir()
    meta = {"python": platform.python_version(), "tensorflow": tf.__version__, "keras": keras.__version__,
            "pennylane": qml.__version__, "depth": DEPTH}
    (results / "keras.json").write_text(json.dumps({"versions": meta, "rows": rows}, indent=2))
    lines = [
        "QuantumLayer (forward per sample) and gradient computers against PennyLane on lightning.qubit "
        "(interface=\"tf\", OpenMP on one thread); korvid best of 3, PennyLane one timed call (training steps: "
        "both best of 5, in turns); µs.",
        "",
        *table_header("case", "korvid (µs)", "PennyLane (µs)", "korvid / PennyLane"),
    ]
    for r in rows:
        lines.append(table_row(r["case"], f"{r['korvid_us']:.0f}", f"{r['peer_us']:.0f}", f"{r['ratio']:.2f}"))
    table = "\n".join(lines) + "\n"
    (results / "keras.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
