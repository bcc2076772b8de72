import asyncio

import numpy as np
import pytest

from korvid.backends.brisgane import ExecutionResult, GateType, QuantumCircuit
from korvid.ml.verrimont import QuantumLayer
from support.interface_backends import FixedCountsBackend


def layer(n=3, depth=2, counts=None):
    return QuantumLayer(n_qubits=n, depth=depth, backend=FixedCountsBackend(counts or {"000": 1}, total_shots=1))


def test_parameters_are_drawn_from_numpys_generator():
    np.random.seed(5)
    first = layer().parameters
    np.random.seed(5)
    assert np.array_equal(first, layer().parameters)
    assert first.shape == (6,) and first.dtype == np.float64 and np.all(np.abs(first) <= np.pi)
    assert layer()._frozen_params == set() and layer().n_parameters == 6


def test_circuit_encodes_the_input_then_rotates_and_entangles():
    q = layer(n=2, depth=2)
    q.parameters = np.array([0.1, 0.2, 0.3, 0.4])
    circuit = q.build_circuit(np.array([1.5, -0.5, 9.0]))
    assert isinstance(circuit, QuantumCircuit) and circuit.n_qubits == 2
    got = [(g.gate_type, g.qubits, (g.parameters or {}).get("angle")) for g in circuit.gates]
    assert got == [
        (GateType.RY, [0], 1.5), (GateType.RY, [1], -0.5),
        (GateType.RY, [0], 0.1), (GateType.RY, [1], 0.2), (GateType.CNOT, [0, 1], None),
        (GateType.RY, [0], 0.3), (GateType.RY, [1], 0.4), (GateType.CNOT, [0, 1], None),
        (GateType.MEASURE, [0], None), (GateType.MEASURE, [1], None)]
    assert len(q.build_circuit().gates) == 8


def test_output_is_the_z_expectation_of_each_qubit():
    q = layer(n=2)
    result = ExecutionResult({"00": 600, "01": 300, "11": 100}, {}, 1000)
    np.testing.assert_allclose(q._process_measurements(result), [0.8, 0.2])
    with pytest.raises(ValueError, match="no shots"):
        q._process_measurements(ExecutionResult({}, {}, 0))


def test_forward_runs_the_circuit_with_the_shots_given():
    q = layer(n=2, counts={"10": 1})
    out = asyncio.run(q.forward(np.zeros(2), 64))
    np.testing.assert_allclose(out, [-1.0, 1.0])
    assert q.backend.calls[-1][1] == 64


def test_updates_keep_frozen_positions_and_states_round_trip():
    q = layer(n=2, depth=1)
    q.parameters = np.array([1.0, 2.0])
    q._frozen_params = {0}
    q.update_parameters(np.array([5.0, 6.0]))
    np.testing.assert_array_equal(q.parameters, [1.0, 6.0])
    state = q.save_state()
    assert state == {"n_qubits": 2, "depth": 1, "parameters": [1.0, 6.0], "frozen_params": [0]}
    q.update_parameters([7.0, 8.0])
    q.load_state(state)
    np.testing.assert_array_equal(q.parameters, [1.0, 6.0])
    for bad in ([1.0], [1.0, 2.0, 3.0]):
        with pytest.raises(ValueError, match=f"Expected 2 parameters, got {len(bad)}"):
            q.update_parameters(bad)
        with pytest.raises(ValueError, match="Expected 2 parameters"):
            q.load_state({"parameters": bad})
    np.testing.assert_array_equal(q.parameters, [1.0, 6.0])
