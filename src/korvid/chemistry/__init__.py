"""korvid.chemistry"""
