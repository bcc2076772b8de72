"""Small host operations (kv/ops.h): each gives the host's own result and the host's own error."""

import operator

import numpy as np
import pytest

import kv_probe as p
from support.helpers import outcome


def test_min_max_power_append_and_text_equality_are_the_hosts():
    class Loud(list):
        def append(self, item):
            super().append(("via append", item))

    assert type(p.smaller(1, 1.0)) is int  # equal: the first, as min gives
    assert p.larger(1.0, 1) == 1.0 and type(p.larger(1.0, 1)) is float
    assert p.smaller(3, 2) == 2 and p.larger(3, 2) == 3
    with pytest.raises(TypeError):
        p.smaller(1, "a")
    assert p.power(2, 10) == 1024 and p.power(2, -1) == 0.5 and p.power(np.int64(2), 3) == 8
    with pytest.raises(ZeroDivisionError):
        p.power(0, -1)
    plain, loud = [], Loud()
    p.append(plain, 1)
    p.append(loud, 1)
    assert plain == [1] and loud == [("via append", 1)]
    assert p.equal_text("abc", "abc") and not p.equal_text("abd", "abc") and not p.equal_text(1, "1")


def test_list_of_and_tuple_of_give_new_exact_containers():
    class Items(list):
        def __iter__(self):
            return iter([9])

    class Pair(tuple):
        pass

    plain, items, pair = [1, 2], Items([1, 2]), Pair((1, 2))
    copy = p.list_of(plain)
    assert copy == plain and copy is not plain
    assert type(p.list_of(items)) is list and p.list_of(items) == [9]
    assert p.list_of(range(3)) == [0, 1, 2] and p.list_of({"a": 1}) == ["a"]
    same = (1, 2)
    assert p.tuple_of(same) is same
    assert type(p.tuple_of(pair)) is tuple and p.tuple_of(pair) == (1, 2)
    assert p.tuple_of([3, 4]) == (3, 4)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        p.list_of(5)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        p.tuple_of(5)


def test_compared_gives_the_hosts_own_result():
    mask = p.less_than(np.array([1, 5, 2]), 3)
    assert mask.dtype == bool and mask.tolist() == [True, False, True]
    assert p.less_than(1, 2) is True
    with pytest.raises(TypeError, match="'<' not supported"):
        p.less_than("a", 1)


def test_del_item_deletes_by_the_containers_own_rules():
    table, items = {"a": 1, (1, 2): 2}, [1, 2, 3]
    p.del_item(table, "a")
    p.del_item(items, -1)
    assert table == {(1, 2): 2} and items == [1, 2]
    with pytest.raises(KeyError) as missing:
        p.del_item(table, (3, 4))
    assert missing.value.args == ((3, 4),)
    with pytest.raises(IndexError, match="list assignment index out of range"):
        p.del_item(items, 5)


@pytest.mark.parametrize("value, doubled", [(1 + 2j, 2 + 4j), (1.5, 3 + 0j), (3, 6 + 0j), (np.complex128(1j), 2j)])
def test_complex_numbers_cross_as_the_host_converts_them(value, doubled):
    out = p.complex_round_trip(value)
    assert type(out) is complex and out == doubled


def test_complex_conversion_keeps_the_hosts_error():
    with pytest.raises(TypeError, match="must be real number, not str"):
        p.complex_round_trip("1j")


def test_bound_method_is_matched_by_function_and_owner():
    class A:
        def f(self):
            pass

    class B(A):
        def f(self):
            pass

    a, other, b = A(), A(), B()
    assert p.bound_to(a.f, A.f) and p.bound_to(a.f, A.f, a)
    assert not p.bound_to(a.f, A.f, other) and not p.bound_to(b.f, A.f)
    assert not p.bound_to(A.f, A.f) and not p.bound_to(len, A.f)


class FloatSub(float):
    pass


@pytest.mark.parametrize("op, host, args", [
    ("//", operator.floordiv, (7, 2)), ("//", operator.floordiv, (-7.5, 2)), ("//", operator.floordiv, (1, 0)),
    ("%", operator.mod, (-7, 3)), ("%", operator.mod, ("%s!", "x")), ("%", operator.mod, (1.0, 0)),
    ("@", operator.matmul, (np.arange(4.0).reshape(2, 2), np.array([1.0, 2.0]))), ("@", operator.matmul, (2, 3)),
    ("abs", abs, (-2.5,)), ("abs", abs, (np.int64(-3),)), ("abs", abs, ("x",)),
    ("index", operator.index, (np.int64(3),)), ("index", operator.index, (True,)), ("index", operator.index, (1.5,)),
    ("int", int, (True,)), ("int", int, ("12",)), ("int", int, (2.9,)), ("int", int, ("x",)),
    ("float", float, (FloatSub(1.5),)), ("float", float, ("1e3",)), ("float", float, (2 ** 1024,)),
])
def test_operators_are_the_hosts(op, host, args):
    got, expected = outcome(lambda: p.operate(op, *args)), outcome(lambda: host(*args))
    if isinstance(expected, np.ndarray):
        assert np.array_equal(got, expected)
    else:
        assert got == expected and type(got) is type(expected)  # int() and float() give exact types


def host_unpack(value, n):
    if n == 1:
        (a,) = value
        return (a,)
    if n == 2:
        a, b = value
        return a, b
    a, b, c = value
    return a, b, c


@pytest.mark.parametrize("make, n", [
    (lambda: [1, 2], 2), (lambda: (1,), 1), (lambda: "abc", 3), (lambda: iter([1, 2]), 2),
    (lambda: {"k": 1, "j": 2}, 2), (lambda: [1], 2), (lambda: [1, 2, 3], 2), (lambda: iter(range(5)), 3),
    (lambda: 5, 2), (lambda: None, 1),
])
def test_unpack_takes_exactly_n_items_as_the_host_does(make, n):
    assert outcome(lambda: p.unpacked(make(), n)) == outcome(lambda: host_unpack(make(), n))


def test_truth_membership_and_order_raise_the_hosts_errors():
    assert p.tests([], [1], 1, 1, 2) == (False, True, True)
    assert p.tests(np.float64(0.5), "abc", "bc", "b", "a") == (True, True, False)
    with pytest.raises(ValueError, match="truth value of an array"):
        p.tests(np.array([1, 2]), [], 1, 1, 2)
    with pytest.raises(TypeError, match="^argument of type 'int' is not iterable$"):
        p.tests(1, 5, 1, 1, 2)
    with pytest.raises(TypeError, match="'<' not supported between instances of 'str' and 'int'"):
        p.tests(1, [], 1, "a", 1)


def test_lookups_that_may_miss_tell_missing_from_failing():
    class Props:
        @property
        def broken(self):
            raise ValueError("broken")

        @property
        def gone(self):
            raise AttributeError("gone")

    assert p.attr_or_missing(1, "real") == 1 and p.attr_or_missing(1, "nope") == "missing"
    assert p.attr_or_missing(Props(), "gone") == "missing"
    with pytest.raises(ValueError, match="^broken$"):
        p.attr_or_missing(Props(), "broken")

    class Loud(dict):
        def get(self, key, default=None):
            return "via get"

    class Doubler:
        def get(self, key):
            return None if key == "none" else key * 2

    # a dict is read in place, its own get never called, and a stored None is a value
    assert (p.get_or_missing(Loud(a=1), "a"), p.get_or_missing(Loud(a=1), "b")) == (1, "missing")
    assert p.get_or_missing({"a": None}, "a") is None
    # any other mapping answers through its get, where None counts as missing
    assert (p.get_or_missing(Doubler(), "x"), p.get_or_missing(Doubler(), "none")) == ("xx", "missing")
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        p.get_or_missing({}, [])


def test_own_method_sees_overrides_and_instance_attributes():
    class Base:
        def step(self):
            pass

    class Overrides(Base):
        def step(self):
            pass

    class Inherits(Base):
        pass

    class Slotted:
        __slots__ = ()

        def step(self):
            pass

    patched = Base()
    patched.step = lambda: None
    assert p.own_method(Base(), "step", Base.step) and p.own_method(Inherits(), "step", Base.step)
    assert p.own_method(Slotted(), "step", Slotted.step)  # no instance dict at all
    assert not p.own_method(Overrides(), "step", Base.step) and not p.own_method(patched, "step", Base.step)


@pytest.mark.parametrize("seq, start, stop", [
    ([1, 2, 3, 4], None, 2), ("abcd", 1, None), (range(5), -2, None), ((1, 2), None, None),
    (np.arange(5), 1, 3), (5, 1, 2), ([1], "a", None),
])
def test_slice_is_the_hosts(seq, start, stop):
    got, expected = outcome(lambda: p.cut(seq, start, stop)), outcome(lambda: seq[start:stop])
    if isinstance(expected, np.ndarray):
        assert np.array_equal(got, expected)
    else:
        assert got == expected
