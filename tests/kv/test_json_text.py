import enum
import json
import math
from collections import OrderedDict

import numpy as np
import pytest

import kv_probe as p
from support.helpers import outcome


class Level(enum.IntEnum):
    HIGH = 3


class Loud(float):
    def __repr__(self):
        return "loud"


class Big(int):
    def __repr__(self):
        return "big"


class Items(list):
    pass


FLOATS = [0.0, -0.0, 1.0, -2.5, 0.1 + 0.2, 1e15, 1e16, 9999999999999998.0, 123456789012345678.0, 1e22, 1e-4,
          1e-5, 0.0001234, 1.5e-7, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, math.nan, math.inf,
          -math.inf, Loud(1.25)]
TEXTS = ["", "plain", 'quote " and \\ back', "".join(map(chr, range(32))) + "\x7f", "é ⟩ 😀 \U0010ffff",
         "\ud800 lone", "\u2028"]

VALUES = [
    None, True, False, 0, -7, 2 ** 63, -(2 ** 70), Level.HIGH, Big(5), *FLOATS, *TEXTS,
    [], {}, (), [[]], [{}], {"a": []},
    {"nested": [1, (2, [3, {"deep": None}]), {"x": 1.5}], "b": True},
    {1: "int", 2.5: "float", True: "bool", None: "none", "s": "str", -0.0: "minus zero", math.inf: "inf"},
    OrderedDict([("z", 1), ("a", 2)]), Items([1, Items([2])]), list(range(40)),
]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_text_is_the_hosts_indented_json(value):
    assert p.dumps(value) == json.dumps(value, indent=2)


def test_any_double_reads_back_and_is_written_as_the_host_writes_it():
    rng = np.random.default_rng(11)
    values = [float(v) for v in rng.standard_normal(2000) * 10.0 ** rng.integers(-30, 30, 2000)]
    values += [float(v) for v in rng.integers(0, 2 ** 62, 200)]
    assert p.dumps(values) == json.dumps(values, indent=2)


def circular_list():
    a = [1]
    a.append([a])
    return a


def circular_dict():
    d = {}
    d["self"] = [d]
    return d


@pytest.mark.parametrize("value", [
    {1, 2}, b"bytes", object(), [1, {"k": 1j}], {(1, 2): "tuple key"}, {"ok": {frozenset(): 1}},
    circular_list(), circular_dict(),
], ids=["set", "bytes", "object", "nested complex", "tuple key", "nested key", "circular list", "circular dict"])
def test_refusals_are_the_hosts_errors_and_messages(value):
    theirs = outcome(lambda: json.dumps(value, indent=2))
    assert isinstance(theirs, tuple) and outcome(lambda: p.dumps(value)) == theirs


def test_a_container_may_appear_twice_when_it_does_not_contain_itself():
    shared = [1, 2]
    value = {"a": shared, "b": [shared, shared]}
    assert p.dumps(value) == json.dumps(value, indent=2)


def test_nesting_deeper_than_the_recursion_limit_is_a_recursion_error():
    value = []
    for _ in range(100_000):
        value = [value]
    with pytest.raises(RecursionError):
        p.dumps(value)
    assert p.dumps([[[]]]) == json.dumps([[[]]], indent=2)  # the writer is usable again


def test_an_object_written_member_by_member_is_the_hosts_text_of_that_dictionary():
    values = [1, [2, {"x": None}], "é", {}]
    names = ["a", "b", "c", "d"]
    expected = dict(zip(names, values), **{"7": values})
    assert p.members(names, values) == json.dumps(expected, indent=2)


def test_two_writers_at_once_and_texts_larger_than_the_kept_buffer():
    large = ["x" * 100] * 100_000  # about 11 MB of text
    small = {"k": [1, 2]}
    for outer, inner in [(large, small), (small, large), (large, large)]:
        assert p.dumps_nested(outer, inner) == (json.dumps(outer, indent=2), json.dumps(inner, indent=2))
    assert p.dumps(small) == json.dumps(small, indent=2)
