"""korvid.algorithms"""
