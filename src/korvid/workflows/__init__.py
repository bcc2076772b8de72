"""korvid.workflows"""
