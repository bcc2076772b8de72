"""korvid.noise"""
