"""korvid.routing"""
