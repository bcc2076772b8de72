"""The smart circuit cache: templates, bound circuits, the parameter digest, eviction, statistics,
the report and the demonstration."""

import collections
import hashlib
import logging
import re
import time

import numpy as np
import pytest

from korvid.ml import delvarine
from korvid.ml.delvarine import CircuitTemplate, SmartCircuitCache, example_circuit_builder

LOGGER = "korvid.ml.delvarine"
RULE = "=" * 60


@pytest.fixture
def logs(log_lines):
    return log_lines(LOGGER)


class Builder:
    """example_circuit_builder, counting its calls and keeping what it was given."""

    def __init__(self, build=example_circuit_builder):
        self.build, self.calls = build, []

    def __call__(self, parameters, input_data):
        self.calls.append((parameters, input_data))
        return self.build(parameters, input_data)


def vec(*values):
    return np.array(values, dtype=float)


NO_INPUT = np.array([])


def test_first_request_builds_then_template_then_bound_hits():
    cache, builder = SmartCircuitCache(), Builder()
    p1 = vec(0.1, 0.2, 0.3, 0.4)
    first = cache.get_or_build("layer", p1, NO_INPUT, builder, 4)
    assert builder.calls[0][0] is p1 and builder.calls[0][1] is NO_INPUT
    assert first is next(iter(cache.bound_cache.values()))
    assert (cache.bound_misses, cache.template_misses, cache.template_hits, cache.bound_hits) == (1, 1, 0, 0)

    second = cache.get_or_build("layer", vec(1, 2, 3, 4), NO_INPUT, builder, 4)
    assert len(builder.calls) == 1 and (cache.template_hits, cache.bound_misses) == (1, 2)
    assert second == {"qubits": 4, "circuit": [
        {"gate": "ry", "target": 0, "rotation": 1.0}, {"gate": "ry", "target": 1, "rotation": 2.0},
        {"gate": "ry", "target": 2, "rotation": 3.0}, {"gate": "ry", "target": 3, "rotation": 4.0},
        {"gate": "cnot", "target": 1, "control": 0}, {"gate": "cnot", "target": 2, "control": 1},
        {"gate": "cnot", "target": 3, "control": 2}]}
    assert all(type(g["rotation"]) is float for g in second["circuit"][:4])
    saved = cache.total_time_saved_ms
    assert 0 < saved <= 25.0

    again = cache.get_or_build("layer", vec(1, 2, 3, 4), NO_INPUT, builder, 4)
    assert again is second and cache.bound_hits == 1 and cache.total_time_saved_ms == saved
    # values equal once rounded to 6 decimals share the circuit
    assert cache.get_or_build("layer", vec(1, 2, 3, 4.0000001), NO_INPUT, builder, 4) is second


def test_template_slots_other_keys_and_surplus_slots():
    source = {"qubits": 2, "circuit": [
        {"gate": "ms", "targets": [0, 1], "phases": [0.1, 0.2], "angle": 0.25},
        {"gate": "gpi2", "target": 0, "rotation": 9.0, "phase": 8.0},
        {"gate": "rz", "target": 1, "rotation": 7.0},
        {"target": 1}]}
    cache = SmartCircuitCache()
    built = cache.get_or_build("k", vec(0.5, 1.5), NO_INPUT, lambda p, x: source, 2, {"tag": 1})
    assert built is source
    template = cache.template_cache["k"]
    assert template == CircuitTemplate("k", [
        {"gate": "ms", "targets": [0, 1], "phases": [0.1, 0.2], "angle": 0.25},
        {"gate": "gpi2", "target": 0, "rotation_param_idx": 0, "phase_param_idx": 1},
        {"gate": "rz", "target": 1, "rotation_param_idx": 2},
        {"target": 1}], 2, 3, {"tag": 1}, {"qubits": 2, "circuit": None})
    assert template.gate_sequence[0]["targets"] is source["circuit"][0]["targets"]
    bound = cache.get_or_build("k", vec(0.5, 1.5), vec(1.0), None, 2)  # other inputs: a new bound key
    assert bound == {"qubits": 2, "circuit": [
        {"gate": "ms", "targets": [0, 1], "phases": [0.1, 0.2], "angle": 0.25},
        {"gate": "gpi2", "target": 0, "rotation": 0.5, "phase": 1.5},
        {"gate": "rz", "target": 1, "rotation": 0.0},
        {"target": 1}]}
    assert list(bound["circuit"][1]) == ["gate", "target", "rotation", "phase"]


def gate_forms(p, x):
    return {"qubits": 3, "circuit": [
        {"gate": "ms", "targets": [0, 1], "phases": [0.1, 0.2], "angle": 0.2},  # cirq-ionq's form
        {"gate": "x", "controls": [0, 1], "targets": [2]},  # qiskit-ionq's Toffoli
        {"gate": "rz", "targets": [2], "rotation": float(p[0])},
        {"gate": "gpi", "phase": float(p[2]), "target": 1, "rotation": float(p[1])},
        {"gate": "h", "target": 0, "note": "kept"}]}


def circuit_keys(p, x):  # its own qubit count, not the one get_or_build is given
    return {"qubits": 2, "gateset": "native", "name": "x", "circuit": [
        {"gate": "gpi2", "target": 0, "phase": float(p[0])},
        {"gate": "ms", "targets": [0, 1], "phases": [0.0, 0.5], "angle": 0.25},
        {"gate": "gpi", "target": 1, "phase": float(p[1])}, {"gate": "rz", "target": 0, "rotation": float(p[2])}]}


def keys_after_the_gates(p, x):
    return {"circuit": [{"gate": "ry", "target": 0, "rotation": float(p[0])}], "name": "y", "qubits": 1,
            "metadata": {"shots": 10}}


@pytest.mark.parametrize("build", [gate_forms, circuit_keys, keys_after_the_gates])
def test_a_bound_template_is_the_builders_circuit_for_its_parameters(build):
    cache = SmartCircuitCache()
    cache.get_or_build("k", vec(0.1, 0.2, 0.3), NO_INPUT, build, 3)
    for values in (vec(1.0, 2.0, 3.0), vec(-4.0, 0.0, 9.5)):
        bound = cache.get_or_build("k", values, NO_INPUT, None, 3)
        want = build(values, NO_INPUT)
        assert bound == want and list(bound) == list(want)
        assert [list(g) for g in bound["circuit"]] == [list(g) for g in want["circuit"]]
    assert cache.template_hits == 2


def test_a_bound_template_keeps_the_controls_the_compiler_refuses():
    from korvid.ml.wendolith import IonQNativeGateCompiler

    def build(p, x):
        return {"qubits": 2, "circuit": [{"gate": "rz", "target": 0, "rotation": float(p[0])},
                                         {"gate": "t", "controls": [0], "target": 1}]}

    cache = SmartCircuitCache()
    cache.get_or_build("k", vec(0.1), NO_INPUT, build, 2)
    bound = cache.get_or_build("k", vec(0.7), NO_INPUT, None, 2)
    assert bound == build(vec(0.7), NO_INPUT)
    with pytest.raises(ValueError, match=r"^Gate 1 \(t\) has 'controls': a gate without a native rule"):
        IonQNativeGateCompiler().compile_circuit(bound)


def test_circuit_without_gate_list_and_later_qubit_counts():
    cache = SmartCircuitCache()
    cache.get_or_build("empty", vec(1), NO_INPUT, lambda p, x: {"qubits": 3}, 3, {})
    assert cache.template_cache["empty"] == CircuitTemplate("empty", [], 3, 0, {}, {"qubits": 3})
    # the builder's circuit: no gate list is added
    assert cache.get_or_build("empty", vec(2), NO_INPUT, None, 9, {"ignored": True}) == {"qubits": 3}
    # a template made by hand has no circuit keys: its qubit count and its gates
    by_hand = CircuitTemplate("h", [{"gate": "rx", "target": 0, "rotation_param_idx": 0}], 2, 1, {})
    assert cache._bind_parameters(by_hand, vec(0.5), NO_INPUT) == {
        "qubits": 2, "circuit": [{"gate": "rx", "target": 0, "rotation": 0.5}]}


def test_digest_marks_where_parameters_end():
    cache = SmartCircuitCache()
    assert cache._hash_parameters(vec(1, 2), vec(3)) != cache._hash_parameters(vec(1), vec(2, 3))
    # the bound key no longer lets the second request take the first one's circuit
    builder = Builder(lambda p, x: {"qubits": 1, "circuit": [{"gate": "rx", "target": 0, "rotation": 0.0}]})
    a = cache.get_or_build("s", vec(1, 2), vec(3), builder, 1)
    b = cache.get_or_build("s", vec(1), vec(2, 3), builder, 1)
    assert a is not b and b["circuit"][0]["rotation"] == 1.0


@pytest.mark.parametrize("p, x", [
    (np.array([[0.5, 1.25], [2.0, -3.5]]), np.array([7.0])),           # C order, read directly
    (np.array([[0.5, 1.25], [2.0, -3.5]], order="F"), np.array([7.0])),  # numpy's own path
    (np.array([1, 2, 3]), np.array([4.5])),                            # mixed kinds: float64
    (np.array([1, 2], dtype=np.int32), np.array([], dtype=np.int32)),
])
def test_digest_matches_numpy_round_and_bytes(p, x):
    joined = np.round(np.concatenate([p.flatten(), x.flatten()]), decimals=6)
    header = np.array([p.size, x.size, len(joined.dtype.str)], dtype=np.uint64).tobytes() + joined.dtype.str.encode()
    expected = hashlib.md5(header + joined.tobytes()).hexdigest()[:16]
    assert SmartCircuitCache()._hash_parameters(p, x) == expected


def test_digest_refuses_what_is_not_an_array_before_counting():
    cache = SmartCircuitCache()
    with pytest.raises(AttributeError, match="flatten"):
        cache.get_or_build("k", [1.0], NO_INPUT, Builder(), 1)
    assert cache.bound_misses == 0


def test_recency_eviction_and_refresh():
    cache = SmartCircuitCache(max_templates=2, max_bound_circuits=2)
    for key in ("a", "b"):
        cache._add_to_bound_cache(key, {key: 1})
    cache._move_to_end(cache.bound_cache, "a")
    cache._add_to_bound_cache("c", {"c": 1})
    assert list(cache.bound_cache) == ["a", "c"]
    kept = cache.bound_cache["a"]
    cache._add_to_bound_cache("a", {"new": 1})
    assert cache.bound_cache["a"] is kept and list(cache.bound_cache) == ["c", "a"]
    assert isinstance(cache.bound_cache, collections.OrderedDict)
    with pytest.raises(KeyError):
        cache._move_to_end(cache.bound_cache, "missing")


@pytest.mark.parametrize("maximum", [0, -3])
def test_table_maximum_below_one_stores_nothing(maximum):
    cache = SmartCircuitCache(max_templates=maximum, max_bound_circuits=maximum)
    builder = Builder()
    for _ in range(2):
        circuit = cache.get_or_build("k", vec(1, 2, 3, 4), NO_INPUT, builder, 4)
    assert circuit["qubits"] == 4 and len(builder.calls) == 2
    assert (len(cache.template_cache), len(cache.bound_cache)) == (0, 0)


def test_builder_failures_count_misses_and_store_nothing():
    cache = SmartCircuitCache()

    def broken(p, x):
        raise RuntimeError("no circuit")

    with pytest.raises(RuntimeError, match="no circuit"):
        cache.get_or_build("k", vec(1), NO_INPUT, broken, 1)
    with pytest.raises(TypeError, match=r"Argument 'circuit' has incorrect type \(expected dict, got list\)"):
        cache.get_or_build("k", vec(1), NO_INPUT, lambda p, x: [], 1)
    with pytest.raises(TypeError, match="gate entries must be dictionaries"):
        cache.get_or_build("k", vec(1), NO_INPUT, lambda p, x: {"circuit": [1]}, 1)
    assert (cache.bound_misses, cache.template_misses, len(cache.template_cache), len(cache.bound_cache)) == (3, 3, 0, 0)


class Opaque:
    """Rounds as numpy asks, but is no number: float() refuses it."""

    def __mul__(self, other):
        return self

    __truediv__ = __mul__

    def rint(self):
        return self


def test_unconvertible_parameter_fails_binding_after_counting():
    cache = SmartCircuitCache()
    cache.get_or_build("k", vec(1, 2, 3, 4), NO_INPUT, example_circuit_builder, 4)
    with pytest.raises(TypeError, match="Opaque"):
        cache.get_or_build("k", np.array([Opaque() for _ in range(4)], dtype=object), NO_INPUT, None, 4)
    assert cache.template_hits == 1 and len(cache.bound_cache) == 1


@pytest.mark.parametrize("call, name", [
    (lambda: SmartCircuitCache(max_templates="1"), "max_templates"),
    (lambda: SmartCircuitCache(max_bound_circuits=None), "max_bound_circuits"),
    (lambda: SmartCircuitCache().get_or_build(1, vec(1), NO_INPUT, Builder(), 1), "structure_key"),
    (lambda: SmartCircuitCache().get_or_build("k", vec(1), NO_INPUT, Builder(), "1"), "n_qubits"),
    (lambda: SmartCircuitCache().get_or_build("k", vec(1), NO_INPUT, Builder(), 1, collections.OrderedDict()),
     "metadata"),
])
def test_argument_kinds(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


def test_numbers_truncate():
    cache = SmartCircuitCache(max_templates=2.9, max_bound_circuits=True, enable_statistics=0)
    assert (cache.max_templates, cache.max_bound_circuits, cache.enable_statistics) == (2, 1, False)


def test_statistics_clearing_and_report(logs):
    cache = SmartCircuitCache()
    assert cache.get_stats() == {
        "template_cache_size": 0, "bound_cache_size": 0, "template_hits": 0, "template_misses": 0,
        "template_hit_rate": 0, "bound_hits": 0, "bound_misses": 0, "bound_hit_rate": 0,
        "total_time_saved_ms": 0.0, "estimated_memory_kb": 0.0}
    assert type(cache.get_stats()["template_hit_rate"]) is int
    cache.get_or_build("k", vec(1, 2, 3, 4), NO_INPUT, example_circuit_builder, 4)
    cache.get_or_build("k", vec(2, 2, 3, 4), NO_INPUT, example_circuit_builder, 4)
    stats = cache.get_stats()
    assert stats["template_hit_rate"] == 0.5 and stats["estimated_memory_kb"] == 0.1 + 2 * 0.05
    cache.total_time_saved_ms = 24.6
    logs.clear()
    cache.print_stats()
    assert logs() == [
        "print_stats() is deprecated, use log_stats() instead", RULE, "SMART CIRCUIT CACHE STATISTICS", RULE,
        "Template Cache:", "  Size: 1/100", "  Hits: 1", "  Misses: 1", "  Hit Rate: 50.0%",
        "Bound Circuit Cache:", "  Size: 2/1000", "  Hits: 0", "  Misses: 2", "  Hit Rate: 0.0%",
        "Performance:", "  Time Saved: 25ms", "  Memory Usage: 0.2KB", RULE]
    cache.clear_bound_cache()
    assert cache.get_or_build("k", vec(3, 2, 3, 4), NO_INPUT, None, 4)["circuit"][0]["rotation"] == 3.0
    cache.clear()
    assert logs("INFO")[-2:] == ["Bound circuit cache cleared", "Circuit cache cleared"]
    assert cache.get_stats()["template_cache_size"] == 0 and cache.template_hits == 2


def test_debug_lines_and_slow_template_hit(logs, monkeypatch):
    cache = SmartCircuitCache()
    cache.get_or_build("a_very_long_structure_key", vec(1, 2, 3, 4), NO_INPUT, example_circuit_builder, 4)
    ticks = [100.0, 100.030]  # a template hit that took 30 ms; later readings stay at the end
    monkeypatch.setattr(time, "time", lambda: ticks.pop(0) if len(ticks) > 1 else ticks[0])
    cache.get_or_build("a_very_long_structure_key", vec(2, 2, 3, 4), NO_INPUT, None, 4)
    assert cache.total_time_saved_ms == pytest.approx(-5.0)
    lines = logs("DEBUG")
    assert lines[0] == "Cache MISS: Building circuit for a_very_long_stru..."
    assert lines[1].startswith("Circuit built and cached in ") and lines[1].endswith("ms")
    assert lines[2] == "Cache HIT (template): a_very_long_stru... (30.00ms)"
    cache.get_or_build("a_very_long_structure_key", vec(2, 2, 3, 4), NO_INPUT, None, 4)
    assert re.fullmatch(r"Cache HIT \(bound\): .{16}\.\.\. \(0\.00ms\)", logs("DEBUG")[-1])


def test_demonstration_as_main_program(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert delvarine.__korvid_main__([]) is None
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert lines[0] == "Simulating 20 circuits with same structure..."
    assert lines[1:18][5:8] == ["  Hits: 19", "  Misses: 1", "  Hit Rate: 95.0%"]
    assert lines[1:18][9:12] == ["  Size: 20/100", "  Hits: 0", "  Misses: 20"]
    assert lines[-1] == "- 19x faster than rebuilding (0.05ms vs 25ms per circuit)"
