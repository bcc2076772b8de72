"""Runs every benchmarks/*_bench.py in turn and prints their tables.

Each bench script is standalone: it writes benchmarks/results/<name>.json and <name>.md and prints its
table. `make bench` calls this file.

`run.py --quick` (CI) runs every script at its smallest size, in seconds each, with its agreement
checks; the tables go to benchmarks/results/quick/. Either way the run fails when any script fails,
and an agreement check that does not hold fails its script.
"""
import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_worker import QUICK_VARIABLE, quick, results_dir  # noqa: E402

QUICK_TIMEOUT = 600  # seconds per script: a smoke run that takes longer is stuck


def main() -> int:
    env = dict(os.environ)
    args, timeout = [], None
    if quick():
        env[QUICK_VARIABLE] = "1"
        # the quick sizes are far too small for thread teams to pay off, and idle teams spin on a busy machine
        env.setdefault("OMP_NUM_THREADS", "1")
        args, timeout = ["--quick"], QUICK_TIMEOUT
    results = results_dir()
    failed, times = [], {}
    start = time.perf_counter()
    for script in sorted(HERE.glob("*_bench.py")):
        print(f"== {script.name}", flush=True)
        began = time.perf_counter()
        try:
            code = subprocess.run([sys.executable, str(script), *args], env=env, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            print(f"{script.name} did not finish in {timeout} s", file=sys.stderr)
            code = None
        times[script.name] = time.perf_counter() - began
        if code != 0:
            failed.append(script.name)
    total = time.perf_counter() - start
    for md in sorted(results.glob("*.md")):
        print(f"\n## {md.stem}\n")
        print(md.read_text())
    print("\n".join(f"{seconds:7.1f} s  {name}" for name, seconds in times.items()))
    print(f"{total:7.1f} s  in all")
    if failed:
        print("failed:", ", ".join(failed), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
