"""Argument kinds and native integers (kv/kinds.h): the conversions applied on entry, and the host's
errors where a value does not fit."""

import numpy as np
import pytest

import kv_probe as p
from support.helpers import outcome


def test_integers_as_native_bounds_and_indices():
    big = 2 ** 70
    assert (p.clamped(5), p.clamped(big), p.clamped(-big), p.clamped(True)) == (5, 2 ** 63 - 1, -2 ** 63, 1)
    with pytest.raises(TypeError):
        p.clamped(1.5)
    assert p.length_of(np.int64(7)) == 7 and p.list_index(-2) == -2
    with pytest.raises(OverflowError):
        p.length_of(big)
    with pytest.raises(IndexError, match="cannot fit 'int' into an index-sized integer"):
        p.list_index(big)
    with pytest.raises(TypeError, match="^list indices must be integers or slices, not float$"):
        p.list_index(1.0)


def test_return_check():
    assert p.returns_dict({"a": 1}) == {"a": 1}
    assert p.returns_dict(None) is None
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        p.returns_dict([])


@pytest.mark.parametrize("value, expected", [
    (7, 7), (-7.9, -7), (True, 1), (np.int64(4), 4), (np.float32(2.5), 2), (2 ** 70, 2 ** 70),
    (float("nan"), (ValueError, "cannot convert float NaN to integer")),
    (float("inf"), (OverflowError, "cannot convert float infinity to integer")),
    ("3", (TypeError, "Argument 'value' has incorrect type (expected int, got str)")),
    (None, (TypeError, "Argument 'value' has incorrect type (expected int, got NoneType)")),
])
def test_int_kind_keeps_the_hosts_conversion(value, expected):
    got = outcome(lambda: p.to_int(value))
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("value, expected", [
    (3, 3.0), (True, 1.0), (np.float32(0.5), 0.5), (2 ** 70, 2.0 ** 70),
    (2 ** 1024, (OverflowError, "int too large to convert to float")),
    ("1.0", (TypeError, "Argument 'value' has incorrect type (expected float, got str)")),
    (1j, (TypeError, "Argument 'value' has incorrect type (expected float, got complex)")),
])
def test_float_kind_keeps_the_hosts_conversion(value, expected):
    got = outcome(lambda: p.to_float(value))
    assert got == expected and type(got) is type(expected)


def test_native_integers_refuse_what_does_not_fit():
    assert (p.as_i64(2 ** 63 - 1), p.as_i64(-2 ** 63)) == (2 ** 63 - 1, -2 ** 63)
    for big in (2 ** 63, -2 ** 63 - 1):
        with pytest.raises(OverflowError):
            p.as_i64(big)
        assert p.clamped(big) == (2 ** 63 - 1 if big > 0 else -2 ** 63)  # where a bound is asked, it clamps
