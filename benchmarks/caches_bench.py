"""Circuit and result caches: key building and lookups of QuantumCircuitCache, LRUCache get/put, and
MultiLevelCache.hash_params, each beside the same work written in Python (f-strings, hashlib,
OrderedDict) and cachetools."""
import collections
import hashlib
import json
import random
import time

import cachetools
import numpy as np
from bench_worker import agree, fmt, per_call, results_dir, sizes, table_header, table_row

from korvid.backends.brisgane import CircuitBuilder
from korvid.ml.nimbrow import QuantumCircuitCache
from korvid.optimization.sandrevik import LRUCache, MultiLevelCache

REPEATS = 7
CALLS = sizes([2000], smallest=200)[0]


# ---------------------------------------------------------------- QuantumCircuitCache

def hundred_gate_circuit():
    rng = random.Random(5)
    builder = CircuitBuilder(8)
    for _ in range(100):
        kind = rng.choice(["h", "rx", "cnot", "cz", "ry"])
        a, b = rng.sample(range(8), 2)
        if kind in ("cnot", "cz"):
            getattr(builder, kind)(a, b)
        elif kind == "h":
            builder.h(a)
        else:
            getattr(builder, kind)(a, rng.random())
    return builder.build()


class PythonCircuitCache:
    """Levels 1 and 2 of the cache written in Python, keys with an f-string and hashlib.sha256."""

    def __init__(self, max_compiled=1000, max_results=5000, ttl=300.0):
        self.compiled, self.results = collections.OrderedDict(), {}
        self.max_compiled, self.max_results, self.ttl = max_compiled, max_results, ttl
        self.hits = self.misses = self.evictions = 0

    def circuit_hash(self, circuit, backend_name=""):
        gates = "_".join(f"{g.gate_type.value}_{','.join(str(q) for q in g.qubits)}" for g in circuit.gates)
        text = f"{circuit.n_qubits}_{len(circuit.gates)}_{gates}_{backend_name}"
        return hashlib.sha256(text.encode()).hexdigest()[:16]

    def result_hash(self, circuit, parameters, shots):
        params = "_".join(f"{p:.4f}" for p in parameters)
        text = f"{self.circuit_hash(circuit)}_{params}_{shots}"
        return hashlib.sha256(text.encode()).hexdigest()[:16]

    def get_compiled_circuit(self, circuit, backend_name):
        key = self.circuit_hash(circuit, backend_name)
        if key in self.compiled:
            self.hits += 1
            self.compiled.move_to_end(key)
            return self.compiled[key]
        self.misses += 1
        return None

    def cache_compiled_circuit(self, circuit, backend_name, compiled):
        key = self.circuit_hash(circuit, backend_name)
        if len(self.compiled) >= self.max_compiled:
            self.compiled.popitem(last=False)
            self.evictions += 1
        self.compiled[key] = compiled

    def get_execution_result(self, circuit, parameters, shots):
        key = self.result_hash(circuit, parameters, shots)
        entry = self.results.get(key)
        if entry is None:
            self.misses += 1
            return None
        if time.time() - entry[1] < self.ttl:
            self.hits += 1
            return entry[0]
        del self.results[key]
        self.misses += 1
        return None

    def cache_execution_result(self, circuit, parameters, shots, result):
        key = self.result_hash(circuit, parameters, shots)
        if len(self.results) >= self.max_results:
            oldest = min(self.results, key=lambda k: self.results[k][1])
            del self.results[oldest]
            self.evictions += 1
        self.results[key] = (result, time.time())


def circuit_cache_rows():
    circuit = hundred_gate_circuit()
    params = np.random.default_rng(1).random(20)
    korvid, python = QuantumCircuitCache(), PythonCircuitCache()
    agree(korvid._circuit_hash(circuit, "hw") == python.circuit_hash(circuit, "hw"), "circuit keys")
    agree(korvid._result_hash(circuit, params, 1000) == python.result_hash(circuit, params, 1000), "result keys")
    for cache in (korvid, python):
        cache.cache_compiled_circuit(circuit, "hw", "compiled")
        cache.cache_execution_result(circuit, params, 1000, "result")
    cases = [
        ("circuit key (`_circuit_hash`)", lambda: korvid._circuit_hash(circuit, "hw"),
         lambda: python.circuit_hash(circuit, "hw")),
        ("`get_compiled_circuit` hit", lambda: korvid.get_compiled_circuit(circuit, "hw"),
         lambda: python.get_compiled_circuit(circuit, "hw")),
        ("`cache_compiled_circuit`", lambda: korvid.cache_compiled_circuit(circuit, "hw", "compiled"),
         lambda: python.cache_compiled_circuit(circuit, "hw", "compiled")),
        ("`get_execution_result` hit, 20 parameters", lambda: korvid.get_execution_result(circuit, params, 1000),
         lambda: python.get_execution_result(circuit, params, 1000)),
        ("`cache_execution_result`, 20 parameters",
         lambda: korvid.cache_execution_result(circuit, params, 1000, "result"),
         lambda: python.cache_execution_result(circuit, params, 1000, "result")),
    ]
    rows = []
    for case, k, p in cases:
        rows.append((f"{case}, 100-gate circuit", per_call(k, CALLS, REPEATS), per_call(p, CALLS, REPEATS),
                     "f-string + `hashlib.sha256`, OrderedDict / dict"))
    return rows


# ---------------------------------------------------------------- LRUCache

KEYS, CAPACITY = 2_000, 1_000
OPS = sizes([1_000_000], smallest=50_000)[0]


class OrderedDictLRU:
    """The same table in Python: OrderedDict in recency order, entries with a timestamp, counters."""

    def __init__(self, maxsize):
        self.maxsize, self.cache = maxsize, collections.OrderedDict()
        self.hits = self.misses = self.evictions = 0

    def get(self, key):
        if key in self.cache:
            self.cache.move_to_end(key)
            self.hits += 1
            return self.cache[key]["value"]
        self.misses += 1
        return None

    def put(self, key, value):
        if key in self.cache:
            self.cache.move_to_end(key)
        elif len(self.cache) >= self.maxsize:
            self.cache.popitem(last=False)
            self.evictions += 1
        self.cache[key] = {"value": value, "timestamp": time.time()}


def mixed_ops():
    """70 % gets, 30 % puts over 2,000 keys with a skew towards the low ones; capacity 1,000."""
    rng = random.Random(7)
    keys = [f"k{int(rng.paretovariate(1.2)) % KEYS}" for _ in range(OPS)]
    return [(rng.random() < 0.7, k) for k in keys]


def run_lru(get, put, ops):
    for is_get, key in ops:
        if is_get:
            get(key)
        else:
            put(key, key)


def lru_rows():
    ops = mixed_ops()

    def korvid():
        c = LRUCache(CAPACITY)
        run_lru(c.get, c.put, ops)
        return c

    def ordered():
        c = OrderedDictLRU(CAPACITY)
        run_lru(c.get, c.put, ops)
        return c

    def tools():
        c = cachetools.LRUCache(CAPACITY)
        run_lru(c.get, c.__setitem__, ops)

    k, o = korvid(), ordered()
    agree((k.hits, k.misses, k.evictions) == (o.hits, o.misses, o.evictions), "LRU hits, misses and evictions")
    agree(list(k.cache) == list(o.cache), "LRU entries in recency order")
    times = {name: per_call(fn, 1, 3) for name, fn in
             (("korvid", korvid), ("ordered", ordered), ("cachetools", tools))}
    case = f"`LRUCache` {OPS:,} mixed get/put (70 % get, 2,000 keys, capacity 1,000)"
    return [(case, times["korvid"], times["ordered"], "OrderedDict LRU in Python, same entries and counters"),
            (case, times["korvid"], times["cachetools"], "`cachetools.LRUCache` (`get`, `[]=`; no timestamps)")]


# ---------------------------------------------------------------- hash_params

def hash_rows():
    multi = MultiLevelCache()
    a = np.random.default_rng(3).random(1000)
    agree(multi.hash_params(a) == hashlib.sha256(a.tobytes()).hexdigest()[:16], "hash_params against hashlib")
    k = per_call(lambda: multi.hash_params(a), 10 * CALLS, REPEATS)
    p = per_call(lambda: hashlib.sha256(a.tobytes()).hexdigest()[:16], 10 * CALLS, REPEATS)
    return [("`hash_params` of a 1,000-element float64 array", k, p, "`hashlib.sha256(a.tobytes())`")]


def main():
    rows = circuit_cache_rows() + lru_rows() + hash_rows()
    results = results_dir()
    (results / "caches.json").write_text(json.dumps(
        [{"case": c, "korvid_s": k, "peer_s": p, "peer": how} for c, k, p, how in rows], indent=2))
    lines = table_header("case", "korvid", "peer", "peer ÷ korvid", "peer")
    for case, k, p, how in rows:
        lines.append(table_row(case, fmt(k), fmt(p), f"{p / k:.1f}", how))
    (results / "caches.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
