"""Korvid: quantum machine learning on interchangeable backends."""

__version__ = "0.1.0"
