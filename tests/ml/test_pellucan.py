import asyncio
import dataclasses
import hashlib
import logging
import math
import re

import numpy as np
import pytest

from korvid.backends.brisgane import CircuitBuilder
from korvid.core.ambrelith import GateType, UnifiedCircuit
from korvid.ml.gradient_computer import GradientResult
from korvid.ml.pellucan import NaturalGradientEstimator, QFIMResult
from support.estimator_doubles import BackendFailure, RecordingBackend, tagged_circuit
from support.paulis import I2, X, Y, Z, rotation as pauli_rotation

LOGGER = "korvid.ml.pellucan"


def run(coro):
    return asyncio.run(coro)


def quadratic(theta):
    return float(np.sum((np.asarray(theta) - 0.3) ** 2))


def one_qubit(p):
    """RY(a) then RZ(b) on |0>: F = diag(1, sin² a)."""
    return CircuitBuilder(1).ry(0, p[0]).rz(0, p[1]).measure_all().build()


def entangled(p):
    return (CircuitBuilder(2).ry(0, p[0]).ry(1, p[1]).cnot(0, 1).rz(1, p[2]).rx(0, p[3]).cnot(1, 0)
            .ry(1, p[0] * 0.5 + p[3]).measure_all().build())


def entangled_unified(p):
    c = UnifiedCircuit(2)
    c.add_gate(GateType.RY, [0], parameters={"angle": p[0]})
    c.add_gate(GateType.RY, [1], parameters={"angle": p[1]})
    c.add_gate(GateType.CNOT, [0, 1])
    c.add_gate(GateType.RZ, [1], parameters={"angle": p[2]})
    c.add_gate(GateType.RX, [0], parameters={"angle": p[3]})
    c.add_gate(GateType.CNOT, [1, 0])
    c.add_gate(GateType.RY, [1], parameters={"angle": p[0] * 0.5 + p[3]})
    return c


# ---- a plain numpy reference: the state of the entangled circuit and its exact derivatives

PAULI = {"x": X, "y": Y, "z": Z}
CNOT01 = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])  # qubit 0 the left factor
SWAP = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]])
CNOT10 = SWAP @ CNOT01 @ SWAP


def rotation(axis, angle, qubit, derivative=False):
    p = PAULI[axis]
    g = pauli_rotation(p, angle)
    if derivative:
        g = -0.5j * p @ g
    return np.kron(g, I2) if qubit == 0 else np.kron(I2, g)


def reference_qfim(p):
    # (gate maker, d angle / d parameter) in circuit order
    steps = [(lambda d: rotation("y", p[0], 0, d), {0: 1.0}), (lambda d: rotation("y", p[1], 1, d), {1: 1.0}),
             (lambda d: CNOT01, {}), (lambda d: rotation("z", p[2], 1, d), {2: 1.0}),
             (lambda d: rotation("x", p[3], 0, d), {3: 1.0}), (lambda d: CNOT10, {}),
             (lambda d: rotation("y", p[0] * 0.5 + p[3], 1, d), {0: 0.5, 3: 1.0})]

    def state(replaced=None):
        psi = np.array([1, 0, 0, 0], dtype=complex)
        for k, (gate, _) in enumerate(steps):
            psi = gate(k == replaced) @ psi
        return psi

    psi = state()
    d = [sum(w * state(k) for k, (_, ws) in enumerate(steps) for i2, w in ws.items() if i2 == i) for i in range(4)]
    return np.array([[4 * np.real(np.vdot(d[i], d[j]) - np.vdot(d[i], psi) * np.vdot(psi, d[j]))
                      for j in range(4)] for i in range(4)])


# ---------------------------------------------------------------- records and construction


def test_qfim_result_record():
    names = [(f.name, f.default) for f in dataclasses.fields(QFIMResult)]
    assert names == [("qfim", dataclasses.MISSING), ("computation_time_ms", dataclasses.MISSING),
                     ("n_circuit_executions", dataclasses.MISSING), ("cache_hit", False)]
    assert QFIMResult(np.eye(1), 1.0, 1) == QFIMResult(np.eye(1), 1.0, 1)


def test_constructor_defaults_conversions_and_log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    backend = RecordingBackend()
    e = NaturalGradientEstimator(backend)
    assert (e.backend, e.regularization, e.cache_size, e.parameter_shift_delta, e.use_qfim_cache) == \
        (backend, 0.01, 100, math.pi / 2, True)
    assert (e.qfim_cache, e.cache_hits, e.cache_misses) == ({}, 0, 0)
    assert caplog.messages == ["Initialized natural gradient estimator: regularization=0.01, cache_size=100"]
    e = NaturalGradientEstimator(backend, 1, 7.9, 2, 0)
    assert (e.regularization, e.cache_size, e.parameter_shift_delta, e.use_qfim_cache) == (1.0, 7, 2.0, False)
    assert type(e.regularization) is float
    with pytest.raises(TypeError, match=r"Argument 'cache_size' has incorrect type \(expected int, got str\)"):
        NaturalGradientEstimator(backend, cache_size="9")
    assert e.get_statistics() == {"cache_size": 0, "cache_hits": 0, "cache_misses": 0, "cache_hit_rate": 0.0,
                                  "regularization": 1.0}


# ---------------------------------------------------------------- the QFIM of the circuit's state


@pytest.mark.parametrize("a, b", [(0.7, 0.3), (0.0, 1.2), (math.pi / 2, -2.0), (2.5, 0.0)])
def test_qfim_of_ry_rz_is_diag_one_sin_squared(a, b):
    r = run(NaturalGradientEstimator(RecordingBackend())._compute_qfim(one_qubit, np.array([a, b]), 10))
    np.testing.assert_allclose(r.qfim, np.diag([1.0, math.sin(a) ** 2]), atol=1e-6)
    assert (r.n_circuit_executions, r.cache_hit) == (2, False)


@pytest.mark.parametrize("circuit_fn", [entangled, entangled_unified])
@pytest.mark.parametrize("theta", [[0.4, -1.3, 0.8, 2.1], [1.0, 0.5, -0.7, 0.2]])
def test_qfim_of_an_entangled_circuit_matches_numpy(circuit_fn, theta):
    r = run(NaturalGradientEstimator(RecordingBackend(), use_qfim_cache=False)
            ._compute_qfim(circuit_fn, np.array(theta), 10))
    expected = reference_qfim(theta)
    assert np.abs(expected - np.diag(np.diag(expected))).max() > 0.05  # the case couples its parameters
    np.testing.assert_allclose(r.qfim, expected, atol=1e-6)


def test_qfim_runs_no_circuit_on_the_backend_and_takes_integer_vectors():
    backend = RecordingBackend()
    r = run(NaturalGradientEstimator(backend)._compute_qfim(one_qubit, np.array([1, 0]), 10))
    np.testing.assert_allclose(r.qfim, np.diag([1.0, math.sin(1.0) ** 2]), atol=1e-6)
    assert backend.calls == []


@pytest.mark.parametrize("made, message", [
    (lambda p: "circuit", "got str"),
    (lambda p: tagged_circuit(p).metadata, "got dict"),
])
def test_other_circuit_kinds_are_refused_naming_the_type(made, message):
    def circuit_fn(p):
        return made(p)

    with pytest.raises(TypeError, match=message):
        run(NaturalGradientEstimator(RecordingBackend())._compute_qfim(circuit_fn, np.array([0.1]), 10))


def test_circuits_of_changing_width_are_refused():
    def circuit_fn(p):
        return CircuitBuilder(1 if p[0] == 0.5 else 2).ry(0, p[0]).build()

    with pytest.raises(ValueError, match="circuits of 1 and 2 qubits"):
        run(NaturalGradientEstimator(RecordingBackend())._compute_qfim(circuit_fn, np.array([0.5]), 10))


# ---------------------------------------------------------------- estimates


def test_estimate_is_inverse_regularised_qfim_times_the_difference_gradient():
    backend = RecordingBackend()
    e = NaturalGradientEstimator(backend)
    theta = np.array([0.7, 0.9])
    r = run(e.estimate_natural_gradient(one_qubit, theta, quadratic, shots=77, batch_x=np.ones(3)))
    d = math.pi / 2
    g = np.array([(quadratic(theta + d * u) - quadratic(theta - d * u)) / math.pi for u in np.eye(2)])
    f = np.diag([1.0, math.sin(0.7) ** 2]) + 0.01 * np.eye(2)
    assert type(r) is GradientResult
    np.testing.assert_allclose(r.gradients, np.linalg.inv(f) @ g, rtol=1e-6)
    assert (r.function_value, r.n_circuit_executions, r.method, r.metadata) == (quadratic(theta), 6, "spsa", None)
    assert [args[1:] for args, _ in backend.calls] == [(77,)] * 4 and all(kw == {} for _, kw in backend.calls)
    np.testing.assert_array_equal(theta, [0.7, 0.9])


def test_second_estimate_is_served_from_the_cache_whatever_the_values():
    e = NaturalGradientEstimator(RecordingBackend())
    first = run(e.estimate_natural_gradient(one_qubit, np.array([0.7, 0.3]), quadratic))
    second = run(e.estimate_natural_gradient(one_qubit, np.array([2.0, 1.0]), quadratic))
    assert (first.n_circuit_executions, second.n_circuit_executions) == (6, 4)
    assert e.get_statistics() == {"cache_size": 1, "cache_hits": 1, "cache_misses": 1, "cache_hit_rate": 0.5,
                                  "regularization": 0.01}
    hit = run(e._compute_qfim(one_qubit, np.array([2.0, 1.0]), 1))
    assert (hit.cache_hit, hit.n_circuit_executions, hit.computation_time_ms) == (True, 0, 0.0)
    np.testing.assert_allclose(hit.qfim, np.diag([1.0, math.sin(0.7) ** 2]), atol=1e-6)  # the first values' matrix
    hit.qfim[0, 0] = 99.0
    assert next(iter(e.qfim_cache.values())).qfim[0, 0] != 99.0


def test_loss_and_circuit_calls_and_their_order():
    calls = []

    def loss(theta):
        calls.append(np.array(theta))
        return quadratic(theta)

    backend = RecordingBackend()
    theta = np.array([0.1, 0.2, 0.3])
    run(NaturalGradientEstimator(backend, parameter_shift_delta=0.5, use_qfim_cache=False)
        .estimate_natural_gradient(tagged_circuit, theta, loss))
    expected = [theta + s * 0.5 * u for u in np.eye(3) for s in (1, -1)]
    assert len(calls) == 7
    np.testing.assert_allclose(np.array(calls[:6]), expected)
    np.testing.assert_array_equal(calls[6], theta)
    np.testing.assert_allclose(np.array(backend.thetas()), expected)


def test_evaluations_are_in_flight_together():
    backend = RecordingBackend()

    async def main():
        backend.gate = asyncio.Event()
        e = NaturalGradientEstimator(backend)
        task = asyncio.ensure_future(e._parameter_shift_gradient(one_qubit, np.array([0.1, 0.2]), quadratic, 5))
        while len(backend.calls) < 4:
            await asyncio.sleep(0)
        assert backend.finished == 0
        backend.gate.set()
        return await task

    gradient, count = run(main())
    assert count == 4 and gradient.shape == (2,)


def test_backend_failure_leaves_cache_and_counters_alone():
    e = NaturalGradientEstimator(RecordingBackend(fail_on={1}))
    with pytest.raises(BackendFailure):
        run(e.estimate_natural_gradient(one_qubit, np.array([0.1, 0.2]), quadratic))
    assert (e.qfim_cache, e.cache_hits, e.cache_misses) == ({}, 0, 0)


def test_internal_steps_go_through_the_instance():
    class Fixed(NaturalGradientEstimator):
        async def _compute_qfim(self, circuit_fn, parameters, shots):
            return QFIMResult(2 * np.eye(len(parameters)), 0.0, 0)

        def _invert_qfim(self, qfim):
            return np.linalg.inv(qfim)

    r = run(Fixed(RecordingBackend()).estimate_natural_gradient(tagged_circuit, np.array([1.3]), quadratic))
    np.testing.assert_allclose(r.gradients, [(quadratic([1.3 + math.pi / 2]) - quadratic([1.3 - math.pi / 2]))
                                             / math.pi / 2])
    assert r.n_circuit_executions == 2


# ---------------------------------------------------------------- cache, keys, inversion


def test_cache_key_is_md5_of_name_and_count():
    e = NaturalGradientEstimator(RecordingBackend())

    def build():
        pass

    assert e._get_cache_key(build, np.zeros(4)) == hashlib.md5(b"build_4").hexdigest()
    with pytest.raises(AttributeError):
        run(e._compute_qfim(object(), np.zeros(1), 1))
    assert (e.cache_hits, e.cache_misses) == (0, 0)


def named(name):
    def circuit_fn(p):
        return one_qubit(p)

    circuit_fn.__name__ = name
    return circuit_fn


def test_cache_evicts_first_in_first_out():
    e = NaturalGradientEstimator(RecordingBackend(), cache_size=2)
    a, b, c = named("a"), named("b"), named("c")
    for fn in (a, b, a, c):
        run(e._compute_qfim(fn, np.array([0.1, 0.2]), 1))
    assert list(e.qfim_cache) == [e._get_cache_key(fn, np.zeros(2)) for fn in (b, c)]
    assert (e.cache_hits, e.cache_misses) == (1, 3)
    e.cache_size = 1  # lowering the bound drops one entry per later miss only
    run(e._compute_qfim(a, np.array([0.1, 0.2]), 1))
    assert len(e.qfim_cache) == 2
    e.clear_cache()
    assert (e.qfim_cache, e.cache_hits, e.cache_misses) == ({}, 0, 0)


def test_cache_size_zero_and_cache_off():
    e = NaturalGradientEstimator(RecordingBackend(), cache_size=0)
    for _ in range(2):
        assert not run(e._compute_qfim(one_qubit, np.array([0.1, 0.2]), 1)).cache_hit
    assert e.get_statistics()["cache_size"] == 0 and e.cache_misses == 2
    off = NaturalGradientEstimator(RecordingBackend(), use_qfim_cache=False)
    run(off._compute_qfim(lambda p: one_qubit(p), np.array([0.1, 0.2]), 1))
    assert off.get_statistics() == {"cache_size": 0, "cache_hits": 0, "cache_misses": 0, "cache_hit_rate": 0.0,
                                    "regularization": 0.01}


def test_inversion_and_pseudo_inverse_fallback(caplog):
    e = NaturalGradientEstimator(RecordingBackend(), regularization=0.5)
    np.testing.assert_allclose(e._invert_qfim(np.eye(2)), np.eye(2) / 1.5)
    e.regularization = 0
    caplog.set_level(logging.WARNING, logger=LOGGER)
    np.testing.assert_array_equal(e._invert_qfim(np.zeros((2, 2))), np.zeros((2, 2)))
    assert caplog.messages == ["QFIM inversion failed, using pseudo-inverse"]


def test_debug_lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    e = NaturalGradientEstimator(RecordingBackend())
    for _ in range(2):
        run(e.estimate_natural_gradient(one_qubit, np.array([0.7, 0.3]), quadratic, 9))
    key = e._get_cache_key(one_qubit, np.zeros(2))
    expected = [r"Computing natural gradient for 2 parameters \(shots=9\)",
                r"QFIM computed: 2×2 matrix, 2 executions, \d+\.\d\dms",
                r"Natural gradient computed: 6 circuit executions, \d+\.\d\dms, QFIM cache_hit=False",
                r"Computing natural gradient for 2 parameters \(shots=9\)",
                rf"QFIM cache hit \(key={key[:8]}\.\.\.\)",
                r"Natural gradient computed: 4 circuit executions, \d+\.\d\dms, QFIM cache_hit=True"]
    assert len(caplog.messages) == 7
    for pattern, message in zip(expected, caplog.messages[1:]):
        assert re.fullmatch(pattern, message), message
