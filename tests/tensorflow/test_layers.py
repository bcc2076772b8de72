"""Keras circuit and encoding layers against numpy references."""

import asyncio

import numpy as np
import pytest

import keras
import tensorflow as tf
from korvid.backends import MockQuantumBackend
from korvid.tensorflow import layers as L
from support.circuit_reference import expectations
from support.helpers import run_fresh

RNG = np.random.default_rng(7)


def built(n, **kwargs):
    layer = L.QuantumLayer(n, **kwargs)
    layer.build((None, n))
    return layer


def reference_outputs(layer, x, theta, bases=None):
    """What the layer should give: the template bound per row, the missing features as 0.0."""
    names = layer.circuit_template.get_parameter_names()
    angle = layer.input_encoding == "angle"
    weights = [nm for nm in names if not (angle and nm.startswith("input_encoding"))]
    rows = []
    for row in np.asarray(x, dtype=float):
        values = dict(zip(weights, map(float, theta)))
        if angle:
            values.update({f"input_encoding_{q}": float(row[q]) if q < len(row) else 0.0
                           for q in range(layer.n_qubits)})
        rows.append(expectations(layer.circuit_template.bind_parameters(values), bases or layer.measurement))
    return np.array(rows).reshape(len(x), layer.n_qubits)


# ---------------------------------------------------------------- template

@pytest.mark.parametrize("n, depth, encoding, params, cnots", [
    (3, 2, "angle", 15, [[0, 1], [1, 2]]),        # entangling only after layer 0
    (2, 1, "angle", 6, [[0, 1]]),                  # depth 1: the one layer is followed by one
    (3, 0, "angle", 3, []),                        # encoding only; the weight binds nothing
    (3, 2, "none", 12, [[0, 1], [1, 2]]),
    (3, 2, "amplitude", 12, [[0, 1], [1, 2]]),
])
def test_template_layout(n, depth, encoding, params, cnots):
    layer = built(n, depth=depth, input_encoding=encoding, entanglement="linear" if depth else "bogus")
    t = layer.circuit_template
    assert t.n_parameters == params == layer.n_parameters
    assert tuple(layer.theta.shape) == (params,) and layer.theta.dtype == "float32"
    assert layer.theta.name == "quantum_parameters" and layer.theta.trainable
    assert [list(g.targets) for g in t.gates if g.gate_type.value == "CNOT"] == cnots
    names = t.get_parameter_names()
    assert names[0] == ("input_encoding_0" if encoding == "angle" else "theta_y_0_0")


def test_bad_patterns_and_widths_fail_at_build():
    with pytest.raises(ValueError, match="Unknown entanglement pattern: ring"):
        built(2, entanglement="ring")
    with pytest.raises(ValueError, match="at least 1 qubit"):
        L.QuantumLayer(0).build((None, 1))


@pytest.mark.parametrize("kwargs, error", [
    ({"n_qubits": "3"}, "n_qubits"),
    ({"n_qubits": None}, "n_qubits"),
    ({"n_qubits": 2, "depth": "2"}, "depth"),
    ({"n_qubits": 2, "backend": None}, "backend"),
    ({"n_qubits": 2, "entanglement": 3}, "entanglement"),
    ({"n_qubits": 2, "input_encoding": type("S", (str,), {})("angle")}, "input_encoding"),
])
def test_argument_types(kwargs, error):
    with pytest.raises(TypeError, match=error):
        L.QuantumLayer(**kwargs)


# each of these used to give outputs of 0.0 with zero gradients, so a model trained on constants
@pytest.mark.parametrize("measurement, kind, message", [
    ("ZZ", ValueError, "Unknown observable 'ZZ': measurement takes 'X', 'Y' or 'Z' (or a list of them, one per qubit)"),
    ("x", ValueError, "Unknown observable 'x': measurement takes 'X', 'Y' or 'Z' (or a list of them, one per qubit)"),
    (["Z", "Q"], ValueError,
     "Unknown observable 'Q' for qubit 1: measurement takes 'X', 'Y' or 'Z' (or a list of them, one per qubit)"),
    ([None], TypeError, "measurement must be 'X', 'Y' or 'Z' (or a list of them, one per qubit), not NoneType for qubit 0"),
    (("X", "Y"), TypeError, "measurement must be 'X', 'Y' or 'Z' (or a list of them, one per qubit), not tuple"),
])
def test_an_observable_without_an_expectation_value_is_refused(measurement, kind, message):
    with pytest.raises(kind) as error:
        L.QuantumLayer(2, measurement=measurement)
    assert str(error.value) == message


def test_numbers_truncate_and_config_round_trips():
    layer = L.QuantumLayer(3.9, depth=True, measurement="X", name="q")
    assert (layer.n_qubits, layer.depth, layer.measurement) == (3, 1, ["X", "X", "X"])
    given = ["Z", "Y"]
    assert L.QuantumLayer(2, measurement=given).measurement is given
    config = layer.get_config()
    assert {k: config[k] for k in ("n_qubits", "depth", "backend", "entanglement", "measurement",
                                   "input_encoding", "name")} == {
        "n_qubits": 3, "depth": 1, "backend": "mock_ideal", "entanglement": "linear",
        "measurement": ["X", "X", "X"], "input_encoding": "angle", "name": "q"}
    again = L.QuantumLayer.from_config(config)
    assert type(again) is L.QuantumLayer and again.get_config() == config
    assert layer.compute_output_shape((None, 8)) == (None, 3)
    with pytest.raises(TypeError):
        L.QuantumLayer.from_config(None)


def test_one_manager_per_process(monkeypatch):
    monkeypatch.setattr(L, "_global_backend_manager", None)

    def failing():
        raise RuntimeError("no backends")

    monkeypatch.setattr(L, "create_default_backend_manager", failing)
    with pytest.raises(RuntimeError, match="no backends"):
        L.get_backend_manager()
    assert L._global_backend_manager is None
    monkeypatch.undo()  # the next call tries again
    assert L.get_backend_manager() is L.get_backend_manager()
    a, b = built(2), built(2, backend="qsim")
    assert a.backend is L.get_backend_manager().get_backend("mock_ideal")
    assert b.backend is L.get_backend_manager().get_backend("qsim")


# ---------------------------------------------------------------- forward values

@pytest.mark.parametrize("n, depth, encoding, measurement, features", [
    (3, 2, "angle", "Z", 3),
    (4, 2, "angle", "Z", 2),               # missing features are bound to 0.0
    (3, 1, "angle", ["Y", "X"], 5),        # features past n_qubits are ignored; qubit 2 counts as Z
    (2, 2, "none", ["X", "Y"], 2),
    (3, 2, "angle", ["Z", "X", "Y"], 3),
])
def test_outputs_are_the_expectation_values_of_each_sample(n, depth, encoding, measurement, features):
    layer = built(n, depth=depth, input_encoding=encoding, measurement=measurement)
    x = RNG.uniform(-2, 2, (5, features)).astype("float32")
    out = layer(tf.constant(x))
    assert out.dtype == tf.float32 and tuple(out.shape) == (5, n)
    bases = (list(measurement) if isinstance(measurement, list) else [measurement] * n)
    bases += ["Z"] * (n - len(bases))
    np.testing.assert_allclose(out.numpy(), reference_outputs(layer, x, layer.theta.numpy(), bases), atol=2e-6)


def test_empty_batch_runs_nothing():
    layer = built(3)
    layer.backend = None  # any backend call would fail
    out = layer(tf.zeros((0, 3)))
    assert tuple(out.shape) == (0, 3)


class _ExecuteOnly:
    def __init__(self):
        self.calls = []
        self.inner = MockQuantumBackend()

    def execute(self, circuit, shots=1000):
        self.calls.append(shots)
        return self.inner.execute(circuit, shots=shots)


class _Both(_ExecuteOnly):
    async def execute_circuit(self, circuit, shots=1000):
        return self.inner.execute(circuit, shots=shots)


def test_backend_operations_and_their_fallback():
    layer = built(2)
    layer.backend = _ExecuteOnly()
    layer(tf.ones((3, 2)))
    assert layer.backend.calls == [1000] * 3
    layer.backend = _Both()
    layer(tf.ones((3, 2)))
    assert layer.backend.calls == []
    layer.backend = object()
    with pytest.raises(Exception, match="Backend object has neither execute_circuit\\(\\) nor execute\\(\\) method"):
        layer(tf.ones((1, 2)))


class _BrokenInside(_ExecuteOnly):
    async def execute_circuit(self, circuit, shots=1000):
        return self.inner.no_such_operation(circuit)  # a fault inside the backend's own run


def test_an_attribute_error_inside_execute_circuit_is_not_a_missing_operation():
    layer = built(2)
    layer.backend = _BrokenInside()
    circuit = layer._prepare_circuits_numpy(np.ones((1, 2)), layer.theta.numpy())[0]
    with pytest.raises(AttributeError, match="no_such_operation"):
        layer._execute_circuits_numpy([circuit])
    with pytest.raises(Exception, match="no_such_operation"):
        layer(tf.ones((1, 2)))
    assert layer.backend.calls == []  # never sent to execute instead


def test_circuits_added_to_the_list_during_the_runs_are_not_run():
    layer = built(2)
    circuits = layer._prepare_circuits_numpy(np.ones((2, 2)), layer.theta.numpy())

    class Growing(_Both):
        async def execute_circuit(self, circuit, shots=1000):
            circuits.append(circuit)  # the caller's list grows while it is read
            return self.inner.execute(circuit, shots=shots)

    layer.backend = Growing()
    assert layer._execute_circuits_numpy(circuits).shape == (2, 2)
    assert len(circuits) == 4


def test_a_short_answer_from_an_overridden_execution_is_refused():
    class Short(L.QuantumLayer):
        def _execute_circuits_numpy(self, circuits):
            return super()._execute_circuits_numpy(circuits)[:1]

    layer = Short(2)
    layer.build((None, 2))
    x = tf.ones((1, 2))
    with tf.GradientTape() as tape:
        tape.watch(x)
        out = tf.reduce_sum(layer(x))
    # 8 bound weight entries and 2 features, each shifted both ways
    with pytest.raises(Exception, match=r"_execute_circuits_numpy returned shape \(1, 2\) for 20 circuits of 2 qubits"):
        tape.gradient(out, [x, layer.theta])


def test_a_width_changed_after_the_forward_run_is_refused_by_the_gradient():
    layer = built(2)
    x = tf.ones((3, 2))
    with tf.GradientTape() as tape:
        tape.watch(x)
        out = tf.reduce_sum(layer(x))
    layer.n_qubits = 4  # the upstream gradient holds two values per sample, not four
    with pytest.raises(Exception, match=r"the upstream gradient of shape \(3, 2\) does not fit 3 samples of 4 qubits"):
        tape.gradient(out, [x, layer.theta])


def test_refuses_to_run_inside_an_event_loop():
    layer = built(2)

    async def inside():
        return layer(tf.ones((1, 2)))

    with pytest.raises(Exception, match="cannot be called from a running event loop"):
        asyncio.run(inside())


class _Result:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def test_expectations_from_measurements_and_unreadable_results():
    layer = L.QuantumLayer(3, measurement="Z")
    bits = np.array([[0, 1, 1], [0, 0, 1], [1, 1, 1], [0, 1, 0]])
    np.testing.assert_allclose(layer._compute_expectations(_Result(measurements=bits)), [0.5, -0.5, -0.5])
    np.testing.assert_allclose(layer._compute_expectations(_Result(measurements={"m": bits})), [0.5, -0.5, -0.5])
    with pytest.raises(ValueError, match="X expectation value needs the state vector"):
        L.QuantumLayer(3, measurement="X")._compute_expectations(_Result(measurements=bits))
    with pytest.raises(ValueError, match="Unexpected result format: dict"):
        layer._compute_expectations({"counts": {"000": 1}})
    with pytest.raises(ValueError, match="Unexpected result format"):
        layer._compute_expectations(_Result(state_vector=lambda: np.ones(4)))  # 2 qubits, not 3


def test_expectations_from_a_backend_interface_result():
    layer = L.QuantumLayer(3, measurement="Z")
    # bitstrings with qubit 0 first; probabilities are read before counts
    counts = {"011": 1, "001": 3}
    np.testing.assert_allclose(layer._compute_expectations(_Result(counts=counts, probabilities={})),
                               [1.0, 0.5, -1.0])
    np.testing.assert_allclose(layer._compute_expectations(_Result(counts={"000": 9}, probabilities={"110": 0.25,
                                                                                                      "000": 0.75})),
                               [0.5, 0.5, 1.0])
    with pytest.raises(ValueError, match="Y expectation value needs the state vector"):
        L.QuantumLayer(1, measurement="Y")._compute_expectations(_Result(counts={"1": 2}))
    with pytest.raises(ValueError, match="Unexpected result format: _Result"):
        layer._compute_expectations(_Result(counts={"01": 4}))  # too short for qubit 2


@pytest.fixture
def real_backend(monkeypatch):
    """The process-wide manager of the layers serving one real simulator backend as "real"."""
    from korvid.backends.hallowen import QsimBackend
    from korvid.backends.ostrakel import LightningBackend

    def use(kind):
        manager = L.BackendManager()
        manager.register_backend("real", {"lightning": LightningBackend, "qsim": QsimBackend}[kind]())
        monkeypatch.setattr(L, "_global_backend_manager", manager)
    return use


@pytest.mark.parametrize("kind", ["lightning", "qsim"])
def test_the_layer_runs_on_sampling_backends(real_backend, kind):
    real_backend(kind)
    layer = L.QuantumLayer(3, depth=2, backend="real")
    x = RNG.uniform(-2, 2, (4, 3)).astype("float32")
    out = layer(tf.constant(x)).numpy()
    # 1000 shots: <Z> within 5 standard deviations (at most 1/sqrt(1000) each)
    np.testing.assert_allclose(out, reference_outputs(layer, x, layer.theta.numpy()), atol=5 / np.sqrt(1000))
    with tf.GradientTape() as tape:
        total = tf.reduce_sum(layer(tf.constant(x)))
    assert np.all(np.isfinite(tape.gradient(total, layer.theta).numpy()))


@pytest.mark.parametrize("kind", ["lightning", "qsim"])
def test_model_fit_trains_on_sampling_backends(real_backend, kind):
    real_backend(kind)
    layer = L.QuantumLayer(1, depth=1, backend="real")  # <Z> = cos(x + theta_y)
    model = keras.Sequential([keras.Input((1,)), layer])
    model.compile(optimizer=keras.optimizers.Adam(0.3), loss="mse")
    layer.theta.assign([2.5, 0.0, 0.0])  # theta_y, theta_z; the weight has an entry per template name
    x = np.linspace(0.0, 1.0, 4, dtype="float32")[:, None]
    y = np.cos(x)
    model.fit(x, y, epochs=12, batch_size=4, verbose=0)
    exact = lambda t: float(np.mean((np.cos(x + t) - y) ** 2))  # noqa: E731
    assert exact(layer.theta.numpy()[0]) < 0.25 * exact(2.5)


# ---------------------------------------------------------------- gradients

def _vjp_reference(layer, x, theta, upstream, h=1e-4):
    """Central differences of sum(upstream * outputs) in the inputs and the weight."""
    f = lambda xx, tt: float(np.sum(upstream * reference_outputs(layer, xx, tt)))  # noqa: E731
    dx = np.zeros_like(x)
    for idx in np.ndindex(*x.shape):
        e = np.zeros_like(x)
        e[idx] = h
        dx[idx] = (f(x + e, theta) - f(x - e, theta)) / (2 * h)
    dt = np.zeros_like(theta)
    for i in range(len(theta)):
        e = np.zeros_like(theta)
        e[i] = h
        dt[i] = (f(x, theta + e) - f(x, theta - e)) / (2 * h)
    return dx, dt


@pytest.mark.parametrize("n, depth, encoding, features", [
    (3, 2, "angle", 4),     # the fourth feature has no qubit: zero gradient
    (3, 1, "angle", 2),
    (2, 2, "none", 2),      # inputs only count the samples
])
def test_gradients_of_inputs_and_weight_match_numeric_derivatives(n, depth, encoding, features):
    layer = built(n, depth=depth, input_encoding=encoding)
    x = RNG.uniform(-2, 2, (3, features))
    upstream = RNG.normal(size=(3, n))
    xt = tf.constant(x, tf.float32)
    with tf.GradientTape() as tape:
        tape.watch(xt)
        loss = tf.reduce_sum(layer(xt) * tf.constant(upstream, tf.float32))
    dx, dtheta = tape.gradient(loss, [xt, layer.theta])
    ref_dx, ref_dt = _vjp_reference(layer, x, layer.theta.numpy().astype(float), upstream)
    np.testing.assert_allclose(dx.numpy(), ref_dx, atol=1e-4)
    np.testing.assert_allclose(dtheta.numpy(), ref_dt, atol=1e-4)
    if encoding == "angle":
        assert not np.any(dtheta.numpy()[-n:])  # the last n entries bind nothing
        assert not np.any(dx.numpy()[:, n:])


def test_model_fit_trains_the_weight_on_the_default_manager():
    n = 2
    model = keras.Sequential([keras.Input((6,)), L.AmplitudeEncoding(n), L.QuantumLayer(n, depth=2)])
    model.compile(optimizer=keras.optimizers.SGD(0.5), loss="mse")
    q = model.layers[1]
    x = RNG.uniform(0, 1, (8, 6)).astype("float32")
    y = np.tile([[1.0, -1.0]], (8, 1)).astype("float32")
    before = q.theta.numpy().copy()
    loss0 = model.evaluate(x, y, verbose=0)
    history = model.fit(x, y, epochs=1, batch_size=4, verbose=0)
    assert len(history.history["loss"]) == 1
    assert np.any(np.abs(q.theta.numpy() - before) > 1e-4)
    assert model.evaluate(x, y, verbose=0) < loss0
    encoded = model.layers[0](x).numpy()
    np.testing.assert_allclose(model.predict(x, verbose=0), reference_outputs(q, encoded, q.theta.numpy()),
                               atol=2e-6)


def test_a_model_holding_the_layer_stays_out_of_xla(monkeypatch):
    x = RNG.uniform(0, 1, (4, 2)).astype("float32")
    y = np.zeros((4, 2), "float32")
    model = keras.Sequential([keras.Input((2,)), L.QuantumLayer(2, depth=1)])
    model.compile(optimizer="sgd", loss="mse")  # jit_compile="auto"
    assert model.fit(x, y, epochs=1, verbose=0).history["loss"][0] >= 0
    with pytest.warns(UserWarning, match="Proceeding with `jit_compile=False`"):
        model.compile(optimizer="sgd", loss="mse", jit_compile=True)
    assert model.jit_compile is False
    assert model.fit(x, y, epochs=1, verbose=0).history["loss"][0] >= 0  # XLA could not compile its step
    # "auto" turns XLA on where it finds a device and every layer supports it: a dense model gets it
    gpu = tf.config.PhysicalDevice(name="/physical_device:GPU:0", device_type="GPU")
    monkeypatch.setattr(tf.config, "list_physical_devices", lambda *kind: [gpu])
    for layer, xla in [(keras.layers.Dense(2), True), (L.QuantumLayer(2, depth=1), False)]:
        auto = keras.Sequential([keras.Input((2,)), layer])
        auto.compile(optimizer="sgd", loss="mse")
        assert auto.jit_compile is xla


def test_saved_models_load_with_keras_alone(tmp_path):
    """Every Keras layer of korvid.tensorflow is registered by the package: a fresh interpreter that
    imports only keras and korvid.tensorflow (and passes no custom objects) loads the saved models
    and gives the same outputs."""
    from korvid.tensorflow.blandrove import QuantumDense
    from korvid.tensorflow.verrimont import QuantumLayer as ExtractorLayer
    assert {keras.saving.get_registered_name(c) for c in (L.QuantumLayer, L.AngleEncoding, ExtractorLayer)} == {
        "korvid>QuantumLayer", "korvid>AngleEncoding", "korvid>ExtractorQuantumLayer"}
    x = RNG.uniform(0, 1, (3, 4)).astype("float32")
    stacks = {"quantum": [L.AngleEncoding(2), L.QuantumLayer(2, depth=1)], "amplitude": [L.AmplitudeEncoding(2)],
              "extractor": [ExtractorLayer(2)], "dense": [QuantumDense(2, use_bias=True, activation="tanh")]}
    for name, stack in stacks.items():
        model = keras.Sequential([keras.Input((4,)), *stack])
        np.save(tmp_path / f"{name}.npy", model.predict(x, verbose=0))
        model.save(tmp_path / f"{name}.keras")
    np.save(tmp_path / "x.npy", x)
    code = f"""
import pathlib, numpy as np, keras, korvid.tensorflow
folder = pathlib.Path({str(tmp_path)!r})
x = np.load(folder / "x.npy")
for name in {list(stacks)!r}:
    model = keras.models.load_model(folder / f"{{name}}.keras")
    print(name, float(np.abs(model.predict(x, verbose=0) - np.load(folder / f"{{name}}.npy")).max()))
"""
    out = run_fresh(code, env={"TF_CPP_MIN_LOG_LEVEL": "3"}, timeout=180).stdout.split()
    assert out == [w for name in stacks for w in (name, "0.0")]


# ---------------------------------------------------------------- encoding layers

@pytest.mark.parametrize("layer, row, expected", [
    (lambda: L.AmplitudeEncoding(n_qubits=3), np.arange(1, 9), np.arange(1, 9) / (np.sqrt(204) + 1e-8)),
    (lambda: L.AmplitudeEncoding(2), [3, 4], [3 / (5 + 1e-8), 4 / (5 + 1e-8), 0, 0]),
    (lambda: L.AmplitudeEncoding(3), np.arange(1, 11), np.arange(1, 9) / (np.sqrt(204) + 1e-8)),
    (lambda: L.AmplitudeEncoding(2), [0, 0, 0], [0, 0, 0, 0]),
    (lambda: L.AmplitudeEncoding(2, False), [3, 4, 5, 6, 7], [3, 4, 5, 6]),
    (lambda: L.AmplitudeEncoding(0), [-2, 5], [-2 / (2 + 1e-8)]),
    (lambda: L.AngleEncoding(n_qubits=4), [0.1, 0.2], [0.1 * np.pi, 0.2 * np.pi, 0, 0]),
    (lambda: L.AngleEncoding(4), [0.1, 0.2, 0.3, 0.4, 0.5, 0.6], np.pi * np.array([0.1, 0.2, 0.3, 0.4])),
    (lambda: L.AngleEncoding(2, 2.0), [0.5, 1.0], [1.0, 2.0]),
])
def test_encoding_values_with_static_and_unknown_widths(layer, row, expected):
    layer = layer()
    x = np.array([row], dtype="float64")
    # through Keras the inputs are cast to the layer's float32; the call itself keeps float64
    np.testing.assert_allclose(layer(tf.constant(x)).numpy(), [expected], rtol=1e-6, atol=1e-7)
    traced = tf.function(layer.call, input_signature=[tf.TensorSpec([None, None], tf.float64)])
    np.testing.assert_allclose(traced(tf.constant(x)).numpy(), [expected], rtol=1e-12, atol=1e-15)


def test_encoding_gradients():
    x = tf.constant([[0.3, -0.6, 0.9]])
    amp, ang = L.AmplitudeEncoding(1), L.AngleEncoding(2, 3.0)
    with tf.GradientTape(persistent=True) as tape:
        tape.watch(x)
        a, b = tf.reduce_sum(amp(x)), tf.reduce_sum(ang(x))
    assert tape.gradient(a, x) is None or not np.any(tape.gradient(a, x).numpy())
    np.testing.assert_allclose(tape.gradient(b, x).numpy(), [[3.0, 3.0, 0.0]])


def test_angle_encoding_inside_model_fit():
    # a width unknown while tracing must not be tested as a truth value
    inputs = keras.Input((None,))
    dense = keras.layers.Dense(1, kernel_initializer="ones")
    model = keras.Model(inputs, dense(L.AngleEncoding(3)(inputs)))
    model.compile(optimizer="sgd", loss="mse")
    history = model.fit(np.ones((4, 5), "float32"), np.zeros((4, 1), "float32"), epochs=3, verbose=0)
    # the encoded features (three angles of pi) reach the dense layer, whose fit then lowers the loss
    losses = history.history["loss"]
    assert losses[0] == pytest.approx((3 * np.pi) ** 2, rel=1e-5)
    assert losses[2] < losses[1] < losses[0]
    assert not np.allclose(dense.kernel.numpy(), 1.0)


def test_encoding_arguments_config_and_shapes():
    assert L.AmplitudeEncoding(3.9).n_qubits == 3 and L.AmplitudeEncoding(True).n_features == 2
    assert L.AmplitudeEncoding(2, normalize=[]).normalize is False
    with pytest.raises(TypeError, match="n_qubits"):
        L.AngleEncoding("3")
    with pytest.raises(TypeError):
        L.AngleEncoding(2, "wide")
    with pytest.raises(TypeError):
        L.AmplitudeEncoding(2, True, 3)
    config = L.AngleEncoding(n_qubits=2, name="enc").get_config()
    assert config["scaling"] == np.pi and isinstance(config["scaling"], float) and config["n_qubits"] == 2
    again = L.AngleEncoding(**config)
    assert (again.n_qubits, again.scaling, again.name) == (2, np.pi, "enc")
    amp = L.AmplitudeEncoding.from_config(L.AmplitudeEncoding(3, False).get_config())
    assert (amp.n_qubits, amp.normalize) == (3, False)
    assert L.AmplitudeEncoding(3).compute_output_shape((32, 5)) == (32, 8)
    assert L.AngleEncoding(3).compute_output_shape((None, 5)) == (None, 3)


def test_without_tensorflow_the_module_loads_and_constructors_refuse():
    out = run_fresh("""
from korvid.tensorflow import layers as L
print(L.HAS_TENSORFLOW, L.tf, L.keras, L.QuantumLayer.__mro__[1].__name__)
for make in (lambda: L.QuantumLayer(2), lambda: L.AmplitudeEncoding(2), lambda: L.AngleEncoding(2)):
    try:
        make()
    except ImportError as e:
        print(e)
try:
    L.QuantumLayer("2")
except TypeError as e:
    print("TypeError")
""", without="tensorflow").stdout
    assert out.splitlines() == [
        "False None None object",
        "TensorFlow is required for QuantumLayer. Install with: pip install tensorflow",
        "TensorFlow is required. Install with: pip install tensorflow",
        "TensorFlow is required. Install with: pip install tensorflow",
        "TypeError",
    ]


@pytest.mark.parametrize("encoding", ["none", "amplitude"])
def test_an_encoding_other_than_angle_leaves_the_outputs_independent_of_the_inputs(encoding):
    # the docstring's promise for any value but "angle", as a user with "amplitude" meets it
    assert '"angle"' in L.QuantumLayer.__doc__ and '"amplitude"' in L.QuantumLayer.__doc__
    assert "do not depend on them" in L.QuantumLayer.__doc__
    layer = built(2, depth=1, input_encoding=encoding)
    x = RNG.uniform(-2, 2, (3, 2)).astype("float32")
    outputs = layer(tf.constant(x)).numpy()
    np.testing.assert_allclose(outputs, np.repeat(outputs[:1], 3, axis=0), atol=1e-6)
    angle = built(2, depth=1, input_encoding="angle")
    assert not np.allclose(angle(tf.constant(x)).numpy()[0], angle(tf.constant(x)).numpy()[1])
