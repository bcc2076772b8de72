"""korvid.visualization"""
