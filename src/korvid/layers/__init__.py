"""korvid.layers"""
