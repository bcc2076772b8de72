"""korvid.torch"""
