"""The quantum feature extractor, run through the real async executor with a fake backend client."""

import asyncio

import numpy as np
import pytest

import korvid.runtime
from korvid.layers.quantum_core import QuantumFeatureExtractor
from korvid.layers.quantum_core.brandolet import QuantumCircuit
from support.expectation_clients import BASIS_OFFSETS, ExpectationClient
from support.helpers import run_fresh
from support.meddlers import MeddlingDict, emptied


@pytest.fixture
def client():
    return ExpectationClient()


def extractor(n_qubits=2, client=None, **kwargs):
    return QuantumFeatureExtractor(n_qubits, backend_instance=client or ExpectationClient(), **kwargs)


def reference_encode(inputs, n_qubits):
    normalized = inputs / (np.linalg.norm(inputs, axis=1, keepdims=True) + 1e-8)
    target = 2 ** n_qubits
    if normalized.shape[1] < target:
        return np.concatenate([normalized, np.zeros((normalized.shape[0], target - normalized.shape[1]))], axis=1)
    return normalized[:, :target]


def cnots(layer):
    return [(g["control"], g["target"]) for g in layer.pqc.gates if g["type"] == "CNOT"]


# ---------------------------------------------------------------- construction

def test_defaults_and_config():
    layer = extractor(4)
    assert layer.get_config() == {"n_qubits": 4, "depth": 3, "entanglement": "full",
                                  "measurement_bases": ["Z", "X", "Y"], "backend": "ionq", "output_dim": 12}
    assert layer.n_parameters == 24 and len(layer.parameters) == 24
    assert isinstance(layer.executor, korvid.runtime.AsyncQuantumExecutor)


@pytest.mark.parametrize("bases", [None, []])
def test_missing_bases_become_a_new_default_list(bases):
    layer = extractor(3, measurement_bases=bases)
    assert layer.measurement_bases == ["Z", "X", "Y"] and layer.measurement_bases is not bases
    assert layer.output_dim == 9


def test_given_bases_are_kept_and_shared_with_the_template(client):
    bases = ["X"]
    layer = extractor(3, client, measurement_bases=bases)
    assert layer.measurement_bases is bases and layer.pqc.measurement_bases is bases and layer.output_dim == 3
    out = layer(np.eye(3))
    np.testing.assert_allclose(out, np.eye(3, dtype=np.float32) + np.float32(BASIS_OFFSETS["X"]), rtol=1e-6)


def test_template_of_four_qubits_full_entanglement():
    layer = extractor(4)
    gates = layer.pqc.gates
    assert len(gates) == 43
    assert gates[0] == {"type": "encoding", "method": "amplitude", "qubits": [0, 1, 2, 3]}
    assert list(gates[1]) == ["type", "qubit", "param"]
    layer_gates = gates[1:15]
    assert [(g["type"], g.get("qubit"), g.get("param")) for g in layer_gates[:8]] == [
        (kind, q, f"theta_0_{q}_{axis}") for q in range(4) for kind, axis in (("RY", "y"), ("RZ", "z"))]
    assert cnots(layer)[:6] == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    assert list(gates[9]) == ["type", "control", "target"]
    assert layer.pqc.parameters is layer.parameters and layer.pqc.n_qubits == 4
    assert isinstance(layer.pqc, QuantumCircuit)


@pytest.mark.parametrize("pattern, pairs", [
    ("linear", [(0, 1), (1, 2)]), ("circular", [(0, 1), (1, 2), (2, 0)]), ("Full", []), ("none", [])])
def test_entanglement_patterns(pattern, pairs):
    layer = extractor(3, depth=2, entanglement=pattern)
    assert cnots(layer) == pairs * 2
    assert len(layer.pqc.gates) == 1 + 2 * (6 + len(pairs))


def test_depth_zero():
    layer = extractor(3, depth=0)
    assert layer.parameters == {} and layer.n_parameters == 0 and len(layer.pqc.gates) == 1


def test_angles_are_global_draws_in_canonical_order():
    np.random.seed(21)
    layer = extractor(3, depth=2)
    np.random.seed(21)
    names = [f"theta_{l}_{q}_{a}" for l in range(2) for q in range(3) for a in "yz"]
    expected = {name: np.random.randn() * 0.1 for name in names}
    assert layer.parameters == expected and list(layer.parameters) == names
    assert all(type(v) is float for v in layer.parameters.values())


def test_a_replaced_generator_giving_too_few_angles_is_refused(monkeypatch):
    monkeypatch.setattr(np.random, "randn", lambda n: np.zeros(n - 1))
    with pytest.raises(ValueError, match="^numpy.random.randn gave 11 values where 12 were asked for$"):
        extractor(3, depth=2)


@pytest.mark.parametrize("kwargs, name", [
    ({"n_qubits": "4"}, "n_qubits"), ({"n_qubits": 2, "depth": None}, "depth"),
    ({"n_qubits": 2, "entanglement": 1}, "entanglement"), ({"n_qubits": 2, "measurement_bases": ("Z",)},
                                                           "measurement_bases"),
    ({"n_qubits": 2, "backend": None}, "backend"),
])
def test_argument_kinds(kwargs, name):
    with pytest.raises(TypeError, match=name):
        QuantumFeatureExtractor(**kwargs)


def test_numbers_truncate():
    layer = extractor(2.7, depth=True)
    assert (layer.n_qubits, layer.depth, layer.n_parameters) == (2, 1, 4)


def test_keywords_reach_the_executor_only():
    layer = extractor(2, batch_size=7, max_concurrent=3)
    assert (layer.executor.batch_size, layer.executor.max_concurrent) == (7, 3)
    assert "batch_size" not in layer.get_config()
    with pytest.raises(TypeError, match="shots"):
        extractor(2, shots=10)


def test_unknown_backend_refused_after_the_angles_are_drawn():
    np.random.seed(2)
    with pytest.raises(ValueError, match="^Unknown backend: nope$"):
        QuantumFeatureExtractor(2, depth=1, backend="nope")
    after = np.random.randn()
    np.random.seed(2)
    np.random.randn(4)
    assert np.random.randn() == after


def test_executor_class_imported_at_each_construction(monkeypatch):
    made = []

    class Recording:
        def __init__(self, **kwargs):
            made.append(kwargs)

    monkeypatch.setattr(korvid.runtime, "AsyncQuantumExecutor", Recording, raising=False)
    marker = object()
    layer = QuantumFeatureExtractor(2, backend="simulator", backend_instance=marker, cache_size=5)
    assert isinstance(layer.executor, Recording)
    assert made == [{"backend": "simulator", "backend_instance": marker, "cache_size": 5}]


def test_missing_runtime_is_an_import_error_at_construction():
    out = run_fresh((
        "import korvid.layers.quantum_core.brandolet as m\n"
        "try:\n    m.QuantumFeatureExtractor(2)\nexcept ImportError as e:\n    print('ImportError')\n"),
        without="korvid.runtime").stdout
    assert out.strip() == "ImportError"


# ---------------------------------------------------------------- encoding

@pytest.mark.parametrize("n_qubits, row, expected", [
    (1, [3.0, 4.0], [3 / (5 + 1e-8), 4 / (5 + 1e-8)]),
    (2, [3.0, 4.0], [3 / (5 + 1e-8), 4 / (5 + 1e-8), 0.0, 0.0]),
    (2, [1.0] * 8, [1 / (8 ** 0.5 + 1e-8)] * 4),
    (2, [0.0, 0.0, 0.0], [0.0] * 4),
])
def test_encoding_figures(n_qubits, row, expected):
    assert extractor(n_qubits)._encode_batch(np.array([row])).tolist() == [expected]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.uint8, bool, np.float16])
@pytest.mark.parametrize("n_qubits, width", [(1, 2), (3, 5), (3, 8), (2, 9), (7, 130), (5, 300), (4, 17)])
def test_encoding_matches_numpy(dtype, n_qubits, width):
    scale = 2 if dtype is np.float16 else 30
    inputs = (np.random.default_rng(width).normal(size=(5, width)) * scale).astype(dtype)
    got = extractor(n_qubits)._encode_batch(inputs)
    want = reference_encode(inputs, n_qubits)
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


def test_encoding_of_strided_input_and_dtypes():
    base = np.random.default_rng(4).normal(size=(20, 9))
    layer = extractor(3)
    for inputs in (base.T, base[:, ::2], base.astype(np.float32)):
        np.testing.assert_array_equal(layer._encode_batch(inputs), reference_encode(inputs, 3))
    assert layer._encode_batch(base[:, :8].astype(np.float32)).dtype == np.float32  # no padding: kept
    assert layer._encode_batch(base[:, :3].astype(np.float32)).dtype == np.float64  # padded: promoted


def test_encoding_pads_to_the_width_it_compared_against():
    # n_qubits read afresh gives 3 (8 columns), then 1: the padding must not shrink under the rows
    class Shifting(QuantumFeatureExtractor):
        reads = 0

        @property
        def n_qubits(self):
            Shifting.reads += 1
            return 3 if Shifting.reads % 2 else 1

    inputs = np.ones((50, 4))
    got = QuantumFeatureExtractor._encode_batch(Shifting.__new__(Shifting), inputs)
    np.testing.assert_array_equal(got, reference_encode(inputs, 3))


def test_encoding_a_vector_fails_in_numpy():
    with pytest.raises(ValueError):
        extractor(2)._encode_batch(np.ones(4))


# ---------------------------------------------------------------- the forward pass

def test_one_submission_per_batch_of_bound_records(client):
    layer = extractor(2, client, depth=1)
    inputs = np.array([[3.0, 4.0], [1.0, 0.0], [0.0, 2.0]])
    out = layer(inputs)
    assert len(client.batches) == 1
    circuits = client.batches[0]
    encoded = reference_encode(inputs, 2)
    assert len(circuits) == 3
    for circuit, row in zip(circuits, encoded):
        assert type(circuit) is QuantumCircuit and circuit.gates == layer.pqc.gates
        assert circuit.gates is not layer.pqc.gates and circuit.gates[0] is layer.pqc.gates[0]
        np.testing.assert_array_equal(circuit.parameters["data"], row)
        assert {k: v for k, v in circuit.parameters.items() if k != "data"} == layer.parameters
    # Z values of qubits 0, 1, then X, then Y
    expected = [[r[0] + BASIS_OFFSETS[b] if q == 0 else r[1] + BASIS_OFFSETS[b] for b in "ZXY" for q in (0, 1)]
                for r in encoded]
    assert out.dtype == np.float32 and out.shape == (3, 6)
    np.testing.assert_array_equal(out, np.array(expected, dtype=np.float32))


def test_training_flag_changes_nothing(client):
    layer = extractor(2, client)
    x = np.random.default_rng(3).normal(size=(4, 4))
    np.testing.assert_array_equal(layer(x, training=True), layer(x))


def test_empty_batch(client):
    out = extractor(2, client)(np.zeros((0, 4)))
    assert out.shape == (0,) and out.dtype == np.float32
    assert client.batches == []


def test_samples_alike_in_numpy_text_get_their_own_results():
    """Amplitudes that numpy's abbreviated text form would print alike (inside its ellipsis, or beyond
    eight digits): the executor's result cache keys on the circuit text, so each sample must get the
    result computed for it, not another's."""
    def peak(circuit):
        data = circuit.parameters["data"]
        return {"expectations": {"Z": [float(np.argmax(data)), float(data[0])]}}

    layer = extractor(10, ExpectationClient(result=peak), measurement_bases=["Z"])
    first, second = np.zeros((1, 1024)), np.zeros((1, 1024))
    first[0, 500], second[0, 501] = 1.0, 1.0
    assert layer(first)[0, 0] == 500 and layer(second)[0, 0] == 501
    # beyond eight digits: the float32 features hide it, so ask the client whether it ran both
    client = ExpectationClient(result=peak)
    close = extractor(1, client, measurement_bases=["Z"])
    close(np.array([[0.123456789012, 1.0]]))
    close(np.array([[0.123456789013, 1.0]]))
    assert len(client.batches) == 2


def test_failed_job_reaches_the_caller():
    layer = extractor(2, ExpectationClient(status="failed"))
    with pytest.raises(RuntimeError, match="^Job job-0 failed on backend$"):
        layer(np.ones((1, 4)))


def test_missing_basis_is_a_key_error():
    def two_bases(circuit):
        return {"expectations": {"Z": [0.0, 0.0], "X": [0.0, 0.0]}}

    with pytest.raises(KeyError, match="Y"):
        extractor(2, ExpectationClient(result=two_bases))(np.ones((1, 4)))


def test_batch_result_must_be_a_list():
    class TupleExecutor:
        async def submit_batch(self, circuits):
            return tuple({"expectations": {"Z": [1.0, 1.0]}} for _ in circuits)

    layer = extractor(2, measurement_bases=["Z"])
    layer.executor = TupleExecutor()
    with pytest.raises(TypeError, match="list"):
        layer(np.ones((2, 4)))


def test_steps_are_reached_through_the_object(client):
    class Doubled(QuantumFeatureExtractor):
        def _extract_features(self, results):
            return super()._extract_features(results) * 2

    layer = Doubled(1, backend_instance=client, measurement_bases=["Z"])
    np.testing.assert_allclose(layer(np.array([[1.0, 0.0]])), [[2.0]], rtol=1e-6)


def test_call_async_is_a_coroutine(client):
    layer = extractor(2, client)
    assert asyncio.iscoroutinefunction(QuantumFeatureExtractor.call_async)
    assert asyncio.iscoroutinefunction(QuantumFeatureExtractor._execute_circuits_async)
    x = np.eye(4)
    np.testing.assert_array_equal(asyncio.run(layer.call_async(x)), extractor(2)(x))


# ---------------------------------------------------------------- features

@pytest.mark.parametrize("results, expected", [
    ([{"expectations": {"Z": [0.5, 1], "X": np.array([0.25, -1.0])}}], [[0.5, 1.0, 0.25, -1.0]]),
    ([{"expectations": {"Z": (np.float32(0.1), 2), "X": [3, 4]}, "counts": None}], [[np.float32(0.1), 2, 3, 4]]),
    ([{"expectations": {"Z": [1 / 3, 0.1], "X": [2 ** 0.5, -0.0]}}] * 2, [[1 / 3, 0.1, 2 ** 0.5, -0.0]] * 2),
])
def test_extract_features_as_numpy_builds_float32(results, expected):
    layer = extractor(2, measurement_bases=["Z", "X"])
    got = layer._extract_features(results)
    want = np.array(expected, dtype=np.float32)
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    assert np.array_equal(np.signbit(got), np.signbit(want))


def test_extract_features_errors():
    layer = extractor(2, measurement_bases=["Z"])
    with pytest.raises(TypeError, match="results"):
        layer._extract_features(None)
    with pytest.raises(ValueError):
        layer._extract_features([{"expectations": {"Z": [1.0]}}, {"expectations": {"Z": [1.0, 2.0]}}])
    with pytest.raises(KeyError):
        layer._extract_features([{"counts": {}}])


def test_results_emptied_while_their_features_are_read_end_the_walk():
    layer = extractor(2, measurement_bases=["Z"])
    results = [{"expectations": {"Z": [0.5, 1.0]}}] * 3
    results[0] = MeddlingDict(results[1], emptied(results))  # the list's storage goes with its items
    np.testing.assert_array_equal(layer._extract_features(results), np.array([[0.5, 1.0]], dtype=np.float32))


# ---------------------------------------------------------------- parameters and the substitute

def test_set_parameters_from_an_array():
    layer = extractor(2, depth=1)
    values = np.array([0.1, 0.2, 0.3, 0.4])
    layer.set_parameters(values)
    assert list(layer.parameters.items()) == [("theta_0_0_y", 0.1), ("theta_0_0_z", 0.2), ("theta_0_1_y", 0.3),
                                              ("theta_0_1_z", 0.4)]
    assert type(layer.parameters["theta_0_0_y"]) is np.float64
    assert layer.pqc.parameters is layer.parameters
    layer.set_parameters(np.arange(5.0))
    assert list(layer.parameters.values()) == [0.0, 1.0, 2.0, 3.0]
    before = layer.parameters
    with pytest.raises(IndexError):
        layer.set_parameters(np.arange(3.0))
    assert layer.parameters is before and layer.pqc.parameters is before


def test_set_parameters_from_a_dictionary_keeps_the_object(client):
    layer = extractor(1, client, depth=1)
    params = {"theta_0_0_y": 1.0}
    layer.set_parameters(params)
    assert layer.parameters is params and layer.pqc.parameters is params
    layer(np.ones((1, 2)))
    assert client.batches[0][0].parameters["theta_0_0_y"] == 1.0


def test_classical_substitute():
    layer = extractor(2, measurement_bases=["Z", "X"])
    encoded = reference_encode(np.array([[3.0, 4.0, 0.0], [1.0, 1.0, 1.0]]), 2)
    np.random.seed(5)
    results = layer._execute_circuits_sync(encoded)
    np.random.seed(5)
    for result, row in zip(results, encoded):
        assert set(result) == {"expectations", "counts", "metadata"}
        assert result["counts"] == {} and result["metadata"] == {"backend": "ionq"}
        for basis in ("Z", "X"):
            np.testing.assert_array_equal(result["expectations"][basis], np.tanh(row[:2] + 0.1 * np.random.randn(2)))
    assert layer._extract_features(results).shape == (2, 4)
