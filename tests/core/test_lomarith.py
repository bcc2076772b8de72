import copy
import dataclasses
import math

import numpy as np
import pytest

from korvid.core.lomarith import EntangledGroup, EntanglementRegistry


@pytest.fixture
def registry():
    """G1 = {a, b} at 0.3 and G2 = {a, b, c} at 0.9."""
    r = EntanglementRegistry()
    r.create_entangled_group("G1", ["a", "b"], 0.3)
    r.create_entangled_group("G2", ["a", "b", "c"], 0.9)
    return r


def snapshot(r):
    return copy.deepcopy((r.groups, r.entity_to_groups))


def test_group_record():
    g = EntangledGroup("g", {"a"}, 0.5)
    assert [f.name for f in dataclasses.fields(EntangledGroup)] == [
        "group_id", "entity_ids", "correlation_strength", "metadata"]
    assert g.metadata == {} and g.metadata is not EntangledGroup("h", set(), 0.1).metadata
    assert g == EntangledGroup(group_id="g", entity_ids={"a"}, correlation_strength=0.5)


def test_create_stores_group_and_indexes_members():
    r = EntanglementRegistry()
    g = r.create_entangled_group("G", ["a", "a", "b"])
    assert g is r.groups["G"] and r.get_group("G") is g
    assert g.entity_ids == {"a", "b"} and g.correlation_strength == 0.85 and g.metadata == {}
    assert r.entity_to_groups == {"a": {"G"}, "b": {"G"}}
    empty = r.create_entangled_group("E", [], correlation_strength=1)
    assert empty.entity_ids == set() and empty.correlation_strength == 1.0
    assert isinstance(empty.correlation_strength, float)


@pytest.mark.parametrize("strength", [0.0, 1.0, True])
def test_bounds_are_accepted(strength):
    assert EntanglementRegistry().create_entangled_group("G", ["a"], strength).correlation_strength == strength


@pytest.mark.parametrize("strength", [-0.01, 1.01, math.nan, math.inf])
def test_strength_out_of_range_stores_nothing(registry, strength):
    before = snapshot(registry)
    with pytest.raises(ValueError, match="^Correlation strength must be between 0 and 1$"):
        registry.create_entangled_group("G3", ["a", "x"], strength)
    assert snapshot(registry) == before


@pytest.mark.parametrize("call, argument, expected", [
    (lambda r: r.create_entangled_group("G", ("a", "b")), "entity_ids", "list"),
    (lambda r: r.create_entangled_group("G", {"a"}), "entity_ids", "list"),
    (lambda r: r.create_entangled_group(1, ["a"]), "group_id", "str"),
    (lambda r: r.create_entangled_group("G", ["a"], "0.5"), "correlation_strength", "float"),
    (lambda r: r.get_entangled_partners(None), "entity_id", "str"),
    (lambda r: r.measure_correlation("a", 2), "entity_b", "str"),
    (lambda r: r.add_entity_to_group("G1", b"x"), "entity_id", "str"),
    (lambda r: r.remove_entity_from_group(["G1"], "a"), "group_id", "str"),
])
def test_argument_kinds_are_checked(registry, call, argument, expected):
    before = snapshot(registry)
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type \\(expected {expected}"):
        call(registry)
    assert snapshot(registry) == before


def test_partners_and_correlations(registry):
    assert sorted(registry.get_entangled_partners("a")) == ["b", "c"]
    assert sorted(registry.update_entity("a", np.zeros(3))) == ["b", "c"]
    assert registry.measure_correlation("a", "b") == 0.9
    assert registry.measure_correlation("a", "c") == 0.9
    assert registry.measure_correlation("a", "a") == 0.9  # its own groups
    assert registry.measure_correlation("b", "x") is None
    assert registry.measure_correlation("x", "x") is None
    assert registry.get_entangled_partners("x") == [] and registry.update_entity("x", None) == []
    assert registry.get_groups_for_entity("x") == []
    assert {g.group_id for g in registry.get_groups_for_entity("c")} == {"G2"}


def test_a_zero_strength_group_still_correlates():
    r = EntanglementRegistry()
    r.create_entangled_group("Z", ["a", "b"], 0.0)
    assert r.measure_correlation("a", "b") == 0.0


def test_update_entity_changes_nothing(registry):
    before = snapshot(registry)
    registry.update_entity("b", np.ones(4))
    assert snapshot(registry) == before


def test_add_and_remove_members(registry):
    with pytest.raises(ValueError, match="^Group g9 does not exist$"):
        registry.add_entity_to_group("g9", "a")
    registry.add_entity_to_group("G1", "d")
    registry.add_entity_to_group("G1", "d")
    assert registry.groups["G1"].entity_ids == {"a", "b", "d"} and registry.entity_to_groups["d"] == {"G1"}

    solo = EntanglementRegistry()
    solo.create_entangled_group("S", ["a"])
    assert solo.get_entangled_partners("a") == []
    solo.remove_entity_from_group("S", "a")
    assert solo.get_group("S") is None and solo.groups == {} and solo.entity_to_groups == {}

    before = snapshot(registry)
    registry.remove_entity_from_group("nope", "nobody")
    assert snapshot(registry) == before


def test_removal_keeps_other_groups_of_the_entity(registry):
    registry.remove_entity_from_group("G1", "a")
    assert registry.groups["G1"].entity_ids == {"b"} and registry.entity_to_groups["a"] == {"G2"}
    assert sorted(registry.get_entangled_partners("a")) == ["b", "c"]


def test_replacement_keeps_old_index_entries():
    r = EntanglementRegistry()
    r.create_entangled_group("G", ["a"], 0.2)
    new = r.create_entangled_group("G", ["b"], 0.6)
    assert r.get_group("G") is new
    assert r.entity_to_groups == {"a": {"G"}, "b": {"G"}}
    assert r.get_entangled_partners("a") == ["b"]
    assert r.measure_correlation("a", "b") == 0.6


def test_lookups_skip_a_replaced_group_that_was_deleted():
    """a and c stay indexed under G after G is replaced by {b} and b leaves it."""
    r = EntanglementRegistry()
    r.create_entangled_group("G", ["a", "c"], 0.4)
    r.create_entangled_group("H", ["a", "d"], 0.7)
    r.create_entangled_group("G", ["b"], 0.6)
    r.remove_entity_from_group("G", "b")
    assert r.get_group("G") is None and r.entity_to_groups["a"] == {"G", "H"}
    assert r.get_entangled_partners("a") == ["d"]
    assert r.update_entity("a", None) == ["d"]
    assert r.get_entangled_partners("c") == []
    assert r.measure_correlation("a", "c") is None  # they share only the deleted group
    assert r.measure_correlation("a", "d") == 0.7
    assert [g.group_id for g in r.get_groups_for_entity("a")] == ["H"]
