"""numpy references for bipartite states (A the most significant factor): the partial trace,
partial transpose and realignment by reshaping, shared by the entanglement tests and benchmark."""

import numpy as np


def four_axes(rho, dim_a, dim_b):
    n = dim_a * dim_b
    return np.asarray(rho)[:n, :n].reshape(dim_a, dim_b, dim_a, dim_b)


def partial_trace(rho, dim_a, dim_b, keep_b=False):
    """tr_B rho (or tr_A rho when keep_b)."""
    axes = four_axes(rho, dim_a, dim_b)
    return np.einsum("ikjk->ij", axes) if not keep_b else np.einsum("kikj->ij", axes)


def partial_transpose(rho, dim_a, dim_b, transpose_b=False):
    """rho with A (or B) transposed; entries outside the leading block are 0."""
    n = dim_a * dim_b
    rho = np.asarray(rho)
    out = np.zeros_like(rho)
    order = (0, 3, 2, 1) if transpose_b else (2, 1, 0, 3)
    out[:n, :n] = four_axes(rho, dim_a, dim_b).transpose(order).reshape(n, n)
    return out


def realign(rho, dim_a, dim_b):
    """R[(i, j), (k, l)] = rho[(i, k), (j, l)]: dim_a^2 x dim_b^2."""
    return four_axes(rho, dim_a, dim_b).transpose(0, 2, 1, 3).reshape(dim_a * dim_a, dim_b * dim_b)


def random_density(d, rank=None, seed=0):
    """A random density matrix of dimension d (full rank unless `rank` is given)."""
    rng = np.random.default_rng(seed)
    g = rng.normal(size=(d, rank or d)) + 1j * rng.normal(size=(d, rank or d))
    rho = g @ g.conj().T
    return rho / np.trace(rho).real


def random_pure(d, seed=0):
    rng = np.random.default_rng(seed)
    psi = rng.normal(size=d) + 1j * rng.normal(size=d)
    return psi / np.linalg.norm(psi)
