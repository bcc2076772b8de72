"""Circuit model speed: parameter binding and construction against Qiskit and Cirq,
and the model's own copy, depth and JSON forms against the host's generic tools.

Run: PYTHONPATH=build/python .venv/bin/python benchmarks/circuit_bench.py
"""
import copy
import json
import platform

import cirq
import qiskit
import sympy
from qiskit.circuit import Parameter as QiskitParameter

from bench_worker import agree, per_call, results_dir, sizes, table_header, table_row
from korvid.core.ambrelith import UnifiedCircuit

N_QUBITS = 20
BOUND, BUILT = sizes([2_000], smallest=200)[0], sizes([10_000], smallest=1_000)[0]  # gates
PARAMS = BOUND // 10


def layout(n_gates, n_params):
    """The same gate sequence for every library: (kind, qubits, parameter index or None)."""
    out = []
    for i in range(n_gates):
        q = i % N_QUBITS
        step = i % 4
        if step == 0:
            out.append(("RY", (q,), (i // 2) % n_params))
        elif step == 1:
            out.append(("CNOT", (q, (q + 1) % N_QUBITS), None))
        elif step == 2:
            out.append(("RZ", (q,), (i // 2) % n_params))
        else:
            out.append(("H", (q,), None))
    return out


def build_korvid(gates):
    c = UnifiedCircuit(N_QUBITS)
    add = c.add_gate
    for kind, qubits, p in gates:
        if p is None:
            add(kind, list(qubits))
        else:
            add(kind, list(qubits), parameters={"angle": f"p{p}"})
    return c


def build_qiskit(gates, params):
    qc = qiskit.QuantumCircuit(N_QUBITS)
    for kind, qubits, p in gates:
        if kind == "RY":
            qc.ry(params[p], qubits[0])
        elif kind == "RZ":
            qc.rz(params[p], qubits[0])
        elif kind == "CNOT":
            qc.cx(*qubits)
        else:
            qc.h(qubits[0])
    return qc


def build_cirq(gates, qubits, symbols):
    ops = []
    for kind, qs, p in gates:
        if kind == "RY":
            ops.append(cirq.ry(symbols[p]).on(qubits[qs[0]]))
        elif kind == "RZ":
            ops.append(cirq.rz(symbols[p]).on(qubits[qs[0]]))
        elif kind == "CNOT":
            ops.append(cirq.CNOT(qubits[qs[0]], qubits[qs[1]]))
        else:
            ops.append(cirq.H(qubits[qs[0]]))
    return cirq.Circuit(ops)


def best_ms(fn, number, repeat=5):
    return per_call(fn, number, repeat, warmup=True) * 1e3


def main():
    rows = []

    def row(case, korvid_ms, peers):
        rows.append({"case": case, "korvid_ms": korvid_ms, **peers})

    # binding: BOUND gates over PARAMS parameters (2,000 and 200)
    gates = layout(BOUND, PARAMS)
    values = {f"p{i}": 0.01 * i for i in range(PARAMS)}
    korvid_circuit = build_korvid(gates)
    q_params = [QiskitParameter(f"p{i}") for i in range(PARAMS)]
    q_circuit = build_qiskit(gates, q_params)
    q_values = {q_params[i]: 0.01 * i for i in range(PARAMS)}
    c_qubits = cirq.LineQubit.range(N_QUBITS)
    c_symbols = [sympy.Symbol(f"p{i}") for i in range(PARAMS)]
    c_circuit = build_cirq(gates, c_qubits, c_symbols)
    c_resolver = cirq.ParamResolver({f"p{i}": 0.01 * i for i in range(PARAMS)})
    agree(korvid_circuit.n_parameters == len(q_circuit.parameters) == PARAMS, f"{PARAMS} parameters on both sides")
    row(
        f"bind {PARAMS} parameters, {BOUND:,} gates",
        best_ms(lambda: korvid_circuit.bind_parameters(values), 20),
        {
            "qiskit_ms": best_ms(lambda: q_circuit.assign_parameters(q_values), 10),
            "cirq_ms": best_ms(lambda: cirq.resolve_parameters(c_circuit, c_resolver), 2, 3),
        },
    )

    # construction: 10,000 gates
    big = layout(BUILT, PARAMS)
    row(
        f"build {BUILT:,} gates",
        best_ms(lambda: build_korvid(big), 3),
        {
            "qiskit_ms": best_ms(lambda: build_qiskit(big, q_params), 3),
            "cirq_ms": best_ms(lambda: build_cirq(big, c_qubits, c_symbols), 1, 3),
        },
    )

    # the model's own operations on the 2,000-gate circuit, against the host's generic tools
    text = korvid_circuit.to_json()
    agree(text == json.dumps(korvid_circuit.to_dict(), indent=2), "to_json is json.dumps(to_dict(), indent=2)")

    def fresh_depth():
        korvid_circuit._depth = None
        return korvid_circuit.depth

    row(f"copy, {BOUND:,} gates", best_ms(korvid_circuit.copy, 20),
        {"host_ms": best_ms(lambda: copy.deepcopy(korvid_circuit), 3), "qiskit_ms": best_ms(q_circuit.copy, 20)})
    row(f"depth (uncached), {BOUND:,} gates", best_ms(fresh_depth, 50),
        {"qiskit_ms": best_ms(q_circuit.depth, 10)})
    row(f"to_json, {BOUND:,} gates", best_ms(korvid_circuit.to_json, 20),
        {"host_ms": best_ms(lambda: json.dumps(korvid_circuit.to_dict(), indent=2), 3)})
    row(f"from_json, {BOUND:,} gates", best_ms(lambda: UnifiedCircuit.from_json(text), 20),
        {"host_ms": best_ms(lambda: json.loads(text), 20)})

    results = results_dir()
    meta = {"python": platform.python_version(), "qiskit": qiskit.__version__, "cirq": cirq.__version__}
    (results / "circuit.json").write_text(json.dumps({"versions": meta, "rows": rows}, indent=2))

    def cell(r, key):
        return f"{r[key]:.3f}" if key in r else ""

    lines = table_header("case", "korvid (ms)", "Qiskit (ms)", "Cirq (ms)", "host generic (ms)")
    for r in rows:
        lines.append(table_row(r["case"], cell(r, "korvid_ms"), cell(r, "qiskit_ms"), cell(r, "cirq_ms"),
                               cell(r, "host_ms")))
    lines.append("")
    lines.append(f"Qiskit {meta['qiskit']}, Cirq {meta['cirq']}, Python {meta['python']}. "
                 "Host generic: copy.deepcopy for copy, json.dumps(to_dict(), indent=2) for to_json, "
                 "json.loads alone for from_json.")
    (results / "circuit.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
