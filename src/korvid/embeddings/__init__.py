"""Feature maps and data encodings."""

from korvid._host import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "ZZFeatureMap": "korvid.embeddings.bellwyn",
})
del lazy_exports
