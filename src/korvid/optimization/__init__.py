"""korvid.optimization"""
