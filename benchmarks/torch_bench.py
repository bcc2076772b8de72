"""PyTorch and Keras integrations beside their peers: the executor's Z reduction beside numpy's
marginal and PennyLane Lightning; PyTorchCircuitExecutor.execute per call beside qiskit-machine-
learning's TorchConnector over an EstimatorQNN and PennyLane's TorchLayer; QuantumLinear forward and
backward beside TorchLayer; the Keras QuantumLayer training step beside a PennyLane QNode
(interface="tf") in a small Keras layer. Every row runs in a child process of its own, on one thread."""
import json
import os
import sys

from bench_worker import agree, best_of, fmt, results_dir, run_json, sizes, table_header, table_row

REDUCE_QUBITS = sizes((10, 14, 18, 22))
EXECUTE_QUBITS = sizes((4, 8))
LINEAR_QUBITS = sizes((4, 6))
KERAS_QUBITS = sizes((2, 4))
BATCH = 32


def per_call(fn, calls):
    return best_of(lambda: [fn(i) for i in range(calls)], 3)[0] / calls


# ---------------------------------------------------------------- rows (run in children)

def row_reduce(n):
    import numpy as np
    import pennylane as qml

    from korvid.torch.kestrovan import PyTorchCircuitExecutor

    rng = np.random.default_rng(n)
    state = rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)
    state /= np.linalg.norm(state)
    executor = PyTorchCircuitExecutor()
    ours = best_of(lambda: executor._compute_expectations(state, n), 5)[0]

    def numpy_marginal():
        probs = (np.abs(state) ** 2).reshape([2] * n)
        # axis n-1-q of the reshaped array is qubit q (qubit 0 is the least significant bit)
        return [probs.sum(axis=tuple(a for a in range(n) if a != n - 1 - q)) @ [1.0, -1.0] for q in range(n)]

    plain = best_of(numpy_marginal, 5)[0]
    agree(np.allclose(executor._compute_expectations(state, n).numpy(), numpy_marginal(), rtol=1e-7, atol=1e-5),
          f"{n} qubits: the Z expectations against numpy's marginals")
    device = qml.device("lightning.qubit", wires=n)

    @qml.qnode(device)
    def expectations():
        qml.StatePrep(state, wires=range(n))
        return [qml.expval(qml.PauliZ(q)) for q in range(n)]

    lightning = best_of(expectations, 3)[0]
    return {"n": n, "korvid": ours, "numpy": plain, "lightning": lightning}


def layered(n, values):
    from korvid.core import GateType, UnifiedCircuit

    circuit = UnifiedCircuit(n).add_parameterized_layer(GateType.RY, "a")
    circuit.add_entangling_layer(GateType.CNOT, "linear").add_parameterized_layer(GateType.RY, "b")
    names = circuit.get_parameter_names()
    return circuit, lambda i: dict(zip(names, values(i)))


def row_execute(n):
    import numpy as np
    import pennylane as qml
    import torch
    from qiskit.circuit import ParameterVector, QuantumCircuit
    from qiskit.quantum_info import SparsePauliOp
    from qiskit_machine_learning.connectors import TorchConnector
    from qiskit_machine_learning.neural_networks import EstimatorQNN

    from korvid.torch.kestrovan import PyTorchCircuitExecutor

    rng = np.random.default_rng(0)
    fixed = rng.uniform(0, np.pi, 2 * n)
    executor = PyTorchCircuitExecutor()
    circuit, hit_values = layered(n, lambda i: fixed)
    _, miss_values = layered(n, lambda i: fixed + i * 1e-3)
    executor.execute(circuit, hit_values(0))
    calls = sizes([100], smallest=10)[0]
    hit = per_call(lambda i: executor.execute(circuit, hit_values(i)), 2 * calls)
    counter = iter(range(10 ** 9))
    miss = per_call(lambda i: executor.execute(circuit, miss_values(next(counter) + 1)), calls)

    a, b = ParameterVector("a", n), ParameterVector("b", n)
    qc = QuantumCircuit(n)
    for q in range(n):
        qc.ry(a[q], q)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    for q in range(n):
        qc.ry(b[q], q)
    observables = [SparsePauliOp("I" * (n - 1 - q) + "Z" + "I" * q) for q in range(n)]
    qnn = EstimatorQNN(circuit=qc, observables=observables, input_params=[], weight_params=list(a) + list(b))
    connector = TorchConnector(qnn, initial_weights=fixed)
    connector_call = per_call(lambda i: connector(torch.zeros(1, 0)), max(3, calls * 3 // 10))

    device = qml.device("lightning.qubit", wires=n)

    @qml.qnode(device, interface="torch")
    def node(inputs, weights):
        for q in range(n):
            qml.RY(weights[q], wires=q)
        for q in range(n - 1):
            qml.CNOT(wires=[q, q + 1])
        for q in range(n):
            qml.RY(weights[n + q], wires=q)
        return [qml.expval(qml.PauliZ(q)) for q in range(n)]

    layer = qml.qnn.TorchLayer(node, {"weights": 2 * n})
    x = torch.zeros(1, n)
    torch_layer = per_call(lambda i: layer(x), calls)
    return {"n": n, "hit": hit, "miss": miss, "connector": connector_call, "torch_layer": torch_layer}


def row_linear(n):
    import numpy as np
    import pennylane as qml
    import torch

    from korvid.torch.trovemark import QuantumLinear

    torch.manual_seed(0)
    layers = 2
    x = torch.rand(BATCH, n)
    ours = QuantumLinear(n, layers, bias=True)

    def step(model):
        model.zero_grad()
        model(x).sum().backward()

    forward = best_of(lambda: ours(x), 5)[0]
    both = best_of(lambda: step(ours), 5)[0]

    device = qml.device("lightning.qubit", wires=n)

    @qml.qnode(device, interface="torch", diff_method="adjoint")
    def node(inputs, weights):
        for q in range(n):
            qml.RY(inputs[..., q], wires=q)
        for layer in range(layers):
            for q in range(n):
                qml.RY(weights[layer, q, 0], wires=q)
                qml.RZ(weights[layer, q, 1], wires=q)
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])
        return [qml.expval(P(q)) for P in (qml.PauliX, qml.PauliY, qml.PauliZ) for q in range(n)]

    peer = qml.qnn.TorchLayer(node, {"weights": (layers, n, 2)})
    with torch.no_grad():
        peer.weights.copy_(ours.weights)
    agree(np.allclose(peer(x).detach().numpy(), ours(x).detach().numpy(), rtol=1e-7, atol=1e-5),
          f"{n} qubits: QuantumLinear's outputs against TorchLayer's")
    peer_forward = best_of(lambda: peer(x), 3)[0]
    peer_both = best_of(lambda: step(peer), 3)[0]
    return {"n": n, "forward": forward, "step": both, "peer_forward": peer_forward, "peer_step": peer_both}


def row_keras(n):
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    import keras
    import numpy as np
    import pennylane as qml
    import tensorflow as tf

    from korvid.tensorflow.verrimont import QuantumLayer

    features = 2 ** n
    x = tf.constant(np.random.default_rng(0).random((BATCH, features)), dtype=tf.float32)
    optimizers = {}

    def step(layer):
        optimizer = optimizers.setdefault(id(layer), keras.optimizers.SGD(0.01))
        with tf.GradientTape() as tape:
            loss = tf.reduce_sum(layer(x) ** 2)
        grads = tape.gradient(loss, layer.trainable_variables)
        optimizer.apply_gradients(zip(grads, layer.trainable_variables))

    ours = QuantumLayer(n)
    step(ours)
    korvid_step = best_of(lambda: step(ours), 5)[0]

    device = qml.device("default.qubit", wires=n)

    @qml.qnode(device, interface="tf", diff_method="backprop")
    def node(inputs, weights):
        qml.AmplitudeEmbedding(inputs, wires=range(n), normalize=True, pad_with=0.0)
        for q in range(n):
            qml.RY(weights[2 * q], wires=q)
            qml.RZ(weights[2 * q + 1], wires=q)
        for i in range(n):
            for j in range(i + 1, n):
                qml.CNOT(wires=[i, j])
        return [qml.expval(P(q)) for P in (qml.PauliX, qml.PauliY, qml.PauliZ) for q in range(n)]

    class PennyLaneLayer(keras.layers.Layer):
        def build(self, input_shape):
            self.w = self.add_weight(shape=(2 * n,), initializer=keras.initializers.RandomUniform(0, 2 * np.pi))

        def call(self, inputs):
            return tf.transpose(tf.cast(tf.stack(node(inputs, self.w)), tf.float32))

    peer = PennyLaneLayer()
    step(peer)
    peer_step = best_of(lambda: step(peer), 3)[0]
    return {"n": n, "korvid": korvid_step, "peer": peer_step}


ROWS = {"reduce": row_reduce, "execute": row_execute, "linear": row_linear, "keras": row_keras}


# Every side runs on one thread: Lightning's OpenMP threads spin far longer than a few-qubit
# circuit takes on a busy machine (tens of ms per expectation here), and one thread each keeps the
# rows comparable whatever else the machine is doing.
def child(kind, n):
    env = {"OMP_NUM_THREADS": "1", "KORVID_NUM_THREADS": "1"}
    os.environ.update(env)
    return run_json([sys.executable, __file__, kind, str(n)], timeout=900)


def ratio(peer, ours):
    return f"{peer / ours:.1f}"


def main():
    record = {
        "reduce": [child("reduce", n) for n in REDUCE_QUBITS],
        "execute": [child("execute", n) for n in EXECUTE_QUBITS],
        "linear": [child("linear", n) for n in LINEAR_QUBITS],
        "keras": [child("keras", n) for n in KERAS_QUBITS],
    }
    results = results_dir()
    (results / "torch.json").write_text(json.dumps(record, indent=2))
    lines = table_header("case", "korvid", "peer", "peer ÷ korvid", "peer")

    for r in record["reduce"]:
        if "n" not in r:
            lines.append(table_row("_compute_expectations", r, None, None, None))
            continue
        lines.append(table_row(f"_compute_expectations, {r['n']} qubits", fmt(r["korvid"]), fmt(r["numpy"]),
                               ratio(r["numpy"], r["korvid"]),
                               "numpy (abs(sv)**2).reshape([2]*n) marginals"))
        lines.append(table_row(f"_compute_expectations, {r['n']} qubits", fmt(r["korvid"]), fmt(r["lightning"]),
                               ratio(r["lightning"], r["korvid"]),
                               "lightning.qubit StatePrep + expval(PauliZ) per qubit"))
    for r in record["execute"]:
        if "n" not in r:
            lines.append(table_row("execute", r, None, None, None))
            continue
        for case, ours in (("cache hit", r["hit"]), ("cache miss", r["miss"])):
            lines.append(table_row(f"execute per call, {r['n']} qubits, {case}", fmt(ours), fmt(r["connector"]),
                                   ratio(r["connector"], ours),
                                   "TorchConnector(EstimatorQNN) forward"))
            lines.append(table_row(f"execute per call, {r['n']} qubits, {case}", fmt(ours), fmt(r["torch_layer"]),
                                   ratio(r["torch_layer"], ours),
                                   "qml.qnn.TorchLayer on lightning.qubit"))
    for r in record["linear"]:
        if "n" not in r:
            lines.append(table_row("QuantumLinear", r, None, None, None))
            continue
        lines.append(table_row(f"QuantumLinear forward, {r['n']} qubits, 2 layers, batch {BATCH}", fmt(r["forward"]),
                               fmt(r["peer_forward"]), ratio(r["peer_forward"], r["forward"]),
                               "TorchLayer, lightning.qubit"))
        lines.append(table_row(f"QuantumLinear forward + backward, {r['n']} qubits, batch {BATCH}", fmt(r["step"]),
                               fmt(r["peer_step"]), ratio(r["peer_step"], r["step"]),
                               "TorchLayer, lightning.qubit adjoint"))
    for r in record["keras"]:
        if "n" not in r:
            lines.append(table_row("Keras QuantumLayer", r, None, None, None))
            continue
        lines.append(table_row(f"Keras QuantumLayer training step, {r['n']} qubits, batch {BATCH}", fmt(r["korvid"]),
                               fmt(r["peer"]), ratio(r["peer"], r["korvid"]),
                               'QNode interface="tf" (default.qubit backprop) in a Keras layer'))
    (results / "torch.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    for kind, rows in record.items():
        for r in rows:
            agree("error" not in r, f"{kind}: {r.get('error')}")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        print(json.dumps(ROWS[sys.argv[1]](int(sys.argv[2]))))
    else:
        main()
