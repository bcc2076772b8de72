import math

import numpy as np
import pytest

import kv_probe as p

EDGES = [0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 2.675, 1.005, 0.045, 9.995, 1e-9, -1e-9, -0.004,
         5e-324, 1e-300, 0.1 + 0.2, 123456.789, 2.0 ** 52 - 0.5, 2.0 ** 52, 2.0 ** 53 + 2, 1e22, -1e22,
         1.7976931348623157e308, math.inf, -math.inf, math.nan, -math.nan]


def random_values(n=400, seed=5):
    rng = np.random.default_rng(seed)
    magnitudes = 10.0 ** rng.uniform(-12, 20, n)
    return [float(v) for v in magnitudes * rng.choice([-1.0, 1.0], n)]


@pytest.mark.parametrize("decimals", [0, 1, 2, 4, 6, 7, 12])
def test_fixed_is_formats_text(decimals):
    for value in EDGES + random_values(seed=decimals):
        assert p.fixed(value, decimals) == format(value, f".{decimals}f"), value
        assert p.fixed(value, decimals, True) == format(value, f"+.{decimals}f"), value


@pytest.mark.parametrize("value", [0, 1, 5, 6, 2 ** 31, 2 ** 63, 2 ** 64 - 1])
@pytest.mark.parametrize("width", [0, 1, 3, 16, 64, 70])
def test_binary_is_formats_zero_padded_text(value, width):
    assert p.binary(value, width) == format(value, f"0{width}b")


@pytest.mark.parametrize("value", [0, 7, -1, -10, 2 ** 63 - 1, -2 ** 63])
def test_integer_is_its_str(value):
    assert p.integer(value) == str(value)


class Label(str):
    def __str__(self):
        return "not this"


def test_pieces_keep_every_code_point_and_other_objects_read_as_their_str():
    pieces = ["plain", "", "é⟩", "😀\U0010ffff", "a\u0301", "\x00", Label("kept"), 3, 2.5, None, b"raw"]
    assert p.joined(pieces, " | ") == " | ".join(x if isinstance(x, str) else str(x) for x in pieces)
    assert p.joined([]) == ""
