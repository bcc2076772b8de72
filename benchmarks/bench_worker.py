"""Running one benchmark row in a child process, so each peer's imports and memory stay its own;
and the best-of-k timing every bench uses."""
import json
import subprocess
import time


def run_json(cmd, timeout):
    """Runs cmd; its last line of output is the row's JSON. A peer that is not installed
    gives {"missing": ...}, a failure or time-out {"error": ...}."""
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {timeout} s"}
    if p.returncode != 0:
        lines = [line for line in (p.stderr or p.stdout).strip().splitlines() if line.strip()]
        last = lines[-1] if lines else f"exit code {p.returncode}"
        if "ModuleNotFoundError" in last or "ImportError" in last:
            return {"missing": last.split(":", 1)[-1].strip()}
        return {"error": last[-200:]}
    return json.loads(p.stdout.strip().splitlines()[-1])


def best_time(fn, repeat=3, warmup=False):
    """The shortest of `repeat` timed calls of fn(), in seconds; one untimed call first when `warmup`."""
    if warmup:
        fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)
