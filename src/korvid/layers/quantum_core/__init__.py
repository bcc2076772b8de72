"""korvid.layers.quantum_core"""
