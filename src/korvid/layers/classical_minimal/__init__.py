"""korvid.layers.classical_minimal"""
