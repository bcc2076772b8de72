import math

import cirq
import numpy as np
import pytest

from korvid.backends.brisgane import CircuitBuilder, GateType, QuantumCircuit
from korvid.ml.parrowind import QuantumDataEncoder as Encoder, QuantumFeatureMap as FeatureMap
from support.interface_backends import to_cirq

LOGGER = "korvid.ml.parrowind"
H, X, RY, RZ, CNOT = GateType.HADAMARD, GateType.PAULI_X, GateType.RY, GateType.RZ, GateType.CNOT


def gates(circuit):
    return [(g.gate_type, g.qubits, (g.parameters or {}).get("angle")) for g in circuit.gates]


def chain(n):
    return [(CNOT, [i, i + 1], None) for i in range(n - 1)]


# ---------------------------------------------------------------- QuantumDataEncoder


def test_encoder_setting_and_dispatch():
    assert Encoder().encoding_type == "amplitude"
    odd = Encoder("Angle")
    with pytest.raises(ValueError, match=r"^Unknown encoding type: Angle$"):
        odd.encode(np.array([1.0]))
    with pytest.raises(ValueError, match="Unknown encoding type: angle2"):
        Encoder("angle2").encode_batch(np.ones((2, 2)))
    odd.encoding_type = "angle"
    assert gates(odd.encode(np.array([0.5]))) == [(RY, [0], math.pi / 2)]
    with pytest.raises(TypeError, match="Argument 'encoding_type' has incorrect type"):
        Encoder(1)


@pytest.mark.parametrize("data, normalize, n, expected", [
    ([3, 4], True, 1, [(RY, [0], 1.2870022175865687)]),
    ([-3, 4], True, 1, [(RY, [0], 1.2870022175865687)]),
    ([1, 2, 2], True, 2, [(RY, [0], 0.6796738189082439), (RY, [1], 1.4594553124539327), (CNOT, [0, 1], None)]),
    ([2.0, 0.0], False, 1, [(RY, [0], math.pi)]),
    ([1e-10, 1.0], False, 1, []),
    ([0.6j, 0.8], True, 1, [(RY, [0], 1.2870022175865687)]),
    ([5.0], True, 0, []),
])
def test_amplitude_encoding(data, normalize, n, expected):
    c = Encoder().amplitude_encode(np.array(data), normalize=normalize)
    assert isinstance(c, QuantumCircuit) and c.n_qubits == n and c.metadata == {}
    assert [(k, q) for k, q, _ in gates(c)] == [(k, q) for k, q, _ in expected]
    assert [a for *_, a in gates(c)] == pytest.approx([a for *_, a in expected], abs=1e-15)


def test_amplitude_encoding_of_five_entries_uses_the_first_three():
    data = np.array([1.0, 0.0, 2.0, 2.0, 4.0])
    c = Encoder().encode(data, n_qubits=9)
    unit = data / np.linalg.norm(data)
    assert c.n_qubits == 3
    assert gates(c) == [(RY, [0], 2 * np.arcsin(unit[0])), (RY, [2], 2 * np.arcsin(unit[2]))] + chain(3)


def test_amplitude_encoding_of_zero_and_empty_vectors(log_lines):
    lines = log_lines(LOGGER)
    c = Encoder().amplitude_encode(np.zeros(4))
    assert c.n_qubits == 2 and gates(c) == chain(2)
    assert lines("WARNING") == ["Cannot normalize zero vector"]
    with pytest.raises(OverflowError), pytest.warns(RuntimeWarning):
        Encoder().amplitude_encode(np.array([]))
    assert lines("WARNING") == ["Cannot normalize zero vector"] * 2


def test_amplitude_circuit_is_reached_through_the_object():
    seen = []

    class Recording(Encoder):
        def _build_amplitude_circuit(self, amplitudes, n_qubits):
            seen.append((amplitudes.tolist(), n_qubits))
            return super()._build_amplitude_circuit(amplitudes, n_qubits)

    Recording().amplitude_encode(np.array([1.0, 2.0, 2.0]))
    assert seen == [([1 / 3, 2 / 3, 2 / 3, 0.0], 2)]


@pytest.mark.parametrize("data, n_qubits, n, rotations", [
    ([0.5, 1.0], None, 2, [math.pi / 2, math.pi]),
    ([0.1, 0.2, 0.3], 5, 5, [0.1 * math.pi, 0.2 * math.pi, 0.3 * math.pi]),
    ([0.1, 0.2, 0.3], 2, 2, [0.1 * math.pi, 0.2 * math.pi]),
    ([0.1, 0.2, 0.3], 2.9, 2, [0.1 * math.pi, 0.2 * math.pi]),
    ([0.1, 0.2, 0.3], 0, 0, []),
    ([-4.0, 7.5], None, 2, [-4.0 * math.pi, 7.5 * math.pi]),
])
@pytest.mark.parametrize("form", [np.array, list, lambda d: np.repeat(np.array(d), 2)[::2]])
def test_angle_encoding(form, data, n_qubits, n, rotations):
    c = Encoder("angle").encode(form(data), n_qubits)
    assert c.n_qubits == n
    assert gates(c) == [(RY, [i], a) for i, a in enumerate(rotations)] + chain(n)


def test_angle_encoding_converts_entries_as_the_builder_does():
    single = np.array([0.1, 0.7], dtype=np.float32)
    def angles(data):
        return [a for k, _, a in gates(Encoder("angle").encode(data)) if k is RY]

    assert angles(single) == [float(x * np.pi) for x in single] != [float(x) * math.pi for x in single]
    assert angles(np.array([1, 2])) == [math.pi, 2 * math.pi]
    with pytest.raises(TypeError, match="Argument 'angle' has incorrect type"):
        Encoder("angle").encode([1j, 2])
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        Encoder("angle").encode(np.ones(2), "2")


@pytest.mark.parametrize("data, threshold, flipped", [
    ([0.2, 0.5, 0.7], 0.5, [2]),
    ([0.2, 0.5, 0.7], 0.1, [0, 1, 2]),
    ([1, 0, 1, 1], 0, [0, 2, 3]),
    ([np.nan, 0.9], 0.5, [1]),
])
@pytest.mark.parametrize("form", [np.array, lambda d: np.array(d, dtype=object)])
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_basis_encoding(form, data, threshold, flipped):
    c = Encoder().basis_encode(form(data), threshold)
    assert c.n_qubits == len(data) and gates(c) == [(X, [i], None) for i in flipped]


def test_encode_ignores_qubit_count_for_amplitude_and_basis():
    data = np.array([0.2, 0.5, 0.7])
    assert Encoder("basis").encode(data, 7).n_qubits == 3
    assert Encoder("amplitude").encode(data, 7).n_qubits == 2


def test_encode_batch_keeps_order_and_goes_through_encode():
    batch = np.array([[0.0, 1.0], [0.5, 0.25], [1.0, 0.0]])
    circuits = Encoder("angle").encode_batch(batch, 3)
    assert [c.n_qubits for c in circuits] == [3, 3, 3]
    assert [gates(c)[:2] for c in circuits] == [[(RY, [0], x * math.pi), (RY, [1], y * math.pi)] for x, y in batch]
    assert Encoder().encode_batch(np.empty((0, 4))) == []

    class Counting(Encoder):
        def encode(self, data, n_qubits=None):
            return ("seen", n_qubits)

    assert Counting().encode_batch([[1], [2]], 4) == [("seen", 4), ("seen", 4)]


# ---------------------------------------------------------------- QuantumFeatureMap


def test_zz_feature_map_gate_list():
    a, b = 0.3, -1.7
    one = [(H, [0], None), (H, [1], None), (H, [2], None), (RZ, [0], a), (RZ, [1], b),
           (CNOT, [0, 1], None), (RZ, [1], a * b), (CNOT, [0, 1], None),
           (CNOT, [1, 2], None), (RZ, [2], 0.0), (CNOT, [1, 2], None)]
    fm = FeatureMap(3)
    assert fm.feature_map_type == "ZZFeatureMap"
    assert gates(fm.zz_feature_map(np.array([a, b]), reps=1)) == one
    assert gates(fm.zz_feature_map([a, b], reps=1)) == one
    assert gates(fm.zz_feature_map(np.array([a, b]))) == one * 2
    assert fm.zz_feature_map(np.array([a, b]), reps=-1).gates == []
    assert len(FeatureMap(4).zz_feature_map(np.arange(6.0), reps=1).gates) == 4 + 4 + 9


def _zz_unitary(n, x, reps):
    """The ZZ map from its definition: a Hadamard layer, then the phase exp(-i/2 (sum x_i z_i +
    sum x_i x_(i+1) z_i z_(i+1))) on each basis state (z = +1 for 0, -1 for 1; qubit 0 leftmost)."""
    x = list(x) + [0.0] * n
    hadamards = np.ones((1, 1))
    for _ in range(n):
        hadamards = np.kron(hadamards, np.array([[1, 1], [1, -1]]) / math.sqrt(2))
    phases = []
    for b in range(2 ** n):
        z = [1 - 2 * ((b >> (n - 1 - q)) & 1) for q in range(n)]
        total = sum(x[q] * z[q] for q in range(n)) + sum(x[q] * x[q + 1] * z[q] * z[q + 1] for q in range(n - 1))
        phases.append(np.exp(-0.5j * total))
    layer = np.diag(phases) @ hadamards
    return np.linalg.matrix_power(layer, reps)


@pytest.mark.parametrize("n, data, reps", [(3, [0.3, -1.2, 0.8], 2), (4, [0.5, 2.0], 1), (2, [1.0, 0.4, 9.0], 2)])
def test_zz_feature_map_unitary(n, data, reps):
    circuit = FeatureMap(n).zz_feature_map(np.array(data), reps=reps)
    assert np.allclose(cirq.unitary(to_cirq(circuit)), _zz_unitary(n, data[:n], reps), atol=1e-12)


@pytest.mark.parametrize("paulis", ["Z", "ZZZ", ""])
def test_pauli_feature_map_without_zz_is_one_layer(paulis):
    c = FeatureMap(3).pauli_feature_map(np.array([0.1, 0.2]), paulis)
    assert gates(c) == [(H, [0], None), (H, [1], None), (H, [2], None), (RZ, [0], 0.1), (RZ, [1], 0.2)]


def test_pauli_feature_map_zz_and_dispatch():
    data = np.array([0.4, 0.9, -0.3])
    zz = gates(FeatureMap(3).zz_feature_map(data))
    assert gates(FeatureMap(3).pauli_feature_map(data)) == zz
    assert gates(FeatureMap(3, "PauliFeatureMap").map_features(data)) == zz
    assert gates(FeatureMap(3).map_features(data)) == zz
    fallback = FeatureMap(4, "IQPFeatureMap").map_features(data)
    assert fallback.n_qubits == 4
    assert gates(fallback) == [(RY, [i], x * math.pi) for i, x in enumerate(data)] + chain(4)

    class Shallow(FeatureMap):
        def zz_feature_map(self, data, reps=2):
            return super().zz_feature_map(data, reps=1)

    assert len(Shallow(3, "PauliFeatureMap").map_features(data).gates) == 12


@pytest.mark.parametrize("build", [
    lambda: Encoder("angle").encode(np.array([0.3, -0.8, 1.1]), 4),
    lambda: Encoder().encode(np.array([0.3, -0.8, 1.1, 0.2])),
    lambda: FeatureMap(3).zz_feature_map(np.array([0.3, -0.8, 1.1])),
])
def test_circuits_equal_the_builders(build):
    circuit = build()
    builder = CircuitBuilder(circuit.n_qubits)
    for g in circuit.gates:
        if g.gate_type is CNOT:
            builder.cnot(*g.qubits)
        else:
            op = {H: "h", X: "x", RY: "ry", RZ: "rz"}[g.gate_type]
            getattr(builder, op)(g.qubits[0], *([g.parameters["angle"]] if g.parameters else []))
    assert circuit == builder.build()
    assert [list(vars(g)) for g in circuit.gates] == [list(vars(g)) for g in builder.circuit.gates]


def test_a_builder_put_in_the_modules_place_makes_the_circuits(monkeypatch):
    from korvid.ml import parrowind

    calls = []

    class Recording(CircuitBuilder):
        def ry(self, qubit, angle):
            calls.append(("ry", qubit, angle))
            return super().ry(qubit, angle)

        def cnot(self, control, target):
            calls.append(("cnot", control, target))
            return super().cnot(control, target)

    expected = Encoder("angle").encode(np.array([0.5, 1.5]))
    monkeypatch.setattr(parrowind, "CircuitBuilder", Recording)
    circuit = Encoder("angle").encode(np.array([0.5, 1.5]))
    angles = [g.parameters["angle"] for g in expected.gates if g.parameters]
    assert calls == [("ry", 0, angles[0]), ("ry", 1, angles[1]), ("cnot", 0, 1)]
    assert circuit.gates == expected.gates and circuit.n_qubits == expected.n_qubits
