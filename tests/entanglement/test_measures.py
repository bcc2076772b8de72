"""Entanglement measures against numpy ground truth: partial traces by reshaping, partial transposes
and their eigenvalues, Wootters' closed forms and Schmidt coefficients."""

import math

import numpy as np
import pytest
import threadpoolctl

from korvid.entanglement import measures
from korvid.entanglement.measures import (EntanglementMeasure, concurrence, entanglement_of_formation,
                                          entropy_of_entanglement, negativity, partial_trace, partial_transpose)
from support import bipartite
from support.bipartite import random_density, random_pure
from support.helpers import beyond_memory

SPLIT = "Cannot determine subsystem dimensions"
NEEDS_4X4 = "Concurrence requires a 4x4 two-qubit density matrix"


def dm(psi):
    psi = np.asarray(psi, dtype=complex)
    return np.outer(psi, psi.conj())


PHI_PLUS = np.array([1, 0, 0, 1]) / math.sqrt(2)
PSI_MINUS = np.array([0, 1, -1, 0]) / math.sqrt(2)
PURE_2X4 = random_pure(8, seed=3)


def werner(p):
    return p * dm(PSI_MINUS) + (1 - p) * np.eye(4) / 4


STATES = {
    "phi_plus": dm(PHI_PLUS),
    "zero_zero": dm([1, 0, 0, 0]),
    "mixed": np.eye(4) / 4,
    "werner": werner(0.8),
    "pure_2x4": dm(PURE_2X4),
    "five": random_density(5, seed=5),
}
DIMS = {"phi_plus": (2, 2), "zero_zero": (2, 2), "mixed": (2, 2), "werner": (2, 2), "pure_2x4": (2, 4),
        "five": (1, 5)}


def binary_entropy_of(c):
    x = (1 + math.sqrt(1 - c * c)) / 2
    return 0.0 if x in (0.0, 1.0) else -x * math.log2(x) - (1 - x) * math.log2(1 - x)


def schmidt_entropy(psi, dim_a, dim_b):
    p = np.linalg.svd(np.reshape(psi, (dim_a, dim_b)), compute_uv=False) ** 2
    p = p[p > 1e-12]
    return float(-np.sum(p * np.log2(p)))


def reference_negativity(rho, dim_a, dim_b):
    eigenvalues = np.linalg.eigvalsh(bipartite.partial_transpose(rho, dim_a, dim_b))
    return (np.abs(eigenvalues).sum() - 1) / 2


# concurrence (closed forms: 1 for a Bell state, (3p - 1)/2 for a Werner state), negativity (from
# the partial transpose's eigenvalues), entropy of entanglement (Schmidt coefficients); an exception
# type where the measure refuses the state.
EXPECTED = {
    "phi_plus": (1.0, 0.5, 1.0),
    "zero_zero": (0.0, 0.0, 0.0),
    "mixed": (0.0, 0.0, 1.0),  # the reduced state of I/4 is I/2 (the class gates it off by purity)
    "werner": (0.7, 0.35, None),
    "pure_2x4": (ValueError, reference_negativity(STATES["pure_2x4"], 2, 4), schmidt_entropy(PURE_2X4, 2, 4)),
    "five": (ValueError, ValueError, ValueError),
}


@pytest.mark.parametrize("name", STATES)
def test_measures_against_ground_truth(name):
    rho = STATES[name]
    c_expected, n_expected, s_expected = EXPECTED[name]
    if c_expected is ValueError:
        with pytest.raises(ValueError, match=NEEDS_4X4):
            concurrence(rho)
        with pytest.raises(ValueError, match=NEEDS_4X4):
            entanglement_of_formation(rho)
    else:
        c = concurrence(rho)
        assert type(c) is float and c == pytest.approx(c_expected, abs=1e-7)
        assert entanglement_of_formation(rho) == pytest.approx(binary_entropy_of(min(c_expected, 1.0)), abs=1e-7)
    if n_expected is ValueError:
        with pytest.raises(ValueError, match=SPLIT):
            negativity(rho)
    else:
        for subsystem in (0, 1):
            assert negativity(rho, subsystem) == pytest.approx(n_expected, abs=1e-9)
    if s_expected is ValueError:
        with pytest.raises(ValueError, match=SPLIT):
            entropy_of_entanglement(rho)
    elif s_expected is not None:
        assert entropy_of_entanglement(rho) == pytest.approx(s_expected, abs=1e-9)


@pytest.mark.parametrize("psi", [PHI_PLUS, np.array([1, 0, 0, 0], complex), np.array([0.6, 0.48j, -0.64, 0]),
                                 np.array([0.5, 0.5, 0.5, -0.5]), PURE_2X4])
def test_negativity_and_concurrence_take_a_vector_as_its_pure_state(psi):
    rho = dm(psi)
    assert negativity(psi) == pytest.approx(negativity(rho), abs=1e-12)
    assert negativity(psi, 1) == pytest.approx(negativity(rho, 1), abs=1e-12)
    if len(psi) == 4:
        # for a pure two-qubit state both follow from the amplitudes: C = 2 |ad - bc|, N = C / 2
        a, b, c, d = psi
        assert concurrence(psi) == pytest.approx(2 * abs(a * d - b * c), abs=1e-7)
        assert concurrence(psi) == pytest.approx(concurrence(rho), abs=1e-12)
        assert entanglement_of_formation(psi) == entanglement_of_formation(rho)
        assert negativity(psi) == pytest.approx(abs(a * d - b * c), abs=1e-9)


def test_entropy_takes_a_vector_as_its_pure_state():
    assert entropy_of_entanglement(PHI_PLUS) == pytest.approx(1.0)
    assert entropy_of_entanglement(PURE_2X4) == pytest.approx(schmidt_entropy(PURE_2X4, 2, 4))


PURE_64 = random_pure(64, seed=8)


# A vector's reduced state comes from the vector itself: the same entropy as its density matrix,
# whatever the element type or layout of the vector.
@pytest.mark.parametrize("psi", [
    PURE_64,
    PURE_64.real.copy(),
    np.array([3, 0, 0, 0, 1, 2, 0, 5, 0, 0, 0, 0, 4, 0, 1, 1]) / 8.0,
    [1, 0, 0, 1],
    np.array([1, 0, 0, 1], dtype=np.int64),
    np.array([1, 0, 0, 1], dtype=np.float32),
    np.repeat(PURE_64, 2)[::2],
], ids=["complex", "real", "sparse", "list", "int64", "float32", "strided"])
def test_entropy_of_a_vector_equals_that_of_its_density_matrix(psi):
    rho = np.outer(psi, np.conj(psi))
    assert entropy_of_entanglement(psi) == pytest.approx(entropy_of_entanglement(rho), abs=1e-12)


def test_entropy_of_a_vector_never_forms_its_density_matrix():
    psi = random_pure(2 ** 16, seed=16)  # psi psi^dagger would take 64 GiB
    # one BLAS thread: a 256 x 256 eigendecomposition on every core of a busy machine takes seconds
    with threadpoolctl.threadpool_limits(1):
        assert entropy_of_entanglement(psi) == pytest.approx(schmidt_entropy(psi, 256, 256), abs=1e-9)


def test_entropy_of_a_vector_refuses_what_its_density_matrix_refuses():
    for d in (5, 7, 2 ** 11):
        with pytest.raises(ValueError) as err:
            entropy_of_entanglement(random_pure(d, seed=d))
        assert str(err.value) == SPLIT
    with pytest.raises(ZeroDivisionError):
        entropy_of_entanglement(np.zeros(0))


@pytest.mark.parametrize("name", STATES)
@pytest.mark.parametrize("flag", [0, 1])
def test_partial_operations_match_reshape(name, flag):
    rho = STATES[name]
    dim_a, dim_b = DIMS[name]
    transposed = partial_transpose(rho, dim_a, dim_b, flag)
    assert transposed.dtype == rho.dtype and transposed.shape == rho.shape
    np.testing.assert_array_equal(transposed, bipartite.partial_transpose(rho, dim_a, dim_b, bool(flag)))
    reduced = partial_trace(rho, dim_a, dim_b, keep=flag)
    assert reduced.dtype == np.complex128
    np.testing.assert_allclose(reduced, bipartite.partial_trace(rho, dim_a, dim_b, bool(flag)), atol=1e-15)


def test_partial_transpose_is_an_involution_and_the_two_are_full_transposes():
    rho = random_density(12, seed=1)
    once = partial_transpose(rho, 3, 4, 0)
    np.testing.assert_array_equal(partial_transpose(once, 3, 4, 0), rho)
    np.testing.assert_array_equal(partial_transpose(rho, 3, 4, 1), once.T)
    np.testing.assert_array_equal(partial_transpose(rho, 3, 4, 5), partial_transpose(rho, 3, 4, 1))
    np.testing.assert_array_equal(partial_trace(rho, 3, 4, keep=2), partial_trace(rho, 3, 4, keep=1))


LAYOUTS = {
    "float64": lambda r: r.real.copy(),
    "int64": lambda r: np.round(r.real * 100).astype(np.int64),
    "float32": lambda r: r.real.astype(np.float32),
    "complex64": lambda r: r.astype(np.complex64),
    "bool": lambda r: r.real > 0.05,
    "big-endian": lambda r: r.astype(">c16"),
    "fortran": lambda r: np.asfortranarray(r),
    "strided view": lambda r: np.repeat(np.repeat(r, 2, axis=0), 3, axis=1)[::2, ::3],
    "reversed view": lambda r: r[::-1, ::-1],
    "matrix": lambda r: np.matrix(r),
    "nested list": lambda r: r.real.tolist(),
}


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # np.matrix
@pytest.mark.parametrize("layout", LAYOUTS)
def test_element_types_and_memory_layouts(layout):
    rho = LAYOUTS[layout](random_density(6, seed=2))
    plain = np.asarray(rho)
    for flag in (0, 1):
        transposed = partial_transpose(rho, 2, 3, flag)
        assert transposed.dtype == plain.dtype
        np.testing.assert_array_equal(transposed, bipartite.partial_transpose(plain, 2, 3, bool(flag)))
        reduced = partial_trace(rho, 2, 3, keep=flag)
        assert reduced.dtype == np.complex128
        np.testing.assert_allclose(reduced, bipartite.partial_trace(plain.astype(complex), 2, 3, bool(flag)),
                                   rtol=1e-6)


@pytest.mark.parametrize("dim_a, dim_b", [(32, 32), (2, 512), (512, 2)])
def test_large_states_split_over_threads_match(dim_a, dim_b):
    rho = random_density(dim_a * dim_b, rank=3, seed=4)
    for flag in (False, True):
        np.testing.assert_array_equal(partial_transpose(rho, dim_a, dim_b, flag),
                                      bipartite.partial_transpose(rho, dim_a, dim_b, flag))
        np.testing.assert_allclose(partial_trace(rho, dim_a, dim_b, flag),
                                   bipartite.partial_trace(rho, dim_a, dim_b, flag), atol=1e-13)


def test_only_the_leading_block_is_read():
    rho = np.arange(36.0).reshape(6, 6)
    transposed = partial_transpose(rho, 2, 2)
    assert transposed.shape == (6, 6)
    np.testing.assert_array_equal(transposed[:4, :4], bipartite.partial_transpose(rho[:4, :4], 2, 2))
    assert not transposed[4:].any() and not transposed[:, 4:].any()
    np.testing.assert_array_equal(partial_trace(rho, 2, 2), bipartite.partial_trace(rho[:4, :4], 2, 2))
    # no positive dimension: nothing is read, even from a vector or a matrix too small for any block
    assert partial_transpose(np.ones(3), 0, 4).tolist() == [0.0, 0.0, 0.0]
    assert partial_trace(np.ones((1, 3)), 2, 0).tolist() == [[0j, 0j], [0j, 0j]]


@pytest.mark.parametrize("state, dims", [
    (np.eye(4), (2, 3)),           # the block runs past the rows
    (np.ones((8, 4)), (2, 4)),     # ... or past the columns
    (np.ones((4, 4), np.float32), (3, 3)),
    (np.ones((1, 4, 4)), (2, 2)),  # more than two axes, the first too short
])
def test_a_block_beyond_the_state_is_numpys_index_error(state, dims):
    for call in (partial_transpose, partial_trace):
        with pytest.raises(IndexError):
            call(state, *dims)
    with pytest.raises(IndexError):
        partial_transpose(np.ones(4), 2, 2)  # a vector: two indices on one axis


@pytest.mark.parametrize("psi, dims", [(np.ones(4), (2, 2)), (PHI_PLUS.tolist(), (2, 2)), (np.ones(3), (2, 0)),
                                       (PURE_2X4, (4, 4))])
def test_partial_trace_refuses_a_state_vector_before_reading_it(psi, dims):
    with pytest.raises(ValueError) as err:
        partial_trace(psi, *dims)
    assert str(err.value) == (f"partial_trace needs a density matrix (two axes), got a state vector of {len(psi)} "
                              "amplitudes; its density matrix is numpy.outer(psi, psi.conj())")


HUGE = np.zeros(2 ** 20)  # psi psi^dagger would take 8 TiB, and the measures' own matrices more
HUGE[0] = 1.0


def test_a_huge_vector_is_refused_before_its_density_matrix_is_formed():
    for call in (concurrence, entanglement_of_formation):  # the shape of psi psi^dagger is wrong
        with pytest.raises(ValueError) as err:
            call(HUGE)
        assert str(err.value) == NEEDS_4X4
    # the shape splits (1024 x 1024): the transpose and its eigenvalue copy are what do not fit
    with pytest.raises(MemoryError) as err:
        negativity(HUGE)
    assert str(err.value) == beyond_memory("The negativity's matrices of dimension 1048576", 2 * 8 * 2 ** 40)
    with pytest.raises(MemoryError) as err:
        EntanglementMeasure(HUGE)
    assert str(err.value) == beyond_memory("The EntanglementMeasure's matrices of dimension 1048576", 8 * 2 ** 40)
    # a matrix is held as it is: no memory is asked for it
    tall = np.zeros((2 ** 20, 4))
    assert EntanglementMeasure(tall).state is tall


@pytest.mark.parametrize("state", [np.zeros((4, 4)), np.zeros((4, 4), complex), np.zeros(4), np.zeros((2, 2), int),
                                   np.diag([0.5, -0.5, 0, 0]), np.zeros((4, 4)).tolist()])
def test_negativity_refuses_a_matrix_of_trace_zero(state):
    # no state has trace 0; the formula would give (0 - 1) / 2 for the zero matrix
    with pytest.raises(ValueError, match=r"^Negativity requires a state of nonzero trace; this matrix has trace 0"):
        negativity(state)
    assert EntanglementMeasure(state).compute_all_measures()["negativity"] is None


NOT_NORMALISED = "Negativity requires a normalised state"


@pytest.mark.parametrize("state, message", [
    ([1, 0, 0, 1], "; this state vector has norm 1.4142135623730951"),  # would give 1.5, past a two-qubit 0.5
    (np.array([1, 0, 0, 1]) / math.sqrt(2) * (1 + 1e-6), "; this state vector has norm 1.000001"),
    ([np.nan, 0, 0, 1], "; this state vector has norm nan"),
    (np.eye(4), " (trace 1); this matrix has trace 4.0"),
    (np.diag([0.25, 0.25, 0, 0]).astype(complex), " (trace 1); this matrix has trace 0.5"),
    (np.diag([0.5, 0.5, 0, 1j]), " (trace 1); this matrix has trace (1+1j)"),
    (np.diag([np.inf, 0, 0, 0]), " (trace 1); this matrix has trace inf"),
])
def test_negativity_refuses_a_state_that_is_not_normalised(state, message):
    with pytest.raises(ValueError) as err:
        negativity(state)
    assert str(err.value) == NOT_NORMALISED + message
    with np.errstate(invalid="ignore"):  # the concurrence of an infinite matrix meets inf - inf
        assert EntanglementMeasure(state).compute_all_measures()["negativity"] is None


@pytest.mark.parametrize("state", [PHI_PLUS * (1 + 4e-7), np.array([1, 0, 0, 1], np.float32) / np.float32(math.sqrt(2)),
                                   werner(0.8) * (1 - 9e-7), dm(PURE_2X4)])
def test_negativity_of_normalised_states_within_rounding_is_qiskits(state):
    qi = pytest.importorskip("qiskit.quantum_info")
    rho = dm(state) if np.ndim(state) == 1 else state
    d = len(rho)
    dims = (int(math.isqrt(d)), d // int(math.isqrt(d)))
    # qiskit's qubit 0 is the least significant factor: transposing its last qubit transposes B = qubit 1
    expected = qi.negativity(qi.DensityMatrix(rho / np.trace(rho), dims=dims[::-1]), [1])
    assert negativity(state) == pytest.approx(expected, abs=2e-6)


@pytest.mark.parametrize("seed", range(40))
def test_entropy_of_a_product_state_is_never_below_zero(seed):
    # eigenvalues rounded just above 1 would give -sum(l log l) of about -1e-15
    psi = np.kron(random_pure(2 + seed % 3, seed=seed), random_pure(2 + seed % 3, seed=100 + seed))
    for state in (psi, dm(psi)):
        entropy = entropy_of_entanglement(state)
        assert 0.0 <= entropy < 1e-12


def test_entanglement_of_formation_clamps_a_concurrence_above_one():
    # a Bell state whose rounding (here an over-normalised trace) carries C above 1
    rho = dm(PHI_PLUS) * (1 + 1e-9)
    assert concurrence(rho) > 1.0
    assert entanglement_of_formation(rho) == 1.0


@pytest.mark.parametrize("state", [np.ones(8) / math.sqrt(8), np.eye(8) / 8, np.ones((4, 5))])
def test_concurrence_needs_a_4x4_matrix(state):
    for call in (concurrence, entanglement_of_formation):
        with pytest.raises(ValueError) as err:
            call(state)
        assert str(err.value) == NEEDS_4X4


class Drifting:
    """A state that converts to a 4x4 matrix while its shape is read, and to a stack of none after."""

    def __init__(self):
        self.reads = 0

    def __array__(self, dtype=None, copy=None):
        self.reads += 1
        return np.eye(4) / 4 if self.reads <= 2 else np.zeros((0, 4, 4))


def test_concurrence_reads_only_the_eigenvalues_it_got():
    for call in (concurrence, entanglement_of_formation):
        with pytest.raises(ValueError) as err:
            call(Drifting())
        assert str(err.value) == NEEDS_4X4


def test_entropy_refuses_a_dimension_that_does_not_split():
    for d in (5, 7):
        with pytest.raises(ValueError) as err:
            entropy_of_entanglement(np.eye(d) / d)
        assert str(err.value) == SPLIT
    with pytest.raises(ZeroDivisionError):
        negativity(np.zeros((0, 0)))


def test_trivial_split_of_a_single_qubit():
    rho = random_density(2, seed=7)
    np.testing.assert_array_equal(partial_transpose(rho, 1, 2, 0), rho)
    assert negativity(rho) == pytest.approx(0.0, abs=1e-12)


# (state, keys of compute_all_measures with None where the group failed or does not apply)
@pytest.mark.parametrize("name, nones", [
    ("phi_plus", set()),
    ("mixed", {"entropy_of_entanglement"}),
    ("werner", {"entropy_of_entanglement"}),
    ("pure_2x4", set()),
    ("five", {"negativity", "entropy_of_entanglement"}),
])
def test_compute_all_measures(name, nones):
    rho = STATES[name]
    result = EntanglementMeasure(rho).compute_all_measures()
    keys = ["concurrence", "entanglement_of_formation", "negativity", "entropy_of_entanglement"]
    assert list(result) == (keys if rho.shape == (4, 4) else keys[2:])
    assert {k for k, v in result.items() if v is None} == nones
    for key, value in result.items():
        if value is not None:
            assert type(value) is float
            assert value == getattr(measures, key)(rho)


def test_the_class_holds_a_matrix_by_reference_and_a_vector_as_its_outer_product():
    m = EntanglementMeasure(PHI_PLUS)
    assert m.dim == 4
    np.testing.assert_array_equal(m.state, dm(PHI_PLUS).real)
    rho = np.eye(4) / 4
    held = EntanglementMeasure(rho)
    assert held.state is rho and not held.is_entangled()
    rho[...] = dm(PHI_PLUS).real
    assert held.is_entangled()
    assert held.compute_all_measures()["concurrence"] == pytest.approx(1.0)


def test_concurrence_failure_clears_the_whole_group():
    # a 4 x 5 state is four rows but no 4 x 4 matrix: concurrence and formation are both None
    result = EntanglementMeasure(np.ones((4, 5))).compute_all_measures()
    assert result["concurrence"] is None and result["entanglement_of_formation"] is None


@pytest.mark.parametrize("purity, gated", [(0.99, True), (0.99 + 1e-9, False)])
def test_purity_gate_is_strict(purity, gated):
    # diag(a, b, 0, 0) has purity a^2 + b^2
    b = (1 - math.sqrt(2 * purity - 1)) / 2
    rho = np.diag([1 - b, b, 0.0, 0.0])
    rho_purity = float(np.trace(rho @ rho))
    assert (rho_purity > 0.99) is not gated
    result = EntanglementMeasure(rho).compute_all_measures()
    assert (result["entropy_of_entanglement"] is None) is gated


def test_is_entangled_threshold_and_failures():
    rho = werner(0.8)
    n = negativity(rho)
    m = EntanglementMeasure(rho)
    assert m.is_entangled() and m.is_entangled(threshold=n - 1e-9)
    assert not m.is_entangled(threshold=n)  # strictly greater
    assert not EntanglementMeasure(np.eye(5) / 5).is_entangled()
    with pytest.raises(TypeError):
        m.is_entangled("high")


def test_integer_arguments_truncate_and_refuse_text():
    rho = random_density(6, seed=8)
    np.testing.assert_array_equal(partial_transpose(rho, 2.9, 3.2, subsystem=1.5),
                                  partial_transpose(rho, 2, 3, 1))
    np.testing.assert_array_equal(partial_trace(state=rho, dim_a=2, dim_b=3, keep=True), partial_trace(rho, 2, 3, 1))
    for call in (lambda: partial_trace(rho, "2", 3), lambda: partial_transpose(rho, 2, None),
                 lambda: negativity(rho, subsystem="a")):
        with pytest.raises(TypeError):
            call()


def test_inputs_are_not_modified():
    rho = STATES["werner"].copy()
    before = rho.copy()
    EntanglementMeasure(rho).compute_all_measures()
    partial_transpose(rho, 2, 2, 1)
    np.testing.assert_array_equal(rho, before)
