import sys
import textwrap
import urllib.parse

import numpy as np
import pytest
import requests

from korvid.data import mirrowen
from korvid.data.loaders import BackendAPISourceAdapter, DatasetConfig, DatasetLoader, DatasetSource
from support.dataset_service import Reply, closed_port, dataset_service, npz_bytes  # noqa: F401
from support.helpers import run_fresh
from support.loader_datasets import LOGGER


LOCAL_SERVICE = "http://localhost:8000"
CLIENT_LOGGER = "korvid.data.mirrowen"


def service(split_config=None, name="served", **params):
    return DatasetConfig(name, DatasetSource.BACKEND_API, params, split_config=split_config)


def table(n, start=0):
    """(x, y) of n rows: x row i holds [i, i], y is i."""
    y = np.arange(start, start + n)
    return np.stack([y, y], axis=1).astype(np.float32), y


def downloads(fake):
    return [dict(r.params)["split"] for r in fake.requests if r.path.endswith("/download")]


@pytest.fixture
def client_lines(log_lines):
    return log_lines(CLIENT_LOGGER)


@pytest.fixture
def local_service(dataset_service, monkeypatch):
    """The client module's BackendAPIClient, with the local service's address answered by the fake;
    asked records each base_url the adapter asks for."""
    real = mirrowen.BackendAPIClient
    asked = []

    class Redirected(real):
        def __init__(self, base_url=LOCAL_SERVICE, **kwargs):
            asked.append((base_url, kwargs))
            super().__init__(dataset_service.base_url if base_url == LOCAL_SERVICE else base_url, **kwargs)

    monkeypatch.setattr(mirrowen, "BackendAPIClient", Redirected)
    dataset_service.asked = asked
    return dataset_service


def test_backend_loads_each_split_in_order(dataset_service, log_lines, client_lines):
    lines = log_lines(LOGGER)
    info = dataset_service.add("digits", splits={"train": table(6), "val": table(2, 6), "test": table(3, 8)},
                               source="keras", description="small digits", metadata={"version": 3})
    adapter = BackendAPISourceAdapter()
    d = DatasetLoader.load(service({"train": 0.5, "val": 0.5}, dataset_id=info["id"],
                                   base_url=dataset_service.base_url), "/ignored")
    assert [r.path for r in dataset_service.requests] == [f"/datasets/{info['id']}"] + [
        f"/datasets/{info['id']}/download"] * 3
    assert downloads(dataset_service) == ["train", "val", "test"]
    assert all(dict(r.params)["format"] == "numpy" for r in dataset_service.requests[1:])
    assert d.name == "served" and d.y_train.tolist() == list(range(6))     # all three as served: no cut
    assert d.y_val.tolist() == [6, 7] and d.y_test.tolist() == [8, 9, 10] and d.x_train.dtype == np.float32
    assert d.metadata == {"source": "backend_api", "dataset_id": info["id"], "backend_source": "keras",
                          "description": "small digits", "backend_metadata": {"version": 3}}
    assert list(d.metadata) == ["source", "dataset_id", "backend_source", "description", "backend_metadata"]
    assert lines("INFO")[1:7] == [
        f"Created BackendAPIClient for {dataset_service.base_url}", f"Fetching dataset metadata for {info['id']}",
        f"Downloading train split for dataset {info['id']}", f"Downloading val split for dataset {info['id']}",
        f"Downloading test split for dataset {info['id']}", f"Successfully loaded dataset from backend: {d}"]
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"
    config = service(dataset_id=info["id"], base_url=dataset_service.base_url)
    config.name = ""
    unnamed = adapter.load(config)
    assert unnamed.name == "digits"


@pytest.mark.parametrize("served, listed, split_config, sizes, asked", [
    # no splits listed: train, then test
    ({"train": 5, "test": 2}, [], None, (5, None, 2), ["train", "test"]),
    ({"train": 5, "validation": 2}, None, None, (5, 2, None), ["train", "validation"]),
    ({"train": 1000, "test": 50}, None, {"train": 0.8, "val": 0.2}, (800, 200, 50), ["train", "test"]),
    # the cut's own test rows are dropped when a test split was downloaded
    ({"train": 1000, "test": 50}, None, {"train": 0.7, "val": 0.15, "test": 0.15}, (700, 150, 50),
     ["train", "test"]),
    ({"train": 1000}, None, {"train": 0.7, "val": 0.15, "test": 0.15}, (700, 150, 150), ["train"]),
    ({"train": 5, "holdout": 3}, None, {}, (5, None, None), ["train", "holdout"]),
])
def test_backend_split_names(dataset_service, served, listed, split_config, sizes, asked):
    start, parts = 0, {}
    for name, n in served.items():
        parts[name] = table(n, start)
        start += n
    info = dataset_service.add("d", splits=parts)
    if listed is not None:
        info["splits"] = listed
    d = BackendAPISourceAdapter().load(service(split_config, dataset_id=info["id"], base_url=dataset_service.base_url))
    assert downloads(dataset_service) == asked
    assert tuple(None if x is None else len(x) for x in (d.x_train, d.x_val, d.x_test)) == sizes
    if "test" in served:
        assert np.array_equal(d.y_test, parts["test"][1])
    if split_config and "validation" not in served:
        order = np.random.RandomState(42).permutation(served["train"])
        cut = np.concatenate([d.y_train, d.y_val])
        assert np.array_equal(cut, parts["train"][1][order][:len(cut)])


def test_backend_a_later_split_of_the_same_kind_replaces_an_earlier(dataset_service):
    dataset_service.reply(Reply(json={"id": "u", "name": "twice", "splits": ["train", "train"]}),
                          Reply(body=npz_bytes(x=np.zeros((4, 1)), y=np.zeros(4)), content_type="x"),
                          Reply(body=npz_bytes(x=np.ones((2, 1)), y=np.ones(2)), content_type="x"))
    d = BackendAPISourceAdapter().load(service(dataset_id="u", base_url=dataset_service.base_url))
    assert d.y_train.tolist() == [1, 1] and downloads(dataset_service) == ["train", "train"]


def test_backend_failed_downloads_only_warn(dataset_service, log_lines, client_lines):
    lines = log_lines(LOGGER)
    info = dataset_service.add("d", splits={"train": table(4)})
    info["splits"] = ["train", "test", "val"]
    dataset_service.reply(Reply(json=info),
                          Reply(body=npz_bytes(x=np.zeros((4, 1)), y=np.zeros(4)), content_type="x"),
                          Reply(status=503, json={"detail": "busy"}),
                          Reply(body=b"not an archive", content_type="x"))
    d = BackendAPISourceAdapter().load(service(dataset_id=info["id"], base_url=dataset_service.base_url))
    assert len(d.x_train) == 4 and d.x_test is None and d.x_val is None
    warnings = lines("WARNING")
    assert len(warnings) == 2
    assert warnings[0].startswith("Failed to download test split: 503 Server Error")
    assert warnings[1].startswith("Failed to download val split: ")
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"


def test_backend_without_a_training_split_fails_and_still_closes(dataset_service, log_lines, client_lines):
    lines = log_lines(LOGGER)
    info = dataset_service.add("d", splits={"test": table(3)})
    info["splits"] = ["train", "test"]
    with pytest.raises(RuntimeError) as info_error:
        DatasetLoader.load(service(dataset_id=info["id"], base_url=dataset_service.base_url))
    assert isinstance(info_error.value.__cause__, TypeError)
    assert lines("WARNING")[0].startswith("Failed to download train split: 404 Client Error")
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"


def test_backend_failures_reach_the_caller_unchanged_after_closing(dataset_service, client_lines):
    adapter = BackendAPISourceAdapter()
    with pytest.raises(requests.HTTPError) as info:
        adapter.load(service(dataset_id="unknown", base_url=dataset_service.base_url))
    assert info.value.response.status_code == 404
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"
    info = dataset_service.add("d", splits={"train": table(3)})
    dataset_service.reply(Reply(json=info),
                          Reply(body=npz_bytes(x=np.zeros((3, 1)), y=np.zeros(2)), content_type="x"))
    with pytest.raises(ValueError, match="Training data and labels must have same length: 3 vs 2"):
        adapter.load(service(dataset_id=info["id"], base_url=dataset_service.base_url))
    client_lines.clear()
    with pytest.raises(TypeError, match="base_url"):
        adapter.load(service(dataset_id=info["id"], base_url=8000))
    assert "Closed BackendAPIClient session" not in client_lines()


def test_backend_owned_client_carries_the_given_credentials(dataset_service):
    info = dataset_service.add("d", splits={"train": table(2)})
    for params, header in (({"api_key": "k"}, ("X-API-Key", "k")),
                           ({"api_key": "k", "jwt_token": "t"}, ("Authorization", "Bearer t"))):
        dataset_service.requests.clear()
        BackendAPISourceAdapter().load(service(dataset_id=info["id"], base_url=dataset_service.base_url, **params))
        for r in dataset_service.requests:
            assert r.headers.get(header[0]) == header[1]
            assert ("X-API-Key" in r.headers) == (header[0] == "X-API-Key")


def test_backend_a_callers_client_is_used_and_left_open(dataset_service, closed_port, client_lines):
    info = dataset_service.add("d", splits={"train": table(2)})
    client = mirrowen.BackendAPIClient(dataset_service.base_url)
    try:
        client_lines.clear()
        d = BackendAPISourceAdapter().load(service(dataset_id=info["id"], api_client=client, base_url=closed_port,
                                                   api_key="ignored"))
        assert len(d.x_train) == 2 and all("X-API-Key" not in r.headers for r in dataset_service.requests)
        assert "Closed BackendAPIClient session" not in client_lines()
        with pytest.raises(requests.HTTPError):
            BackendAPISourceAdapter().load(service(dataset_id="unknown", api_client=client))
        assert client.get_dataset(info["id"]).name == "d"     # still open after both
        assert "Closed BackendAPIClient session" not in client_lines()
    finally:
        client.close()


def test_backend_default_address_is_the_local_service(local_service, client_lines):
    info = local_service.add("d", splits={"train": table(2)})
    d = BackendAPISourceAdapter().load(service(dataset_id=info["id"]))
    assert len(d.x_train) == 2
    assert local_service.asked == [(LOCAL_SERVICE, {"api_key": None, "jwt_token": None})]
    with pytest.raises(requests.HTTPError):
        BackendAPISourceAdapter().load(service(dataset_id="unknown"))
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"


@pytest.mark.parametrize("dataset_id", ["a/b", "../decoy", "x?split=test", "y#frag", "a%2Fb", "a b/../c"])
def test_backend_dataset_id_stays_one_path_segment(dataset_service, dataset_id):
    for decoy in ("a", "b", "decoy", "x", "y", "c", "datasets"):
        dataset_service.add("decoy", dataset_id=decoy, splits={"train": table(9)})
    dataset_service.add("wanted", dataset_id=dataset_id, splits={"train": table(2)})
    d = BackendAPISourceAdapter().load(service(dataset_id=dataset_id, base_url=dataset_service.base_url))
    assert len(d.x_train) == 2 and d.metadata["dataset_id"] == dataset_id
    for r in dataset_service.requests:
        segments = r.path.split("/")
        assert segments[:2] == ["", "datasets"] and urllib.parse.unquote(segments[2]) == dataset_id
        assert segments[3:] in ([], ["download"]) and dict(r.params).get("split", "train") == "train"


@pytest.mark.parametrize("dataset_id", ["..", "."])
def test_backend_dot_ids_reach_no_request(dataset_service, dataset_id):
    dataset_service.add("decoy", dataset_id="x", splits={"train": table(2)})
    with pytest.raises(RuntimeError, match="cannot form a URL path segment"):
        DatasetLoader.load(service(dataset_id=dataset_id, base_url=dataset_service.base_url))
    assert dataset_service.requests == []


def test_backend_configuration_errors(dataset_service, monkeypatch):
    adapter = BackendAPISourceAdapter()
    for params in ({}, {"dataset_id": ""}, {"dataset_id": None}):
        with pytest.raises(ValueError) as info:
            adapter.load(service(**params, base_url=dataset_service.base_url))
        assert str(info.value) == ("BackendAPISourceAdapter requires 'dataset_id' in source_params. "
                                   "Example: source_params={'dataset_id': 'uuid-123', ...}")
    monkeypatch.setitem(sys.modules, "korvid.data.mirrowen", None)
    with pytest.raises(ImportError) as info:
        adapter.load(service())                 # before the missing dataset_id is noticed
    assert str(info.value) == ("mirrowen module is required for BackendAPISourceAdapter. "
                               "Ensure mirrowen is available in korvid.data/")
    assert isinstance(info.value.__cause__, ImportError)
    assert dataset_service.requests == []


def test_backend_loader_imports_and_registers_without_the_client():
    out = run_fresh(textwrap.dedent("""
        import logging, sys
        logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format="%(levelname)s %(message)s")
        from korvid.data.loaders import BackendAPISourceAdapter, DatasetConfig, DatasetLoader, DatasetSource
        print([s.value for s in DatasetLoader.get_registered_sources()])
        try:
            BackendAPISourceAdapter().load(DatasetConfig("d", DatasetSource.BACKEND_API, {"dataset_id": "u"}))
        except ImportError as e:
            print(e)
        print(BackendAPISourceAdapter().list_datasets())
    """), without="korvid.data.mirrowen").stdout
    assert out.splitlines() == [
        "['keras', 'huggingface', 'backend_api', 'local_files']",
        "mirrowen module is required for BackendAPISourceAdapter. Ensure mirrowen is available in korvid.data/",
        "WARNING Failed to list datasets from backend: import of korvid.data.mirrowen halted; None in sys.modules",
        "[]"]


def test_backend_listing_asks_the_local_service(local_service, log_lines, client_lines):
    lines = log_lines(LOGGER)
    first = local_service.add("mnist", source="keras", description="digits", num_samples=70000, num_classes=10)
    first["splits"] = ["train", "test"]
    second = local_service.add("bare")
    listing = BackendAPISourceAdapter().list_datasets()
    assert listing == [
        {"name": "mnist", "id": first["id"], "source": "keras", "description": "digits", "num_samples": 70000,
         "num_classes": 10, "splits": ["train", "test"]},
        {"name": "bare", "id": second["id"], "source": "unknown", "description": None, "num_samples": None,
         "num_classes": None, "splits": []}]
    assert all(list(d) == ["name", "id", "source", "description", "num_samples", "num_classes", "splits"]
               for d in listing)
    assert local_service.asked == [(LOCAL_SERVICE, {})]
    r = local_service.requests[-1]
    assert (r.path, r.query) == ("/datasets", "offset=0")
    assert "X-API-Key" not in r.headers and "Authorization" not in r.headers
    assert lines("INFO") == ["Listed 2 datasets from backend"]
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"
    assert DatasetLoader.list_available_datasets(DatasetSource.BACKEND_API) == {"backend_api": listing}


def test_backend_listing_never_fails(local_service, closed_port, monkeypatch, log_lines, client_lines):
    lines = log_lines(LOGGER)
    local_service.reply(Reply(status=500, json={"detail": "down"}))
    assert BackendAPISourceAdapter().list_datasets() == []
    assert lines("WARNING")[0].startswith("Failed to list datasets from backend: 500 Server Error")
    assert client_lines("INFO")[-1] == "Closed BackendAPIClient session"
    lines.clear()
    real = mirrowen.BackendAPIClient.__mro__[1]
    monkeypatch.setattr(mirrowen, "BackendAPIClient", lambda base_url: real(closed_port))   # nothing listens
    assert BackendAPISourceAdapter().list_datasets() == []
    assert lines("WARNING")[0].startswith("Failed to list datasets from backend: ")
    assert client_lines("ERROR")[-1].startswith(f"Connection error for GET {closed_port}/datasets: ")
