"""Topology-aware compilation: placement, SWAP routing, decomposition, optimisation and depth."""

import logging
import math
import random
from types import SimpleNamespace

import cirq
import numpy as np
import pytest

from korvid.compiler.morrowan import CircuitCompiler, CompilationResult, compile_circuit
from korvid.compiler.topology import IBM_BROOKLYN, DeviceTopology, create_topology
from korvid.core import Gate, GateType, UnifiedCircuit
from support.helpers import circuit, outcome

CIRQ = {"H": cirq.H, "X": cirq.X, "CNOT": cirq.CNOT, "CZ": cirq.CZ, "SWAP": cirq.SWAP, "CCX": cirq.CCX}


def cnots(n, *pairs):
    return circuit(n, *[("CNOT", pair, None) for pair in pairs])


def routed_pairs(routed):
    return [(g.gate_type, g.targets) for g in routed.gates]


def to_cirq(gate, qubits):
    kind = gate.gate_type.value
    gate_op = cirq.rz(gate.parameters["angle"]) if kind == "RZ" else CIRQ[kind]
    return gate_op.on(*(qubits[t] for t in gate.targets))


def assert_routing_preserves_the_circuit(source, routed, initial, final, width, seed=0):
    """Routed circuit on the device == source circuit run where the final mapping leaves each qubit."""
    rng = np.random.default_rng(seed)
    phys = cirq.LineQubit.range(width)
    angles = rng.uniform(0, np.pi, size=(source.n_qubits, 2))

    def prepared(mapping):
        return [op for q in range(source.n_qubits)
                for op in (cirq.rx(angles[q, 0]).on(phys[mapping[q]]), cirq.ry(angles[q, 1]).on(phys[mapping[q]]))]

    got = cirq.Circuit(prepared(initial) + [to_cirq(g, phys) for g in routed.gates])
    placed = [phys[final[q]] for q in range(source.n_qubits)]
    want = cirq.Circuit(prepared(final) + [to_cirq(g, placed) for g in source.gates])
    sim = cirq.Simulator()
    a = sim.simulate(got, qubit_order=phys).final_state_vector
    b = sim.simulate(want, qubit_order=phys).final_state_vector
    assert abs(abs(np.vdot(a, b)) - 1) < 1e-6


def assert_mapping_consistent(mapping, width, n_logical):
    assert sorted(mapping) == list(range(n_logical))
    assert len(set(mapping.values())) == n_logical
    assert all(0 <= p < width for p in mapping.values())


def test_linear_example(caplog):
    compiler = CircuitCompiler(create_topology("linear", 3), optimization_level=0)
    source = cnots(3, (0, 1), (1, 2), (1, 2))
    placement = compiler._initial_placement(source)
    assert placement == {1: 0, 2: 1, 0: 2} and list(placement) == [1, 2, 0]
    routed, final, swaps = compiler._route_circuit(source, placement)
    assert routed_pairs(routed) == [(GateType.SWAP, [2, 1]), (GateType.CNOT, [1, 0]), (GateType.SWAP, [0, 1]),
                                    (GateType.CNOT, [1, 2]), (GateType.CNOT, [1, 2])]
    assert (final, swaps) == ({1: 1, 2: 2, 0: 0}, 2)
    assert placement == {1: 0, 2: 1, 0: 2}
    with caplog.at_level(logging.DEBUG, logger="korvid.compiler.morrowan"):
        result = compiler.compile(source)
    assert [r.getMessage() for r in caplog.records if r.name == "korvid.compiler.morrowan"] == [
        "Compiling circuit with 3 gates", "Initial placement: {1: 0, 2: 1, 0: 2}", "Routing added 2 SWAP gates"]
    assert (result.swap_count, result.original_depth, result.gate_count_original) == (2, 3, 3)
    assert result.gate_count_compiled == len(result.compiled_circuit.gates) == 9
    assert result.initial_mapping == placement and result.final_mapping == final
    assert result.metadata == {"topology": "linear_3", "optimization_level": 0}


TOPOLOGIES = [
    ("linear", create_topology("linear", 7)),
    ("ring", create_topology("ring", 6)),
    ("grid", create_topology("grid", rows=2, cols=4)),
    ("sparse", DeviceTopology(6, [(3, 4), (4, 5), (5, 1), (1, 2), (2, 0)])),
]


@pytest.mark.parametrize("name, topology", TOPOLOGIES, ids=[t[0] for t in TOPOLOGIES])
@pytest.mark.parametrize("seed", range(3))
def test_narrow_circuits_route_onto_coupled_qubits(name, topology, seed):
    rng = random.Random(seed)
    n_logical = 4
    gates = []
    for _ in range(25):
        kind = rng.choice(["CNOT", "CNOT", "CZ", "SWAP", "H", "RZ"])
        if kind in ("H", "RZ"):
            gates.append((kind, [rng.randrange(n_logical)], {"angle": rng.uniform(-3, 3)} if kind == "RZ" else None))
        else:
            gates.append((kind, rng.sample(range(n_logical), 2), None))
    source = circuit(n_logical, *gates)
    compiler = CircuitCompiler(topology)
    initial = compiler._initial_placement(source)
    assert_mapping_consistent(initial, topology.n_qubits, n_logical)
    routed, final, swaps = compiler._route_circuit(source, initial)
    assert_mapping_consistent(final, topology.n_qubits, n_logical)
    for gate in routed.gates:
        if len(gate.targets) == 2:
            assert topology.is_connected(*gate.targets), gate
    assert swaps == sum(g.gate_type == GateType.SWAP for g in routed.gates) - sum(k == "SWAP" for k, _, _ in gates)
    assert_routing_preserves_the_circuit(source, routed, initial, final, topology.n_qubits, seed)


def test_swap_with_an_empty_qubit_moves_the_occupied_one():
    # two logical qubits on a line of five: the walk passes through empty qubits
    compiler = CircuitCompiler(create_topology("linear", 5))
    source = cnots(3, (1, 2), (0, 2))
    routed, final, swaps = compiler._route_circuit(source, {0: 0, 1: 1, 2: 4})
    assert routed_pairs(routed) == [
        (GateType.SWAP, [1, 2]), (GateType.SWAP, [2, 3]), (GateType.CNOT, [3, 4]),
        (GateType.SWAP, [0, 1]), (GateType.SWAP, [1, 2]), (GateType.SWAP, [2, 3]), (GateType.CNOT, [3, 4])]
    assert final == {0: 3, 1: 2, 2: 4} and swaps == 5
    assert_routing_preserves_the_circuit(source, routed, {0: 0, 1: 1, 2: 4}, final, 5)


@pytest.mark.parametrize(
    "topology",
    [DeviceTopology(3, [(1, 2)]), DeviceTopology(3, [(0, 0), (1, 2)]), DeviceTopology(4, [(0, 0), (0, 3)])],
    ids=["no-neighbour", "self-loop-only", "self-loop-first"],
)
def test_placement_never_shares_a_physical_qubit(topology):
    compiler = CircuitCompiler(topology)
    placement = compiler._initial_placement(cnots(3, (0, 1)))
    assert placement[0] == 0
    assert_mapping_consistent(placement, topology.n_qubits, 3)


def test_placement_follows_the_most_frequent_pair():
    compiler = CircuitCompiler(create_topology("ring", 5))
    assert compiler._initial_placement(cnots(4, (2, 3), (1, 0), (0, 1), (3, 2))) == {2: 0, 3: 1, 0: 2, 1: 3}
    assert compiler._initial_placement(cnots(3, (2, 0))) == {0: 0, 2: 1, 1: 2}
    three = circuit(3, ("CCX", [0, 1, 2], None))
    assert compiler._initial_placement(three) == {0: 0, 1: 1, 2: 2}
    assert compiler._find_connected_qubit(0, {1, 4}) == 0
    assert compiler._find_connected_qubit(0, {0, 1, 4}) == 2
    assert compiler._find_connected_qubit(0, {0, 1, 2, 3, 4}) == 1


def test_three_qubit_gates_are_not_routed():
    compiler = CircuitCompiler(create_topology("linear", 4), optimization_level=0)
    source = circuit(4, ("CCX", [0, 3, 1], None))
    routed, final, swaps = compiler._route_circuit(source, {0: 0, 1: 1, 2: 2, 3: 3})
    assert routed_pairs(routed) == [(GateType.CCX, [0, 3, 1])] and swaps == 0
    result = compiler.compile(source)
    assert result.swap_count == 0
    assert [g.targets for g in result.compiled_circuit.gates if g.gate_type == GateType.CNOT][0] == [3, 1]


def test_empty_circuit_and_exact_width():
    result = CircuitCompiler(create_topology("linear", 4)).compile(UnifiedCircuit(n_qubits=3))
    assert result.initial_mapping == result.final_mapping == {0: 0, 1: 1, 2: 2}
    assert (result.swap_count, result.original_depth, result.compiled_depth) == (0, 0, 0)
    assert (result.gate_count_original, result.gate_count_compiled) == (0, 0)
    assert result.compiled_circuit.n_qubits == 4
    full = CircuitCompiler(create_topology("linear", 3)).compile(cnots(3, (0, 2)))
    assert full.compiled_circuit.n_qubits == 3


def test_too_wide_circuit_fails_before_logging(caplog):
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(ValueError, match=r"^Circuit has 4 qubits but device only has 3$"):
            CircuitCompiler(create_topology("linear", 3)).compile(UnifiedCircuit(n_qubits=4))
    assert not caplog.records


def test_optimisation_levels():
    source = circuit(2, ("X", [0], None), ("X", [0], None), ("CNOT", [0, 1], None))
    topology = create_topology("linear", 2)
    results = {level: CircuitCompiler(topology, optimization_level=level).compile(source) for level in (-1, 0, 1, 2, 3)}
    assert results[0].gate_count_compiled == results[-1].gate_count_compiled == 3
    compiled = [[(g.gate_type, g.targets, g.parameters) for g in results[level].compiled_circuit.gates]
                for level in (1, 2, 3)]
    assert compiled[0] == compiled[1] == compiled[2]
    assert results[2].gate_count_compiled < 3
    assert results[3].metadata == {"topology": "linear_2", "optimization_level": 3}


def test_compile_circuit_defaults_to_all_to_all():
    result = compile_circuit(cnots(4, (0, 3), (1, 2), (3, 1)))
    assert result.swap_count == 0
    assert result.metadata == {"topology": "all_to_all_4", "optimization_level": 2}
    assert result.initial_mapping == {0: 0, 3: 1, 1: 2, 2: 3}
    given = create_topology("linear", 4)
    assert compile_circuit(cnots(4, (0, 3)), given, topology_type="nonsense").metadata["topology"] == "linear_4"
    assert isinstance(result, CompilationResult)


@pytest.mark.parametrize(
    "topology_type, message",
    [("grid", "grid topology requires rows and cols"), ("custom", "custom topology requires n_qubits and edges"),
     ("star", "Unknown topology type: star")],
)
def test_compile_circuit_topology_errors(topology_type, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        compile_circuit(cnots(2, (0, 1)), topology_type=topology_type)


def test_disconnected_device():
    compiler = CircuitCompiler(IBM_BROOKLYN)
    with pytest.raises(ValueError, match=r"^No path between qubits \d+ and \d+$"):
        compiler.compile(cnots(12, (0, 1), (0, 11)))


def test_depth_counts_targets_only():
    compiler = CircuitCompiler(create_topology("linear", 3))
    c = UnifiedCircuit(n_qubits=3)
    c.gates.append(Gate(GateType.CNOT, targets=[0, 1], controls=[0]))
    c.gates.append(Gate(GateType.H, targets=[2]))
    c.gates.append(Gate(GateType.X, targets=[2]))
    assert compiler._calculate_depth(c) == 2
    c.gates.append(Gate(GateType.CZ, targets=[1, 2]))
    assert compiler._calculate_depth(c) == 3


def test_routed_gates_share_parameters_and_drop_controls():
    params = {"angle": 0.25}
    c = UnifiedCircuit(n_qubits=2)
    c.gates.append(Gate(GateType.RZ, targets=[1], controls=[0], parameters=params, name="r"))
    compiler = CircuitCompiler(create_topology("linear", 2), native_gates={GateType.RZ}, optimization_level=0)
    routed, _, _ = compiler._route_circuit(c, {0: 0, 1: 1})
    gate = routed.gates[0]
    assert gate.parameters is params and gate.name == "r" and gate.controls is None
    assert gate is not c.gates[0]
    assert compiler.compile(c).compiled_circuit.gates[0].parameters is params


def test_argument_errors():
    topology = create_topology("linear", 2)
    with pytest.raises(TypeError, match="native_gates"):
        CircuitCompiler(topology, native_gates=[GateType.RX])
    with pytest.raises(TypeError, match="optimization_level"):
        CircuitCompiler(topology, optimization_level="2")
    with pytest.raises(TypeError, match="topology_type"):
        compile_circuit(cnots(2, (0, 1)), topology_type=None)
    with pytest.raises(TypeError, match="initial_mapping"):
        CircuitCompiler(topology)._route_circuit(cnots(2, (0, 1)), [(0, 0)])
    bad = UnifiedCircuit(n_qubits=2)
    bad.gates.append(Gate(GateType.H, targets=[5]))
    with pytest.raises(KeyError):
        CircuitCompiler(topology).compile(bad)


def test_cycle_collector_state_is_restored():
    import gc

    source = cnots(3, (0, 2), (1, 2))
    compiler = CircuitCompiler(create_topology("linear", 3))
    assert gc.isenabled()
    compiler.compile(source)
    assert gc.isenabled()
    gc.disable()
    try:
        compiler.compile(source)
        assert not gc.isenabled()
    finally:
        gc.enable()


# ---------------------------------------------------------------- numbers of any size


@pytest.mark.parametrize("qubit", [2**63 - 1, 2**63, 2**64, -2**63, -2**63 - 1])
def test_a_qubit_with_no_free_place_is_followed_by_the_next_label(qubit):
    # its only neighbour and the only device qubit are taken: the answer is qubit + 1
    compiler = CircuitCompiler(DeviceTopology(1, [(qubit, 0)]))
    assert compiler._find_connected_qubit(qubit, {0}) == qubit + 1


def device(n_qubits):
    topology = create_topology("linear", 3)
    topology.n_qubits = n_qubits
    return CircuitCompiler(topology)


@pytest.mark.parametrize("n_qubits, found", [(2**64, 3), (2**63, 3), (-2**64, 1), (-1, 1)])
def test_device_sizes_of_any_magnitude_count_as_python_ints(n_qubits, found):
    assert device(n_qubits)._find_connected_qubit(0, {0, 1, 2}) == found


@pytest.mark.parametrize(
    "n_logical, n_physical, expected",
    [
        (2**64, 3, (ValueError, "Circuit has 18446744073709551616 qubits but device only has 3")),
        (2**63, -1, (ValueError, "Circuit has 9223372036854775808 qubits but device only has -1")),
        (-2**64, 3, {}),
        (2, 2**64, {0: 0, 1: 1}),
    ],
)
def test_placement_counts_of_any_magnitude(n_logical, n_physical, expected):
    circuit = SimpleNamespace(n_qubits=n_logical, gates=[])
    assert outcome(lambda: device(n_physical)._initial_placement(circuit)) == expected


def python_depth(n_qubits, gates):
    """The depth arithmetic on a Python list of per-qubit times."""
    times = [0] * n_qubits
    for targets in gates:
        start = max(times[q] for q in targets)
        for q in targets:
            times[q] = start + 1
    return max(times)


@pytest.mark.parametrize(
    "n_qubits, gates",
    [(2**64, [[0]]), (2**63, [[0]]), (-2**64, [[0]]), (2**62, [[0]]), (2**61, [[0]]), (3, [[2**64]]),
     (3, [[2**63 - 1]]), (3, [[0, 3]]), (-3, [[0]]), (3, [[0, 1], [1, 2]])],
)
def test_depth_sizes_and_indices_as_a_python_list_takes_them(n_qubits, gates):
    circuit = SimpleNamespace(n_qubits=n_qubits, gates=[SimpleNamespace(targets=t) for t in gates])
    depth = device(3)._calculate_depth
    assert outcome(lambda: depth(circuit)) == outcome(lambda: python_depth(n_qubits, gates))
