"""Call overhead of toolkit-bound callables against the same callables written in Python.

Each row times a kv callable and its host twin; their repeats are short and
interleaved so both see the same machine load, and the best repeat of each is kept.
"""
import json
import timeit

import kv_probe as p
from bench_worker import agree, results_dir, sizes, table_header, table_row

REPEATS = sizes([200], smallest=10)[0]


def host_basic(a, b=1, *, c=None):
    return (a, b, c)


class HostEcho:
    def m(self, x):
        return x

    async def am(self, x):
        return x


# Runs a coroutine that finishes without suspending; its result. One copy per side,
# so the interpreter specializes each call site for its own coroutine type.
def drive_kv(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


def drive_host(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


def best_pair(kv_stmt, host_stmt, number):
    """Best ns per call of each, over interleaved repeats."""
    kv, host = [], []
    for _ in range(REPEATS):
        kv.append(timeit.timeit(kv_stmt, number=number))
        if host_stmt is not None:
            host.append(timeit.timeit(host_stmt, number=number))
    scale = 1e9 / number
    return min(kv) * scale, (min(host) * scale if host else None)


def main():
    kv_obj, host_obj = p.Echo(), HostEcho()
    agree(drive_kv(kv_obj.am(1)) == drive_host(host_obj.am(1)) == 1, "both coroutine methods give their argument")
    cases = [
        ("positional call f(1, 2)", lambda: p.basic(1, 2), lambda: host_basic(1, 2), 5_000),
        ("keyword call f(1, b=2, c='x')", lambda: p.basic(1, b=2, c="x"),
         lambda: host_basic(1, b=2, c="x"), 5_000),
        ("method call obj.m(1)", lambda: kv_obj.m(1), lambda: host_obj.m(1), 5_000),
        ("coroutine method, created and run: obj.am(1)", lambda: drive_kv(kv_obj.am(1)),
         lambda: drive_host(host_obj.am(1)), 2_000),
        ("coroutine creation + close", lambda: p.add_later(1).close(), None, 2_000),
    ]
    rows = [(case, *best_pair(k, h, n)) for case, k, h, n in cases]
    results = results_dir()
    (results / "kv.json").write_text(json.dumps(
        [{"case": c, "kv_ns": k, "host_ns": h} for c, k, h in rows], indent=2))
    lines = table_header("case", "kv (ns/call)", "host def (ns/call)")
    for case, k, h in rows:
        lines.append(table_row(case, f"{k:.0f}", "" if h is None else f"{h:.0f}"))
    (results / "kv.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
