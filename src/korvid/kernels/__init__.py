"""korvid.kernels"""
