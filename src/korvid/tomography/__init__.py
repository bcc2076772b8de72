"""korvid.tomography"""
