"""korvid.analysis"""
