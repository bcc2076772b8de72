import pathlib
import textwrap
from collections import OrderedDict

import numpy as np
import pytest

from korvid.data.loaders import (
    Dataset,
    DatasetConfig,
    DatasetLoader,
    DatasetSource,
    KerasSourceAdapter,
    LocalFilesSourceAdapter,
    SourceAdapter,
)
from support.helpers import run_fresh
from support.loader_datasets import LOGGER, rows

@pytest.fixture
def registry():
    """The process-wide adapter registry, restored after the test."""
    saved = dict(DatasetLoader._adapters)
    yield DatasetLoader._adapters
    DatasetLoader._adapters.clear()
    DatasetLoader._adapters.update(saved)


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


def test_labels_are_reordered_by_the_order_as_the_samples_left_it():
    class Meddling(np.ndarray):
        def __getitem__(self, order):
            order[0] = 10 ** 9  # the order the labels are then taken by
            return np.asarray(self)[np.arange(len(self))]

    x = rows(10).view(Meddling)
    with pytest.raises(IndexError, match="out of bounds"):  # numpy's indexing, not a read past the labels
        LocalFilesSourceAdapter()._apply_split_config(x, np.arange(10.0), {"train": 0.5})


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
