import math

import numpy as np
import pytest

import kv_probe as p


class Int(int):
    pass


class Float(float):
    pass


class Text(str):
    def __str__(self):
        return "other"


@pytest.mark.parametrize("value, expected", [
    (0, 0), (-5, -5), (2 ** 63 - 1, 2 ** 63 - 1), (-2 ** 63, -2 ** 63),
    (2 ** 63, None), (-2 ** 63 - 1, None), (10 ** 30, None),  # past 64 bits: the host's
    (True, None), (Int(3), None), (np.int64(3), None), (3.0, None), ("3", None), (None, None),
])
def test_exact_i64_reads_only_exact_ints_within_64_bits(value, expected):
    assert p.exact_i64(value) == expected


@pytest.mark.parametrize("value, expected", [
    (1.5, 1.5), (-1e308, -1e308), (math.inf, math.inf), (5e-324, 5e-324),
    (Float(1.5), None), (np.float64(1.5), None), (1, None), (True, None), ("1.5", None), (None, None),
])
def test_exact_f64_reads_only_exact_floats(value, expected):
    assert p.exact_f64(value) == expected


def test_exact_f64_keeps_the_sign_of_zero_and_nan():
    assert math.copysign(1.0, p.exact_f64(-0.0)) == -1.0
    assert math.isnan(p.exact_f64(math.nan))


@pytest.mark.parametrize("value, expected", [
    ("abc", b"abc"), ("", b""), ("a\x00\x7f", b"a\x00\x7f"),
    ("a" * 10000, b"a" * 10000),
    (Text("ab"), b"ab"),  # a subclass's stored text, not its __str__
    ("é", None), ("a\u20ac", None), ("\U0001f600", None), ("\udce9", None), (Text("é"), None),
    (b"ab", None), (1, None), (None, None),
])
def test_ascii_view_reads_ascii_text_in_place(value, expected):
    assert p.ascii_view(value) == expected
