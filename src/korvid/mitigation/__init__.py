"""korvid.mitigation"""
