import collections
import logging
import time
import urllib.parse

import numpy as np
import pytest
import requests
import urllib3
from sqlalchemy.engine import make_url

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
def test_mask_url_secrets_masks_the_password(url, expected):
    assert p.mask_url_secrets(url) == expected


@pytest.mark.parametrize("url, expected", [
    ("http://127.0.0.1:5000/?token=SECRET", "http://127.0.0.1:5000/?token=***"),
    ("https://h/api?access_token=a%2Bb&page=2#token=x", "https://h/api?access_token=***&page=2#token=x"),
    ("http://h/?API_KEY=k1&Key=k2&password=p&secret=s&sig=g&signature=z",
     "http://h/?API_KEY=***&Key=***&password=***&secret=***&sig=***&signature=z"),
    ("http://h/?api%5Fkey=k&token=&tokens=t&mytoken=m", "http://h/?api%5Fkey=***&token=&tokens=t&mytoken=m"),
    ("http://user:PW%40secret@h:5000/?token=SECRET", "http://user:***@h:5000/?token=***"),
    # SQLAlchemy reads a password holding '?', urllib a query in it: what either hides is hidden once
    ("postgresql://u:pa?token=x@h/db?sslmode=require&password=pw", "postgresql://u:***&password=***"),
    ("http://127.0.0.1:9/?page=2&token=a@b", "http://127.0.0.1:***"),  # SQLAlchemy: the password runs from the port
    ("sqlite:///a.db?token", "sqlite:///a.db?token"),
    ("no url at all", "no url at all"),
])
def test_mask_url_secrets(url, expected):
    assert p.mask_url_secrets(url) == expected


@pytest.mark.parametrize("query", ["token=abc&x=1&x=2", "a=1&Access_Token=t%26u&b=", "sig=s+t&key=k&page=2&secret=%E5%AF%86"])
def test_masked_query_reads_back_as_the_host_reads_it(query):
    secret = {"token", "access_token", "api_key", "key", "password", "secret", "sig"}
    masked = urllib.parse.urlsplit(p.mask_url_secrets(f"https://h/p?{query}")).query
    assert urllib.parse.parse_qsl(masked, keep_blank_values=True) == [
        (k, "***" if k.lower() in secret and v else v) for k, v in urllib.parse.parse_qsl(query, keep_blank_values=True)]


def parsers_show(url):
    """What the URL parsers a store or a client opens the URL with show of it, values or errors."""
    shown = []
    for read in (lambda: (lambda s: (s.username, s.password, s.hostname, s.port, s.query))(urllib.parse.urlsplit(url)),
                 lambda: urllib3.util.parse_url(url),
                 lambda: requests.Request("HEAD", url).prepare().url,
                 lambda: (lambda u: (u.username, u.password, u.host, u.port, u.database, u.query))(make_url(url))):
        try:
            shown.append(str(read()))
        except Exception as e:
            shown.append(f"{type(e).__name__}: {e}")
    return shown


TRICKY_PASSWORDS = ["s3cr3tPW\\x", "pa@ss:word12345", "Xq7k@Vz9w", "Xq7k:Vz9w", "Xq7k\\Vz9w", "Xq7k%40Vz9w", "Xq7k/Vz9w",
                    "Xq7k#Vz9w", "Xq7k?Vz9w", "Xq7k@Vz9w:Wm4j#Rt5s?Lp2n/Yc6b", "Xq7k%2FVz9w%3AWm4j", "Xq7k Vz9w", "Xq7kÄVz9w"]


@pytest.mark.parametrize("password", TRICKY_PASSWORDS)
@pytest.mark.parametrize("template", ["http://user:{}@127.0.0.1:9/p", "postgresql://user:{}@127.0.0.1:9/db",
                                      "http://127.0.0.1:9/?page=2&token={}"])
def test_url_secrets_hide_every_piece_the_parsers_show(password, template):
    if "token=" in template and "#" in password:
        return  # a '#' would end the query: no value holds one
    url = template.format(password)
    # four characters of the password in a row, as written or as decoded, are worth hiding (a piece
    # between two cuts shorter than that is not hidden by itself: the report's passwords have some)
    pieces = {form[i:i + 4] for form in (password, urllib.parse.unquote(password), urllib.parse.unquote_plus(password))
              for i in range(len(form) - 3)}
    shown = parsers_show(url)
    assert any(piece in text for text in shown for piece in pieces)  # the parsers do show them
    for text in shown:
        redacted = p.redact_url_secrets(text, url)
        assert not [piece for piece in pieces if piece in redacted], (text, redacted)


def test_url_secrets_are_masked_longest_first():
    assert p.url_secrets("http://user:abcd:abcdefgh@h/") == ["abcd:abcdefgh", "abcdefgh", "abcd"]
    assert p.redact_url_secrets("user:abcd, then abcdefgh", "http://user:abcd:abcdefgh@h/") == "user:***, then ***"
    assert p.url_secrets("http://h/db") == [] and p.redact_url_secrets("text", "http://u@h/") == "text"


@pytest.mark.parametrize("text", ["plain", "caf\u00e9 \U0001f600", "name\udcff", "\ud800 alone"])
def test_text_passes_through_native_code_unchanged(text):
    assert p.through_native(text) == (text, f"<{text}>")
