"""korvid.ml.tuning"""
