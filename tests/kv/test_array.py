import gc

import numpy as np
import pytest

import kv_probe as p


def test_reads_any_array_like_as_float64():
    assert p.sum_array([1, 2, 3.5]) == 6.5
    assert p.sum_array(np.arange(6, dtype=np.int32).reshape(2, 3)[:, ::2]) == 0 + 2 + 3 + 5


def test_writes_through_a_view():
    a = np.zeros(4)
    p.fill(a, 2.5)
    assert a.tolist() == [2.5] * 4
    with pytest.raises(TypeError, match="contiguous float64"):
        p.fill(np.zeros(4, dtype=np.float32), 1.0)
    read_only = np.zeros(4)
    read_only.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        p.fill(read_only, 1.0)


def test_adopted_memory_is_shared_and_released_once():
    before = p.released()
    a = p.owned(2, 3)
    assert a.dtype == np.complex128 and a.shape == (2, 3)
    assert a[1, 2] == 5 - 5j
    view = a[0]
    del a
    gc.collect()
    assert p.released() == before  # a view still holds the memory
    assert view[1] == 1 - 1j
    del view
    gc.collect()
    assert p.released() == before + 1


@pytest.mark.parametrize("make, dtype", [
    (lambda: np.arange(12.0).reshape(3, 4), "float64"),
    (lambda: np.arange(12).reshape(3, 4).astype(np.int64), "int64"),
    (lambda: (np.arange(12) * 1j).reshape(3, 4), "complex128"),
    (lambda: np.asfortranarray(np.arange(12.0).reshape(3, 4)), "float64"),
    (lambda: np.arange(30.0).reshape(6, 5)[::-2, 1:], "float64"),
    (lambda: np.arange(12.0).reshape(3, 4).astype("=f8"), "float64"),
])
def test_matrix_view_reads_native_matrices_through_their_strides(make, dtype):
    a = make()
    name, rows, cols, _, _, entry = p.matrix_view(a, 2, 3)
    assert (name, rows, cols) == (dtype, 3, 4) and entry == a[2, 3]


@pytest.mark.parametrize("make", [
    lambda: np.zeros(4), lambda: np.zeros((2, 2, 2)), lambda: np.zeros((2, 2), np.float32),
    lambda: np.zeros((2, 2), np.complex64), lambda: np.zeros((2, 2), ">f8"), lambda: np.matrix(np.zeros((2, 2))),
    lambda: [[1.0, 2.0]], lambda: np.frombuffer(bytes(33), dtype=np.float64, count=4, offset=1).reshape(2, 2),
])
@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_matrix_view_refuses_what_it_cannot_read_in_place(make):
    assert p.matrix_view(make(), 0, 0) is None


def test_asarray_and_ascontiguousarray_are_numpys():
    assert p.numpy_module() is np
    fortran = np.asfortranarray(np.arange(6.0).reshape(2, 3))
    assert p.as_array(fortran) is fortran and p.as_array(3.0).shape == ()
    assert p.as_array([1, 2], "float64").dtype == np.float64
    contiguous = p.as_contiguous(fortran)
    assert contiguous.flags.c_contiguous and np.array_equal(contiguous, fortran)
    assert p.as_contiguous(3.0).shape == (1,) and p.as_contiguous([1, 2], "complex128").dtype == np.complex128



@pytest.mark.parametrize("values, at, entry", [
    (np.array([0.5, np.nan, np.inf]), "[1]", np.nan),                   # read in place
    (np.array([0.5, 1.0, -np.inf])[::-1], "[0]", -np.inf),              # through a stride
    ([[1.0, 2.0], [3.0, np.inf]], "[1, 1]", np.inf),
    (np.array([1 + 0j, complex(0, np.nan)]), "[1]", complex(0, np.nan)),
    (np.float32(np.nan), "", np.nan),                                    # a single number
    (np.array([1.0, 2.0]), None, None),
    ([1, 2, 10 ** 400], None, None),                                     # integers hold no NaN
    ([[1.0], [2.0, 3.0]], None, None),                                   # ragged: not an array of numbers
    (["a", "nan"], None, None),
])
def test_first_non_finite_names_the_entry_in_c_order(values, at, entry):
    result = p.first_non_finite(values)
    if at is None:
        assert result is None
    else:
        assert result[0] == at and np.array_equal(result[1], entry, equal_nan=True)


@pytest.mark.parametrize("value, finite", [
    (1.5, True), (float("nan"), False), (-float("inf"), False), (10 ** 400, True), (complex(1, float("inf")), False),
    (np.float32(np.inf), False), (np.complex64(1j), True), ("nan", True), (None, True), (np.array([1.0, np.nan]), True),
])
def test_is_finite_number_judges_numbers_only(value, finite):
    assert p.is_finite_number(value) is finite


def test_a_float64_run_holds_exactly_the_count_asked_for():
    a = np.arange(6.0).reshape(2, 3)
    assert p.float64_run(a, 6) == ([0.0, 1.0, 2.0, 3.0, 4.0, 5.0], True)  # read in place
    assert p.float64_run(np.array([1, 2], dtype=np.int8), 2)[0] == [1.0, 2.0]
    for values, count, got in [(np.zeros(2), 3, 2), ([1.0, 2.0, 3.0], 1, 3), (np.zeros((0, 4)), 1, 0)]:
        with pytest.raises(ValueError, match=f"^the source gave {got} values where {count} were asked for$"):
            p.float64_run(values, count)
