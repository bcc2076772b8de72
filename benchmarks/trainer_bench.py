"""The trainer's own cost per step, with the gradient estimate taken out.

- train_batch of QuantumTrainer with an estimator that answers at once (zero-cost), 1,000 parameters
  and 32 samples, on the per-sample path (estimate_gradient, 32 estimates averaged) and on the batch
  path (estimate_batch_gradient, one estimate); clipping on, Adam. Beside it the same step written in
  Python over numpy (dispatch, the two closures per sample, averaging, clipping, the Adam update).
- _adam_step on 1,000 and 1,000,000 parameters against torch.optim.Adam stepping a 1-D float64 tensor
  (default settings, with torch's default thread count and with one thread) and against the update
  written with numpy arrays. Ours splits a vector above 65,536 entries over the engine's thread pool.

Times are the best of 5 repeats of a loop of calls, per call.
"""
import asyncio
import json
import logging
import time

import numpy as np

from bench_worker import agree, best_of, results_dir, sizes, table_header, table_row
from korvid.ml.talvenor import QuantumTrainer, TrainingConfig
from support.optimizer_steps import numpy_adam

REPEATS = 5
N_PARAMETERS = 1000
BATCH = 32


def per_call(fn, calls, repeats=REPEATS):
    """Seconds per call of fn(calls), which makes `calls` calls: the best of `repeats` runs."""
    calls = sizes([calls], smallest=max(1, calls // 10))[0]
    return best_of(lambda: fn(calls), repeats)[0] / calls


class Result:
    def __init__(self, gradients):
        self.gradients = gradients
        self.function_value = 0.5
        self.n_circuit_executions = 2
        self.method = "zero_cost"


class PerSample:
    def __init__(self, n):
        self.result = Result(np.random.default_rng(1).normal(size=n) * 1e-3)

    async def estimate_gradient(self, circuit_builder, loss_function, parameters, frozen_indices, shots):
        return self.result


class Batch(PerSample):
    async def estimate_batch_gradient(self, model, batch_x, batch_y, loss_function, shots):
        return self.result


class Layer:
    def __init__(self, n):
        self.parameters = np.zeros(n)
        self._frozen_params = set()

    def update_parameters(self, new):
        self.parameters = new


class Model:
    def __init__(self, n):
        self.verrimont = Layer(n)
        self.output_dim = 2


class Manager:
    def get_backend(self):
        return None


def trainer(estimator):
    config = TrainingConfig("key", gradient_method="spsa", enable_circuit_batching=False, enable_nimbrow=False,
                            enable_performance_tracking=False)
    t = QuantumTrainer(config, Manager())
    t.gradient_computer = estimator
    return t


# ---- the same step in Python over numpy

class PythonTrainer:
    def __init__(self, estimator):
        self.gradient_computer = estimator
        self.state = {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-8}
        self.loss_function = lambda p, t: float(np.mean((p - t) ** 2))

    async def train_batch(self, model, batch_x, batch_y):
        start = time.time()
        layer = model.verrimont
        estimator = self.gradient_computer
        if hasattr(estimator, "estimate_batch_gradient"):
            result = await estimator.estimate_batch_gradient(model=model, batch_x=batch_x, batch_y=batch_y,
                                                             loss_function=self.loss_function, shots=1000)
            gradient, loss, n = result.gradients, result.function_value, result.n_circuit_executions
        else:
            gradient, loss, n = None, 0.0, 0
            for x, y in zip(batch_x, batch_y):
                def circuit_builder(params, x=x):
                    saved = layer.parameters.copy()
                    layer.parameters = params
                    try:
                        return layer.build_circuit(x)
                    finally:
                        layer.parameters = saved

                def loss_from_result(result, y=y):
                    return self.loss_function(layer._process_measurements(result)[:model.output_dim], y)

                result = await estimator.estimate_gradient(circuit_builder=circuit_builder,
                                                           loss_function=loss_from_result,
                                                           parameters=layer.parameters,
                                                           frozen_indices=layer._frozen_params, shots=1000)
                loss += result.function_value
                n += result.n_circuit_executions
                gradient = result.gradients if gradient is None else gradient + result.gradients
            gradient, loss = gradient / len(batch_x), loss / len(batch_x)
        norm = np.linalg.norm(gradient)
        if norm > 1.0:
            gradient = gradient * (1.0 / norm)
        layer.update_parameters(numpy_adam(self.state, layer.parameters, gradient, 0.01))
        elapsed = (time.time() - start) * 1000
        return {"loss": loss, "gradient_norm": float(np.linalg.norm(gradient)), "n_circuits": n,
                "circuit_time_ms": elapsed}


def train_batch_rows():
    rows = []
    bx, by = np.zeros((BATCH, 4)), np.zeros((BATCH, 2))
    for path, estimator_cls in (("per-sample", PerSample), ("batch", Batch)):
        stepped = {}
        for name, make in (("korvid", trainer), ("python", PythonTrainer)):
            model = Model(N_PARAMETERS)
            for _ in range(3):
                asyncio.run(make(estimator_cls(N_PARAMETERS)).train_batch(model, bx, by))
            stepped[name] = model.verrimont.parameters
        agree(np.allclose(stepped["korvid"], stepped["python"], rtol=1e-9, atol=1e-15),
              f"train_batch ({path}) parameters after three steps against the Python step")
        times = {}
        for name, make in (("korvid", trainer), ("python", PythonTrainer)):
            t = make(estimator_cls(N_PARAMETERS))
            model = Model(N_PARAMETERS)

            async def loop(calls):
                for _ in range(calls):
                    await t.train_batch(model, bx, by)
            times[name] = per_call(lambda calls: asyncio.run(loop(calls)), 200 if path == "batch" else 50)
        rows.append({"path": path, "parameters": N_PARAMETERS, "samples": BATCH,
                     "korvid_us": times["korvid"] * 1e6, "python_us": times["python"] * 1e6})
    return rows


def adam_rows():
    try:
        import torch
    except ImportError as error:
        torch = None
        missing = str(error)
    rows = []
    for n in sizes((1000, 1_000_000)):
        calls = 2000 if n == 1000 else 20
        rng = np.random.default_rng(n)
        p0, g = rng.normal(size=n), rng.normal(size=n)
        t = trainer(None)

        def ours(k):
            p = p0
            for _ in range(k):
                p = t._adam_step(p, g)

        state = {"m": None, "v": None, "t": 0, "beta1": 0.9, "beta2": 0.999, "epsilon": 1e-8}

        def numpy_reference(k):
            p = p0
            for _ in range(k):
                p = numpy_adam(state, p, g, 0.01)

        checked, reference = trainer(None), dict(state)
        p_ours = p_ref = p0
        for _ in range(3):
            p_ours, p_ref = checked._adam_step(p_ours, g), numpy_adam(reference, p_ref, g, 0.01)
        agree(np.allclose(p_ours, p_ref, rtol=1e-9, atol=1e-15), f"_adam_step on {n:,} parameters against numpy")
        row = {"parameters": n, "korvid_us": per_call(ours, calls) * 1e6,
               "numpy_us": per_call(numpy_reference, calls) * 1e6}
        if torch is not None:
            fresh = torch.nn.Parameter(torch.from_numpy(p0.copy()))
            fresh.grad = torch.from_numpy(g.copy())
            stepper = torch.optim.Adam([fresh], lr=0.01)
            for _ in range(3):
                stepper.step()
            agree(np.allclose(fresh.detach().numpy(), p_ours, rtol=1e-9, atol=1e-12),
                  f"_adam_step on {n:,} parameters against torch.optim.Adam")
            param = torch.nn.Parameter(torch.from_numpy(p0.copy()))
            param.grad = torch.from_numpy(g.copy())
            optimiser = torch.optim.Adam([param], lr=0.01)

            def torch_step(k):
                for _ in range(k):
                    optimiser.step()
            threads = torch.get_num_threads()
            row["torch_us"] = per_call(torch_step, calls) * 1e6
            torch.set_num_threads(1)
            row["torch_1_thread_us"] = per_call(torch_step, calls) * 1e6
            torch.set_num_threads(threads)
        else:
            row["torch_missing"] = missing
        rows.append(row)
    return rows


def main():
    logging.disable(logging.WARNING)
    batches = train_batch_rows()
    adam = adam_rows()
    results = results_dir()
    (results / "trainer.json").write_text(json.dumps({"train_batch": batches, "adam_step": adam}, indent=2))
    lines = table_header("train_batch, zero-cost estimator", "korvid (µs)", "same step in Python + numpy (µs)",
                         "Python ÷ korvid")
    for r in batches:
        lines.append(table_row(f"{r['path']}, {r['parameters']:,} parameters, {r['samples']} samples",
                               f"{r['korvid_us']:.0f}", f"{r['python_us']:.0f}",
                               f"{r['python_us'] / r['korvid_us']:.1f}"))
    lines += ["", *table_header("_adam_step", "korvid (µs)", "torch.optim.Adam, 1-D tensor (µs)",
                                "the same, 1 thread (µs)", "numpy (µs)", "torch ÷ korvid",
                                "torch 1 thread ÷ korvid", "numpy ÷ korvid")]
    for r in adam:
        k = r["korvid_us"]
        if "torch_us" in r:
            torch_cells = (f"{r['torch_us']:.1f} | {r['torch_1_thread_us']:.1f}",
                           f"{r['torch_us'] / k:.1f} | {r['torch_1_thread_us'] / k:.1f}")
        else:
            torch_cells = ("not installed | not installed", "- | -")
        lines.append(table_row(f"{r['parameters']:,} parameters", f"{k:.1f}", torch_cells[0], f"{r['numpy_us']:.1f}",
                               torch_cells[1], f"{r['numpy_us'] / k:.1f}"))
    table = "\n".join(lines) + "\n"
    (results / "trainer.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
