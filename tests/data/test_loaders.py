import dataclasses
import logging
import pathlib
import sys
import textwrap
import urllib.parse
from collections import OrderedDict

import datasets
import h5py
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import requests
from PIL import Image

import korvid.data
from korvid.data import loaders, mirrowen
from korvid.data.loaders import (
    BackendAPISourceAdapter,
    Dataset,
    DatasetConfig,
    DatasetLoader,
    DatasetSource,
    HuggingFaceSourceAdapter,
    KerasSourceAdapter,
    LocalFilesSourceAdapter,
    SourceAdapter,
)
from support.dataset_service import Reply, closed_port, dataset_service, npz_bytes  # noqa: F401
from support.helpers import run_fresh

LOGGER = "korvid.data.loaders"
FORMATS = "['numpy', 'csv', 'images', 'hdf5', 'parquet']"


@pytest.fixture
def registry():
    """The process-wide adapter registry, restored after the test."""
    saved = dict(DatasetLoader._adapters)
    yield DatasetLoader._adapters
    DatasetLoader._adapters.clear()
    DatasetLoader._adapters.update(saved)


def local(split_config=None, **params):
    return DatasetConfig("files", DatasetSource.LOCAL_FILES, params, split_config=split_config)


def rows(n, width=3):
    return np.arange(n * width, dtype=np.float64).reshape(n, width)


# ---------------------------------------------------------------- package, source kinds, configuration


def test_package_reexports_lazily():
    assert korvid.data.Dataset is Dataset and korvid.data.DatasetLoader is DatasetLoader
    assert korvid.data.DatasetConfig is DatasetConfig and korvid.data.DatasetSource is DatasetSource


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


# ---------------------------------------------------------------- the split operation


def split(n, config, **kw):
    return KerasSourceAdapter()._apply_split_config(np.arange(n * 2).reshape(n, 2), np.arange(n), config, **kw)


@pytest.mark.parametrize("n, config, sizes", [
    (10, {"train": 0.7, "val": 0.15}, (7, 1, 2)),
    (7, {"train": 0.7}, (4, None, 3)),
    (10, {"train": 0.7, "val": 0.05}, (7, 0, 3)),
    (10, {"train": 1.0}, (10, None, None)),
    (10, {"train": 0.8, "test": 0.2}, (8, None, 2)),
    (10, {}, (7, None, 3)),
    (10, {"train": 0.7, "val": 0.6}, (7, 3, None)),
    (700, {"train": 0.7, "val": 0.15, "test": 0.15}, (489, 105, 106)),
])
def test_split_sizes(n, config, sizes):
    parts = split(n, config)
    got = tuple(None if p is None else len(p) for p in parts[::2])
    assert got == sizes
    assert tuple(None if p is None else len(p) for p in parts[1::2]) == sizes
    for x, y in zip(parts[::2], parts[1::2]):
        if x is not None:
            assert np.array_equal(x[:, 0] // 2, y)   # rows and labels stay paired


def test_split_order_is_numpys_seeded_permutation():
    order = np.random.RandomState(42).permutation(10)
    x_train, y_train, x_val, y_val, x_test, y_test = split(10, {"train": 0.7, "val": 0.15})
    assert np.array_equal(np.concatenate([y_train, y_val, y_test]), order)
    assert all(np.array_equal(a, b) for a, b in zip(split(10, {"train": 0.5}), split(10, {"train": 0.5})))
    other = split(10, {"train": 0.5}, random_seed=7.9)
    assert np.array_equal(np.concatenate([other[1], other[5]]), np.random.RandomState(7).permutation(10))


def test_split_copies_once_and_only_when_reordering():
    x, y = rows(10), np.arange(10)
    adapter = LocalFilesSourceAdapter()
    same = adapter._apply_split_config(x, y)
    assert same[0] is x and same[1] is y and same[2:] == (None, None, None, None)
    kept = adapter._apply_split_config(x, y, {"train": 0.6}, shuffle=0)
    assert np.shares_memory(kept[0], x) and np.array_equal(kept[1], np.arange(6))
    moved = adapter._apply_split_config(x, y, {"train": 0.6})
    assert not np.shares_memory(moved[0], x) and moved[0].base is moved[4].base is not None


@pytest.mark.parametrize("x", [
    rows(10)[:, ::2],                               # not contiguous
    np.array([object()] * 10, dtype=object),
    np.asfortranarray(rows(10)),
    np.ma.masked_array(rows(10)),
    np.zeros((10, 0)),
    np.arange(10, dtype=">i4"),
])
def test_split_reorders_any_array_as_numpy_indexing_does(x):
    parts = LocalFilesSourceAdapter()._apply_split_config(x, np.arange(10), {"train": 0.5})
    order = np.random.RandomState(42).permutation(10)
    expected = x[order]
    got = np.concatenate([parts[0], parts[4]])
    assert type(parts[0]) is type(expected) and parts[0].dtype == parts[4].dtype == expected.dtype
    assert [id(v) for v in got.ravel()] == [id(v) for v in expected.ravel()] if x.dtype == object else \
        np.array_equal(got, expected)


@pytest.mark.parametrize("kwargs, argument", [
    ({"split_config": OrderedDict(train=0.5)}, "split_config"),
    ({"split_config": [("train", 0.5)]}, "split_config"),
    ({"split_config": {"train": 0.5}, "random_seed": "42"}, "random_seed"),
])
def test_split_argument_kinds(kwargs, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        LocalFilesSourceAdapter()._apply_split_config(rows(4), np.arange(4), **kwargs)


def test_adapters_must_implement_both_operations():
    class Half(SourceAdapter):
        def load(self, config, cache_dir=None):
            return None

    with pytest.raises(TypeError, match="abstract"):
        Half()


# ---------------------------------------------------------------- the loader and its registry


class Recording(SourceAdapter):
    def __init__(self, result=None, error=None, listing=()):
        self.calls, self.result, self.error, self.listing = [], result, error, listing

    def load(self, config, cache_dir=None):
        self.calls.append(cache_dir)
        if self.error:
            raise self.error
        return self.result

    def list_datasets(self):
        if self.error:
            raise self.error
        return list(self.listing)


def test_defaults_registered_at_import_in_order():
    out = run_fresh(textwrap.dedent("""
        import logging
        logging.basicConfig(level=logging.INFO, format="%(name)s %(message)s")
        from korvid.data.loaders import DatasetLoader
        print([s.value for s in DatasetLoader.get_registered_sources()])
        print(list(DatasetLoader.list_available_datasets()))
    """), without="nonexistent_module").stdout
    everything = "['keras', 'huggingface', 'backend_api', 'local_files']"
    assert out.splitlines() == [everything, everything]
    assert DatasetLoader.get_registered_sources() == [
        DatasetSource.KERAS, DatasetSource.HUGGINGFACE, DatasetSource.BACKEND_API, DatasetSource.LOCAL_FILES]


def test_import_logs_each_registration_and_leaves_tensorflow_alone():
    code = textwrap.dedent("""
        import logging, sys
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(name)s|%(message)s")
        import korvid.data.loaders
        print("tensorflow" in sys.modules)
    """)
    out = run_fresh(code, without="nonexistent_module").stdout
    lines = [l for l in out.splitlines() if l.startswith(LOGGER) or "|" not in l]
    assert lines == [f"{LOGGER}|Registered adapter for source: {s}"
                     for s in ("keras", "huggingface", "backend_api", "local_files")] + ["False"]


def test_registry_is_one_ordered_table(registry, log_lines):
    lines = log_lines(LOGGER)
    first, second = Recording(), Recording()
    DatasetLoader().register_adapter(DatasetSource.KERAS, first)
    assert DatasetLoader._adapters[DatasetSource.KERAS] is first
    DatasetLoader.register_adapter(DatasetSource.KERAS, second)
    assert DatasetLoader().get_registered_sources()[0] is DatasetSource.KERAS
    assert registry[DatasetSource.KERAS] is second
    DatasetLoader.unregister_adapter(DatasetSource.KERAS)
    DatasetLoader.register_adapter(DatasetSource.KERAS, first)
    assert DatasetLoader.get_registered_sources() == [
        DatasetSource.HUGGINGFACE, DatasetSource.BACKEND_API, DatasetSource.LOCAL_FILES, DatasetSource.KERAS]
    listed = DatasetLoader.get_registered_sources()
    listed.clear()
    assert len(DatasetLoader.get_registered_sources()) == 4
    lines.clear()
    DatasetLoader.unregister_adapter(DatasetSource.HUGGINGFACE)
    assert lines() == ["Unregistered adapter for source: huggingface"]
    lines.clear()
    DatasetLoader.unregister_adapter(DatasetSource.HUGGINGFACE)
    assert lines() == []
    DatasetLoader.unregister_adapter(DatasetSource.KERAS)
    assert lines() == ["Unregistered adapter for source: keras"]


def test_load_dispatches_and_logs(registry, log_lines):
    lines = log_lines(LOGGER)
    result = Dataset("r", rows(3), np.arange(3))
    adapter = Recording(result=result)
    DatasetLoader.register_adapter(DatasetSource.HUGGINGFACE, adapter)
    config = DatasetConfig("hub", DatasetSource.HUGGINGFACE, cache_dir="/from/config")
    lines.clear()
    assert DatasetLoader().load(config) is result
    assert DatasetLoader.load(config, "") is result
    assert DatasetLoader.load(config, "/given") is result
    assert adapter.calls == ["/from/config", "/from/config", "/given"]
    assert lines("INFO")[:2] == ["Loading dataset 'hub' from source: huggingface",
                                 f"Successfully loaded dataset: {result}"]
    with pytest.raises(TypeError, match="'cache_dir'"):
        DatasetLoader.load(config, pathlib.Path("/x"))


def test_unknown_source_is_not_wrapped(registry, log_lines):
    lines = log_lines(LOGGER)
    DatasetLoader.unregister_adapter(DatasetSource.KERAS)
    DatasetLoader.register_adapter(DatasetSource.BACKEND_API, Recording())
    lines.clear()
    with pytest.raises(ValueError) as info:
        DatasetLoader.load(DatasetConfig("m", DatasetSource.KERAS, {"dataset_module": "x"}))
    assert str(info.value) == (
        "No adapter registered for source: DatasetSource.KERAS. Available sources: "
        "[<DatasetSource.HUGGINGFACE: 'huggingface'>, <DatasetSource.BACKEND_API: 'backend_api'>, "
        "<DatasetSource.LOCAL_FILES: 'local_files'>]")
    assert lines() == []
    with pytest.raises(ValueError) as info:
        DatasetLoader.list_available_datasets(DatasetSource.KERAS)
    assert str(info.value) == "No adapter registered for source: DatasetSource.KERAS"


@pytest.mark.parametrize("error", [ValueError("bad value"), ImportError("no lib"), FileNotFoundError("gone"),
                                   KeyError("k")])
def test_adapter_failures_are_wrapped_with_their_cause(registry, log_lines, error):
    lines = log_lines(LOGGER)
    DatasetLoader.register_adapter(DatasetSource.KERAS, Recording(error=error))
    with pytest.raises(RuntimeError) as info:
        DatasetLoader.load(DatasetConfig("m", DatasetSource.KERAS))
    assert str(info.value) == f"Failed to load dataset from keras: {error}"
    assert info.value.__cause__ is error
    assert lines("ERROR") == [f"Failed to load dataset: {error}"]


def test_text_form_failure_is_wrapped_too(registry):
    broken = Dataset("b", rows(2), np.zeros((2, 2)), x_val=rows(1), y_val=np.zeros((1, 3)))
    DatasetLoader.register_adapter(DatasetSource.KERAS, Recording(result=broken))
    with pytest.raises(RuntimeError, match="Failed to load dataset from keras: ") as info:
        DatasetLoader.load(DatasetConfig("m", DatasetSource.KERAS))
    assert isinstance(info.value.__cause__, ValueError)


def test_interrupts_pass_through(registry):
    DatasetLoader.register_adapter(DatasetSource.KERAS, Recording(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        DatasetLoader.load(DatasetConfig("m", DatasetSource.KERAS))


def test_listing(registry, log_lines):
    lines = log_lines(LOGGER)
    error = RuntimeError("service down")
    DatasetLoader.register_adapter(DatasetSource.HUGGINGFACE, Recording(error=error))
    DatasetLoader.register_adapter(DatasetSource.BACKEND_API, Recording(listing=[{"name": "a"}]))
    listing = DatasetLoader.list_available_datasets()
    assert list(listing) == ["keras", "huggingface", "backend_api", "local_files"]
    assert listing["huggingface"] == [] and listing["backend_api"] == [{"name": "a"}] and listing["local_files"] == []
    assert lines("WARNING") == ["Failed to list datasets from huggingface: service down"]
    assert DatasetLoader.list_available_datasets(DatasetSource.BACKEND_API) == {"backend_api": [{"name": "a"}]}
    with pytest.raises(RuntimeError) as info:
        DatasetLoader.list_available_datasets(source=DatasetSource.HUGGINGFACE)
    assert info.value is error


# ---------------------------------------------------------------- Keras source


@pytest.fixture
def keras_module(tmp_path, monkeypatch):
    """A throw-away dataset module on sys.path: load_data gives 600 training and 100 test rows."""
    name = f"fake_keras_{tmp_path.name}"
    (tmp_path / f"{name}.py").write_text(textwrap.dedent("""
        import numpy as np
        calls = []
        def load_data():
            calls.append(1)
            x = np.arange(700 * 4, dtype=np.uint8).reshape(700, 2, 2)
            y = np.arange(700) % 10
            return (x[:600], y[:600]), (x[600:], y[600:])
    """))
    monkeypatch.syspath_prepend(str(tmp_path))
    yield name
    sys.modules.pop(name, None)


def keras(module, split_config=None):
    return DatasetConfig("fake", DatasetSource.KERAS, {"dataset_module": module}, split_config=split_config)


def test_keras_load_without_split(keras_module, log_lines):
    lines = log_lines(LOGGER)
    d = KerasSourceAdapter().load(keras(keras_module), cache_dir="/ignored")
    mod = sys.modules[keras_module]
    assert d.name == "fake" and d.x_val is None and d.y_val is None
    assert d.x_train.shape == (600, 2, 2) and d.x_test.shape == (100, 2, 2) and d.x_train.dtype == np.uint8
    assert d.metadata == {"source": "keras", "module": keras_module, "original_train_size": 600}
    assert list(d.metadata) == ["source", "module", "original_train_size"]
    assert lines("INFO") == [f"Loaded Keras dataset module: {keras_module}",
                             "Loaded Keras dataset: train=(600, 2, 2), test=(100, 2, 2)"]
    empty = KerasSourceAdapter().load(keras(keras_module, {}))
    assert np.array_equal(empty.x_train, d.x_train) and empty.x_val is None and len(mod.calls) == 2


@pytest.mark.parametrize("split_config, sizes, original", [
    ({"train": 0.7, "val": 0.15, "test": 0.15}, (489, 105, 106), 700),
    ({"train": 0.8, "test": 0.2}, (560, None, 140), 560),
])
def test_keras_pools_and_resplits(keras_module, split_config, sizes, original):
    a = KerasSourceAdapter().load(keras(keras_module, split_config))
    b = KerasSourceAdapter().load(keras(keras_module, split_config))
    assert tuple(None if x is None else len(x) for x in (a.x_train, a.x_val, a.x_test)) == sizes
    assert a.metadata["original_train_size"] == original
    assert np.array_equal(a.y_train, b.y_train) and np.array_equal(a.x_test, b.x_test)
    order = np.random.RandomState(42).permutation(700)
    assert np.array_equal(a.y_train, (np.arange(700) % 10)[order][:sizes[0]])


def test_keras_errors(keras_module, tmp_path, monkeypatch):
    adapter = KerasSourceAdapter()
    for params in ({}, {"dataset_module": ""}):
        with pytest.raises(ValueError) as info:
            adapter.load(DatasetConfig("k", DatasetSource.KERAS, params))
        assert str(info.value) == ("dataset_module required in source_params. "
                                   "Example: 'tensorflow.keras.datasets.fashion_mnist'")
    with pytest.raises(ImportError) as info:
        adapter.load(keras("no_such_pkg.datasets.thing"))
    assert str(info.value) == ("Failed to import no_such_pkg.datasets.thing. "
                               "Make sure TensorFlow is installed: pip install tensorflow")
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    (tmp_path / "kbroken.py").write_text("raise ZeroDivisionError('at import')\n")
    (tmp_path / "kshape.py").write_text("def load_data():\n    return [1, 2, 3]\n")
    (tmp_path / "knone.py").write_text("x = 1\n")
    with pytest.raises(ZeroDivisionError):
        adapter.load(keras("kbroken"))
    for module, cause in (("kshape", ValueError), ("knone", AttributeError)):
        with pytest.raises(RuntimeError, match="^Failed to load Keras dataset: ") as info:
            adapter.load(keras(module))
        assert isinstance(info.value.__cause__, cause) and str(info.value.__cause__) in str(info.value)
    for m in ("kbroken", "kshape", "knone"):
        sys.modules.pop(m, None)


def test_keras_through_the_loader(keras_module):
    d = DatasetLoader.load(keras(keras_module))
    assert d.num_samples == 700
    with pytest.raises(RuntimeError) as info:
        DatasetLoader.load(DatasetConfig("k", DatasetSource.KERAS))
    assert str(info.value) == ("Failed to load dataset from keras: dataset_module required in source_params. "
                               "Example: 'tensorflow.keras.datasets.fashion_mnist'")


def test_keras_imports_a_real_tensorflow_module(monkeypatch):
    module = pytest.importorskip("tensorflow.keras.datasets.mnist")
    x, y = np.zeros((10, 28, 28), np.uint8), np.arange(10) % 10
    monkeypatch.setattr(module, "load_data", lambda: ((x[:8], y[:8]), (x[8:], y[8:])))   # no download
    d = KerasSourceAdapter().load(keras("tensorflow.keras.datasets.mnist"))
    assert np.shares_memory(d.x_train, x) and len(d.x_train) == 8 and len(d.x_test) == 2   # held, not copied
    assert d.metadata["module"] == KerasSourceAdapter.SUPPORTED_DATASETS["mnist"]["module"]


def test_keras_listing():
    listing = KerasSourceAdapter().list_datasets()
    assert [d["name"] for d in listing] == ["mnist", "fashion_mnist", "cifar10", "cifar100"]
    assert all(list(d) == ["name", "source", "module", "description", "num_classes", "input_shape"] for d in listing)
    assert listing[3] == {"name": "cifar100", "source": "keras", "module": "tensorflow.keras.datasets.cifar100",
                          "description": "CIFAR-100 images (50k train, 10k test, 32x32 RGB, 100 classes)",
                          "num_classes": 100, "input_shape": (32, 32, 3)}
    assert KerasSourceAdapter.SUPPORTED_DATASETS["cifar10"]["input_shape"] == (32, 32, 3)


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


# ---------------------------------------------------------------- HuggingFace source


@pytest.fixture
def offline(monkeypatch):
    """The datasets library without the Hub: only local folders load."""
    monkeypatch.setenv("HF_DATASETS_OFFLINE", "1")
    monkeypatch.setattr(datasets.config, "HF_HUB_OFFLINE", True)


@pytest.fixture
def csv_folder(tmp_path):
    """A local dataset the library reads as CSV: train.csv (6 rows) and test.csv (2 rows)."""
    folder = tmp_path / "reviews"
    folder.mkdir()
    pd.DataFrame({"text": [f"review {i}" for i in range(6)], "label": [0, 1, 0, 1, 1, 0]}).to_csv(
        folder / "train.csv", index=False)
    pd.DataFrame({"text": ["fine", "dull"], "label": [1, 0]}).to_csv(folder / "test.csv", index=False)
    return folder


def hub(split_config=None, **params):
    return DatasetConfig("hub", DatasetSource.HUGGINGFACE, params, split_config=split_config)


def splits(**columns_by_split):
    """A datasets.DatasetDict built in memory: split name -> {column: values}."""
    return datasets.DatasetDict({name: datasets.Dataset.from_dict(cols) for name, cols in columns_by_split.items()})


def labelled(n, start=0):
    return {"text": [f"t{i}" for i in range(start, start + n)], "label": list(range(start, start + n))}


@pytest.fixture
def hub_result(monkeypatch):
    """hub_result(dataset_dict) -> calls: hf_load_dataset answers with it and records its arguments."""

    def install(result):
        calls = []

        def fake(*args, **kwargs):
            calls.append((args, kwargs))
            return result

        monkeypatch.setattr(loaders, "hf_load_dataset", fake)
        return calls

    return install


def test_hf_loads_a_local_folder_with_the_real_library(offline, csv_folder, tmp_path, log_lines):
    lines = log_lines(LOGGER)
    cache = tmp_path / "cache"
    d = DatasetLoader.load(hub(dataset_name=str(csv_folder)), str(cache))
    assert d.name == "hub" and d.x_val is None and d.y_val is None
    assert d.x_train.tolist() == [f"review {i}" for i in range(6)] and d.y_train.tolist() == [0, 1, 0, 1, 1, 0]
    assert d.x_test.tolist() == ["fine", "dull"] and d.y_test.tolist() == [1, 0]
    assert d.metadata == {"source": "huggingface", "dataset_name": str(csv_folder), "config_name": None,
                          "revision": None, "splits": ["train", "test"]}
    assert list(d.metadata) == ["source", "dataset_name", "config_name", "revision", "splits"]
    assert any(cache.iterdir())   # the library wrote its cache where it was told
    assert lines("INFO")[1:4] == [f"Loading HuggingFace dataset: {csv_folder}",
                                  "HuggingFace dataset loaded. Available splits: ['train', 'test']",
                                  "Detected columns: data='text', label='label'"]


def test_hf_pools_the_library_splits_before_cutting(offline, csv_folder):
    split = {"train": 0.5, "val": 0.25, "test": 0.25}
    d = HuggingFaceSourceAdapter().load(hub(split, dataset_name=str(csv_folder)))
    pooled = np.array([0, 1, 0, 1, 1, 0, 1, 0])                    # train rows, then test rows
    order = np.random.RandomState(42).permutation(8)
    assert np.array_equal(np.concatenate([d.y_train, d.y_val, d.y_test]), pooled[order])
    assert [len(x) for x in (d.x_train, d.x_val, d.x_test)] == [4, 2, 2]
    assert d.metadata["splits"] == ["train", "test"]


@pytest.mark.parametrize("mode, size, shape", [("L", (28, 28), (28, 28)), ("RGB", (32, 32), (32, 32, 3))])
def test_hf_image_folder_becomes_one_uint8_stack(offline, tmp_path, mode, size, shape):
    for i, label in enumerate(["cat", "dog", "cat", "dog", "cat"]):
        folder = tmp_path / "pets" / "train" / label
        folder.mkdir(parents=True, exist_ok=True)
        Image.new(mode, size, (i * 40) if mode == "L" else (i * 40, 0, 0)).save(folder / f"{i}.png")
    d = HuggingFaceSourceAdapter().load(hub(dataset_name=str(tmp_path / "pets")), str(tmp_path / "cache"))
    assert d.x_train.shape == (5, *shape) and d.x_train.dtype == np.uint8
    assert sorted(d.y_train.tolist()) == [0, 0, 0, 1, 1] and d.x_test is None


def test_hf_library_arguments_and_metadata(hub_result):
    calls = hub_result(splits(train=labelled(3)))
    d = HuggingFaceSourceAdapter().load(
        hub(dataset_name="glue", config_name="sst2", revision="v2", other="ignored"), "/cache")
    assert calls == [(("glue",), {"name": "sst2", "revision": "v2", "cache_dir": "/cache",
                                  "trust_remote_code": False})]
    assert d.metadata == {"source": "huggingface", "dataset_name": "glue", "config_name": "sst2",
                          "revision": "v2", "splits": ["train"]}
    HuggingFaceSourceAdapter().load(hub(dataset_name="imdb"))
    assert calls[1] == (("imdb",), {"name": None, "revision": None, "cache_dir": None, "trust_remote_code": False})


@pytest.mark.parametrize("library, split_config, present", [
    ({"train": 4, "test": 2}, None, {"test"}),
    ({"train": 4}, None, set()),
    ({"train": 4, "val": 2}, None, set()),                                  # "val" is not the library's name
    ({"train": 4, "validation": 2, "test": 2}, {"train": 0.5, "val": 0.5}, {"val", "test"}),  # kept as given
    ({"train": 4, "unsupervised": 3}, {"train": 0.5, "val": 0.25, "test": 0.25}, {"val", "test"}),
])
def test_hf_split_names(hub_result, library, split_config, present):
    start, columns = 0, {}
    for name, n in library.items():
        columns[name] = labelled(n, start)
        start += n
    hub_result(splits(**columns))
    d = HuggingFaceSourceAdapter().load(hub(split_config, dataset_name="x"))
    assert {s for s in ("val", "test") if d.has_split(s)} == present
    assert d.metadata["splits"] == list(library)
    if split_config is None or "validation" in library:
        assert d.y_train.tolist() == columns["train"]["label"]
        if "test" in present:
            assert d.y_test.tolist() == columns["test"]["label"]
        if "val" in present:
            assert d.y_val.tolist() == columns["validation"]["label"]
    else:   # only the train rows are pooled: the extra split is ignored
        assert sorted(np.concatenate([d.y_train, d.y_val, d.y_test]).tolist()) == [0, 1, 2, 3]


@pytest.mark.parametrize("columns, detected", [
    ({"img": [1], "label": [0]}, ("img", "label")),
    ({"label": [0], "sentence": ["s"], "text": ["t"]}, ("text", "label")),
    ({"pixels": [1], "extra": [2], "y": [0]}, ("pixels", "y")),
    ({"target": [0], "features": [1], "class": [2]}, ("features", "target")),
    ({"label": [0], "target": [1]}, (None, "label")),
])
def test_hf_column_detection(columns, detected, log_lines):
    lines = log_lines(LOGGER)
    assert HuggingFaceSourceAdapter()._detect_columns(splits(train=columns)) == detected
    assert lines("INFO") == [f"Detected columns: data='{detected[0]}', label='{detected[1]}'"]


def test_hf_columns_come_from_the_first_split_only():
    dd = splits(test={"image": [1], "label": [0]}, train={"a": [1], "b": [0]})
    assert HuggingFaceSourceAdapter()._detect_columns(dd) == ("image", "label")


def test_hf_column_conversion(log_lines):
    lines = log_lines(LOGGER)
    convert = HuggingFaceSourceAdapter()._convert_data_column
    array = np.arange(6).reshape(3, 2)
    assert convert(array) is array
    texts = convert(["a", "bc"])
    assert texts.dtype.kind == "U" and texts.tolist() == ["a", "bc"]
    ragged = convert([[1, 2], [3]])
    assert ragged.dtype == object and ragged.shape == (2,) and ragged[1] == [3]
    assert len(lines("WARNING")) == 1 and lines("WARNING")[0].startswith("Failed to convert data column to numpy: ")
    grey = convert([Image.new("L", (28, 28), i) for i in range(100)])
    assert grey.shape == (100, 28, 28) and grey.dtype == np.uint8 and grey[99, 0, 0] == 99
    assert convert([Image.new("RGB", (32, 32))] * 3).shape == (3, 32, 32, 3)
    assert convert([]).shape == (0,)


def test_hf_images_are_read_as_the_library_returns_them(hub_result):
    hub_result(splits(train={"image": [Image.new("L", (8, 6), i) for i in range(4)], "label": [0, 1, 0, 1]}))
    d = HuggingFaceSourceAdapter().load(hub(dataset_name="pets"))
    assert d.x_train.shape == (4, 6, 8) and d.x_train[3].max() == 3


@pytest.mark.parametrize("library, cause, message", [
    (splits(test=labelled(2)), ValueError, "No 'train' split found in HuggingFace dataset"),
    (splits(train={"label": [0, 1], "target": [1, 0]}), None, None),                   # no data column
    (splits(train={"image": [Image.new("L", (4, 4)), Image.new("L", (5, 5))], "label": [0, 1]}),
     ValueError, None),                                                                 # images cannot be stacked
])
def test_hf_failures_after_the_call_are_wrapped(hub_result, library, cause, message):
    hub_result(library)
    with pytest.raises(RuntimeError) as info:
        HuggingFaceSourceAdapter().load(hub(dataset_name="x"))
    assert str(info.value) == f"Failed to load HuggingFace dataset 'x': {info.value.__cause__}"
    assert info.value.__cause__ is not None
    if cause:
        assert isinstance(info.value.__cause__, cause)
    if message:
        assert str(info.value.__cause__) == message


def test_hf_errors_before_and_around_the_library(offline, monkeypatch, tmp_path, hub_result):
    adapter = HuggingFaceSourceAdapter()
    monkeypatch.setattr(loaders, "HF_AVAILABLE", False)
    with pytest.raises(ImportError) as info:
        adapter.load(hub())                         # before the missing dataset_name is noticed
    assert str(info.value) == "HuggingFace datasets library is required. Install with: pip install datasets"
    monkeypatch.setattr(loaders, "HF_AVAILABLE", True)
    calls = hub_result(splits(train=labelled(1)))
    for params in ({}, {"dataset_name": ""}):
        with pytest.raises(ValueError) as info:
            adapter.load(hub(**params))
        assert str(info.value) == "dataset_name required in source_params. Example: {'dataset_name': 'fashion_mnist'}"
    assert calls == []
    monkeypatch.setattr(loaders, "hf_load_dataset", datasets.load_dataset)
    missing = str(tmp_path / "nowhere")
    with pytest.raises(RuntimeError, match=f"^Failed to load HuggingFace dataset '{missing}': ") as info:
        adapter.load(hub(dataset_name=missing))
    assert isinstance(info.value.__cause__, Exception)
    with pytest.raises(RuntimeError) as info:
        DatasetLoader.load(hub(dataset_name=missing))
    assert str(info.value).startswith(f"Failed to load dataset from huggingface: Failed to load HuggingFace dataset ")

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(loaders, "hf_load_dataset", interrupted)
    with pytest.raises(KeyboardInterrupt):
        adapter.load(hub(dataset_name="x"))


def test_hf_listing_is_fresh_each_call():
    listing = HuggingFaceSourceAdapter().list_datasets()
    assert [d["name"] for d in listing] == ["fashion_mnist", "mnist", "cifar10", "cifar100", "imdb", "glue"]
    assert all(list(d) == ["name", "description", "tasks", "source"] and d["source"] == "huggingface"
               for d in listing)
    assert listing[4] == {"name": "imdb", "description": "IMDB - Movie review sentiment dataset",
                          "tasks": ["text-classification"], "source": "huggingface"}
    listing[0]["tasks"].append("x")
    listing.clear()
    again = HuggingFaceSourceAdapter().list_datasets()
    assert len(again) == 6 and again[0]["tasks"] == ["image-classification"]


# ---------------------------------------------------------------- dataset-service source

LOCAL_SERVICE = "http://localhost:8000"
CLIENT_LOGGER = "korvid.data.mirrowen"


def service(split_config=None, name="served", **params):
    return DatasetConfig(name, DatasetSource.BACKEND_API, params, split_config=split_config)


def table(n, start=0):
    """(x, y) of n rows: x row i holds [i, i], y is i."""
    y = np.arange(start, start + n)
    return np.stack([y, y], axis=1).astype(np.float32), y


def downloads(fake):
    return [dict(r.params)["split"] for r in fake.requests if r.path.endswith("/download")]


@pytest.fixture
def client_lines(log_lines):
    return log_lines(CLIENT_LOGGER)


@pytest.fixture
def local_service(dataset_service, monkeypatch):
    """The client module's BackendAPIClient, with the local service's address answered by the fake;
    asked records each base_url the adapter asks for."""
    real = mirrowen.BackendAPIClient
    asked = []

    class Redirected(real):
        def __init__(self, base_url=LOCAL_SERVICE, **kwargs):
            asked.append((base_url, kwargs))
            super().__init__(dataset_service.base_url if base_url == LOCAL_SERVICE else base_url, **kwargs)

    monkeypatch.setattr(mirrowen, "BackendAPIClient", Redirected)
    dataset_service.asked = asked
    return dataset_service


def test_backend_loads_each_split_in_order(dataset_service, log_lines, client_lines):
    lines = log_lines(LOGGER)
    info = dataset_service.add("digits", splits={"train": table(6), "val": table(2, 6), "test": table(3, 8)},
                               source="keras", description="small digits", metadata={"version": 3})
    adapter = BackendAPISourceAdapter()
    d = DatasetLoader.load(service({"train": 0.5, "val": 0.5}, dataset_id=info["id"],
                                   base_url=dataset_service.base_url), "/ignored")
    assert [r.path for r in dataset_service.requests] == [f"/datasets/{info['id']}"] + [
        f"/datasets/{info['id']}/download"] * 3
    assert downloads(dataset_service) == ["train", "val", "test"]
    assert all(dict(r.params)["format"] == "numpy" for r in dataset_service.requests[1:])
    assert d.name == "served" and d.y_train.tolist() == list(range(6))     # all three as served: no cut
    assert d.y_val.tolist() == [6, 7] and d.y_test.tolist() == [8, 9, 10] and d.x_train.dtype == np.float32
    assert d.metadata == {"source": "backend_api", "dataset_id": info["id"], "backend_source": "keras",
                          "description": "small digits", "backend_metadata": {"version": 3}}
    assert list(d.metadata) == ["source", "dataset_id", "backend_source", "description", "backend_metadata"]
    assert lines("INFO")[1:7] == [
        f"Created BackendAPIClient for {dataset_service.base_url}", f"Fetching dataset metadata for {info['id']}",
        f"Downloading train split for dataset {info['id']}", f"Downloading val split for dataset {info['id']}",
        f"Downloading test split for dataset {info['id']}", f"Successfully loaded dataset from backend: {d}"]
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"
    config = service(dataset_id=info["id"], base_url=dataset_service.base_url)
    config.name = ""
    unnamed = adapter.load(config)
    assert unnamed.name == "digits"


@pytest.mark.parametrize("served, listed, split_config, sizes, asked", [
    # no splits listed: train, then test
    ({"train": 5, "test": 2}, [], None, (5, None, 2), ["train", "test"]),
    ({"train": 5, "validation": 2}, None, None, (5, 2, None), ["train", "validation"]),
    ({"train": 1000, "test": 50}, None, {"train": 0.8, "val": 0.2}, (800, 200, 50), ["train", "test"]),
    # the cut's own test rows are dropped when a test split was downloaded
    ({"train": 1000, "test": 50}, None, {"train": 0.7, "val": 0.15, "test": 0.15}, (700, 150, 50),
     ["train", "test"]),
    ({"train": 1000}, None, {"train": 0.7, "val": 0.15, "test": 0.15}, (700, 150, 150), ["train"]),
    ({"train": 5, "holdout": 3}, None, {}, (5, None, None), ["train", "holdout"]),
])
def test_backend_split_names(dataset_service, served, listed, split_config, sizes, asked):
    start, parts = 0, {}
    for name, n in served.items():
        parts[name] = table(n, start)
        start += n
    info = dataset_service.add("d", splits=parts)
    if listed is not None:
        info["splits"] = listed
    d = BackendAPISourceAdapter().load(service(split_config, dataset_id=info["id"], base_url=dataset_service.base_url))
    assert downloads(dataset_service) == asked
    assert tuple(None if x is None else len(x) for x in (d.x_train, d.x_val, d.x_test)) == sizes
    if "test" in served:
        assert np.array_equal(d.y_test, parts["test"][1])
    if split_config and "validation" not in served:
        order = np.random.RandomState(42).permutation(served["train"])
        cut = np.concatenate([d.y_train, d.y_val])
        assert np.array_equal(cut, parts["train"][1][order][:len(cut)])


def test_backend_a_later_split_of_the_same_kind_replaces_an_earlier(dataset_service):
    dataset_service.reply(Reply(json={"id": "u", "name": "twice", "splits": ["train", "train"]}),
                          Reply(body=npz_bytes(x=np.zeros((4, 1)), y=np.zeros(4)), content_type="x"),
                          Reply(body=npz_bytes(x=np.ones((2, 1)), y=np.ones(2)), content_type="x"))
    d = BackendAPISourceAdapter().load(service(dataset_id="u", base_url=dataset_service.base_url))
    assert d.y_train.tolist() == [1, 1] and downloads(dataset_service) == ["train", "train"]


def test_backend_failed_downloads_only_warn(dataset_service, log_lines, client_lines):
    lines = log_lines(LOGGER)
    info = dataset_service.add("d", splits={"train": table(4)})
    info["splits"] = ["train", "test", "val"]
    dataset_service.reply(Reply(json=info),
                          Reply(body=npz_bytes(x=np.zeros((4, 1)), y=np.zeros(4)), content_type="x"),
                          Reply(status=503, json={"detail": "busy"}),
                          Reply(body=b"not an archive", content_type="x"))
    d = BackendAPISourceAdapter().load(service(dataset_id=info["id"], base_url=dataset_service.base_url))
    assert len(d.x_train) == 4 and d.x_test is None and d.x_val is None
    warnings = lines("WARNING")
    assert len(warnings) == 2
    assert warnings[0].startswith("Failed to download test split: 503 Server Error")
    assert warnings[1].startswith("Failed to download val split: ")
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"


def test_backend_without_a_training_split_fails_and_still_closes(dataset_service, log_lines, client_lines):
    lines = log_lines(LOGGER)
    info = dataset_service.add("d", splits={"test": table(3)})
    info["splits"] = ["train", "test"]
    with pytest.raises(RuntimeError) as info_error:
        DatasetLoader.load(service(dataset_id=info["id"], base_url=dataset_service.base_url))
    assert isinstance(info_error.value.__cause__, TypeError)
    assert lines("WARNING")[0].startswith("Failed to download train split: 404 Client Error")
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"


def test_backend_failures_reach_the_caller_unchanged_after_closing(dataset_service, client_lines):
    adapter = BackendAPISourceAdapter()
    with pytest.raises(requests.HTTPError) as info:
        adapter.load(service(dataset_id="unknown", base_url=dataset_service.base_url))
    assert info.value.response.status_code == 404
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"
    info = dataset_service.add("d", splits={"train": table(3)})
    dataset_service.reply(Reply(json=info),
                          Reply(body=npz_bytes(x=np.zeros((3, 1)), y=np.zeros(2)), content_type="x"))
    with pytest.raises(ValueError, match="Training data and labels must have same length: 3 vs 2"):
        adapter.load(service(dataset_id=info["id"], base_url=dataset_service.base_url))
    client_lines.clear()
    with pytest.raises(TypeError, match="base_url"):
        adapter.load(service(dataset_id=info["id"], base_url=8000))
    assert "Closed BackendAPIClient session" not in client_lines()


def test_backend_owned_client_carries_the_given_credentials(dataset_service):
    info = dataset_service.add("d", splits={"train": table(2)})
    for params, header in (({"api_key": "k"}, ("X-API-Key", "k")),
                           ({"api_key": "k", "jwt_token": "t"}, ("Authorization", "Bearer t"))):
        dataset_service.requests.clear()
        BackendAPISourceAdapter().load(service(dataset_id=info["id"], base_url=dataset_service.base_url, **params))
        for r in dataset_service.requests:
            assert r.headers.get(header[0]) == header[1]
            assert ("X-API-Key" in r.headers) == (header[0] == "X-API-Key")


def test_backend_a_callers_client_is_used_and_left_open(dataset_service, closed_port, client_lines):
    info = dataset_service.add("d", splits={"train": table(2)})
    client = mirrowen.BackendAPIClient(dataset_service.base_url)
    try:
        client_lines.clear()
        d = BackendAPISourceAdapter().load(service(dataset_id=info["id"], api_client=client, base_url=closed_port,
                                                   api_key="ignored"))
        assert len(d.x_train) == 2 and all("X-API-Key" not in r.headers for r in dataset_service.requests)
        assert "Closed BackendAPIClient session" not in client_lines()
        with pytest.raises(requests.HTTPError):
            BackendAPISourceAdapter().load(service(dataset_id="unknown", api_client=client))
        assert client.get_dataset(info["id"]).name == "d"     # still open after both
        assert "Closed BackendAPIClient session" not in client_lines()
    finally:
        client.close()


def test_backend_default_address_is_the_local_service(local_service, client_lines):
    info = local_service.add("d", splits={"train": table(2)})
    d = BackendAPISourceAdapter().load(service(dataset_id=info["id"]))
    assert len(d.x_train) == 2
    assert local_service.asked == [(LOCAL_SERVICE, {"api_key": None, "jwt_token": None})]
    with pytest.raises(requests.HTTPError):
        BackendAPISourceAdapter().load(service(dataset_id="unknown"))
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"


@pytest.mark.parametrize("dataset_id", ["a/b", "../decoy", "x?split=test", "y#frag", "a%2Fb", "a b/../c"])
def test_backend_dataset_id_stays_one_path_segment(dataset_service, dataset_id):
    for decoy in ("a", "b", "decoy", "x", "y", "c", "datasets"):
        dataset_service.add("decoy", dataset_id=decoy, splits={"train": table(9)})
    dataset_service.add("wanted", dataset_id=dataset_id, splits={"train": table(2)})
    d = BackendAPISourceAdapter().load(service(dataset_id=dataset_id, base_url=dataset_service.base_url))
    assert len(d.x_train) == 2 and d.metadata["dataset_id"] == dataset_id
    for r in dataset_service.requests:
        segments = r.path.split("/")
        assert segments[:2] == ["", "datasets"] and urllib.parse.unquote(segments[2]) == dataset_id
        assert segments[3:] in ([], ["download"]) and dict(r.params).get("split", "train") == "train"


@pytest.mark.parametrize("dataset_id", ["..", "."])
def test_backend_dot_ids_reach_no_request(dataset_service, dataset_id):
    dataset_service.add("decoy", dataset_id="x", splits={"train": table(2)})
    with pytest.raises(RuntimeError, match="cannot form a URL path segment"):
        DatasetLoader.load(service(dataset_id=dataset_id, base_url=dataset_service.base_url))
    assert dataset_service.requests == []


def test_backend_configuration_errors(dataset_service, monkeypatch):
    adapter = BackendAPISourceAdapter()
    for params in ({}, {"dataset_id": ""}, {"dataset_id": None}):
        with pytest.raises(ValueError) as info:
            adapter.load(service(**params, base_url=dataset_service.base_url))
        assert str(info.value) == ("BackendAPISourceAdapter requires 'dataset_id' in source_params. "
                                   "Example: source_params={'dataset_id': 'uuid-123', ...}")
    monkeypatch.setitem(sys.modules, "korvid.data.mirrowen", None)
    with pytest.raises(ImportError) as info:
        adapter.load(service())                 # before the missing dataset_id is noticed
    assert str(info.value) == ("mirrowen module is required for BackendAPISourceAdapter. "
                               "Ensure mirrowen is available in korvid.data/")
    assert isinstance(info.value.__cause__, ImportError)
    assert dataset_service.requests == []


def test_backend_loader_imports_and_registers_without_the_client():
    out = run_fresh(textwrap.dedent("""
        import logging, sys
        logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format="%(levelname)s %(message)s")
        from korvid.data.loaders import BackendAPISourceAdapter, DatasetConfig, DatasetLoader, DatasetSource
        print([s.value for s in DatasetLoader.get_registered_sources()])
        try:
            BackendAPISourceAdapter().load(DatasetConfig("d", DatasetSource.BACKEND_API, {"dataset_id": "u"}))
        except ImportError as e:
            print(e)
        print(BackendAPISourceAdapter().list_datasets())
    """), without="korvid.data.mirrowen").stdout
    assert out.splitlines() == [
        "['keras', 'huggingface', 'backend_api', 'local_files']",
        "mirrowen module is required for BackendAPISourceAdapter. Ensure mirrowen is available in korvid.data/",
        "WARNING Failed to list datasets from backend: import of korvid.data.mirrowen halted; None in sys.modules",
        "[]"]


def test_backend_listing_asks_the_local_service(local_service, log_lines, client_lines):
    lines = log_lines(LOGGER)
    first = local_service.add("mnist", source="keras", description="digits", num_samples=70000, num_classes=10)
    first["splits"] = ["train", "test"]
    second = local_service.add("bare")
    listing = BackendAPISourceAdapter().list_datasets()
    assert listing == [
        {"name": "mnist", "id": first["id"], "source": "keras", "description": "digits", "num_samples": 70000,
         "num_classes": 10, "splits": ["train", "test"]},
        {"name": "bare", "id": second["id"], "source": "unknown", "description": None, "num_samples": None,
         "num_classes": None, "splits": []}]
    assert all(list(d) == ["name", "id", "source", "description", "num_samples", "num_classes", "splits"]
               for d in listing)
    assert local_service.asked == [(LOCAL_SERVICE, {})]
    r = local_service.requests[-1]
    assert (r.path, r.query) == ("/datasets", "offset=0")
    assert "X-API-Key" not in r.headers and "Authorization" not in r.headers
    assert lines("INFO") == ["Listed 2 datasets from backend"]
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"
    assert DatasetLoader.list_available_datasets(DatasetSource.BACKEND_API) == {"backend_api": listing}


def test_backend_listing_never_fails(local_service, closed_port, monkeypatch, log_lines, client_lines):
    lines = log_lines(LOGGER)
    local_service.reply(Reply(status=500, json={"detail": "down"}))
    assert BackendAPISourceAdapter().list_datasets() == []
    assert lines("WARNING")[0].startswith("Failed to list datasets from backend: 500 Server Error")
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"
    lines.clear()
    real = mirrowen.BackendAPIClient.__mro__[1]
    monkeypatch.setattr(mirrowen, "BackendAPIClient", lambda base_url: real(closed_port))   # nothing listens
    assert BackendAPISourceAdapter().list_datasets() == []
    assert lines("WARNING")[0].startswith("Failed to list datasets from backend: ")
    assert client_lines("ERROR")[-1].startswith(f"Connection error for GET {closed_port}/datasets: ")
