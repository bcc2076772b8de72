import pathlib

import datasets
import h5py
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from PIL import Image

from korvid.data import loaders
from korvid.data.loaders import DatasetConfig, DatasetLoader, DatasetSource, LocalFilesSourceAdapter
from support.loader_datasets import LOGGER, assert_same_arrays, full_dataset, rows

FORMATS = "['numpy', 'csv', 'images', 'hdf5', 'parquet']"


def local(split_config=None, **params):
    return DatasetConfig("files", DatasetSource.LOCAL_FILES, params, split_config=split_config)


# ---------------------------------------------------------------- local files: dispatch, NumPy, CSV


@pytest.mark.parametrize("params, message", [
    ({}, f"LocalFilesSourceAdapter requires 'format' in source_params. Supported formats: {FORMATS}"),
    ({"format": ""}, f"LocalFilesSourceAdapter requires 'format' in source_params. Supported formats: {FORMATS}"),
    ({"format": "NumPy"}, f"Unsupported format: NumPy. Supported formats: {FORMATS}"),
    ({"format": "npz"}, f"Unsupported format: npz. Supported formats: {FORMATS}"),
    ({"format": "numpy"}, "NumPy format requires 'train_data' and 'train_labels' paths, "
                          "or a single 'data_file' (.npz archive)"),
    ({"format": "numpy", "train_data": "x.npy"}, "NumPy format requires 'train_data' and 'train_labels' paths, "
                                                 "or a single 'data_file' (.npz archive)"),
    ({"format": "csv", "train_file": "t.csv"}, "CSV format requires 'train_file' and 'label_column' in source_params"),
    ({"format": "images", "image_dir": "d"}, "Images format requires 'image_dir' and 'labels_file' in source_params"),
    ({"format": "hdf5"}, "HDF5 format requires 'hdf5_file' in source_params"),
    ({"format": "parquet", "label_column": "c"},
     "Parquet format requires 'train_file' and 'label_column' in source_params"),
])
def test_local_configuration_errors(params, message):
    with pytest.raises(ValueError) as info:
        LocalFilesSourceAdapter().load(local(**params))
    assert str(info.value) == message


def test_local_format_list_is_read_through_the_object():
    class Extended(LocalFilesSourceAdapter):
        SUPPORTED_FORMATS = LocalFilesSourceAdapter.SUPPORTED_FORMATS + ["zarr"]

    with pytest.raises(ValueError) as info:
        Extended().load(local(format="zarr"))
    assert str(info.value) == "Format handler not implemented: zarr"
    a = LocalFilesSourceAdapter()
    assert a.list_datasets() == [] and a.list_datasets() is not a.list_datasets()


@pytest.fixture
def npy_files(tmp_path):
    names = {}
    for split, n in (("train", 10), ("val", 2), ("test", 3)):
        for kind, array in (("data", rows(n) + 100 * len(names)), ("labels", np.arange(n))):
            path = tmp_path / f"{split}_{kind}.npy"
            np.save(path, array)
            names[f"{split}_{kind}"] = str(path)
    return names


def test_numpy_files(npy_files, log_lines):
    lines = log_lines(LOGGER)
    d = LocalFilesSourceAdapter().load(local(format="numpy", **npy_files))
    assert [len(a) for a in (d.x_train, d.x_val, d.x_test)] == [10, 2, 3]
    assert d.metadata == {"source": "local_files", "format": "numpy", "train_data": npy_files["train_data"],
                          "train_labels": npy_files["train_labels"]}
    assert lines("INFO") == ["Loading dataset from local files (format: numpy)"]
    assert lines("DEBUG")[0] == f"Loading: {npy_files['train_data']}"
    lone = LocalFilesSourceAdapter().load(local(format="numpy", train_data=npy_files["train_data"],
                                                train_labels=npy_files["train_labels"],
                                                val_data=npy_files["val_data"]))
    assert lone.x_val is None and lone.x_test is None
    parts = LocalFilesSourceAdapter().load(local(
        format="numpy", train_data=npy_files["train_data"], train_labels=npy_files["train_labels"],
        test_data=npy_files["test_data"], test_labels=npy_files["test_labels"],
        split_config={"train": 0.8, "val": 0.1, "test": 0.1}))
    assert [len(a) for a in (parts.x_train, parts.x_val, parts.x_test)] == [8, 1, 1]
    assert parts.x_test.max() < 100    # the test files were read and dropped: every part is training data
    assert parts.metadata["train_data"] == npy_files["train_data"]


@pytest.mark.parametrize("split_config", [None, {"train": 0.8, "test": 0.2}])
def test_data_and_labels_of_different_lengths_are_refused_with_or_without_a_split(tmp_path, npy_files, split_config):
    np.save(tmp_path / "more_labels.npy", np.arange(15))
    config = local(format="numpy", train_data=npy_files["train_data"], train_labels=str(tmp_path / "more_labels.npy"),
                   split_config=split_config)
    with pytest.raises(ValueError, match="^Training data and labels must have same length: 10 vs 15$"):
        LocalFilesSourceAdapter().load(config)


def test_a_file_whose_name_has_no_utf8_form_loads_as_numpy_reads_it(tmp_path, log_lines):
    lines = log_lines(LOGGER)
    folder = tmp_path / "caf\udce9"  # a non-UTF-8 byte, as os.listdir gives it
    folder.mkdir()
    np.save(folder / "x.npy", rows(4))
    np.save(folder / "y.npy", np.arange(4))
    d = LocalFilesSourceAdapter().load(local(format="numpy", train_data=str(folder / "x.npy"),
                                             train_labels=str(folder / "y.npy")))
    assert d.x_train.tolist() == rows(4).tolist() and d.metadata["train_data"] == str(folder / "x.npy")
    assert lines("DEBUG")[0] == f"Loading: {folder / 'x.npy'}"


def test_numpy_file_errors(tmp_path, npy_files):
    with pytest.raises(FileNotFoundError) as info:
        LocalFilesSourceAdapter().load(local(format="numpy", train_data="missing.npy",
                                             train_labels=npy_files["train_labels"]))
    assert str(info.value) == "File not found: missing.npy"
    np.save(tmp_path / "objects.npy", np.array([{"a": 1}], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError, match="allow_pickle"):
        LocalFilesSourceAdapter()._load_npy_file(str(tmp_path / "objects.npy"))
    with pytest.raises(TypeError, match="'file_path'"):
        LocalFilesSourceAdapter()._load_npy_file(pathlib.Path(npy_files["train_data"]))


def test_numpy_archive(tmp_path, npy_files, log_lines):
    lines = log_lines(LOGGER)
    saved = full_dataset()
    saved.save(str(tmp_path / "all.npz"))
    archive = str(tmp_path / "all.npz")
    d = LocalFilesSourceAdapter().load(local(format="numpy", data_file=archive, **npy_files))
    assert_same_arrays(saved, d)
    assert d.name == "files" and d.metadata == {"source": "local_files", "format": "numpy_archive",
                                                "archive_path": archive}
    assert f"Loading NumPy archive: {archive}" in lines("INFO")
    np.savez(tmp_path / "partial.npz", x_train=rows(4), y_train=np.arange(4), x_test=rows(2))
    partial = LocalFilesSourceAdapter().load(local(format="numpy", data_file=str(tmp_path / "partial.npz"),
                                                   split_config={"train": 0.5, "test": 0.5}))
    assert len(partial.x_train) == 4 and partial.x_test is not None and partial.y_test is None


@pytest.mark.parametrize("build, error, message", [
    (lambda p: np.savez(p, x=rows(2), y=np.arange(2)), ValueError,
     "Archive must contain 'x_train' and 'y_train'. Found keys: ['x', 'y']"),
    (lambda p: None, FileNotFoundError, "Archive file not found: {path}"),
    (lambda p: np.savez(p, x_train=np.array([None], dtype=object), y_train=np.arange(1)), ValueError,
     "Object arrays cannot be loaded when allow_pickle=False"),
])
def test_numpy_archive_errors(tmp_path, build, error, message):
    path = str(tmp_path / "a.npz")
    build(path)
    with pytest.raises(error) as info:
        LocalFilesSourceAdapter().load(local(format="numpy", data_file=path))
    assert message.format(path=path) in str(info.value)


@pytest.fixture
def csv_files(tmp_path):
    def write(name, n, offset=0):
        frame = pd.DataFrame({"a": np.arange(n) + offset, "b": np.arange(n) * 0.5, "c": np.arange(n) % 3})
        path = tmp_path / name
        frame.to_csv(path, index=False)
        return str(path)
    return {"train_file": write("train.csv", 10), "val_file": write("val.csv", 2, 100),
            "test_file": write("test.csv", 3, 200)}


def test_csv_columns(csv_files, log_lines):
    lines = log_lines(LOGGER)
    d = LocalFilesSourceAdapter().load(local(format="csv", train_file=csv_files["train_file"], label_column="c"))
    assert d.x_train.shape == (10, 2) and np.array_equal(d.x_train[:, 0], np.arange(10))
    assert np.array_equal(d.x_train[:, 1], np.arange(10) * 0.5) and np.array_equal(d.y_train, np.arange(10) % 3)
    assert d.metadata == {"source": "local_files", "format": "csv", "train_file": csv_files["train_file"],
                          "label_column": "c"}
    assert f"Loading CSV: {csv_files['train_file']}" in lines("INFO")
    only_b = LocalFilesSourceAdapter().load(local(format="csv", train_file=csv_files["train_file"], label_column="c",
                                                  feature_columns=["b"]))
    assert only_b.x_train.shape == (10, 1)
    repeated = LocalFilesSourceAdapter().load(local(format="csv", train_file=csv_files["train_file"],
                                                    label_column="c", feature_columns=["c", "a", "c"]))
    assert np.array_equal(repeated.x_train[:, 1], np.arange(10)) and repeated.x_train.shape == (10, 3)


def test_csv_split_rule(csv_files):
    halves = {"train": 0.5, "test": 0.5}
    both = LocalFilesSourceAdapter().load(local(format="csv", label_column="c", split_config=halves, **csv_files))
    assert [len(x) for x in (both.x_train, both.x_val, both.x_test)] == [10, 2, 3]
    no_test = LocalFilesSourceAdapter().load(local(format="csv", label_column="c", split_config=halves,
                                                   train_file=csv_files["train_file"],
                                                   val_file=csv_files["val_file"]))
    assert no_test.x_val is None and len(no_test.x_train) == 5 and len(no_test.x_test) == 5
    assert no_test.x_test[:, 0].max() < 100
    training = LocalFilesSourceAdapter().load(local(format="csv", label_column="c", train_file=csv_files["train_file"],
                                                    split_config={"train": 0.8, "val": 0.1, "test": 0.1}))
    assert [len(x) for x in (training.x_train, training.x_val, training.x_test)] == [8, 1, 1]


def test_csv_reader_options(tmp_path):
    path = tmp_path / "semi.csv"
    path.write_text("junk line\na;b;c\n1;2;0\n3;4;1\n")
    d = LocalFilesSourceAdapter().load(local(format="csv", train_file=str(path), label_column="c", sep=";",
                                             header=1.9))
    assert d.x_train.tolist() == [[1, 2], [3, 4]] and d.y_train.tolist() == [0, 1]


@pytest.mark.parametrize("params, error, message", [
    ({"feature_columns": ["b", "zz"]}, ValueError, "Feature columns not found: {'zz'}"),
    ({"label_column": "zz"}, ValueError, "Label column 'zz' not found in CSV. Available columns: ['a', 'b', 'c']"),
    ({"train_file": "missing.csv"}, FileNotFoundError, "CSV file not found: missing.csv"),
    ({"train_file": "missing.csv", "feature_columns": ("a",)}, TypeError, "'feature_columns'"),
    ({"train_file": "missing.csv", "header": None}, TypeError, "'header'"),
    ({"train_file": "missing.csv", "sep": None}, TypeError, "'sep'"),
    ({"label_column": 3}, TypeError, "'label_column'"),
])
def test_csv_errors(csv_files, params, error, message):
    config = {"format": "csv", "train_file": csv_files["train_file"], "label_column": "c", **params}
    with pytest.raises(error) as info:
        LocalFilesSourceAdapter().load(local(**config))
    assert message in str(info.value)


def test_csv_path_object_is_refused_when_its_reader_is_entered(csv_files, log_lines):
    lines = log_lines(LOGGER)
    with pytest.raises(TypeError, match="'file_path'"):
        LocalFilesSourceAdapter().load(local(format="csv", train_file=csv_files["train_file"], label_column="c",
                                             val_file=pathlib.Path(csv_files["val_file"])))
    assert f"Loading CSV: {csv_files['train_file']}" in lines("INFO")


@pytest.mark.parametrize("fmt, flag, message", [
    ("csv", "PANDAS_AVAILABLE", "pandas is required for CSV loading. Install with: pip install pandas"),
    ("images", "PIL_AVAILABLE", "PIL/Pillow is required for image loading. Install with: pip install pillow"),
    ("images", "PANDAS_AVAILABLE",
     "pandas is required for reading labels file. Install with: pip install pandas"),
    ("hdf5", "H5PY_AVAILABLE", "h5py is required for HDF5 loading. Install with: pip install h5py"),
    ("parquet", "PARQUET_AVAILABLE", "pyarrow is required for Parquet loading. Install with: pip install pyarrow"),
])
def test_missing_libraries_are_read_at_each_call(monkeypatch, fmt, flag, message):
    monkeypatch.setattr(loaders, flag, False)
    with pytest.raises(ImportError) as info:
        LocalFilesSourceAdapter().load(local(format=fmt))
    assert str(info.value) == message


def test_local_failures_through_the_loader(csv_files):
    with pytest.raises(RuntimeError) as info:
        DatasetLoader.load(local(format="csv", train_file="nope.csv", label_column="c"))
    assert str(info.value) == "Failed to load dataset from local_files: CSV file not found: nope.csv"
    assert isinstance(info.value.__cause__, FileNotFoundError)


# ---------------------------------------------------------------- local files: images, HDF5, Parquet


@pytest.fixture
def image_dir(tmp_path):
    folder = tmp_path / "images"
    folder.mkdir()
    colours = {"a.png": (255, 0, 0), "b.png": (0, 255, 0), "c.png": (0, 0, 255)}
    for name, colour in colours.items():
        Image.new("RGB", (40, 20), colour).save(folder / name)
    Image.new("L", (40, 20), 7).save(folder / "grey.png")
    return folder


def labels_csv(folder, records, name="labels.csv"):
    path = folder.parent / name
    pd.DataFrame(records, columns=["filename", "label"]).to_csv(path, index=False)
    return path


def images(folder, labels, **params):
    return local(format="images", image_dir=str(folder), labels_file=str(labels), **params)


def test_images_skip_missing_files(image_dir, log_lines):
    lines = log_lines(LOGGER)
    labels = labels_csv(image_dir, [("a.png", 0), ("missing.png", 1), ("c.png", 2)])
    d = LocalFilesSourceAdapter().load(images(image_dir, labels))
    assert d.x_train.shape == (2, 20, 40, 3) and d.x_train.dtype == np.uint8 and d.y_train.tolist() == [0, 2]
    assert d.x_train[0, 0, 0].tolist() == [255, 0, 0] and d.x_train[1, 0, 0].tolist() == [0, 0, 255]
    assert lines("WARNING") == [f"Image not found: {image_dir / 'missing.png'}, skipping"]
    assert lines("INFO")[-3:] == [f"Loading labels from: {labels}", f"Loading images from: {image_dir}",
                                  "Loaded 2 images"]
    assert d.metadata == {"source": "local_files", "format": "images", "image_dir": str(image_dir),
                          "labels_file": str(labels), "image_size": None, "color_mode": "rgb"}


@pytest.mark.parametrize("params, shape", [
    ({"color_mode": "grayscale", "image_size": (32, 32)}, (4, 32, 32)),
    ({"color_mode": "rgb", "image_size": (32, 32)}, (4, 32, 32, 3)),
    ({"image_size": (64, 32)}, (4, 32, 64, 3)),
    ({"image_size": ()}, (4, 20, 40, 3)),
])
def test_image_modes_and_sizes(image_dir, params, shape):
    labels = labels_csv(image_dir, [("a.png", "cat"), ("b.png", "dog"), ("grey.png", "cat"), ("c.png", "bird")])
    d = LocalFilesSourceAdapter().load(images(image_dir, labels, **params))
    assert d.x_train.shape == shape and d.x_train.dtype == np.uint8
    assert d.y_train.tolist() == ["cat", "dog", "cat", "bird"] and d.num_classes == 3
    if len(shape) == 3:
        assert d.x_train[2].max() == 7 and d.x_train[0].max() > 7


def test_images_of_mixed_modes_without_conversion_cannot_be_stacked(image_dir):
    labels = labels_csv(image_dir, [("a.png", 0), ("grey.png", 1)])
    with pytest.raises(ValueError):
        LocalFilesSourceAdapter().load(images(image_dir, labels, color_mode="RGB"))


def test_images_edge_cases(image_dir, log_lines):
    lines = log_lines(LOGGER)
    empty = LocalFilesSourceAdapter().load(images(image_dir, labels_csv(image_dir, [], "empty.csv")))
    assert len(empty.x_train) == 0 and len(empty.y_train) == 0 and "Loaded 0 images" in lines("INFO")
    many = labels_csv(image_dir, [(n, i) for i, n in enumerate(["a.png", "b.png", "c.png", "grey.png"] * 3)], "m.csv")
    config = local(format="images", image_dir=image_dir, labels_file=many, color_mode="grayscale",
                   split_config={"train": 0.5, "val": 0.25, "test": 0.25})
    d = LocalFilesSourceAdapter().load(config)   # path objects are fine here
    assert [len(x) for x in (d.x_train, d.x_val, d.x_test)] == [6, 3, 3] and d.metadata["image_dir"] == image_dir


@pytest.mark.parametrize("change, error, message", [
    ({"image_dir": "no/such/dir"}, FileNotFoundError, "Image directory not found: no/such/dir"),
    ({"labels_file": "no/labels.csv"}, FileNotFoundError, "Labels file not found: no/labels.csv"),
    ({"labels_file": "bad"}, ValueError, "Labels CSV must contain 'filename' and 'label' columns"),
])
def test_image_errors(image_dir, change, error, message):
    bad = image_dir.parent / "bad.csv"
    pd.DataFrame({"file": ["a.png"], "label": [0]}).to_csv(bad, index=False)
    params = {"image_dir": str(image_dir), "labels_file": str(labels_csv(image_dir, [("a.png", 0)])), **change}
    if params["labels_file"] == "bad":
        params["labels_file"] = str(bad)
    with pytest.raises(error) as info:
        LocalFilesSourceAdapter().load(local(format="images", **params))
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["../outside.png", "sub/../../outside.png", "ABSOLUTE", "link.png"])
def test_an_image_name_that_resolves_outside_the_directory_is_refused(image_dir, name):
    Image.new("RGB", (40, 20), (1, 2, 3)).save(image_dir.parent / "outside.png")
    (image_dir / "link.png").symlink_to(image_dir.parent / "outside.png")
    if name == "ABSOLUTE":
        name = str(image_dir.parent / "outside.png")
    labels = labels_csv(image_dir, [("a.png", 0), (name, 1)])
    with pytest.raises(ValueError) as info:
        LocalFilesSourceAdapter().load(images(image_dir, labels))
    assert str(info.value) == f"Image file name {name!r} resolves outside image_dir {image_dir}"


def test_an_image_name_inside_the_directory_may_climb_back_into_it(image_dir):
    (image_dir / "sub").mkdir()
    labels = labels_csv(image_dir, [("sub/../a.png", 0)])
    assert LocalFilesSourceAdapter().load(images(image_dir, labels)).y_train.tolist() == [0]


def hdf5_file(path, **datasets):
    with h5py.File(path, "w") as f:
        for name, array in datasets.items():
            f.create_dataset(name, data=array)
        f.attrs["source"] = "mine"
        f.attrs["version"] = 3
    return path


def test_hdf5_from_a_saved_dataset(tmp_path, log_lines):
    lines = log_lines(LOGGER)
    path = str(tmp_path / "d.h5")
    saved = full_dataset()
    saved.save(path, "hdf5")
    d = LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file=path))
    assert_same_arrays(saved, d)
    with h5py.File(path, "r") as f:
        stored = list(f.attrs)
    assert "source" in stored and list(d.metadata) == stored + ["format", "hdf5_file"]   # "source" keeps its place
    assert d.metadata["source"] == "local_files" and d.metadata["format"] == "hdf5" and d.metadata["hdf5_file"] == path
    assert d.metadata["tag"] == "x" and f"Loading HDF5 file: {path}" in lines("INFO")


def test_hdf5_keys_and_split_rule(tmp_path):
    path = tmp_path / "f.h5"
    hdf5_file(path, x_train=rows(10), y_train=np.arange(10), x_val=rows(2) + 100, y_val=np.arange(2),
              x_test=rows(3))
    d = LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file=path))   # a path object
    assert d.x_val is not None and d.x_test is None and d.y_test is None
    assert list(d.metadata) == ["source", "version", "format", "hdf5_file"] and d.metadata["hdf5_file"] == path
    split = LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file=str(path),
                                                 split_config={"train": 0.6, "test": 0.4}))
    assert split.x_val is None and len(split.x_train) == 6 and len(split.x_test) == 4 and split.x_test.max() < 100


def test_hdf5_custom_keys(tmp_path):
    path = str(tmp_path / "g.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=rows(4))
        f.create_dataset("target", data=np.arange(4))
        f.create_dataset("held/x", data=rows(1))
        f.create_dataset("held/y", data=np.arange(1))
    with pytest.raises(ValueError) as info:
        LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file=path))
    assert str(info.value) == ("Training data keys not found in HDF5 file. Expected: 'x_train', 'y_train'. "
                               "Available keys: ['data', 'held', 'target']")
    d = LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file=path, train_data_key="data",
                                             train_labels_key="target", test_data_key="held/x",
                                             test_labels_key="held/y"))
    assert len(d.x_train) == 4 and len(d.x_test) == 1 and d.metadata == {
        "source": "local_files", "format": "hdf5", "hdf5_file": path}
    with h5py.File(path, "a") as f:    # the reader closed the file
        f.attrs["later"] = 1
    with pytest.raises(FileNotFoundError) as info:
        LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file="no.h5"))
    assert str(info.value) == "HDF5 file not found: no.h5"


@pytest.fixture
def parquet_files(tmp_path, csv_files):
    out = {}
    for key, csv in csv_files.items():
        path = pathlib.Path(csv).with_suffix(".parquet")
        pq.write_table(pa.Table.from_pandas(pd.read_csv(csv)), path)
        out[key] = str(path)
    return out


def test_parquet_matches_csv(parquet_files, csv_files, log_lines):
    lines = log_lines(LOGGER)
    p = LocalFilesSourceAdapter().load(local(format="parquet", label_column="c", **parquet_files))
    c = LocalFilesSourceAdapter().load(local(format="csv", label_column="c", **csv_files))
    assert_same_arrays(c, p)
    assert p.metadata == {"source": "local_files", "format": "parquet", "train_file": parquet_files["train_file"],
                          "label_column": "c"}
    assert f"Loading Parquet: {parquet_files['val_file']}" in lines("INFO")
    selected = LocalFilesSourceAdapter().load(local(format="parquet", label_column="c", feature_columns=["b"],
                                                    train_file=parquet_files["train_file"],
                                                    split_config={"train": 0.8, "val": 0.2}))
    assert selected.x_train.shape == (8, 1) and len(selected.x_val) == 2 and selected.x_test is None


@pytest.mark.parametrize("params, error, message", [
    ({"feature_columns": ("a",), "train_file": "missing.parquet"}, TypeError, "'feature_columns'"),
    ({"train_file": pathlib.Path("x.parquet")}, TypeError, "'file_path'"),
    ({"train_file": "missing.parquet"}, FileNotFoundError, "Parquet file not found: missing.parquet"),
    ({"label_column": "zz"}, ValueError,
     "Label column 'zz' not found in Parquet file. Available columns: ['a', 'b', 'c']"),
    ({"feature_columns": ["a", "x", "y"]}, ValueError, "Feature columns not found: {"),
])
def test_parquet_errors(parquet_files, params, error, message):
    config = {"format": "parquet", "train_file": parquet_files["train_file"], "label_column": "c", **params}
    with pytest.raises(error) as info:
        LocalFilesSourceAdapter().load(local(**config))
    assert message in str(info.value)
