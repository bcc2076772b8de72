"""Async runtime speed: ResultCache against cachetools.LRUCache under a threading.RLock, key
derivation against hashlib in Python, and 20,000 circuits through AsyncQuantumExecutor.submit_batch
on an instant client against a plain-Python asyncio batching loop of the same shape.

The executor's worker sleeps 10 ms at the end of every pass and submits at most one batch per
pass, so the executor rows are bound by the passes: the table gives the time per pass and what is
left of it after the sleep (the overhead per pass). asyncio.sleep is wrapped to count the passes
of both loops alike.
"""
import asyncio
import collections
import hashlib
import json
import random
import sys
import threading
import time

import numpy as np

from bench_worker import agree, best_of, repeats, results_dir, sizes, table_header, table_row
from korvid.runtime.tessomir import ResultCache
from korvid.runtime.velloran import AsyncQuantumExecutor
from support.layer_records import layer_record  # the repository's own test records

REPEATS = repeats(5)


# ---------------------------------------------------------------- cache: mixed get/put

def lru_stream(keys, ops, hit_share, seed=7):
    """Keys to look up: a share hit_share of them stored at that moment (an LRU of len(keys)
    entries is followed along, so evicted keys are never asked for as hits), the rest new."""
    rng = random.Random(seed)
    table = collections.OrderedDict.fromkeys(keys)
    live, where = list(keys), {k: i for i, k in enumerate(keys)}
    stream = []
    for i in range(ops):
        if rng.random() < hit_share:
            key = live[rng.randrange(len(live))]
            table.move_to_end(key)
        else:
            key = f"n{i:015x}"
            old, _ = table.popitem(last=False)
            at, last = where.pop(old), live.pop()
            if last != old:
                live[at], where[last] = last, at
            table[key] = None
            where[key] = len(live)
            live.append(key)
        stream.append(key)
    return stream

def cache_row(entries=10_000, ops=sizes([200_000], smallest=20_000)[0], hit_share=0.9):
    import cachetools

    keys = [f"{i:016x}" for i in range(entries)]
    stream = lru_stream(keys, ops, hit_share)

    def korvid_run():
        cache = ResultCache(entries)
        for k in keys:
            cache.put(k, k)
        get, put = cache.get, cache.put
        start = time.perf_counter()
        for k in stream:
            if get(k) is None:
                put(k, k)
        return time.perf_counter() - start, cache.stats()["hits"]

    def peer_run():
        cache, lock = cachetools.LRUCache(entries), threading.RLock()
        for k in keys:
            cache[k] = k
        hits = 0
        start = time.perf_counter()
        for k in stream:
            with lock:
                v = cache.get(k)
            if v is None:
                with lock:
                    cache[k] = k
            else:
                hits += 1
        return time.perf_counter() - start, hits

    # interleaved, so a load change on the shared machine hits both sides alike
    runs = [(korvid_run(), peer_run()) for _ in range(REPEATS)]
    ours, peer = min(r[0] for r in runs), min(r[1] for r in runs)
    # recency order differs between the two only in ties; the hit counts show the same workload
    agree(ours[1] == peer[1], f"the same hits on both sides ({ours[1]} and {peer[1]})")
    return {"ops": ops, "entries": entries, "korvid_ns": ours[0] / ops * 1e9, "peer_ns": peer[0] / ops * 1e9,
            "korvid_hits": ours[1], "peer_hits": peer[1]}


# ---------------------------------------------------------------- key derivation

def key_row(calls=sizes([2_000], smallest=200)[0]):
    record = layer_record(8, 2, 3)
    key = ResultCache.generate_key

    def peer(x):
        return hashlib.sha256(str(x).encode()).hexdigest()[:16]

    runs = [(best_of(lambda: [key(record) for _ in range(calls)], 1)[0],
             best_of(lambda: [peer(record) for _ in range(calls)], 1)[0]) for _ in range(REPEATS)]
    ours, theirs = min(r[0] for r in runs), min(r[1] for r in runs)
    return {"calls": calls, "korvid_us": ours / calls * 1e6, "peer_us": theirs / calls * 1e6,
            "korvid_text_chars": len(_exact_text(record)), "peer_text_chars": len(str(record))}


def _exact_text(record):
    with np.printoptions(threshold=sys.maxsize, floatmode="unique"):
        return str(record)


# ---------------------------------------------------------------- executor against a plain loop

class InstantClient:
    def __init__(self):
        self.jobs = {}

    async def submit_batch(self, circuits):
        job_id = len(self.jobs)
        self.jobs[job_id] = circuits
        return job_id

    async def get_status(self, job_id):
        return "completed"

    async def get_results(self, job_id):
        return self.jobs.pop(job_id)

    async def cancel_job(self, job_id):
        self.jobs.pop(job_id, None)


class PlainExecutor:
    """The same shape in plain Python: a future per circuit, a deque, one worker task passing
    every 10 ms, one batch per pass, polling, a dict cache keyed by the text's SHA-256."""

    def __init__(self, client, batch_size=20, max_concurrent=100):
        self.client, self.batch_size, self.max_concurrent = client, batch_size, max_concurrent
        self.cache, self.queue, self.in_flight = {}, collections.deque(), {}
        self.task, self.running = None, False

    async def submit(self, circuit):
        key = hashlib.sha256(str(circuit).encode()).hexdigest()[:16]
        future = asyncio.get_running_loop().create_future()
        if key in self.cache:
            future.set_result(self.cache[key])
            return future
        self.queue.append((circuit, future, key))
        if not self.running:
            self.running = True
            self.task = asyncio.create_task(self.worker())
        return future

    async def submit_batch(self, circuits):
        futures = [await self.submit(c) for c in circuits]
        return list(await asyncio.gather(*futures))

    async def worker(self):
        while self.running or self.queue or self.in_flight:
            if self.queue and len(self.in_flight) < self.max_concurrent:
                batch = [self.queue.popleft() for _ in range(min(len(self.queue), self.batch_size))]
                job_id = await self.client.submit_batch([c for c, _, _ in batch])
                self.in_flight[job_id] = (batch, time.time())
            for job_id, (batch, _) in list(self.in_flight.items()):
                if await self.client.get_status(job_id) == "completed":
                    for (_, future, key), result in zip(batch, await self.client.get_results(job_id)):
                        if not future.done():
                            future.set_result(result)
                            self.cache[key] = result
                    del self.in_flight[job_id]
            await asyncio.sleep(0.01)

    async def shutdown(self):
        self.running = False
        if self.task:
            await self.task


def executor_rows(n=sizes([20_000], smallest=2_000)[0]):
    circuits = [f"circuit-{i}" for i in range(n)]
    passes = [0]
    real_sleep = asyncio.sleep

    def counting_sleep(delay, *args, **kwargs):
        if delay == 0.01:
            passes[0] += 1
        return real_sleep(delay, *args, **kwargs)

    async def run(make, warm):
        ex = make()
        if warm:
            await ex.submit_batch(circuits[::2])
        passes[0] = 0
        start = time.perf_counter()
        out = await ex.submit_batch(circuits)
        elapsed = time.perf_counter() - start
        count = passes[0]
        await ex.shutdown()
        agree(out == circuits, "every circuit's result, in order")
        return elapsed, count

    async def sleep_alone(count=sizes([200], smallest=20)[0]):
        start = time.perf_counter()
        for _ in range(count):
            await real_sleep(0.01)
        return (time.perf_counter() - start) / count

    asyncio.sleep = counting_sleep
    try:
        rows = []
        for label, warm in (("cold", False), ("half cache hits", True)):
            for side, make in (("korvid", lambda: AsyncQuantumExecutor(backend_instance=InstantClient(), cache_size=n)),
                               ("plain", lambda: PlainExecutor(InstantClient()))):
                elapsed, count = asyncio.run(run(make, warm))
                rows.append({"case": label, "side": side, "seconds": elapsed, "passes": count})
        sleep = asyncio.run(sleep_alone())
    finally:
        asyncio.sleep = real_sleep
    for row in rows:
        row["ms_per_pass"] = row["seconds"] / row["passes"] * 1e3
        row["overhead_us_per_pass"] = (row["seconds"] / row["passes"] - sleep) * 1e6
    return {"circuits": n, "sleep_ms": sleep * 1e3, "rows": rows}


def main():
    cache = cache_row()
    key = key_row()
    executor = executor_rows()
    results = results_dir()
    (results / "runtime.json").write_text(json.dumps({"cache": cache, "key": key, "executor": executor}, indent=2))
    lines = [
        *table_header("case", "korvid", "peer", "peer ÷ korvid", "peer"),
        table_row(f"ResultCache get, put on miss ({cache['ops']:,} ops, {cache['korvid_hits'] / cache['ops']:.0%} hits, "
                  f"{cache['entries']:,} entries)",
                  f"{cache['korvid_ns']:.0f} ns/op", f"{cache['peer_ns']:.0f} ns/op",
                  f"{cache['peer_ns'] / cache['korvid_ns']:.1f}", "cachetools.LRUCache under threading.RLock"),
        table_row(f"generate_key, bound 8-qubit layer record ({key['korvid_text_chars']:,} / "
                  f"{key['peer_text_chars']:,} chars of text)",
                  f"{key['korvid_us']:.1f} µs", f"{key['peer_us']:.1f} µs",
                  f"{key['peer_us'] / key['korvid_us']:.2f}", "hashlib.sha256(str(x).encode())"),
        "",
        f"{executor['circuits']:,} circuits through submit_batch, instant client, batch_size 20, max_concurrent 100; "
        f"asyncio.sleep(0.01) alone takes {executor['sleep_ms']:.2f} ms here.",
        "",
        *table_header("case", "side", "total (s)", "passes", "ms per pass", "overhead per pass (µs)"),
    ]
    for r in executor["rows"]:
        lines.append(table_row(r["case"], r["side"], f"{r['seconds']:.2f}", r["passes"], f"{r['ms_per_pass']:.3f}",
                               f"{r['overhead_us_per_pass']:.0f}"))
    (results / "runtime.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
