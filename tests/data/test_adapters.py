import logging

import numpy as np
import pytest

from korvid.data.adapters import DimensionReducer, EncodingType, QuantumDataAdapter, QuantumImageAdapter
from support.data_references import normalised_rows as numpy_normalise
from support.helpers import PHYSICAL_MEMORY, beyond_memory, run_fresh

LOG = "korvid.data.adapters"


def test_encoding_type_and_budgets(caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    assert [m.value for m in EncodingType] == ["amplitude", "angle", "basis"]
    assert EncodingType.AMPLITUDE != "amplitude"
    a = QuantumDataAdapter(8)
    assert caplog.messages == ["Initialized QuantumDataAdapter: 8 qubits, amplitude encoding, max 256 features"]
    assert (a.encoding, a.normalize, a.max_features) == (EncodingType.AMPLITUDE, True, 256)
    assert QuantumDataAdapter(8, "angle").max_features == 8 == QuantumDataAdapter(8, EncodingType.BASIS).max_features
    assert QuantumDataAdapter(0).max_features == 1 and QuantumDataAdapter(3.9, "basis").n_qubits == 3
    for bad in ("Amplitude", "AMPLITUDE"):
        with pytest.raises(ValueError):
            QuantumDataAdapter(2, bad)
    with pytest.raises(ValueError, match="^Unsupported encoding: None$"):
        QuantumDataAdapter(2, None)
    with pytest.raises(TypeError, match="n_qubits"):
        QuantumDataAdapter("2")


def digits_of(n):
    return beyond_memory(f"The digits of 2**{n} (the dimension of {n} qubits)", n // 8)


# counts whose 2 ** n could not even be written down: refused at once, naming the count and the bytes
@pytest.mark.parametrize("n_qubits", [2 ** 62, 1e308, 8 * PHYSICAL_MEMORY + 8])
@pytest.mark.parametrize("make", [QuantumDataAdapter, QuantumImageAdapter,
                                  lambda n: QuantumImageAdapter(n, (4, 4), feature_extraction="pool")])
def test_a_dimension_beyond_memory_is_refused_up_front(make, n_qubits):
    with pytest.raises(MemoryError) as err:
        make(n_qubits)
    assert str(err.value) == digits_of(int(n_qubits))


def test_huge_budgets_that_fit_are_exact_and_written_as_powers(caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    # a fraction truncates, as documented; 2 ** 10**6 is held exactly, but has too many digits to print
    a = QuantumDataAdapter(1e6 + 0.5)
    assert a.n_qubits == 10 ** 6 and a.max_features == 1 << 10 ** 6
    assert caplog.messages == [f"Initialized QuantumDataAdapter: {10 ** 6} qubits, amplitude encoding, max 2**{10 ** 6} features"]
    assert a.validate(np.ones((2, 3))) == (True, "Data is valid for quantum encoding")
    a.max_features = 16
    assert a.validate(np.ones((1, 20)))[1] == "Data has 20 features but encoding supports max 16 for 1000000 qubits"
    assert QuantumImageAdapter(1e6 + 0.5).target_pixels == 1 << 10 ** 6
    # an image adapter with an image size never needs 2 ** n
    assert QuantumImageAdapter(2 ** 62, (4, 4)).target_pixels == 16


@pytest.mark.parametrize("n_qubits, target, rows, expected", [
    (40, None, 2, ("2 rows padded to 1099511627776 features", 16 * 2 ** 40)),
    (10 ** 6, None, 3, (f"3 rows padded to 2**{10 ** 6} features", f"24 * 2**{10 ** 6}")),
    (3, 2 ** 70 + 1, 2, (f"2 rows padded to {2 ** 70 + 1} features", 16 * (2 ** 70 + 1))),
])
def test_padding_beyond_memory_is_refused_before_it_is_made(n_qubits, target, rows, expected):
    with pytest.raises(MemoryError) as err:
        QuantumDataAdapter(n_qubits).prepare(np.ones((rows, 3)), target)
    assert str(err.value) == beyond_memory(*expected)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
@pytest.mark.parametrize("encoding", ["amplitude", "angle", "basis"])
def test_normalisation_is_numpys_to_the_bit(encoding, dtype):
    rng = np.random.default_rng(1)
    x = (rng.normal(size=(50, 300)) * 10).astype(dtype)
    x[3] = 0
    x[4] = 7
    got = QuantumDataAdapter(9 if encoding == "amplitude" else 300, encoding)._normalize(x)
    want = numpy_normalise(x, encoding)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    strided = x[:, ::2]
    np.testing.assert_array_equal(QuantumDataAdapter(2, encoding)._normalize(strided), numpy_normalise(strided, encoding))


def test_prepare_cuts_pads_and_logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    a = QuantumDataAdapter(3)
    x = np.arange(40, dtype=float).reshape(4, 10) + 1
    out = a.prepare(x)
    assert out.shape == (4, 8)
    np.testing.assert_allclose(np.linalg.norm(out, axis=1), 1)
    np.testing.assert_allclose(out, numpy_normalise(x[:, :8], "amplitude"))
    padded = a.prepare(np.ones((2, 5)))
    assert padded.shape == (2, 8) and not padded[:, 5:].any()
    wide = a.prepare(np.ones((2, 10)), target_dim=12)
    assert wide.shape == (2, 12)
    assert a.prepare(np.ones((2, 10)), target_dim=0).shape == (2, 8)
    messages = [r.getMessage() for r in caplog.records if r.name == LOG]
    assert "Data has 10 features but target is 8. Consider using DimensionReducer first." in messages
    assert "Padded data from 5 to 8 features" in messages and "Padded data from 10 to 12 features" in messages
    assert "Prepared 4 samples for quantum encoding" in messages
    np.testing.assert_allclose(QuantumDataAdapter(4, "angle").prepare(np.array([[5.0, 6.0]])),
                               [[5 / 6 * 2 * np.pi, 2 * np.pi, 0, 0]])
    raw = np.array([[1.0, 2.0]])
    assert QuantumDataAdapter(2, "basis", normalize=False).prepare(raw) is raw
    with pytest.raises(ValueError, match=r"^Data must be 2D \(n_samples, n_features\), got shape \(5,\)$"):
        a.prepare(np.ones(5))
    assert np.isnan(a.prepare(np.array([[np.nan, 1.0]]))).all()


def test_hooks_are_reached_through_the_object():
    class Doubled(QuantumDataAdapter):
        def _apply_encoding_transform(self, data):
            return data * 2

        def _normalize(self, data):
            return data + 1

    np.testing.assert_array_equal(Doubled(1, "basis").prepare(np.zeros((1, 1))), [[2.0]])


@pytest.mark.parametrize("data, expected", [
    (np.ones(5), (False, "Data must be 2D, got 1D")),
    (np.full((3, 5), np.nan), (False, "Data has 5 features but encoding supports max 4 for 2 qubits")),
    (np.array([[np.nan, 1.0]]), (False, "Data contains NaN values")),
    (np.array([[np.inf, 1.0]]), (False, "Data contains infinite values")),
    (np.zeros((0, 2)), (True, "Data is valid for quantum encoding")),
])
def test_validate(data, expected):
    assert QuantumDataAdapter(2).validate(data) == expected


def test_reducer_construction_and_protocol(caplog):
    caplog.set_level(logging.DEBUG, logger=LOG)
    r = DimensionReducer()
    assert (r.method, r.target_dim, r.kwargs, r._fitted, r._components) == ("pca", 8, {}, False, None)
    assert DimensionReducer.SUPPORTED_METHODS == ["pca", "autoencoder", "pool", "random"]
    with pytest.raises(ValueError, match=r"^Unsupported method: PCA\. Supported: \['pca', 'autoencoder', 'pool', 'random'\]$"):
        DimensionReducer("PCA")
    with pytest.raises(TypeError):
        DimensionReducer(None)
    for method in DimensionReducer.SUPPORTED_METHODS:
        with pytest.raises(RuntimeError, match="^Reducer must be fitted before transform$"):
            DimensionReducer(method).transform(np.ones((2, 64)))
    with pytest.raises(ValueError, match=r"^Data must be 2D, got shape \(10,\)$"):
        r.fit(np.ones(10))
    x = np.random.default_rng(0).normal(size=(40, 20))
    assert r.fit(x) is r
    np.testing.assert_allclose(r.transform(x), DimensionReducer().fit_transform(x))
    msgs = [m.getMessage() for m in caplog.records if m.name == LOG]
    assert msgs[0] == "Initialized DimensionReducer: pca, target_dim=8"
    assert any(m.startswith("PCA: Reduced to 8 components (explained variance: ") and m.endswith("%)") for m in msgs)
    assert "Fitted pca reducer on 40 samples" in msgs
    with pytest.raises(TypeError):
        DimensionReducer("pca", 4, n_components=3).fit(x)


@pytest.mark.parametrize("method", ["pca", "random"])
def test_fit_on_rows_that_already_fit_passes_them_through(method, caplog):
    x = np.random.default_rng(1).normal(size=(30, 20))
    r = DimensionReducer(method, 8).fit(x)
    small = np.arange(12.0).reshape(2, 6)
    caplog.set_level(logging.WARNING, logger=LOG)
    r.fit(small)  # takes the warning path and drops the earlier model
    assert caplog.messages == ["Data already has 6 features, less than target 8"]
    out = r.transform(small)
    assert out.dtype == np.float64 and out.shape == (2, 8)
    np.testing.assert_array_equal(out[:, :6], small) and not out[:, 6:].any()
    with pytest.raises(ValueError, match="at most 8 features"):
        r.transform(np.ones((1, 9)))


def test_random_projection_and_autoencoder(caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    x = np.random.default_rng(2).normal(size=(5, 30))
    a, b = DimensionReducer("random", 4).fit(x), DimensionReducer("random", 4).fit(x)
    assert "Random projection: 30 -> 4" in caplog.messages
    np.testing.assert_array_equal(a._components, b._components)
    want = np.random.RandomState(42).randn(30, 4)
    want /= np.linalg.norm(want, axis=0)
    np.testing.assert_array_equal(a._components, want)
    assert not np.array_equal(DimensionReducer("random", 4, random_state=1).fit(x)._components, want)
    np.testing.assert_array_equal(a.transform(x), x @ want)
    auto = DimensionReducer("autoencoder", 4)
    with pytest.raises(NotImplementedError, match=r"Use 'pca' or 'random' method instead\.$"):
        auto.fit(x)
    assert auto._fitted is False
    auto.fit(np.ones((2, 3)))
    with pytest.raises(NotImplementedError, match="^Autoencoder reduction not yet implemented$"):
        auto.transform(np.ones((2, 3)))


@pytest.mark.parametrize("features, target, pool, kept", [(784, 8, 14, 4), (64, 16, 2, 16), (64, 10, 2, 10),
                                                          (100, 9, 3, 9), (4, 16, 1, 4)])
def test_pooling(features, target, pool, kept):
    rng = np.random.default_rng(3)
    x = rng.random((3, features))
    side = int(np.sqrt(features))
    images = x.reshape(3, side, side)
    n = side // pool
    want = images[:, :n * pool, :n * pool].reshape(3, n, pool, n, pool).mean(axis=(2, 4)).reshape(3, -1)
    out = DimensionReducer("pool", target).fit(x).transform(x) if features > target else \
        DimensionReducer("pool", target).fit(np.ones((1, target + 1))).transform(x)
    assert out.shape == (3, target) and out.dtype == np.float64
    np.testing.assert_allclose(out[:, :kept], want[:, :kept], rtol=1e-12)
    assert not out[:, kept:].any()
    with pytest.raises(ValueError, match=r"^Pooling requires square images\. Got 10 features \(not a perfect square\)$"):
        DimensionReducer("pool", 4).fit(np.ones((1, 10))).transform(np.ones((1, 10)))
    with pytest.raises(ValueError, match="^pool_size must be positive, got -2$"):
        DimensionReducer("pool", 4)._average_pool(np.ones((1, 4, 4)), -2)
    with pytest.raises(ValueError, match=r"^expected a stack of shape \(n, h, w\), got shape \(2, 4, 4, 1\)$"):
        DimensionReducer("pool", 4)._average_pool(np.ones((2, 4, 4, 1)), 2)


def test_pca_needs_scikit_learn():
    out = run_fresh("import numpy as np\nfrom korvid.data.adapters import DimensionReducer\n"
                      "try:\n    DimensionReducer('pca', 2).fit(np.ones((5, 4)))\nexcept ImportError as e:\n"
                      "    print(e, type(e.__context__).__name__)\n", without=("sklearn",)).stdout
    assert out.strip() == "scikit-learn is required for PCA. Install with: pip install scikit-learn ModuleNotFoundError"


def test_image_adapter(caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    images = np.random.default_rng(4).integers(0, 256, (10, 28, 28))
    plain = QuantumImageAdapter(4)
    out = plain.transform(images)
    assert out.shape == (10, 784) and out.dtype == np.float32 and out.max() <= 1
    pooled = QuantumImageAdapter(4, (4, 4)).transform(images)
    assert pooled.shape == (10, 16) and pooled.dtype == np.float64
    scaled = (images / 255.0).astype(np.float32)
    np.testing.assert_allclose(pooled[0, 0], scaled[0, :7, :7].mean(), rtol=1e-6)
    assert QuantumImageAdapter(4, (4, 8)).transform(images).shape == (10, 32)
    padded = QuantumImageAdapter(6, (8, 8)).transform(images[:, :6, :6])
    assert padded.shape == (10, 64) and not padded[:, 36:].any()
    rows = plain.flatten_and_normalize(images[:, :4, :4])
    assert QuantumImageAdapter(4, (4, 4)).resize_for_qubits(rows) is rows
    colour = np.random.default_rng(5).random((2, 3, 3, 3))
    assert QuantumImageAdapter(2).flatten_and_normalize(colour).shape == (2, 9)
    assert QuantumImageAdapter(2, grayscale=0).flatten_and_normalize(colour).shape == (2, 27)
    assert QuantumImageAdapter(2).flatten_and_normalize(np.ones((1, 2, 2))).max() == 1.0
    assert "Initialized QuantumImageAdapter: 4 qubits, resize_to=(4, 4), grayscale=True" in caplog.messages
    assert "Transformed 10 images to shape (10, 16)" in caplog.messages
    with pytest.raises(TypeError, match="resize_to"):
        QuantumImageAdapter(4, [4, 4])


def test_image_extractor_fits_once_and_passes_fitting_rows(caplog):
    caplog.set_level(logging.INFO, logger=LOG)
    images = np.random.default_rng(6).random((12, 8, 8))
    a = QuantumImageAdapter(3, feature_extraction="pca")
    first = a.transform(images)
    assert first.shape == (12, 8) and a.extractor._fitted
    comps = a.extractor._components
    a.transform(images[:6])
    assert a.extractor._components is comps
    # resized rows that already fit the extractor pass through
    fits = QuantumImageAdapter(4, (4, 4), feature_extraction="pca").transform(images)
    assert fits.shape == (12, 16)
    caplog.clear()
    assert QuantumImageAdapter(3).extract_features(images).shape == (12, 8)
    assert "Extracted 8 features using pca" in caplog.messages
    with pytest.raises(ValueError, match="^Unsupported feature extraction: random$"):
        QuantumImageAdapter(3).extract_features(images, "random")
    assert QuantumImageAdapter(3, feature_extraction="random").extractor is None
