"""Call overhead of toolkit-bound callables against plain host functions."""
import json
import pathlib
import timeit

import kv_probe as p

RESULTS = pathlib.Path(__file__).resolve().parent / "results"


def host_basic(a, b=1, *, c=None):
    return (a, b, c)


def best(stmt, number=200_000):
    return min(timeit.repeat(stmt, number=number, repeat=5)) / number * 1e9


def main():
    rows = [
        ("positional call f(1, 2)", best(lambda: p.basic(1, 2)), best(lambda: host_basic(1, 2))),
        ("keyword call f(1, b=2, c='x')", best(lambda: p.basic(1, b=2, c="x")),
         best(lambda: host_basic(1, b=2, c="x"))),
        ("coroutine creation + close", best(lambda: p.add_later(1).close(), 50_000), None),
    ]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "kv.json").write_text(json.dumps(
        [{"case": c, "kv_ns": k, "host_ns": h} for c, k, h in rows], indent=2))
    lines = ["| case | kv (ns/call) | host def (ns/call) |", "|---|---|---|"]
    for case, k, h in rows:
        lines.append(f"| {case} | {k:.0f} | {'' if h is None else f'{h:.0f}'} |")
    (RESULTS / "kv.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
