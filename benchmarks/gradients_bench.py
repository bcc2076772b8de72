"""Gradient estimation: the QFIM of NaturalGradientEstimator beside pennylane.metric_tensor (exact,
approx=None; the metric tensor is a quarter of the QFIM), its _invert_qfim beside numpy.linalg.inv, and
GradientNoiseTracker.update beside the same tracker written with numpy."""
import asyncio
import collections
import json

import numpy as np
import pennylane as qml
from pennylane import numpy as pnp
from bench_worker import agree, fmt, per_call, results_dir, sizes, table_header, table_row

from korvid.backends.brisgane import CircuitBuilder
from korvid.ml.lindrevel import GradientNoiseTracker
from korvid.ml.pellucan import NaturalGradientEstimator

LAYERS = 2


# ---------------------------------------------------------------- the QFIM

def layout(n_qubits, n_params):
    """Layered RY/RZ on every qubit, then a CNOT chain; the first n_params rotations are trainable."""
    gates, k = [], 0
    fixed = np.random.default_rng(1).uniform(-np.pi, np.pi, size=4 * n_qubits * LAYERS)
    for _ in range(LAYERS):
        for kind in ("ry", "rz"):
            for q in range(n_qubits):
                gates.append((kind, q, k))
                k += 1
        gates.extend(("cnot", q, None) for q in range(n_qubits - 1))
    return gates, fixed


def korvid_builder(n_qubits, n_params):
    gates, fixed = layout(n_qubits, n_params)

    def build(p):
        b = CircuitBuilder(n_qubits)
        for kind, q, k in gates:
            if kind == "cnot":
                b.cnot(q, q + 1)
            else:
                getattr(b, kind)(q, float(p[k]) if k < n_params else float(fixed[k]))
        return b.build()

    return build


def pennylane_qnode(n_qubits, n_params):
    gates, fixed = layout(n_qubits, n_params)
    dev = qml.device("default.qubit", wires=n_qubits + 1)

    @qml.qnode(dev)
    def circuit(p):
        for kind, q, k in gates:
            if kind == "cnot":
                qml.CNOT(wires=[q, q + 1])
            else:
                angle = p[k] if k < n_params else float(fixed[k])
                (qml.RY if kind == "ry" else qml.RZ)(angle, wires=q)
        return qml.expval(qml.PauliZ(0))

    return circuit


def qfim_rows():
    rows = []
    for n_qubits, n_params in sizes(((8, 4), (10, 12), (12, 24))):
        theta = np.random.default_rng(n_params).uniform(-np.pi, np.pi, size=n_params)
        estimator = NaturalGradientEstimator(None, use_qfim_cache=False)
        build = korvid_builder(n_qubits, n_params)
        qnode = pennylane_qnode(n_qubits, n_params)
        mine = asyncio.run(estimator._compute_qfim(build, theta, 0)).qfim
        metric = qml.metric_tensor(qnode, approx=None)
        theirs = 4 * np.asarray(metric(pnp.array(theta, requires_grad=True)))
        agree(np.allclose(mine, theirs, atol=1e-6), f"QFIM of {n_params} parameters off by {np.abs(mine - theirs).max()}")

        def korvid():
            return asyncio.run(estimator._compute_qfim(build, theta, 0))

        def pennylane():
            return metric(pnp.array(theta, requires_grad=True))

        k, p = per_call(korvid, 3), per_call(pennylane, 1, repeat=3)
        rows.append((f"QFIM, {n_params} parameters, {n_qubits} qubits, {LAYERS} RY/RZ/CNOT layers", k, p,
                     "`pennylane.metric_tensor(approx=None)` × 4, default.qubit"))
    return rows


# ---------------------------------------------------------------- inversion

def inversion_rows():
    rows = []
    estimator = NaturalGradientEstimator(None)
    calls = sizes([5000], smallest=500)[0]
    for n in sizes((4, 24)):
        a = np.random.default_rng(n).normal(size=(n, n))
        f = a @ a.T / n
        agree(np.allclose(estimator._invert_qfim(f), np.linalg.inv(f + 0.01 * np.eye(n)), rtol=1e-7, atol=0),
              f"{n}x{n} inverse against numpy's")
        k = per_call(lambda: estimator._invert_qfim(f), calls)
        p = per_call(lambda: np.linalg.inv(f + 0.01 * np.eye(n)), calls)
        rows.append((f"`_invert_qfim`, {n}×{n}", k, p, "`numpy.linalg.inv(F + λI)`"))
    return rows


# ---------------------------------------------------------------- the noise tracker

class NumpyTracker:
    def __init__(self, window_size=100, snr_window=10):
        self.history, self.snr_window, self.stats = collections.deque(maxlen=window_size), snr_window, []

    def update(self, g, step):
        self.history.append(g.copy())
        snr = 0.0
        if len(self.history) >= self.snr_window:
            w = np.stack(list(self.history)[-self.snr_window:])
            snr = float(np.mean(np.abs(w.mean(axis=0)) / (w.std(axis=0) + 1e-8)))
        s = (step, float(np.linalg.norm(g)), float(np.var(g)), snr, float(np.max(g)), float(np.min(g)),
             float(np.mean(np.abs(g))))
        self.stats.append(s)
        return s


def tracker_rows():
    gradients = 1.0 + 0.1 * np.random.default_rng(2).normal(size=(50, 10_000))  # no warnings logged
    mine, theirs = GradientNoiseTracker(), NumpyTracker()
    for step, g in enumerate(gradients[:20]):
        a, b = mine.update(g, step), theirs.update(g, step)
    agree(np.isclose(a.gradient_snr, b[3], rtol=1e-12), "the tracker's signal-to-noise ratio against numpy's")
    agree(np.isclose(a.gradient_variance, b[2], rtol=1e-12), "the tracker's variance against numpy's")
    count = iter(range(10**9))
    calls = sizes([300], smallest=30)[0]
    k = per_call(lambda: mine.update(gradients[next(count) % 50], 0), calls)
    p = per_call(lambda: theirs.update(gradients[next(count) % 50], 0), calls)
    return [("`GradientNoiseTracker.update`, W = 10, 10^4 entries", k, p, "the same tracker in numpy")]


def main():
    rows = qfim_rows() + inversion_rows() + tracker_rows()
    results = results_dir()
    (results / "gradients.json").write_text(json.dumps(
        [{"case": c, "korvid_s": k, "peer_s": p, "peer": how} for c, k, p, how in rows], indent=2))
    lines = table_header("case", "korvid", "peer", "peer ÷ korvid", "peer")
    for case, k, p, how in rows:
        lines.append(table_row(case, fmt(k), fmt(p), f"{p / k:.1f}", how))
    (results / "gradients.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
