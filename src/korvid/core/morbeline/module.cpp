// korvid.core.morbeline: the quantum database. An asynchronous store of vectors in a Pinecone
// index or the in-memory MockPineconeIndex, with per-vector superposition states, similarity
// queries with a result cache, counters, entangled groups and the tunnelling engine.
//
// Loading it configures the host's logging at level INFO for the whole process (basicConfig,
// which leaves a process that has configured logging as it is).
#include "morbeline.h"

// Load-time imports: korvid.backends.backend_manager (BackendManager, MockQuantumBackend),
// korvid.backends.brisgane (CircuitBuilder, ExecutionResult, QuantumCircuit,
// amplitude_encode_to_circuit), korvid.core.lomarith (EntanglementRegistry),
// korvid.core.state_manager (QuantumState, StateManager, StateStatus), korvid.core.sorrimax
// (TunnelingEngine). Imported when the pool selects them: pinecone, pinecone.grpc,
// korvid.backends.hesperon, korvid.backends.saltherow.

namespace korvid::core::morbeline {

Bound bound;
kv::Logger logger;

}  // namespace korvid::core::morbeline

namespace {

namespace morbeline = korvid::core::morbeline;
using morbeline::bound;

constexpr std::pair<const char*, const char*> kPackageNames[] = {
    {"korvid.backends.backend_manager", "BackendManager"},
    {"korvid.backends.backend_manager", "MockQuantumBackend"},
    {"korvid.backends.brisgane", "CircuitBuilder"},
    {"korvid.backends.brisgane", "ExecutionResult"},
    {"korvid.backends.brisgane", "QuantumCircuit"},
    {"korvid.backends.brisgane", "amplitude_encode_to_circuit"},
    {"korvid.core.lomarith", "EntanglementRegistry"},
    {"korvid.core.state_manager", "QuantumState"},
    {"korvid.core.state_manager", "StateManager"},
    {"korvid.core.state_manager", "StateStatus"},
    {"korvid.core.sorrimax", "TunnelingEngine"},
};

// Every name is required: one that cannot be imported fails the module's import.
void bind_names(kv::Module& mod) {
  for (const char* name : {"asyncio", "logging", "os", "time", "uuid"}) mod.attr(name, kv::import(name));
  mod.attr("asynccontextmanager", kv::import_from("contextlib", "asynccontextmanager"));
  mod.attr("dataclass", kv::import_from("dataclasses", "dataclass"));
  mod.attr("field", kv::import_from("dataclasses", "field"));
  mod.attr("Enum", kv::import_from("enum", "Enum"));
  mod.attr("np", kv::numpy());
  bound.environ = kv::import("os").attr("environ");
  for (auto [module, name] : kPackageNames) mod.attr(name, kv::import_from(module, name));
  py::object m = mod.handle();
  bound.backend_manager = m.attr("BackendManager");
  bound.mock_backend = m.attr("MockQuantumBackend");
  bound.registry = m.attr("EntanglementRegistry");
  bound.state_manager = m.attr("StateManager");
  bound.tunneling_engine = m.attr("TunnelingEngine");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The quantum database: vectors in a Pinecone index or an in-memory index, superposition states, "
          "cached similarity queries, entangled groups and tunnelling search over the backend interface.");
  bind_names(mod);
  py::object logging = kv::import("logging");
  logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"));
  morbeline::logger = mod.logger();
  mod.attr("logger", morbeline::logger.handle());
  morbeline::define_QueryMode(mod);
  morbeline::define_DatabaseConfig(mod);
  morbeline::define_QueryResult(mod);
  morbeline::define_Metrics(mod);
  morbeline::define_ConnectionPool(mod);
  morbeline::define_QuantumDatabase(mod);
  morbeline::define_MockPineconeIndex(mod);
}
