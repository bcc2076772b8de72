import asyncio
import math

import numpy as np
import pytest

from korvid.backends import brisgane as b
from korvid.backends.brisgane import (
    BackendCapabilities,
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
)


def gate(kind, qubits, params=None):
    return QuantumGate(kind, qubits, params)


# ---------------------------------------------------------------- enumerations and records


def test_enumerations_are_plain_and_ordered():
    assert [m.value for m in BackendType] == ["simulator", "noisy_simulator", "qpu", "mock"]
    assert [m.name for m in GateType][:3] == ["HADAMARD", "PAULI_X", "PAULI_Y"]
    assert len(GateType) == 15 and list(GateType)[-1] is GateType.MEASURE
    assert BackendType("qpu") is BackendType.QPU
    assert GateType("h") is GateType.HADAMARD
    assert GateType.HADAMARD != "h" and BackendType.QPU != "qpu"
    assert {GateType.CNOT: 1}[GateType.CNOT] == 1
    with pytest.raises(ValueError):
        GateType("H")


def test_records_get_fresh_containers_and_keep_callers_objects():
    a, b2 = QuantumCircuit(n_qubits=2), QuantumCircuit(n_qubits=2)
    assert a.gates == [] and a.metadata == {}
    assert a.gates is not b2.gates and a.metadata is not b2.metadata
    r1, r2 = ExecutionResult({}, {}, 0), ExecutionResult({}, {}, 0)
    assert r1.metadata is not r2.metadata
    counts = {"0": 1}
    assert ExecutionResult(counts, {}, 1).counts is counts
    assert a == b2
    with pytest.raises(TypeError):
        QuantumCircuit(n_qubits=2, depth=3)
    with pytest.raises(TypeError):
        ExecutionResult({}, {})


def test_result_and_capabilities_default_text_form():
    r = ExecutionResult({"0": 1}, {"0": 1.0}, 1)
    assert repr(r) == "ExecutionResult(counts={'0': 1}, probabilities={'0': 1.0}, total_shots=1, metadata={})"
    caps = BackendCapabilities(max_qubits=20, supported_gates=[GateType.HADAMARD, GateType.CNOT],
                               backend_type=BackendType.SIMULATOR)
    assert (caps.supports_mid_circuit_measurement, caps.supports_reset, caps.max_shots) == (False, False, 10000)
    assert caps.native_gate_set is None and caps.connectivity is None
    assert caps.supports_gate(GateType.CNOT) and not caps.supports_gate(GateType.SWAP)
    assert repr(caps).startswith("BackendCapabilities(max_qubits=20, supported_gates=[")
    empty = BackendCapabilities(4, [], BackendType.MOCK, native_gate_set=[GateType.SWAP])
    assert not any(empty.supports_gate(g) for g in GateType)


# ---------------------------------------------------------------- QuantumCircuit


@pytest.mark.parametrize("qubits", [[0, 1], [], [-1]])
def test_add_gate_accepts_indices_below_the_count(qubits):
    c = QuantumCircuit(2)
    g = gate(GateType.CNOT, qubits)
    c.add_gate(g)
    assert c.gates[-1] is g


@pytest.mark.parametrize("qubits, reported", [([2], 2), ([1, 5, 0], 5)])
def test_add_gate_refuses_out_of_range_and_keeps_circuit(qubits, reported):
    c = QuantumCircuit(2, [gate(GateType.HADAMARD, [0])])
    with pytest.raises(ValueError, match=rf"^Gate acts on qubit {reported} but circuit has only 2 qubits$"):
        c.add_gate(gate(GateType.HADAMARD, qubits))
    assert len(c.gates) == 1


def test_add_gate_with_non_numeric_index_fails_in_comparison():
    with pytest.raises(TypeError):
        QuantumCircuit(2).add_gate(gate(GateType.HADAMARD, ["a"]))


def test_depth_counts_gates_and_gate_count_keeps_first_occurrence_order():
    c = QuantumCircuit(2)
    for g in (gate(GateType.HADAMARD, [0]), gate(GateType.CNOT, [0, 1]), gate(GateType.HADAMARD, [1])):
        c.add_gate(g)
    assert c.depth() == 3
    counts = c.gate_count()
    assert counts == {GateType.HADAMARD: 2, GateType.CNOT: 1}
    assert list(counts) == [GateType.HADAMARD, GateType.CNOT]
    assert repr(c) == "QuantumCircuit(n_qubits=2, depth=3, gates=3)"
    same_qubit = QuantumCircuit(1, [gate(GateType.PAULI_X, [0]) for _ in range(5)])
    assert same_qubit.depth() == 5
    assert QuantumCircuit(1).gate_count() == {}


def test_circuit_text_form_uses_overridden_depth():
    class Layered(QuantumCircuit):
        def depth(self):
            return 42

    assert repr(Layered(3, [gate(GateType.HADAMARD, [0])])) == "QuantumCircuit(n_qubits=3, depth=42, gates=1)"


def test_gate_held_by_reference():
    c = QuantumCircuit(3)
    g = gate(GateType.HADAMARD, [0])
    c.add_gate(g)
    g.qubits.append(2)
    assert c.gates[0].qubits == [0, 2]


@pytest.mark.parametrize("g, text", [
    (gate(GateType.HADAMARD, [0]), "h(0)"),
    (gate(GateType.CNOT, [0, 1]), "cnot(0,1)"),
    (gate(GateType.RX, [2], {"angle": 0.5}), "rx(2, params={'angle': 0.5})"),
    (gate(GateType.RY, [1], {}), "ry(1)"),
    (QuantumGate(GateType.MEASURE, [3], label="m"), "measure(3)"),
])
def test_gate_text_form(g, text):
    assert repr(g) == text


# ---------------------------------------------------------------- ExecutionResult.most_common


@pytest.mark.parametrize("counts, n, expected", [
    ({"00": 480, "11": 480, "01": 40}, 2, [("00", 480), ("11", 480)]),
    ({"11": 480, "00": 480}, 1, [("11", 480)]),
    ({"a": 1, "b": 3, "c": 2}, 5, [("b", 3), ("c", 2), ("a", 1)]),
    ({"a": 1, "b": 3, "c": 2}, 0, []),
    ({"a": 1, "b": 3, "c": 2}, 2.9, [("b", 3), ("c", 2)]),
    ({"a": 1, "b": 3, "c": 2}, -1, [("b", 3), ("c", 2)]),
])
def test_most_common(counts, n, expected):
    assert ExecutionResult(counts, {}, 0).most_common(n) == expected


def test_most_common_default_and_bad_n():
    r = ExecutionResult({"a": 1, "b": 3, "c": 2}, {}, 6)
    assert len(r.most_common()) == 3
    with pytest.raises(TypeError, match=r"Argument 'n' has incorrect type \(expected int, got str\)"):
        r.most_common("2")


# ---------------------------------------------------------------- QuantumBackend


class FullBackend(QuantumBackend):
    def __init__(self, max_qubits=4, gates=(GateType.HADAMARD, GateType.CNOT)):
        self.caps = BackendCapabilities(max_qubits, list(gates), BackendType.SIMULATOR)
        self.closed = False

    async def initialize(self):
        return await super().initialize()

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        return await super().execute_circuit(circuit, shots, **kwargs)

    def get_capabilities(self):
        return self.caps

    def get_backend_info(self):
        return {"name": "full"}

    async def close(self):
        self.closed = True

    def is_available(self):
        return True


def test_abstract_backend_refuses_incomplete_classes():
    with pytest.raises(TypeError):
        QuantumBackend()

    class MissingOne(QuantumBackend):
        async def initialize(self): ...
        async def execute_circuit(self, circuit, shots=1000, **kwargs): ...
        def get_capabilities(self): ...
        def get_backend_info(self): ...
        async def close(self): ...

    with pytest.raises(TypeError, match="is_available"):
        MissingOne()
    assert isinstance(FullBackend(), QuantumBackend)


def test_coroutine_operations_are_real_coroutines():
    for name in ("initialize", "execute_circuit", "close", "validate_circuit"):
        assert asyncio.iscoroutinefunction(getattr(QuantumBackend, name)), name
    assert not asyncio.iscoroutinefunction(QuantumBackend.get_capabilities)
    assert QuantumBackend.__abstractmethods__ == {
        "initialize", "execute_circuit", "get_capabilities", "get_backend_info", "close", "is_available"}


@pytest.mark.parametrize("n_qubits, gates, valid", [
    (4, [gate(GateType.HADAMARD, [0]), gate(GateType.CNOT, [0, 1])], True),
    (5, [], False),
    (2, [gate(GateType.HADAMARD, [0]), gate(GateType.SWAP, [0, 1])], False),
    (2, [gate(GateType.SWAP, [0, 1]), gate(GateType.HADAMARD, [0])], False),
    (3, [], True),
])
def test_validate_circuit(n_qubits, gates, valid):
    assert asyncio.run(FullBackend().validate_circuit(QuantumCircuit(n_qubits, gates))) is valid


def test_validate_circuit_without_capabilities_fails_when_awaited():
    class NoCaps(FullBackend):
        def get_capabilities(self):
            return super(FullBackend, self).get_capabilities()

    coro = NoCaps().validate_circuit(QuantumCircuit(1))
    with pytest.raises(AttributeError):
        asyncio.run(coro)


def test_optional_operations_defaults():
    backend, c = FullBackend(), QuantumCircuit(2)
    assert backend.optimize_circuit(c) is c
    assert backend.estimate_cost(c, 1000) == 0.0 and backend.estimate_cost(c, 2.0) == 0.0
    with pytest.raises(TypeError, match=r"^Argument 'shots' must be a whole number, got 2.5$"):
        backend.estimate_cost(c, 2.5)
    with pytest.raises(TypeError):
        backend.estimate_cost(c)
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        backend.estimate_cost(c, "many")


def test_base_execute_converts_shots_at_call_time_and_ignores_keywords():
    backend, c = FullBackend(), QuantumCircuit(1)
    assert asyncio.run(QuantumBackend.execute_circuit(backend, c, 7.0, option=True)) is None
    assert asyncio.run(backend.execute_circuit(c, shots=True, extra="x")) is None
    # the refusals come from the call itself, before any coroutine exists
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        QuantumBackend.execute_circuit(backend, c, "lots")
    with pytest.raises(TypeError, match=r"^Argument 'shots' must be a whole number, got 7.9$"):
        QuantumBackend.execute_circuit(backend, c, 7.9)
    with pytest.raises(TypeError):
        QuantumBackend.execute_circuit(backend, c, 10, shots=10)


def test_close_without_await_runs_nothing():
    backend = FullBackend()
    coro = backend.close()
    assert asyncio.iscoroutine(coro) and not backend.closed
    coro.close()
    asyncio.run(backend.close())
    assert backend.closed


# ---------------------------------------------------------------- CircuitBuilder


def kinds(circuit):
    return [(g.gate_type, g.qubits) for g in circuit.gates]


def test_builder_chains_and_hands_out_its_circuit():
    builder = CircuitBuilder(3)
    assert builder.h(0) is builder and builder.cnot(0, 1) is builder
    circuit = builder.build()
    assert circuit is builder.circuit and builder.build() is circuit
    builder.x(1).y(2).z(0).cz(1, 2).swap(0, 2)
    assert kinds(circuit) == [(GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]), (GateType.PAULI_X, [1]),
                              (GateType.PAULI_Y, [2]), (GateType.PAULI_Z, [0]), (GateType.CZ, [1, 2]),
                              (GateType.SWAP, [0, 2])]
    assert all(g.parameters is None and g.label is None for g in circuit.gates)


@pytest.mark.parametrize("op, kind", [("rx", GateType.RX), ("ry", GateType.RY), ("rz", GateType.RZ)])
def test_rotations_store_a_float_angle(op, kind):
    g = getattr(CircuitBuilder(1), op)(0, 1).build().gates[0]
    assert g.gate_type is kind and g.parameters == {"angle": 1.0} and type(g.parameters["angle"]) is float
    assert type(CircuitBuilder(1).rx(0, np.float32(0.5)).build().gates[0].parameters["angle"]) is float


def test_builder_converts_and_checks_qubits():
    assert CircuitBuilder(2).h(1.9).build().gates[0].qubits == [1]
    assert CircuitBuilder(2.7).circuit.n_qubits == 2
    assert CircuitBuilder(2).h(-1).build().gates[0].qubits == [-1]
    with pytest.raises(TypeError, match=r"Argument 'qubit' has incorrect type \(expected int, got str\)"):
        CircuitBuilder(2).h("0")
    with pytest.raises(TypeError, match="Argument 'angle'"):
        CircuitBuilder(2).rx(0, "half")
    with pytest.raises(ValueError, match="Gate acts on qubit 2 but circuit has only 2 qubits"):
        CircuitBuilder(2).h(2)


def test_measurements():
    assert CircuitBuilder(2).measure().build().gates == []
    assert kinds(CircuitBuilder(3).measure(2, 0, 2).build()) == [(GateType.MEASURE, [q]) for q in (2, 0, 2)]
    assert CircuitBuilder(0).measure_all().build().gates == []
    assert kinds(CircuitBuilder(2).measure_all().build()) == [(GateType.MEASURE, [0]), (GateType.MEASURE, [1])]
    partial = CircuitBuilder(2)
    with pytest.raises(ValueError):
        partial.measure(0, 5, 1)
    assert kinds(partial.circuit) == [(GateType.MEASURE, [0])]
    with pytest.raises(TypeError):
        CircuitBuilder(2).measure("a")


# ---------------------------------------------------------------- standard circuits


def angles(circuit):
    return [(g.gate_type, g.qubits, (g.parameters or {}).get("angle")) for g in circuit.gates]


def test_amplitude_encoding_of_uniform_and_small_vectors():
    c = b.amplitude_encode_to_circuit(np.array([1, 1, 1, 1]))
    assert c.n_qubits == 2
    third = math.pi / 3
    assert [(k, q) for k, q, _ in angles(c)] == [(GateType.RY, [0]), (GateType.RY, [1]), (GateType.CNOT, [0, 1])]
    assert angles(c)[0][2] == pytest.approx(third) and angles(c)[1][2] == pytest.approx(third)

    c = b.amplitude_encode_to_circuit(np.array([3.0, 4.0]))
    assert c.n_qubits == 1 and len(c.gates) == 1
    assert c.gates[0].parameters["angle"] == pytest.approx(1.2870022, abs=1e-7)

    c = b.amplitude_encode_to_circuit(np.array([1, 0, 0, 0]))
    assert [(k, q) for k, q, _ in angles(c)] == [(GateType.RY, [0]), (GateType.CNOT, [0, 1])]
    assert c.gates[0].parameters["angle"] == pytest.approx(math.pi)


@pytest.mark.parametrize("length, n_qubits", [(1, 0), (2, 1), (3, 2), (5, 3), (8, 3), (9, 4)])
def test_amplitude_encoding_qubit_count(length, n_qubits):
    c = b.amplitude_encode_to_circuit(np.ones(length))
    assert c.n_qubits == n_qubits
    assert sum(g.gate_type is GateType.RY for g in c.gates) == min(length, n_qubits)


def test_amplitude_encoding_threshold_and_failures():
    at = b.amplitude_encode_to_circuit(np.array([1e-10, 1.0]))
    above = b.amplitude_encode_to_circuit(np.array([2e-10, 1.0]))
    assert at.gates == [] and len(above.gates) == 1
    with pytest.raises(OverflowError), pytest.warns(RuntimeWarning):
        b.amplitude_encode_to_circuit(np.array([]))
    with pytest.warns(RuntimeWarning):
        zero = b.amplitude_encode_to_circuit(np.zeros(4))
    assert kinds(zero) == [(GateType.CNOT, [0, 1])]
    with pytest.raises(ValueError):
        b.amplitude_encode_to_circuit(np.ones((4, 2)))


def test_bell_and_ghz_circuits():
    bell = b.create_bell_state_circuit()
    assert bell.n_qubits == 2
    assert kinds(bell) == [(GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]),
                           (GateType.MEASURE, [0]), (GateType.MEASURE, [1])]
    assert kinds(b.create_ghz_state_circuit(3)) == [
        (GateType.HADAMARD, [0]), (GateType.CNOT, [0, 1]), (GateType.CNOT, [1, 2]),
        (GateType.MEASURE, [0]), (GateType.MEASURE, [1]), (GateType.MEASURE, [2])]
    assert kinds(b.create_ghz_state_circuit(1)) == [(GateType.HADAMARD, [0]), (GateType.MEASURE, [0])]
    with pytest.raises(ValueError):
        b.create_ghz_state_circuit(0)
