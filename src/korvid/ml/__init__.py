"""korvid.ml"""
