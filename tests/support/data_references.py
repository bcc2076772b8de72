"""numpy's own expressions for the per-row normalisations of the quantum data adapter."""
import numpy as np


def normalised_rows(x, encoding):
    if encoding == "amplitude":
        n = np.linalg.norm(x, axis=1, keepdims=True)
        n[n == 0] = 1
        return x / n
    lo, hi = x.min(axis=1, keepdims=True), x.max(axis=1, keepdims=True)
    r = hi - lo
    r[r == 0] = 1
    return 2 * np.pi * (x - lo) / r if encoding == "angle" else (x - lo) / r
