import collections
import logging
import hashlib
import pickle
import re

import numpy as np
import pytest

from korvid.optimization.sandrevik import LRUCache, MultiLevelCache


def sha16(data):
    return hashlib.sha256(data).hexdigest()[:16]


def counters(cache):
    return cache.hits, cache.misses, cache.evictions


# ---------------------------------------------------------------- LRUCache

def test_fresh_statistics_are_exact():
    stats = LRUCache(100).stats()
    assert stats == {"name": "cache", "size": 0, "maxsize": 100, "hits": 0, "misses": 0, "evictions": 0,
                     "hit_rate": 0, "utilization": 0.0}
    assert list(stats) == ["name", "size", "maxsize", "hits", "misses", "evictions", "hit_rate", "utilization"]
    assert type(stats["hit_rate"]) is int and type(stats["utilization"]) is float
    multi = MultiLevelCache().stats()
    assert list(multi) == ["l1", "l2", "l3", "total_hits", "total_misses", "overall_hit_rate"]
    assert [(multi[k]["name"], multi[k]["maxsize"]) for k in ("l1", "l2", "l3")] == [
        ("L1_params", 100), ("L2_circuits", 1000), ("L3_results", 10000)]
    assert (multi["total_hits"], multi["total_misses"], multi["overall_hit_rate"]) == (0, 0, 0)
    assert type(multi["overall_hit_rate"]) is int


def test_get_refreshes_recency_before_eviction():
    cache = LRUCache(2)
    cache.put("a", 1)
    cache.put("b", 2)
    assert cache.get("a") == 1
    cache.put("c", 3)
    assert list(cache.cache) == ["a", "c"] and counters(cache) == (1, 0, 1)
    assert type(cache.cache) is collections.OrderedDict


def test_entries_hold_the_value_and_the_time_of_the_put(clock):
    cache = LRUCache(2)
    value = [1, 2]
    cache.put("a", value)
    cache.put("b", None)
    clock.now = 1100.0
    cache.put("a", "new")  # full table, present key: nothing evicted, now the most recent
    assert list(cache.cache.items()) == [("b", {"value": None, "timestamp": 1000.0}),
                                         ("a", {"value": "new", "timestamp": 1100.0})]
    assert counters(cache) == (0, 0, 0)
    assert cache.get("b") is None and counters(cache) == (1, 0, 0)  # a stored None is a hit
    other = LRUCache(2)
    other.put("x", value)
    assert other.get("x") is value


def test_misses_and_puts_touch_only_their_counters():
    cache = LRUCache(1)
    cache.put("a", 1)
    assert cache.get("zz") is None and counters(cache) == (0, 1, 0) and list(cache.cache) == ["a"]
    cache.put("b", 2)  # capacity 1: every new key evicts the previous one
    cache.put("c", 3)
    assert list(cache.cache) == ["c"] and counters(cache) == (0, 1, 2)


def test_lowered_capacity_evicts_one_entry_per_put():
    cache = LRUCache(4)
    for key in "abcd":
        cache.put(key, key)
    cache.maxsize = 2
    cache.put("e", "e")
    assert list(cache.cache) == ["b", "c", "d", "e"] and cache.evictions == 1


def test_clear_keeps_the_counters():
    cache = LRUCache(1)
    cache.put("a", 1)
    cache.get("a")
    cache.get("b")
    cache.put("c", 1)
    cache.clear()
    stats = cache.stats()
    assert (stats["size"], stats["hits"], stats["misses"], stats["evictions"], stats["hit_rate"]) == (0, 1, 1, 1, 0.5)


@pytest.mark.parametrize("maxsize", [0, -3])
def test_a_capacity_below_one_stores_nothing(maxsize):
    cache = LRUCache(maxsize)
    with pytest.raises(KeyError):
        cache.put("a", 1)
    assert not cache.cache and cache.evictions == 0
    multi = MultiLevelCache(l1_size=maxsize)
    with pytest.raises(KeyError):
        multi.put_l1("a", 1)


def test_utilization_over_a_capacity_of_zero_divides_by_zero():
    with pytest.raises(ZeroDivisionError):
        LRUCache(0).stats()
    with pytest.raises(ZeroDivisionError):
        MultiLevelCache(l3_size=0).stats()


class Text(str):
    pass


@pytest.mark.parametrize("key", [None, b"k", Text("k"), 1])
@pytest.mark.parametrize("call", [
    lambda c, m, k: c.get(k), lambda c, m, k: c.put(k, 1),
    lambda c, m, k: m.get_l1(k), lambda c, m, k: m.get_l2(k), lambda c, m, k: m.get_l3(k),
    lambda c, m, k: m.put_l1(k, 1), lambda c, m, k: m.put_l2(k, 1), lambda c, m, k: m.put_l3(k, 1),
])
def test_keys_must_be_exactly_text(key, call):
    cache, multi = LRUCache(2), MultiLevelCache()
    message = f"Argument 'key' has incorrect type (expected str, got {type(key).__name__})"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        call(cache, multi, key)
    assert not cache.cache and counters(cache) == (0, 0, 0)


def test_constructor_arguments():
    assert LRUCache(10.9).maxsize == 10 and LRUCache(True).maxsize == 1
    with pytest.raises(TypeError, match="'name'"):
        LRUCache(2, Text("n"))
    with pytest.raises(TypeError, match="'maxsize'"):
        LRUCache("2")
    with pytest.raises(TypeError, match="'l2_size'"):
        MultiLevelCache(l2_size=None)
    assert MultiLevelCache(1.5, 2, 3).l1.maxsize == 1


# ---------------------------------------------------------------- MultiLevelCache: levels

def test_levels_are_independent_and_reached_through_their_get_and_put():
    multi = MultiLevelCache()
    multi.put_l2("k", "circuit")
    assert multi.get_l2("k") == "circuit"
    assert multi.get_l1("k") is None and multi.get_l3("k") is None
    assert [counters(level) for level in (multi.l1, multi.l2, multi.l3)] == [(0, 1, 0), (1, 0, 0), (0, 1, 0)]
    stats = multi.stats()
    assert (stats["total_hits"], stats["total_misses"], stats["overall_hit_rate"]) == (1, 2, 1 / 3)

    class Seen(LRUCache):
        def get(self, key):
            return ("seen", key)

    multi.l1 = Seen(3)
    assert multi.get_l1("k") == ("seen", "k")
    multi.clear_all()
    assert not multi.l2.cache and multi.l2.hits == 1


# ---------------------------------------------------------------- key operations

def test_params_keys_digest_raw_bytes():
    multi = MultiLevelCache()
    zeros = sha16(bytes(32))
    assert multi.hash_params(np.zeros(4)) == multi.hash_params(np.zeros((2, 2))) == zeros
    assert multi.hash_params(np.zeros(8, dtype=np.int32)) == zeros
    assert multi.hash_params([0.0] * 4) == sha16(pickle.dumps([0.0] * 4)) != zeros
    strided = np.arange(16.0).reshape(4, 4)[:, 1]
    assert multi.hash_params(strided) == sha16(strided.tobytes())
    objects = np.array([1, "a"], dtype=object)
    assert multi.hash_params(objects) == sha16(objects.tobytes())
    assert multi.hash_params({"a": 1}) == sha16(pickle.dumps({"a": 1}))
    assert re.fullmatch("[0-9a-f]{16}", multi.hash_params(np.random.default_rng(0).random(1000)))


class Bytes:
    def __init__(self, out):
        self.out = out

    def tobytes(self):
        if isinstance(self.out, BaseException):
            raise self.out
        return self.out

    def __str__(self):
        return "Bytes!"


class Unpicklable:
    def __init__(self, text):
        self.text = text

    def __reduce__(self):
        raise TypeError("no")

    def __str__(self):
        return self.text


def fallback(text):
    return str(hash(text))[:16]


@pytest.mark.parametrize("params, key", [
    (Bytes(bytearray(b"xyz")), sha16(b"xyz")),
    (Bytes(memoryview(b"xyz")), sha16(b"xyz")),
    (Bytes("xyz"), fallback("Bytes!")),
    (Bytes(ValueError("broken")), fallback("Bytes!")),
    (Unpicklable("plain"), fallback("plain")),
])
def test_params_keys_fall_back_to_the_hash_of_the_text(params, key):
    assert MultiLevelCache().hash_params(params) == key


def test_negative_fallback_keeps_the_sign_and_fifteen_digits():
    text = next(t for t in (f"value {i}" for i in range(1000)) if hash(t) < -10 ** 18)
    key = MultiLevelCache().hash_params(Unpicklable(text))
    assert key == str(hash(text))[:16] and key[0] == "-" and len(key) == 16


def test_fallback_errors_and_interrupts_reach_the_caller():
    class NoText(Unpicklable):
        def __str__(self):
            raise ValueError("no text")

    multi = MultiLevelCache()
    with pytest.raises(ValueError, match="no text"):
        multi.hash_params(NoText(""))
    with pytest.raises(ValueError, match="no text"):
        multi.hash_circuit(NoText(""))
    with pytest.raises(KeyboardInterrupt):
        multi.hash_params(Bytes(KeyboardInterrupt()))


def test_circuit_and_result_keys_join_text_forms_without_separator():
    multi = MultiLevelCache()
    assert multi.hash_circuit("c") == multi.hash_circuit("c", "") == sha16(b"c")
    assert multi.hash_circuit(["q"], (1, 2)) == sha16(b"['q'](1, 2)")
    assert multi.hash_result("c", [1]) == multi.hash_circuit("c", [1])
    assert multi.hash_result("c", 1, 0) == multi.hash_result("c", None, 10) == sha16(b"c10")
    assert multi.hash_result("c", shots=1000.0) == multi.hash_result("c", shots=1000) == sha16(b"c1000")
    assert multi.hash_circuit("é") == sha16("é".encode())
    with pytest.raises(TypeError, match="'shots'"):
        multi.hash_result("c", shots="10")


def test_circuit_and_result_keys_fall_back():
    multi = MultiLevelCache()
    surrogate = "\ud800"  # text that UTF-8 refuses
    assert multi.hash_circuit(surrogate) == fallback(surrogate)
    assert multi.hash_circuit("c", surrogate) == fallback("c")  # params do not enter
    assert multi.hash_result(surrogate) == str(hash((surrogate, "None", None)))[:16]
    assert multi.hash_result("c", surrogate, 7) == str(hash(("c", surrogate, 7)))[:16]


@pytest.mark.parametrize("cls", [LRUCache, type("Sub", (LRUCache,), {})])
def test_attributes_are_read_and_written_as_the_caller_left_them(cls):
    cache = cls(3)
    cache.hits, cache.maxsize = 10, 1
    cache.cache = collections.OrderedDict(old={"value": 1, "timestamp": 0.0})
    assert cache.get("old") == 1 and cache.hits == 11
    cache.put("new", 2)
    assert list(cache.cache) == ["new"] and cache.evictions == 1
    del cache.misses
    with pytest.raises(AttributeError):
        cache.get("gone")


def test_nothing_is_logged(caplog):
    caplog.set_level(logging.DEBUG)
    multi = MultiLevelCache(l1_size=1)
    multi.put_l1("a", 1)
    multi.put_l1("b", 2)
    multi.get_l1("a")
    multi.hash_params(Unpicklable("x"))
    multi.stats()
    multi.clear_all()
    assert caplog.records == []
