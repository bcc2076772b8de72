"""Running one benchmark row in a child process, so each peer's imports and memory stay its own."""
import json
import subprocess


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


def fmt_seconds(seconds):
    """A duration as a table cell: s, ms, µs or ns with two decimals (none for ns)."""
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e9:.0f} ns"
