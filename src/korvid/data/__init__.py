"""korvid.data"""

from korvid._host import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "Dataset": "korvid.data.loaders",
    "DatasetConfig": "korvid.data.loaders",
    "DatasetLoader": "korvid.data.loaders",
    "DatasetSource": "korvid.data.loaders",
})
del lazy_exports
