"""Noise channels and readout mitigation against qiskit-aer, mitiq and a plain numpy/scipy script.

Channels: the 16 operators of create_device_noise_model("ibm_generic") for a single-qubit gate
(thermal relaxation, depolarizing and readout composed) against qiskit-aer's thermal_relaxation_error
composed with depolarizing_error and turned into Kraus operators.

Korvid and the script run interleaved, best of 2 to 5 runs. Readout: calibrate_tensored with an executor that answers at once (precomputed counts), and
mitigate_counts by least squares and by inversion, for 6 to 12 qubits. The plain script takes the
same steps with numpy and scipy directly on the dense 2^n matrices (the same circuits, executor,
inverse, condition number and least-squares solve); a tensored calibration is inverted, conditioned
and solved one qubit at a time, so its figures equal the script's to 1e-10 relative (checked). The
calibration's unavoidable work is timed beside it: the executor runs, the per-qubit matrices and the
Kronecker products of the matrices and of their inverses. qiskit-experiments' LocalReadoutMitigator
gets the same per-qubit matrices, and its quasi_probabilities the same counts (its quasi-probabilities,
clipped and renormalised, equal the least-squares result to 1e-10);
mitiq gets the same per-qubit matrices (generate_tensored_inverse_confusion_matrix: per-qubit
pseudo-inverses and their Kronecker product, no full inverse or condition number) and the same counts
as a MeasurementResult (mitigate_measurements: inverse product, closest positive distribution by
scipy.optimize, resampling). mitiq rows run in a child process with a time limit.
"""
import json
import logging
import os
import pathlib
import sys

# every side shares one BLAS; a fixed, small thread count keeps the dense steps steady on a shared machine
os.environ.setdefault("OPENBLAS_NUM_THREADS", "4")

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402

from bench_worker import agree, best_interleaved, best_of, fmt, quick, run_json, sizes, table_header, table_row

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
SHOTS = 10_000
MITIQ_TIMEOUT = 120


# ---------------------------------------------------------------- shared inputs

def error_rates(n, seed=11):
    rng = np.random.default_rng(seed)
    return rng.uniform(0.01, 0.05, n), rng.uniform(0.02, 0.08, n)  # P(1|0), P(0|1) per qubit


def instant_executor(n):
    """Counts answered from a table: the prepared bitstring and every single-qubit misreading."""
    flip0, flip1 = error_rates(n)

    def counts_for(prepared):
        bits = [(prepared >> q) & 1 for q in range(n)]
        wrong = [flip1[q] if bits[q] else flip0[q] for q in range(n)]
        out = {format(prepared, f"0{n}b"): round(SHOTS * (1 - sum(wrong)))}
        for q in range(n):
            out[format(prepared ^ (1 << q), f"0{n}b")] = round(SHOTS * wrong[q])
        return out

    empty = counts_for(0)
    flipped = [counts_for(1 << q) for q in range(n)]

    def executor(circuit):
        gates = circuit.gates
        return flipped[gates[0].targets[0]] if gates else empty

    return executor


def measured_counts(n, seed=5):
    """Counts of SHOTS runs of a random state read through independent per-qubit errors."""
    rng = np.random.default_rng(seed)
    flip0, flip1 = error_rates(n)
    ideal = rng.dirichlet(np.full(1 << n, 2.0))
    confusion = np.ones((1, 1))
    for q in range(n):
        confusion = np.kron(np.array([[1 - flip0[q], flip1[q]], [flip0[q], 1 - flip1[q]]]), confusion)
    drawn = rng.multinomial(SHOTS, confusion @ ideal)
    return {format(i, f"0{n}b"): int(c) for i, c in enumerate(drawn) if c}


# ---------------------------------------------------------------- the plain script

def script_single(n, q, executor, UnifiedCircuit, GateType):
    m = np.zeros((2, 2))
    for column, circuit in enumerate([UnifiedCircuit(n_qubits=n), UnifiedCircuit(n_qubits=n).add_gate(GateType.X, targets=[q])]):
        counts = executor(circuit)
        p0 = sum(c for b, c in counts.items() if len(b) > q and b[-(q + 1)] == "0") / sum(counts.values())
        m[0, column], m[1, column] = p0, 1 - p0
    return m


def script_calibrate(n, executor, UnifiedCircuit, GateType):
    full = None
    for q in range(n):
        m = script_single(n, q, executor, UnifiedCircuit, GateType)
        full = m if full is None else np.kron(m, full)
    try:
        inverse, condition = scipy.linalg.inv(full), np.linalg.cond(full)
    except np.linalg.LinAlgError:
        inverse, condition = np.linalg.pinv(full), float("inf")
    return full, inverse, condition


def script_unavoidable(n, executor, UnifiedCircuit, GateType):
    """What a tensored calibration cannot skip: the runs, the per-qubit matrices and the two products."""
    full = inverse = None
    for q in range(n):
        m = script_single(n, q, executor, UnifiedCircuit, GateType)
        m_inverse = np.linalg.inv(m)
        full = m if full is None else np.kron(m, full)
        inverse = m_inverse if inverse is None else np.kron(m_inverse, inverse)
    return full, inverse


def close(a, b, rtol=1e-10):
    """Equal to rtol relative to the largest entry."""
    return float(np.abs(np.asarray(a) - np.asarray(b)).max()) <= rtol * float(np.abs(np.asarray(b)).max())


def script_mitigate(n, counts, confusion, inverse, method):
    raw = np.zeros(1 << n)
    total = sum(counts.values())
    for b, c in counts.items():
        raw[int(b, 2)] += c / total
    x = inverse @ raw if method == "inversion" else scipy.linalg.lstsq(confusion, raw)[0]
    x[x < 0] = 0
    x = x / np.sum(x)
    return x, 0.5 * np.sum(np.abs(x - raw))


# ---------------------------------------------------------------- mitiq (child process)

def mitiq_row(n, part):
    from mitiq import MeasurementResult
    from mitiq.rem.inverse_confusion_matrix import generate_tensored_inverse_confusion_matrix, mitigate_measurements
    from korvid.core import GateType, UnifiedCircuit

    executor = instant_executor(n)
    repeat = 3 if n <= 8 else 1

    def calibrate():  # the same per-qubit matrices, mitiq's combination (qubit n-1 leftmost, as ours)
        per_qubit = [script_single(n, q, executor, UnifiedCircuit, GateType) for q in range(n)]
        return generate_tensored_inverse_confusion_matrix(n, per_qubit[::-1])

    if part == "calibrate":
        seconds, inverse = best_of(calibrate, repeat=repeat)
        return {"calibrate_s": seconds, "inverse": inverse.tolist() if n <= 6 else None}
    inverse = calibrate()
    counts = measured_counts(n)
    result = MeasurementResult([[int(ch) for ch in b] for b, c in counts.items() for _ in range(c)])
    seconds, _ = best_of(lambda: mitigate_measurements(result, inverse), repeat=repeat)
    return {"mitigate_s": seconds}


def run_mitiq(n):
    row = {}
    for part in ("calibrate", "mitigate"):
        got = run_json([sys.executable, __file__, "--mitiq-row", str(n), part], timeout=MITIQ_TIMEOUT)
        if "error" in got or "missing" in got:
            got = {f"{part}_{k}": v for k, v in got.items()}
        row.update(got)
    return row


# ---------------------------------------------------------------- rows

def channel_row():
    from qiskit.quantum_info import Kraus, SuperOp
    from qiskit_aer.noise import depolarizing_error, thermal_relaxation_error

    from korvid.core import GateType
    from korvid.noise.clemwick import create_device_noise_model

    korvid_s, ops = best_of(lambda: create_device_noise_model("ibm_generic").get_kraus_operators(GateType.H),
                            repeat=200, warmup=True)
    p_excited = create_device_noise_model("ibm_generic").clemwick[0].p_excited

    def aer():
        error = thermal_relaxation_error(100, 75, 0.05, excited_state_population=p_excited).compose(
            depolarizing_error(0.001, 1))
        return Kraus(error.to_quantumchannel())

    aer_s, kraus = best_of(aer, repeat=50, warmup=True)
    ours = SuperOp(Kraus(list(ops))).data
    theirs = SuperOp(kraus).data
    agree(len(ops) == 16 and np.allclose(sum(k.conj().T @ k for k in ops), np.eye(2), atol=1e-14),
          "the composite is a channel")
    gap = float(np.abs(ours - theirs).max())
    agree(gap < 2e-3, f"the two device channels differ by {gap} in a superoperator entry")
    return {"korvid_s": korvid_s, "aer_s": aer_s, "operators": len(ops), "aer_operators": len(kraus.data),
            "superop_gap": gap}


def local_mitigator(n):
    """qiskit-experiments' LocalReadoutMitigator over the executor's per-qubit matrices, or None
    when qiskit-experiments is not installed."""
    try:
        from qiskit_experiments.data_processing import LocalReadoutMitigator
    except ImportError:
        return None
    from korvid.core import GateType, UnifiedCircuit

    executor = instant_executor(n)
    return LocalReadoutMitigator([script_single(n, q, executor, UnifiedCircuit, GateType) for q in range(n)])


def quasi_vector(n, quasi):
    out = np.zeros(1 << n)
    for index, value in quasi.items():
        out[index] = value
    return out


def readout_rows(n):
    from korvid.core import GateType, UnifiedCircuit
    from korvid.mitigation.caskadel import MeasurementErrorMitigator

    repeat = 5 if n <= 8 else 3 if n <= 10 else 2
    executor = instant_executor(n)
    mitigator = MeasurementErrorMitigator(n)
    (korvid_cal_s, data), (script_cal_s, (full, inverse, condition)) = best_interleaved(
        [lambda: mitigator.calibrate_tensored(executor), lambda: script_calibrate(n, executor, UnifiedCircuit, GateType)],
        repeat)
    agree((data.confusion_matrix == full).all() and close(data.mitigation_matrix, inverse)
          and abs(data.condition_number - condition) <= 1e-10 * condition,
          f"{n} qubits: calibration equals the plain script's")
    (korvid_cal2_s, _), (unavoidable_s, (product, inverse_product)) = best_interleaved(
        [lambda: mitigator.calibrate_tensored(executor),
         lambda: script_unavoidable(n, executor, UnifiedCircuit, GateType)], max(repeat, 5))
    agree((product == full).all() and close(inverse_product, inverse), f"{n} qubits: the unavoidable work's products")
    mitigator.calibration_data = data
    counts = measured_counts(n)
    row = {"qubits": n, "distinct_outcomes": len(counts), "korvid_calibrate_s": min(korvid_cal_s, korvid_cal2_s),
           "script_calibrate_s": script_cal_s, "unavoidable_calibrate_s": unavoidable_s}
    for method in ("least_squares", "inversion"):
        (k_s, result), (s_s, (x, tvd)) = best_interleaved(
            [lambda: mitigator.mitigate_counts(counts, method), lambda: script_mitigate(n, counts, full, inverse, method)],
            repeat if method == "least_squares" else 20)
        agree(close(result.mitigated_probabilities, x) and abs(result.total_variation_distance - tvd) <= 1e-10,
              f"{n} qubits, {method}: mitigation equals the plain script's")
        row[f"korvid_{method}_s"], row[f"script_{method}_s"] = k_s, s_s
    local = local_mitigator(n)
    if local is not None:
        for method in ("least_squares", "inversion"):
            (k_s, result), (l_s, quasi) = best_interleaved(
                [lambda: mitigator.mitigate_counts(counts, method), lambda: local.quasi_probabilities(counts)],
                7, warmup=True)
            clipped = np.clip(quasi_vector(n, quasi), 0, None)
            agree(close(result.mitigated_probabilities, clipped / clipped.sum()),
                  f"{n} qubits, {method}: mitigation equals LocalReadoutMitigator's, clipped and renormalised")
            row[f"korvid_{method}_vs_local_s"], row[f"local_{method}_s"] = k_s, l_s
    mitiq = run_mitiq(n)
    if "inverse" in mitiq and mitiq["inverse"] is not None:
        agree(np.allclose(mitiq["inverse"], data.mitigation_matrix, rtol=1e-9, atol=1e-12),
              "mitiq's tensored inverse equals our mitigation matrix")
    row["mitiq"] = mitiq
    return row


def ratio(a, b):
    return f"{a / b:.3g}x" if a and b else "n/a"


def mitiq_cell(mitiq, key):
    if key in mitiq:
        return fmt(mitiq[key])
    part = key.split("_")[0]
    return mitiq.get(f"{part}_error") or f"missing: {mitiq.get(f'{part}_missing')}"


def table(channel, rows):
    lines = [
        *table_header("channels of ibm_generic, one single-qubit gate", "Korvid", "qiskit-aer", "Korvid / aer"),
        table_row(f"build + Kraus operators ({channel['operators']} vs {channel['aer_operators']})",
                  fmt(channel["korvid_s"]), fmt(channel["aer_s"]),
                  ratio(channel["korvid_s"], channel["aer_s"])),
    ]
    lines += ["", *table_header("qubits", "step", "Korvid", "peer", "Korvid / peer")]
    for r in rows:
        lines.append(table_row(r["qubits"], "calibrate_tensored", fmt(r["korvid_calibrate_s"]),
                               f"{fmt(r['unavoidable_calibrate_s'])} (its unavoidable work)",
                               ratio(r["korvid_calibrate_s"], r["unavoidable_calibrate_s"])))
        for method in ("least_squares", "inversion"):
            if f"local_{method}_s" in r:
                k, p = r[f"korvid_{method}_vs_local_s"], r[f"local_{method}_s"]
                lines.append(table_row(r["qubits"], f"mitigate_counts ({method})", fmt(k),
                                       f"{fmt(p)} (LocalReadoutMitigator.quasi_probabilities)", ratio(k, p)))
    lines += ["", *table_header("qubits", "step", "Korvid", "plain numpy/scipy", "Korvid / script", "mitiq",
                                "Korvid / mitiq")]
    for r in rows:
        m = r["mitiq"]
        lines.append(table_row(r["qubits"], "calibrate_tensored", fmt(r["korvid_calibrate_s"]),
                               fmt(r["script_calibrate_s"]),
                               ratio(r["korvid_calibrate_s"], r["script_calibrate_s"]),
                               mitiq_cell(m, "calibrate_s"),
                               ratio(r["korvid_calibrate_s"], m.get("calibrate_s"))))
        for method in ("least_squares", "inversion"):
            k, s = r[f"korvid_{method}_s"], r[f"script_{method}_s"]
            lines.append(table_row(r["qubits"], f"mitigate_counts ({method}, {r['distinct_outcomes']} outcomes)",
                                   fmt(k), fmt(s), ratio(k, s),
                                   mitiq_cell(m, "mitigate_s") if method == "inversion" else "",
                                   ratio(k, m.get("mitigate_s")) if method == "inversion" else ""))
    return lines


def main():
    logging.disable(logging.WARNING)
    if "--mitiq-row" in sys.argv:
        at = sys.argv.index("--mitiq-row")
        print(json.dumps(mitiq_row(int(sys.argv[at + 1]), sys.argv[at + 2])))
        return 0
    channel = channel_row()
    print(channel, flush=True)
    rows = []
    for n in sizes([6, 8, 10, 12]):
        row = readout_rows(n)
        print({k: v for k, v in row.items() if k != "mitiq"}, {k: v for k, v in row["mitiq"].items() if k != "inverse"},
              flush=True)
        rows.append(row)
    for r in rows:
        r["mitiq"].pop("inverse", None)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "readout.json").write_text(json.dumps({"channels": channel, "readout": rows, "quick": quick()}, indent=2))
    lines = table(channel, rows)
    (RESULTS / "readout.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
