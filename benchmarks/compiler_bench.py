"""Circuit compiler speed: placement and SWAP routing against qiskit's basic router, and
IonQ native-gate compilation throughput.

Routing rows: random CNOT circuits compiled by CircuitCompiler.compile (routing,
decomposition and the default optimisation) and by qiskit.transpile with the same
coupling map, routing_method="basic" and, so both route from the same start, our
initial placement as its initial layout. On the 65-qubit preset only qubits 0-4 form a
chain with room to route, so its circuits draw their CNOTs from five logical qubits
(which the placement puts on that chain) while the circuit keeps its full width.
"""
import json
import random
import sys

from qiskit import QuantumCircuit, transpile
from qiskit.transpiler import CouplingMap

from korvid.compiler.morrowan import CircuitCompiler
from korvid.compiler.topology import IBM_BROOKLYN, create_topology
from korvid.core import Gate, GateType, UnifiedCircuit
from korvid.ml.wendolith import IonQNativeGateCompiler
from bench_worker import agree, best_of, results_dir, sizes, table_header, table_row


def random_pairs(n_qubits, n_gates, active, seed):
    rng = random.Random(seed)
    return [tuple(rng.sample(range(active), 2)) for _ in range(n_gates)]


def korvid_circuit(n_qubits, pairs):
    c = UnifiedCircuit(n_qubits=n_qubits)
    c.gates.extend(Gate(GateType.CNOT, targets=[a, b]) for a, b in pairs)
    return c


def qiskit_circuit(n_qubits, pairs):
    qc = QuantumCircuit(n_qubits)
    for a, b in pairs:
        qc.cx(a, b)
    return qc


def routing_row(label, topology, n_qubits, n_gates, active=None, seed=1):
    pairs = random_pairs(n_qubits, n_gates, active or n_qubits, seed)
    circuit = korvid_circuit(n_qubits, pairs)
    compiler = CircuitCompiler(topology)
    korvid_s, result = best_of(lambda: compiler.compile(circuit))
    placement = compiler._initial_placement(circuit)
    route_s, (_, _, route_swaps) = best_of(lambda: compiler._route_circuit(circuit, placement))

    coupling = CouplingMap([list(e) for e in topology.edges])
    for q in range(topology.n_qubits):
        if q not in coupling.physical_qubits:
            coupling.add_physical_qubit(q)
    layout = [result.initial_mapping[q] for q in range(n_qubits)]
    qc = qiskit_circuit(n_qubits, pairs)
    qiskit_s, routed = best_of(lambda: transpile(qc, coupling_map=coupling, routing_method="basic",
                                                 initial_layout=layout, optimization_level=0))
    qiskit_swaps = routed.count_ops().get("swap", 0)
    return {
        "topology": label, "qubits": n_qubits, "gates": n_gates,
        "korvid_compile_s": korvid_s, "korvid_route_s": route_s, "korvid_swaps": result.swap_count,
        "qiskit_transpile_s": qiskit_s, "qiskit_swaps": qiskit_swaps,
        "compiled_gates": result.gate_count_compiled, "route_swaps_check": route_swaps,
    }


def ionq_gates(n_gates, n_qubits=20, seed=2):
    rng = random.Random(seed)
    gates = []
    for _ in range(n_gates):
        kind = rng.choice(["h", "x", "y", "z", "rx", "ry", "rz", "cnot", "cz"])
        if kind in ("cnot", "cz"):
            a, b = rng.sample(range(n_qubits), 2)
            gates.append({"gate": kind, "control": a, "target": b})
        elif kind.startswith("r"):
            gates.append({"gate": kind, "target": rng.randrange(n_qubits), "rotation": rng.uniform(-3, 3)})
        else:
            gates.append({"gate": kind, "target": rng.randrange(n_qubits)})
    return {"qubits": n_qubits, "circuit": gates}


def ionq_rows(n_gates=sizes([10_000], smallest=1_000)[0]):
    circuit = ionq_gates(n_gates)
    compiler = IonQNativeGateCompiler()
    rows = []
    for name, fn in (("compile_circuit", compiler.compile_circuit),
                     ("compile_circuit_v4_1", compiler.compile_circuit_v4_1)):
        seconds, out = best_of(lambda: fn(circuit))
        rows.append({"operation": name, "gates": n_gates, "seconds": seconds, "gates_per_s": n_gates / seconds,
                     "native_gates": len(out["circuit"])})
    return rows


def main():
    import logging
    logging.disable(logging.WARNING)
    cases = sizes([
        ("linear", create_topology("linear", 20), 20, 1_000, None),
        ("linear", create_topology("linear", 64), 64, 10_000, None),
        ("grid 4x5", create_topology("grid", rows=4, cols=5), 20, 1_000, None),
        ("grid 8x8", create_topology("grid", rows=8, cols=8), 64, 10_000, None),
        ("ibm_brooklyn (65)", IBM_BROOKLYN, 20, 1_000, 5),
        ("ibm_brooklyn (65)", IBM_BROOKLYN, 64, 10_000, 5),
    ])
    routing = []
    for label, topology, n, g, active in cases:
        row = routing_row(label, topology, n, g, active)
        print(row, flush=True)
        agree(row["route_swaps_check"] == row["korvid_swaps"],
              f"{label}: routing alone and the whole compile insert the same SWAPs")
        routing.append(row)
    ionq = ionq_rows()
    results = results_dir()
    (results / "compiler.json").write_text(json.dumps({"routing": routing, "ionq": ionq}, indent=2))
    lines = table_header("topology", "qubits", "CNOTs", "korvid compile (s)", "korvid routing only (s)",
                         "korvid SWAPs", "qiskit transpile basic (s)", "qiskit SWAPs")
    for r in routing:
        lines.append(table_row(r["topology"], r["qubits"], r["gates"], f"{r['korvid_compile_s']:.3f}",
                               f"{r['korvid_route_s']:.3f}", r["korvid_swaps"],
                               f"{r['qiskit_transpile_s']:.3f}", r["qiskit_swaps"]))
    lines += ["", *table_header("IonQNativeGateCompiler", "input gates", "time (s)", "gates/s", "native gates out")]
    for r in ionq:
        lines.append(table_row(r["operation"], r["gates"], f"{r['seconds']:.4f}", f"{r['gates_per_s']:,.0f}",
                               r["native_gates"]))
    (results / "compiler.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
