"""Running one benchmark row in a child process, so each peer's imports and memory stay its own;
and the timing, sizing, agreement checks and formatting that the bench scripts share."""
import json
import math
import os
import pathlib
import random
import subprocess
import sys
import time
import timeit

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
QUICK_VARIABLE = "KORVID_BENCH_QUICK"
# the repository's test support (fakes, references) is importable as `support.*`
if str(HERE.parent / "tests") not in sys.path:
    sys.path.insert(0, str(HERE.parent / "tests"))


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


def repeats(repeat):
    """How many timed runs a timing makes: `repeat`, or at most two under --quick."""
    return min(repeat, 2) if quick() else repeat


def best_of(fn, repeat=3, warmup=False):
    """(shortest of `repeat` runs of fn() in seconds, the last run's result); one untimed call
    first when `warmup`. Each run's result is dropped before the next run starts, so a large
    result is held once."""
    if warmup:
        fn()
    times, result = [], None
    for _ in range(repeats(repeat)):
        result = None
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def best_interleaved(fns, repeat=3, warmup=False):
    """[(shortest seconds, last result)] for each of fns, run in turn `repeat` times, so a change of
    load on the shared machine weighs on every side alike; one untimed round first when `warmup`."""
    if warmup:
        for fn in fns:
            fn()
    times, results = [[] for _ in fns], [None] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            results[i] = fn()
            times[i].append(time.perf_counter() - start)
    return [(min(t), r) for t, r in zip(times, results)]


def per_call(fn, number, repeat=5, warmup=False):
    """Seconds per call of fn(): the best of `repeat` timings of `number` calls each."""
    if warmup:
        fn()
    return min(timeit.repeat(fn, number=number, repeat=repeats(repeat))) / number


def in_turns(first, second, rounds):
    """The best seconds of each of two functions run in turns, `rounds` times each, so a busy
    machine slows both alike."""
    (a, _), (b, _) = best_interleaved([first, second], repeats(rounds))
    return a, b


def quick():
    """True under `run.py --quick` (or a script run with --quick): every script then runs its
    smallest size only, in seconds, with its agreement checks. Child processes a script starts
    inherit it through the environment."""
    if "--quick" in sys.argv[1:]:
        os.environ[QUICK_VARIABLE] = "1"
    return os.environ.get(QUICK_VARIABLE) == "1"


def sizes(full, smallest=None):
    """The sizes a script sweeps: all of `full`, or only the first (or `smallest`) when quick."""
    if quick():
        return [full[0] if smallest is None else smallest]
    return list(full)


def results_dir():
    """Where a script writes its <name>.json and <name>.md: benchmarks/results, or its quick/
    folder under --quick, so a smoke run never overwrites the tables of a full one."""
    folder = RESULTS / "quick" if quick() else RESULTS
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def agree(ok, what):
    """An agreement check between Korvid and its peer: a failed one stops the script with exit
    code 1, so `run.py` (and CI's quick run) fails."""
    if not ok:
        print(f"agreement check failed: {what}", file=sys.stderr)
        sys.exit(1)


def publish(name, data, lines):
    """Writes <name>.json (data) and <name>.md (the table's lines) into results_dir() and prints the table."""
    folder = results_dir()
    (folder / f"{name}.json").write_text(json.dumps(data, indent=2))
    (folder / f"{name}.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def fmt(seconds):
    """A duration in s, ms or µs; a negative one (a difference) keeps its sign."""
    sign = "-" if seconds < 0 else ""
    seconds = abs(seconds)
    if seconds >= 1:
        return f"{sign}{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{sign}{seconds * 1e3:.2f} ms"
    return f"{sign}{seconds * 1e6:.1f} µs"


def table_row(*cells):
    """One row of a markdown table: each cell as format() writes it, between pipes; None leaves a cell
    blank."""
    return "|" + "|".join(" " if cell is None else f" {cell} " for cell in cells) + "|"


def table_header(*titles):
    """A markdown table's first two lines: the titles' row and the rule under it."""
    return [table_row(*titles), "|" + "---|" * len(titles)]


def random_layouts(n_circuits, n_qubits, n_gates, seed=7):
    """The same random gate lists for every runner: (kind, qubits, angle or None) over H, X, RX, RY,
    RZ, CNOT and CZ."""
    rng = random.Random(seed)
    layouts = []
    for _ in range(n_circuits):
        gates = []
        for _ in range(n_gates):
            kind = rng.choice(["H", "X", "RX", "RY", "RZ", "CNOT", "CZ"])
            if kind in ("CNOT", "CZ"):
                gates.append((kind, tuple(rng.sample(range(n_qubits), 2)), None))
            else:
                gates.append((kind, (rng.randrange(n_qubits),), rng.uniform(0, 2 * math.pi) if kind[0] == "R" else None))
        layouts.append(gates)
    return layouts
