"""numpy's pairwise summation, as the training statistics, the layers' row norms and the data
adapters' norms use it: bit for bit numpy's sum of the same contiguous vector."""

import numpy as np
import pytest

import shared_probe as sp

# the block and halving edges of the summation (8 running sums, halves above 128 values)
SIZES = [0, 1, 7, 8, 9, 15, 16, 17, 127, 128, 129, 136, 255, 256, 257, 1000, 4099]


def awkward(n, dtype, seed):
    # magnitudes over many decades, so a different order of additions gives a different sum
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n) * 10.0 ** rng.integers(-8, 9, n)).astype(dtype)


@pytest.mark.parametrize("n", SIZES)
def test_float64_sum_is_numpys(n):
    values = awkward(n, np.float64, n)
    # numpy's reduction adds its result to 0.0
    assert (0.0 + sp.pairwise_sum(values)).hex() == float(np.sum(values)).hex()


@pytest.mark.parametrize("n", SIZES)
def test_float32_sum_accumulates_in_float32_as_numpy_does(n):
    values = awkward(n, np.float32, n + 1)
    got = np.float32(0.0) + sp.pairwise_sum_float32(values)
    assert got.dtype == np.float32
    assert got.tobytes() == np.sum(values).tobytes()


def test_order_matters_so_the_check_is_not_vacuous():
    values = awkward(1000, np.float64, 3)
    sequential = 0.0
    for x in values:
        sequential += x
    assert sequential != sp.pairwise_sum(values)
