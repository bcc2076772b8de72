import asyncio
import dataclasses
import math

import numpy as np
import pytest

from korvid.ml.gradient_computer import GradientResult, QuantumGradientComputer
from korvid.core import GateType, UnifiedCircuit
from support.estimator_doubles import (BackendFailure, ExactBackend, RecordingBackend, product_counts,
                                       tagged_circuit)


def cosine_loss(result):
    """Σ cos(k·θ_k), k = 1, 2, ..., over the parameters the circuit was built at."""
    return float(np.sum(np.cos(result.metadata["theta"] * np.arange(1, len(result.metadata["theta"]) + 1))))


def compute(computer, parameters, frozen=None, loss=cosine_loss):
    return asyncio.run(computer.compute_gradients(tagged_circuit, loss, parameters, frozen_indices=frozen))


def test_result_record_has_the_six_fields_of_an_estimate():
    names = [(f.name, f.default) for f in dataclasses.fields(GradientResult)]
    assert names == [("gradients", dataclasses.MISSING), ("function_value", dataclasses.MISSING),
                     ("n_circuit_executions", dataclasses.MISSING), ("computation_time_ms", dataclasses.MISSING),
                     ("method", "spsa"), ("metadata", None)]
    r = GradientResult(gradients=np.zeros(1), function_value=0.0, n_circuit_executions=1, computation_time_ms=0.0)
    assert (r.method, r.metadata) == ("spsa", None)


Y = np.array([0.4, -0.7, 0.1])


def z_values(result):
    """<Z> of each qubit from the counts, qubit 0 first, as the trainer's layer reads them."""
    n = len(next(iter(result.counts)))
    z = np.zeros(n)
    for bits, count in result.counts.items():
        z += count * (1 - 2 * np.array([int(b) for b in bits]))
    return z / result.total_shots


def mse_loss(result):
    return float(np.mean((z_values(result) - Y) ** 2))


def test_the_gradient_of_a_nonlinear_loss_of_the_distribution():
    # RY(θ_k) on qubit k: <Z_k> = cos θ_k, so d/dθ_k mean((cos θ − y)²) = −2 sin θ_k (cos θ_k − y_k) / 3
    backend = RecordingBackend(respond=lambda circuit, shots: product_counts(circuit.metadata["theta"], shots))
    theta = np.array([0.3, -1.1, 2.0])
    r = compute(QuantumGradientComputer(backend), theta, loss=mse_loss)
    np.testing.assert_allclose(r.gradients, -2 * np.sin(theta) * (np.cos(theta) - Y) / 3, atol=1e-9)
    assert r.function_value == pytest.approx(float(np.mean((np.cos(theta) - Y) ** 2)))
    assert (r.n_circuit_executions, r.method, r.metadata) == (7, "parameter_shift", None)
    assert r.computation_time_ms >= 0.0
    thetas = backend.thetas()
    np.testing.assert_array_equal(thetas[0], theta)
    np.testing.assert_allclose(thetas[1], theta + [np.pi / 2, 0, 0])
    np.testing.assert_allclose(thetas[2], theta - [np.pi / 2, 0, 0])
    assert all(args[1:] == () and kwargs == {} for args, kwargs in backend.calls)
    np.testing.assert_array_equal(theta, [0.3, -1.1, 2.0])


def entangled(theta):
    c = UnifiedCircuit(2)
    c.add_gate(GateType.RY, [0], parameters={"angle": float(theta[0])})
    c.add_gate(GateType.RY, [1], parameters={"angle": float(theta[1])})
    c.add_gate(GateType.CNOT, [0, 1])
    c.add_gate(GateType.RX, [1], parameters={"angle": float(theta[2])})
    c.add_gate(GateType.RY, [0], parameters={"angle": float(theta[3])})
    return c


def test_matches_pennylane_backprop_on_an_entangling_circuit():
    import pennylane as qml
    from pennylane import numpy as pnp

    def loss_of(p00, z0, z1):  # nonlinear in the distribution
        return (z0 - 0.2) ** 2 + (z1 + 0.5) ** 2 + 0.5 * pnp.exp(p00)

    def from_result(result):
        p = result.probabilities
        z0 = p["00"] + p["01"] - p["10"] - p["11"]
        z1 = p["00"] + p["10"] - p["01"] - p["11"]
        return float(loss_of(p["00"], z0, z1))

    @qml.qnode(qml.device("default.qubit", wires=2), diff_method="backprop")
    def probs(t):
        qml.RY(t[0], wires=0)
        qml.RY(t[1], wires=1)
        qml.CNOT(wires=[0, 1])
        qml.RX(t[2], wires=1)
        qml.RY(t[3], wires=0)
        return qml.probs(wires=[0, 1])  # wire 0 the leading bit: "00", "01", "10", "11"

    def reference(t):
        p = probs(t)
        return loss_of(p[0], p[0] + p[1] - p[2] - p[3], p[0] + p[2] - p[1] - p[3])

    theta = np.array([0.7, -1.3, 2.2, 0.4])
    backend = ExactBackend()
    r = asyncio.run(QuantumGradientComputer(backend).compute_gradients(entangled, from_result, theta))
    np.testing.assert_allclose(r.gradients, qml.grad(reference)(pnp.array(theta, requires_grad=True)), atol=1e-8)
    assert r.function_value == pytest.approx(float(reference(theta)))
    assert r.n_circuit_executions == backend.runs == 9


def test_results_without_a_distribution_get_the_rule_on_the_loss():
    class MetadataOnly(RecordingBackend):
        async def execute_circuit(self, *args, **kwargs):
            result = await super().execute_circuit(*args, **kwargs)
            return type("Result", (), {"metadata": result.metadata})()

    theta = np.array([0.3, -1.1, 2.0])
    r = compute(QuantumGradientComputer(MetadataOnly()), theta)
    k = np.arange(1, 4)
    expected = (np.cos(k * (theta + np.pi / 2 * np.eye(3))).sum(axis=1)
                - np.cos(k * (theta - np.pi / 2 * np.eye(3))).sum(axis=1)) / 2
    np.testing.assert_allclose(r.gradients, expected, atol=1e-12)


@pytest.mark.parametrize("frozen, unfrozen", [([1], [0, 2]), ({0, 2}, [1]), ([-1], [0, 1]), ([0, 1, 2], [])])
def test_frozen_indices_run_no_circuit_and_give_zero(frozen, unfrozen):
    def product_backend():
        return RecordingBackend(respond=lambda circuit, shots: product_counts(circuit.metadata["theta"], shots))

    backend = product_backend()
    theta = np.array([0.3, -1.1, 2.0])
    r = compute(QuantumGradientComputer(backend), theta, frozen=frozen, loss=mse_loss)
    full = compute(QuantumGradientComputer(product_backend()), theta, loss=mse_loss)
    assert np.all(full.gradients != 0)
    expected = np.zeros(3)
    expected[unfrozen] = full.gradients[unfrozen]
    np.testing.assert_allclose(r.gradients, expected)
    assert r.n_circuit_executions == 1 + 2 * len(unfrozen) == len(backend.calls)


def test_empty_parameters_run_only_the_unshifted_circuit():
    r = compute(QuantumGradientComputer(RecordingBackend()), np.array([]), loss=lambda result: 0.25)
    assert (r.gradients.shape, r.function_value, r.n_circuit_executions) == ((0,), 0.25, 1)


@pytest.mark.parametrize("frozen, error", [([3], IndexError), (["a"], TypeError)])
def test_bad_frozen_index_is_refused_before_any_run(frozen, error):
    backend = RecordingBackend()
    with pytest.raises(error):
        compute(QuantumGradientComputer(backend), np.array([0.1, 0.2, 0.3]), frozen=frozen)
    assert backend.calls == []


def test_backend_failure_reaches_the_caller():
    with pytest.raises(BackendFailure):
        compute(QuantumGradientComputer(RecordingBackend(fail_on={2})), np.array([0.1, 0.2]))


def test_circuits_run_concurrently():
    backend = RecordingBackend()

    async def main():
        backend.gate = asyncio.Event()
        task = asyncio.ensure_future(QuantumGradientComputer(backend).compute_gradients(
            tagged_circuit, cosine_loss, np.array([0.1, 0.2])))
        while len(backend.calls) < 5:
            await asyncio.sleep(0)
        assert backend.finished == 0
        backend.gate.set()
        return await task

    assert asyncio.run(main()).n_circuit_executions == 5


# ---------------------------------------------------------------- losses of any part of the result

def ry_circuit(theta):
    return UnifiedCircuit(1).add_gate(GateType.RY, [0], parameters={"angle": float(theta[0])})


def test_a_loss_of_the_state_vector_on_the_mock_backend():
    from korvid.backends.backend_manager import MockQuantumBackend

    def loss(result):
        a = result.state_vector()
        return float((abs(a[0]) ** 2 - abs(a[1]) ** 2 - 0.3) ** 2)

    r = asyncio.run(QuantumGradientComputer(MockQuantumBackend()).compute_gradients(ry_circuit, loss, np.array([0.7])))
    assert r.gradients[0] == pytest.approx(-2 * np.sin(0.7) * (np.cos(0.7) - 0.3), abs=1e-7)
    assert r.function_value == pytest.approx((np.cos(0.7) - 0.3) ** 2) and r.n_circuit_executions == 3


class ExactStateBackend:
    """The mock backend's final state with its exact distribution as counts and probabilities (qubit 0
    first) and <Z_0> as a number; `phases` multiplies each state by a random global phase, which no
    physical loss may notice."""

    def __init__(self, phases=False):
        from korvid.backends.backend_manager import MockQuantumBackend

        self.inner, self.runs = MockQuantumBackend(), 0
        self.rng = np.random.default_rng(4) if phases else None

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.runs += 1
        result = await self.inner.execute_circuit(circuit, shots=0)
        state = np.array(result.state_vector())
        if self.rng is not None:
            state = state * np.exp(1j * self.rng.uniform(0, 2 * np.pi))
        n = circuit.n_qubits
        probabilities = {format(i, f"0{n}b")[::-1]: float(abs(a) ** 2) for i, a in enumerate(state)}
        result._amplitudes = state
        result.probabilities = probabilities
        result.counts = {k: p * shots for k, p in probabilities.items()}
        result.total_shots = shots
        result.z0 = sum(p * (1 - 2 * int(k[0])) for k, p in probabilities.items())
        return result


PHI = np.array([0.5, 0.5j, -0.5, 0.5])  # an overlap |<phi|psi>|^2 is blind to the global phase


def z_from_counts(result):
    z = np.zeros(2)
    for bits, count in result.counts.items():
        z += count * (1 - 2 * np.array([int(b) for b in bits]))
    return z / result.total_shots


LOSSES = {
    "state": lambda r: float((abs(r.state_vector()[0]) ** 2 - abs(r.state_vector()[3]) ** 2 - 0.3) ** 2
                             + abs(np.vdot(PHI, r.state_vector())) ** 4),
    "counts": lambda r: float((z_from_counts(r)[0] - 0.2) ** 2 + np.exp(z_from_counts(r)[1])),
    "probabilities": lambda r: r.probabilities["00"] * r.probabilities["11"] + r.probabilities["01"] ** 2,
    "state and probabilities": lambda r: abs(np.vdot(PHI, r.state_vector())) ** 2 * r.probabilities["10"],
    "a number": lambda r: float(r.z0 ** 3),
}


@pytest.mark.parametrize("phases", [False, True], ids=["plain", "random global phases"])
@pytest.mark.parametrize("name", LOSSES)
def test_the_gradient_of_a_loss_of_any_part_of_the_result(name, phases):
    loss = LOSSES[name]
    theta = np.array([0.7, -1.3, 2.2, 0.4])
    backend = ExactStateBackend(phases)
    r = asyncio.run(QuantumGradientComputer(backend).compute_gradients(entangled, loss, theta))

    def exact(t):
        return loss(asyncio.run(ExactStateBackend().execute_circuit(entangled(t))))

    h = 1e-5
    expected = [(exact(theta + h * e) - exact(theta - h * e)) / (2 * h) for e in np.eye(4)]
    assert np.linalg.norm(expected) > 0.05
    np.testing.assert_allclose(r.gradients, expected, atol=1e-7)
    assert r.function_value == pytest.approx(exact(theta))
    assert r.n_circuit_executions == backend.runs == 9
