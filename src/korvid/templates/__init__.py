"""korvid.templates"""
