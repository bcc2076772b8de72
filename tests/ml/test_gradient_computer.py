import asyncio
import collections
import dataclasses
import math

import engine_probe as ep
import mpmath
import numpy as np
import pytest
from pennylane import numpy as pnp

from korvid.ml.gradient_computer import GradientResult, QuantumGradientComputer
from korvid.backends.brisgane import ExecutionResult, GateType as InterfaceGate, QuantumCircuit, QuantumGate
from korvid.core import GateType, UnifiedCircuit
from support.estimator_doubles import BackendFailure, ExactBackend, RecordingBackend, product_counts


def ry_layer(theta):
    """RY(θ_k) on qubit k, as the backend-interface circuit a trainer's layer builds."""
    c = QuantumCircuit(len(theta))
    for k, t in enumerate(theta):
        c.add_gate(QuantumGate(InterfaceGate.RY, [k], {"angle": float(t)}))
    return c


def angles(circuit):
    return np.array([gate.parameters["angle"] for gate in circuit.gates])


def product_backend(**kwargs):
    return RecordingBackend(respond=lambda circuit, shots: product_counts(angles(circuit), shots), **kwargs)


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


def compute(computer, parameters, frozen=None, loss=mse_loss):
    return asyncio.run(computer.compute_gradients(ry_layer, loss, parameters, frozen_indices=frozen))


def test_the_gradient_of_a_nonlinear_loss_of_the_distribution():
    # RY(θ_k) on qubit k: <Z_k> = cos θ_k, so d/dθ_k mean((cos θ − y)²) = −2 sin θ_k (cos θ_k − y_k) / 3
    backend = product_backend()
    theta = np.array([0.3, -1.1, 2.0])
    r = compute(QuantumGradientComputer(backend), theta, loss=mse_loss)
    np.testing.assert_allclose(r.gradients, -2 * np.sin(theta) * (np.cos(theta) - Y) / 3, atol=1e-9)
    assert r.function_value == pytest.approx(float(np.mean((np.cos(theta) - Y) ** 2)))
    assert (r.n_circuit_executions, r.method, r.metadata) == (7, "parameter_shift", None)
    assert r.computation_time_ms >= 0.0
    ran = [angles(circuit) for circuit in backend.circuits()]
    np.testing.assert_array_equal(ran[0], theta)
    for k in range(3):  # each gate shifted on its own, the others as built
        np.testing.assert_allclose(ran[1 + 2 * k], theta + np.pi / 2 * np.eye(3)[k])
        np.testing.assert_allclose(ran[2 + 2 * k], theta - np.pi / 2 * np.eye(3)[k])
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


@pytest.mark.parametrize("frozen, unfrozen", [([1], [0, 2]), ({0, 2}, [1]), ([-1], [0, 1]), ([0, 1, 2], [])])
def test_frozen_indices_run_no_circuit_and_give_zero(frozen, unfrozen):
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
    backend = product_backend()
    with pytest.raises(error):
        compute(QuantumGradientComputer(backend), np.array([0.1, 0.2, 0.3]), frozen=frozen)
    assert backend.calls == []


def test_backend_failure_reaches_the_caller():
    with pytest.raises(BackendFailure):
        compute(QuantumGradientComputer(product_backend(fail_on={2})), np.array([0.1, 0.2]))


def test_circuits_run_concurrently():
    backend = product_backend()

    async def main():
        backend.gate = asyncio.Event()
        task = asyncio.ensure_future(QuantumGradientComputer(backend).compute_gradients(
            ry_layer, lambda result: float(np.sum(z_values(result))), np.array([0.1, 0.2])))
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
        result = await self.inner.execute_circuit(circuit, shots=1)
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


def central_difference(f, theta, h=1e-5):
    return np.array([(f(theta + h * e) - f(theta - h * e)) / (2 * h) for e in np.eye(len(theta))])


# ---------------------------------------------------------------- parameters that drive several gates

# Circuits as gate lists, so the same circuit is built for Korvid and for PennyLane: (kind, wires, angle).
def scaled(t):
    return [("RY", [0], 2 * t[0])]


def shared(t):
    return [("RY", [0], t[0]), ("RY", [0], t[0])]


def two_qubits(t):  # one parameter on both qubits
    return [("RY", [0], t[0]), ("RY", [1], t[0]), ("CNOT", [0, 1], None), ("RX", [1], t[1])]


EDGES = [(0, 1, 1.0), (1, 2, 0.5), (0, 2, 2.0)]


def qaoa(t):  # cost layers of 2γw on every edge with γ shared, mixers of 2β
    gates = [("H", [q], None) for q in range(3)]
    for gamma, beta in zip(t[::2], t[1::2]):
        for i, j, w in EDGES:
            gates += [("CNOT", [i, j], None), ("RZ", [j], 2 * gamma * w), ("CNOT", [i, j], None)]
        gates += [("RX", [q], 2 * beta) for q in range(3)]
    return gates


def non_linear(t):  # the first angle steep and curved at θ = π/10, where its slope is 0
    return [("RY", [0], pnp.sin(5 * t[0]) * 10), ("RX", [1], t[0] * t[1]), ("CNOT", [0, 1], None),
            ("RY", [1], t[1] ** 2)]


def wrapped(t):  # kept within one turn, with θ at the wrap
    return [("RY", [0], 0.9), ("RY", [0], (2 * t[0]) % (2 * np.pi)), ("RY", [1], 0.5), ("CNOT", [0, 1], None)]


CHAIN_CASES = {  # gates, width, θ, circuits run
    "scaled": (scaled, 1, [0.7], 3),
    "shared": (shared, 1, [0.7], 5),
    "one parameter on two qubits": (two_qubits, 2, [0.7, -0.4], 7),
    "QAOA-shaped": (qaoa, 3, [0.4, 0.9, -0.3, 0.5], 25),
    "non-linear angles": (non_linear, 2, [np.pi / 10, -0.4], 5),  # the first gate does not move at θ
    "angle wrapped at a whole turn": (wrapped, 2, [np.pi - 1e-4], 3),
}


def korvid_circuit(gates, width):
    def build(theta):
        c = UnifiedCircuit(width)
        for kind, wires, angle in gates(theta):
            c.add_gate(GateType[kind], wires, parameters=None if angle is None else {"angle": float(angle)})
        return c
    return build


def pennylane_circuit(gates, width, measure):
    import pennylane as qml

    operations = {"H": qml.Hadamard, "CNOT": qml.CNOT, "RX": qml.RX, "RY": qml.RY, "RZ": qml.RZ}

    @qml.qnode(qml.device("default.qubit", wires=width), diff_method="parameter-shift")
    def circuit(t):
        for kind, wires, angle in gates(t):
            if angle is None:
                operations[kind](wires=wires)
            else:
                operations[kind](angle, wires=wires)
        return measure(qml)
    return circuit


def target_state(width):
    """A fixed state, as Korvid's amplitudes (qubit q is bit q) and as PennyLane's (wire 0 leading)."""
    phi = np.random.default_rng(width).normal(size=(2 ** width, 2)) @ [1, 1j]
    phi /= np.linalg.norm(phi)
    return phi, phi.reshape([2] * width).transpose(range(width - 1, -1, -1)).reshape(-1)


def probability_loss(p_zeros, p_ones):
    return pnp.log(p_zeros + 0.1) + 3 * p_ones ** 2


def overlap_loss(overlap):  # of |<phi|psi>|^2, blind to the global phase
    return overlap ** 2 + 0.5 * overlap


@pytest.mark.parametrize("loss_kind", ["probabilities", "state"])
@pytest.mark.parametrize("name", CHAIN_CASES)
def test_parameters_driving_several_gates_or_multiples_of_angles(name, loss_kind):
    import pennylane as qml

    gates, width, theta, runs = CHAIN_CASES[name]
    theta = np.array(theta)
    build = korvid_circuit(gates, width)
    phi, phi_wires = target_state(width)
    if loss_kind == "probabilities":
        def loss(result):
            p = result.probabilities
            return float(probability_loss(p["0" * width], p["1" * width]))

        probs = pennylane_circuit(gates, width, lambda qml: qml.probs(wires=range(width)))
        reference = lambda t: probability_loss(probs(t)[0], probs(t)[-1])
        backend = ExactBackend()
    else:
        def loss(result):
            return float(overlap_loss(abs(np.vdot(phi, result.state_vector())) ** 2))

        projector = np.outer(phi_wires, phi_wires.conj())
        overlap = pennylane_circuit(gates, width, lambda qml: qml.expval(qml.Hermitian(projector, wires=range(width))))
        reference = lambda t: overlap_loss(overlap(t))
        backend = ExactStateBackend(phases=True)

    r = asyncio.run(QuantumGradientComputer(backend).compute_gradients(build, loss, theta))

    def exact(t):
        return loss(asyncio.run(type(backend)().execute_circuit(build(t))))

    expected = central_difference(exact, theta)
    assert np.linalg.norm(expected) > 0.01
    np.testing.assert_allclose(r.gradients, expected, atol=1e-7)
    shift_rule = qml.grad(reference)(pnp.array(theta, requires_grad=True))
    np.testing.assert_allclose(r.gradients, shift_rule, atol=1e-7)
    assert r.function_value == pytest.approx(exact(theta))
    assert r.n_circuit_executions == backend.runs == runs


def test_the_reported_cases_of_scaled_and_shared_parameters():
    # <Z> after RY(2θ) and after RY(θ) RY(θ), θ = 0.7: −2 sin(1.4) = −1.971
    def z(result):
        return result.probabilities["0"] - result.probabilities["1"]

    for gates in (scaled, shared):
        r = asyncio.run(QuantumGradientComputer(ExactBackend()).compute_gradients(
            korvid_circuit(gates, 1), z, np.array([0.7])))
        assert r.gradients[0] == pytest.approx(-2 * np.sin(1.4), abs=1e-9)


# ---------------------------------------------------------------- steep angles

def fast_x(rate, wrap=None):  # H RZ(kθ) H = RX(kθ), so <Z> = cos(kθ)
    def gates(t):
        angle = rate * t[0]
        return [("H", [0], None), ("RZ", [0], angle if wrap is None else wrap(angle)), ("H", [0], None)]
    return gates


def within_a_turn(angle):
    return angle % (2 * np.pi)


def nearest_turn(angle):
    return math.remainder(angle, 2 * np.pi)


def curved(t):
    return [("RY", [0], 100 * np.sin(20 * t[0]))]


def falling(t):
    return [("RY", [0], -100 * np.sin(20 * t[0]))]


def counted(build):
    built = []
    return built, lambda t: built.append(None) or build(t)


@pytest.mark.parametrize("gates, theta, gradient, builds", [
    (fast_x(1600), 0.3, -1600 * np.sin(480), 7),
    (fast_x(6283), 0.3, -6283 * np.sin(6283 * 0.3), 5),  # a whole turn per 1e-3 of θ, spread past two turns
    (fast_x(1e12), 0.3, -1e12 * np.sin(1e12 * 0.3), 5),
    (fast_x(1600, within_a_turn), 0.3, -1600 * np.sin(480), 11),
    (curved, 0.05, -2000 * np.sin(100 * np.sin(1)) * np.cos(1), 7),  # slope 1080, curvature 3.4e4
    (falling, 0.05, -2000 * np.sin(100 * np.sin(1)) * np.cos(1), 7),  # slope -1080
], ids=["1600 per unit", "6283 per unit", "1e12 per unit", "1600 per unit kept within a turn", "steep and curved", "falling"])
def test_angles_moving_faster_than_a_turn_per_probe_step(gates, theta, gradient, builds):
    backend = ExactBackend()
    built, build = counted(korvid_circuit(gates, 1))
    r = asyncio.run(QuantumGradientComputer(backend).compute_gradients(build, z_loss, np.array([theta])))
    assert r.gradients[0] == pytest.approx(gradient, rel=1e-8)  # the stencil's h⁴ for the curved ones
    assert r.n_circuit_executions == backend.runs == 3
    assert len(built) == builds


def slope_of_cos(rate, theta):
    """d/dθ cos(kθ), kθ as float rounds it, by a central difference in 50 digits of the angle unwrapped."""
    with mpmath.workdps(50):
        angle, k, h = mpmath.mpf(rate * theta), mpmath.mpf(rate), mpmath.mpf(10) ** -25
        return float((mpmath.cos(angle + k * h) - mpmath.cos(angle - k * h)) / (2 * h))


@pytest.mark.parametrize("wrap", [within_a_turn, nearest_turn], ids=["%", "remainder"])
@pytest.mark.parametrize("rate, theta", [
    (2000, 0.3), (2000, 1.5), (2000, -1.5), (2000, 0.05), (6283, 0.3), (6283, -2.5), (20000, 0.3),
    (2 * np.pi / 1e-3 + 1, 0.3),  # the first reading's step moves it by a turn and 1e-3
    (1e7, 0.3), (1e7, 1.5),
])
def test_angles_kept_within_a_turn_get_the_rate_of_the_angle_unwrapped(rate, theta, wrap):
    backend = ExactBackend()
    r = asyncio.run(QuantumGradientComputer(backend).compute_gradients(
        korvid_circuit(fast_x(rate, wrap), 1), z_loss, np.array([theta])))
    exact = -rate * np.sin(rate * theta)
    assert exact == pytest.approx(slope_of_cos(rate, theta), rel=1e-12)
    assert r.gradients[0] == pytest.approx(exact, rel=1e-8)
    assert r.n_circuit_executions == backend.runs == 3


def test_a_qaoa_cost_layer_with_a_large_coefficient():
    from korvid.algorithms.qaoa import QAOA

    hamiltonian = [(1000.0, "ZZI"), (0.5, "IZZ"), (-0.3, "ZIZ")]
    qaoa = QAOA(hamiltonian, n_layers=1)
    theta = np.array([0.4, 0.3])  # [β, γ]

    def expected_cost(result):
        return sum(p * qaoa._evaluate_cost(bits) for bits, p in result.probabilities.items())

    r = asyncio.run(QuantumGradientComputer(ExactBackend()).compute_gradients(qaoa._create_circuit, expected_cost, theta))

    # exact: ψ = e^{-iβΣX} e^{-iγH} |+++>, H diagonal (qubit q is bit q), E = <ψ|H|ψ>
    index = np.arange(8)
    z = lambda q: 1 - 2 * ((index >> q) & 1)
    h = sum(c * np.prod([z(q) for q, letter in enumerate(pauli) if letter == "Z"], axis=0) for c, pauli in hamiltonian)
    mixer = sum(np.eye(8)[index ^ (1 << q)] for q in range(3))  # ΣX
    w, v = np.linalg.eigh(mixer)
    rotate = v @ np.diag(np.exp(-1j * theta[0] * w)) @ v.conj().T
    psi = rotate @ (np.exp(-1j * theta[1] * h) / np.sqrt(8))
    d_gamma = rotate @ (-1j * h * np.exp(-1j * theta[1] * h) / np.sqrt(8))
    d_beta = -1j * mixer @ psi
    exact = [2 * np.real(np.vdot(psi, h * d)) for d in (d_beta, d_gamma)]
    assert abs(exact[1]) > 1e5
    np.testing.assert_allclose(r.gradients, exact, rtol=1e-9)
    assert r.function_value == pytest.approx(np.real(np.vdot(psi, h * psi)))


def every_kind(kind, key):
    """One gate of each angle-bearing kind with its angle 1.5θ + 0.1, between fixed gates."""
    def build(t):
        angle = 1.5 * float(t[0]) + 0.1
        if kind == "PHASE":
            c = QuantumCircuit(2)
            for gate in [QuantumGate(InterfaceGate.HADAMARD, [1]), QuantumGate(InterfaceGate.RY, [0], {"angle": 0.4}),
                         QuantumGate(InterfaceGate.PHASE, [1], {"angle": angle}), QuantumGate(InterfaceGate.HADAMARD, [1]),
                         QuantumGate(InterfaceGate.CNOT, [1, 0])]:
                c.add_gate(gate)
            return c
        c = UnifiedCircuit(2)
        c.add_gate(GateType.RY, [0], parameters={"angle": 0.4})
        c.add_gate(GateType.RX, [1], parameters={"angle": -0.8})
        parameters = {"phi0": 0.3, "phi1": -0.2, "theta": np.pi / 4} if kind == "MS" else {}
        parameters[key] = angle
        c.add_gate(GateType[kind], [0, 1] if kind == "MS" else [1], parameters=parameters)
        c.add_gate(GateType.CNOT, [1, 0])
        return c
    return build


ANGLE_CASES = [
    ("RX", "angle", 3), ("RY", "angle", 3), ("RZ", "angle", 3), ("PHASE", "angle", 3), ("GPI", "phi", 3),
    ("GPI2", "phi", 5), ("MS", "phi0", 5), ("MS", "phi1", 5), ("MS", "theta", 3)]


def test_angle_cases_cover_every_angle_of_the_circuit_model():
    every = {(kind.value, key) for kind in GateType for key in ep.GATE_TABLE[kind.value][3]}
    assert {(kind, key) for kind, key, _ in ANGLE_CASES if kind != "PHASE"} == every


@pytest.mark.parametrize("kind, key, runs", ANGLE_CASES)
def test_every_angle_bearing_gate_kind_gets_its_exact_shift_rule(kind, key, runs):
    phi, _ = target_state(2)

    def loss(result):
        return float(abs(np.vdot(phi, result.state_vector())) ** 2)  # linear in the state's density matrix

    build = every_kind(kind, key)
    backend = ExactStateBackend()
    theta = np.array([0.45])
    r = asyncio.run(QuantumGradientComputer(backend).compute_gradients(build, loss, theta))
    expected = central_difference(lambda t: loss(asyncio.run(ExactStateBackend().execute_circuit(build(t)))), theta)
    assert abs(expected[0]) > 0.01
    np.testing.assert_allclose(r.gradients, expected, atol=1e-8)
    assert r.n_circuit_executions == backend.runs == runs


def z_loss(result):
    return result.probabilities["0"] - result.probabilities["1"]


def one_ry(angle_of):
    return lambda t: UnifiedCircuit(1).add_gate(GateType.RY, [0], parameters={"angle": float(angle_of(t))})


def changing_gates(t):
    c = one_ry(lambda t: t[0])(t)
    if t[0] > 0.5:
        c.add_gate(GateType.RX, [0], parameters={"angle": 0.1})
    return c


@pytest.mark.parametrize("builder, theta, error, match", [
    (one_ry(lambda t: t[0]), [0.1, np.nan], ValueError, "parameters must be finite, got nan at index 1"),
    (one_ry(lambda t: t[0]), [np.inf], ValueError, "parameters must be finite, got inf at index 0"),
    (lambda t: "H 0", [0.1], TypeError, "must return a backend-interface QuantumCircuit or a UnifiedCircuit, got str"),
    (changing_gates, [0.5], ValueError, r"built other gates with parameter 0 moved by 0.002 \(2 gate angles instead of 1\)"),
    (one_ry(lambda t: abs(t[0])), [0.0], ValueError,
     r"'angle' of gate 0 \(RY\) is not a smooth function of parameter 0 at 0.0: its slopes around it run from -1.0 to 1.0"),
    (one_ry(lambda t: t[0] + (t[0] > 0.3)), [0.3], ValueError, "is not a smooth function of parameter 0"),
    (one_ry(lambda t: nearest_turn(1e9 * t[0])), [0.3], ValueError, "is not a smooth function of parameter 0"),
    (one_ry(lambda t: (1e12 * t[0]) % (2 * np.pi)), [0.3], ValueError, "is not a smooth function of parameter 0"),
], ids=["nan", "inf", "not a circuit", "gates change", "kink", "jump", "kept within a turn at 1e9 per unit",
        "kept within a turn at 1e12 per unit"])
def test_circuits_the_gradient_cannot_follow_are_refused_before_any_run(builder, theta, error, match):
    backend = RecordingBackend()
    with pytest.raises(error, match=match):
        asyncio.run(QuantumGradientComputer(backend).compute_gradients(builder, z_loss, np.array(theta)))
    assert backend.calls == []


def test_a_parameter_that_moves_no_gate_runs_nothing_and_gets_zero():
    build = korvid_circuit(lambda t: [("RY", [0], t[1])], 1)
    backend = ExactBackend()
    r = asyncio.run(QuantumGradientComputer(backend).compute_gradients(build, z_loss, np.array([0.3, 0.7])))
    np.testing.assert_allclose(r.gradients, [0.0, -np.sin(0.7)], atol=1e-9)
    assert r.n_circuit_executions == backend.runs == 3


# ---------------------------------------------------------------- wherever the result keeps its data

class InSlots:
    __slots__ = ("probabilities", "total_shots")

    def __init__(self, probabilities):
        self.probabilities, self.total_shots = probabilities, 1000


class Held:
    def __init__(self, probabilities):
        self.probabilities = probabilities


class PropertyOverHeld:
    def __init__(self, probabilities):
        self._run = Held(probabilities)

    @property
    def probabilities(self):
        return self._run.probabilities


Named = collections.namedtuple("Named", "probabilities total_shots")


@dataclasses.dataclass(frozen=True)
class Frozen:
    probabilities: dict
    total_shots: int = 1000


class Sealed:
    """Immutable: its own constructor is the only way to a changed one."""
    __slots__ = ("_probabilities",)

    def __init__(self, probabilities):
        object.__setattr__(self, "_probabilities", dict(probabilities))

    def __setattr__(self, name, value):
        raise AttributeError(f"Sealed is immutable ({name})")

    @property
    def probabilities(self):
        return self._probabilities


class Opaque:
    """Its distribution lives in a closure: nothing a copy could be given."""
    __slots__ = ("_read",)

    def __init__(self, probabilities):
        self._read = lambda: probabilities

    @property
    def probabilities(self):
        return self._read()


class Unbuildable(Sealed):
    __slots__ = ()

    def __init__(self, probabilities, signature):
        super().__init__(probabilities)


class ReadThroughClosure:
    """state_vector() reads a closure, so a moved copy needs a method of its own."""

    def __init__(self, state):
        self.state_vector = lambda: state
        self.probabilities = {"00": float(abs(state[0]) ** 2), "11": float(abs(state[3]) ** 2)}


RESULT_KINDS = {
    "instance dict": lambda p, state: ExecutionResult({}, p, 1000, {}),
    "slots": lambda p, state: InSlots(p),
    "property over a held object": lambda p, state: PropertyOverHeld(p),
    "namedtuple": lambda p, state: Named(p, 1000),
    "class attributes": lambda p, state: type("ClassHeld", (), {"probabilities": p, "total_shots": 1000})(),
    "frozen dataclass": lambda p, state: Frozen(p),
    "the type's constructor": lambda p, state: Sealed(p),
    "state_vector() over a closure": lambda p, state: ReadThroughClosure(state),
}


class ResultsAs(ExactStateBackend):
    def __init__(self, make):
        super().__init__()
        self.make = make

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        result = await super().execute_circuit(circuit, shots)
        return self.make(dict(result.probabilities), np.array(result.state_vector()))


def p_loss(result):
    p = result.probabilities
    return float(np.log(p["00"] + 0.1) + 3 * p["11"] ** 2)


def two_qubit_circuit(t):
    return korvid_circuit(lambda t: [("RY", [0], t[0]), ("CNOT", [0, 1], None), ("RX", [1], t[1])], 2)(t)


@pytest.mark.parametrize("kind", RESULT_KINDS)
def test_the_data_moves_wherever_the_result_keeps_it(kind):
    theta = np.array([0.7, -0.4])
    backend = ResultsAs(RESULT_KINDS[kind])
    r = asyncio.run(QuantumGradientComputer(backend).compute_gradients(two_qubit_circuit, p_loss, theta))
    expected = central_difference(lambda t: p_loss(asyncio.run(ExactBackend().execute_circuit(two_qubit_circuit(t)))),
                                  theta)
    assert np.all(np.abs(expected) > 0.1)
    np.testing.assert_allclose(r.gradients, expected, atol=1e-8)
    assert r.n_circuit_executions == 5


@pytest.mark.parametrize("make, match", [
    (Opaque, "the loss of a result of type Opaque changes from run to run, but nothing the result holds moves"),
    (lambda p: Unbuildable(p, None), r"cannot make a moved copy of a result of type Unbuildable to differentiate the "
     r"loss through: copy.copy raises AttributeError: Sealed is immutable \(_probabilities\); its constructor needs "
     r"'signature', which the result does not hold. The result type needs what changes between runs "
     r"\('_probabilities'\)"),
], ids=["nothing moves", "no copy and no constructor"])
def test_a_result_that_cannot_be_moved_is_refused(make, match):
    backend = ResultsAs(lambda p, state: make(p))
    with pytest.raises(TypeError, match=match):
        asyncio.run(QuantumGradientComputer(backend).compute_gradients(two_qubit_circuit, p_loss, np.array([0.7, -0.4])))


def test_a_loss_blind_to_what_cannot_move_gets_zero():
    backend = ResultsAs(lambda p, state: Opaque(p))
    r = asyncio.run(QuantumGradientComputer(backend).compute_gradients(two_qubit_circuit, lambda r: 1.5,
                                                                       np.array([0.7, -0.4])))
    np.testing.assert_array_equal(r.gradients, [0.0, 0.0])


def rebinding_one_circuit():
    circuit = korvid_circuit(two_qubits, 2)(np.zeros(2))

    def rebind(t):
        for gate, angle in zip([g for g in circuit.gates if g.parameters], [t[0], t[0], t[1]]):
            gate.parameters["angle"] = float(angle)
        return circuit
    return rebind


def one_table_for_both_gates(t):
    c = QuantumCircuit(2)
    shared_table = {"angle": float(t[0])}
    for gate in [QuantumGate(InterfaceGate.RY, [0], shared_table), QuantumGate(InterfaceGate.RY, [1], shared_table),
                 QuantumGate(InterfaceGate.CNOT, [0, 1]), QuantumGate(InterfaceGate.RX, [1], {"angle": float(t[1])})]:
        c.add_gate(gate)
    return c


@pytest.mark.parametrize("make", [rebinding_one_circuit, lambda: one_table_for_both_gates],
                         ids=["one circuit rebound in place", "one parameter table for two gates"])
def test_builders_whose_circuits_share_objects(make):
    theta = np.array([0.7, -0.4])
    r = asyncio.run(QuantumGradientComputer(ExactBackend()).compute_gradients(make(), p_loss, theta))
    build = korvid_circuit(two_qubits, 2)
    expected = central_difference(lambda t: p_loss(asyncio.run(ExactBackend().execute_circuit(build(t)))), theta)
    np.testing.assert_allclose(r.gradients, expected, atol=1e-8)
    assert r.function_value == pytest.approx(p_loss(asyncio.run(ExactBackend().execute_circuit(build(theta)))))
