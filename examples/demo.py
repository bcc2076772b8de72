"""Korvid demo: the same circuits on two local simulators, side by side.

Builds a Bell pair, a three-qubit GHZ state and a parameterised layer bound to
values, runs each on PennyLane Lightning and on qsim, and prints the counts, the
probabilities and the exact expectation value of Z on qubit 0 from both.

Run it with `make demo` (or `PYTHONPATH=build/python .venv/bin/python examples/demo.py`).
"""
import math
import sys

from korvid.backends.hallowen import QsimBackend
from korvid.backends.ostrakel import LightningBackend
from korvid.core.ambrelith import GateType, UnifiedCircuit

SHOTS = 4000


def bell():
    c = UnifiedCircuit(2)
    c.add_gate(GateType.H, [0])
    c.add_gate(GateType.CNOT, [0, 1])
    return c


def ghz(n=3):
    c = UnifiedCircuit(n)
    c.add_gate(GateType.H, [0])
    for q in range(n - 1):
        c.add_gate(GateType.CNOT, [q, q + 1])
    return c


def layer():
    """RY rotations, a chain of CNOTs, then RX rotations, all symbolic until bound."""
    c = UnifiedCircuit(3)
    c.add_parameterized_layer(GateType.RY, "theta")
    c.add_entangling_layer(GateType.CNOT, "linear")
    c.add_parameterized_layer(GateType.RX, "phi")
    return c


def agree(p, q, shots):
    """Two sampled frequencies of one outcome differ by less than five standard errors."""
    mean = (p + q) / 2
    return abs(p - q) <= 5 * math.sqrt(2 * mean * (1 - mean) / shots) + 1e-12


def show(title, circuit, lightning, qsim, values=None):
    runs = [b.execute(circuit, shots=SHOTS, parameters=values) for b in (lightning, qsim)]
    # rounded, and -0.0 made 0.0, so float noise does not print as a sign
    z = [round(b.compute_expectation(circuit, "Z", parameters=values), 6) + 0.0 for b in (lightning, qsim)]
    print(f"\n{title}  ({circuit.n_qubits} qubits, {SHOTS} shots)")
    if values:
        print("  bound to " + ", ".join(f"{k}={v:g}" for k, v in values.items()))
    print(f"  {'outcome':<9}{'Lightning':>18}{'qsim':>18}")
    ok = True
    for key in sorted(set(runs[0].counts) | set(runs[1].counts)):
        cells = [f"{r.counts.get(key, 0):>6} {r.probabilities.get(key, 0.0):>9.4f}" for r in runs]
        ok &= agree(runs[0].probabilities.get(key, 0.0), runs[1].probabilities.get(key, 0.0), SHOTS)
        print(f"  {key:<9}{cells[0]:>18}{cells[1]:>18}")
    print(f"  {'<Z0>':<9}{z[0]:>18.4f}{z[1]:>18.4f}")
    ok &= abs(z[0] - z[1]) < 1e-5
    print(f"  agree within sampling error: {'yes' if ok else 'NO'}")
    return ok


def main():
    lightning = LightningBackend()
    qsim = QsimBackend()
    print(f"Lightning device: {lightning.device_name}; qsim threads: {qsim.qsim_options.cpu_threads}")
    values = {"theta_0": 0.4, "theta_1": 1.2, "theta_2": 2.1, "phi_0": 0.7, "phi_1": 1.9, "phi_2": 0.3}
    results = [
        show("Bell state", bell(), lightning, qsim),
        show("GHZ state", ghz(3), lightning, qsim),
        show("Parameterised layer", layer(), lightning, qsim, values),
    ]
    lightning.close()
    qsim.close()
    print("\nLightning and qsim agree on every circuit." if all(results) else "\nThe simulators disagree.")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
