// QuantumDatabase: construction, start and stop, the connection scope, insertion, and the
// reporting and control operations. The query path is in query.cpp.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "korvid/core/common/vectors.h"
#include "morbeline.h"

namespace korvid::core::morbeline {
namespace {

// Assembles a database object from the collaborators in `bound` and drives them from coroutines.
// Initialize brings up the pool, then the state manager, and builds the engine kept under
// `sorrimax` from the pool's backend; close stops the two in reverse order. Both inserts check
// their vectors first, initialise on demand, upsert through the pool's client and only then create
// superposition states. The `_initialized` attribute gates start and stop, while one `metrics`
// record serves both the failure paths and the reports.
kv::Name s_config{"config"}, s_backend_manager{"backend_manager"}, s_pool{"pool"}, s_state_manager{"state_manager"},
    s_lomarith{"lomarith"}, s_sorrimax{"sorrimax"}, s_metrics{"metrics"}, s_initialized{"_initialized"},
    s_cache{"_cache"}, s_initialize{"initialize"}, s_close{"close"}, s_start{"start"}, s_stop{"stop"},
    s_get_client{"get_pinecone_client"}, s_get_backend{"get_quantum_backend"}, s_upsert{"upsert"},
    s_create_superposition{"create_superposition"}, s_error_count{"error_count"}, s_id{"id"}, s_vector{"vector"},
    s_values{"values"}, s_metadata{"metadata"}, s_contexts{"contexts"}, s_tolist{"tolist"}, s_database{"_database"},
    s_active_count{"get_active_count"};
// Values at a call site follow the order of the names listed here. The two state sets differ only
// in coherence_time: a single insert passes one, a batch leaves the argument out altogether.
kv::Keywords kw_vectors{"vectors"}, kw_state{"state_id", "vectors", "contexts", "coherence_time"},
    kw_state_default{"state_id", "vectors", "contexts"},
    kw_group{"group_id", "entity_ids", "correlation_strength"};

// Read from the object at each call, so no native copy of the flag can drift from the attribute.
bool is_initialized(py::handle self) { return kv::is_true(py::getattr(self, s_initialized)); }
py::object config_of(py::handle self) { return py::getattr(self, s_config); }

// ---------------------------------------------------------------- construction

void database_init(kv::Call& c) {
  py::object self = c.self();
  py::object config = c["config"];
  // One manager goes both to the pool and to the database's own attribute, so switch_backend
  // changes the default on the very object the pool was given.
  py::object manager = c.is_none("backend_manager") ? bound.backend_manager() : c["backend_manager"];
  py::setattr(self, s_config, config);
  py::setattr(self, s_backend_manager, manager);
  py::setattr(self, s_pool, bound.pool(config, manager));
  py::setattr(self, s_state_manager, bound.state_manager(config));
  py::setattr(self, s_lomarith, bound.registry());
  // Stays None until initialize or switch_backend obtains a backend that tests true.
  py::setattr(self, s_sorrimax, py::none());
  py::setattr(self, s_metrics, bound.metrics());
  py::setattr(self, s_initialized, py::bool_(false));
  py::setattr(self, s_cache, py::dict());
}

// ---------------------------------------------------------------- initialize, close, connect

constexpr const char* kReady = "Quantum database initialized successfully";
constexpr const char* kInitFailed = "Failed to initialize database: {}";
constexpr const char* kClosed = "Quantum database closed";
constexpr const char* kCloseFailed = "Error closing database: {}";

// Completed steps stay in effect when a later one fails; the next call starts again from the pool.
kv::Coro database_initialize(kv::Call c) {
  py::object self = c.self();
  // A repeated call ends here, so entering connect() on a database that is already running starts
  // nothing twice.
  if (is_initialized(self)) co_return py::none();
  try {
    py::object pool = py::getattr(self, s_pool);
    co_await kv::call_method(pool, s_initialize);
    co_await kv::call_method(py::getattr(self, s_state_manager), s_start);
    // Asked for only once the pool has been initialised above.
    py::object backend = kv::call_method(pool, s_get_backend);
    // A missing backend is not an error: the engine attribute keeps its value, None on a first
    // start, and the database still counts as initialised.
    if (kv::is_true(backend)) py::setattr(self, s_sorrimax, kv::call(bound.tunneling_engine, backend));
    py::setattr(self, s_initialized, py::bool_(true));
    logger.info(kReady);
  } catch (py::error_already_set& e) {
    // Errors that are not ordinary pass on unlogged; ordinary ones are logged and then rethrown,
    // so the caller sees a failure either way.
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kInitFailed, kv::error_text(e)));
    throw;
  }
  co_return py::none();
}

// Logs a failure and returns normally; the database then stays initialised.
kv::Coro database_close(kv::Call c) {
  py::object self = c.self();
  // Closing a database that was never started, or is already closed, does nothing.
  if (!is_initialized(self)) co_return py::none();
  try {
    co_await kv::call_method(py::getattr(self, s_state_manager), s_stop);
    co_await kv::call_method(py::getattr(self, s_pool), s_close);
    // Reached only when both steps above succeeded. The engine in `sorrimax` is left in place; a
    // later initialize replaces it if the pool yields a backend.
    py::setattr(self, s_initialized, py::bool_(false));
    logger.info(kClosed);
  } catch (py::error_already_set& e) {
    // Only ordinary errors are swallowed below; any other kind still leaves close().
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kCloseFailed, kv::error_text(e)));
  }
  co_return py::none();
}

kv::Kept connection_class;  // what connect() returns

// The coroutines take the Call by value: the coroutine frame then owns it across each suspension,
// where a reference could outlive the caller's object. The `async with` target is the database
// itself, not this connection.
kv::Coro connection_enter(kv::Call c) {
  py::object database = py::getattr(c.self(), s_database);
  co_await kv::call_method(database, s_initialize);
  co_return database;
}

// close() never raises, so the body's own error always passes on unchanged.
kv::Coro connection_exit(kv::Call c) {
  co_await kv::call_method(py::getattr(c.self(), s_database), s_close);
  co_return py::bool_(false);
}

// May run after QuantumDatabase is built, because connect() reads connection_class only when it is
// called.
void define_connection(kv::Module& mod) {
  connection_class =
      mod.class_("_DatabaseConnection")
          .doc("The scope of QuantumDatabase.connect(): initialises the database on entry, closes it on exit.")
          .def("__init__(self, database)", [](kv::Call& c) { py::setattr(c.self(), s_database, c["database"]); })
          .def_async("__aenter__(self)", connection_enter)
          .def_async("__aexit__(self, exc_type, exc_val, exc_tb)", connection_exit)
          .build(false);
}

// ---------------------------------------------------------------- insert, insert_batch

constexpr const char* kInserted = "Inserted {} in {:.2f}ms";
constexpr const char* kInsertFailed = "Failed to insert {}: {}";
constexpr const char* kBatchInserted = "Batch inserted {} vectors in {:.2f}ms";
constexpr const char* kBatchFailed = "Batch insert failed: {}";

// The vector's elements as a plain list: read natively from a float64 vector, else numpy's tolist.
py::object values_of(py::handle vector) {
  if (std::optional<core::DenseVector> v = core::DenseVector::of(vector)) {
    // The list is created at full length and each slot is then filled by index, so the loop must
    // cover exactly v->size() entries.
    py::list values(static_cast<size_t>(v->size()));
    for (engine::index_t i = 0; i < v->size(); ++i) values[static_cast<size_t>(i)] = py::float_(v->data()[i]);
    return values;
  }
  return kv::call_method(kv::asarray(vector), s_tolist);
}

// The metadata object itself goes into the record, not a copy. The callers supply an empty
// dictionary when none was given.
py::dict vector_record(py::handle id, py::handle vector, py::handle metadata) {
  py::dict record;
  record[s_id] = id;
  record[s_values] = values_of(vector);
  record[s_metadata] = metadata;
  return record;
}

// The names of the context pairs, in order; the weights are not passed on.
py::list context_names(py::handle contexts) {
  py::list names;
  // The tuple fixes the sequence of pairs before the walk. For example, [("a", 0.7), ("b", 0.3)]
  // gives ["a", "b"].
  for (py::handle pair : py::tuple(py::reinterpret_borrow<py::object>(contexts))) names.append(pair[py::int_(0)]);
  return names;
}

// The same array once per context: the state manager keeps one vector per context.
py::list repeated(py::handle vector, size_t times) {
  py::list vectors(times);
  // Each slot refers to the same object, so three contexts cost three references and no copied
  // numbers.
  for (size_t i = 0; i < times; ++i) vectors[i] = vector;
  return vectors;
}

// Filled with the id in its repr form, the count found and the configured count: id 'a' with 3
// values against 768 reads "Vector 'a' has 3 values, but the index holds vectors of 768 values".
constexpr const char* kWrongDimension =
    "Vector {!r} has {} values, but the index holds vectors of {} values (pinecone_dimension)";

// numpy's element count; a float64 vector is measured without a call into numpy.
long long element_count(py::handle vector) {
  if (std::optional<kv::Float64View> view = kv::Float64View::of(vector)) return view->size();
  // Counts elements over all axes, so a 2 by 3 array counts as 6.
  return kv::as_i64(kv::numpy().attr("size")(vector));
}

// Refused at the call, before anything runs: the service refuses such an upsert, and the
// in-memory index would store it and fail only at the next query.
void refuse_wrong_dimension(py::handle config, py::handle id, py::handle vector) {
  py::object dimension = config.attr("pinecone_dimension");
  long long n = element_count(vector);
  if (n != kv::as_i64(dimension)) kv::value_error(kv::sformat(kWrongDimension, id, n, dimension));
}

// Called once for a failed insert or a failed batch, not once per vector. Refused vectors and a
// failed initialize are raised before the try blocks and so are not counted here.
void count_failure(py::handle self) { count(py::getattr(self, s_metrics), s_error_count); }

// Scales a clock difference to milliseconds: 0.25 becomes 250.0.
double elapsed_ms(double start) { return (kv::host_time() - start) * 1000.0; }

kv::Coro database_insert(kv::Call c) {
  py::object self = c.self();
  // Both checks come before the initialise step, so a refused vector never starts the pool.
  refuse_wrong_dimension(config_of(self), c["id"], c["vector"]);
  refuse_non_finite_vector(c["vector"], "vector");
  if (!is_initialized(self)) co_await kv::call_method(self, s_initialize);
  // Taken after initialisation, so the logged time leaves start-up out.
  const double start = kv::host_time();
  py::object id = c["id"], vector = c["vector"], contexts = c["contexts"], metadata = c["metadata"];
  try {
    py::object index = kv::call_method(py::getattr(self, s_pool), s_get_client);
    // None and an empty mapping both become a new empty dictionary, so the record never carries
    // None as metadata.
    py::object stored = !metadata.is_none() && kv::is_true(metadata) ? metadata : py::dict();
    py::list records;
    records.append(vector_record(id, vector, stored));
    // The vector is stored before any state is created; if the state creation below fails, the
    // upsert stays in effect although the insert raises.
    kv::call_method(index, s_upsert, kw_vectors, records);
    py::object config = config_of(self);
    // No contexts, an empty collection or a disabled switch each leave a plain vector insert with
    // no state.
    if (!contexts.is_none() && py::len(contexts) > 0 && kv::is_true(config.attr("enable_superposition"))) {
      py::object coherence = c["coherence_time"];
      // Zero means the same as not given: None and 0.0 take the configured default, while 5.0 is
      // passed on unchanged.
      if (coherence.is_none() || kv::as_f64(coherence) == 0.0) coherence = config.attr("default_coherence_time");
      py::list names = context_names(contexts);
      // The vector list is sized from the names, so the two always match in length: two contexts
      // give two names and the same vector twice.
      co_await kv::call_method(py::getattr(self, s_state_manager), s_create_superposition, kw_state, id,
                               repeated(vector, py::len(names)), names, coherence);
    }
    // The guard spares the clock read and the formatting when debug logging is off.
    if (logger.debugging()) logger.debug(kv::sformat(kInserted, id, elapsed_ms(start)));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    count_failure(self);
    logger.error(kv::sformat(kInsertFailed, id, kv::error_text(e)));
    throw;
  }
  co_return py::none();
}

// One upsert of every record, built first; the states after it, one after another.
kv::Coro database_insert_batch(kv::Call c) {
  py::object self = c.self();
  {
    py::object config = config_of(self);
    // an item without an id or a vector fails where the records are built, as before
    size_t position = 0;
    // This pass only checks. It finishes over the whole batch before anything is initialised or
    // sent, so one refused vector keeps every item out of the index.
    for (py::handle item : kv::each(c["vectors"])) {
      // Advanced before the skips below, so the number in the message is the item's true place: if
      // item 0 is skipped and item 1 is refused, the message names vectors[1].
      const size_t at = position++;
      if (!py::isinstance<py::dict>(item)) continue;
      py::object id = kv::get_or(item, s_id), vector = kv::get_or(item, s_vector);
      // Tests for absent keys, not for false values: an id of 0 is present and its vector is still
      // checked.
      if (!id || !vector) continue;
      refuse_wrong_dimension(config, id, vector);
      refuse_non_finite_vector(vector, "vectors[" + std::to_string(at) + "]['vector']");
    }
  }
  if (!is_initialized(self)) co_await kv::call_method(self, s_initialize);
  const double start = kv::host_time();
  py::list items = c["vectors"];
  try {
    py::object index = kv::call_method(py::getattr(self, s_pool), s_get_client);
    py::object config = config_of(self);
    py::list records;
    // Holds its own references, so the ids, vectors and contexts stay alive while the loop below
    // is suspended.
    std::vector<std::tuple<py::object, py::object, py::object>> pending;  // id, vector, contexts
    // The length is read afresh each time round, because converting a vector can run Python code
    // that alters the list.
    for (size_t i = 0; i < py::len(items); ++i) {
      py::object item = items[i];
      // A missing key raises here, before the upsert, so nothing of the batch is stored; the
      // failure is counted and logged once.
      py::object id = item[s_id], vector = item[s_vector];
      py::object metadata = kv::get_or(item, s_metadata), contexts = kv::get_or(item, s_contexts);
      records.append(vector_record(id, vector, metadata ? metadata : py::dict()));
      // Only items that need a state are remembered, and the switch is consulted for each of them.
      // With contexts on 2 of 5 items, 5 records are upserted and 2 states created.
      if (contexts && kv::is_true(contexts) && kv::is_true(config.attr("enable_superposition")))
        pending.emplace_back(id, vector, contexts);
    }
    // One failure here stops the batch before any state exists. A failure in the loop below leaves
    // the upsert and the states already created in effect.
    kv::call_method(index, s_upsert, kw_vectors, records);
    py::object manager = py::getattr(self, s_state_manager);
    for (auto& [id, vector, contexts] : pending) {
      py::list names = context_names(contexts);
      // No coherence time is passed, and an item has no key for one; only the single insert reads
      // that setting.
      co_await kv::call_method(manager, s_create_superposition, kw_state_default, id, repeated(vector, py::len(names)),
                               names);
    }
    logger.info(kv::sformat(kBatchInserted, py::len(items), elapsed_ms(start)));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    count_failure(self);
    logger.error(kv::sformat(kBatchFailed, kv::error_text(e)));
    throw;
  }
  co_return py::none();
}

// ---------------------------------------------------------------- reports and controls

constexpr const char* kSwitched = "Switched to backend: {}";

py::object get_metrics(kv::Call& c) {
  py::object self = c.self();
  // Asked for before the record is touched, so an error here leaves the metrics as they were.
  py::object active = kv::call_method(py::getattr(self, s_state_manager), s_active_count);
  py::object metrics = py::getattr(self, s_metrics);
  metrics.attr("active_quantum_states") = active;
  // This is the database's own record, not a snapshot: later counts show up in an object the
  // caller already holds.
  return metrics;
}

py::object get_stats(kv::Call& c) {
  py::object self = c.self();
  py::object metrics = py::getattr(self, s_metrics), config = config_of(self);
  py::object total = metrics.attr("total_queries");
  // Keeps the division defined before the first query: 0 hits over 0 queries gives 0 / 1 = 0.0,
  // and 2 hits over 8 queries gives 0.25.
  py::object divisor = kv::compare(total, py::int_(1), Py_GT) ? total : py::object(py::int_(1));
  py::dict figures;
  figures["total_queries"] = total;
  figures["quantum_queries"] = metrics.attr("quantum_queries");
  figures["cache_hit_rate"] = py::float_(kv::as_f64(py::object(metrics.attr("cache_hits")) / divisor));
  figures["avg_latency_ms"] = metrics.attr("avg_latency_ms");
  figures["error_count"] = metrics.attr("error_count");
  py::dict switches;
  switches["quantum_enabled"] = config.attr("enable_quantum");
  switches["superposition_enabled"] = config.attr("enable_superposition");
  switches["tunneling_enabled"] = config.attr("enable_tunneling");
  py::dict stats;
  // A fixed string, not a count, so a reader of the statistics must not do arithmetic on it.
  stats["total_vectors"] = py::str("N/A");
  // Taken directly from the state manager; unlike get_metrics, this does not write the count back
  // to the metrics record.
  stats["quantum_states"] = kv::call_method(py::getattr(self, s_state_manager), s_active_count);
  stats["metrics"] = figures;
  stats["config"] = switches;
  return stats;
}

// Works before initialize, since the registry is made in the constructor and the started flag is
// not consulted.
py::object create_group(kv::Call& c) {
  return kv::call(py::getattr(c.self(), s_lomarith).attr("create_entangled_group"), kw_group, c["group_id"],
                  c["entity_ids"], c["correlation_strength"]);
}

void switch_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["backend_name"];
  // The default must change before the pool is asked for a backend, so that the engine is built
  // from what the pool returns after the switch.
  py::getattr(self, s_backend_manager).attr("set_default_backend")(name);
  py::object backend = kv::call_method(py::getattr(self, s_pool), s_get_backend);
  // When the pool returns nothing usable, the previous engine stays, although the manager's
  // default has already changed.
  if (kv::is_true(backend)) py::setattr(self, s_sorrimax, kv::call(bound.tunneling_engine, backend));
  logger.info(kv::sformat(kSwitched, py::str(name)));
}

// connect is a plain method among coroutines because `async with` needs the context manager
// itself, not an awaitable that would produce one.
void add_lifecycle(kv::ClassDef& cls) {
  cls.def("__init__(self, config, backend_manager=None)", database_init)
      .def_async("initialize(self)", database_initialize,
                 "Start the connection pool, then the state manager, and build the tunnelling engine on the "
                 "default backend. Nothing happens once started.")
      .def_async("close(self)", database_close,
                 "Stop the state manager, then close the pool; a failure is logged, not raised.")
      .def("connect(self)", [](kv::Call& c) -> py::object { return connection_class(c.self()); },
           "An async context manager: initialises the database on entry (the value bound is the database) and "
           "closes it on exit.")
      .def_async("insert(self, id: str, vector: np.ndarray, contexts: list | None = None, "
                 "coherence_time: float | None = None, metadata: dict | None = None)",
                 database_insert,
                 "Upsert one vector and, with contexts, create its superposition state over their names. A vector "
                 "of another dimension, or holding NaN or an infinity, is a ValueError before anything runs.")
      .def_async("insert_batch(self, vectors: list)", database_insert_batch,
                 "Upsert every item ({\"id\", \"vector\", \"metadata\"?, \"contexts\"?}) in one call, then create "
                 "the states of the items with contexts.");
}

// None of these operations initialises the database or checks that it has been started.
void add_reports(kv::ClassDef& cls) {
  cls.def("get_metrics(self)", get_metrics, "The live Metrics record, its active state count refreshed.")
      .def("get_stats(self)", get_stats, "Counters and switches as a fresh dictionary.")
      .def("create_entangled_group(self, group_id: str, entity_ids: list, correlation_strength: float = 0.85)",
           create_group, "Create a group in the entanglement registry.")
      .def("list_backends(self)",
           [](kv::Call& c) -> py::object { return py::getattr(c.self(), s_backend_manager).attr("list_backends")(); },
           "The backend manager's list of registered backends.")
      .def("switch_backend(self, backend_name: str)", switch_backend,
           "Make the named backend the default and rebuild the tunnelling engine on it.");
}

}  // namespace

void define_QuantumDatabase(kv::Module& mod) {
  kv::ClassDef cls = mod.class_("QuantumDatabase");
  cls.doc("Production-ready quantum database with hardware abstraction");
  // The three helpers add their methods to the same definition, so they must all run before
  // build().
  add_lifecycle(cls);
  add_query(cls);
  add_reports(cls);
  cls.build();
  define_connection(mod);
}

}  // namespace korvid::core::morbeline
