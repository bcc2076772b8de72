"""korvid.verification"""
