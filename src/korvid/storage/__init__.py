"""korvid.storage"""
