import sys
import textwrap

import numpy as np
import pytest

from korvid.data.loaders import DatasetConfig, DatasetLoader, DatasetSource, KerasSourceAdapter
from support.loader_datasets import LOGGER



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
