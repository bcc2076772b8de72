"""Dataset loading: the split operation, class counting, archive, image and Parquet loading, each beside
the same work done with scikit-learn, numpy, Pillow and pandas directly; and a load from the dataset
service (its loopback fake, tests/support) beside the client's download call alone."""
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

from bench_worker import agree, best_of, fmt, in_turns, results_dir, sizes, table_header, table_row
from korvid.data.loaders import (BackendAPISourceAdapter, Dataset, DatasetConfig, DatasetLoader, DatasetSource,
                                 LocalFilesSourceAdapter)
from korvid.data.mirrowen import BackendAPIClient
from support.dataset_service import DatasetService

ROWS, FEATURES = sizes([70_000], smallest=7_000)[0], 784
TEST_ROWS = ROWS // 7  # the archives' test split: 10,000 of 70,000
IMAGES, IMAGE_SIDE = sizes([10_000], smallest=500)[0], 16
PARQUET_ROWS = sizes([1_000_000], smallest=50_000)[0]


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
    agree((len(ours[0]), len(ours[4])) == (len(theirs[0]), len(theirs[1])), "the split's sizes")
    korvid = best_of(lambda: adapter._apply_split_config(x, y, {"train": 0.8, "test": 0.2}))[0]
    peer = best_of(lambda: train_test_split(x, y, test_size=0.2, random_state=42))[0]
    return (f"`_apply_split_config` on ({ROWS}, {FEATURES}) float32, 0.8 / 0.2", korvid, peer,
            "`sklearn.model_selection.train_test_split(test_size=0.2)`")


# ---------------------------------------------------------------- class count and text form

def class_rows():
    rng = np.random.default_rng(1)
    train = ROWS - TEST_ROWS
    y_train, y_test = rng.integers(0, 10, train), rng.integers(0, 10, TEST_ROWS)
    d = Dataset("mnist", np.zeros((train, 1), np.uint8), y_train, x_test=np.zeros((TEST_ROWS, 1), np.uint8),
                y_test=y_test)

    def plain_count():
        return len(np.unique(np.concatenate([y_train, y_test])))

    def plain_text():
        return (f"Dataset(name='mnist', samples={ROWS}, classes={plain_count()}, "
                f"input_shape={d.x_train.shape[1:]}, splits=(train={train}, test={TEST_ROWS}))")

    agree(d.num_classes == plain_count(), "the class count")
    agree(str(d) == plain_text(), "the dataset's text form")
    n = 200
    count = best_of(lambda: [d.num_classes for _ in range(n)])[0] / n
    peer_count = best_of(lambda: [plain_count() for _ in range(n)])[0] / n
    text = best_of(lambda: [str(d) for _ in range(n)])[0] / n
    peer_text = best_of(lambda: [plain_text() for _ in range(n)])[0] / n
    return [(f"`num_classes`, {ROWS:,} int64 labels in two splits", count, peer_count,
             "`len(np.unique(np.concatenate(...)))`"),
            ("text form of that dataset", text, peer_text, "f-string over `np.unique(np.concatenate(...))`")]


# ---------------------------------------------------------------- files

def archive_row(where):
    rng = np.random.default_rng(2)
    images = rng.integers(0, 256, (ROWS, 28, 28), dtype=np.uint8)
    labels = rng.integers(0, 10, ROWS)
    train = ROWS - TEST_ROWS
    Dataset("mnist", images[:train], labels[:train], x_test=images[train:], y_test=labels[train:]).save(
        str(where / "mnist.npz"))
    config = local(format="numpy", data_file=str(where / "mnist.npz"))

    def plain():
        with np.load(where / "mnist.npz") as archive:
            return {k: archive[k] for k in archive.files}

    agree(DatasetLoader.load(config).num_samples == ROWS, "the archive's sample count")
    return (f"`DatasetLoader.load` of a {ROWS:,}-row \".npz\" (28×28 uint8)", best_of(lambda: DatasetLoader.load(config))[0],
            best_of(plain)[0], "`np.load` and reading every entry")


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

    agree(np.array_equal(adapter.load(config).x_train, plain()[0]), "the images' pixels")
    return (f"{IMAGES:,} PNG images ({IMAGE_SIDE}×{IMAGE_SIDE} RGB) with a labels CSV", best_of(lambda: adapter.load(config))[0],
            best_of(plain)[0], "Pillow loop: `open`, `convert`, `np.array`, stack")


def parquet_row(where):
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({f"f{i}": rng.random(PARQUET_ROWS) for i in range(8)})
    frame["label"] = rng.integers(0, 10, PARQUET_ROWS)
    path = str(where / "rows.parquet")
    pq.write_table(pa.Table.from_pandas(frame), path)
    config = local(format="parquet", train_file=path, label_column="label")
    adapter = LocalFilesSourceAdapter()
    agree(adapter.load(config).x_train.shape == (PARQUET_ROWS, 8), "the Parquet rows' shape")
    return (f"Parquet file of {PARQUET_ROWS:,} rows (8 float columns and a label)", best_of(lambda: adapter.load(config))[0],
            best_of(lambda: pd.read_parquet(path))[0], "`pd.read_parquet` (a frame, no arrays)")


# ---------------------------------------------------------------- the dataset service

def service_rows():
    rng = np.random.default_rng(6)
    x = rng.integers(0, 256, (ROWS, 28, 28), dtype=np.uint8)
    y = rng.integers(0, 10, ROWS)
    with DatasetService() as service:
        dataset_id = service.add("mnist", splits={"train": (x, y)})["id"]
        client = BackendAPIClient(service.base_url)
        adapter = BackendAPISourceAdapter()
        borrowed = DatasetConfig("mnist", DatasetSource.BACKEND_API, {"dataset_id": dataset_id, "api_client": client})
        owned = DatasetConfig("mnist", DatasetSource.BACKEND_API,
                              {"dataset_id": dataset_id, "base_url": service.base_url})

        def alone():
            return client.download_dataset_data(dataset_id=dataset_id, split="train", format="numpy")

        d = adapter.load(owned)
        agree(np.array_equal(d.x_train, x), "the service load's samples")
        agree(np.array_equal(alone()[1], y), "the download's labels")
        k_borrowed, p_borrowed = in_turns(lambda: adapter.load(borrowed), alone, 10)
        k_owned, p_owned = in_turns(lambda: adapter.load(owned), alone, 10)
        client.close()
    peer = "`BackendAPIClient.download_dataset_data` alone"
    return [(f"service load of a {ROWS:,}-row archive (28×28 uint8), caller's client", k_borrowed, p_borrowed, peer),
            ("the same, the adapter's own client (created, closed)", k_owned, p_owned, peer)]


def main():
    rows = [split_row(), *class_rows()]
    where = pathlib.Path(tempfile.mkdtemp(prefix="korvid-bench-"))
    try:
        rows += [archive_row(where), image_row(where), parquet_row(where)]
    finally:
        shutil.rmtree(where)
    rows += service_rows()
    results = results_dir()
    (results / "loaders.json").write_text(json.dumps(
        [{"case": c, "korvid_s": k, "peer_s": p, "peer": how} for c, k, p, how in rows], indent=2))
    lines = table_header("case", "korvid", "peer", "peer ÷ korvid", "peer way")
    for case, k, p, how in rows:
        lines.append(table_row(case, fmt(k), fmt(p), f"{p / k:.2f}", how))
    (results / "loaders.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
