// korvid.data.mirrowen: the blocking client of the dataset backend service's REST API
// (listing, details, array download, HuggingFace import, deletion, statistics,
// augmentation pipelines, health) and its dataset record.
#include "kv/kv.h"

// Load-time imports: no other Korvid module (requests and numpy, each optional; io).

namespace {

constexpr const char* kDefaultBaseUrl = "http://localhost:8000";

kv::Kept module;      // this module: its availability flags are read at each construction
kv::Kept requests;    // None when the HTTP library is missing
kv::Kept bytes_io;    // io.BytesIO
kv::Kept record_cls;  // BackendDatasetInfo
kv::Kept client_cls;  // BackendAPIClient
kv::Kept session_cls;  // the client's session: requests.Session that keeps credentials on their origin
kv::Logger logger;

// What the HTTP library's body reading raises, and the kinds requests turns them into (its own
// reading of a body does the same).
struct BodyErrorKind {
  const char* urllib3_name;  // in urllib3.exceptions
  const char* requests_name;  // in requests.exceptions
  kv::Kept from, to;
};
BodyErrorKind body_errors[] = {{"ProtocolError", "ChunkedEncodingError", {}, {}},
                               {"DecodeError", "ContentDecodingError", {}, {}},
                               {"ReadTimeoutError", "ConnectionError", {}, {}},
                               {"SSLError", "SSLError", {}, {}}};
kv::Kept read_timeout_cls;  // requests.exceptions.ReadTimeout

// The HTTP library's error kinds, most specific first: a time-out while connecting is
// both a connection error and a time-out, and is reported as the former.
struct RequestErrorKind {
  const char* name;  // in requests.exceptions
  const char* log_text;
  kv::Kept cls;
};
RequestErrorKind request_errors[] = {
    {"HTTPError", "HTTP error {} for {} {}: {}", {}},
    {"ConnectionError", "Connection error for {} {}: {}", {}},
    {"Timeout", "Timeout error for {} {}: {}", {}},
    {"RequestException", "Request error for {} {}: {}", {}},
};

// An info line is formatted only when the logger passes it on: a record's text form
// is most of what get_dataset costs beside the request itself.
template <class... Args>
void log_info(const char* tmpl, Args&&... args) {
  if (logger.enabled(kv::Logger::kInfo)) logger.info(kv::sformat(tmpl, std::forward<Args>(args)...));
}

// ---------------------------------------------------------------- BackendDatasetInfo

constexpr const char* kRecordRepr =
    "BackendDatasetInfo(id='{}', name='{}', source='{}', samples={}, classes={})";

py::object record_repr(kv::Call& c) {
  py::handle self = c.self();
  return kv::text(kv::sformat(kRecordRepr, self.attr("id"), self.attr("name"), self.attr("source"),
                             self.attr("num_samples"), self.attr("num_classes")));
}

void define_BackendDatasetInfo(kv::Module& mod) {
  record_cls = mod.record("BackendDatasetInfo")
                   .doc("Container for backend dataset information.")
                   .field("id", "str")
                   .field("name", "str")
                   .field("source", "str")
                   .field("description", "Optional[str]", py::none())
                   .field("num_samples", "Optional[int]", py::none())
                   .field("num_classes", "Optional[int]", py::none())
                   .field("splits", "Optional[List[str]]", py::none())
                   .field("metadata", "Optional[Dict[str, Any]]", py::none())
                   .def("__repr__(self)", record_repr)
                   .build();
}

// A dataset object of the service as a record. Defaults stand in for absent keys only:
// a key present with null gives None. `source` set overrides the answer's own.
py::object dataset_record(py::handle data, py::object source = {}) {
  auto present_or = [&](const char* key, py::object absent) {
    py::object value = kv::get_or(data, key);
    return value ? value : absent;
  };
  py::object id = data[py::str("id")];
  py::object name = data[py::str("name")];
  return record_cls(id, name, source ? source : present_or("source", py::str("unknown")),
                    present_or("description", py::none()), present_or("num_samples", py::none()),
                    present_or("num_classes", py::none()), present_or("splits", py::list()),
                    present_or("metadata", py::dict()));
}

// ---------------------------------------------------------------- BackendAPIClient: set-up

constexpr const char* kNeedsRequests =
    "requests library is required for BackendAPIClient. Install it with: pip install requests";
constexpr const char* kNeedsNumpy =
    "numpy library is required for BackendAPIClient. Install it with: pip install numpy";

constexpr const char* kCredentialHeaders[] = {"X-API-Key", "Authorization"};
constexpr const char* kBadCredential = "{} must not hold line breaks or other control characters";

// A redirect to another origin (host, or port and scheme as requests tells them) carries no
// credential: requests itself drops only Authorization there.
void session_rebuild_auth(kv::Call& c) {
  py::object self = c.self(), prepared = c["prepared_request"], response = c["response"];
  py::object original_url = response.attr("request").attr("url"), url = prepared.attr("url");
  if (kv::is_true(self.attr("should_strip_auth")(original_url, url))) {
    py::object headers = prepared.attr("headers");
    for (const char* name : kCredentialHeaders) headers.attr("pop")(name, py::none());
  }
  requests.attr("Session").attr("rebuild_auth")(self, prepared, response);
}

// A credential read from a file keeps its line break: surrounding whitespace is dropped, as the
// host's own credential readers do, and what would make an invalid header is refused without
// being shown (the library's own error quotes the value).
py::object clean_credential(py::handle value, const char* name) {
  if (value.is_none()) return py::none();
  py::object stripped = value.attr("strip")();
  // a code point below U+0020, or U+007F, is one byte of the UTF-8 form, and no other code point
  // holds such a byte
  for (unsigned char ch : kv::utf8(stripped))
    if (ch < 0x20 || ch == 0x7f) kv::value_error(kv::sformat(kBadCredential, name));
  return stripped;
}

void client_init(kv::Call& c) {
  if (!kv::is_true(module.attr("REQUESTS_AVAILABLE"))) kv::import_error(kNeedsRequests);
  if (!kv::is_true(module.attr("NUMPY_AVAILABLE"))) kv::import_error(kNeedsNumpy);
  py::handle self = c.self();
  py::object base_url = c["base_url"].attr("rstrip")("/");
  py::object api_key = clean_credential(c["api_key"], "api_key");
  py::object jwt_token = clean_credential(c["jwt_token"], "jwt_token");
  self.attr("base_url") = base_url;
  self.attr("api_key") = api_key;
  self.attr("jwt_token") = jwt_token;
  self.attr("timeout") = c["timeout"];
  self.attr("verify_ssl") = c["verify_ssl"];
  py::object session = session_cls();
  self.attr("session") = session;
  // one credential header or none: the bearer token wins when both are given
  py::object headers = session.attr("headers");
  if (kv::is_true(jwt_token)) headers[py::str("Authorization")] = py::str("Bearer ") + jwt_token;
  else if (kv::is_true(api_key)) headers[py::str("X-API-Key")] = api_key;
  log_info("Initialized BackendAPIClient for {}", base_url);
}

// ---------------------------------------------------------------- BackendAPIClient: request core

constexpr const char* kCoreKeywords[] = {"method", "url", "params", "json", "timeout", "verify"};
constexpr const char* kRepeatedKeyword = "_request() got multiple values for keyword argument '{}'";

// An error's text may quote a header: the client's own credentials never reach a log line.
std::string loggable(const py::error_already_set& e, py::handle self) {
  std::string text = kv::error_text(e);
  for (const char* name : {"api_key", "jwt_token"}) text = kv::redact(std::move(text), self.attr(name));
  return text;
}

void log_request_error(const py::error_already_set& e, py::handle self, py::handle method, py::handle url) {
  for (const RequestErrorKind& kind : request_errors) {
    if (!kind.cls || !e.matches(kind.cls)) continue;
    std::string text = loggable(e, self);
    if (kind.cls.ptr() == request_errors[0].cls.ptr())
      logger.error(kv::sformat(kind.log_text, e.value().attr("response").attr("status_code"), method, url, text));
    else
      logger.error(kv::sformat(kind.log_text, method, url, text));
    return;
  }
}

constexpr const char* kWholeRequestTimeout = "Read timed out. (the whole request took longer than {} s)";
constexpr size_t kBodyChunk = 1 << 16;

// The body, read within what is left of the time-out: requests bounds each read of the socket by
// the time-out, so a body that trickles in would otherwise hold the caller for ever. Each read takes
// what one receive brings, with the socket's time-out cut to the time left.
void read_body(py::handle response, py::handle timeout, double deadline) {
  py::object raw = response.attr("raw");
  // a transport that hands its body over whole (no stream to read) has nothing left to wait for
  if (raw.is_none() || !kv::maybe_attr(raw, "read1")) return;
  py::object connection = kv::maybe_attr(raw, "connection");
  py::object sock = connection && !connection.is_none() ? kv::maybe_attr(connection, "sock") : py::object();
  if (sock && sock.is_none()) sock = py::object();
  py::list chunks;
  py::object read1 = raw.attr("read1");
  while (true) {
    double left = deadline - kv::host_time();
    if (left <= 0) {
      response.attr("close")();
      kv::raise_object(read_timeout_cls(kv::text(kv::sformat(kWholeRequestTimeout, timeout))));
    }
    py::object chunk;
    try {
      if (sock) sock.attr("settimeout")(left);
      chunk = read1(kBodyChunk, py::arg("decode_content") = true);
    } catch (py::error_already_set& e) {
      if (deadline - kv::host_time() <= 0) continue;  // the time-out above
      for (const BodyErrorKind& kind : body_errors)
        if (kind.from && e.matches(kind.from)) kv::raise_from(kind.to.ptr(), kv::error_text(e), e);
      throw;
    }
    if (PyBytes_GET_SIZE(chunk.ptr()) == 0) break;
    chunks.append(chunk);
  }
  response.attr("_content") = py::bytes("").attr("join")(chunks);
  response.attr("_content_consumed") = py::bool_(true);
}

py::object client_request(kv::Call& c) {
  py::handle self = c.self();
  py::dict extra = c.kwargs();
  for (const char* name : kCoreKeywords)
    if (extra.contains(name)) kv::type_error(kv::sformat(kRepeatedKeyword, name));
  py::object method = c["method"];
  py::object url = py::object(self.attr("base_url")) + c["endpoint"];
  // a caller who streams reads the body itself; otherwise it is read here, against the deadline
  bool caller_streams = extra.contains("stream") && kv::is_true(extra["stream"]);
  if (!caller_streams) extra["stream"] = py::bool_(true);
  py::object timeout = self.attr("timeout");
  double deadline = kv::host_time() + kv::as_f64(timeout);
  try {
    py::object response = self.attr("session").attr("request")(
        method, url, py::arg("params") = c["params"], py::arg("json") = c["json"], py::arg("timeout") = timeout,
        py::arg("verify") = self.attr("verify_ssl"), **extra);
    if (!caller_streams) read_body(response, timeout, deadline);
    response.attr("raise_for_status")();
    return response;
  } catch (py::error_already_set& e) {
    log_request_error(e, self, method, url);
    throw;  // the same error object, not a wrapper
  }
}

// ---------------------------------------------------------------- BackendAPIClient: operations

py::object request(py::handle self, const char* method, const std::string& endpoint) {
  return self.attr("_request")(method, endpoint);
}

constexpr const char* kNoPathSegment = "dataset_id {!r} cannot form a URL path segment";

// "/datasets/{id}{tail}", the id as one encoded segment so it can never reach another
// path or the query. "", "." and ".." name no segment of their own (the HTTP library
// decodes an encoded dot again and folds dot segments away), so they are refused.
std::string dataset_path(py::handle dataset_id, const char* tail = "") {
  // the host's UTF-8, so text it cannot encode (a lone surrogate) fails with its own error
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(dataset_id.ptr(), &size);
  if (!utf8) throw py::error_already_set();
  std::string id(utf8, static_cast<size_t>(size));
  if (id.empty() || id == "." || id == "..") kv::value_error(kv::sformat(kNoPathSegment, dataset_id));
  return "/datasets/" + kv::url_path_segment(id) + tail;
}

// Optional query parameters and body keys are sent only when given: an empty text,
// mapping or a zero counts as not given.
void put_if_given(py::dict& into, const char* key, py::object value) {
  if (kv::is_true(value)) into[key] = value;
}

py::object list_datasets(kv::Call& c) {
  py::dict params;
  params["offset"] = c["offset"];
  put_if_given(params, "source", c["source"]);
  put_if_given(params, "limit", c["limit"]);
  py::object response = c.self().attr("_request")("GET", "/datasets", py::arg("params") = params);
  py::list records;
  for (py::handle item : response.attr("json")()) records.append(dataset_record(item));
  log_info("Listed {} datasets from backend", py::len(records));
  return records;
}

py::object get_dataset(kv::Call& c) {
  py::object response = request(c.self(), "GET", dataset_path(c["dataset_id"]));
  py::object record = dataset_record(response.attr("json")());
  log_info("Retrieved dataset: {}", record);
  return record;
}

constexpr const char* kUnsupportedFormat = "Unsupported format: {}. Use 'numpy', 'json', or 'csv'";
constexpr const char* kCsvNotImplemented = "CSV format support not yet implemented";

// The whole body read in memory as an .npz archive; pickled members are refused.
py::object read_npz(py::object response, py::handle split, py::handle dataset_id) {
  // BytesIO over bytes shares their buffer: the body is not copied again
  py::object archive = kv::numpy().attr("load")(bytes_io(response.attr("content")), py::arg("allow_pickle") = false);
  py::object close = kv::maybe_attr(archive, "close");
  py::object x, y;
  try {
    x = archive[py::str("x")];
    y = archive[py::str("y")];
  } catch (...) {
    if (close) close();
    throw;
  }
  if (close) close();
  size_t count = py::len(x);  // asked whether or not the line is written, so the call fails alike
  log_info("Downloaded {} split for dataset {}: {} samples", split, dataset_id, count);
  return py::make_tuple(x, y);
}

py::object download_dataset_data(kv::Call& c) {
  py::object format = c["format"];
  auto is = [&](const char* name) { return kv::equal(format, py::str(name)); };
  if (!is("numpy") && !is("json") && !is("csv")) {
    // formatted by the host and kept as its text, which need not be valid UTF-8
    py::object message = py::str(kUnsupportedFormat).attr("format")(format);
    kv::raise_object(kv::borrow(PyExc_ValueError)(message));
  }
  py::handle self = c.self();
  py::dict params;
  params["split"] = c["split"];
  params["format"] = c["format"];
  py::object response =
      self.attr("_request")("GET", dataset_path(c["dataset_id"], "/download"), py::arg("params") = params);
  if (is("numpy")) return read_npz(response, c["split"], c["dataset_id"]);
  if (is("json")) {
    py::object data = response.attr("json")();
    py::object x = kv::numpy().attr("array")(data[py::str("x")]);
    py::object y = kv::numpy().attr("array")(data[py::str("y")]);
    return py::make_tuple(x, y);
  }
  kv::not_implemented(kCsvNotImplemented);
}

py::object import_huggingface_dataset(kv::Call& c) {
  py::dict body;
  body["dataset_name"] = c["dataset_name"];
  put_if_given(body, "dataset_config", c["dataset_config"]);
  put_if_given(body, "split_mapping", c["split_mapping"]);
  py::object response = c.self().attr("_request")("POST", "/datasets/huggingface/import", py::arg("json") = body);
  py::object record = dataset_record(response.attr("json")(), py::str("huggingface"));
  log_info("Imported HuggingFace dataset: {}", record);
  return record;
}

py::object delete_dataset(kv::Call& c) {
  request(c.self(), "DELETE", dataset_path(c["dataset_id"]));
  log_info("Deleted dataset {}", c["dataset_id"]);
  return py::bool_(true);
}

py::object get_dataset_statistics(kv::Call& c) {
  py::object response = request(c.self(), "GET", dataset_path(c["dataset_id"], "/statistics"));
  py::object statistics = response.attr("json")();
  log_info("Retrieved statistics for dataset {}", c["dataset_id"]);
  return kv::check_return(statistics, kv::Kind::Dict);
}

py::object create_augmentation_pipeline(kv::Call& c) {
  py::dict body;
  body["dataset_id"] = c["dataset_id"];
  body["transformations"] = c["transformations"];
  py::object response =
      c.self().attr("_request")("POST", "/datasets/augmentation/pipeline", py::arg("json") = body);
  py::object pipeline_id = response.attr("json")()[py::str("pipeline_id")];
  log_info("Created augmentation pipeline {} for dataset {}", pipeline_id, c["dataset_id"]);
  return kv::check_return(pipeline_id, kv::Kind::Str);
}

constexpr const char* kHealthCheckFailed = "Health check failed: {}";

// Never raises: every failure, an error status included, is a false answer.
py::object health_check(kv::Call& c) {
  try {
    py::object response = request(c.self(), "GET", "/health");
    return py::bool_(kv::equal(response.attr("status_code"), py::int_(200)));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kHealthCheckFailed, kv::text(kv::error_text(e))));
    return py::bool_(false);
  }
}

// ---------------------------------------------------------------- BackendAPIClient: lifecycle

void client_close(kv::Call& c) {
  c.self().attr("session").attr("close")();
  logger.info("Closed BackendAPIClient session");
}

// Leaving closes the client and lets an exception in flight continue.
void client_exit(kv::Call& c) { c.self().attr("close")(); }

constexpr const char* kClientRepr = "BackendAPIClient(base_url='{}', {})";

py::object client_repr(kv::Call& c) {
  py::handle self = c.self();
  bool authenticated = kv::is_true(self.attr("api_key")) || kv::is_true(self.attr("jwt_token"));
  return kv::text(kv::sformat(kClientRepr, self.attr("base_url"), authenticated ? "authenticated" : "unauthenticated"));
}

void define_BackendAPIClient(kv::Module& mod) {
  client_cls =
      mod.class_("BackendAPIClient")
          .doc("Blocking client of the dataset backend service's REST API. One pooled HTTP session "
               "carries the credential header (a bearer token, else an API key); every request "
               "goes through _request, which logs a failure once and raises it unchanged.")
          .def("__init__(self, base_url: str = '" + std::string(kDefaultBaseUrl) +
                   "', api_key: str | None = None, jwt_token: str | None = None, timeout: int = 30, "
                   "verify_ssl: bool = True)",
               client_init)
          .def("_request(self, method: str, endpoint: str, params: dict | None = None, json: dict | None = None, "
               "**kwargs)",
               client_request, "Sends one request to base_url + endpoint; an error status raises the HTTP error.")
          .def("list_datasets(self, source: str | None = None, limit: int | None = None, offset: int = 0)",
               list_datasets, "Lists the service's datasets, optionally filtered by source.")
          .def("get_dataset(self, dataset_id: str)", get_dataset, "Details of one dataset.")
          .def("download_dataset_data(self, dataset_id: str, split: str = 'train', format: str = 'numpy')",
               download_dataset_data, "Downloads one split as a pair (x_data, y_data) of arrays.")
          .def("import_huggingface_dataset(self, dataset_name: str, dataset_config: str | None = None, "
               "split_mapping: dict | None = None)",
               import_huggingface_dataset, "Has the service import a dataset from the HuggingFace Hub.")
          .def("delete_dataset(self, dataset_id: str)", delete_dataset, "Deletes a dataset; True when done.")
          .def("get_dataset_statistics(self, dataset_id: str)", get_dataset_statistics,
               "The service's statistics of a dataset.")
          .def("create_augmentation_pipeline(self, dataset_id: str, transformations: list)",
               create_augmentation_pipeline, "Creates an augmentation pipeline; returns its identifier.")
          .def("health_check(self)", health_check, "True when the service answers /health with 200.")
          .def("close(self)", client_close, "Closes the HTTP session.")
          .def("__enter__(self)", [](kv::Call& c) -> py::object { return c.self(); })
          .def("__exit__(self, exc_type, exc_val, exc_tb)", client_exit)
          .def("__repr__(self)", client_repr)
          .build();
}

void define_CredentialSession(kv::Module& mod) {
  session_cls = mod.class_("_CredentialSession")
                    .base(requests.attr("Session"))
                    .doc("The client's HTTP session: a redirect to another origin carries none of its credentials.")
                    .def("rebuild_auth(self, prepared_request, response)", session_rebuild_auth)
                    .build();
}

// ---------------------------------------------------------------- create_mirrowen

py::object create_mirrowen(kv::Call& c) {
  return client_cls(py::arg("base_url") = c["base_url"], py::arg("api_key") = c["api_key"],
                    py::arg("jwt_token") = c["jwt_token"]);
}

void define_create_mirrowen(kv::Module& mod) {
  mod.def("create_mirrowen(base_url: str = '" + std::string(kDefaultBaseUrl) +
              "', api_key: str | None = None, jwt_token: str | None = None)",
          create_mirrowen, "A client with the default time-out (30 s) and certificate verification on.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Blocking client of the dataset backend service, with its dataset record.");
  module = mod.handle();
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  kv::OptionalModule http = kv::optional_import("requests", &mod, "REQUESTS_AVAILABLE");
  requests = http.module;
  if (http.available) {
    py::object exceptions = requests.attr("exceptions");
    for (RequestErrorKind& kind : request_errors) kind.cls = py::object(exceptions.attr(kind.name));
    py::object urllib3_errors = kv::import("urllib3.exceptions");
    for (BodyErrorKind& kind : body_errors) {
      kind.from = py::object(urllib3_errors.attr(kind.urllib3_name));
      kind.to = py::object(exceptions.attr(kind.requests_name));
    }
    read_timeout_cls = py::object(exceptions.attr("ReadTimeout"));
    define_CredentialSession(mod);
  }
  // optional: the client refuses to be built without it, so its calls reach it through kv::numpy()
  kv::OptionalModule arrays = kv::optional_import("numpy", &mod, "NUMPY_AVAILABLE");
  mod.attr("np", arrays.module);
  bytes_io = kv::import("io").attr("BytesIO");
  define_BackendDatasetInfo(mod);
  define_BackendAPIClient(mod);
  define_create_mirrowen(mod);
}
