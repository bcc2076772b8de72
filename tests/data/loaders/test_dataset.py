import dataclasses
import pathlib
import textwrap
from collections import OrderedDict

import h5py
import numpy as np
import pytest

from korvid.data.loaders import Dataset, DatasetConfig, DatasetSource
from support.helpers import run_fresh
from support.loader_datasets import LOGGER, assert_same_arrays, full_dataset, rows


# ---------------------------------------------------------------- package, source kinds, configuration


def test_source_kinds_are_a_plain_enumeration():
    assert [m.value for m in DatasetSource] == ["keras", "huggingface", "backend_api", "local_files"]
    assert DatasetSource("keras") is DatasetSource.KERAS
    assert DatasetSource.KERAS != "keras" and "keras" not in {DatasetSource.KERAS}
    assert str(DatasetSource.KERAS) == "DatasetSource.KERAS"
    assert repr([DatasetSource.KERAS]) == "[<DatasetSource.KERAS: 'keras'>]"


@pytest.mark.parametrize("args, kwargs, message", [
    (("", DatasetSource.KERAS), {}, "Dataset name cannot be empty"),
    ((None, DatasetSource.KERAS), {}, "Dataset name cannot be empty"),
    (("", "keras"), {}, "Dataset name cannot be empty"),
    (("d", "keras"), {}, "Invalid source type: keras"),
    (("d", DatasetSource.KERAS), {"split_config": {"train": 0.5}}, "Split ratios must sum to 1.0, got 0.5"),
    (("d", DatasetSource.KERAS), {"split_config": {"train": 0.6, "other": 0.3}},
     "Split ratios must sum to 1.0, got 0.8999999999999999"),
    (("d", DatasetSource.KERAS), {"split_config": {"train": 1.02}}, "Split ratios must sum to 1.0, got 1.02"),
])
def test_config_validation_in_order(args, kwargs, message):
    with pytest.raises(ValueError) as info:
        DatasetConfig(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("split", [
    {"train": 0.7, "val": 0.15, "test": 0.15}, {"train": 0.995}, {"train": 0.99}, {"a": 0.5, "b": 0.51}, {},
])
def test_config_accepts_ratios_within_tolerance(split):
    assert DatasetConfig("d", DatasetSource.KERAS, split_config=split).split_config is split


def test_config_is_a_record_with_fresh_parameters():
    a = DatasetConfig("d", DatasetSource.KERAS)
    b = DatasetConfig(name="d", source=DatasetSource.KERAS, source_params=None)
    assert a.source_params == {} and b.source_params == {} and a.source_params is not b.source_params
    assert dataclasses.is_dataclass(DatasetConfig) and a == b
    assert [f.name for f in dataclasses.fields(DatasetConfig)] == [
        "name", "source", "source_params", "preprocessing", "split_config", "cache_dir"]
    params = {"k": 1}
    c = DatasetConfig("d", DatasetSource.LOCAL_FILES, params, {"p": 1}, None, "/tmp/c")
    assert c.source_params is params and c.preprocessing == {"p": 1} and c.cache_dir == "/tmp/c"


# ---------------------------------------------------------------- the dataset container


@pytest.mark.parametrize("kwargs, message", [
    ({"x_train": rows(100), "y_train": np.zeros(99)}, "Training data and labels must have same length: 100 vs 99"),
    ({"x_val": rows(3), "y_val": np.zeros(4)}, "Validation data and labels must have same length: 3 vs 4"),
    ({"x_test": rows(5), "y_test": np.zeros(2)}, "Test data and labels must have same length: 5 vs 2"),
])
def test_dataset_checks_lengths(kwargs, message):
    args = {"x_train": rows(4), "y_train": np.zeros(4), **kwargs}
    with pytest.raises(ValueError) as info:
        Dataset("d", **args)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, argument", [
    ({"name": pathlib.Path("d")}, "name"),
    ({"name": "d", "metadata": OrderedDict(a=1)}, "metadata"),
    ({"name": "d", "metadata": [("a", 1)]}, "metadata"),
])
def test_dataset_refuses_other_kinds_of_name_and_metadata(kwargs, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        Dataset(x_train=rows(2), y_train=np.zeros(2), **kwargs)


def test_dataset_holds_arrays_and_metadata_as_given():
    x, y, meta = rows(4), np.arange(4), {"k": 1}
    d = Dataset("d", x, y, metadata=meta)
    assert d.x_train is x and d.y_train is y and d.metadata is meta
    assert d.x_val is None and d.y_test is None
    empty = {}
    replaced = Dataset("d", x, y, metadata=empty).metadata
    assert replaced == {} and replaced is not empty
    # data without labels, or labels without data, are accepted for the other splits
    v = Dataset("d", x, y, x_val=rows(2), y_test=np.zeros(7))
    assert v.has_split("val") and v.get_split("val")[1] is None and not v.has_split("test")


def test_properties_are_recomputed_on_each_read():
    d = Dataset("mnist", np.zeros((600, 28, 28)), np.arange(600) % 10,
                x_test=np.zeros((100, 28, 28)), y_test=np.arange(100) % 10)
    assert (d.num_samples, d.num_classes, d.input_shape, d.num_features) == (700, 10, (28, 28), 784)
    assert str(d) == repr(d) == \
        "Dataset(name='mnist', samples=700, classes=10, input_shape=(28, 28), splits=(train=600, test=100))"
    d.y_train = np.zeros(600, dtype=np.int64)
    d.x_val, d.y_val = np.zeros((5, 28, 28)), np.full(5, 42)
    assert d.num_classes == 11 and d.num_samples == 705
    assert str(d).endswith("splits=(train=600, val=5, test=100))")
    one_d = Dataset("it's", np.zeros(3), np.zeros(3))
    assert one_d.input_shape == () and one_d.num_features == 1
    assert str(one_d) == "Dataset(name='it's', samples=3, classes=1, input_shape=(), splits=(train=3))"
    with pytest.raises(AttributeError):
        d.num_classes = 3


def _labels(*parts):
    """A dataset whose training, validation and test labels are the given arrays, in that order."""
    kw = {}
    for split, y in zip(("val", "test"), parts[1:]):
        kw[f"x_{split}"], kw[f"y_{split}"] = np.zeros(len(y)), y
    return Dataset("d", np.zeros(len(parts[0])), parts[0], **kw)


@pytest.mark.parametrize("parts", [
    (np.array([0, 2, 5]),),
    (np.arange(60000) % 10, np.arange(5000) % 10, np.arange(5000) % 10),
    (np.eye(10, dtype=np.int64)[np.arange(30) % 10],),
    (np.array([-3, 7, -3], dtype=np.int8), np.array([127, -128], dtype=np.int8)),
    (np.array([1, 2, 3]), np.array([5000, 1])),                         # a large class number late on
    (np.arange(-3000, 0, 30), np.array([15, -30])),                      # sparse: a bitmap, not a table
    (np.array([0, 2**63 - 1, -2**63, 5]),),                             # a range too wide for the bitmap
    (np.array([2**64 - 1, 0], dtype=np.uint64), np.array([7], dtype=np.uint64)),
    (np.array([True, False, True]), np.array([True])),
    (np.array([1, 2], dtype=np.int32), np.array([2, 3], dtype=np.int64)),  # joined by numpy's promotion
    (np.array([2**63], dtype=np.uint64), np.array([1], dtype=np.int64)),   # promoted to float by numpy
    (np.array([1.5, np.nan, np.nan, 1.5]),),
    (np.array(["cat", "dog", "cat"]), np.array(["bird"])),
    (np.arange(12)[::2], np.array([1, 3])),                             # not contiguous
    (np.array([], dtype=np.int64), np.array([], dtype=np.int64)),
    (np.arange(6, dtype=np.uint16).reshape(3, 2), np.array([[9, 9]], dtype=np.uint16)),
    # items at odd addresses: a view at an odd offset, a field of a packed record
    (np.frombuffer(b"\0" + (np.arange(9) % 4).tobytes(), dtype=np.int64, offset=1),),
    (np.frombuffer(b"\0" + np.arange(7, dtype=np.int32).tobytes(), dtype=np.int32, offset=1),
     np.frombuffer(b"\0\0\0" + np.array([9], dtype=np.int32).tobytes(), dtype=np.int32, offset=3)),
    (np.array([(1, 5), (2, 5), (3, 7)], dtype=[("a", "u1"), ("label", "<i4")])["label"],),
])
def test_num_classes_counts_what_numpy_unique_counts(parts):
    expected = len(np.unique(np.concatenate(parts) if len(parts) > 1 else parts[0]))
    assert _labels(*parts).num_classes == expected


def test_num_classes_leaves_unjoinable_labels_to_numpy():
    d = _labels(np.zeros((3, 2), dtype=np.int64), np.zeros((2, 3), dtype=np.int64))
    with pytest.raises(ValueError, match="dimensions"):
        d.num_classes
    assert Dataset("d", np.zeros(1), np.array([4])).num_classes == 1


@pytest.mark.parametrize("split, outcome", [
    ("train", "train"), ("val", "Validation split not available"), ("test", "test"),
    ("Train", "Invalid split: Train. Must be 'train', 'val', or 'test'"),
    ("", "Invalid split: . Must be 'train', 'val', or 'test'"),
])
def test_get_split_and_has_split(split, outcome):
    d = Dataset("d", rows(4), np.arange(4), x_test=rows(2), y_test=np.arange(2))
    if outcome in ("train", "test"):
        x, y = d.get_split(split)
        assert x is getattr(d, f"x_{split}") and y is getattr(d, f"y_{split}") and d.has_split(split)
    else:
        with pytest.raises(ValueError) as info:
            d.get_split(split)
        assert str(info.value) == outcome and d.has_split(split) is False
    with pytest.raises(TypeError, match="'split'"):
        d.get_split(b"train")


# ---------------------------------------------------------------- dataset files


def test_archive_round_trip(tmp_path, monkeypatch, log_lines):
    lines = log_lines(LOGGER)
    monkeypatch.chdir(tmp_path)
    d = full_dataset()
    d.save("data")
    assert lines("INFO") == ["Saved dataset to data"] and (tmp_path / "data.npz").exists()
    with np.load("data.npz") as archive:
        assert archive.files == ["x_train", "y_train", "x_val", "y_val", "x_test", "y_test"]
    back = Dataset.load("data.npz")
    assert back.name == "data" and back.metadata == {}
    assert_same_arrays(d, back)
    with pytest.raises(ValueError) as info:
        Dataset.load("data")
    assert str(info.value) == "Unsupported file format: "
    Dataset("x", rows(2), np.arange(2), y_val=np.arange(5)).save("train_only.npz")
    with np.load("train_only.npz") as archive:
        assert archive.files == ["x_train", "y_train"]
    back = Dataset.load("train_only.npz")
    assert back.x_val is None and back.x_test is None and back.name == "train_only"


@pytest.mark.parametrize("name", ["d.h5", "d.hdf5"])
def test_hdf5_round_trip(tmp_path, name):
    path = str(tmp_path / name)
    d = full_dataset()
    d.save(path, format="hdf5")
    with h5py.File(path, "r") as f:
        assert sorted(f.keys()) == ["x_test", "x_train", "x_val", "y_test", "y_train", "y_val"]
        assert f["x_train"].compression == "gzip"
    back = Dataset.load(path)
    assert back.name == "d"
    assert_same_arrays(d, back)
    assert back.metadata["source"] == "test" and back.metadata["classes"] == 3 and back.metadata["tag"] == "x"
    assert list(back.metadata["ratios"]) == [0.5, 0.25]
    Dataset("t", rows(2), np.arange(2)).save(path, "hdf5")   # truncates the earlier file
    back = Dataset.load(path)
    assert back.x_val is None and back.x_test is None and back.metadata == {}


@pytest.mark.parametrize("fmt", ["npz", "hdf5"])
@pytest.mark.parametrize("split, message", [
    ("val", "Validation labels missing for validation data"),
    ("test", "Test labels missing for test data"),
])
def test_save_refuses_split_data_without_labels_before_writing(tmp_path, fmt, split, message):
    d = Dataset("d", rows(4), np.arange(4), **{f"x_{split}": rows(2)})
    path = tmp_path / ("out.npz" if fmt == "npz" else "out.h5")
    with pytest.raises(ValueError) as info:
        d.save(str(path), fmt)
    assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("call, error, message", [
    (lambda d, p: d.save(str(p / "x.npz"), "NPZ"), ValueError, "Unsupported format: NPZ. Use 'npz' or 'hdf5'"),
    (lambda d, p: Dataset.load(str(p / "x.NPZ")), ValueError, "Unsupported file format: .NPZ"),
    (lambda d, p: Dataset.load(str(p / ".npz")), ValueError, "Unsupported file format: "),
    (lambda d, p: d.save(p / "x.npz"), TypeError, "'path'"),
    (lambda d, p: Dataset.load(p / "x.npz"), TypeError, "'path'"),
])
def test_file_errors(tmp_path, call, error, message):
    with pytest.raises(error) as info:
        call(Dataset("d", rows(2), np.arange(2)), tmp_path)
    assert message in str(info.value)
    assert list(tmp_path.iterdir()) == []


def test_hdf5_metadata_failure_leaves_the_arrays_written(tmp_path):
    path = str(tmp_path / "d.h5")
    with pytest.raises(TypeError):
        Dataset("d", rows(2), np.arange(2), metadata={"ok": 1, "bad": object()}).save(path, "hdf5")
    with h5py.File(path, "r") as f:   # closed, and readable
        assert list(f.keys()) == ["x_train", "y_train"] and f.attrs["ok"] == 1


def test_without_h5py_the_hdf5_form_is_an_import_error():
    out = run_fresh(textwrap.dedent("""
        import os, tempfile
        import numpy as np
        from korvid.data.loaders import Dataset, H5PY_AVAILABLE
        d = Dataset("d", np.zeros(2), np.zeros(2))
        folder = tempfile.mkdtemp()
        for call in (lambda: d.save(os.path.join(folder, "x.h5"), "hdf5"), lambda: Dataset.load("x.h5")):
            try:
                call()
            except ImportError as e:
                print(e)
        d.save(os.path.join(folder, "x.npz"))
        print(H5PY_AVAILABLE, sorted(os.listdir(folder)))
    """), without="h5py").stdout
    message = "h5py is required for HDF5 format. Install with: pip install h5py"
    assert out.splitlines() == [message, message, "False ['x.npz']"]
