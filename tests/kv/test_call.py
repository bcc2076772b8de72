import collections
import logging
import time

import numpy as np
import pytest

import kv_probe as p
from support.helpers import outcome


def test_calls_pass_positional_and_keyword_values():
    assert p.call_positional(lambda *a, **k: (a, k), 1, "x") == ((1, "x", 3), {})
    assert p.call_keywords(lambda *a, **k: (a, k), 7) == ((7,), {"sep": "-", "end": "!"})
    seen = []
    p.append_twice(seen, "a")
    assert seen == ["a", "a"]
    d = collections.OrderedDict(a=1, b=2)
    p.move_first(d, "b")
    assert list(d) == ["b", "a"]
    assert p.name_is_interned()


def test_call_method_unless_turns_one_error_into_nothing():
    d = {"a": 1}
    assert p.pop_unless_missing(d, "a") == 1 and d == {}
    assert p.pop_unless_missing(d, "a") == "missing"
    with pytest.raises(TypeError):
        p.pop_unless_missing({"b": 2}, [])  # unhashable: any other error passes


def test_call_errors_are_the_hosts():
    with pytest.raises(TypeError, match="unexpected keyword argument 'sep'"):
        p.call_keywords(lambda a: a, 1)
    with pytest.raises(AttributeError, match="append"):
        p.append_twice((), 1)


class Options:
    """A mapping by keys() and item access only."""

    def keys(self):
        return ["b", "a"]

    def __getitem__(self, key):
        return key.upper()


def collect(**kwargs):
    return kwargs


@pytest.mark.parametrize("mapping", [{"a": 1}, collections.OrderedDict(b=2, a=1), Options(), {}, None, [("a", 1)],
                                     {1: 2}])
def test_call_unpacked_is_the_hosts_double_star(mapping):
    def host():
        return collect(**mapping)

    assert outcome(lambda: p.call_unpacked(collect, mapping)) == outcome(host)
    if mapping == {"a": 1}:
        assert p.call_unpacked(collect, mapping) is not mapping


def test_host_time_sees_a_patched_clock(monkeypatch):
    assert abs(p.host_time() - time.time()) < 5
    monkeypatch.setattr(time, "time", lambda: 12.5)
    assert p.host_time() == 12.5


def test_debugging_follows_the_level():
    log = logging.getLogger("korvid.test.debugging")
    log.setLevel(logging.INFO)
    assert not p.debugging("korvid.test.debugging")
    log.setLevel(logging.DEBUG)
    assert p.debugging("korvid.test.debugging")


@pytest.mark.parametrize("array, contiguous", [
    (np.array([1.5, -2.0, 3.25]), True),
    (np.array([1.5, 9.0, -2.0, 9.0, 3.25])[::2], False),
    (np.array([1.5, -2.0, 3.25], dtype="<f8"), True),
    (np.array([1.5, -2.0, 3.25], dtype="=f8"), True),
    (np.frombuffer(b"\0" + np.array([1.5, -2.0, 3.25]).tobytes(), dtype="f8", offset=1), False),
])
def test_float_view_reads_native_arrays_any_stride(array, contiguous):
    assert p.read_floats(array) == ([1.5, -2.0, 3.25], contiguous)


@pytest.mark.parametrize("value", [
    np.array([1.5, -2.0], dtype=">f8"), np.array([1, 2]), np.zeros((2, 2)), [1.0, 2.0],
    np.ma.array([1.0, 2.0]), np.array([1.0, 2.0], dtype="f4"),
    np.array(["2020-01-01"], dtype="datetime64[D]"),  # exports no buffer
])
def test_float_view_refuses_other_values(value):
    assert p.read_floats(value) is None


def test_writable_float_view():
    a = np.array([1.0, -2.5])
    assert p.double_in_place(a) is True and a.tolist() == [2.0, -5.0]
    frozen = np.array([1.0, 2.0])
    frozen.flags.writeable = False
    strided = np.arange(6.0)[::2]
    for value in (frozen, strided, np.array([1.0], dtype="f4"), np.ma.array([1.0]), [1.0]):
        before = np.array(value, copy=True)
        assert p.double_in_place(value) is False and np.array_equal(np.asarray(value), before)


def test_int_view():
    assert p.read_ints(np.array([3, -1, 2], dtype=np.int64)[::-1]) == [2, -1, 3]
    assert p.read_ints(np.array([1.0])) is None


def test_import_from_with_message():
    assert p.import_named("json", "dumps", "x") is __import__("json").dumps
    with pytest.raises(ImportError, match="^no such thing$"):
        p.import_named("json", "nope", "no such thing")
    with pytest.raises(ModuleNotFoundError):
        p.import_named("korvid_no_module", "x", "no such thing")


@pytest.mark.parametrize("text, secret, expected", [
    ("key=sk-1 again sk-1sk-1", "sk-1", "key=*** again ******"),
    ("a*b*", "*", "a***b***"),  # a secret inside the mask is not found again in it
    ("nothing to hide", "", "nothing to hide"),
    ("nothing to hide", None, "nothing to hide"),
])
def test_redact_masks_every_occurrence(text, secret, expected):
    assert p.redact(text, secret) == expected


@pytest.mark.parametrize("url, expected", [
    ("postgresql://user:PWsecret@host/db", "postgresql://user:***@host/db"),
    ("mysql+pymysql://u:p%40ss@h:3306/db?x=a:b@c", "mysql+pymysql://u:***@h:3306/db?x=a:b@c"),
    ("postgresql://u:p@ss@host", "postgresql://u:***@host"),  # an unencoded '@' in the password
    # unencoded '#', '?', '/' and ':' are the password's too, as SQLAlchemy reads it
    ("postgresql://user:pa#ss@host/db", "postgresql://user:***@host/db"),
    ("postgresql://user:pa?ss@host/db?x=1", "postgresql://user:***@host/db?x=1"),
    ("postgresql://user:pa/ss@host/db", "postgresql://user:***@host/db"),
    ("postgresql://u:pa:ss@host/db", "postgresql://u:***@host/db"),
    ("postgresql://u:p#a@ss@host/db?x=a@b", "postgresql://u:***@host/db?x=a@b"),
    ("postgresql://:pw@host/db", "postgresql://:***@host/db"),
    ("postgresql://user@host:5432/db", "postgresql://user@host:5432/db"),
    ("postgresql://user@host/db", "postgresql://user@host/db"),
    ("sqlite:///optuna.db", "sqlite:///optuna.db"),
    ("sqlite:///a:b@c.db", "sqlite:///a:b@c.db"),  # '@' in the path, no authority
    ("no url at all", "no url at all"),
])
def test_mask_url_password(url, expected):
    assert p.mask_url_password(url) == expected


@pytest.mark.parametrize("text", ["plain", "caf\u00e9 \U0001f600", "name\udcff", "\ud800 alone"])
def test_text_passes_through_native_code_unchanged(text):
    assert p.through_native(text) == (text, f"<{text}>")
