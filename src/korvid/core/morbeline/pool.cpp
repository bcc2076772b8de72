// ConnectionPool: the database's link to the vector index (a Pinecone index through the client's
// gRPC variant, or the in-memory MockPineconeIndex) and to the quantum backends it registers in
// the backend manager (an IonQ backend on Cirq or Qiskit, or the mock simulator). The Pinecone
// client and the SDK backend modules are imported at each initialisation that needs them; the
// client's calls block the event loop while they run.
#include "morbeline.h"

namespace korvid::core::morbeline {
namespace {

kv::Name s_config{"config"}, s_backend_manager{"backend_manager"}, s_client{"_pinecone_client"},
    s_init_pinecone{"_init_pinecone"}, s_init_quantum{"_init_quantum_backends"}, s_init_mock{"_init_mock_backend"},
    s_register{"register_backend"}, s_initialize{"initialize"};
kv::Keywords kw_register{"set_as_default", "metadata"}, kw_sdk_backend{"api_key", "target"};

bool setting(py::handle config, const char* name) { return kv::is_true(config.attr(name)); }

// ---------------------------------------------------------------- initialize

constexpr const char* kPoolReady = "Connection pool initialized successfully";
constexpr const char* kPoolFailed = "Failed to initialize connection pool: {}";

void pool_init(kv::Call& c) {
  py::object self = c.self();
  py::setattr(self, s_config, c["config"]);
  py::setattr(self, s_backend_manager, c["backend_manager"]);
  py::setattr(self, s_client, py::none());
}

kv::Coro pool_initialize(kv::Call c) {
  py::object self = c.self();
  try {
    co_await kv::call_method(self, s_init_pinecone);
    if (setting(py::getattr(self, s_config), "enable_quantum")) co_await kv::call_method(self, s_init_quantum);
    logger.info(kPoolReady);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kPoolFailed, kv::error_text(e)));
    throw;
  }
  co_return py::none();
}

// ---------------------------------------------------------------- _init_pinecone

constexpr const char* kUsingMock = "Using MockPineconeIndex for testing";
constexpr const char* kNotInstalled = "Pinecone package is required. Install it with: pip install pinecone";
constexpr const char* kNoKey = "PINECONE_API_KEY is required. Please set it in your .env file or DatabaseConfig.";
constexpr const char* kNoRegion =
    "PINECONE_ENVIRONMENT is required. Please set it in your .env file or DatabaseConfig.";
constexpr const char* kClientReady = "Pinecone initialized with environment: {}";
constexpr const char* kCreating = "Creating Pinecone index: {}";
constexpr const char* kCreated = "Pinecone index '{}' created successfully";
constexpr const char* kExisting = "Using existing Pinecone index: {}";
constexpr const char* kConnected = "Pinecone connection established";
constexpr const char* kPineconeFailed = "Failed to initialize Pinecone: {}";

// The index handle: the client made with the configuration's key, the index created when the
// service lists none of that name, then opened by name.
py::object open_index(py::handle config) {
  py::object serverless_spec = kv::import_from("pinecone", "ServerlessSpec");
  py::object client_class = kv::import_from("pinecone.grpc", "PineconeGRPC");
  py::object region = config.attr("pinecone_environment");
  if (!kv::is_true(region)) region = bound.environ.attr("get")("PINECONE_ENVIRONMENT");
  py::object key = config.attr("pinecone_api_key");
  if (!kv::is_true(key)) kv::value_error(kNoKey);
  if (!kv::is_true(region)) kv::value_error(kNoRegion);

  py::object client = client_class(py::arg("api_key") = key);
  logger.info(kv::sformat(kClientReady, region));
  py::list names;
  for (py::handle description : client.attr("list_indexes")()) names.append(description.attr("name"));
  py::object name = config.attr("pinecone_index_name");
  if (!kv::contains(names, name)) {
    logger.info(kv::sformat(kCreating, name));
    py::object spec = serverless_spec(py::arg("cloud") = "aws", py::arg("region") = region);
    client.attr("create_index")(py::arg("name") = name, py::arg("dimension") = config.attr("pinecone_dimension"),
                                py::arg("metric") = config.attr("pinecone_metric"), py::arg("spec") = spec);
    logger.info(kv::sformat(kCreated, name));
  } else {
    logger.info(kv::sformat(kExisting, name));
  }
  py::object index = client.attr("Index")(name);
  logger.info(kConnected);
  return index;
}

kv::Coro init_pinecone(kv::Call c) {
  py::object self = c.self();
  py::object config = py::getattr(self, s_config);
  if (setting(config, "use_mock_pinecone")) {
    logger.info(kUsingMock);
    py::setattr(self, s_client, bound.mock_index());
    co_return py::none();
  }
  try {
    py::setattr(self, s_client, open_index(config));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) kv::raise_from(PyExc_ImportError, kNotInstalled, e);
    if (kv::is_ordinary_error(e)) logger.error(kv::sformat(kPineconeFailed, kv::error_text(e)));
    throw;
  }
  co_return py::none();
}

// ---------------------------------------------------------------- quantum backends

constexpr const char* kMockReady = "Initialized mock quantum backend";
constexpr const char* kBackendsFailed = "Failed to initialize quantum backends: {}";
constexpr const char* kMockDescription = "Mock simulator for testing";

struct Sdk {
  const char* selector;     // the value of quantum_sdk
  const char* module;       // where its backend class lives
  const char* class_name;
  const char* registered;   // its name in the backend manager
  const char* description;  // "IonQ {target} via ..."
  const char* ready;        // info once initialised
  const char* missing;      // warning when the SDK is absent
};

constexpr Sdk kSdks[] = {
    {"cirq", "korvid.backends.hesperon", "CirqIonQBackend", "ionq_cirq", "IonQ {} via Cirq",
     "Initialized Cirq-IonQ backend: {}", "cirq-ionq not installed, falling back to mock"},
    {"qiskit", "korvid.backends.saltherow", "QiskitIonQBackend", "ionq_qiskit", "IonQ {} via Qiskit",
     "Initialized Qiskit-IonQ backend: {}", "qiskit-ionq not installed, falling back to mock"},
};

py::dict described(const std::string& text) {
  py::dict metadata;
  metadata["description"] = kv::text(text);
  return metadata;
}

kv::Coro init_mock_backend(kv::Call c) {
  py::object backend = bound.mock_backend(py::arg("name") = "mock_simulator", py::arg("max_qubits") = 20,
                                          py::arg("noise_level") = 0.0);
  kv::call_method(py::getattr(c.self(), s_backend_manager), s_register, kw_register, "mock_simulator", backend, true,
                  described(kMockDescription));
  co_await kv::call_method(backend, s_initialize);
  co_return py::none();
}

// The SDK's backend, registered as the default before it is initialised. True when the SDK (or
// its backend module) is missing and the caller falls back to the mock simulator.
kv::Coro start_sdk_backend(py::object self, const Sdk& sdk, py::object key, py::object target) {
  try {
    py::object backend_class = kv::import_from(sdk.module, sdk.class_name);
    py::object backend = kv::call(backend_class, kw_sdk_backend, key, target);
    kv::call_method(py::getattr(self, s_backend_manager), s_register, kw_register, sdk.registered, backend, true,
                    described(kv::sformat(sdk.description, target)));
    co_await kv::call_method(backend, s_initialize);
    logger.info(kv::sformat(sdk.ready, target));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    logger.warning(sdk.missing);
    co_return py::bool_(true);
  }
  co_return py::bool_(false);
}

// Which backend quantum_sdk selects (compared exactly), started; an import error of the SDK
// path and any other value fall back to the mock simulator.
kv::Coro select_backends(py::object self) {
  py::object config = py::getattr(self, s_config);
  py::object key = config.attr("quantum_api_key");
  if (!kv::is_true(key)) key = config.attr("ionq_api_key");
  py::object target = config.attr("quantum_target");
  if (kv::equal(target, "simulator")) target = config.attr("ionq_target");
  py::object selected = config.attr("quantum_sdk");
  if (kv::equal(selected, "mock") || !kv::is_true(key)) {
    co_await kv::call_method(self, s_init_mock);
    logger.info(kMockReady);
    co_return py::none();
  }
  for (const Sdk& sdk : kSdks) {
    if (!kv::equal(selected, py::str(sdk.selector))) continue;
    py::object fell_back = co_await start_sdk_backend(self, sdk, key, target);
    if (kv::is_true(fell_back)) co_await kv::call_method(self, s_init_mock);
    co_return py::none();
  }
  co_await kv::call_method(self, s_init_mock);
  co_return py::none();
}

// Never raises unless the fallback to the mock simulator fails as well.
kv::Coro init_quantum_backends(kv::Call c) {
  py::object self = c.self();
  bool failed = false;
  try {
    co_await select_backends(self);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kBackendsFailed, kv::error_text(e)));
    failed = true;
  }
  if (failed) co_await kv::call_method(self, s_init_mock);
  co_return py::none();
}

// ---------------------------------------------------------------- handing out and closing

constexpr const char* kNoClient = "Pinecone client not initialized";
constexpr const char* kClosing = "Closing connection pool";

py::object get_pinecone_client(kv::Call& c) {
  py::object client = py::getattr(c.self(), s_client);
  if (client.is_none()) kv::runtime_error(kNoClient);
  return client;
}

py::object get_quantum_backend(kv::Call& c) {
  return py::getattr(c.self(), s_backend_manager).attr("get_backend")(c["name"]);
}

// The index client is dropped, not closed; a failing close of the backends leaves it in place.
kv::Coro pool_close(kv::Call c) {
  py::object self = c.self();
  logger.info(kClosing);
  co_await py::getattr(self, s_backend_manager).attr("close_all")();
  py::setattr(self, s_client, py::none());
  co_return py::none();
}

}  // namespace

void define_ConnectionPool(kv::Module& mod) {
  bound.pool =
      mod.class_("ConnectionPool")
          .doc("Manages connections to classical and quantum backends")
          .def("__init__(self, config, backend_manager)", pool_init)
          .def_async("initialize(self)", pool_initialize,
                     "Open the vector index, then register the quantum backends when enable_quantum is set.")
          .def_async("_init_pinecone(self)", init_pinecone,
                     "Open the Pinecone index (created when absent) or, with use_mock_pinecone, a new "
                     "MockPineconeIndex.")
          .def_async("_init_quantum_backends(self)", init_quantum_backends,
                     "Register the IonQ backend that quantum_sdk selects, or the mock simulator; any failure "
                     "falls back to the mock simulator.")
          .def_async("_init_mock_backend(self)", init_mock_backend,
                     "Register a MockQuantumBackend as \"mock_simulator\", the default, and initialise it.")
          .def("get_pinecone_client(self)", get_pinecone_client, "The vector index object.")
          .def("get_quantum_backend(self, name: str | None = None)", get_quantum_backend,
               "The backend manager's backend of that name, or its default.")
          .def_async("close(self)", pool_close, "Close the registered backends and drop the index client.")
          .build();
}

}  // namespace korvid::core::morbeline
