"""Counting sampled outcome rows as numpy's unique over rows does (counts.h)."""

import numpy as np
import pytest

import engine_probe as ep


@pytest.mark.parametrize("rows", [
    np.random.default_rng(3).integers(0, 2, (1000, 4)),    # few columns, many rows: tallied
    np.random.default_rng(4).integers(0, 2, (30, 20)),     # wide rows: sorted
    np.array([[1, 1, 0], [0, 0, 0], [1, 1, 0], [0, 1, 1]]),
    np.random.default_rng(5).integers(0, 3, (50, 2)),      # not only bits
    np.zeros((0, 3), dtype=np.int64),
])
def test_row_counts_are_the_distinct_rows_in_order(rows):
    keys, counts = ep.count_rows(rows)
    values, tally = np.unique(rows, axis=0, return_counts=True)  # rows in lexicographic order
    assert keys == ["".join(map(str, row)) for row in values]
    assert counts == tally.tolist()
