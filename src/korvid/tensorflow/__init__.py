"""korvid.tensorflow"""
