import collections
import hashlib

import numpy as np
import pytest

from korvid.backends.brisgane import CircuitBuilder, ExecutionResult, GateType, QuantumCircuit, QuantumGate
from korvid.ml.nimbrow import AdaptiveCircuitCache, QuantumCircuitCache
from support.meddlers import Meddler, emptied

LOGGER = "korvid.ml.nimbrow"


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def bell():
    return CircuitBuilder(2).h(0).cnot(0, 1).build()


def chain(n):
    """Distinct circuits: n CNOTs on 3 qubits."""
    builder = CircuitBuilder(3)
    for i in range(n):
        builder.cnot(i % 2, 2)
    return builder.build()


def result(tag=0):
    return ExecutionResult(counts={"0": tag}, probabilities={"0": 1.0}, total_shots=tag)


# ---------------------------------------------------------------- keys

def test_circuit_keys_are_the_structure_text_digested():
    cache = QuantumCircuitCache()
    assert cache._circuit_hash(bell()) == digest("2_2_h_0_cnot_0,1_")
    assert cache._circuit_hash(bell(), "hw1") == digest("2_2_h_0_cnot_0,1_hw1")
    assert cache._circuit_hash(QuantumCircuit(3)) == digest("3_0__")
    assert cache._circuit_hash(QuantumCircuit(1), "é") == digest("1_0__é")
    # qubits and counts written as the host writes them
    odd = QuantumCircuit(4, gates=[QuantumGate(GateType.TOFFOLI, [np.int64(0), 1, 2])])
    assert cache._circuit_hash(odd) == digest("4_1_toffoli_0,1,2_")


def test_circuit_key_ignores_angles_labels_and_metadata():
    cache = QuantumCircuitCache()
    a = CircuitBuilder(1).rx(0, 0.1).build()
    b = CircuitBuilder(1).rx(0, 2.5).build()
    b.gates[0].label = "mine"
    b.metadata["name"] = "other"
    assert cache._circuit_hash(a) == cache._circuit_hash(b) == digest("1_1_rx_0_")


def fixed4(values):
    return "_".join(f"{v:.4f}" for v in values)


@pytest.mark.parametrize("parameters", [
    [0.5, -1.23456],
    [],
    [3, True],
    (0.03125, 0.09375, 2.5e-5, 1.00005),  # exact ties round to even, as the host's formatting
    [-1e-9, -0.0, 0.0],
    [1e22, 5e-324, 1.7976931348623157e308],
    [float("nan"), float("inf"), float("-inf")],
    np.array([0.1, -0.25, 7.0]),
    np.array([0.1, 0.2, 0.3], dtype=np.float32),
    np.arange(6.0)[::2],
    [np.float64(0.123456), np.int64(2)],
])
def test_result_key_formats_parameters_to_four_decimals(parameters):
    cache = QuantumCircuitCache()
    k = cache._circuit_hash(bell())
    assert cache._result_hash(bell(), parameters, 1000) == digest(f"{k}_{fixed4(parameters)}_1000")


def test_result_key_sharing():
    cache = QuantumCircuitCache()
    c = bell()
    assert cache._result_hash(c, [0.12341], 10) == cache._result_hash(c, [0.12344], 10)
    assert cache._result_hash(c, [-1e-9], 10) != cache._result_hash(c, [0.0], 10)
    assert cache._result_hash(c, [0.1], 10.9) == cache._result_hash(c, [0.1], 10)


def test_key_failures_change_nothing():
    cache = QuantumCircuitCache()
    with pytest.raises(TypeError):
        cache.cache_execution_result(bell(), np.zeros((2, 2)), 10, result())
    with pytest.raises(AttributeError):
        cache.get_compiled_circuit(object(), "hw")
    with pytest.raises(TypeError, match=r"^Argument 'backend_name' has incorrect type \(expected str, got int\)$"):
        cache.get_compiled_circuit(bell(), 1)
    with pytest.raises(TypeError, match="'shots'"):
        cache.get_execution_result(bell(), [], "10")
    with pytest.raises(TypeError, match="'level'"):
        cache.clear(1)
    assert cache.get_stats()["hits"] == cache.get_stats()["misses"] == 0
    assert not cache._tessomir and not cache._compiled_cache


# ---------------------------------------------------------------- level 1

def test_compiled_lookup_refreshes_recency(log_lines):
    lines = log_lines(LOGGER)
    cache = QuantumCircuitCache(max_compiled_circuits=2)
    a, b, c = chain(1), chain(2), chain(3)
    cache.cache_compiled_circuit(a, "hw", "A")
    cache.cache_compiled_circuit(b, "hw", "B")
    assert cache.get_compiled_circuit(a, "hw") == "A"
    cache.cache_compiled_circuit(c, "hw", "C")
    ka, kb, kc = (cache._circuit_hash(x, "hw") for x in (a, b, c))
    assert list(cache._compiled_cache) == [ka, kc]
    assert cache.evictions == 1 and cache.hits == 1
    assert cache.get_compiled_circuit(b, "hw") is None and cache.misses == 1
    assert cache.get_compiled_circuit(a, "other") is None
    assert lines("DEBUG") == [f"Cached compiled circuit: {ka}", f"Cached compiled circuit: {kb}",
                              f"Evicted compiled circuit: {kb}", f"Cached compiled circuit: {kc}"]


def test_compiled_store_neither_refreshes_nor_skips_the_limit():
    cache = QuantumCircuitCache(max_compiled_circuits=2)
    a, b = chain(1), chain(2)
    cache.cache_compiled_circuit(a, "", "A")
    cache.cache_compiled_circuit(b, "", "B")
    cache.cache_compiled_circuit(b, "", "B2")  # removes A first, though B is present
    assert list(cache._compiled_cache.values()) == ["B2"] and cache.evictions == 1
    roomy = QuantumCircuitCache(max_compiled_circuits=5)
    roomy.cache_compiled_circuit(a, "", "A")
    roomy.cache_compiled_circuit(b, "", "B")
    roomy.cache_compiled_circuit(a, "", "A2")  # new value, old place
    assert list(roomy._compiled_cache.values()) == ["A2", "B"]


# ---------------------------------------------------------------- level 2

def test_result_expires_at_exactly_the_ttl(clock, log_lines):
    lines = log_lines(LOGGER)
    cache = QuantumCircuitCache(result_ttl=30)
    r = result()
    cache.cache_execution_result(bell(), [0.5], 100, r)
    key = cache._result_hash(bell(), [0.5], 100)
    assert cache._tessomir[key] == (r, 1000.0)
    clock.now += 29.999
    assert cache.get_execution_result(bell(), [0.5], 100) is r
    clock.now = 1030.0
    assert cache.get_execution_result(bell(), [0.5], 100) is None
    assert key not in cache._tessomir
    assert (cache.hits, cache.misses, cache.evictions) == (1, 1, 0)
    assert lines("DEBUG") == [f"Cached result: {key}", f"Cache hit for result: {key}", f"Result expired: {key}"]


def test_result_eviction_takes_the_oldest_time(clock):
    circuits = {name: chain(i) for i, name in enumerate(["R1", "R2", "R3", "R4"], 1)}

    def stored_after(limit, names):
        cache = QuantumCircuitCache(max_results=limit)
        for name in names:
            clock.now += 1
            cache.cache_execution_result(circuits[name], [], 1, name)
        return [entry[0] for entry in cache._tessomir.values()], cache.evictions

    # R1 renewed in its first place, so R2 is the oldest
    assert stored_after(3, ["R1", "R2", "R1", "R3", "R4"]) == (["R1", "R3", "R4"], 1)
    # full, R1 the oldest: storing R1 again evicts R1 itself, then appends it
    assert stored_after(2, ["R1", "R2", "R1"]) == (["R2", "R1"], 1)


@pytest.mark.parametrize("operation", [
    lambda cache: cache.cleanup_expired(),
    lambda cache: cache.cache_execution_result(chain(9), [], 1, result()),  # full: the oldest is looked for
])
def test_a_stored_time_that_empties_the_table_fails_as_the_hosts_loop(operation):
    cache = QuantumCircuitCache(max_results=2)
    cache.cache_execution_result(chain(0), [], 1, result(0))
    cache.cache_execution_result(chain(1), [], 1, result(1))
    table = cache._tessomir
    first = next(iter(table))
    table[first] = (table[first][0], Meddler(0.0, emptied(table)))
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        operation(cache)
    assert table == {}


def test_cleanup_removes_every_expired_result(clock, log_lines):
    lines = log_lines(LOGGER)
    cache = QuantumCircuitCache(result_ttl=10)
    for i in range(3):
        cache.cache_execution_result(chain(i), [], 1, result(i))
        clock.now += 5
    cache.cleanup_expired()  # ages 15, 10 and 5 at 1015
    assert [entry[0].total_shots for entry in cache._tessomir.values()] == [2]
    assert lines("INFO") == ["Cleaned up 2 expired results"]
    lines.clear()
    cache.cleanup_expired()
    assert lines("INFO") == [] and (cache.hits, cache.misses, cache.evictions) == (0, 0, 0)


# ---------------------------------------------------------------- level 3, statistics, clearing

def test_optimized_level_is_keyed_by_structure_alone():
    cache = QuantumCircuitCache()
    original, optimized = bell(), QuantumCircuit(2)
    assert cache.get_optimized_circuit(original) is None
    cache.cache_optimized_circuit(original, optimized)
    assert cache.get_optimized_circuit(CircuitBuilder(2).h(0).cnot(0, 1).build()) is optimized
    assert (cache.hits, cache.misses) == (1, 1)
    assert list(cache._optimized_cache) == [cache._circuit_hash(original)]


def test_stats():
    cache = QuantumCircuitCache()
    fresh = cache.get_stats()
    assert fresh == {"hits": 0, "misses": 0, "evictions": 0, "hit_rate": 0, "compiled_circuits": 0,
                     "cached_results": 0, "optimized_circuits": 0, "compiled_usage_pct": 0.0,
                     "result_usage_pct": 0.0}
    assert list(fresh) == ["hits", "misses", "evictions", "hit_rate", "compiled_circuits", "cached_results",
                           "optimized_circuits", "compiled_usage_pct", "result_usage_pct"]
    for i in range(50):
        cache.cache_compiled_circuit(chain(i), "", i)
    for i in range(3):
        cache.get_compiled_circuit(chain(i), "")
    cache.get_optimized_circuit(bell())
    stats = cache.get_stats()
    assert stats["hit_rate"] == 0.75 and stats["compiled_usage_pct"] == 5.0 and stats["compiled_circuits"] == 50


def filled():
    cache = QuantumCircuitCache()
    cache.cache_compiled_circuit(bell(), "", "A")
    cache.cache_execution_result(bell(), [], 1, result())
    cache.cache_optimized_circuit(bell(), bell())
    cache.get_optimized_circuit(bell())
    cache.get_optimized_circuit(chain(1))
    return cache


@pytest.mark.parametrize("level, left, counters, logged", [
    ("results", (1, 0, 1), (1, 1), ["Cleared execution result cache"]),
    ("compiled", (0, 1, 1), (1, 1), ["Cleared compiled circuit cache"]),
    (None, (0, 0, 0), (0, 0), ["Cleared compiled circuit cache", "Cleared execution result cache",
                               "Cleared optimized circuit cache"]),
    ("Results", (1, 1, 1), (1, 1), []),
    ("all", (1, 1, 1), (1, 1), []),
])
def test_clear(level, left, counters, logged, log_lines):
    lines = log_lines(LOGGER)
    cache = filled()
    cache.clear(level)
    assert (len(cache._compiled_cache), len(cache._tessomir), len(cache._optimized_cache)) == left
    assert (cache.hits, cache.misses) == counters
    assert lines("INFO") == logged


def test_prewarm_only_logs_keys(log_lines):
    lines = log_lines(LOGGER)
    cache = QuantumCircuitCache()
    cache.prewarm([bell(), QuantumCircuit(3)], "hw1")
    assert lines("DEBUG") == [f"Prewarmed circuit: {digest('2_2_h_0_cnot_0,1_hw1')}",
                              f"Prewarmed circuit: {digest('3_0__hw1')}"]
    assert cache.get_stats() == QuantumCircuitCache().get_stats()
    with pytest.raises(TypeError, match="'circuits'"):
        cache.prewarm((bell(),))


# ---------------------------------------------------------------- limits of 0 or less

@pytest.mark.parametrize("limit", [0, -1])
def test_a_limit_below_one_refuses_every_store(limit):
    cache = QuantumCircuitCache(max_compiled_circuits=limit, max_results=limit)
    with pytest.raises(KeyError):
        cache.cache_compiled_circuit(bell(), "", "A")
    with pytest.raises(KeyError):
        cache.cache_execution_result(bell(), [], 1, result())
    assert not cache._compiled_cache and not cache._tessomir and cache.evictions == 0


@pytest.mark.parametrize("field", ["_compiled_lru_max", "_result_max"])
def test_stats_with_a_limit_of_zero_divide_by_zero(field):
    cache = QuantumCircuitCache()
    setattr(cache, field, 0)
    with pytest.raises(ZeroDivisionError):
        cache.get_stats()


def test_constructor_truncates_limits():
    cache = QuantumCircuitCache(10.9, True, 5)
    assert (cache._compiled_lru_max, cache._result_max, cache.result_ttl) == (10, 1, 5.0)
    assert type(cache._compiled_cache) is collections.OrderedDict


# ---------------------------------------------------------------- AdaptiveCircuitCache

def adaptive(clock, hits=0, misses=0, compiled=0, results=0):
    cache = AdaptiveCircuitCache()
    clock.now += 60
    cache.hits, cache.misses = hits, misses
    cache._compiled_cache.update((str(i), i) for i in range(compiled))
    cache._tessomir.update((str(i), (i, 0.0)) for i in range(results))
    return cache


def test_adaptive_cache_is_a_circuit_cache(clock):
    cache = AdaptiveCircuitCache(initial_compiled_size=7.5)
    assert isinstance(cache, QuantumCircuitCache)
    assert (cache._compiled_lru_max, cache._result_max, cache.result_ttl) == (7, 2500, 300.0)
    assert (cache.max_memory_mb, cache.access_counts, cache.last_adaptation_time,
            cache.adaptation_interval) == (500.0, {}, 1000.0, 60.0)


def test_adaptation_waits_for_its_interval(clock, log_lines):
    lines = log_lines(LOGGER)
    cache = AdaptiveCircuitCache()
    clock.now += 59.9
    cache.adapt_cache_sizes()
    assert cache.last_adaptation_time == 1000.0 and lines() == []
    clock.now = 1060.0
    cache.adapt_cache_sizes()  # no lookups: rate 0, shrinks to the floors it is at
    assert (cache._compiled_lru_max, cache._result_max, cache.last_adaptation_time) == (500, 2500, 1060.0)
    assert lines("INFO") == ["Decreased cache sizes due to low hit rate"]


def test_growth_sequence(clock, log_lines):
    lines = log_lines(LOGGER)
    cache = adaptive(clock, hits=9, misses=1, compiled=1000)
    sizes = []
    for _ in range(4):
        cache.adapt_cache_sizes()
        sizes.append(cache._compiled_lru_max)
        clock.now += 60
    assert sizes == [600, 720, 864, 1036] and cache._result_max == 2500
    assert lines("INFO")[:2] == ["Increasing compiled cache size to 600", "Increasing compiled cache size to 720"]


@pytest.mark.parametrize("hits, misses, compiled, results, limits", [
    (8, 2, 1000, 0, (500, 2500)),       # hit rate exactly 0.8
    (9, 1, 450, 0, (500, 2500)),        # usage exactly 90 percent
    (9, 1, 475, 1250, (600, 2500)),     # 95 and 50 percent: only level 1
    (9, 1, 475, 2400, (600, 3000)),     # both
    (3, 7, 0, 0, (500, 2500)),          # hit rate exactly 0.3
])
def test_adaptation_thresholds(clock, hits, misses, compiled, results, limits):
    cache = adaptive(clock, hits, misses, compiled, results)
    cache.adapt_cache_sizes()
    assert (cache._compiled_lru_max, cache._result_max) == limits


@pytest.mark.parametrize("start, rate, expected", [
    (720, (1, 9), 576), (600, (1, 9), 500), (4, (9, 1), 4), (5, (9, 1), 6)])
def test_limits_scale_by_a_fifth_with_truncation(clock, start, rate, expected):
    cache = adaptive(clock, *rate, compiled=10)
    cache._compiled_lru_max = start
    cache.initial_compiled_size = min(start, 500)
    cache.adapt_cache_sizes()
    assert cache._compiled_lru_max == expected


def test_shrinking_removes_no_entry(clock):
    cache = adaptive(clock, 1, 9, compiled=600)
    cache._compiled_lru_max = 720
    cache.adapt_cache_sizes()
    assert cache._compiled_lru_max == 576 and len(cache._compiled_cache) == 600
    assert cache.get_stats()["compiled_usage_pct"] > 100


def test_stats_failure_reaches_the_caller_before_any_change(clock):
    cache = adaptive(clock)
    cache._result_max = 0
    with pytest.raises(ZeroDivisionError):
        cache.adapt_cache_sizes()
    assert cache._compiled_lru_max == 500 and cache.last_adaptation_time == 1000.0
