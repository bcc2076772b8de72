// korvid.data.mirrowen: the blocking client of the dataset backend service's REST API
// (listing, details, array download, HuggingFace import, deletion, statistics,
// augmentation pipelines, health) and its dataset record.
#include "kv/kv.h"

// Load-time imports: no other Korvid module (requests and numpy, each optional; io).

namespace {

constexpr const char* kDefaultBaseUrl = "http://localhost:8000";

kv::Kept module;      // this module: its availability flags are read at each construction
kv::Kept requests;    // None when the HTTP library is missing
kv::Kept numpy;       // None when the array library is missing
kv::Kept bytes_io;    // io.BytesIO
kv::Kept record_cls;  // BackendDatasetInfo
kv::Kept client_cls;  // BackendAPIClient
kv::Logger logger;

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

py::object none_default() { return py::none(); }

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
  return py::str(kv::sformat(kRecordRepr, self.attr("id"), self.attr("name"), self.attr("source"),
                             self.attr("num_samples"), self.attr("num_classes")));
}

void define_BackendDatasetInfo(kv::Module& mod) {
  record_cls = mod.record("BackendDatasetInfo")
                   .doc("Container for backend dataset information.")
                   .field("id", "str")
                   .field("name", "str")
                   .field("source", "str")
                   .field("description", "Optional[str]", none_default())
                   .field("num_samples", "Optional[int]", none_default())
                   .field("num_classes", "Optional[int]", none_default())
                   .field("splits", "Optional[List[str]]", none_default())
                   .field("metadata", "Optional[Dict[str, Any]]", none_default())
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

void client_init(kv::Call& c) {
  if (!kv::is_true(module.attr("REQUESTS_AVAILABLE"))) kv::import_error(kNeedsRequests);
  if (!kv::is_true(module.attr("NUMPY_AVAILABLE"))) kv::import_error(kNeedsNumpy);
  py::handle self = c.self();
  py::object base_url = c["base_url"].attr("rstrip")("/");
  py::object api_key = c["api_key"], jwt_token = c["jwt_token"];
  self.attr("base_url") = base_url;
  self.attr("api_key") = api_key;
  self.attr("jwt_token") = jwt_token;
  self.attr("timeout") = c["timeout"];
  self.attr("verify_ssl") = c["verify_ssl"];
  py::object session = requests.attr("Session")();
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

void log_request_error(const py::error_already_set& e, py::handle method, py::handle url) {
  for (const RequestErrorKind& kind : request_errors) {
    if (!kind.cls || !e.matches(kind.cls)) continue;
    std::string text = kv::error_text(e);
    if (kind.cls.ptr() == request_errors[0].cls.ptr())
      logger.error(kv::sformat(kind.log_text, e.value().attr("response").attr("status_code"), method, url, text));
    else
      logger.error(kv::sformat(kind.log_text, method, url, text));
    return;
  }
}

py::object client_request(kv::Call& c) {
  py::handle self = c.self();
  py::dict extra = c.kwargs();
  for (const char* name : kCoreKeywords)
    if (extra.contains(name)) kv::type_error(kv::sformat(kRepeatedKeyword, name));
  py::object method = c["method"];
  py::object url = py::object(self.attr("base_url")) + c["endpoint"];
  try {
    py::object response = self.attr("session").attr("request")(
        method, url, py::arg("params") = c["params"], py::arg("json") = c["json"],
        py::arg("timeout") = self.attr("timeout"), py::arg("verify") = self.attr("verify_ssl"), **extra);
    response.attr("raise_for_status")();
    return response;
  } catch (py::error_already_set& e) {
    log_request_error(e, method, url);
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
  py::object archive = numpy.attr("load")(bytes_io(response.attr("content")), py::arg("allow_pickle") = false);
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
    py::object x = numpy.attr("array")(data[py::str("x")]);
    py::object y = numpy.attr("array")(data[py::str("y")]);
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

// Never raises: every failure, an error status included, is a false answer.
py::object health_check(kv::Call& c) {
  try {
    py::object response = request(c.self(), "GET", "/health");
    return py::bool_(kv::equal(response.attr("status_code"), py::int_(200)));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error("Health check failed: " + kv::error_text(e));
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
  return py::str(kv::sformat(kClientRepr, self.attr("base_url"), authenticated ? "authenticated" : "unauthenticated"));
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
  }
  kv::OptionalModule arrays = kv::optional_import("numpy", &mod, "NUMPY_AVAILABLE");
  numpy = arrays.module;
  mod.attr("np", arrays.module);
  bytes_io = kv::import("io").attr("BytesIO");
  define_BackendDatasetInfo(mod);
  define_BackendAPIClient(mod);
  define_create_mirrowen(mod);
}
