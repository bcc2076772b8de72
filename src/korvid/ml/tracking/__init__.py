"""korvid.ml.tracking"""
