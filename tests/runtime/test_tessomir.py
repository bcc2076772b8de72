"""ResultCache: LRU table, counters, the lock and key derivation."""
import dataclasses
import hashlib
import json
import sys
import threading

import numpy as np
import pytest

from korvid.runtime.tessomir import ResultCache


def sha16(text):
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def test_new_cache():
    cache = ResultCache()
    assert list(vars(cache)) == ["max_size", "cache", "hits", "misses", "lock"]
    assert type(cache.lock) is type(threading.RLock())
    assert cache.stats() == {"size": 0, "max_size": 1000, "hits": 0, "misses": 0, "total_requests": 0,
                             "hit_rate": 0.0}


def test_least_recently_used_goes_first():
    cache = ResultCache(2)
    cache.put("a", 1)
    cache.put("b", 2)
    assert cache.get("a") == 1
    cache.put("c", 3)
    assert list(cache.cache.items()) == [("a", 1), ("c", 3)]
    # rewriting a key of a full cache evicts nothing and makes it the newest
    cache.put("a", 10)
    assert list(cache.cache.items()) == [("c", 3), ("a", 10)]
    # membership neither counts nor protects
    assert "c" in cache and "b" not in cache
    cache.put("d", 4)
    assert list(cache.cache) == ["a", "d"] and (cache.hits, cache.misses) == (1, 0)


def test_size_one_replaces_its_entry():
    cache = ResultCache(1)
    for key in "abc":
        cache.put(key, key)
        assert list(cache.cache) == [key] and len(cache) == 1


def test_counters_hit_rate_and_clear():
    cache = ResultCache(5)
    value = object()
    cache.put("none", None)
    cache.put("v", value)
    assert cache.get("none") is None and cache.get("v") is value and cache.get("v") is value
    assert cache.get("missing") is None
    assert cache.stats() == {"size": 2, "max_size": 5, "hits": 3, "misses": 1, "total_requests": 4,
                             "hit_rate": 0.75}
    cache.clear()
    assert cache.stats() == {"size": 0, "max_size": 5, "hits": 0, "misses": 0, "total_requests": 0,
                             "hit_rate": 0.0}


@pytest.mark.parametrize("given, kept", [(2.9, 2), (-1.5, -1), (True, 1), (7, 7)])
def test_max_size_truncates_any_number(given, kept):
    assert ResultCache(given).max_size == kept and type(ResultCache(given).max_size) is int


@pytest.mark.parametrize("max_size", [0, -3, False])
def test_a_cache_without_room_stores_nothing(max_size):
    cache = ResultCache(max_size)
    cache.put("a", 1)
    cache.put("a", 2)
    assert len(cache) == 0 and cache.get("a") is None and cache.misses == 1


class Text(str):
    pass


@pytest.mark.parametrize("call, name", [
    (lambda c: c.get(Text("a")), "key"),
    (lambda c: c.put(None, 1), "key"),
    (lambda c: c.__contains__(1), "key"),
    (lambda c: ResultCache("3"), "max_size"),
    (lambda c: ResultCache.generate_key("x", [("a", 1)]), "parameters"),
])
def test_wrong_kinds_are_refused_and_change_nothing(call, name):
    cache = ResultCache()
    with pytest.raises(TypeError, match=f"'{name}'"):
        call(cache)
    assert cache.stats()["total_requests"] == 0 and len(cache) == 0
    assert cache.lock.acquire(blocking=False)  # left released


def test_every_operation_holds_the_lock():
    cache = ResultCache()
    cache.put("a", 1)
    done = []
    cache.lock.acquire()
    reader = threading.Thread(target=lambda: done.append(cache.get("a")))
    reader.start()
    reader.join(0.05)
    assert done == []
    assert cache.get("a") == 1  # re-entrant for the holder
    cache.lock.release()
    reader.join()
    assert done == [1]


@dataclasses.dataclass
class Record:
    n_qubits: int
    parameters: dict


def test_keys_follow_the_text_form_and_the_sorted_json():
    record = Record(2, {"theta": 0.5})
    key = ResultCache.generate_key(record)
    assert key == sha16(str(record)) and len(key) == 16 and set(key) <= set("0123456789abcdef")
    assert ResultCache.generate_key(record, None) == ResultCache.generate_key(record, {}) == key
    # a text circuit equal to another circuit's text form shares its key
    assert ResultCache.generate_key(str(record)) == key
    params = {"b": float("nan"), "a": "\u00e9"}
    with_params = ResultCache.generate_key(record, params)
    assert with_params == sha16(str(record) + json.dumps(params, sort_keys=True))
    assert with_params == ResultCache.generate_key(record, {"a": "\u00e9", "b": float("nan")})
    with pytest.raises(TypeError):
        ResultCache.generate_key(record, {"a": np.zeros(2)})


@pytest.mark.parametrize("first, second", [
    (np.zeros(2000), np.concatenate([np.zeros(1000), [1.0], np.zeros(999)])),  # abbreviated away by default
    (np.array([0.1, 0.2]), np.array([0.1, 0.2 + 1e-12])),                      # rounded away by default
])
def test_samples_that_print_alike_by_default_get_their_own_keys(first, second):
    a, b = Record(1, {"data": first}), Record(1, {"data": second})
    assert str(a) == str(b)
    assert ResultCache.generate_key(a) != ResultCache.generate_key(b)
    with np.printoptions(threshold=sys.maxsize, floatmode="unique"):
        assert ResultCache.generate_key(a) == sha16(str(a))


def unified_rotation(angle, qubits=1):
    from korvid.core import GateType, UnifiedCircuit
    return UnifiedCircuit(qubits).add_gate(GateType.RX, [0], parameters={"theta": angle})


def interface_rotation(angle, qubits=1):
    from korvid.backends.brisgane import GateType, QuantumCircuit, QuantumGate
    circuit = QuantumCircuit(qubits)
    circuit.add_gate(QuantumGate(GateType.RX, [0], {"theta": angle}))
    return circuit


@pytest.mark.parametrize("make", [unified_rotation, interface_rotation])
def test_circuits_whose_text_forms_are_summaries_are_keyed_by_all_they_compute(make):
    a, b = make(0.1), make(2.9)
    assert str(a) == str(b)  # qubits, gate count, depth: the same summary
    assert ResultCache.generate_key(a) != ResultCache.generate_key(b)
    assert ResultCache.generate_key(make(0.1)) == ResultCache.generate_key(a)
    assert ResultCache.generate_key(make(0.1 + 1e-15)) != ResultCache.generate_key(a)
    key = ResultCache.generate_key(a, {"shots": 10})
    assert len(key) == 16 and set(key) <= set("0123456789abcdef")


def test_interface_gate_arrays_are_keyed_in_full():
    keys = {ResultCache.generate_key(interface_rotation(np.array(v))) for v in ([0.1, 0.2], [0.1, 0.2 + 1e-12])}
    assert len(keys) == 2


def test_random_circuits_never_share_a_key():
    from korvid.core import GateType, UnifiedCircuit
    rng = np.random.default_rng(7)
    kinds = [GateType.RX, GateType.RY, GateType.RZ]
    forms, keys = set(), set()
    for _ in range(500):
        circuit = UnifiedCircuit(3)
        for _ in range(int(rng.integers(1, 4))):
            kind = kinds[int(rng.integers(3))]
            circuit.add_gate(kind, [int(rng.integers(3))], parameters={"theta": float(rng.uniform(0, 3))})
        forms.add(circuit.to_json())
        keys.add(ResultCache.generate_key(circuit))
    assert len(keys) == len(forms) == 500


def test_errors_of_the_text_form_pass_to_the_caller():
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        ResultCache.generate_key(Broken())
    with pytest.raises(UnicodeEncodeError):
        ResultCache.generate_key("\ud800")


def test_exact_printing_is_scoped_to_the_key_and_overrides_caller_options():
    record = Record(1, {"data": np.linspace(0, 1, 7)})
    with np.printoptions(precision=2, suppress=True, formatter={"float": lambda x: "F"}):
        before = np.get_printoptions()
        key = ResultCache.generate_key(record)
        assert np.get_printoptions() == before
        with np.printoptions(threshold=sys.maxsize, floatmode="unique"):
            expected = sha16(str(record))
    assert key == expected and key == ResultCache.generate_key(record)
