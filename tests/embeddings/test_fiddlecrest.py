import numpy as np
import pytest

import lowering_probe as lp
from korvid.core import UnifiedCircuit
from korvid.embeddings.fiddlecrest import AmplitudeEncoding, amplitude_encode


def state(circuit):
    """The circuit's simulated state with qubit 0 as the most significant bit of the index."""
    n = circuit.n_qubits
    return lp.final_state(circuit).reshape([2] * n).transpose(range(n - 1, -1, -1)).reshape(-1)


def expected(data, normalize=True):
    v = np.asarray(data, dtype=complex)
    if normalize and np.linalg.norm(v) > 0:
        v = v / np.linalg.norm(v)
    size = 1 << int(np.ceil(np.log2(len(v))))
    return np.pad(v, (0, size - len(v)))


rng = np.random.default_rng(3)
INPUTS = {
    "two": [0.6, 0.8],
    "two signed": [-0.6, 0.8],
    "four equal": [1, 1, 1, 1],
    "five, padded to eight": [1, 2, 3, 4, 5],
    "three, padded": [1, 1, 1],
    "eight signed": rng.normal(size=8),
    "sixteen signed": rng.normal(size=16),
    "basis state": [0, 0, 0, 1],
    "zero upper half": [0, 0, 0, 0, 3, -1, 2, 0.5],
    "zero lower half": [0.1, 0.2, 0.3, 0.4, 0, 0, 0, 0],
    "complex phases": [0.6, 0.8j],
    "sixteen complex": rng.normal(size=16) + 1j * rng.normal(size=16),
    "five complex": np.exp(1j * np.arange(5)) * np.arange(1, 6),
    "negative zero beside a value": [-0.0, 1.0],
}


@pytest.mark.parametrize("data", INPUTS.values(), ids=INPUTS.keys())
def test_prepares_the_normalised_padded_input(data):
    circuit = amplitude_encode(data)
    target = expected(data)
    assert circuit.n_qubits == int(np.log2(len(target)))
    got = state(circuit)
    assert abs(np.vdot(got, target)) == pytest.approx(1.0, abs=1e-12)
    if np.isrealobj(np.asarray(data)):  # real input: no global phase either
        np.testing.assert_allclose(got, target, atol=1e-12)
    kinds = {g.gate_type.value for g in circuit.gates}
    assert kinds <= {"RY", "RZ", "CNOT"} and all(g.controls is None for g in circuit.gates)
    if np.isrealobj(np.asarray(data)):
        assert "RZ" not in kinds


def test_negligible_parts_add_no_gates():
    assert amplitude_encode([1, 0, 0, 0]).gates == []
    tiny = [1e-11, 1e-11]
    assert amplitude_encode(tiny, normalize=False).gates == []
    assert [(g.gate_type.value, g.parameters["angle"]) for g in amplitude_encode(tiny).gates] == [("RY", np.pi / 2)]
    # a part far below the rest is dropped, and the state is the rest's
    almost = [1, 1e-12, 0, 1]
    np.testing.assert_allclose(state(amplitude_encode(almost)), expected([1, 0, 0, 1]), atol=1e-12)


def scaled_expected(data):
    """The normalised, padded vector, brought near 1 first by an exact power of two so no square
    overflows or underflows."""
    v = np.asarray(data, dtype=complex)
    e = np.frexp(np.max(np.abs(v)))[1]
    v = np.ldexp(v.real, -e) + 1j * np.ldexp(v.imag, -e)
    return expected(v / np.linalg.norm(v), normalize=False)


@pytest.mark.parametrize("data", [
    [3e154, 4e154], [1e-200, 2e-200], [1.5e308, -1.5e308, 1.5e308], [5e-324, 5e-324, 0, 5e-324], [1e-170j, 2e-170, 0],
    rng.normal(size=8) * 1e200, rng.normal(size=5) * 1e-180 + 1j * rng.normal(size=5) * 1e-180,
], ids=["overflowing squares", "underflowing squares", "norm past the double range", "subnormal", "tiny complex",
        "eight huge", "five tiny complex"])
def test_finite_data_of_any_scale_is_prepared(data):
    target = scaled_expected(data)
    got = state(amplitude_encode(data))
    assert abs(np.vdot(got, target)) == pytest.approx(1.0, abs=1e-12)
    if np.isrealobj(np.asarray(data)):
        np.testing.assert_allclose(got, target, atol=1e-12)


def test_unnormalised_data_of_large_scale_keeps_its_ratios():
    data = np.array([1e200, -2e200, 2e200, 4e200])
    np.testing.assert_allclose(state(AmplitudeEncoding(False).encode(data)), data / 5e200, atol=1e-12)


def test_normalize_off_keeps_ratios_and_the_callers_vector():
    data = np.array([3.0, 4.0])
    circuit = AmplitudeEncoding(normalize=0).encode(data)
    np.testing.assert_allclose(state(circuit), [0.6, 0.8], atol=1e-12)
    np.testing.assert_array_equal(data, [3.0, 4.0])
    assert AmplitudeEncoding(normalize="yes").normalize is True
    assert [g.to_dict() for g in amplitude_encode(data, normalize=[]).gates] == \
           [g.to_dict() for g in AmplitudeEncoding(False).encode(data).gates]


def test_preparation_on_chosen_qubits_of_a_larger_circuit():
    amplitudes = expected(rng.normal(size=4) + 1j * rng.normal(size=4))
    circuit = UnifiedCircuit(3)
    AmplitudeEncoding()._recursive_state_preparation(circuit, amplitudes, [2, 0])
    full = state(circuit).reshape(2, 2, 2)  # axes: qubits 0, 1, 2
    # qubit 2 is the most significant bit of the amplitudes' index, qubit 0 the least; qubit 1 stays 0
    got = full[:, 0, :].T.reshape(-1)
    assert abs(np.vdot(got, amplitudes)) == pytest.approx(1.0, abs=1e-12)


def test_qubits_are_read_as_given_even_if_the_amplitudes_change_the_list():
    qubits = [2, 0]

    class Amplitudes:
        def __array__(self, dtype=None, copy=None):
            qubits.clear()
            return np.array([0.5, 0.5, 0.5, 0.5], dtype=complex)

    circuit = UnifiedCircuit(3)
    AmplitudeEncoding()._recursive_state_preparation(circuit, Amplitudes(), qubits)
    assert {q for g in circuit.gates for q in g.targets} == {0, 2}


@pytest.mark.parametrize("call, error, message", [
    (lambda: amplitude_encode([0.5]), ValueError, "Circuit must have at least 1 qubit"),
    (lambda: amplitude_encode([]), ValueError, "^data is empty: an amplitude vector needs at least one value$"),
    (lambda: AmplitudeEncoding(normalize=False).encode(np.array([], complex)), ValueError, "^data is empty"),
    (lambda: amplitude_encode([np.nan, 1.0]), ValueError, r"^data\[0\] is nan: amplitudes must be finite numbers$"),
    (lambda: amplitude_encode([1.0, 2.0, np.inf], normalize=False), ValueError, r"^data\[2\] is inf: amplitudes"),
    (lambda: amplitude_encode([1.0, complex(0, -np.inf)]), ValueError, r"^data\[1\] is -infj: amplitudes"),
    (lambda: amplitude_encode([0, 0, 0, 0]), ValueError, "^data is all zeros: an amplitude vector needs a non-zero norm$"),
    (lambda: amplitude_encode(np.zeros(3, complex), normalize=False), ValueError, "^data is all zeros"),
    (lambda: amplitude_encode(np.ones((2, 2))), ValueError, "one-dimensional vector, got 2"),
    (lambda: AmplitudeEncoding()._recursive_state_preparation(UnifiedCircuit(2), [1, 0, 0, 0], (0, 1)),
     TypeError, "qubits"),
    (lambda: AmplitudeEncoding()._recursive_state_preparation(UnifiedCircuit(2), [1, 0, 0], [0, 1]),
     ValueError, "2\\*\\*2 = 4 values"),
    (lambda: AmplitudeEncoding()._recursive_state_preparation(UnifiedCircuit(2), [0, 1], [5]),
     ValueError, "Qubit indices must be in range"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()
