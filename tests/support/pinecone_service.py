"""A loopback stand-in for a Pinecone project: the control plane over REST (list, create and
describe indexes) and each index's data plane over gRPC (VectorService/Upsert and Query).

The real client is pointed at it through its own settings: PINECONE_CONTROLLER_HOST names the
control plane, and PINECONE_GRPC_SCHEME "http" makes the client dial the data-plane host that
describe_index reports (this server's gRPC port) without TLS. The data plane's messages are
declared here from the service's wire definitions (the client carries them only in compiled form);
metadata is the well-known google.protobuf.Struct.

Everything is recorded: control-plane requests (method, path, body, API key header), every
upsert (API key, namespace, the records decoded into the dictionaries the client was given) and
every query. A query is answered from what was upserted into its namespace (a later upsert of an id
replaces the record): the `top_k` records of highest cosine similarity to the query vector (0 for a
zero vector), ties in upsert order, with values and metadata when the request asks for them. Values
travel as float32, as on the service. `fail_upserts` makes upserts answer with an error status,
`fail_queries` queries; `fail_listing` makes the listing fail.
"""

from __future__ import annotations

import dataclasses
import json
from concurrent import futures

import grpc
import numpy as np
import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory, struct_pb2

from .loopback import LoopbackHandler, LoopbackServer


def cosine(a, b):
    """Cosine similarity, 0 when either vector is zero."""
    norms = np.linalg.norm(a) * np.linalg.norm(b)
    return float(np.dot(a, b) / norms) if norms > 0 else 0.0


def _data_plane_messages():
    """UpsertRequest, UpsertResponse (with Vector and SparseValues), QueryRequest and QueryResponse
    (with ScoredVector and Usage), as the data plane declares them."""
    file = descriptor_pb2.FileDescriptorProto(name="korvid_fake_db_data.proto", syntax="proto3",
                                              dependency=["google/protobuf/struct.proto"])
    F = descriptor_pb2.FieldDescriptorProto

    def message(name, *fields):
        msg = file.message_type.add(name=name)
        for number, field_name, kind, label, type_name in fields:
            f = msg.field.add(name=field_name, number=number, type=kind, label=label)
            if type_name:
                f.type_name = type_name

    one, many = F.LABEL_OPTIONAL, F.LABEL_REPEATED
    message("SparseValues", (1, "indices", F.TYPE_UINT32, many, None), (2, "values", F.TYPE_FLOAT, many, None))
    message("Vector", (1, "id", F.TYPE_STRING, one, None), (2, "values", F.TYPE_FLOAT, many, None),
            (4, "sparse_values", F.TYPE_MESSAGE, one, ".SparseValues"),
            (3, "metadata", F.TYPE_MESSAGE, one, ".google.protobuf.Struct"))
    message("UpsertRequest", (1, "vectors", F.TYPE_MESSAGE, many, ".Vector"),
            (2, "namespace", F.TYPE_STRING, one, None))
    message("UpsertResponse", (1, "upserted_count", F.TYPE_UINT32, one, None))
    message("QueryRequest", (1, "namespace", F.TYPE_STRING, one, None), (2, "top_k", F.TYPE_UINT32, one, None),
            (3, "filter", F.TYPE_MESSAGE, one, ".google.protobuf.Struct"),
            (4, "include_values", F.TYPE_BOOL, one, None), (5, "include_metadata", F.TYPE_BOOL, one, None),
            (7, "vector", F.TYPE_FLOAT, many, None), (9, "sparse_vector", F.TYPE_MESSAGE, one, ".SparseValues"),
            (8, "id", F.TYPE_STRING, one, None))
    message("ScoredVector", (1, "id", F.TYPE_STRING, one, None), (2, "score", F.TYPE_FLOAT, one, None),
            (3, "values", F.TYPE_FLOAT, many, None), (5, "sparse_values", F.TYPE_MESSAGE, one, ".SparseValues"),
            (4, "metadata", F.TYPE_MESSAGE, one, ".google.protobuf.Struct"))
    message("Usage", (1, "read_units", F.TYPE_UINT32, one, None))
    message("QueryResponse", (2, "matches", F.TYPE_MESSAGE, many, ".ScoredVector"),
            (3, "namespace", F.TYPE_STRING, one, None), (4, "usage", F.TYPE_MESSAGE, one, ".Usage"))
    pool = descriptor_pool.DescriptorPool()
    pool.AddSerializedFile(struct_pb2.DESCRIPTOR.serialized_pb)
    pool.Add(file)
    return tuple(message_factory.GetMessageClass(pool.FindMessageTypeByName(name))
                 for name in ("UpsertRequest", "UpsertResponse", "QueryRequest", "QueryResponse"))


UpsertRequest, UpsertResponse, QueryRequest, QueryResponse = _data_plane_messages()


@dataclasses.dataclass
class Upsert:
    api_key: str
    namespace: str
    vectors: list  # [{"id", "values", "metadata"}]


@dataclasses.dataclass
class Query:
    api_key: str
    namespace: str
    vector: list
    top_k: int
    include_values: bool
    include_metadata: bool


@dataclasses.dataclass
class ControlRequest:
    method: str
    path: str
    api_key: str
    body: object  # parsed JSON or None


class _ControlPlane(LoopbackHandler):
    def serve(self, method):
        service: PineconeService = self.service.project
        raw = self.read_body()
        body = json.loads(raw) if raw else None
        service.control_requests.append(ControlRequest(method, self.path, self.headers.get("Api-Key", ""), body))
        if method == "GET" and self.path == "/indexes":
            if service.fail_listing:
                return self.reply(500, {"error": {"code": "INTERNAL", "message": "listing unavailable"}})
            return self.reply(200, {"indexes": [service.describe(name) for name in service.indexes]})
        if method == "POST" and self.path == "/indexes":
            service.indexes[body["name"]] = body
            return self.reply(201, service.describe(body["name"]))
        if method == "GET" and self.path.startswith("/indexes/"):
            name = self.path[len("/indexes/"):]
            if name in service.indexes:
                return self.reply(200, service.describe(name))
            return self.reply(404, {"error": {"code": "NOT_FOUND", "message": f"Resource {name} not found"},
                                    "status": 404})
        self.reply(404, {"error": {"code": "NOT_FOUND", "message": "unknown route"}, "status": 404})

    def reply(self, status, payload):
        self.send(status, json.dumps(payload).encode(), "application/json")


class _ControlServer(LoopbackServer):
    handler_class = _ControlPlane
    thread_name = "pinecone-control-fake"

    def __init__(self, project):
        super().__init__()
        self.project = project


class PineconeService:
    """Start with start(); `environment` holds the settings that point the client here."""

    def __init__(self):
        self.indexes: dict[str, dict] = {}  # name -> the create request's body
        self.control_requests: list[ControlRequest] = []
        self.upserts: list[Upsert] = []
        self.queries: list[Query] = []
        self.stored: dict[str, dict[str, dict]] = {}  # namespace -> id -> record, in upsert order
        self.fail_upserts = False
        self.fail_queries = False
        self.fail_listing = False
        self._control = _ControlServer(self)
        self._grpc = None
        self.grpc_port = None

    def add_index(self, name, dimension=768, metric="cosine", region="us-east-1"):
        """An index that exists already, in the shape the client creates one."""
        self.indexes[name] = {"schema": {"fields": {"_values": {"type": "dense_vector", "dimension": dimension,
                                                               "metric": metric}}},
                              "name": name,
                              "deployment": {"deployment_type": "managed", "cloud": "aws", "region": region}}

    def describe(self, name):
        """The created index as the control plane reports it: ready, served by this fake's gRPC port."""
        return {**self.indexes[name], "host": f"127.0.0.1:{self.grpc_port}",
                "status": {"ready": True, "state": "Ready"}, "deletion_protection": "disabled", "tags": None}

    def _upsert(self, request, context):
        metadata = dict(context.invocation_metadata())
        if self.fail_upserts:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "upsert refused by the fake")
        vectors = [{"id": v.id, "values": list(v.values), "metadata": json_format.MessageToDict(v.metadata)}
                   for v in request.vectors]
        self.upserts.append(Upsert(metadata.get("api-key", ""), request.namespace, vectors))
        stored = self.stored.setdefault(request.namespace, {})
        for v in vectors:
            stored[v["id"]] = v
        return UpsertResponse(upserted_count=len(vectors))

    def _query(self, request, context):
        metadata = dict(context.invocation_metadata())
        query = Query(metadata.get("api-key", ""), request.namespace, list(request.vector), request.top_k,
                      request.include_values, request.include_metadata)
        self.queries.append(query)
        if self.fail_queries:
            context.abort(grpc.StatusCode.UNAVAILABLE, "query refused by the fake")
        records = list(self.stored.get(request.namespace, {}).values())
        q = np.asarray(query.vector, dtype=np.float64)
        for r in records:
            if len(r["values"]) != len(q):
                context.abort(grpc.StatusCode.INVALID_ARGUMENT,
                              f"Vector dimension {len(q)} does not match the dimension of the index {len(r['values'])}")
        scores = [cosine(q, np.asarray(r["values"], dtype=np.float64)) for r in records]
        order = sorted(range(len(records)), key=lambda i: -scores[i])[:query.top_k]
        reply = QueryResponse(namespace=request.namespace)
        for i in order:
            match = reply.matches.add(id=records[i]["id"], score=scores[i])
            if query.include_values:
                match.values.extend(records[i]["values"])
            if query.include_metadata and records[i]["metadata"]:
                match.metadata.update(records[i]["metadata"])
        reply.usage.read_units = 5
        return reply

    def start(self):
        self._control.start()
        handler = grpc.method_handlers_generic_handler("VectorService", {
            "Upsert": grpc.unary_unary_rpc_method_handler(self._upsert, request_deserializer=UpsertRequest.FromString,
                                                          response_serializer=UpsertResponse.SerializeToString),
            "Query": grpc.unary_unary_rpc_method_handler(self._query, request_deserializer=QueryRequest.FromString,
                                                         response_serializer=QueryResponse.SerializeToString)})
        self._grpc = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self._grpc.add_generic_rpc_handlers((handler,))
        self.grpc_port = self._grpc.add_insecure_port("127.0.0.1:0")
        self._grpc.start()
        return self

    def stop(self):
        if self._grpc is not None:
            self._grpc.stop(grace=None)
            self._grpc = None
        self._control.stop()

    @property
    def environment(self):
        return {"PINECONE_CONTROLLER_HOST": self._control.url, "PINECONE_GRPC_SCHEME": "http"}


@pytest.fixture
def pinecone_service(monkeypatch):
    """A started fake project; the client library built in the test talks to it."""
    service = PineconeService().start()
    for name, value in service.environment.items():
        monkeypatch.setenv(name, value)
    yield service
    service.stop()
