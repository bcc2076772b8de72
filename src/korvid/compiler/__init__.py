"""korvid.compiler"""
