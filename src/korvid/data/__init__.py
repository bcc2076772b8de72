"""korvid.data"""
