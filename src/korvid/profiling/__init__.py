"""korvid.profiling"""
