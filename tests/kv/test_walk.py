"""Loops over host containers whose body runs host code (kv/walk.h), walked as the host's own loops."""

import collections

import pytest

import kv_probe as p
from support.helpers import outcome


def test_each_walks_a_sequence_as_the_hosts_loop_does():
    items = [object(), 2, 3]
    first = items[0]
    assert p.walk(items, lambda x: items.clear()) == [first]  # the emptied list ends the walk
    grown = [1]
    assert p.walk(grown, lambda x: grown.append(x + 1) if x < 4 else None) == [1, 2, 3, 4]
    assert p.walk((1, 2), lambda x: None) == [1, 2]
    assert p.walk(iter("ab"), lambda x: None) == ["a", "b"]
    with pytest.raises(TypeError, match="not iterable"):
        p.walk(3, print)


def test_items_walks_a_mapping_as_the_hosts_loop_does():
    table = {"a": 1, "b": 2}
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        p.walk_items(table, lambda k, v: table.clear())
    same_size = {"a": 1, "b": 2}
    assert p.walk_items(same_size, lambda k, v: same_size.__setitem__(k, 0)) == [("a", 1), ("b", 2)]
    ordered = collections.OrderedDict(a=1)
    assert p.walk_items(ordered, lambda k, v: None) == [("a", 1)]


def test_items_of_anything_but_a_dict_go_through_its_items():
    class Renamed(dict):
        def items(self):
            return [("renamed", v) for v in self.values()]

    class Triples:
        def items(self):
            return [("a", 1, 2)]

    def host(mapping):
        return [(k, v) for k, v in mapping.items()]

    for mapping in (Renamed(a=1), Triples(), collections.Counter("aab"), 5):
        assert outcome(lambda: p.walk_items(mapping, lambda k, v: None)) == outcome(lambda: host(mapping))


def test_a_failing_iterator_ends_the_walk_with_its_error():
    def items():
        yield 1
        yield 2
        raise KeyError("gone")

    seen = []
    with pytest.raises(KeyError, match="gone"):
        p.walk(items(), seen.append)
    assert seen == [1, 2]
