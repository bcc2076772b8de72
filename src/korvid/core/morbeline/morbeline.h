// What the files of korvid.core.morbeline share: the classes and libraries the module body binds,
// its logger, and the definition each file contributes, in the order the module defines them.
#pragma once
#include <string_view>

#include "kv/kv.h"

namespace korvid::core::morbeline {

// Bound by the module body; read by the operations when they run.
struct Bound {
  kv::Kept environ;           // os.environ
  kv::Kept backend_manager;   // BackendManager
  kv::Kept mock_backend;      // MockQuantumBackend
  kv::Kept registry;          // EntanglementRegistry
  kv::Kept state_manager;     // StateManager
  kv::Kept tunneling_engine;  // TunnelingEngine
  kv::Kept query_mode;        // QueryMode
  kv::Kept query_result;      // QueryResult
  kv::Kept metrics;           // Metrics
  kv::Kept pool;              // ConnectionPool
  kv::Kept mock_index;        // MockPineconeIndex
};
extern Bound bound;
extern kv::Logger logger;

void define_QueryMode(kv::Module& mod);
void define_DatabaseConfig(kv::Module& mod);
void define_QueryResult(kv::Module& mod);
void define_Metrics(kv::Module& mod);
void define_ConnectionPool(kv::Module& mod);
void define_QuantumDatabase(kv::Module& mod);
void define_MockPineconeIndex(kv::Module& mod);

// QuantumDatabase's query and its steps, with the result cache (query.cpp).
void add_query(kv::ClassDef& cls);

// Refuses a stored or queried vector holding a NaN or an infinity, naming the entry: it has no
// similarity to anything, and would score as 0.0 without a word.
inline void refuse_non_finite_vector(py::handle vector, std::string_view name) {
  kv::refuse_non_finite(vector, name, "vector values");
}

// A field of the database's Metrics record raised by one.
void count(py::handle metrics, py::handle field);

}  // namespace korvid::core::morbeline
