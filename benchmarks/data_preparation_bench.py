"""Data preparation speed: QuantumDataAdapter.prepare on (10^5, 256) float32 and float64 rows for
each encoding against the same numpy expressions; DimensionReducer "random" and "pool" against
scikit-learn's GaussianRandomProjection and a numpy reshape-mean; QuantumAugmentation.apply on
(10^4, 64) against the same steps written with numpy; ClassicalAugmentation.apply against a plain
albumentations loop over the same pipeline."""
import json
import pathlib
import sys

import albumentations as A
import numpy as np
from sklearn.random_projection import GaussianRandomProjection

import bench_worker as bw
from korvid.data.adapters import DimensionReducer, QuantumDataAdapter
from korvid.data.augmentation import ClassicalAugmentation, QuantumAugmentation

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
sys.path.insert(0, str(RESULTS.parents[1] / "tests"))
from support.data_references import normalised_rows as numpy_prepare  # noqa: E402


def prepare_rows():
    rows = []
    n = bw.sizes([100_000], smallest=2_000)[0]
    for dtype in (np.float32, np.float64):
        x = np.random.default_rng(0).random((n, 256)).astype(dtype)
        for encoding, qubits in (("amplitude", 8), ("angle", 256), ("basis", 256)):
            adapter = QuantumDataAdapter(qubits, encoding)
            t_ours, ours = bw.best_of(lambda: adapter.prepare(x), warmup=True)
            t_np, theirs = bw.best_of(lambda: numpy_prepare(x, encoding))
            bw.agree(np.array_equal(ours, theirs), f"prepare {encoding} {dtype.__name__}")
            rows.append({"case": f"prepare {encoding}, ({n:,}, 256) {np.dtype(dtype).name}", "korvid_s": t_ours, "peer_s": t_np,
                         "peer": "numpy expression"})
    return rows


def reducer_rows():
    rows = []
    n = bw.sizes([20_000], smallest=1_000)[0]
    x = np.random.default_rng(1).random((n, 784))
    r = DimensionReducer("random", 16).fit(x)
    g = GaussianRandomProjection(16, random_state=0).fit(x)
    t_ours, _ = bw.best_of(lambda: r.transform(x))
    t_sk, _ = bw.best_of(lambda: g.transform(x))
    rows.append({"case": f"random projection 784 → 16, {n:,} rows", "korvid_s": t_ours, "peer_s": t_sk,
                 "peer": "sklearn GaussianRandomProjection.transform"})
    p = DimensionReducer("pool", 16).fit(x)
    t_ours, ours = bw.best_of(lambda: p.transform(x))
    t_np, theirs = bw.best_of(lambda: x.reshape(n, 4, 7, 4, 7).mean(axis=(2, 4)).reshape(n, 16))
    bw.agree(np.allclose(ours, theirs, rtol=1e-12), "pool")
    rows.append({"case": f"pool 28×28 → 4×4, {n:,} rows", "korvid_s": t_ours, "peer_s": t_np, "peer": "numpy reshape-mean"})
    return rows


def augmentation_rows():
    rows = []
    n = bw.sizes([10_000], smallest=1_000)[0]
    x = np.random.default_rng(2).normal(size=(n, 64))
    q = QuantumAugmentation(probability=1.0, random_seed=1)

    def plain():
        rng = np.random.RandomState(1)
        y = x.copy()
        rng.random_sample()
        y = y + rng.uniform(-0.1, 0.1, y.shape)
        rng.random_sample()
        y = y + rng.normal(0, 0.01, y.shape)
        nrm = np.linalg.norm(y, axis=1, keepdims=True)
        nrm[nrm == 0] = 1
        y = y / nrm
        rng.random_sample()
        a = rng.uniform(-0.1, 0.1, n)
        z = y.copy()
        z[:, 0] = np.cos(a) * y[:, 0] - np.sin(a) * y[:, 1]
        z[:, 1] = np.sin(a) * y[:, 0] + np.cos(a) * y[:, 1]
        return z

    t_ours, _ = bw.best_of(lambda: q.apply(x))
    t_np, _ = bw.best_of(plain)
    rows.append({"case": f"QuantumAugmentation.apply, ({n:,}, 64), every step", "korvid_s": t_ours, "peer_s": t_np,
                 "peer": "the same steps in numpy"})
    images = np.random.default_rng(3).integers(0, 256, (bw.sizes([2_000], smallest=200)[0], 32, 32, 3)).astype(np.uint8)
    c = ClassicalAugmentation(["horizontal_flip", "rotate", "blur"])
    pipeline = A.Compose([A.HorizontalFlip(p=0.5), A.Rotate(limit=15, p=0.5), A.Blur(blur_limit=3, p=0.5)])

    def loop():
        return np.array([pipeline(image=img)["image"].astype(np.float32) / 255.0 for img in images])

    t_ours, _ = bw.best_of(lambda: c.apply(images))
    t_al, _ = bw.best_of(loop)
    rows.append({"case": f"ClassicalAugmentation.apply, {len(images):,} images 32×32×3", "korvid_s": t_ours, "peer_s": t_al,
                 "peer": "albumentations loop", "images_per_s": len(images) / t_ours})
    return rows


def main():
    rows = prepare_rows() + reducer_rows() + augmentation_rows()
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "data_preparation.json").write_text(json.dumps(rows, indent=2))
    lines = bw.table_header("case", "korvid", "peer", "peer ÷ korvid", "peer")
    for r in rows:
        lines.append(bw.table_row(r["case"], bw.fmt(r["korvid_s"]), bw.fmt(r["peer_s"]),
                                  f"{r['peer_s'] / r['korvid_s']:.2f}", r["peer"]))
    (RESULTS / "data_preparation.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
