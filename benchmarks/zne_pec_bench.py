"""Zero-noise extrapolation and probabilistic error cancellation against mitiq 1.1.0.

Folding: a random 10,000-gate circuit (H, X, RX, RY, RZ, CNOT, CZ on 20 qubits) folded at factor 5 by
ZeroNoiseExtrapolator.amplify_noise, and the same circuit (through UnifiedCircuit.to_cirq, converted
before timing) by mitiq's fold_gates_at_random (scale 5: every gate G -> G G^dag G G^dag G) and
fold_global. Extrapolation: the four methods on five points against mitiq's LinearFactory,
PolyFactory, ExpFactory and RichardsonFactory static extrapolations on the same points. PEC: 1,000
samples of a random 50-gate circuit (4 qubits) with an executor that returns 1.0 at once, against
mitiq's execute_with_pec on the same circuit with global depolarizing representations at the same rate
(built inside the timed call, as ours are): both invert the depolarizing channel on each gate's qubits.
"""
import json
import logging
import pathlib
import sys

import numpy as np

from bench_worker import agree, best_interleaved, fmt, quick, random_layouts, table_header, table_row

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
RATE = 0.01


def korvid_circuit(n_qubits, gates):
    from korvid.core import UnifiedCircuit

    c = UnifiedCircuit(n_qubits=n_qubits)
    for kind, qubits, angle in gates:
        c.add_gate(kind, list(qubits), parameters=None if angle is None else {"angle": angle})
    return c


def folding_rows(n_gates):
    import korvid.core.circuit_converters  # noqa: F401 - attaches UnifiedCircuit.to_cirq
    from mitiq.zne.scaling import fold_gates_at_random, fold_global

    from korvid.mitigation.tindelm import ZeroNoiseExtrapolator

    circuit = korvid_circuit(20, random_layouts(1, 20, n_gates, seed=3)[0])
    cirq_circuit = circuit.to_cirq()
    zne = ZeroNoiseExtrapolator()
    (ours_s, folded), (random_s, theirs), (global_s, globally) = best_interleaved(
        [lambda: zne.amplify_noise(circuit, 5), lambda: fold_gates_at_random(cirq_circuit, 5.0, seed=1),
         lambda: fold_global(cirq_circuit, 5.0)], repeat=3)
    ops = len(list(theirs.all_operations()))
    agree(len(folded.gates) == 5 * n_gates == ops, f"folded sizes {len(folded.gates)} and {ops}")
    agree(len(list(globally.all_operations())) == 5 * n_gates, "global folding size")
    return {"gates": n_gates, "korvid_s": ours_s, "mitiq_random_s": random_s, "mitiq_global_s": global_s}


def extrapolation_rows():
    from mitiq.zne.inference import ExpFactory, LinearFactory, PolyFactory, RichardsonFactory

    from korvid.mitigation.tindelm import ExtrapolationMethod as M
    from korvid.mitigation.tindelm import ZeroNoiseExtrapolator

    x = [1.0, 3.0, 5.0, 7.0, 9.0]
    y = [0.5 * np.exp(-0.2 * v) + 0.3 for v in x]
    cases = [
        ("linear", M.LINEAR, lambda: LinearFactory.extrapolate(x, y)),
        ("polynomial, degree 2", M.POLYNOMIAL, lambda: PolyFactory.extrapolate(x, y, order=2)),
        ("exponential", M.EXPONENTIAL, lambda: ExpFactory.extrapolate(x, y, asymptote=None)),
        ("richardson", M.RICHARDSON, lambda: RichardsonFactory.extrapolate(x, y)),
    ]
    rows = []
    for label, method, theirs in cases:
        zne = ZeroNoiseExtrapolator(list(x), extrapolation_method=method)
        (ours_s, (value, _)), (theirs_s, their_value) = best_interleaved(
            [lambda: zne.extrapolate(x, y), theirs], repeat=200)
        agree(abs(value - their_value) < 1e-6, f"{label}: {value} against {their_value}")
        rows.append({"method": label, "korvid_s": ours_s, "mitiq_s": theirs_s, "korvid": value, "mitiq": their_value})
    return rows


def pec_row(n_samples):
    from mitiq.pec import execute_with_pec
    from mitiq.pec.representations import (represent_operation_with_global_depolarizing_noise,
                                           represent_operations_in_circuit_with_global_depolarizing_noise)

    import korvid.core.circuit_converters  # noqa: F401
    from korvid.mitigation.tremmeloc import ProbabilisticErrorCanceller

    circuit = korvid_circuit(4, random_layouts(1, 4, 50, seed=8)[0])
    cirq_circuit = circuit.to_cirq()
    rates = {"single_qubit_error_rate": RATE, "two_qubit_error_rate": RATE}
    pec = ProbabilisticErrorCanceller(rates, n_samples=n_samples, seed=1)

    def mitiq_run():
        reps = represent_operations_in_circuit_with_global_depolarizing_noise(cirq_circuit, RATE)
        return execute_with_pec(cirq_circuit, lambda c: 1.0, representations=reps, num_samples=n_samples,
                                random_state=1)

    (ours_s, result), (theirs_s, their_value) = best_interleaved([lambda: pec.mitigate(circuit, lambda c: 1.0), mitiq_run],
                                                                 repeat=3)
    # every weight is +-(total overhead), so the mean is a whole number of overheads over n_samples
    whole = result.mitigated_value / result.sampling_overhead * n_samples
    agree(abs(whole - round(whole)) < 1e-6, "each sample weighs +-overhead")
    agree(abs(their_value - 1.0) < 0.5, "mitiq's estimate near 1")
    # both invert the same channel, (1 - p) rho + p / (4^k - 1) sum_P P rho P, with the corrections in
    # the same order: the coefficients agree gate for gate, and so does the circuit's overhead
    import cirq

    a, b = cirq.LineQubit.range(2)
    norms = {}
    for kind, k, op in (("RY", 1, cirq.ry(0.3).on(a)), ("CNOT", 2, cirq.CNOT.on(a, b))):
        theirs = represent_operation_with_global_depolarizing_noise(cirq.Circuit(op), RATE)
        ours = pec.decompose_noisy_gate(kind, k)
        agree(np.allclose(ours.coefficients, theirs.coeffs, rtol=1e-12, atol=0), f"{kind} coefficients")
        norms[k] = theirs.norm
    total = np.prod([norms[len(g.targets)] for g in circuit.gates])
    agree(abs(result.sampling_overhead - total) < 1e-9 * total, "circuit overhead against mitiq's norms")
    return {"samples": n_samples, "gates": 50, "korvid_s": ours_s, "mitiq_s": theirs_s,
            "korvid_value": result.mitigated_value, "mitiq_value": float(their_value)}


def ratio(a, b):
    return f"{a / b:.3g}x"


def main():
    logging.disable(logging.WARNING)
    import warnings

    warnings.simplefilter("ignore")
    small = quick()
    folding = folding_rows(1_000 if small else 10_000)
    print(folding, flush=True)
    extrapolation = extrapolation_rows()
    print(extrapolation, flush=True)
    pec = pec_row(100 if small else 1_000)
    print(pec, flush=True)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "zne_pec.json").write_text(json.dumps(
        {"folding": folding, "extrapolation": extrapolation, "pec": pec, "quick": small}, indent=2))
    lines = [
        *table_header("step", "Korvid", "mitiq", "Korvid / mitiq"),
        table_row(f"fold {folding['gates']:,} gates at factor 5 (fold_gates_at_random)", fmt(folding["korvid_s"]),
                  fmt(folding["mitiq_random_s"]), ratio(folding["korvid_s"], folding["mitiq_random_s"])),
        table_row(f"fold {folding['gates']:,} gates at factor 5 (fold_global)", fmt(folding["korvid_s"]),
                  fmt(folding["mitiq_global_s"]), ratio(folding["korvid_s"], folding["mitiq_global_s"])),
    ]
    for r in extrapolation:
        lines.append(table_row(f"extrapolate, {r['method']} (5 points)", fmt(r["korvid_s"]), fmt(r["mitiq_s"]),
                               ratio(r["korvid_s"], r["mitiq_s"])))
    lines.append(table_row(f"PEC, {pec['samples']:,} samples of a {pec['gates']}-gate circuit", fmt(pec["korvid_s"]),
                           fmt(pec["mitiq_s"]), ratio(pec["korvid_s"], pec["mitiq_s"])))
    (RESULTS / "zne_pec.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
