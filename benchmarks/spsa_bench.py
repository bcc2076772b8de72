"""The SPSA estimators' own overhead, with a backend that answers at once.

- estimate_gradient of SPSAGradientEstimator (two runs awaited together, trivial circuit builder and
  loss) per call, against the same arithmetic written in plain numpy over the same gather, and against
  pennylane.SPSAOptimizer.step on a trivial cost (no circuits, no event loop);
- estimate_batch_gradient of ParallelSPSAEstimator with B = 32 samples and a 48-parameter
  hardware-efficient layer (8 qubits, depth 3; building the 64 circuits included) through a
  CircuitBatchManager, and of SubsampledSPSAEstimator (k = 5) on the same batch, against the same loops
  written in Python over the same layer and batch manager.

Times are per estimate, the best of interleaved repeats in one process.
"""
import asyncio
import dataclasses
import json
import logging
import time
import warnings

import numpy as np

from bench_worker import agree, best_of, fmt, repeats, results_dir, sizes, table_header, table_row
from korvid.backends.brisgane import ExecutionResult, QuantumCircuit
from korvid.ml.bravellin import SPSAGradientEstimator
from korvid.ml.dorvatine import ParallelSPSAEstimator, SubsampledSPSAEstimator
from korvid.ml.gossamund import HardwareEfficientQuantumLayer
from korvid.ml.tobrecan import CircuitBatchManager
from support.instant_backend import InstantBackend

REPEATS = repeats(10)
CALLS = sizes([2000], smallest=100)[0]


@dataclasses.dataclass
class Result:
    gradients: np.ndarray
    function_value: float
    n_circuit_executions: int
    computation_time_ms: float
    method: str = "spsa"
    metadata: dict = None


class PlainSPSA:
    """The two-run estimate in plain numpy: the same draws, arithmetic, gather and record."""

    def __init__(self, backend):
        self.backend = backend
        self.iteration = 0
        self.total_circuits_executed = 0
        self.total_time_ms = 0.0

    async def estimate_gradient(self, circuit_builder, loss_function, parameters, shots=1000):
        start = time.time()
        k = self.iteration + 1
        c_k, a_k = max(0.1 / k ** 0.101, 1e-4), 0.01 / k ** 0.602
        delta = np.random.choice([-1, 1], size=len(parameters))
        plus, minus = parameters + c_k * delta, parameters - c_k * delta
        cp, cm = circuit_builder(plus), circuit_builder(minus)
        rp, rm = await asyncio.gather(self.backend.execute_circuit(cp, shots=shots),
                                      self.backend.execute_circuit(cm, shots=shots))
        lp, lm = loss_function(rp), loss_function(rm)
        g = ((lp - lm) / (2 * c_k)) * delta
        value = (lp + lm) / 2.0
        self.iteration += 1
        self.total_circuits_executed += 2
        ms = (time.time() - start) * 1000
        self.total_time_ms += ms
        return Result(g, value, 2, ms, "spsa", {"iteration": self.iteration, "c_k": c_k, "a_k": a_k, "loss_plus": lp,
                                                "loss_minus": lm, "perturbation_norm": float(np.linalg.norm(delta)),
                                                "total_circuits": self.total_circuits_executed})


def per_call(makers, calls, repeats=REPEATS):
    """Best seconds per awaited call of each coroutine maker, repeats interleaved (in turned order every
    other repeat); the calls of one repeat run in one event loop."""
    async def loop(make_coro):
        for _ in range(calls):
            await make_coro()

    best = [float("inf")] * len(makers)
    for repeat in range(repeats):
        order = list(enumerate(makers))
        for i, make_coro in order if repeat % 2 == 0 else order[::-1]:
            start = time.perf_counter()
            asyncio.run(loop(make_coro))
            best[i] = min(best[i], (time.perf_counter() - start) / calls)
    return best


def estimate_rows():
    import pennylane as qml
    from pennylane import numpy as pnp

    result = ExecutionResult({"0": 600, "1": 400}, {"0": 0.6, "1": 0.4}, 1000)
    circuit = QuantumCircuit(1)
    rows = []
    for n in sizes((8, 48, 512)):
        params = np.linspace(-1.0, 1.0, n)
        ours = SPSAGradientEstimator(InstantBackend(result))
        plain = PlainSPSA(InstantBackend(result))
        loss = lambda r: r.probabilities["0"]  # noqa: E731
        build = lambda theta: circuit  # noqa: E731
        np.random.seed(3)
        a = asyncio.run(ours.estimate_gradient(build, loss, params))
        np.random.seed(3)
        b = asyncio.run(plain.estimate_gradient(build, loss, params))
        agree(np.array_equal(a.gradients, b.gradients), f"{n} parameters: the plain estimate's gradient")
        opt = qml.SPSAOptimizer(maxiter=10_000)
        p = pnp.array(params, requires_grad=True)
        cost = lambda x: pnp.sum(x)  # noqa: E731
        calls = CALLS
        korvid, plain_numpy = per_call([lambda: ours.estimate_gradient(build, loss, params),
                                        lambda: plain.estimate_gradient(build, loss, params)], calls)
        row = {"parameters": n, "korvid": korvid, "plain_numpy": plain_numpy}
        steps = calls // 4
        row["pennylane_step"] = best_of(lambda: [opt.step(cost, p) for _ in range(steps)], REPEATS)[0] / steps
        rows.append(row)
        print(row, flush=True)
    return rows


def process_result(model, result):
    """The output vector as the estimators make it: the layer's own processing, cut to output_dim."""
    layer = model.verrimont if hasattr(model, "verrimont") else model
    if hasattr(layer, "_process_measurements"):
        output = layer._process_measurements(result)
    else:
        raise ValueError("Cannot process result without counts or _process_measurements method")
    if hasattr(model, "output_dim") and len(output) != model.output_dim:
        output = output[:model.output_dim]
    return output


async def python_batch(manager, model, xs, ys, loss_function, shots, state, subsample=None):
    """The batch estimate written in Python: the same draws, swaps, single batch call and averages."""
    start = time.time()
    layer = model.verrimont if hasattr(model, "verrimont") else model
    full = len(xs)
    if subsample is not None:
        positions = np.random.choice(full, size=min(subsample, full), replace=False)
        xs, ys = xs[positions], ys[positions]
    count = len(xs)
    theta = layer.parameters.copy()
    k = state["iteration"] + 1
    c_k, a_k = 0.1 / k ** 0.101, 0.01 / k ** 0.602
    delta = np.random.choice([-1, 1], size=len(theta))
    plus, minus = theta + c_k * delta, theta - c_k * delta
    forward, backward = [], []
    for x in xs:
        layer.parameters = plus
        forward.append(layer.build_circuit(x))
        layer.parameters = minus
        backward.append(layer.build_circuit(x))
    layer.parameters = theta
    results = await manager.execute_batch(circuits=forward + backward, shots=shots, wait_for_results=True)
    lp = sum(loss_function(process_result(model, r), y) for r, y in zip(results[:count], ys)) / count
    lm = sum(loss_function(process_result(model, r), y) for r, y in zip(results[count:], ys)) / count
    g = ((lp - lm) / (2 * c_k)) * delta
    state["iteration"] += 1
    ms = (time.time() - start) * 1000
    return Result(g, (lp + lm) / 2.0, 2 * count, ms, "spsa_parallel_batch",
                  {"iteration": state["iteration"], "c_k": c_k, "a_k": a_k, "batch_size": full, "loss_plus": lp,
                   "loss_minus": lm, "perturbation_norm": float(np.linalg.norm(delta))})


def batch_rows(batch=32, n_qubits=8, depth=3):
    counts = {format(i, f"0{n_qubits}b"): 10 + i for i in range(0, 2 ** n_qubits, 17)}
    result = ExecutionResult(counts, {}, sum(counts.values()))
    backend = InstantBackend(result)
    layer = HardwareEfficientQuantumLayer(n_qubits, depth, backend)
    assert layer.parameters.size == 48
    xs = np.random.default_rng(4).random((batch, n_qubits))
    ys = np.random.default_rng(5).random(batch)
    manager = CircuitBatchManager(backend)
    loss = lambda output, target: float((output[0] - target) ** 2)  # noqa: E731
    rows = []
    for name, ours, subsample in [("parallel", ParallelSPSAEstimator(backend, manager), None),
                                  ("subsampled, k = 5", SubsampledSPSAEstimator(backend, manager), 5)]:
        state = {"iteration": 0}
        np.random.seed(8)
        a = asyncio.run(ours.estimate_batch_gradient(layer, xs, ys, loss))
        np.random.seed(8)
        b = asyncio.run(python_batch(manager, layer, xs, ys, loss, 1000, state, subsample))
        agree(np.allclose(a.gradients, b.gradients, rtol=1e-12, atol=0), f"{name}: the Python loop's gradient")
        calls = sizes([20 if subsample is None else 100], smallest=5)[0]
        korvid, python = per_call([lambda: ours.estimate_batch_gradient(layer, xs, ys, loss),
                                   lambda: python_batch(manager, layer, xs, ys, loss, 1000, state, subsample)],
                                  calls, repeats=REPEATS)
        rows.append({"estimator": name, "batch": batch, "parameters": 48, "circuits": a.n_circuit_executions,
                     "korvid": korvid, "python": python})
        print(rows[-1], flush=True)
    return rows


def main():
    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore", DeprecationWarning)
    estimates = estimate_rows()
    batches = batch_rows()
    results = results_dir()
    (results / "spsa.json").write_text(json.dumps({"estimate_gradient": estimates, "estimate_batch_gradient": batches},
                                                  indent=2))
    lines = table_header("estimate_gradient, instant backend", "korvid", "plain numpy SPSA",
                         "pennylane SPSAOptimizer.step")
    for r in estimates:
        lines.append(table_row(f"{r['parameters']} parameters", fmt(r["korvid"]),
                               f"{fmt(r['plain_numpy'])} (×{r['plain_numpy'] / r['korvid']:.1f})",
                               f"{fmt(r['pennylane_step'])} (×{r['pennylane_step'] / r['korvid']:.1f})"))
    lines += ["", *table_header("estimate_batch_gradient, instant backend", "circuits", "korvid",
                                "same loop in Python")]
    for r in batches:
        lines.append(table_row(f"{r['estimator']}, B = {r['batch']}, {r['parameters']}-parameter layer",
                               r["circuits"], fmt(r["korvid"]),
                               f"{fmt(r['python'])} (×{r['python'] / r['korvid']:.1f})"))
    table = "\n".join(lines) + "\n"
    (results / "spsa.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
