"""A loopback stand-in for the dataset backend service (REST; JSON and .npz answers).

It keeps datasets in memory (a dataset object plus arrays per split) and answers what
the dataset client speaks: the listing (offset, source, limit), details, the download
of a split as an .npz archive, JSON or CSV, the HuggingFace import, deletion,
statistics, augmentation pipelines and /health. Path segments are percent-decoded, so
an identifier holding "/" or "?" is found when it travels as one encoded segment.

Every request is recorded as it came (method, raw path, raw query string, headers,
body bytes). Per test, scripted replies replace the service's own answers in order:
any status (404, 503, 204, ...), raw bodies (not JSON, archives lacking an array), a
delay before answering (past the client's time-out), a body sent a byte at a time and a
redirect to another place.
"""

from __future__ import annotations

import collections
import dataclasses
import datetime
import io
import ipaddress
import json
import pathlib
import socket
import ssl
import tempfile
import threading
import time
import urllib.parse
import uuid

import numpy as np
import pytest

from .loopback import LoopbackHandler, LoopbackServer


@dataclasses.dataclass
class Reply:
    """A raw reply that replaces the service's own answer to one request."""

    status: int = 200
    json: object = None
    body: bytes | None = None  # sent as is when given
    content_type: str = "application/json"
    delay: float = 0.0  # seconds to wait before answering
    drip: float = 0.0  # seconds to wait before each byte of the body
    location: str | None = None  # sent as the Location header (with a 3xx status)

    def payload(self) -> bytes:
        if self.status == 204:
            return b""
        return self.body if self.body is not None else json.dumps(self.json).encode()


@dataclasses.dataclass
class Request:
    method: str
    path: str  # raw, as sent (percent-encoding kept), without the query
    query: str  # raw query string, "" when there is none
    headers: dict
    body: bytes

    @property
    def params(self) -> list[tuple[str, str]]:
        """The query parameters in the order sent."""
        return urllib.parse.parse_qsl(self.query, keep_blank_values=True)

    @property
    def json(self):
        return json.loads(self.body) if self.body else None


def npz_bytes(**arrays) -> bytes:
    """An .npz archive in memory, one member per keyword."""
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    return buffer.getvalue()


@dataclasses.dataclass
class Split:
    x: np.ndarray
    y: np.ndarray
    _npz: bytes | None = None

    def npz(self) -> bytes:
        if self._npz is None:
            self._npz = npz_bytes(x=self.x, y=self.y)
        return self._npz


class _Handler(LoopbackHandler):
    service: DatasetService

    def serve(self, method):
        answer = self.service.handle(method, self.path, dict(self.headers), self.read_body())
        if isinstance(answer, Reply):
            self.send_reply(answer)
        else:
            self.send(*answer)

    def send_reply(self, reply: Reply):
        payload = reply.payload()
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(payload)))
        if reply.location:
            self.send_header("Location", reply.location)
        self.end_headers()
        try:
            for i in range(len(payload)):
                time.sleep(reply.drip)
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):  # the client gave up waiting
            pass


class DatasetService(LoopbackServer):
    """Start with start() (or as a context manager); clients are given base_url."""

    handler_class = _Handler
    thread_name = "dataset-fake"

    def __init__(self, tls: bool = False, host: str = "127.0.0.1"):
        self.tls = tls  # HTTPS with a self-signed certificate that no trust store knows
        self.host = host
        self.scheme = "https" if tls else "http"
        self.datasets: dict[str, dict] = {}  # id -> dataset object as the service sends it
        self.splits: dict[tuple[str, str], Split] = {}
        self.pipelines: dict[str, dict] = {}
        self.replies: collections.deque[Reply] = collections.deque()
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        super().__init__()

    def wrap_socket(self, listener):
        return _self_signed_context().wrap_socket(listener, server_side=True) if self.tls else listener

    @property
    def base_url(self) -> str:
        return self.url

    # ------------------------------------------------------------ scripting
    def add(self, name: str, splits: dict | None = None, dataset_id: str | None = None, **fields) -> dict:
        """Stores a dataset; splits maps a split name to (x, y). Returns its object."""
        dataset_id = dataset_id or str(uuid.uuid4())
        splits = splits or {}
        obj = {"id": dataset_id, "name": name, **fields}
        if splits and "splits" not in fields:
            obj["splits"] = list(splits)
        if splits and "num_samples" not in fields:
            obj["num_samples"] = sum(len(x) for x, _ in splits.values())
        self.datasets[dataset_id] = obj
        for split, (x, y) in splits.items():
            self.splits[dataset_id, split] = Split(np.asarray(x), np.asarray(y))
        return obj

    def reply(self, *replies: Reply):
        """The next requests get these answers instead of the service's own, in order."""
        self.replies.extend(replies)

    # ------------------------------------------------------------ request handling
    def handle(self, method: str, target: str, headers: dict, body: bytes):
        """Returns (status, payload bytes, content type)."""
        path, _, query = target.partition("?")
        with self._lock:
            self.requests.append(Request(method, path, query, headers, body))
            scripted = self.replies.popleft() if self.replies else None
        if scripted is not None:
            if scripted.delay:
                time.sleep(scripted.delay)
            if scripted.drip or scripted.location:
                return scripted
            return scripted.status, scripted.payload(), scripted.content_type
        segments = [urllib.parse.unquote(s) for s in path.split("/")[1:]]
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        with self._lock:
            return self._route(method, segments, params, body)

    def _route(self, method, segments, params, body):
        if segments == ["health"] and method == "GET":
            return _json(200, {"status": "healthy"})
        if not segments or segments[0] != "datasets":
            return _json(404, {"detail": "Not Found"})
        rest = segments[1:]
        if rest == [] and method == "GET":
            return self._list(params)
        if rest == ["huggingface", "import"] and method == "POST":
            return self._import(_decoded(body))
        if rest == ["augmentation", "pipeline"] and method == "POST":
            return self._pipeline(_decoded(body))
        if not rest or len(rest) > 2:
            return _json(404, {"detail": "Not Found"})
        dataset = self.datasets.get(rest[0])
        if dataset is None:
            return _json(404, {"detail": f"Dataset {rest[0]} not found"})
        if len(rest) == 1 and method == "GET":
            return _json(200, dataset)
        if len(rest) == 1 and method == "DELETE":
            del self.datasets[rest[0]]
            return 204, b"", "application/json"
        if rest[1:] == ["download"] and method == "GET":
            return self._download(rest[0], params)
        if rest[1:] == ["statistics"] and method == "GET":
            return self._statistics(rest[0])
        return _json(405, {"detail": "Method Not Allowed"})

    def _list(self, params):
        found = list(self.datasets.values())
        if "source" in params:
            found = [d for d in found if d.get("source") == params["source"]]
        offset = int(params.get("offset", 0))
        found = found[offset:]
        if "limit" in params:
            found = found[:int(params["limit"])]
        return _json(200, found)

    def _import(self, body):
        if not isinstance(body, dict) or not isinstance(body.get("dataset_name"), str):
            return _json(422, {"detail": "dataset_name is required"})
        mapping = body.get("split_mapping") or {"train": "train", "test": "test"}
        obj = self.add(body["dataset_name"], source="huggingface",
                       description=f"Imported from the HuggingFace Hub: {body['dataset_name']}",
                       splits=None, metadata={"dataset_config": body.get("dataset_config")})
        obj["splits"] = list(mapping.values())
        return _json(201, obj)

    def _pipeline(self, body):
        if not isinstance(body, dict) or not isinstance(body.get("transformations"), list):
            return _json(422, {"detail": "transformations must be a list"})
        if body.get("dataset_id") not in self.datasets:
            return _json(404, {"detail": f"Dataset {body.get('dataset_id')} not found"})
        pipeline_id = str(uuid.uuid4())
        self.pipelines[pipeline_id] = body
        return _json(201, {"pipeline_id": pipeline_id, "dataset_id": body["dataset_id"]})

    def _download(self, dataset_id, params):
        split = self.splits.get((dataset_id, params.get("split", "train")))
        if split is None:
            return _json(404, {"detail": f"Split {params.get('split')} not found"})
        fmt = params.get("format", "numpy")
        if fmt == "numpy":
            return 200, split.npz(), "application/octet-stream"
        if fmt == "json":
            return _json(200, {"x": split.x.tolist(), "y": split.y.tolist()})
        if fmt == "csv":
            rows = [",".join(map(str, [*np.ravel(a), b])) for a, b in zip(split.x, split.y)]
            return 200, "\n".join(rows).encode(), "text/csv"
        return _json(400, {"detail": f"Unknown format {fmt}"})

    def _statistics(self, dataset_id):
        parts = [s for (d, _), s in self.splits.items() if d == dataset_id]
        if not parts:
            return _json(200, None)
        x = np.concatenate([s.x.reshape(len(s.x), -1) for s in parts])
        y = np.concatenate([s.y for s in parts])
        labels, counts = np.unique(y, return_counts=True)
        return _json(200, {"num_samples": int(len(x)), "mean": float(x.mean()), "std": float(x.std()),
                           "class_distribution": {str(k): int(v) for k, v in zip(labels, counts)}})


def _self_signed_context() -> ssl.SSLContext:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(key, hashes.SHA256()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    with tempfile.TemporaryDirectory() as where:
        cert_file, key_file = pathlib.Path(where, "cert.pem"), pathlib.Path(where, "key.pem")
        cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        context.load_cert_chain(cert_file, key_file)
    return context


def _decoded(body: bytes):
    try:
        return json.loads(body) if body else None
    except ValueError:
        return None


def _json(status, obj):
    return status, json.dumps(obj).encode(), "application/json"


@pytest.fixture
def dataset_service():
    service = DatasetService()
    service.start()
    yield service
    service.stop()


@pytest.fixture
def tls_dataset_service():
    service = DatasetService(tls=True)
    service.start()
    yield service
    service.stop()


@pytest.fixture
def closed_port():
    """A loopback base URL where nothing listens: connecting is refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


@pytest.fixture
def unanswered_port():
    """A loopback base URL whose listener never accepts and whose backlog is full, so
    connecting outlasts any time-out."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        try:
            filler.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(filler)
    yield f"http://127.0.0.1:{port}"
    for s in fillers + [listener]:
        s.close()
