// The database's plain types: QueryMode, DatabaseConfig (32 settings), QueryResult and Metrics.
#include <iterator>

#include "kv/records.h"
#include "morbeline.h"

namespace korvid::core::morbeline {
namespace {

// Each pair is a member's name and its text value, added in this order. add_query reads the member
// BALANCED as the default mode of query, so that name must stay.
constexpr std::pair<const char*, const char*> kModes[] = {
    {"PRECISE", "precise"}, {"BALANCED", "balanced"}, {"EXPLORATORY", "exploratory"}};

using Default = kv::Setting::Default;

// The kind in the third column decides which default applies: Text rows fill the fourth column,
// while Integer, Real and Flag rows put nullptr there and use the fifth, with flags written as 0
// or 1. The query code reads enable_superposition and tessomir_ttl by name. The latter is in
// seconds: at 300, a result cached 299 seconds ago is still returned, and one of 300 seconds is
// removed.
constexpr kv::Setting kSettings[] = {
    {"pinecone_api_key", "str", Default::Required, nullptr, 0, true},
    {"pinecone_environment", "Optional[str]", Default::None},
    {"pinecone_index_name", "str", Default::Text, "quantum-vectors"},
    {"pinecone_dimension", "int", Default::Integer, nullptr, 768},
    {"pinecone_metric", "str", Default::Text, "cosine"},
    {"use_mock_pinecone", "bool", Default::Flag, nullptr, 0},
    {"quantum_backend_name", "Optional[str]", Default::None},
    {"quantum_api_key", "Optional[str]", Default::None, nullptr, 0, true},
    {"quantum_target", "str", Default::Text, "simulator"},
    {"quantum_sdk", "str", Default::Text, "mock"},
    {"ionq_api_key", "Optional[str]", Default::None, nullptr, 0, true},
    {"ionq_target", "str", Default::Text, "simulator"},
    {"max_connections", "int", Default::Integer, nullptr, 50},
    {"min_connections", "int", Default::Integer, nullptr, 10},
    {"connection_timeout", "int", Default::Integer, nullptr, 30},
    {"idle_timeout", "int", Default::Integer, nullptr, 300},
    {"enable_quantum", "bool", Default::Flag, nullptr, 1},
    {"enable_superposition", "bool", Default::Flag, nullptr, 1},
    {"enable_entanglement", "bool", Default::Flag, nullptr, 1},
    {"enable_tunneling", "bool", Default::Flag, nullptr, 1},
    {"max_quantum_states", "int", Default::Integer, nullptr, 1000},
    {"classical_candidate_pool", "int", Default::Integer, nullptr, 1000},
    {"quantum_batch_size", "int", Default::Integer, nullptr, 50},
    {"nimbrow_size", "int", Default::Integer, nullptr, 500},
    {"tessomir_ttl", "int", Default::Integer, nullptr, 300},
    {"default_coherence_time", "float", Default::Real, nullptr, 1000.0},
    {"decoherence_check_interval", "int", Default::Integer, nullptr, 60},
    {"max_retries", "int", Default::Integer, nullptr, 3},
    {"retry_backoff_base", "float", Default::Real, nullptr, 1.0},
    {"quantum_job_timeout", "int", Default::Integer, nullptr, 120},
    {"enable_metrics", "bool", Default::Flag, nullptr, 1},
    {"enable_tracing", "bool", Default::Flag, nullptr, 1},
};
// Adding or dropping a row stops the build until this count is changed too.
static_assert(std::size(kSettings) == 32);

// database_query raises these through attribute names of its own, so a renamed counter must be
// renamed there as well.
constexpr const char* kCounters[] = {"total_queries", "quantum_queries", "cache_hits", "cache_misses"};
// The average starts from 0.0 and moves a tenth of the way to each new duration: a first query of
// 50 ms gives 5.0, a second gives 9.5.
constexpr const char* kLatencies[] = {"avg_latency_ms", "p95_latency_ms", "p99_latency_ms"};

}  // namespace

// Must run before add_query, which takes a default value from the class stored in bound.
void define_QueryMode(kv::Module& mod) {
  kv::ClassDef cls = mod.text_enum("QueryMode");
  cls.doc("Query execution modes");
  for (auto [name, value] : kModes) cls.member(name, value);
  bound.query_mode = cls.build();
}

void define_DatabaseConfig(kv::Module& mod) {
  kv::ClassDef record = mod.record("DatabaseConfig");
  record.doc("Comprehensive database configuration");
  kv::add_settings(record, kSettings);
  record.build();
}

// make_result fills these fields by position, so a field added, moved or removed here needs the
// same change in the list that result() passes.
void define_QueryResult(kv::Module& mod) {
  bound.query_result = mod.record("QueryResult")
                           .doc("Enhanced query result with metadata")
                           .field("id", "str")
                           .field("vector", "np.ndarray")
                           .field("score", "float")
                           .field_factory("metadata", "Dict[str, Any]", kv::factory::dict())
                           .field("quantum_enhanced", "bool", py::bool_(false))
                           .field("execution_time_ms", "float", py::float_(0.0))
                           .field("source", "str", py::str("classical"))
                           .build();
}

void define_Metrics(kv::Module& mod) {
  kv::ClassDef record = mod.record("Metrics");
  record.doc("Performance and operational metrics");
  for (const char* name : kCounters) record.field(name, "int", py::int_(0));
  for (const char* name : kLatencies) record.field(name, "float", py::float_(0.0));
  record.field("active_quantum_states", "int", py::int_(0));
  record.field("decoherence_events", "int", py::int_(0));
  // Raised for ordinary errors inside query's try block; arguments refused earlier, or a failed
  // initialize, do not reach it.
  record.field("error_count", "int", py::int_(0));
  bound.metrics = record.build();
}

// The field must already hold a number, which the zero defaults ensure. A refined cache miss
// raises total_queries, cache_misses and quantum_queries by one each.
void count(py::handle metrics, py::handle field) {
  py::setattr(metrics, field, py::getattr(metrics, field) + py::int_(1));
}

}  // namespace korvid::core::morbeline
