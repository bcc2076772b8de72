import datasets
import numpy as np
import pandas as pd
import pytest
from PIL import Image

from korvid.data import loaders
from korvid.data.loaders import DatasetConfig, DatasetLoader, DatasetSource, HuggingFaceSourceAdapter
from support.loader_datasets import LOGGER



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
