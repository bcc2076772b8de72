"""Matrices of inner products of many vectors against numpy (overlaps.h)."""

import numpy as np
import pytest

import engine_probe as ep


# Rows and lengths off the tile, block and panel sizes, and over several panels.
@pytest.mark.parametrize("rows_a, rows_b, length", [(1, 1, 1), (3, 5, 7), (70, 33, 256), (9, 4, 1030)])
def test_overlap_matrices_against_numpy(rows_a, rows_b, length):
    rng = np.random.default_rng(rows_a * 1000 + length)
    a = rng.normal(size=(rows_a, length)) + 1j * rng.normal(size=(rows_a, length))
    b = rng.normal(size=(rows_b, length)) + 1j * rng.normal(size=(rows_b, length))
    np.testing.assert_allclose(ep.overlap_matrix(a, b), a.conj() @ b.T, rtol=1e-12, atol=1e-12 * length)
    gram = ep.overlap_matrix(a)
    np.testing.assert_allclose(gram, a.conj() @ a.T, rtol=1e-12, atol=1e-12 * length)
    assert np.array_equal(gram, gram.conj().T)
    # an entry's sum does not depend on where it falls in the matrix
    i, j = rows_a - 1, rows_b - 1
    assert ep.overlap_matrix(a[i:i + 1], b[j:j + 1])[0, 0] == ep.overlap_matrix(a, b)[i, j]
    square = ep.overlap_matrix(a, a)
    assert np.array_equal(square[np.triu_indices(rows_a, 1)], gram[np.triu_indices(rows_a, 1)])
    assert np.array_equal(np.diag(square).real, np.diag(gram)) and not np.diag(gram).imag.any()


def test_overlap_matrices_of_nothing():
    assert ep.overlap_matrix(np.zeros((0, 4), complex)).shape == (0, 0)
    assert np.array_equal(ep.overlap_matrix(np.ones((2, 0), complex), np.ones((3, 0), complex)), np.zeros((2, 3)))
