import korvid.data
from korvid.data.loaders import Dataset, DatasetConfig, DatasetLoader, DatasetSource


def test_package_reexports_lazily():
    assert korvid.data.Dataset is Dataset and korvid.data.DatasetLoader is DatasetLoader
    assert korvid.data.DatasetConfig is DatasetConfig and korvid.data.DatasetSource is DatasetSource
