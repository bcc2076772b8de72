"""Runs every benchmarks/*_bench.py in turn and prints their tables.

Each bench script is standalone: it writes benchmarks/results/<name>.json and
<name>.md and prints its table. `make bench` calls this file.
"""
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def main() -> int:
    (HERE / "results").mkdir(exist_ok=True)
    scripts = sorted(HERE.glob("*_bench.py"))
    failed = []
    for script in scripts:
        print(f"== {script.name}", flush=True)
        if subprocess.run([sys.executable, str(script)]).returncode != 0:
            failed.append(script.name)
    for md in sorted((HERE / "results").glob("*.md")):
        print(f"\n## {md.stem}\n")
        print(md.read_text())
    if failed:
        print("failed:", ", ".join(failed), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
