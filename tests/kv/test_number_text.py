"""Numbers written natively as the host writes them (kv/number_text.h)."""

import numpy as np
import pytest

import kv_probe as p


@pytest.mark.parametrize("value", [0.125, 0.375, 2.5, -0.0, -1e-9, 1e-7, 123456.789, 2.0**60, 1e300, -1e300,
                                   float("inf"), float("-inf"), float("nan"), 5e-324])
@pytest.mark.parametrize("decimals", [0, 2, 4, 6, 9])
def test_native_fixed_is_the_hosts(value, decimals):
    for plus in (False, True):
        assert p.fixed(value, decimals, plus) == format(value, f"{'+' if plus else ''}.{decimals}f")


@pytest.mark.parametrize("value, digits", [
    (0.1, (False, "1", -1)), (-2.5e-7, (True, "25", -7)), (1e22, (False, "1", 22)),
    (123.456, (False, "123456", 2)), (5e-324, (False, "5", -324)), (-0.0, (True, "0", 0)),
])
def test_shortest_digits_are_reprs(value, digits):
    assert p.shortest(value) == digits


def test_fixed_appends_to_the_text_it_is_given():
    assert p.fixed_joined([0.125, -1, 2.5, float("-inf")], 2) == "0.12,-1.00,2.50,-inf"


def _float32_values():
    rng = np.random.default_rng(7)
    bits = rng.integers(0, 0x7F800000, 2000, dtype=np.uint32)  # every finite positive float, subnormals too
    values = bits.view(np.float32).tolist()
    return values + [0.1, 1 / 3, 16777217.0, 3.4028234663852886e38, 1e-45, 1.17549435e-38, -2.5]


def test_single_precision_digits_are_the_shortest_that_read_back():
    for value in _float32_values():
        negative, digits, exponent = p.shortest32(value)
        single = np.float32(value)
        assert np.float32(f"{'-' if negative else ''}{digits[0]}.{digits[1:]}e{exponent}") == single, value
        # numpy's shortest unique digits of the same float
        mantissa, power = np.format_float_scientific(abs(single), unique=True, trim="-").split("e")
        assert (digits, exponent, negative) == (mantissa.replace(".", ""), int(power), bool(single < 0)), value
