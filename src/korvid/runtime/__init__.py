"""korvid.runtime"""
