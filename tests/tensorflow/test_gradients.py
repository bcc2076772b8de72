"""Gradient computers on circuit-model circuits, against numpy references."""

import numpy as np
import pytest

import tensorflow as tf
from korvid.backends import BackendManager
from korvid.core import GateType, UnifiedCircuit
from korvid.tensorflow import gradients as G
from support.circuit_reference import expectations
from support.helpers import run_fresh

RNG = np.random.default_rng(11)


def template(n=3, layers=2):
    c = UnifiedCircuit(n)
    for layer in range(layers):
        c.add_parameterized_layer(GateType.RY, f"y{layer}")
        c.add_parameterized_layer(GateType.RZ, f"z{layer}")
        c.add_entangling_layer(GateType.CNOT, "circular")
    c.add_parameterized_layer(GateType.RX, "x")
    return c


def shared():
    """One parameter drives several gates: its derivative is the sum over them."""
    c = UnifiedCircuit(2)
    c.add_parameterized_layer(GateType.RY, "a")   # a_0, a_1
    c.add_entangling_layer(GateType.CNOT, "linear")
    c.add_parameterized_layer(GateType.RY, "a")   # the same a_0, a_1 again
    c.add_parameterized_layer(GateType.RZ, "b")
    c.add_gate("H", [1])
    return c


def value(circuit, theta):
    names = circuit.get_parameter_names()
    return float(np.mean(expectations(circuit.bind_parameters(dict(zip(names, map(float, theta)))))))


def numeric_gradient(circuit, theta, h=1e-6):
    out = np.zeros(len(theta))
    for i in range(len(theta)):
        e = np.zeros(len(theta))
        e[i] = h
        out[i] = (value(circuit, theta + e) - value(circuit, theta - e)) / (2 * h)
    return out


class CountingBackend:
    def __init__(self, inner):
        self.inner, self.shots = inner, []

    def execute(self, circuit, shots=1000):
        self.shots.append(shots)
        return self.inner.execute(circuit, shots=shots)


def counted(computer):
    computer.backend = CountingBackend(computer.backend)
    return computer.backend


def parameterised_gates(circuit):
    return sum(1 for gate in circuit.gates if gate.parameters)


@pytest.mark.parametrize("make, build", [
    (G.ParameterShiftGradient, template), (G.ParameterShiftGradient, shared),
    (G.AdjointGradient, template), (G.AdjointGradient, shared)])
def test_value_and_gradient_through_the_tape(make, build):
    circuit = build()
    computer = make()
    runs = counted(computer)
    theta = RNG.uniform(-np.pi, np.pi, circuit.n_parameters)
    params = tf.constant(theta, tf.float32)
    with tf.GradientTape() as tape:
        tape.watch(params)
        out = computer.compute_with_gradient(circuit, params)
        loss = 3.0 * out
    assert out.dtype == tf.float32 and out.shape == ()
    assert float(out) == pytest.approx(value(circuit, params.numpy()), abs=1e-6)
    assert runs.shots == [1000]
    grad = tape.gradient(loss, params)
    assert grad.dtype == tf.float32
    np.testing.assert_allclose(grad.numpy(), 3.0 * numeric_gradient(circuit, params.numpy().astype(float)),
                               atol=2e-5)
    # the shift rule runs a pair for each gate a parameter drives; the adjoint gradient runs nothing
    expected_runs = 1 + (2 * parameterised_gates(circuit) if make is G.ParameterShiftGradient else 0)
    assert len(runs.shots) == expected_runs


@pytest.mark.parametrize("kind", ["lightning", "qsim"])
def test_parameter_shift_on_sampling_backends(kind):
    from korvid.backends.hallowen import QsimBackend
    from korvid.backends.ostrakel import LightningBackend
    circuit = template(2, 1)
    computer = G.ParameterShiftGradient()
    computer.backend = {"lightning": LightningBackend, "qsim": QsimBackend}[kind]()
    theta = RNG.uniform(-np.pi, np.pi, circuit.n_parameters)
    # the mean of two <Z> from 1000 shots each, and gradients of two such: within 5 standard deviations
    assert float(computer._forward(circuit, tf.constant(theta))) == pytest.approx(value(circuit, theta), abs=0.12)
    np.testing.assert_allclose(computer._compute_gradients(circuit, tf.constant(theta)).numpy(),
                               numeric_gradient(circuit, theta), atol=0.12)


def test_adjoint_and_parameter_shift_agree_and_zero_upstream_gives_zeros():
    c = template(4, 3)
    theta = tf.constant(RNG.uniform(-3, 3, c.n_parameters))
    shift = G.ParameterShiftGradient()._compute_gradients(c, theta)
    adjoint = G.AdjointGradient()._compute_adjoint_gradients(c, theta)
    assert shift.dtype == adjoint.dtype == tf.float32
    np.testing.assert_allclose(adjoint.numpy(), shift.numpy(), atol=1e-6)
    params = tf.constant(theta)
    with tf.GradientTape() as tape:
        tape.watch(params)
        out = 0.0 * G.AdjointGradient().compute_with_gradient(c, params)
    assert not np.any(tape.gradient(out, params).numpy())


@pytest.mark.parametrize("length", [2, 12])  # shorter: the rest stay symbolic; longer: surplus ignored
def test_parameter_vectors_of_other_lengths(length):
    c = template(2, 1)  # 6 parameters
    computer = G.ParameterShiftGradient()
    runs = counted(computer)
    theta = RNG.uniform(-3, 3, length)
    if length < c.n_parameters:
        with pytest.raises(ValueError, match="unbound parameters"):
            computer._forward(c, tf.constant(theta))
        return
    assert float(computer._forward(c, tf.constant(theta))) == pytest.approx(value(c, theta[:6]), abs=1e-6)
    adjoint = G.AdjointGradient()._compute_adjoint_gradients(c, tf.constant(theta)).numpy()
    assert adjoint.shape == (12,) and not np.any(adjoint[6:])
    np.testing.assert_allclose(adjoint[:6], numeric_gradient(c, theta[:6]), atol=1e-6)
    assert len(runs.shots) == 1


def test_shift_amounts_empty_vectors_and_batches():
    c = template(2, 1)
    theta = RNG.uniform(-3, 3, 6)
    wide = G.ParameterShiftGradient(shift_amount=0.1)._compute_gradients(c, tf.constant(theta)).numpy()
    for i in range(6):
        e = np.zeros(6)
        e[i] = 0.1
        assert wide[i] == pytest.approx((value(c, theta + e) - value(c, theta - e)) / 2, abs=1e-6)
    computer = G.ParameterShiftGradient()
    runs = counted(computer)
    empty = computer._compute_gradients(c, tf.constant([], tf.float32))
    assert empty.dtype == tf.float32 and empty.shape == (0,) and runs.shots == []

    other = template(2, 1)
    batch = tf.constant(RNG.uniform(-3, 3, (3, 6)))  # a surplus row is ignored
    rows = computer.compute_batch([c, other], batch)
    assert rows.dtype == tf.float32 and rows.shape == (2, 6)
    for b in range(2):
        np.testing.assert_allclose(rows.numpy()[b], numeric_gradient(c, batch.numpy()[b]), atol=1e-5)
    with pytest.raises(Exception):
        computer.compute_batch([c, c, c], batch[:2])


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_parameter_shift_refuses_non_finite_parameters_before_running(bad):
    c = template(2, 1)
    computer = G.ParameterShiftGradient()
    runs = counted(computer)
    theta = np.full(6, 0.3)
    theta[4] = bad
    with pytest.raises(ValueError, match=f"parameters must be finite, got {bad} at index 4"):
        computer._compute_gradients(c, tf.constant(theta))
    assert runs.shots == []


# ---------------------------------------------------------------- IonQ-native gates

# A parameter "a" in the gates' slots (kind, qubits, parameters, the key "a" fills), between RY(0.5) on
# both qubits and H on both; Cirq's IonQ gates are the reference (phases in turns, MS's θ = IonQ's / 2).
NATIVE = {
    "GPI": [("GPI", [0], {}, "phi")],
    "GPI2": [("GPI2", [1], {}, "phi")],
    "MS phi0": [("MS", [0, 1], {"phi1": -0.2}, "phi0")],
    "MS phi1": [("MS", [1, 0], {"phi0": 0.3}, "phi1")],
    "MS theta": [("MS", [0, 1], {"phi0": 0.3, "phi1": -0.2}, "theta")],
    "GPI2 and MS": [("GPI2", [0], {}, "phi"), ("MS", [0, 1], {"phi1": 0.4}, "phi0")],
}


def native_circuit(gates):
    from korvid.core.ambrelith import Parameter

    c = UnifiedCircuit(2)
    for q in (0, 1):
        c.add_gate(GateType.RY, [q], parameters={"angle": 0.5})
    a = Parameter("a", 0.0, is_symbolic=True)
    for kind, qubits, fixed, key in gates:
        c.add_gate(GateType[kind], qubits, parameters={**fixed, key: a})
    for q in (0, 1):
        c.add_gate(GateType.H, [q])
    return c


def cirq_value(gates, a):
    import cirq
    import cirq_ionq

    qubits = cirq.LineQubit.range(2)
    ops = [cirq.ry(0.5)(q) for q in qubits]
    for kind, wires, fixed, key in gates:
        p = {**fixed, key: a}
        on = [qubits[w] for w in wires]
        if kind == "GPI":
            ops.append(cirq_ionq.GPIGate(phi=p["phi"] / (2 * np.pi))(*on))
        elif kind == "GPI2":
            ops.append(cirq_ionq.GPI2Gate(phi=p["phi"] / (2 * np.pi))(*on))
        else:
            ops.append(cirq_ionq.MSGate(phi0=p["phi0"] / (2 * np.pi), phi1=p["phi1"] / (2 * np.pi),
                                        theta=p.get("theta", np.pi / 4) / np.pi)(*on))
    ops += [cirq.H(q) for q in qubits]
    psi = cirq.final_state_vector(cirq.Circuit(ops), qubit_order=qubits, dtype=np.complex128)
    p = (abs(psi) ** 2).reshape(2, 2)  # axis q is qubit q
    return float(np.mean([p[0].sum() - p[1].sum(), p[:, 0].sum() - p[:, 1].sum()]))


@pytest.mark.parametrize("name", NATIVE)
def test_parameter_shift_is_exact_for_gpi_gpi2_and_ms(name):
    gates = NATIVE[name]
    circuit = native_circuit(gates)
    computer = G.ParameterShiftGradient()
    runs = counted(computer)
    a, h = 0.7, 1e-6
    assert float(computer._forward(circuit, tf.constant([a]))) == pytest.approx(cirq_value(gates, a), abs=1e-6)
    gradient = computer._compute_gradients(circuit, tf.constant([a])).numpy()
    expected = (cirq_value(gates, a + h) - cirq_value(gates, a - h)) / (2 * h)
    assert abs(expected) > 0.05
    assert gradient[0] == pytest.approx(expected, abs=2e-6)
    # two runs for GPI's phase and MS's angle, four for GPI2's and MS's phases
    assert len(runs.shots) == 1 + sum(2 if kind == "GPI" or key == "theta" else 4 for kind, _, _, key in gates)


def test_spsa_estimates():
    c = template(2, 1)
    calls = []

    def loss_fn(circuit, params):
        calls.append(params.numpy())
        return tf.reduce_sum(params * tf.constant(np.arange(1.0, 7.0), params.dtype))

    theta = tf.constant(RNG.uniform(-1, 1, 6))  # float64
    est = G.SPSAGradient(epsilon=0.05, num_samples=3).compute(c, theta, loss_fn)
    assert est.dtype == tf.float32 and len(calls) == 6
    deltas = [(plus - minus) / 0.1 for plus, minus in zip(calls[::2], calls[1::2])]
    for d in deltas:
        np.testing.assert_allclose(np.abs(d), 1.0)
    # a linear loss: each estimate is (g . delta) * delta
    g = np.arange(1.0, 7.0)
    np.testing.assert_allclose(est.numpy(), np.mean([(g @ d) * d for d in deltas], axis=0), rtol=1e-5)
    assert np.all(np.isnan(G.SPSAGradient(num_samples=0).compute(c, theta, loss_fn).numpy()))


def test_spsa_refuses_a_draw_of_another_count_before_any_loss(monkeypatch):
    # one entry broadcasts over the parameters: only its count shows that it does not fit them
    monkeypatch.setattr(np.random, "choice", lambda values, size: np.array([1]))
    calls = []
    with pytest.raises(ValueError, match="^numpy.random.choice gave 1 values where 6 were asked for$"):
        G.SPSAGradient().compute(template(2, 1), tf.zeros(6), lambda c, p: calls.append(p) or 0.0)
    assert calls == []


@pytest.mark.parametrize("backend, n_params, method", [
    ("lightning.gpu", 19, "adjoint"), ("LIGHTNING", 20, "spsa"), ("my_Lightning_x", 0, "adjoint"),
    ("qsim", 9, "parameter_shift"), ("lightning", 9, "adjoint"), ("qsim", 10, "spsa"),
])
def test_select_gradient_method(backend, n_params, method):
    c = UnifiedCircuit(1)
    for i in range(n_params):
        c.add_gate("RY", [0], parameters={"angle": f"p{i}"})
    assert c.n_parameters == n_params
    assert G.select_gradient_method(c, backend) == method
    assert G.select_gradient_method(c) == G.select_gradient_method(c, "qsim")


def test_constructors_and_argument_types():
    shift = G.ParameterShiftGradient()
    assert (shift.backend_name, shift.shift_amount) == ("qsim", np.pi / 2)
    assert shift.backend is BackendManager.get_backend("qsim")
    assert G.AdjointGradient().backend is BackendManager.get_backend("lightning")
    spsa = G.SPSAGradient("simulator", 1, 2.9)
    assert (spsa.epsilon, spsa.num_samples) == (1.0, 2) and isinstance(spsa.epsilon, float)
    for make in (lambda: G.ParameterShiftGradient(backend=type("S", (str,), {})("qsim")),
                 lambda: G.ParameterShiftGradient(shift_amount="big"),
                 lambda: G.SPSAGradient(num_samples="3"),
                 lambda: G.AdjointGradient(None),
                 lambda: shift.compute_batch((template(),), tf.zeros((1, 12)))):
        with pytest.raises(TypeError):
            make()
    with pytest.raises(ValueError, match="Unknown backend"):
        G.AdjointGradient("nowhere")
    assert not hasattr(shift, "compute") and not hasattr(G.SPSAGradient(), "compute_with_gradient")


def test_without_tensorflow_the_module_loads_and_constructors_refuse():
    out = run_fresh("""
from korvid.core import UnifiedCircuit
from korvid.tensorflow import gradients as G
print(G.HAS_TENSORFLOW, G.select_gradient_method(UnifiedCircuit(1), "lightning"))
for make in (G.ParameterShiftGradient, G.AdjointGradient, G.SPSAGradient):
    try:
        make()
    except ImportError as e:
        print(e)
""", without="tensorflow").stdout
    assert out.splitlines() == ["False adjoint"] + ["TensorFlow is required. Install with: pip install tensorflow"] * 3
