"""The optimisation loop's update step and the whole loop against numpy and SciPy, in one run.

- `ParameterUpdate("adam").update` on float64 vectors of 10^4 to 10^6 entries (steady state: the
  moments exist and are updated in place) against the same step written with numpy arrays; both
  give the same numbers bit for bit (checked in the run). Ours splits a vector above 65,536 entries
  over the engine's thread pool; also shown on one thread (KORVID_NUM_THREADS=1, a child process).
- `run_dravelin` (Adam, tolerance 1e-9) on a separable quadratic with its gradient against
  `scipy.optimize.minimize` (BFGS, with the gradient) and against the same loop written in Python over
  numpy, which must end at the same parameters.
"""
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "benchmarks"), str(ROOT / "build" / "python"), str(ROOT / "tests")]

import numpy as np  # noqa: E402
from scipy.optimize import minimize  # noqa: E402

import bench_worker as bw  # noqa: E402
from korvid.workflows.dravelin import ParameterUpdate, run_dravelin  # noqa: E402
from support.optimizer_steps import NumpyUpdate  # noqa: E402

RESULTS = ROOT / "benchmarks" / "results"
CALLS = 20


def step_time(n, which):
    rng = np.random.default_rng(n)
    p, g = rng.normal(size=n), rng.normal(size=n)
    rule = ParameterUpdate(0.01, "adam") if which == "korvid" else NumpyUpdate(0.01, "adam")
    rule.update(p, g)  # the moments exist from here on

    def steps():
        out = None
        for _ in range(CALLS):
            out = rule.update(p, g)
        return out

    seconds, out = bw.best_of(steps, 5)
    return seconds / CALLS, out


def one_thread(n):
    """Ours on one engine thread, in a child process (the pool's size is fixed when it starts)."""
    code = (f"import sys, json; sys.argv = ['x']; sys.path[:0] = {sys.path[:3]!r}\n"
            f"import workflows_bench as w; print(json.dumps(w.step_time({n}, 'korvid')[0]))")
    env = dict(os.environ, KORVID_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def step_row(n):
    ours, out = step_time(n, "korvid")
    peer, expected = step_time(n, "numpy")
    bw.agree(np.array_equal(out, expected), f"Adam step on {n} entries")
    return {"entries": n, "korvid": ours, "korvid_one_thread": one_thread(n), "numpy": peer}


def quadratic(dims):
    centre = np.linspace(-1.0, 1.0, dims)
    weights = np.linspace(1.0, 4.0, dims)
    return (lambda x: float(np.sum(weights * (x - centre) ** 2)), lambda x: 2.0 * weights * (x - centre), centre)


def python_dravelin(loss, start, gradient, lr, max_iterations, tolerance):
    """run_dravelin's loop and checker (patience 10) written in Python over numpy."""
    rule, parameters, history = NumpyUpdate(lr, "adam"), start.copy(), []
    best, stale = float("inf"), 0
    for _ in range(max_iterations):
        value = loss(parameters)
        history.append(value)
        grads = gradient(parameters)
        if value < best - tolerance:
            best, stale = value, 0
        else:
            stale += 1
        if stale >= 10 or (len(history) >= 2 and abs(history[-1] - history[-2]) < tolerance):
            break
        parameters = rule.update(parameters, grads)
    return parameters, history


def loop_row(dims):
    loss, gradient, centre = quadratic(dims)
    start = np.zeros(dims)
    lr, max_iterations, tolerance = 0.01, 5000, 1e-9
    (ours, result), (plain, (parameters, history)) = bw.best_interleaved(
        [lambda: run_dravelin(loss, start, lr, max_iterations, tolerance, gradient),
         lambda: python_dravelin(loss, start, gradient, lr, max_iterations, tolerance)], 5)
    bw.agree(np.array_equal(result["parameters"], parameters) and result["loss_history"] == history,
             f"run_dravelin and the Python loop, {dims} dimensions")
    scipy_time, found = bw.best_of(lambda: minimize(loss, start, jac=gradient, method="BFGS"), 3)
    bw.agree(np.allclose(found.x, centre, atol=1e-4), "BFGS found the minimum")
    return {"dims": dims, "korvid": ours, "korvid_iterations": result["iterations"], "korvid_loss": result["loss"],
            "python_loop": plain, "scipy_bfgs": scipy_time, "scipy_evaluations": int(found.nfev),
            "scipy_loss": float(found.fun)}


def main():
    steps = [step_row(n) for n in bw.sizes([10_000, 100_000, 1_000_000])]
    loops = [loop_row(d) for d in bw.sizes([10, 1000])]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "workflows.json").write_text(json.dumps({"adam_step": steps, "run_dravelin": loops}, indent=2))
    lines = bw.table_header("Adam step, float64 vector", "korvid", "korvid, one thread", "numpy", "numpy ÷ korvid",
                            "numpy ÷ korvid on one thread")
    for r in steps:
        lines.append(bw.table_row(f"{r['entries']:,} entries", bw.fmt(r["korvid"]), bw.fmt(r["korvid_one_thread"]),
                                  bw.fmt(r["numpy"]), f"{r['numpy'] / r['korvid']:.1f}",
                                  f"{r['numpy'] / r['korvid_one_thread']:.1f}"))
    lines += ["", *bw.table_header("quadratic, from 0", "`run_dravelin` (Adam, lr 0.01)", "iterations", "final loss",
                                   "the same loop in Python", "loop ÷ korvid", "SciPy BFGS",
                                   "evaluations", "final loss", "BFGS ÷ korvid")]
    for r in loops:
        t = r["korvid"]
        lines.append(bw.table_row(f"{r['dims']:,} dimensions", bw.fmt(t), r["korvid_iterations"],
                                  f"{r['korvid_loss']:.2e}", bw.fmt(r["python_loop"]),
                                  f"{r['python_loop'] / t:.2f}", bw.fmt(r["scipy_bfgs"]),
                                  r["scipy_evaluations"], f"{r['scipy_loss']:.2e}",
                                  f"{r['scipy_bfgs'] / t:.2f}"))
    table = "\n".join(lines) + "\n"
    (RESULTS / "workflows.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
