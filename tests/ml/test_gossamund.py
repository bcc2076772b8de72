import asyncio
import dataclasses
import math

import cirq
import numpy as np
import pytest

from korvid.backends.brisgane import CircuitBuilder, ExecutionResult, GateType, QuantumCircuit, QuantumGate
from korvid.ml.gossamund import HardwareEfficientLayerConfig, HardwareEfficientQuantumLayer as Layer
from support import circuit_reference
from support.helpers import circuit
from support.interface_backends import FixedCountsBackend, hold, to_cirq

LOGGER = "korvid.ml.gossamund"
RY, RZ, CNOT, H, M = GateType.RY, GateType.RZ, GateType.CNOT, GateType.HADAMARD, GateType.MEASURE


def layer(n=2, depth=1, connectivity=None, cls=Layer, **kwargs):
    return cls(n, depth, FixedCountsBackend(connectivity=connectivity), **kwargs)


def gates(circuit):
    return [(g.gate_type, g.qubits, g.parameters) for g in circuit.gates]


def cnots(circuit):
    return [tuple(g.qubits) for g in circuit.gates if g.gate_type is CNOT]


class Stepwise(Layer):
    """Replaces an operation with itself, so every build takes the road through a CircuitBuilder."""

    def _add_rotation_layer(self, builder, start_idx):
        return super()._add_rotation_layer(builder, start_idx)


# ---------------------------------------------------------------- construction


def test_construction_draws_from_numpys_generator(log_lines):
    lines = log_lines(LOGGER)
    backend = FixedCountsBackend()
    np.random.seed(7)
    lay = Layer(3, 2, backend)
    np.random.seed(7)
    bound = math.sqrt(1.5)
    assert np.array_equal(lay.parameters, np.random.uniform(-bound, bound, size=12))
    assert lay.n_parameters == 12 and lay.parameters.shape == (12,)
    assert np.all(lay.parameters >= -bound) and np.all(lay.parameters < bound)
    assert (lay.ansatz_type, lay.entanglement, lay.measurement_basis) == ("hardware_efficient", "linear",
                                                                           "computational")
    assert lay._frozen_params == set() and lay._param_history == []
    assert lay.backend is backend and backend.capability_requests == 1
    assert repr(lay) == "HardwareEfficientQuantumLayer(qubits=3, depth=2, params=12, trainable=12)"
    assert lines("INFO") == ["Created hardware-efficient layer: 3 qubits, depth 2, 12 parameters "
                             "(33% reduction from standard)"]
    lay.build_circuit()
    assert backend.capability_requests == 1


def test_constructor_arguments_are_checked():
    assert layer(3.9, 2.2).n_parameters == 12
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        layer("3")
    with pytest.raises(TypeError, match="Argument 'entanglement' has incorrect type"):
        layer(entanglement=None)
    with pytest.raises(TypeError):
        Layer(2, 1)


def test_config_is_a_dataclass_with_its_defaults():
    config = HardwareEfficientLayerConfig(4, 2)
    assert dataclasses.is_dataclass(config)
    assert dataclasses.astuple(config) == (4, 2, "hardware_aware", "ry_rz", "computational", True, True)
    assert [f.name for f in dataclasses.fields(config)][:2] == ["n_qubits", "depth"]


# ---------------------------------------------------------------- circuits


def test_circuit_without_input_on_two_qubits():
    lay = layer()
    p = lay.parameters
    c = lay.build_circuit()
    assert isinstance(c, QuantumCircuit) and c.n_qubits == 2
    assert gates(c) == [(RY, [0], {"angle": p[0]}), (RZ, [0], {"angle": p[1]}), (RY, [1], {"angle": p[2]}),
                        (RZ, [1], {"angle": p[3]}), (CNOT, [0, 1], None), (M, [0], None), (M, [1], None)]
    assert all(type(g.parameters["angle"]) is float for g in c.gates[:4])
    assert all(g.label is None for g in c.gates)
    made = QuantumGate(RY, [0], {"angle": float(p[0])})
    assert list(vars(c.gates[0]).items()) == list(vars(made).items()) and c.gates[0] == made
    assert c.metadata == {"ansatz_type": "hardware_efficient", "hardware_efficient": True, "n_parameters": 4}
    assert lay.build_circuit() is not c and lay.build_circuit().gates[0].qubits is not c.gates[0].qubits


@pytest.mark.parametrize("n, entanglement, connectivity, pairs", [
    (2, "circular", None, [(0, 1), (1, 0)]),
    (3, "circular", None, [(0, 1), (1, 2), (2, 0)]),
    (1, "circular", None, []),
    (0, "circular", None, []),
    (3, "full", None, [(0, 1), (0, 2), (1, 2)]),
    (1, "linear", None, []),
    (3, "hardware_aware", [(0, 1), (1, 2), (2, 3)], [(0, 1), (1, 2)]),
    (3, "hardware_aware", [(1, 0), [2, 1]], [(1, 0), (2, 1)]),
    (3, "hardware_aware", None, []),
    (3, "hardware_aware", [], []),
    (3, "Linear", None, []),
])
@pytest.mark.parametrize("cls", [Layer, Stepwise])
def test_entanglement_patterns(cls, n, entanglement, connectivity, pairs):
    c = layer(n, 2, connectivity, cls, entanglement=entanglement).build_circuit()
    assert cnots(c) == pairs * 2


@pytest.mark.parametrize("cls", [Layer, Stepwise])
def test_connectivity_entries_must_be_pairs(cls):
    with pytest.raises(ValueError):
        layer(3, 1, [(0, 1, 2)], cls, entanglement="hardware_aware").build_circuit()


@pytest.mark.parametrize("cls", [Layer, Stepwise])
def test_input_encoding(cls):
    lay = layer(2, 1, cls=cls)
    c = lay.build_circuit(np.array([1.0, 2.0, 3.0]))
    assert gates(c)[:2] == [(RY, [0], {"angle": 0.0}), (RY, [1], {"angle": 1.0 / (2.0 + 1e-8) * math.pi})]
    assert c.gates[1].parameters["angle"] == pytest.approx(1.5707963189)
    assert gates(c)[2][0] is RY and len(c.gates) == 9
    constant = lay.build_circuit(np.array([5.0, 5.0]))
    assert [g.parameters for g in constant.gates[:2]] == [{"angle": 0.0}, {"angle": 0.0}]
    one = layer(4, 0, cls=cls).build_circuit(np.array([0.3]))
    assert gates(one) == [(RY, [0], {"angle": 0.0})] + [(M, [q], None) for q in range(4)]


@pytest.mark.parametrize("cls", [Layer, Stepwise])
def test_input_encoding_failures(cls):
    lay = layer(cls=cls)
    with pytest.raises(AttributeError):
        lay.build_circuit([1.0, 2.0])
    with pytest.raises(ValueError):
        lay.build_circuit(np.array([]))
    with pytest.raises(TypeError):
        lay.build_circuit(np.ones((2, 2)))


def test_hadamard_basis_and_depth_zero():
    c = layer(2, 1, measurement_basis="hadamard").build_circuit()
    assert [(k, q) for k, q, _ in gates(c)[-5:]] == [(CNOT, [0, 1]), (H, [0]), (H, [1]), (M, [0]), (M, [1])]
    empty = layer(3, 0, measurement_basis="hadamard").build_circuit(np.array([0.0, 1.0]))
    assert [(k, q) for k, q, _ in gates(empty)] == [(RY, [0]), (RY, [1]), (H, [0]), (H, [1]), (H, [2]),
                                                   (M, [0]), (M, [1]), (M, [2])]


def layer_definition(n, depth, params, pairs, encoding=()):
    """The layer as its definition reads, as a circuit-model circuit: RY encoding, then per layer RY and
    RZ on every qubit and the entangling CNOTs."""
    gates = [("RY", [q], {"angle": angle}) for q, angle in enumerate(encoding)]
    for layer_index in range(depth):
        for q in range(n):
            base = 2 * (layer_index * n + q)
            gates += [("RY", [q], {"angle": params[base]}), ("RZ", [q], {"angle": params[base + 1]})]
        gates += [("CNOT", [c, t]) for c, t in pairs]
    return circuit(n, *gates)


@pytest.mark.parametrize("n, depth, entanglement, pairs", [
    (3, 2, "linear", [(0, 1), (1, 2)]),
    (3, 2, "full", [(0, 1), (0, 2), (1, 2)]),
    (4, 1, "circular", [(0, 1), (1, 2), (2, 3), (3, 0)]),
])
def test_circuit_unitary_matches_the_layer_definition(n, depth, entanglement, pairs):
    np.random.seed(3)
    lay = layer(n, depth, entanglement=entanglement)
    data = np.array([0.2, -1.0, 0.7])
    encoding = (data[: min(3, n)] - data.min()) / (data.max() - data.min() + 1e-8) * np.pi
    expected = circuit_reference.unitary(layer_definition(n, depth, lay.parameters, pairs, encoding))
    assert np.allclose(cirq.unitary(to_cirq(lay.build_circuit(data))), expected, atol=1e-12)


# ---------------------------------------------------------------- both roads give the same circuit


@pytest.mark.parametrize("setup", [
    dict(n=3, depth=2, entanglement="full"),
    dict(n=4, depth=2, entanglement="hardware_aware", connectivity=[(0, 3), (3, 1), (5, 0)]),
    dict(n=3, depth=1, measurement_basis="hadamard", data=np.array([0.0, -0.0, 2.5, 9.0])),
    dict(n=2, depth=3, entanglement="circular", data=np.array([np.nan, 1.0])),
    dict(n=3, depth=1, data=np.array([-2.0, 0.0, 3.0])),
    dict(n=2, depth=1, data=np.array([4.0, 1.0, 2.0, 8.0])[::2]),
    dict(n=2, depth=1, data=np.array([1, 5, 3])),
    dict(n=2, depth=1, data=np.array([0.1, 0.9, 0.3], dtype=np.float32)),
    dict(n=3, depth=1, data=np.array([200, 3, 17], dtype=np.uint8)),
    dict(n=4, depth=1, data=np.array([0.5, -2.0], dtype=np.float16)),
    dict(n=3, depth=1, params=lambda p: p.astype(np.float32)),
    dict(n=3, depth=1, params=lambda p: list(p)),
    dict(n=3, depth=1, params=lambda p: np.concatenate([p, [9.0]])[::-1]),
])
def test_native_and_stepwise_roads_agree(setup):
    setup = dict(setup)
    data, params = setup.pop("data", None), setup.pop("params", None)
    n, depth, connectivity = setup.pop("n"), setup.pop("depth"), setup.pop("connectivity", None)
    fast, slow = layer(n, depth, connectivity, **setup), layer(n, depth, connectivity, Stepwise, **setup)
    fast.parameters = slow.parameters = params(fast.parameters) if params else fast.parameters
    reference = slow.build_circuit(data)
    built = fast.build_circuit(data)
    assert repr(gates(built)) == repr(gates(reference))  # repr: NaN angles compare as text
    assert (built.n_qubits, built.metadata) == (reference.n_qubits, reference.metadata)


@pytest.mark.parametrize("cls", [Layer, Stepwise])
def test_short_parameter_vector_fails_at_the_first_missing_position(cls):
    lay = layer(2, 2, cls=cls)
    lay.parameters = lay.parameters[:5]
    with pytest.raises(IndexError, match="index 5 is out of bounds"):
        lay.build_circuit()


def test_operations_are_reached_through_the_object():
    class NoEntanglement(Layer):
        def _add_entanglement_layer(self, builder):
            assert isinstance(builder, CircuitBuilder)

    class DoubledInput(Layer):
        def _add_stavemire(self, builder, data):
            builder.x(0)

    assert cnots(layer(3, 2, cls=NoEntanglement, entanglement="full").build_circuit()) == []
    assert gates(layer(cls=DoubledInput).build_circuit(np.array([1.0])))[0] == (GateType.PAULI_X, [0], None)
    lay = layer(2, 2)
    lay._add_rotation_layer = lambda builder, start: start + 4
    assert [g.gate_type for g in lay.build_circuit().gates] == [CNOT, CNOT, M, M]


def test_assigned_parameters_are_read_by_every_build():
    lay = layer(2, 1)
    lay.parameters = np.array([0.1, 0.2, 0.3, 0.4])
    assert [g.parameters["angle"] for g in lay.build_circuit().gates[:4]] == [0.1, 0.2, 0.3, 0.4]
    lay.parameters[0] = 1.5
    assert lay.build_circuit().gates[0].parameters == {"angle": 1.5}


# ---------------------------------------------------------------- measurements and forward


@pytest.mark.parametrize("counts, total, expected", [
    ({"01": 30, "10": 70}, 100, [0, 0.3, 0.7, 0]),
    ({}, 100, [0, 0, 0, 0]),
    ({}, 0, [0, 0, 0, 0]),
    ({"00": 45, "11": 45}, 100, [0.45, 0, 0, 0.45]),
    ({"1": 1, "0011": 2}, 4, [0, 0.25, 0, 0.5]),
    ({3: 1, "0b10": 3}, 4, [0, 0, 0.75, 0.25]),
    ({"11": np.int64(3), "01": True}, 4, [0, 0.25, 0, 0.75]),
    ({"10": 1}, 3, [0, 0, 1 / 3, 0]),
    ({"10": 2 ** 60 + 1}, 2 ** 61, [0, 0, (2 ** 60 + 1) / 2 ** 61, 0]),
])
def test_process_measurements(counts, total, expected):
    out = layer()._process_measurements(ExecutionResult(counts, {}, total))
    assert out.dtype == np.float64 and out.shape == (4,)
    assert out.tolist() == expected


@pytest.mark.parametrize("counts, total, error", [
    ({"01": 1}, 0, ZeroDivisionError),
    ({"100": 1}, 1, IndexError),
    ({"2": 1}, 1, ValueError),
])
def test_process_measurements_failures(counts, total, error):
    with pytest.raises(error):
        layer()._process_measurements(ExecutionResult(counts, {}, total))
    with pytest.raises(AttributeError):
        layer()._process_measurements(object())


def test_forward_runs_a_fresh_circuit_and_returns_frequencies():
    lay = layer()
    lay.backend.counts = {"01": 30, "10": 70}
    out = asyncio.run(lay.forward(None, shots=100))
    assert out.tolist() == [0, 0.3, 0.7, 0]
    (circuit, shots, options), = lay.backend.calls
    assert shots == 100 and options == {} and circuit.metadata["hardware_efficient"] is True
    asyncio.run(lay.forward(np.array([0.0, 1.0])))
    assert lay.backend.calls[1][1] == 1000 and len(lay.backend.calls[1][0].gates) == 9
    assert asyncio.iscoroutinefunction(Layer.forward)
    with pytest.raises(TypeError):
        lay.forward()


def test_forward_carries_the_parameters_current_at_its_start():
    lay = layer()
    before = lay.parameters.copy()

    async def run():
        gate = hold(lay.backend)
        first = asyncio.ensure_future(lay.forward(None))
        await asyncio.sleep(0)
        lay.update_parameters(before + 1.0)
        second = asyncio.ensure_future(lay.forward(None))
        await asyncio.sleep(0)
        gate.set()
        await asyncio.gather(first, second)

    asyncio.run(run())
    angles = [[g.parameters["angle"] for g in c.gates[:4]] for c, _, _ in lay.backend.calls]
    assert angles == [before.tolist(), (before + 1.0).tolist()]


# ---------------------------------------------------------------- updates and freezing


def test_update_checks_the_length_and_keeps_everything_on_failure():
    lay = layer(3, 2)
    before = lay.parameters
    with pytest.raises(ValueError, match=r"^Expected 12 parameters, got 11$"):
        lay.update_parameters(np.zeros(11))
    assert lay.parameters is before and lay._param_history == []


def test_frozen_positions_survive_updates(log_lines):
    lines = log_lines(LOGGER)
    lay = layer(3, 2)
    old = lay.parameters.copy()
    lay.freeze_parameters([0, 3])
    new = np.arange(12.0)
    lay.update_parameters(new)
    assert lay.parameters is new
    assert new[0] == old[0] and new[3] == old[3] and new[1] == 1.0
    assert len(lay._param_history) == 1 and np.array_equal(lay._param_history[0], old)
    lay.freeze_parameters([0, 0, 3, 5])
    assert lines("INFO")[-2:] == ["Froze 2 parameters", "Froze 4 parameters"]
    assert lay.get_trainable_parameter_count() == 9 and lay.get_parameter_count() == 12
    assert repr(lay).endswith("trainable=9)")
    lay.unfreeze_all()
    assert lines("INFO")[-1] == "Unfroze all parameters" and lay.get_trainable_parameter_count() == 12
    with pytest.raises(TypeError, match="Argument 'indices' has incorrect type"):
        lay.freeze_parameters((1, 2))


def test_frozen_position_outside_the_vector():
    lay = layer(2, 1)
    before = lay.parameters
    lay.freeze_parameters([7])
    with pytest.raises(IndexError):
        lay.update_parameters(np.zeros(4))
    assert lay.parameters is before and lay._param_history == []


def test_direct_assignment_bypasses_freezing_and_history():
    lay = layer()
    lay.freeze_parameters([0])
    lay.parameters = np.zeros(4)
    assert lay._param_history == [] and lay.build_circuit().gates[0].parameters == {"angle": 0.0}


# ---------------------------------------------------------------- depth and serialised form


@pytest.mark.parametrize("entanglement, depth", [
    ("linear", 11), ("circular", 14), ("full", 20), ("hardware_aware", 14), ("none", 14)])
def test_depth_estimate(entanglement, depth):
    assert layer(4, 3, entanglement=entanglement).estimate_circuit_depth() == depth


def test_depth_estimate_uses_the_objects_entanglement_depth():
    class Deep(Layer):
        def _estimate_entanglement_depth(self):
            return 10

    assert layer(4, 3, cls=Deep).estimate_circuit_depth() == 38


def test_dictionary_round_trip():
    lay = layer(3, 2, entanglement="full", measurement_basis="hadamard", ansatz_type="standard")
    lay.freeze_parameters([4, 1])
    config = lay.to_dict()
    assert list(config) == ["n_qubits", "depth", "ansatz_type", "entanglement", "measurement_basis",
                            "n_parameters", "parameters", "frozen_params"]
    assert config["parameters"] == lay.parameters.tolist() and sorted(config["frozen_params"]) == [1, 4]
    backend = FixedCountsBackend()
    restored = Layer.from_dict(config, backend)
    assert restored.backend is backend and np.array_equal(restored.parameters, lay.parameters)
    assert restored._frozen_params == {1, 4} and restored._param_history == []
    assert restored.to_dict() == config
    assert gates(restored.build_circuit()) == gates(lay.build_circuit())


def test_from_dict_defaults_and_class():
    class Sub(Layer):
        pass

    restored = Sub.from_dict({"n_qubits": 2, "depth": 1, "parameters": [0.5, 0, 0, 0]}, FixedCountsBackend())
    assert type(restored) is Sub and restored._frozen_params == set()
    assert (restored.ansatz_type, restored.entanglement, restored.measurement_basis) == (
        "hardware_efficient", "linear", "computational")
    assert restored.build_circuit().gates[0].parameters == {"angle": 0.5}
    with pytest.raises(KeyError):
        Layer.from_dict({"n_qubits": 2, "depth": 1}, FixedCountsBackend())
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        Layer.from_dict([("n_qubits", 2)], FixedCountsBackend())
