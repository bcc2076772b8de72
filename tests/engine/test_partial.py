"""Partial traces of dense matrices and pure states against numpy references (partial.h)."""

import numpy as np
import pytest

import engine_probe as ep
from engine.references import RNG, random_state


def reduced_ref(rho, n, kept):
    """tr over the qubits not kept; qubit q is bit q; kept[0] the result's most significant bit."""
    t = rho.reshape([2] * (2 * n))
    axes = [n - 1 - q for q in kept]  # C-order reshape: axis 0 is qubit n-1
    rest = [a for a in range(n) if a not in axes]
    t = t.transpose(axes + rest + [n + a for a in axes] + [n + a for a in rest])
    dk, de = 1 << len(kept), 1 << len(rest)
    return np.einsum("ieje->ij", t.reshape(dk, de, dk, de))


def random_matrix(d):
    return RNG.normal(size=(d, d)) + 1j * RNG.normal(size=(d, d))


@pytest.mark.parametrize("n, kept", [(1, []), (1, [0]), (3, [1]), (4, [3, 0]), (4, [0, 1, 2, 3]),
                                     (5, [1, 2]), (5, [4, 3]), (6, [0, 5, 2]), (11, [10, 0, 5])])
def test_partial_trace_by_kept_qubits(n, kept):
    rho = random_matrix(1 << n)
    expected = reduced_ref(rho, n, kept)
    np.testing.assert_allclose(ep.partial_trace_qubits(rho, n, kept), expected, atol=1e-10)
    np.testing.assert_allclose(ep.partial_trace_qubits(rho.T.copy().T, n, kept), expected, atol=1e-10)
    psi = random_state(n)
    pure = ep.partial_trace_pure_qubits(psi, n, kept)
    np.testing.assert_allclose(pure, reduced_ref(np.outer(psi, psi.conj()), n, kept), atol=1e-12)
    assert np.array_equal(pure, pure.conj().T)


@pytest.mark.parametrize("dim_a, dim_b", [(1, 5), (3, 1), (2, 3), (3, 3), (5, 7), (40, 60)])
def test_bipartite_partial_traces_read_strided_leading_blocks(dim_a, dim_b):
    d = dim_a * dim_b
    big = random_matrix(d + 3)
    rho = big[::-1, ::-1][3:, 3:]  # negative strides, leading block of a larger buffer
    assert not rho.flags.c_contiguous
    split = rho.reshape(dim_a, dim_b, dim_a, dim_b)
    a, b = [(dim_a, dim_b)], [(dim_b, 1)]
    np.testing.assert_allclose(ep.partial_trace(rho, a, b), np.einsum("ikjk->ij", split), atol=1e-10)
    np.testing.assert_allclose(ep.partial_trace(rho, b, a), np.einsum("kikj->ij", split), atol=1e-10)
    np.testing.assert_allclose(ep.partial_trace(rho, a + b, []), rho, atol=0)
    assert ep.partial_trace(rho, [], a + b)[0, 0] == pytest.approx(np.trace(rho), abs=1e-10)
    psi = RNG.normal(size=d) + 1j * RNG.normal(size=d)
    split = np.outer(psi, psi.conj()).reshape(dim_a, dim_b, dim_a, dim_b)
    for kept, traced, expected in ((a, b, split.trace(axis1=1, axis2=3)), (b, a, split.trace(axis1=0, axis2=2))):
        pure = ep.partial_trace_pure(psi, kept, traced)
        np.testing.assert_allclose(pure, expected, atol=1e-10)
        assert np.array_equal(pure, pure.conj().T)
    # tr_B: the conjugated overlaps of psi's rows
    assert np.array_equal(ep.partial_trace_pure(psi, a, b), ep.overlap_matrix(psi.reshape(dim_a, dim_b)).conj())


def test_partial_trace_refuses_repeated_or_foreign_qubits():
    rho = random_matrix(8)
    for kept in ([1, 1], [3]):
        with pytest.raises(ValueError):
            ep.partial_trace_qubits(rho, 3, kept)


def transpose_ref(rho, dim_a, dim_b, transpose_b):
    t = rho.reshape(dim_a, dim_b, dim_a, dim_b)
    return (t.transpose(0, 3, 2, 1) if transpose_b else t.transpose(2, 1, 0, 3)).reshape(rho.shape)


def realign_ref(rho, dim_a, dim_b):
    return rho.reshape(dim_a, dim_b, dim_a, dim_b).transpose(0, 2, 1, 3).reshape(dim_a ** 2, dim_b ** 2)


def composite_matrix(n, dtype, layout):
    """An n x n matrix of the element type, laid out contiguously, as a reversed leading block of a
    larger buffer (negative strides), or column by column."""
    shape = (n + 3, n + 3)
    if dtype is np.int64:
        big = RNG.integers(-1000, 1000, shape)
    elif dtype is np.float64:
        big = RNG.normal(size=shape)
    else:
        big = random_matrix(n + 3)
    if layout == "strided":
        return big[::-1, ::-1][3:, 3:]
    if layout == "columns":
        return np.asfortranarray(big[:n, :n])
    return big[:n, :n].copy()


# Factors off and on the 8-wide tiles, and one large enough to be split over threads.
DIMS = [(1, 1), (1, 5), (3, 1), (2, 3), (3, 8), (5, 9), (4, 17), (24, 20)]
LAYOUTS = ["contiguous", "strided", "columns"]
TYPES = [np.float64, np.complex128, np.int64]


@pytest.mark.parametrize("dim_a, dim_b", DIMS)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", TYPES, ids=lambda t: t.__name__)
def test_partial_transposes_against_numpy(dim_a, dim_b, layout, dtype):
    n = dim_a * dim_b
    rho = composite_matrix(n, dtype, layout)
    fill = dtype(-7)
    for transpose_b in (False, True):
        out = ep.partial_transpose(rho, dim_a, dim_b, transpose_b, n + 2, fill)
        assert out.dtype == dtype
        assert np.array_equal(out[:, :n], transpose_ref(rho, dim_a, dim_b, transpose_b))
        assert (out[:, n:] == fill).all()  # only the leading block of the rows is written


@pytest.mark.parametrize("dim_a, dim_b", DIMS)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", TYPES, ids=lambda t: t.__name__)
def test_realignment_against_numpy(dim_a, dim_b, layout, dtype):
    rho = composite_matrix(dim_a * dim_b, dtype, layout)
    out = ep.realign(rho, dim_a, dim_b)
    assert out.dtype == np.complex128
    assert np.array_equal(out, realign_ref(rho, dim_a, dim_b))


def test_product_states_transpose_and_realign_factor_by_factor():
    a, b = random_matrix(3), random_matrix(4)
    rho = np.kron(a, b)  # A the most significant factor
    np.testing.assert_array_equal(ep.partial_transpose(rho, 3, 4, False, 12, 0j), np.kron(a.T, b))
    np.testing.assert_array_equal(ep.partial_transpose(rho, 3, 4, True, 12, 0j), np.kron(a, b.T))
    np.testing.assert_array_equal(ep.realign(rho, 3, 4), np.outer(a.ravel(), b.ravel()))  # vec(A) vec(B)^T
