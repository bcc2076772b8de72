"""Hybrid model patterns: the composition's stage order, the wrappers as stages, and the layer's
parameter ownership."""

import numpy as np
import pytest

from korvid.core import UnifiedCircuit
from korvid.workflows.nesterwyn import (
    ClassicalPostprocessor,
    QuantumClassicalHybrid,
    QuantumLayer,
    QuantumPreprocessor,
    create_hybrid_model,
)


def encoder(data):
    circuit = UnifiedCircuit(n_qubits=len(data))
    for i, x in enumerate(data):
        circuit.add_gate("RY", targets=[i], parameters={"angle": float(x)})
    return circuit


def layered(x, parameters):
    circuit = encoder(x)
    for i, theta in enumerate(parameters):
        circuit.add_gate("RZ", targets=[i % circuit.n_qubits], parameters={"angle": float(theta)})
    return circuit


def test_stages_run_in_order():
    calls = []
    model = QuantumClassicalHybrid(lambda x: calls.append(("q", x)) or "quantum",
                                   lambda x: calls.append(("pre", x)) or "prepared",
                                   lambda y: calls.append(("post", y)) or "out")
    assert model(1) == model.forward(1) == "out"
    assert calls[:3] == [("pre", 1), ("q", "prepared"), ("post", "quantum")]


def test_quantum_component_alone_returns_its_own_object():
    result = object()
    assert QuantumClassicalHybrid(lambda x: result).forward(0) is result


def test_preprocessor_is_tested_for_none_only():
    seen = []
    model = QuantumClassicalHybrid(seen.append, classical_preprocessor=lambda x: None)
    model(5)
    assert seen == [None]
    with pytest.raises(TypeError, match="not callable"):  # any other value is called
        QuantumClassicalHybrid(seen.append, classical_preprocessor=0)(5)


def test_create_hybrid_model():
    def q(x):
        return x

    def p(y):
        return y

    plain = create_hybrid_model(q)
    assert type(plain) is QuantumClassicalHybrid
    assert (plain.quantum_component, plain.classical_preprocessor, plain.classical_postprocessor) == (q, None, None)
    post = create_hybrid_model(q, postprocessing=p)
    assert (post.classical_preprocessor, post.classical_postprocessor) == (None, p)


def test_wrappers_compose_into_a_model():
    pre = QuantumPreprocessor(encoder, 2)
    post = ClassicalPostprocessor(lambda circuit: len(circuit.gates))
    model = create_hybrid_model(pre, postprocessing=post)
    assert model(np.array([0.1, 0.2])) == 2
    circuit = pre.encode([0.3])
    assert isinstance(circuit, UnifiedCircuit) and pre([0.3]).gates[0].parameters == circuit.gates[0].parameters
    assert post.process(encoder([1, 2, 3])) == post(encoder([1, 2, 3])) == 3


def test_stage_errors_pass_through():
    def broken(x):
        raise KeyError("stage")

    for stage in (QuantumPreprocessor(broken, 1), ClassicalPostprocessor(broken), QuantumClassicalHybrid(broken)):
        with pytest.raises(KeyError, match="stage"):
            stage(0)


def test_layer_draws_from_numpys_global_generator():
    np.random.seed(11)
    layer = QuantumLayer(layered, 2, 3)
    np.random.seed(11)
    assert np.array_equal(layer.parameters, np.random.randn(3) * 0.1)
    assert layer.parameters.dtype == np.float64 and layer.n_parameters == 3


def test_layer_forward_passes_its_own_array():
    seen = []
    layer = QuantumLayer(lambda x, p: seen.append((x, p)) or layered(x, p), 2, 4)
    circuit = layer([0.5, 0.6])
    assert seen[0][0] == [0.5, 0.6] and seen[0][1] is layer.parameters
    assert [g.gate_type.value for g in circuit.gates] == ["RY", "RY", "RZ", "RZ", "RZ", "RZ"]


def test_layer_parameters_are_copied_both_ways():
    layer = QuantumLayer(layered, 2, 3)
    new = np.array([1.0, 2.0, 3.0])
    layer.update_parameters(new)
    new[0] = 99.0
    assert layer.get_parameters().tolist() == [1.0, 2.0, 3.0]
    layer.get_parameters()[1] = -1.0
    assert layer.parameters.tolist() == [1.0, 2.0, 3.0]
    layer.update_parameters([4, 5, 6])
    assert layer.get_parameters() == [4, 5, 6] and type(layer.parameters) is list


@pytest.mark.parametrize("value, error, message", [
    (np.zeros(2), ValueError, "Expected 3 parameters, got 2"),
    (5, TypeError, "has no len"),
    ((1, 2, 3), AttributeError, "copy"),
])
def test_layer_update_errors_keep_the_parameters(value, error, message):
    layer = QuantumLayer(layered, 2, 3)
    before = layer.get_parameters()
    with pytest.raises(error, match=message):
        layer.update_parameters(value)
    assert np.array_equal(layer.parameters, before)


def test_layer_sizes():
    empty = QuantumLayer(layered, 1, 0)
    assert empty.parameters.shape == (0,)
    empty.update_parameters(np.array([]))
    assert QuantumLayer(layered, 2.9, 1.2).n_qubits == 2 and QuantumPreprocessor(encoder, n_qubits=3.7).n_qubits == 3
    with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got NoneType\)"):
        QuantumLayer(layered, None, 1)
    with pytest.raises(TypeError, match=r"Argument 'n_parameters' has incorrect type \(expected int, got str\)"):
        QuantumLayer(layered, 1, "3")
    with pytest.raises(ValueError, match="negative dimensions"):
        QuantumLayer(layered, 1, -1)
