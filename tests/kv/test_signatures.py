import inspect
import pickle

import numpy as np
import pytest

import kv_probe as p


@pytest.mark.parametrize("call, expected", [
    (lambda: p.basic(1), (1, 1, None)),
    (lambda: p.basic(1, 2.9, c="x"), (1, 2, "x")),
    (lambda: p.basic(b=3, a=0), (0, 3, None)),
    (lambda: p.posonly(5), (5, 2)),
    (lambda: p.posonly(5, b=1), (5, 1)),
    (lambda: p.varargs(1, 2, 3, k=2, z=4), (1, (2, 3), 2.0, {"z": 4})),
    (lambda: p.varargs(a=1), (1, (), 1.5, {})),
    (lambda: p.kwonly(key="k"), ("k",)),
    (lambda: p.defaults(), (None, True, -3, 2.5e-3, "text", (), "M")),
    (lambda: p.basic(1, **{"".join(["b"]): 2}), (1, 2, None)),  # a keyword that is not interned
    (lambda: p.in_order(1, 2.5, None), (1.0, 2, None)),
    (lambda: p.in_order(0.5, True, "s"), (0.5, 1, "s")),
])
def test_binding(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call, message", [
    (lambda: p.required(), "required() takes exactly 2 positional arguments (0 given)"),
    (lambda: p.required(1), "required() takes exactly 2 positional arguments (1 given)"),
    (lambda: p.required(1, 2, 3), "required() takes exactly 2 positional arguments (3 given)"),
    (lambda: p.basic(), "basic() takes at least 1 positional argument (0 given)"),
    (lambda: p.basic(1, 2, 3), "basic() takes at most 2 positional arguments (3 given)"),
    (lambda: p.varargs(), "varargs() takes at least 1 positional argument (0 given)"),
    (lambda: p.basic(1, a=2), "basic() got multiple values for keyword argument 'a'"),
    (lambda: p.basic(1, z=2), "basic() got an unexpected keyword argument 'z'"),
    (lambda: p.kwonly(), "kwonly() needs keyword-only argument key"),
    (lambda: p.posonly(a=1), "posonly() got some positional-only arguments passed as keyword arguments: 'a'"),
    (lambda: p.host_style(), "host_style() missing 1 required positional argument: 'a'"),
    (lambda: p.host_style(1, 2, 3, k=1), "host_style() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: p.host_style(1), "host_style() missing 1 required keyword-only argument: 'k'"),
    (lambda: p.host_style(1, a=1, k=1), "host_style() got multiple values for argument 'a'"),
    (lambda: p.host_style(1, k=1, q=2), "host_style() got an unexpected keyword argument 'q'"),
    (lambda: p.in_order(1, 2), "in_order() takes exactly 3 positional arguments (2 given)"),
    (lambda: p.in_order("1", 2, None), "Argument 'x' has incorrect type (expected float, got str)"),
    (lambda: p.in_order(1, 2, 3), "Argument 's' has incorrect type (expected str, got int)"),
])
def test_wrong_calls(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_inspect_signature():
    assert str(inspect.signature(p.basic)) == "(a, b: int = 1, *, c: str | None = None)"
    assert str(inspect.signature(p.posonly)) == "(a, /, b=2)"
    assert str(inspect.signature(p.varargs)) == "(a, *args, k: float = 1.5, **kwargs)"
    assert p.basic.__name__ == "basic" and p.basic.__module__ == "kv_probe"
    assert pickle.loads(pickle.dumps(p.basic)) is p.basic


GOOD = dict(i=1, f=1.0, s="s", d={}, l=[], t=(), st=set(), b=True)


class StrSub(str):
    pass


@pytest.mark.parametrize("name, value, expected", [
    ("i", 7.9, 7), ("i", -7.9, -7), ("i", True, 1), ("i", np.int64(4), 4), ("i", np.float32(2.5), 2),
    ("f", 3, 3.0), ("f", np.float64(0.5), 0.5), ("f", True, 1.0),
    ("b", [], False), ("b", "x", True),
])
def test_kind_conversions(name, value, expected):
    out = dict(zip(GOOD, p.kinds(**{**GOOD, name: value})))
    assert out[name] == expected and type(out[name]) is type(expected)


@pytest.mark.parametrize("name, value, expected, given", [
    ("i", "3", "int", "str"), ("i", None, "int", "NoneType"), ("i", 1j, "int", "complex"),
    ("f", "1.0", "float", "str"), ("s", StrSub("x"), "str", "StrSub"), ("s", None, "str", "NoneType"),
    ("d", [], "dict", "list"), ("l", (1,), "list", "tuple"), ("t", [], "tuple", "list"),
    ("st", frozenset(), "set", "frozenset"),
])
def test_kind_refusals(name, value, expected, given):
    with pytest.raises(TypeError) as info:
        p.kinds(**{**GOOD, name: value})
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


@pytest.mark.parametrize("value, expected", [
    (3, 3), (2.0, 2), (-4.0, -4), (True, 1), (np.int64(5), 5), (np.float32(6.0), 6), (2 ** 70, 2 ** 70),
])
def test_counts_take_whole_numbers(value, expected):
    n, m = p.counts(value)
    assert n == expected and type(n) is int and m is None
    assert p.counts(1, value)[1] == expected


@pytest.mark.parametrize("value, message", [
    (1.5, "Argument 'n' must be a whole number, got 1.5"),
    (-0.5, "Argument 'n' must be a whole number, got -0.5"),
    (np.float64(2.5), "Argument 'n' must be a whole number, got 2.5"),
    (float("nan"), "Argument 'n' must be a whole number, got nan"),
    (float("inf"), "Argument 'n' must be a whole number, got inf"),
    ("3", "Argument 'n' has incorrect type (expected int, got str)"),
    (None, "Argument 'n' has incorrect type (expected int, got NoneType)"),
    (1j, "Argument 'n' has incorrect type (expected int, got complex)"),
])
def test_counts_refuse_fractions_as_range_does(value, message):
    with pytest.raises(TypeError) as info:
        p.counts(value)
    assert str(info.value) == message


def tensor(value):
    return pytest.importorskip("torch").tensor(value)


@pytest.mark.parametrize("make, expected", [
    (lambda: np.array(7), 7), (lambda: tensor(3), 3), (lambda: np.array(2.0), 2), (lambda: tensor(4.0), 4),
    (lambda: np.array(2.5), "Argument 'n' must be a whole number, got 2.5"),
    (lambda: np.array(2.7, np.float32), "Argument 'n' must be a whole number, got 2.700000047683716"),
    (lambda: tensor(2.5), "Argument 'n' must be a whole number, got 2.5"),
    (lambda: tensor(0.5), "Argument 'n' must be a whole number, got 0.5"),
])
def test_counts_read_an_array_or_tensor_of_one_number_as_that_number(make, expected):
    # int() truncates these, where operator.index refuses a fraction
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            p.counts(make())
        assert str(info.value) == expected
    else:
        n, _ = p.counts(make())
        assert n == expected and type(n) is int


def entry_points():
    from korvid.algorithms.qaoa import QAOA
    from korvid.algorithms.vqe import VQE, create_hardware_efficient_ansatz
    from korvid.backends.backend_manager import MockQuantumBackend
    from korvid.backends.hallowen import QsimBackend
    from korvid.backends.ostrakel import LightningBackend
    from korvid.core import UnifiedCircuit

    flip = UnifiedCircuit(1).add_gate("X", [0])
    shots = lambda backend: lambda n: sum(backend.execute(flip, shots=n).counts.values())
    return {
        "shots": [shots(MockQuantumBackend()), shots(QsimBackend()), shots(LightningBackend())],
        "n_qubits": [lambda n: UnifiedCircuit(n).n_qubits],
        "n_layers": [lambda n: QAOA([(1.0, "Z")], n_layers=n).n_layers],
        "max_iterations": [lambda n: VQE([(1.0, "Z")], create_hardware_efficient_ansatz(1, 1), max_iterations=n).max_iterations],
    }


@pytest.mark.parametrize("make, expected", [
    (lambda: np.array(7), 7), (lambda: tensor(3), 3), (lambda: np.array(2.5), "2.5"), (lambda: tensor(2.5), "2.5"),
])
def test_entry_points_read_an_array_or_tensor_count_alike(make, expected):
    for name, calls in entry_points().items():
        for call in calls:
            if isinstance(expected, str):
                with pytest.raises(TypeError) as info:
                    call(make())
                assert str(info.value) == f"Argument '{name}' must be a whole number, got {expected}"
            else:
                assert call(make()) == expected


def test_counts_read_as_int_in_the_signature():
    assert str(inspect.signature(p.counts)) == "(n: int, m: int | None = None)"
    assert inspect.signature(p.counts).parameters["n"].annotation is int


def test_none_only_where_allowed():
    assert p.optional_kinds() == (None, None, None)
    assert p.optional_kinds(2.5, "a", [1]) == (2, "a", [1])


def test_closure_carries_state_and_names():
    oracle = p.make_oracle("101")
    assert oracle("101") is True and oracle(candidate="111") is False
    assert oracle.__name__ == "oracle"
    assert oracle.__qualname__ == "make_oracle.<locals>.oracle"
    with pytest.raises(TypeError, match=r"oracle\(\) takes exactly 1 positional argument \(0 given\)"):
        oracle()


def test_exceptions_cross_both_ways():
    with pytest.raises(ValueError, match="^bad value$"):
        p.raise_value("bad value")
    with pytest.raises(RuntimeError, match="^from native code$"):
        p.raise_cpp()
    # the binding layer's own texts never reach the caller: they name C++ types and build switches
    with pytest.raises(TypeError, match="^unsupported value of type 'str'$"):
        p.raise_cast("x")
    with pytest.raises(RuntimeError, match="^internal error$"):
        p.raise_named()

    def boom():
        raise KeyError("k")

    assert p.catch_from(boom) == ("KeyError", "'k'")
    with pytest.raises(RuntimeError) as info:
        p.raise_from_caught(boom)
    assert isinstance(info.value.__cause__, KeyError)


def test_keyword_names_seen_again():
    # the compiler shares one ('b',) tuple between these call sites, so the later calls
    # take the parameter slots the first one found
    for i in range(3):
        assert p.basic(i, b=2) == (i, 2, None)
    with pytest.raises(TypeError, match=r"^basic\(\) got multiple values for keyword argument 'b'$"):
        p.basic(1, 2, b=3)
    assert p.varargs(1, b=2) == (1, (), 1.5, {"b": 2})
    assert p.varargs(1, b=3) == (1, (), 1.5, {"b": 3})


def test_bodies_returning_nothing_give_none():
    d = {}
    assert p.store(d, "k", 1) is None and p.store_marker(d) is None
    assert d == {"k": 1, "captured": "captured"}


def test_methods_bind_like_functions():
    class Holder:
        echo = p.basic

    h = Holder()
    assert h.echo(5) == (h, 5, None)
    assert Holder.echo is p.basic
