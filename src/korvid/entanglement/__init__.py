"""korvid.entanglement"""
