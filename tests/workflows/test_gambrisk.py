"""Data pipeline: normalisation, slice-by-slice processing, the aggregation modes and the pipeline's
stage order."""

import sys

import numpy as np
import pytest
import scipy.stats

from korvid.core import UnifiedCircuit
from korvid.workflows.gambrisk import (
    BatchProcessor,
    DataPipeline,
    QuantumDataEncoder,
    ResultAggregator,
    create_gambrisk,
)

DATA = np.array([[1.0, 5.0, 2.0], [3.0, 5.0, 4.0], [2.0, 5.0, 0.0]])


def angles(point):
    circuit = UnifiedCircuit(n_qubits=len(point))
    for i, x in enumerate(point):
        circuit.add_gate("RY", targets=[i], parameters={"angle": float(x)})
    return circuit


# ---------------------------------------------------------------- QuantumDataEncoder


@pytest.mark.parametrize("normalization", ["minmax", "standard", "none", "MinMax"])
def test_unfitted_or_unknown_normalisation_returns_the_data_itself(normalization):
    encoder = QuantumDataEncoder(angles, normalization)
    assert encoder.normalize(DATA) is DATA
    if normalization not in ("minmax", "standard"):
        encoder.fit(DATA)
        assert encoder.normalize(DATA) is DATA
        assert (encoder._min, encoder._max, encoder._mean, encoder._std) == (None,) * 4


def test_minmax():
    encoder = QuantumDataEncoder(angles)
    encoder.fit(DATA)
    out = encoder.normalize(DATA)
    assert np.array_equal(out.min(axis=0), [0, 0, 0]) and np.array_equal(out.max(axis=0), [1, 0, 1])
    assert np.array_equal(out[:, 1], [0, 0, 0])  # the constant feature
    assert np.array_equal(encoder._max - encoder._min, [2, 0, 4])  # the fitted statistics keep their zero
    assert encoder._mean is None


def test_standard():
    encoder = QuantumDataEncoder(angles, normalization="standard")
    encoder.fit(DATA)
    out = encoder.normalize(DATA)
    assert np.allclose(out[:, [0, 2]], (DATA[:, [0, 2]] - DATA[:, [0, 2]].mean(0)) / DATA[:, [0, 2]].std(0))
    assert np.array_equal(out[:, 1], DATA[:, 1] - 5.0)
    assert np.array_equal(encoder._std, DATA.std(axis=0)) and encoder._std[1] == 0.0


@pytest.mark.parametrize("normalization, train, given, expected", [
    ("minmax", [2.0, 2.0], [2.0, 3.0], [0.0, 1.0]),
    ("minmax", [1.0, 3.0], [2.0, 5.0], [0.5, 2.0]),
    ("standard", [4.0, 4.0], [4.0, 6.0], [0.0, 2.0]),
    ("standard", [1.0, 3.0], [2.0, 4.0], [0.0, 2.0]),
])
def test_one_dimensional_statistics_are_single_numbers(normalization, train, given, expected):
    encoder = QuantumDataEncoder(angles, normalization)
    encoder.fit(np.array(train))
    assert np.ndim(encoder._min if normalization == "minmax" else encoder._std) == 0
    assert np.array_equal(encoder.normalize(np.array(given)), expected)


def test_statistics_follow_the_normalisation_named_at_each_call():
    encoder = QuantumDataEncoder(angles)
    encoder.fit(DATA)
    encoder.normalization = "standard"
    assert encoder.normalize(DATA) is DATA  # nothing fitted under "standard" yet
    encoder.fit(DATA)
    encoder.normalization = "minmax"
    assert np.array_equal(encoder.normalize(DATA)[0], [0.0, 0.0, 0.5])


def test_encode_normalises_without_fitting():
    seen = []
    encoder = QuantumDataEncoder(lambda x: seen.append(x) or angles(x))
    row = DATA[0]
    circuit = encoder(row)
    assert isinstance(circuit, UnifiedCircuit) and seen[0] is row
    encoder.fit(DATA)
    encoder.encode(DATA[1])
    assert np.array_equal(seen[1], [1.0, 0.0, 1.0])
    with pytest.raises(TypeError, match=r"Argument 'normalization' has incorrect type \(expected str, got NoneType\)"):
        QuantumDataEncoder(angles, None)


# ---------------------------------------------------------------- BatchProcessor


def test_dataset_is_processed_slice_by_slice_in_item_order():
    calls, slices = [], []

    class Watched(BatchProcessor):
        def process_batch(self, data):
            slices.append(len(data))
            return super().process_batch(data)

    processor = Watched(lambda x: calls.append(x) or x * 10, batch_size=32)
    assert processor(list(range(70))) == [x * 10 for x in range(70)]
    assert calls == list(range(70)) and slices == [32, 32, 6]
    assert processor.process_dataset(np.arange(3)) == [0, 10, 20]


@pytest.mark.parametrize("batch_size, expected", [(-4, []), (7.9, [0, 1, 2, 3]), (True, [0, 1, 2, 3])])
def test_batch_sizes(batch_size, expected):
    assert BatchProcessor(lambda x: x, batch_size).process_dataset(list(range(4))) == expected


def test_batch_size_zero_and_failing_items():
    with pytest.raises(ValueError, match="arg 3 must not be zero"):
        BatchProcessor(abs, 0).process_dataset([1])

    def fails_on_three(x):
        if x == 3:
            raise RuntimeError("item 3")
        return x

    with pytest.raises(RuntimeError, match="item 3"):
        BatchProcessor(fails_on_three, 2)(list(range(6)))


# ---------------------------------------------------------------- ResultAggregator


@pytest.mark.parametrize("method, results, expected", [
    ("mean", [[1.0, 4.0], [3.0, 2.0]], [2.0, 3.0]),
    ("sum", [[1, 4], [3, 2]], [4, 6]),
    ("max", [[1, 4], [3, 2], [0, 5]], [3, 5]),
    ("vote", [[1, 2], [2, 2], [1, 3]], [1, 2]),
    ("vote", [[1], [2]], [1]),
    ("mean", [1, 2, 6], 3.0),
    ("vote", [np.array([0.5, 1.5]), np.array([0.5, 2.5]), np.array([9.0, 2.5])], [0.5, 2.5]),
])
def test_aggregation_modes(method, results, expected):
    assert np.array_equal(ResultAggregator(method)(results), expected)


def test_vote_is_scipys_mode():
    rng = np.random.default_rng(2)
    results = [rng.integers(0, 4, size=6) for _ in range(25)]
    assert np.array_equal(ResultAggregator("vote").aggregate(results),
                          scipy.stats.mode(np.array(results), axis=0, keepdims=False)[0])


@pytest.mark.parametrize("method", ["mean", "vote", "median"])
def test_no_results_give_an_empty_array(method):
    out = ResultAggregator(method).aggregate([])
    assert isinstance(out, np.ndarray) and out.shape == (0,)


def test_aggregation_errors():
    with pytest.raises(ValueError, match="^Unknown aggregation method: median$"):
        ResultAggregator("median")([1, 2])
    for value in ((1, 2), np.array([1, 2]), None, type("Rows", (list,), {})([1])):
        with pytest.raises(TypeError, match="Argument 'results' has incorrect type"):
            ResultAggregator().aggregate(value)
    with pytest.raises(ValueError):  # results of differing shapes, as numpy stacks them
        ResultAggregator()([[1, 2], [3]])


def test_vote_without_scipy(monkeypatch):
    aggregator = ResultAggregator("vote")
    assert np.array_equal(aggregator([[1], [1]]), [1])
    monkeypatch.setitem(sys.modules, "scipy.stats", None)
    with pytest.raises(ImportError):
        aggregator([[1], [2]])
    assert np.array_equal(ResultAggregator("sum")([[1], [2]]), [3])


# ---------------------------------------------------------------- DataPipeline and create_gambrisk


def test_pipeline_runs_the_stages_in_order():
    got = {}
    encoder = QuantumDataEncoder(lambda x: ("circuit", float(x.sum())))
    processor = BatchProcessor(lambda item: got.setdefault("items", []).append(item) or item[1], batch_size=2)
    pipeline = DataPipeline(encoder=encoder, processor=processor, aggregator=ResultAggregator("sum"))
    assert pipeline(DATA) == pipeline.run(DATA) == DATA.sum()
    assert got["items"][:3] == [("circuit", 8.0), ("circuit", 12.0), ("circuit", 7.0)]


def test_pipeline_stages_are_any_callables():
    seen = []
    pipeline = DataPipeline(processor=lambda data: seen.append(data) or len(data))
    assert pipeline([5, 6]) == 2 and seen == [[5, 6]]
    data = object()
    assert DataPipeline().run(data) is data


def test_create_gambrisk():
    only_aggregates = create_gambrisk()
    assert only_aggregates.encoder is None and only_aggregates.processor is None
    assert only_aggregates([1, 2, 6]) == 3.0
    with pytest.raises(TypeError, match="expected list, got numpy.ndarray"):
        only_aggregates(np.array([1, 2]))
    full = create_gambrisk(angles, lambda c: len(c.gates), aggregation_method="max", batch_size=2.5)
    assert full.encoder.normalization == "minmax" and full.encoder._min is None
    assert full.processor.batch_size == 2 and full.aggregator.aggregation_method == "max"
    assert full(DATA) == 3
    full.encoder.fit(DATA)
    assert [c.gates[0].parameters["angle"] for c in (full.encoder(row) for row in DATA)] == [0.0, 1.0, 0.5]
