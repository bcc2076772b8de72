"""Datasets and checks that several tests of korvid.data.loaders share."""
import numpy as np

from korvid.data.loaders import Dataset

LOGGER = "korvid.data.loaders"


def rows(n, width=3):
    return np.arange(n * width, dtype=np.float64).reshape(n, width)


def full_dataset():
    return Dataset("full", rows(6), np.arange(6), x_val=rows(2), y_val=np.arange(2),
                   x_test=rows(3).astype(np.float32), y_test=np.array([1, 2, 3], dtype=np.int8),
                   metadata={"source": "test", "classes": 3, "ratios": [0.5, 0.25], "tag": "x"})


def assert_same_arrays(a, b):
    for field in ("x_train", "y_train", "x_val", "y_val", "x_test", "y_test"):
        left, right = getattr(a, field), getattr(b, field)
        if left is None:
            assert right is None, field
        else:
            assert right.dtype == left.dtype and right.shape == left.shape and np.array_equal(left, right), field
