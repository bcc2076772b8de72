import dataclasses
import logging
import uuid
import warnings

import numpy as np
import pytest
import requests

from korvid.data import mirrowen
from korvid.data.mirrowen import BackendAPIClient, BackendDatasetInfo, create_mirrowen
from support.dataset_service import (  # noqa: F401
    DatasetService, Reply, closed_port, dataset_service, npz_bytes, tls_dataset_service, unanswered_port)
from support.helpers import run_fresh

LOGGER = "korvid.data.mirrowen"
UUID = "3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f"


@pytest.fixture
def client(dataset_service):
    c = BackendAPIClient(dataset_service.base_url)
    yield c
    c.close()


@pytest.fixture
def lines(log_lines):
    return log_lines(LOGGER)


def last_request(service):
    assert service.requests, "no request reached the service"
    return service.requests[-1]


# ---------------------------------------------------------------- module set-up


def test_module_flags_and_bindings():
    assert mirrowen.REQUESTS_AVAILABLE is True and mirrowen.NUMPY_AVAILABLE is True
    assert mirrowen.np is np
    assert mirrowen.logger is logging.getLogger(LOGGER)


@pytest.mark.parametrize("missing, flag, message", [
    ("requests", "REQUESTS_AVAILABLE",
     "requests library is required for BackendAPIClient. Install it with: pip install requests"),
    ("numpy", "NUMPY_AVAILABLE",
     "numpy library is required for BackendAPIClient. Install it with: pip install numpy"),
])
def test_a_missing_library_is_reported_by_its_flag_and_at_construction(missing, flag, message):
    out = run_fresh((
        "from korvid.data import mirrowen as m\n"
        f"print(m.{flag})\n"
        "try:\n    m.BackendAPIClient()\nexcept ImportError as e:\n    print(e)\n"), without=missing).stdout
    assert out.splitlines() == ["False", message]


def test_the_http_library_is_asked_for_before_the_array_library(monkeypatch):
    monkeypatch.setattr(mirrowen, "REQUESTS_AVAILABLE", False)
    monkeypatch.setattr(mirrowen, "NUMPY_AVAILABLE", False)
    with pytest.raises(ImportError, match="^requests library is required"):
        BackendAPIClient()


# ---------------------------------------------------------------- BackendDatasetInfo


def test_record_is_a_dataclass_built_by_position_or_keyword():
    fields = [(f.name, f.default) for f in dataclasses.fields(BackendDatasetInfo)]
    assert fields == [("id", dataclasses.MISSING), ("name", dataclasses.MISSING), ("source", dataclasses.MISSING),
                      ("description", None), ("num_samples", None), ("num_classes", None), ("splits", None),
                      ("metadata", None)]
    by_position = BackendDatasetInfo("i", "n", "s", "d", 10, 2, ["train"], {"k": 1})
    by_keyword = BackendDatasetInfo(metadata={"k": 1}, splits=["train"], num_classes=2, num_samples=10,
                                    description="d", source="s", name="n", id="i")
    assert by_position == by_keyword
    assert by_position != dataclasses.replace(by_keyword, splits=["test"])
    assert BackendDatasetInfo.__doc__ == "Container for backend dataset information."


@pytest.mark.parametrize("args, text", [
    (("i", "n", "s"), "BackendDatasetInfo(id='i', name='n', source='s', samples=None, classes=None)"),
    ((UUID, "mnist", "huggingface", "digits", 70000, 10, ["train"], {"a": 1}),
     f"BackendDatasetInfo(id='{UUID}', name='mnist', source='huggingface', samples=70000, classes=10)"),
    # values in their plain text form, whatever their type: the record holds what it is given
    ((7, "it's", None, None, 2.5, "ten"),
     "BackendDatasetInfo(id='7', name='it's', source='None', samples=2.5, classes=ten)"),
])
def test_record_text_form_is_both_repr_and_str(args, text):
    record = BackendDatasetInfo(*args)
    assert repr(record) == text and str(record) == text


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("given, stored", [
    ("http://h:1", "http://h:1"), ("http://h:1/", "http://h:1"), ("http://h:1//", "http://h:1"),
    ("http://h:1/api///", "http://h:1/api"), ("", ""),
])
def test_every_trailing_slash_is_removed(given, stored):
    assert BackendAPIClient(given).base_url == stored


def test_requests_go_to_the_base_url_followed_directly_by_the_endpoint(dataset_service):
    dataset_service.add("m", dataset_id=UUID)
    with BackendAPIClient(dataset_service.base_url + "//") as c:
        c.get_dataset(UUID)
        c._request("GET", "/health")
    assert [(r.path, r.query) for r in dataset_service.requests] == [(f"/datasets/{UUID}", ""), ("/health", "")]


@pytest.mark.parametrize("api_key, jwt_token, sent, status", [
    ("key-1", "tok-1", {"Authorization": "Bearer tok-1"}, "authenticated"),
    ("key-1", None, {"X-API-Key": "key-1"}, "authenticated"),
    (None, "tok-1", {"Authorization": "Bearer tok-1"}, "authenticated"),
    ("key-1", "", {"X-API-Key": "key-1"}, "authenticated"),
    (None, None, {}, "unauthenticated"),
    ("", "", {}, "unauthenticated"),
])
def test_one_credential_header_or_none(dataset_service, lines, api_key, jwt_token, sent, status):
    with BackendAPIClient(dataset_service.base_url, api_key=api_key, jwt_token=jwt_token) as c:
        assert repr(c) == f"BackendAPIClient(base_url='{dataset_service.base_url}', {status})"
        c.health_check()
        with pytest.raises(requests.exceptions.HTTPError):  # an error line too: none may hold a secret
            c._request("GET", "/missing")
    headers = last_request(dataset_service).headers
    credentials = {k: v for k, v in headers.items() if k in ("Authorization", "X-API-Key")}
    assert credentials == sent
    assert lines()[0] == f"Initialized BackendAPIClient for {dataset_service.base_url}"
    for secret in ("key-1", "tok-1"):
        assert not any(secret in line for line in lines())


def test_no_header_but_the_credential_is_added(dataset_service):
    plain = requests.Session().headers
    with BackendAPIClient(dataset_service.base_url, api_key="k") as c:
        assert dict(c.session.headers) == {**plain, "X-API-Key": "k"}


def test_credentials_are_fixed_at_construction(dataset_service):
    with BackendAPIClient(dataset_service.base_url, api_key="old") as c:
        c.api_key = "new"
        c.health_check()
    assert last_request(dataset_service).headers["X-API-Key"] == "old"


@pytest.mark.parametrize("kwargs, attr, value", [
    ({"timeout": 12.7}, "timeout", 12),
    ({"timeout": -3.9}, "timeout", -3),
    ({"timeout": True}, "timeout", 1),
    ({"verify_ssl": 0}, "verify_ssl", False),
    ({"verify_ssl": "yes"}, "verify_ssl", True),
    ({"verify_ssl": []}, "verify_ssl", False),
])
def test_numbers_and_flags_are_converted(kwargs, attr, value):
    stored = getattr(BackendAPIClient(**kwargs), attr)
    assert stored == value and type(stored) is type(value)


class Text(str):
    pass


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"timeout": "30"}, "timeout", "int", "str"),
    ({"timeout": None}, "timeout", "int", "NoneType"),
    ({"base_url": Text("http://h")}, "base_url", "str", "Text"),
    ({"base_url": None}, "base_url", "str", "NoneType"),
    ({"api_key": 5}, "api_key", "str", "int"),
    ({"jwt_token": b"t"}, "jwt_token", "str", "bytes"),
])
def test_wrong_argument_kinds_are_refused(kwargs, name, expected, got):
    with pytest.raises(TypeError) as err:
        BackendAPIClient(**kwargs)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_create_mirrowen_defaults():
    c = create_mirrowen()
    assert (c.base_url, c.api_key, c.jwt_token, c.timeout, c.verify_ssl) == (
        "http://localhost:8000", None, None, 30, True)
    assert repr(c) == "BackendAPIClient(base_url='http://localhost:8000', unauthenticated)"
    assert isinstance(c.session, requests.Session)
    keyed = create_mirrowen("http://h/", api_key="k", jwt_token="t")
    assert (keyed.base_url, keyed.api_key, keyed.jwt_token) == ("http://h", "k", "t")
    with pytest.raises(TypeError, match="Argument 'api_key'"):
        create_mirrowen(api_key=1)


# ---------------------------------------------------------------- request core


def test_request_core_sends_params_body_and_extra_keywords(client, dataset_service):
    dataset_service.reply(Reply(json={"ok": 1}), Reply(json=None))
    response = client._request("POST", "/anything", params={"b": 2, "a": "x y"}, json={"z": 1, "y": [2]},
                               headers={"X-Trace": "7"})
    assert isinstance(response, requests.Response) and response.json() == {"ok": 1}
    sent = last_request(dataset_service)
    assert (sent.method, sent.path, sent.query) == ("POST", "/anything", "b=2&a=x+y")
    assert list(sent.json) == ["z", "y"] and sent.headers["X-Trace"] == "7"
    assert sent.headers["Content-Type"] == "application/json"
    client._request("GET", "/plain")
    sent = last_request(dataset_service)
    assert (sent.query, sent.body, "Content-Type" in sent.headers) == ("", b"", False)


@pytest.mark.parametrize("keyword", ["url", "timeout", "verify"])
def test_a_repeated_core_keyword_is_refused_before_sending(client, dataset_service, lines, keyword):
    with pytest.raises(TypeError, match=f"'{keyword}'"):
        client._request("GET", "/health", **{keyword: 1})
    assert dataset_service.requests == [] and lines("ERROR") == []


def test_an_error_that_is_not_the_http_librarys_passes_without_a_log_line(client, dataset_service, lines):
    with pytest.raises(TypeError):
        client._request("GET", "/health", no_such_option=1)
    assert lines("ERROR") == []


def test_timeout_and_verification_are_read_from_the_client_at_each_request(tls_dataset_service, lines):
    url = tls_dataset_service.base_url
    with BackendAPIClient(url) as c:
        with pytest.raises(requests.exceptions.SSLError) as err:
            c._request("GET", "/health")
        assert lines("ERROR") == [f"Connection error for GET {url}/health: {err.value}"]
    with BackendAPIClient(url, verify_ssl=False) as c, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # urllib3 warns of the unverified request
        assert c.health_check() is True


@pytest.mark.parametrize("case, kind, row", [
    ("status", requests.exceptions.HTTPError, "HTTP error 404 for GET {url}: {error}"),
    ("refused", requests.exceptions.ConnectionError, "Connection error for GET {url}: {error}"),
    ("connect_timeout", requests.exceptions.ConnectTimeout, "Connection error for GET {url}: {error}"),
    ("read_timeout", requests.exceptions.ReadTimeout, "Timeout error for GET {url}: {error}"),
    ("no_scheme", requests.exceptions.MissingSchema, "Request error for GET {url}: {error}"),
])
def test_request_failures_are_logged_once_by_kind_and_raised_unchanged(
        request, dataset_service, lines, case, kind, row):
    base = {"status": dataset_service.base_url, "refused": request.getfixturevalue("closed_port"),
            "connect_timeout": request.getfixturevalue("unanswered_port"),
            "read_timeout": dataset_service.base_url, "no_scheme": "dataset-host"}[case]
    if case == "status":
        dataset_service.reply(Reply(status=404, json={"detail": "Not Found"}))
    if case == "read_timeout":
        dataset_service.reply(Reply(json={}, delay=1.5))
    with BackendAPIClient(base, timeout=1) as c:
        with pytest.raises(requests.exceptions.RequestException) as err:
            c._request("GET", "/datasets")
    assert type(err.value) is kind
    assert lines("ERROR") == [row.format(url=base + "/datasets", error=err.value)]
    if case == "status":
        assert err.value.response.status_code == 404


def test_the_client_stays_usable_after_a_failure(client, dataset_service):
    dataset_service.reply(Reply(status=503, json={}), Reply(status=200, body=b"not json"))
    with pytest.raises(requests.exceptions.HTTPError):
        client.get_dataset(UUID)
    with pytest.raises(requests.exceptions.JSONDecodeError):
        client.get_dataset(UUID)
    assert client.health_check() is True


def test_undecodable_bodies_and_missing_keys_raise_unlogged(client, dataset_service, lines):
    dataset_service.reply(Reply(body=b"<html>"), Reply(json={"name": "no id"}), Reply(json={}))
    with pytest.raises(ValueError):
        client.list_datasets()
    with pytest.raises(KeyError, match="'id'"):
        client.get_dataset(UUID)
    with pytest.raises(KeyError, match="'pipeline_id'"):
        client.create_augmentation_pipeline(UUID, [])
    assert lines("ERROR") == []


# ---------------------------------------------------------------- lifecycle


def test_close_releases_the_session_each_time_it_is_called(client, lines, monkeypatch):
    closes = []
    monkeypatch.setattr(client.session, "close", lambda: closes.append(1))
    lines.clear()
    client.close()
    client.close()
    assert closes == [1, 1] and lines() == ["Closed BackendAPIClient session"] * 2


def test_leaving_a_context_closes_and_lets_the_exception_continue(dataset_service, lines):
    client = BackendAPIClient(dataset_service.base_url)
    with pytest.raises(LookupError, match="inside"):
        with client as entered:
            assert entered is client
            raise LookupError("inside")
    assert lines()[-1] == "Closed BackendAPIClient session"
    assert client.__exit__(None, None, None) is None


def test_closing_releases_pooled_connections(client, dataset_service):
    client.health_check()
    pool = client.session.get_adapter(dataset_service.base_url).poolmanager
    assert len(pool.pools) == 1
    client.close()
    assert len(pool.pools) == 0


# ---------------------------------------------------------------- list_datasets and the record mapping


@pytest.mark.parametrize("args, query", [
    ((), "offset=0"),
    (("", 0), "offset=0"),
    ((None, None, 5), "offset=5"),
    (("huggingface", 10, 20), "offset=20&source=huggingface&limit=10"),
    ((None, 2.9, 1.5), "offset=1&limit=2"),
])
def test_listing_query_parameters(client, dataset_service, args, query):
    client.list_datasets(*args)
    assert last_request(dataset_service).query == query


def test_listing_maps_each_object_in_order(client, dataset_service, lines):
    first = dataset_service.add("mnist", source="keras", num_classes=10, splits={"train": ([[0.0]], [1])})
    second = dataset_service.add("cifar", source="huggingface", description="tiny")
    third = dataset_service.add("fashion", source="huggingface")
    found = client.list_datasets(source="huggingface")
    assert [r.id for r in found] == [second["id"], third["id"]]
    assert found[0] == BackendDatasetInfo(second["id"], "cifar", "huggingface", "tiny", None, None, [], {})
    assert client.list_datasets(limit=1, offset=0) == [
        BackendDatasetInfo(first["id"], "mnist", "keras", None, 1, 10, ["train"], {})]
    assert lines("INFO")[-2:] == ["Listed 2 datasets from backend", "Listed 1 datasets from backend"]


def test_an_empty_listing(client, lines):
    assert client.list_datasets() == []
    assert lines("INFO")[-1] == "Listed 0 datasets from backend"


@pytest.mark.parametrize("obj, expected", [
    ({"id": "a", "name": "n"}, ("a", "n", "unknown", None, None, None, [], {})),
    ({"id": "a", "name": "n", "splits": None, "metadata": None, "source": None},
     ("a", "n", None, None, None, None, None, None)),
    ({"id": 1, "name": ["x"], "num_samples": "12", "extra": True, "metadata": {"k": [1]}},
     (1, ["x"], "unknown", None, "12", None, [], {"k": [1]})),
])
def test_dataset_object_mapping(client, dataset_service, obj, expected):
    dataset_service.reply(Reply(json=obj))
    record = client.get_dataset("a")
    assert dataclasses.astuple(record) == expected


def test_absent_splits_and_metadata_are_new_containers(client, dataset_service):
    dataset_service.reply(Reply(json={"id": "a", "name": "n"}), Reply(json={"id": "b", "name": "n"}))
    one, two = client.get_dataset("a"), client.get_dataset("b")
    one.splits.append("train")
    one.metadata["k"] = 1
    assert two.splits == [] and two.metadata == {}


def test_get_dataset_logs_the_record(client, dataset_service, lines):
    dataset_service.add("mnist", dataset_id=UUID, source="keras", num_samples=70000, num_classes=10)
    record = client.get_dataset(UUID)
    assert last_request(dataset_service).path == f"/datasets/{UUID}"
    assert lines("INFO")[-1] == f"Retrieved dataset: {record}"
    assert str(record) == f"BackendDatasetInfo(id='{UUID}', name='mnist', source='keras', samples=70000, classes=10)"


# ---------------------------------------------------------------- dataset ids in paths

ODD_IDS = [
    ("../health", "..%2Fhealth"), ("a/b", "a%2Fb"), ("x?format=csv", "x%3Fformat%3Dcsv"), ("x#y", "x%23y"),
    ("%41", "%2541"), ("sp ace", "sp%20ace"), ("ü", "%C3%BC"), ("v1.2_~-", "v1.2_~-"), ("...", "..."),
]


@pytest.mark.parametrize("dataset_id, segment", ODD_IDS)
def test_a_dataset_id_travels_as_one_encoded_path_segment(client, dataset_service, dataset_id, segment):
    dataset_service.add("odd", dataset_id=dataset_id, splits={"train": ([[1.0]], [0])})
    assert client.get_dataset(dataset_id).id == dataset_id
    x, _ = client.download_dataset_data(dataset_id)
    assert client.get_dataset_statistics(dataset_id)["num_samples"] == 1
    assert client.delete_dataset(dataset_id) is True
    sent = [(r.method, r.path, r.query) for r in dataset_service.requests]
    assert sent == [("GET", f"/datasets/{segment}", ""),
                    ("GET", f"/datasets/{segment}/download", "split=train&format=numpy"),
                    ("GET", f"/datasets/{segment}/statistics", ""),
                    ("DELETE", f"/datasets/{segment}", "")]
    assert dataset_id not in dataset_service.datasets


@pytest.mark.parametrize("dataset_id", ["", ".", ".."])
@pytest.mark.parametrize("operation", ["get_dataset", "download_dataset_data", "delete_dataset",
                                       "get_dataset_statistics"])
def test_an_id_that_names_no_path_segment_is_refused_before_sending(client, dataset_service, operation, dataset_id):
    with pytest.raises(ValueError, match="cannot form a URL path segment"):
        getattr(client, operation)(dataset_id)
    assert dataset_service.requests == []


def test_an_id_without_a_utf8_form_fails_encoding_before_sending(client, dataset_service):
    with pytest.raises(UnicodeEncodeError):
        client.get_dataset("a\ud800")
    assert dataset_service.requests == []


def test_uuid_ids_give_the_plain_urls(client, dataset_service):
    dataset_id = str(uuid.uuid4())
    dataset_service.add("m", dataset_id=dataset_id, splits={"val": ([[1]], [1])})
    client.download_dataset_data(dataset_id, "val", "json")
    assert (last_request(dataset_service).path, last_request(dataset_service).query) == (
        f"/datasets/{dataset_id}/download", "split=val&format=json")


# ---------------------------------------------------------------- download_dataset_data


@pytest.mark.parametrize("x, y", [
    (np.arange(12, dtype=np.float32).reshape(3, 2, 2), np.array([0, 1, 0], dtype=np.int64)),
    (np.array([[True, False]]), np.array(["cat"], dtype="<U3")),
    (np.zeros((0, 4)), np.zeros(0, dtype=np.uint8)),
])
def test_numpy_download_returns_the_arrays_as_stored(client, dataset_service, lines, x, y):
    info = dataset_service.add("m", splits={"test": (x, y)})
    got_x, got_y = client.download_dataset_data(info["id"], split="test")
    for got, want in ((got_x, x), (got_y, y)):
        assert got.dtype == want.dtype and got.shape == want.shape and np.array_equal(got, want)
    assert lines("INFO")[-1] == f"Downloaded test split for dataset {info['id']}: {len(x)} samples"


def test_json_download_builds_arrays_from_nested_lists_without_a_log_line(client, dataset_service, lines):
    dataset_service.reply(Reply(json={"x": [[1, 2], [3, 4.5]], "y": ["a", "b"], "extra": 1}))
    lines.clear()
    x, y = client.download_dataset_data(UUID, format="json")
    assert np.array_equal(x, np.array([[1, 2], [3, 4.5]])) and x.dtype == np.float64
    assert y.tolist() == ["a", "b"]
    assert lines() == []


@pytest.mark.parametrize("fmt", ["NUMPY", "Json", "parquet", "", "numpy ", "\ud800"])
def test_an_unknown_format_is_refused_before_sending(client, dataset_service, fmt):
    with pytest.raises(ValueError) as err:
        client.download_dataset_data(UUID, format=fmt)
    assert str(err.value) == f"Unsupported format: {fmt}. Use 'numpy', 'json', or 'csv'"
    assert dataset_service.requests == []


def test_csv_is_refused_only_after_its_request(client, dataset_service):
    info = dataset_service.add("m", splits={"train": ([[1, 2]], [0])})
    with pytest.raises(NotImplementedError, match="^CSV format support not yet implemented$"):
        client.download_dataset_data(info["id"], format="csv")
    assert last_request(dataset_service).query == "split=train&format=csv"
    dataset_service.reply(Reply(status=404, json={}))
    with pytest.raises(requests.exceptions.HTTPError):
        client.download_dataset_data(info["id"], format="csv")


@pytest.mark.parametrize("body, error, match", [
    (npz_bytes(x=np.ones(3)), KeyError, "y is not a file"),
    (npz_bytes(y=np.ones(3)), KeyError, "x is not a file"),
    (npz_bytes(x=np.array([{"a": 1}], dtype=object), y=np.ones(1)), ValueError, "allow_pickle"),
    (b'{"x": [1], "y": [2]}', ValueError, "allow_pickle"),
])
def test_a_bad_archive_raises_the_array_librarys_error_without_a_download_line(
        client, dataset_service, lines, body, error, match):
    dataset_service.reply(Reply(body=body, content_type="application/octet-stream"))
    with pytest.raises(error, match=match):
        client.download_dataset_data(UUID)
    assert not any(line.startswith("Downloaded") for line in lines())


def test_a_pickled_object_in_the_archive_is_never_unpickled(client, dataset_service, tmp_path):
    marker = tmp_path / "ran"

    class Trap:
        def __reduce__(self):
            return (marker.write_text, ("unpickled",))

    dataset_service.reply(Reply(body=npz_bytes(x=np.ones(1), y=np.array([Trap()], dtype=object))))
    with pytest.raises(ValueError):
        client.download_dataset_data(UUID)
    assert not marker.exists()


def test_json_download_missing_an_array(client, dataset_service):
    dataset_service.reply(Reply(json={"x": [1]}))
    with pytest.raises(KeyError, match="'y'"):
        client.download_dataset_data(UUID, format="json")


# ---------------------------------------------------------------- import, delete


@pytest.mark.parametrize("kwargs, body", [
    ({}, {"dataset_name": "fashion_mnist"}),
    ({"dataset_config": "", "split_mapping": {}}, {"dataset_name": "fashion_mnist"}),
    ({"split_mapping": {"validation": "val"}, "dataset_config": "plain_text"},
     {"dataset_name": "fashion_mnist", "dataset_config": "plain_text", "split_mapping": {"validation": "val"}}),
])
def test_import_body(client, dataset_service, lines, kwargs, body):
    record = client.import_huggingface_dataset("fashion_mnist", **kwargs)
    sent = last_request(dataset_service)
    assert (sent.method, sent.path) == ("POST", "/datasets/huggingface/import")
    assert list(sent.json.items()) == list(body.items())
    assert record == BackendDatasetInfo(**{**dataset_service.datasets[record.id], "source": "huggingface"})
    assert lines("INFO")[-1] == f"Imported HuggingFace dataset: {record}"


def test_import_says_huggingface_whatever_the_answer_says(client, dataset_service):
    dataset_service.reply(Reply(json={"id": "a", "name": "n", "source": "custom"}))
    assert client.import_huggingface_dataset("x").source == "huggingface"
    dataset_service.reply(Reply(json={"id": "a", "name": "n"}))
    assert client.import_huggingface_dataset("x").source == "huggingface"


def test_import_argument_kinds(client, dataset_service):
    for kwargs in ({"dataset_name": None}, {"dataset_name": "x", "split_mapping": [("a", "b")]},
                   {"dataset_name": "x", "dataset_config": 3}):
        with pytest.raises(TypeError, match="has incorrect type"):
            client.import_huggingface_dataset(**kwargs)
    assert dataset_service.requests == []


def test_delete(client, dataset_service, lines):
    info = dataset_service.add("m")
    assert client.delete_dataset(info["id"]) is True
    assert lines("INFO")[-1] == f"Deleted dataset {info['id']}"
    with pytest.raises(requests.exceptions.HTTPError) as err:
        client.delete_dataset(info["id"])
    url = f"{dataset_service.base_url}/datasets/{info['id']}"
    assert lines("ERROR") == [f"HTTP error 404 for DELETE {url}: {err.value}"]


# ---------------------------------------------------------------- statistics, pipelines


def test_statistics_of_a_dataset(client, dataset_service, lines):
    info = dataset_service.add("m", splits={"train": ([[0.0], [2.0]], [1, 1]), "test": ([[4.0]], [0])})
    stats = client.get_dataset_statistics(info["id"])
    assert stats == {"num_samples": 3, "mean": 2.0, "std": pytest.approx(1.632993), "class_distribution":
                     {"0": 1, "1": 2}}
    assert lines("INFO")[-1] == f"Retrieved statistics for dataset {info['id']}"
    dataset_service.reply(Reply(json=None))
    assert client.get_dataset_statistics(info["id"]) is None


@pytest.mark.parametrize("answer, kind", [([1, 2], "list"), ("s", "str"), (3, "int"), (1.5, "float"), (True, "bool")])
def test_statistics_that_are_not_a_mapping_raise_after_the_info_line(client, dataset_service, lines, answer, kind):
    dataset_service.reply(Reply(json=answer))
    with pytest.raises(TypeError) as err:
        client.get_dataset_statistics(UUID)
    assert str(err.value) == f"Expected dict, got {kind}"
    assert lines("INFO")[-1] == f"Retrieved statistics for dataset {UUID}"


def test_augmentation_pipeline(client, dataset_service, lines):
    info = dataset_service.add("m")
    steps = [{"type": "flip", "p": 0.5}, {"type": "noise", "p": 0.1, "sigma": 0.01}]
    pipeline_id = client.create_augmentation_pipeline(info["id"], steps)
    sent = last_request(dataset_service)
    assert (sent.method, sent.path) == ("POST", "/datasets/augmentation/pipeline")
    assert list(sent.json.items()) == [("dataset_id", info["id"]), ("transformations", steps)]
    assert dataset_service.pipelines[pipeline_id]["transformations"] == steps
    assert lines("INFO")[-1] == f"Created augmentation pipeline {pipeline_id} for dataset {info['id']}"


@pytest.mark.parametrize("answer, result, error", [
    (None, None, None), (17, None, "Expected str, got int"), (["p"], None, "Expected str, got list"),
])
def test_pipeline_identifier_check(client, dataset_service, lines, answer, result, error):
    dataset_service.reply(Reply(json={"pipeline_id": answer}))
    if error:
        with pytest.raises(TypeError, match=f"^{error}$"):
            client.create_augmentation_pipeline(UUID, [])
    else:
        assert client.create_augmentation_pipeline(UUID, []) is result
    assert lines("INFO")[-1] == f"Created augmentation pipeline {answer} for dataset {UUID}"


@pytest.mark.parametrize("transformations", [None, ({"type": "flip"},), {"type": "flip"}])
def test_transformations_must_be_exactly_a_list(client, dataset_service, transformations):
    with pytest.raises(TypeError, match="Argument 'transformations' has incorrect type"):
        client.create_augmentation_pipeline(UUID, transformations)
    assert dataset_service.requests == []


# ---------------------------------------------------------------- health_check


@pytest.mark.parametrize("status, healthy", [(200, True), (201, False), (204, False), (302, False)])
def test_health_below_400(client, dataset_service, lines, status, healthy):
    dataset_service.reply(Reply(status=status, json={"status": "ok"}))
    lines.clear()
    assert client.health_check() is healthy
    assert last_request(dataset_service).path == "/health"
    assert lines() == []


def test_health_on_an_error_status_logs_twice(client, dataset_service, lines):
    dataset_service.reply(Reply(status=503, json={"detail": "down"}))
    assert client.health_check() is False
    url = f"{dataset_service.base_url}/health"
    first, second = lines("ERROR")
    assert first.startswith(f"HTTP error 503 for GET {url}: 503 Server Error")
    assert second == "Health check failed: " + first.split(": ", 1)[1]


def test_health_of_an_unreachable_service(closed_port, lines):
    with BackendAPIClient(closed_port) as c:
        assert c.health_check() is False
    first, second = lines("ERROR")
    assert first.startswith(f"Connection error for GET {closed_port}/health: ")
    assert second == "Health check failed: " + first.split(f"{closed_port}/health: ", 1)[1]


def test_health_turns_any_failure_into_false(client, lines, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("boom")

    monkeypatch.setattr(client, "_request", broken)
    assert client.health_check() is False
    assert lines("ERROR") == ["Health check failed: boom"]


def test_operations_reach_the_service_through_the_request_core(client, dataset_service, monkeypatch):
    seen = []
    core = client._request

    def spy(*args, **kwargs):
        seen.append((args, kwargs))
        return core(*args, **kwargs)

    monkeypatch.setattr(client, "_request", spy)
    info = dataset_service.add("m", splits={"train": ([[1]], [1])})
    client.list_datasets()
    client.download_dataset_data(info["id"])
    client.health_check()
    assert seen == [(("GET", "/datasets"), {"params": {"offset": 0}}),
                    (("GET", f"/datasets/{info['id']}/download"), {"params": {"split": "train", "format": "numpy"}}),
                    (("GET", "/health"), {})]
