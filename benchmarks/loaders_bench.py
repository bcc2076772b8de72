"""Dataset loading: the split operation, class counting, archive, image and Parquet loading, each beside
the same work done with scikit-learn, numpy, Pillow and pandas directly."""
import json
import pathlib
import shutil
import tempfile

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
from PIL import Image
from sklearn.model_selection import train_test_split

from bench_worker import best, fmt
from korvid.data.loaders import Dataset, DatasetConfig, DatasetLoader, DatasetSource, LocalFilesSourceAdapter

RESULTS = pathlib.Path(__file__).resolve().parent / "results"

ROWS, FEATURES = 70_000, 784
IMAGES, IMAGE_SIDE = 10_000, 16
PARQUET_ROWS = 1_000_000


def local(**params):
    return DatasetConfig("bench", DatasetSource.LOCAL_FILES, params)


# ---------------------------------------------------------------- the split operation

def split_row():
    rng = np.random.default_rng(0)
    x = rng.random((ROWS, FEATURES), dtype=np.float32)
    y = rng.integers(0, 10, ROWS)
    adapter = LocalFilesSourceAdapter()
    ours = adapter._apply_split_config(x, y, {"train": 0.8, "test": 0.2})
    theirs = train_test_split(x, y, test_size=0.2, random_state=42)
    assert len(ours[0]) == len(theirs[0]) and len(ours[4]) == len(theirs[1])
    korvid = best(lambda: adapter._apply_split_config(x, y, {"train": 0.8, "test": 0.2}))
    peer = best(lambda: train_test_split(x, y, test_size=0.2, random_state=42))
    return ("`_apply_split_config` on (70000, 784) float32, 0.8 / 0.2", korvid, peer,
            "`sklearn.model_selection.train_test_split(test_size=0.2)`")


# ---------------------------------------------------------------- class count and text form

def class_rows():
    rng = np.random.default_rng(1)
    y_train, y_test = rng.integers(0, 10, 60_000), rng.integers(0, 10, 10_000)
    d = Dataset("mnist", np.zeros((60_000, 1), np.uint8), y_train, x_test=np.zeros((10_000, 1), np.uint8),
                y_test=y_test)

    def plain_count():
        return len(np.unique(np.concatenate([y_train, y_test])))

    def plain_text():
        return (f"Dataset(name='mnist', samples={60_000 + 10_000}, classes={plain_count()}, "
                f"input_shape={d.x_train.shape[1:]}, splits=(train={60_000}, test={10_000}))")

    assert d.num_classes == plain_count() and str(d) == plain_text()
    n = 200
    count = best(lambda: [d.num_classes for _ in range(n)]) / n
    peer_count = best(lambda: [plain_count() for _ in range(n)]) / n
    text = best(lambda: [str(d) for _ in range(n)]) / n
    peer_text = best(lambda: [plain_text() for _ in range(n)]) / n
    return [("`num_classes`, 70,000 int64 labels in two splits", count, peer_count,
             "`len(np.unique(np.concatenate(...)))`"),
            ("text form of that dataset", text, peer_text, "f-string over `np.unique(np.concatenate(...))`")]


# ---------------------------------------------------------------- files

def archive_row(where):
    rng = np.random.default_rng(2)
    images = rng.integers(0, 256, (ROWS, 28, 28), dtype=np.uint8)
    labels = rng.integers(0, 10, ROWS)
    Dataset("mnist", images[:60_000], labels[:60_000], x_test=images[60_000:], y_test=labels[60_000:]).save(
        str(where / "mnist.npz"))
    config = local(format="numpy", data_file=str(where / "mnist.npz"))

    def plain():
        with np.load(where / "mnist.npz") as archive:
            return {k: archive[k] for k in archive.files}

    assert DatasetLoader.load(config).num_samples == ROWS
    return ("`DatasetLoader.load` of a 70,000-row \".npz\" (28×28 uint8)", best(lambda: DatasetLoader.load(config)),
            best(plain), "`np.load` and reading every entry")


def image_row(where):
    folder = where / "images"
    folder.mkdir()
    rng = np.random.default_rng(3)
    names = []
    for i in range(IMAGES):
        name = f"{i}.png"
        Image.fromarray(rng.integers(0, 256, (IMAGE_SIDE, IMAGE_SIDE, 3), dtype=np.uint8)).save(folder / name)
        names.append(name)
    pd.DataFrame({"filename": names, "label": np.arange(IMAGES) % 10}).to_csv(where / "labels.csv", index=False)
    config = local(format="images", image_dir=str(folder), labels_file=str(where / "labels.csv"))
    adapter = LocalFilesSourceAdapter()

    def plain():
        table = pd.read_csv(where / "labels.csv")
        arrays, labels = [], []
        for name, label in zip(table["filename"], table["label"]):
            with Image.open(folder / name) as image:
                arrays.append(np.array(image.convert("RGB")))
            labels.append(label)
        return np.array(arrays), np.array(labels)

    assert adapter.load(config).x_train.shape == plain()[0].shape
    return (f"10,000 PNG images ({IMAGE_SIDE}×{IMAGE_SIDE} RGB) with a labels CSV", best(lambda: adapter.load(config)),
            best(plain), "Pillow loop: `open`, `convert`, `np.array`, stack")


def parquet_row(where):
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({f"f{i}": rng.random(PARQUET_ROWS) for i in range(8)})
    frame["label"] = rng.integers(0, 10, PARQUET_ROWS)
    path = str(where / "rows.parquet")
    pq.write_table(pa.Table.from_pandas(frame), path)
    config = local(format="parquet", train_file=path, label_column="label")
    adapter = LocalFilesSourceAdapter()
    assert adapter.load(config).x_train.shape == (PARQUET_ROWS, 8)
    return ("Parquet file of 10^6 rows (8 float columns and a label)", best(lambda: adapter.load(config)),
            best(lambda: pd.read_parquet(path)), "`pd.read_parquet` (a frame, no arrays)")


def main():
    rows = [split_row(), *class_rows()]
    where = pathlib.Path(tempfile.mkdtemp(prefix="korvid-bench-"))
    try:
        rows += [archive_row(where), image_row(where), parquet_row(where)]
    finally:
        shutil.rmtree(where)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "loaders.json").write_text(json.dumps(
        [{"case": c, "korvid_s": k, "peer_s": p, "peer": how} for c, k, p, how in rows], indent=2))
    lines = ["| case | korvid | peer | peer ÷ korvid | peer way |", "|---|---|---|---|---|"]
    for case, k, p, how in rows:
        lines.append(f"| {case} | {fmt(k)} | {fmt(p)} | {p / k:.2f} | {how} |")
    (RESULTS / "loaders.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
