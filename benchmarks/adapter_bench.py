"""IonQ adapter speed: _extract_expectations against a numpy-vectorised marginal and qiskit's
sampled_expectation_value per qubit, on the same counts tables; _convert_to_ambrelith on layer
records, in circuits per second, with the module's logger at INFO (written to a stream) and at
WARNING.

Each time is the best of a few runs (bench_worker.best_of). The counts tables hold distinct random
bitstrings with random counts, in insertion order, as the backend hands them over.
"""
import io
import json
import logging

import numpy as np

from bench_worker import agree, best_of, fmt, results_dir, sizes, table_header, table_row
from korvid.runtime.yarrowen import IonQBackendClientAdapter
from support.layer_records import layer_record  # the repository's own test records


class Backend:
    target = "simulator"


def counts_table(n, distinct, seed=0):
    rng = np.random.default_rng(seed)
    keys = set()
    while len(keys) < distinct:
        keys.update(int(k) for k in rng.integers(0, 2 ** n, size=distinct))
    keys = list(keys)[:distinct]
    values = rng.integers(1, 100, size=distinct)
    return {format(k, f"0{n}b"): int(v) for k, v in zip(keys, values)}


def numpy_marginal(counts, shots):
    """P(0) - P(1) per character position, vectorised: the bitstrings as one byte array."""
    n = len(next(iter(counts)))
    bits = np.frombuffer("".join(counts).encode(), dtype=np.uint8).reshape(-1, n) - ord("0")
    weights = np.fromiter(counts.values(), dtype=float, count=len(counts)) / shots
    return np.clip(weights @ (1.0 - 2.0 * bits), -1.0, 1.0).tolist()


def qiskit_marginal(counts, n):
    from qiskit.result import sampled_expectation_value

    # qiskit reads a bitstring's rightmost character as qubit 0: the operator for the
    # character at position i from the left has its Z at position i from the left too
    return [sampled_expectation_value(counts, "I" * i + "Z" + "I" * (n - 1 - i)) for i in range(n)]


def extraction_rows():
    adapter = IonQBackendClientAdapter(Backend())
    rows = []
    for n, distinct in sizes(((10, 1_000), (16, 1_000), (16, 10_000), (20, 1_000), (20, 10_000), (20, 100_000))):
        counts = counts_table(n, distinct)
        shots = sum(counts.values())
        ours = adapter._extract_expectations(counts, shots, ["Z"])["Z"]
        agree(np.allclose(ours, numpy_marginal(counts, shots)), f"{n} qubits, {distinct} bitstrings: numpy's marginal")
        agree(np.allclose(ours, qiskit_marginal(counts, n)), f"{n} qubits, {distinct} bitstrings: qiskit's values")
        repeat = 5 if distinct < 100_000 else 3
        rows.append({
            "qubits": n, "distinct": distinct,
            "korvid_s": best_of(lambda: adapter._extract_expectations(counts, shots, ["Z"]), repeat)[0],
            "numpy_s": best_of(lambda: numpy_marginal(counts, shots), repeat)[0],
            "qiskit_s": best_of(lambda: qiskit_marginal(counts, n), 2 if distinct == 100_000 else repeat)[0],
        })
    return rows


def conversion_rows():
    adapter = IonQBackendClientAdapter(Backend())
    logger = logging.getLogger("korvid.runtime.yarrowen")
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    logger.addHandler(handler)
    logger.propagate = False
    rows = []
    try:
        for n, depth in sizes(((4, 2), (4, 8), (8, 2), (8, 8), (16, 2), (16, 8))):
            for data in (False, True):
                records = [layer_record(n, depth, seed=s, data=data) for s in range(20 if n < 16 or not data else 4)]
                row = {"qubits": n, "depth": depth, "data": data,
                       "gates": len(adapter._convert_to_ambrelith(records[0]).gates)}
                for level in ("INFO", "WARNING"):
                    logger.setLevel(level)
                    seconds = best_of(lambda: [adapter._convert_to_ambrelith(r) for r in records], 3)[0]
                    stream.seek(0)
                    stream.truncate()
                    row[level] = len(records) / seconds
                rows.append(row)
    finally:
        logger.removeHandler(handler)
        logger.propagate = True
        logger.setLevel(logging.NOTSET)
    return rows


def main():
    extraction = extraction_rows()
    conversion = conversion_rows()
    results = results_dir()
    (results / "adapter.json").write_text(json.dumps({"extraction": extraction, "conversion": conversion}, indent=2))
    lines = table_header("_extract_expectations, one basis", "korvid", "numpy marginal", "qiskit per qubit",
                         "numpy ÷ korvid", "qiskit ÷ korvid")
    for r in extraction:
        lines.append(table_row(f"{r['qubits']} qubits, {r['distinct']:,} bitstrings", fmt(r["korvid_s"]),
                               fmt(r["numpy_s"]), fmt(r["qiskit_s"]),
                               f"{r['numpy_s'] / r['korvid_s']:.1f}",
                               f"{r['qiskit_s'] / r['korvid_s']:.1f}"))
    lines += [
        "",
        *table_header("_convert_to_ambrelith", "gates out", "circuits/s, INFO", "circuits/s, WARNING",
                      "WARNING ÷ INFO"),
    ]
    for r in conversion:
        kind = "bound record" if r["data"] else "template"
        lines.append(table_row(f"{r['qubits']} qubits, depth {r['depth']}, {kind}", f"{r['gates']:,}",
                               f"{r['INFO']:,.0f}", f"{r['WARNING']:,.0f}",
                               f"{r['WARNING'] / r['INFO']:.2f}"))
    (results / "adapter.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
