// korvid.ml.nimbrow: the in-memory circuit and result cache (compiled circuits in recency order,
// execution results with a time-to-live, optimized circuits; one set of counters), and its variant
// whose limits follow its own hit rate.
//
// The three tables and the counters are plain instance attributes that callers read and assign, so
// every operation reads them afresh; what runs natively is the key: its text is built in C++ and
// digested with SHA-256 without a round trip through the host.
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "kv/kv.h"
#include "kv/digest.h"

// Load-time imports: korvid.backends.brisgane (QuantumCircuit, ExecutionResult, GateType).

namespace {

kv::Logger logger;
kv::Kept ordered_dict;   // collections.OrderedDict
kv::Kept gate_type_cls;  // brisgane.GateType
kv::Kept circuit_cache;  // QuantumCircuitCache
kv::Kept adaptive_cache; // AdaptiveCircuitCache

constexpr size_t kKeyChars = 16;  // 64 bits of the digest

// Attribute names read on every lookup, made once.
kv::Name s_compiled{"_compiled_cache"}, s_compiled_max{"_compiled_lru_max"}, s_results{"_tessomir"},
    s_result_max{"_result_max"}, s_result_ttl{"result_ttl"}, s_optimized{"_optimized_cache"}, s_hits{"hits"},
    s_misses{"misses"}, s_evictions{"evictions"}, s_n_qubits{"n_qubits"}, s_gates{"gates"},
    s_gate_type{"gate_type"}, s_qubits{"qubits"}, s_value{"value"}, s_move_to_end{"move_to_end"},
    s_popitem{"popitem"};
// Passed as false to popitem, which then takes the entry at the least recently used end instead of
// the newest.
kv::Keywords kw_last{"last"};

// self.<counter> += 1
void bump(py::handle self, py::handle counter) {
  // Reads and writes through the attribute, so a counter that a caller has assigned continues from
  // the assigned value.
  py::setattr(self, counter, (py::getattr(self, counter) + py::int_(1)));
}

// ---------------------------------------------------------------- key texts

// The gate kinds' value texts, looked up by member: members of the interface's GateType are made
// once with their values, and reading `.value` through the enum costs more than the rest of a gate.
std::vector<std::pair<PyObject*, std::string>> gate_values;

// Needs gate_type_cls to be set, and is meant to run once, since each run appends to the table.
// The stored pointers hold no reference of their own; the members stay alive through the kept enum
// class.
void load_gate_values() {
  for (py::handle member : gate_type_cls) gate_values.emplace_back(member.ptr(), kv::str(member.attr(s_value)));
}

void append_utf8(std::string& out, py::handle text) {
  Py_ssize_t size = 0;
  // The buffer belongs to the string object and must not be freed. The call fails on text that has
  // no UTF-8 form, such as a lone surrogate, and that error is passed on to the caller.
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  out.append(data, static_cast<size_t>(size));
}

// str(value): integers written natively, the rest by the host.
void append_str(std::string& out, py::handle value) {
  PyObject* o = value.ptr();
  if (std::optional<long long> v = kv::exact_i64(value)) {
    // The longest long long, -9223372036854775808, takes 20 characters, so the buffer has room for
    // every value and the conversion cannot run out of space.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *v).ptr);
    return;
  }
  if (PyUnicode_CheckExact(o)) return append_utf8(out, value);
  append_utf8(out, kv::steal(PyObject_Str(o)));  // str() proper: py::str would keep a str subclass as it is
}

void append_gate_kind(std::string& out, py::handle gate_type) {
  // Members are matched by identity, which is enough because an enum has one object per member. A
  // gate type of another class, or one not found in the table, falls through to reading its value
  // attribute.
  if (Py_TYPE(gate_type.ptr()) == reinterpret_cast<PyTypeObject*>(gate_type_cls.ptr())) {
    for (const auto& [member, text] : gate_values)
      if (member == gate_type.ptr()) return void(out += text);
  }
  append_str(out, py::getattr(gate_type, s_value));
}

// fn(item) over a sequence: a list is read in place (the key's hot loop: a gate list and its qubit
// lists), anything else through the host's iteration.
template <class F>
void for_each(py::handle seq, F fn) {
  // Exact lists only: a subclass may define its own iteration, which reading by index would
  // bypass.
  if (PyList_CheckExact(seq.ptr())) {
    // by index and bounds on every step, so a list changed meanwhile is read within its size
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) fn(kv::borrow(PyList_GET_ITEM(seq.ptr(), i)));
    return;
  }
  for (py::handle item : seq) fn(item);
}

// "{n_qubits}_{len(gates)}_" + "_".join(f"{kind}_{','.join(qubits)}") + "_" + backend
std::string circuit_text(py::handle circuit, std::string_view backend) {
  // Two qubits with h on 0 and cx on 0 and 1, for backend sim, give 2_2_h_0_cx_0,1_sim. Without
  // gates the text is 2_0__sim. Any change to this format changes every key, so entries stored
  // under the old one would no longer be found.
  std::string text;
  append_str(text, py::getattr(circuit, s_n_qubits));
  py::object gates = py::getattr(circuit, s_gates);
  text += '_';
  append_str(text, py::int_(py::len(gates)));
  text += '_';
  bool first_gate = true;
  for_each(gates, [&](py::handle gate) {
    if (!first_gate) text += '_';
    first_gate = false;
    append_gate_kind(text, py::getattr(gate, s_gate_type));
    text += '_';
    bool first_qubit = true;
    for_each(py::getattr(gate, s_qubits), [&](py::handle q) {
      if (!first_qubit) text += ',';
      first_qubit = false;
      append_str(text, q);
    });
  });
  // Written even when the backend is empty, so such a text ends in an underscore.
  text += '_';
  text += backend;
  return text;
}

// Storing and looking up must pass the same backend text, since it is part of what is digested.
// The optimized table and the result keys pass an empty one on both sides.
std::string circuit_key(py::handle circuit, std::string_view backend) {
  return kv::sha256_hex(circuit_text(circuit, backend), kKeyChars);
}

// format(x, ".4f"). Floats and ints are written natively; everything else goes through the host.
void append_fixed4(std::string& out, py::handle value) {
  PyObject* o = value.ptr();
  // The native path must produce the same characters as the host's .4f, or equal parameters would
  // get different keys depending on their type.
  if (std::optional<double> x = kv::exact_f64(value)) return kv::append_fixed(out, *x, 4);
  // An integer 3 becomes 3.0000, the same text as the float 3.0, so both find the same result.
  if (PyLong_CheckExact(o)) {
    // the host formats an integer as the float it converts to (OverflowError when too large)
    return kv::append_fixed(out, kv::as_f64(value), 4);
  }
  static const kv::Name spec{".4f"};
  // strict UTF-8, as the rest of the key: kv::format would pass a lone surrogate
  append_utf8(out, kv::steal(PyObject_Format(o, spec.ptr())));
}

// "_".join(f"{p:.4f}" for p in parameters); a one-dimensional float64 array is read in place.
void append_parameters(std::string& out, py::handle parameters) {
  // Both loops must write identical text, so that a float64 array and a list of the same numbers
  // share a key: 0.5 and -1.25 give 0.5000_-1.2500 either way. Values that round alike, such as
  // 0.12341 and 0.12344, share one too.
  if (auto v = kv::Float64View::of(parameters)) {
    for (Py_ssize_t i = 0; i < v->size(); ++i) {
      if (i) out += '_';
      kv::append_fixed(out, (*v)[i], 4);
    }
    return;
  }
  bool first = true;
  for (py::handle p : parameters) {
    if (!first) out += '_';
    first = false;
    append_fixed4(out, p);
  }
}

// "{circuit key}_{parameters}_{shots}"
std::string result_key(py::handle circuit, py::handle parameters, py::handle shots) {
  // The circuit enters as its 16-character key rather than its full text, and the whole is
  // digested again. The text has the form key_0.5000_-1.2500_1024 for two parameters and 1024
  // shots.
  std::string text = circuit_key(circuit, {});
  text += '_';
  append_parameters(text, parameters);
  text += '_';
  append_str(text, shots);
  return kv::sha256_hex(text, kKeyChars);
}

// The view points into the argument's own UTF-8 buffer, so it must not outlive the call. An
// argument that is not a string raises the host's TypeError.
std::string_view text_arg(const kv::Call& c, const char* name) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(c[name].ptr(), &size);
  if (!data) throw py::error_already_set();
  return {data, static_cast<size_t>(size)};
}

// ---------------------------------------------------------------- QuantumCircuitCache

constexpr const char* kEmptyTable = "dictionary is empty";

// A debug line of `tmpl` filled with the key, formatted only when debugging.
void debug(std::string_view tmpl, py::handle key) {
  if (logger.debugging()) logger.debug(kv::sformat(tmpl, key));
}

void cache_init(kv::Call& c) {
  py::object self = c.self();
  // Has to be an ordered dictionary: get_compiled relies on move_to_end and cache_compiled on
  // popitem from the old end, which a plain dict lacks.
  py::setattr(self, s_compiled, ordered_dict());
  py::setattr(self, s_compiled_max, c["max_compiled_circuits"]);
  // Maps a key to a pair of result and storage time; stored_time reads the second item and
  // get_result returns the first.
  py::setattr(self, s_results, py::dict());
  py::setattr(self, s_result_max, c["max_results"]);
  py::setattr(self, s_result_ttl, c["result_ttl"]);
  py::setattr(self, s_optimized, py::dict());
  py::setattr(self, s_hits, py::int_(0));
  py::setattr(self, s_misses, py::int_(0));
  py::setattr(self, s_evictions, py::int_(0));
}

// len(table) >= limit, compared by the host (the limit is whatever the caller assigned)
bool full(py::handle table, py::handle limit) { return kv::compare(py::int_(py::len(table)), limit, Py_GE); }

// A hit has a side effect: it changes the entry's place in the eviction order as well as the
// counter.
py::object get_compiled(kv::Call& c) {
  py::object self = c.self();
  py::str key = kv::text(circuit_key(c["circuit"], text_arg(c, "backend_name")));
  py::object table = py::getattr(self, s_compiled);
  if (!kv::contains(table, key)) {
    bump(self, s_misses);
    return py::none();
  }
  bump(self, s_hits);
  // Marks the entry as the most recently used. With a limit of 3, storing A, B and C, reading A
  // and then storing D evicts B; without this line it would evict A.
  kv::call_method(table, s_move_to_end, key);
  return table[key];
}

void cache_compiled(kv::Call& c) {
  py::object self = c.self();
  py::str key = kv::text(circuit_key(c["circuit"], text_arg(c, "backend_name")));
  py::object table = py::getattr(self, s_compiled);
  // Room is made before the insertion, so a table that starts within its limit does not exceed it.
  if (full(table, py::getattr(self, s_compiled_max))) {
    // the host's own popitem: an empty table (a limit of 0 or less) raises its KeyError
    py::object evicted = kv::call_method(table, s_popitem, kw_last, false);
    // Counted after popitem has returned, so an attempt that raises is not recorded as an
    // eviction.
    bump(self, s_evictions);
    // popitem returns a pair of key and value; the key alone is logged.
    debug("Evicted compiled circuit: {}", evicted[py::int_(0)]);
  }
  table[key] = c["compiled_circuit"];
  debug("Cached compiled circuit: {}", key);
}

// Reads the time from a pair of result and time, as cache_result builds it.
double stored_time(py::handle entry) { return kv::as_f64(py::reinterpret_borrow<py::object>(entry)[py::int_(1)]); }

double seconds(py::handle self, py::handle name) { return kv::as_f64(py::getattr(self, name)); }

// Has three outcomes: absent counts a miss, young enough counts a hit, and expired removes the
// entry and counts a miss. Reading does not renew the stored time, so a result expires on schedule
// however often it is used.
py::object get_result(kv::Call& c) {
  py::object self = c.self();
  py::str key = kv::text(result_key(c["circuit"], c["parameters"], c["shots"]));
  py::object table = py::getattr(self, s_results);
  py::object entry = kv::get_or(table, key);
  if (!entry) {
    bump(self, s_misses);
    return py::none();
  }
  double age = kv::host_time() - stored_time(entry);
  // Strictly younger: with a lifetime of 300 seconds, an age of 299.9 is a hit and 300 is expired.
  // cleanup_expired uses the exact opposite test, so the two agree on every entry.
  if (age < seconds(self, s_result_ttl)) {
    bump(self, s_hits);
    debug("Cache hit for result: {}", key);
    return entry[py::int_(0)];
  }
  // Expiry is not counted as an eviction; that counter covers removals made to free room.
  kv::del_item(table, key);
  debug("Result expired: {}", key);
  bump(self, s_misses);
  return py::none();
}

// The key with the smallest stored time, the first one met on equal times.
py::object oldest_result(py::handle table) {
  // A full scan is needed because dictionary order is not age order: storing again under a present
  // key renews its time but keeps its place.
  py::object oldest;
  double oldest_time = 0;
  for (auto [key, entry] : kv::items(table)) {
    double t = stored_time(entry);
    // The first entry is taken unconditionally, so the initial 0 in oldest_time is never compared.
    // The strict comparison keeps the earlier entry on a tie.
    if (!oldest || t < oldest_time) {
      oldest = py::reinterpret_borrow<py::object>(key);
      oldest_time = t;
    }
  }
  // Reached when the limit is 0 or less and nothing is stored; the caller then gets a KeyError, as
  // cache_compiled does in the same case.
  if (!oldest) kv::key_error(py::str(kEmptyTable));
  return oldest;
}

void cache_result(kv::Call& c) {
  py::object self = c.self();
  py::str key = kv::text(result_key(c["circuit"], c["parameters"], c["shots"]));
  py::object table = py::getattr(self, s_results);
  if (full(table, py::getattr(self, s_result_max))) {
    py::object evicted = oldest_result(table);
    // Deleted after the scan has finished, since removing a key while iterating over a dictionary
    // would break the iteration.
    kv::del_item(table, evicted);
    bump(self, s_evictions);
    debug("Evicted result: {}", evicted);
  }
  // The lifetime counts from this moment, not from when the circuit was executed.
  py::object entry = py::make_tuple(c["result"], py::float_(kv::host_time()));
  table[key] = entry;
  debug("Cached result: {}", key);
}

// Optimized circuits have neither a lifetime nor a recency order, so a lookup changes nothing but
// the shared hit and miss counters.
py::object get_optimized(kv::Call& c) {
  py::object self = c.self();
  py::str key = kv::text(circuit_key(c["circuit"], {}));
  py::object found = kv::get_or(py::getattr(self, s_optimized), key);
  bump(self, found ? s_hits : s_misses);
  return found ? found : py::none();
}

void cache_optimized(kv::Call& c) {
  // Keyed by the original circuit, because that is what a later get_optimized call has in hand.
  py::str key = kv::text(circuit_key(c["original"], {}));
  py::object table = py::getattr(c.self(), s_optimized);
  table[key] = c["optimized"];
  debug("Cached optimized circuit: {}", key);
}

// entries / limit * 100, by the host: a limit of 0 raises its ZeroDivisionError
py::object usage_pct(py::handle table, py::handle limit) {
  // 450 entries under a limit of 500 give 0.9 * 100 = 90.0.
  py::object share = py::int_(py::len(table)) / limit;
  return share * py::int_(100);
}

// The counters are shared by the three tables, so the hit rate is a blend of them all.
// adapt_cache_sizes reads hit_rate, compiled_usage_pct and result_usage_pct from this dictionary
// by name.
py::object get_stats(kv::Call& c) {
  py::object self = c.self();
  py::object hits = py::getattr(self, s_hits), misses = py::getattr(self, s_misses);
  py::object total = hits + misses;
  py::object compiled = py::getattr(self, s_compiled), results = py::getattr(self, s_results);
  py::dict stats;
  stats["hits"] = hits;
  stats["misses"] = misses;
  stats["evictions"] = py::getattr(self, s_evictions);
  // Before the first lookup the total is 0 and the rate is reported as 0 instead of dividing.
  // Three hits and one miss give 0.75.
  stats["hit_rate"] = kv::compare(total, py::int_(0), Py_GT) ? py::object(hits / total) : py::object(py::int_(0));
  stats["compiled_circuits"] = py::int_(py::len(compiled));
  stats["cached_results"] = py::int_(py::len(results));
  stats["optimized_circuits"] = py::int_(py::len(py::getattr(self, s_optimized)));
  stats["compiled_usage_pct"] = usage_pct(compiled, py::getattr(self, s_compiled_max));
  stats["result_usage_pct"] = usage_pct(results, py::getattr(self, s_result_max));
  return stats;
}

// The rows must stay in the same order as the tables array in clear, because one index walks both.
constexpr std::pair<const char*, const char*> kLevels[] = {
    {"compiled", "Cleared compiled circuit cache"},
    {"results", "Cleared execution result cache"},
    {"optimized", "Cleared optimized circuit cache"}};

void clear(kv::Call& c) {
  py::object self = c.self();
  py::object level = c["level"];
  const kv::Name* tables[] = {&s_compiled, &s_results, &s_optimized};
  for (size_t i = 0; i < 3; ++i) {
    // With no level given, every row passes. A name that matches no row changes nothing and logs
    // nothing.
    if (!level.is_none() && kv::str(level) != kLevels[i].first) continue;
    py::getattr(self, *tables[i]).attr("clear")();
    logger.info(kLevels[i].second);
  }
  // The counters cover all tables together, so clearing a single level leaves them as they are.
  if (level.is_none())
    for (const kv::Name* counter : {&s_hits, &s_misses, &s_evictions}) py::setattr(self, *counter, py::int_(0));
}

constexpr const char* kCleanedUp = "Cleaned up {} expired results";

void cleanup_expired(kv::Call& c) {
  py::object self = c.self();
  // One reading of the clock judges every entry, so the outcome does not depend on how long the
  // scan takes.
  double now = kv::host_time();
  py::object table = py::getattr(self, s_results);
  double ttl = seconds(self, s_result_ttl);
  // Expired keys are collected first and deleted in a second loop, because a dictionary must not
  // change size while it is iterated. No counter is touched.
  py::list expired;
  for (auto [key, entry] : kv::items(table))
    if (now - stored_time(entry) >= ttl) expired.append(key);
  for (py::handle key : kv::each(expired))
    kv::del_item(table, key);
  if (py::len(expired)) logger.info(kv::sformat(kCleanedUp, py::len(expired)));
}

void prewarm(kv::Call& c) {
  std::string_view backend = text_arg(c, "backend_name");
  // The key is computed before debug checks the log level, so a circuit that cannot be keyed
  // raises even when debugging is off.
  for (py::handle circuit : c["circuits"]) debug("Prewarmed circuit: {}", kv::text(circuit_key(circuit, backend)));
}

void define_QuantumCircuitCache(kv::Module& mod) {
  // Kept because AdaptiveCircuitCache names this class as its base.
  circuit_cache =
      mod.class_("QuantumCircuitCache")
          .doc("Three-level cache for circuits and results, keyed by SHA-256 digests of the circuit's structure:\n"
               "compiled circuits per backend (least recently used evicted), execution results per parameters\n"
               "and shots (expiring after result_ttl seconds, oldest evicted) and optimized circuits "
               "(unbounded).\n\n"
               "Circuit keys ignore rotation angles, gate labels and circuit metadata; result keys round\n"
               "parameters to four decimals (so -0.0000 and 0.0000 differ). Storing a compiled circuit under\n"
               "a key already present keeps its place in the recency order, and still evicts when full.")
          .def("__init__(self, max_compiled_circuits: int = 1000, max_results: int = 5000, "
               "result_ttl: float = 300.0)",
               cache_init)
          .def("get_compiled_circuit(self, circuit: QuantumCircuit, backend_name: str)", get_compiled,
               "The compiled circuit stored for this circuit and backend, or None.")
          .def("cache_compiled_circuit(self, circuit: QuantumCircuit, backend_name: str, compiled_circuit)",
               cache_compiled, "Store a compiled circuit, evicting the least recently used one when full.")
          .def("get_execution_result(self, circuit: QuantumCircuit, parameters, shots: int)", get_result,
               "The stored result if younger than result_ttl, else None (an expired entry is removed).")
          .def("cache_execution_result(self, circuit: QuantumCircuit, parameters, shots: int, "
               "result: ExecutionResult)",
               cache_result, "Store a result with the current time, evicting the oldest one when full.")
          .def("get_optimized_circuit(self, circuit: QuantumCircuit)", get_optimized,
               "The optimized circuit stored for this circuit, or None.")
          .def("cache_optimized_circuit(self, original: QuantumCircuit, optimized: QuantumCircuit)",
               cache_optimized, "Store the optimized form of a circuit.")
          .def("_circuit_hash(self, circuit: QuantumCircuit, backend_name: str = '')",
               [](kv::Call& c) -> py::object { return kv::text(circuit_key(c["circuit"], text_arg(c, "backend_name"))); },
               "16 hexadecimal characters of the SHA-256 of the circuit's qubit count, gate kinds and qubits.")
          .def("_result_hash(self, circuit: QuantumCircuit, parameters, shots: int)",
               [](kv::Call& c) -> py::object { return kv::text(result_key(c["circuit"], c["parameters"], c["shots"])); },
               "16 hexadecimal characters of the SHA-256 of the circuit key, parameters (.4f) and shots.")
          .def("get_stats(self)", get_stats, "Counters, hit rate, entries per level and usage of the limits.")
          .def("clear(self, level: Optional[str] = None)", clear,
               "Empty one level ('compiled', 'results' or 'optimized'), or all of them and the counters.")
          .def("cleanup_expired(self)", cleanup_expired, "Remove every result at least result_ttl seconds old.")
          .def("prewarm(self, circuits: List[QuantumCircuit], backend_name: str = '')", prewarm,
               "Compute and log each circuit's key; nothing is stored.")
          .build();
}

// ---------------------------------------------------------------- AdaptiveCircuitCache

constexpr double kAdaptationInterval = 60.0;
constexpr const char* kGrowCompiled = "Increasing compiled cache size to {}";
constexpr const char* kGrowResults = "Increasing result cache size to {}";
constexpr const char* kShrunk = "Decreased cache sizes due to low hit rate";

// super is given the class explicitly, as a native function has no implicit one. adaptive_cache is
// filled when the class is built, which is before an instance can exist.
void adaptive_init(kv::Call& c) {
  py::object self = c.self();
  py::object base_init = kv::import("builtins").attr("super")(adaptive_cache, self).attr("__init__");
  // result_ttl is not passed, so the base class default of 300 seconds applies.
  base_init(py::arg("max_compiled_circuits") = c["initial_compiled_size"],
            py::arg("max_results") = c["initial_result_size"]);
  self.attr("max_memory_mb") = c["max_memory_mb"];
  // The initial sizes are kept as the floors that adapt_cache_sizes does not shrink below.
  self.attr("initial_compiled_size") = c["initial_compiled_size"];
  self.attr("initial_result_size") = c["initial_result_size"];
  self.attr("access_counts") = py::dict();
  // Starting the clock at construction puts the first adaptation at least one interval later, 60
  // seconds by default.
  self.attr("last_adaptation_time") = py::float_(kv::host_time());
  self.attr("adaptation_interval") = py::float_(kAdaptationInterval);
}

// int(limit * factor): the host's truncation of the product
py::object scaled(py::handle limit, double factor) {
  // 500 * 1.2 gives 600. Truncation shows on small limits: 7 becomes 8, and 4 stays 4 because 4.8
  // is cut.
  return kv::int_of(py::reinterpret_borrow<py::object>(limit) * py::float_(factor));
}

// usage and limit_name must refer to the same table. The test is strict: 450 of 500 is exactly 90
// and leaves the limit alone, while 460 of 500 is 92 and raises it to 600.
void grow(py::handle self, const py::dict& stats, const char* usage, py::handle limit_name, const char* message) {
  if (!kv::compare(stats[usage], py::float_(90.0), Py_GT)) return;
  py::object new_size = scaled(py::getattr(self, limit_name), 1.2);
  logger.info(kv::sformat(message, new_size));
  py::setattr(self, limit_name, new_size);
}

// Changes limits only; no entry is removed here. A call that comes before the interval has passed
// returns without touching anything, the timestamp included.
void adapt_cache_sizes(kv::Call& c) {
  py::object self = c.self();
  py::object elapsed = py::float_(kv::host_time()) - self.attr("last_adaptation_time");
  if (kv::compare(elapsed, self.attr("adaptation_interval"), Py_LT)) return;
  // one snapshot: a limit raised below does not change the usage the next test reads
  py::dict stats = self.attr("get_stats")();
  py::object hit_rate = stats["hit_rate"];
  // The two rate tests cannot both hold, so one call either grows or shrinks. Rates from 0.3 to
  // 0.8 leave the limits as they are.
  if (kv::compare(hit_rate, py::float_(0.8), Py_GT)) {
    grow(self, stats, "compiled_usage_pct", s_compiled_max, kGrowCompiled);
    grow(self, stats, "result_usage_pct", s_result_max, kGrowResults);
  }
  if (kv::compare(hit_rate, py::float_(0.3), Py_LT)) {
    // Unlike growth, shrinking ignores usage. From an initial size of 500, a limit of 1000 drops
    // to 800, while 600 would drop to 480 and is held at 500.
    py::setattr(self, s_compiled_max, kv::larger(scaled(py::getattr(self, s_compiled_max), 0.8), self.attr("initial_compiled_size")));
    py::setattr(self, s_result_max, kv::larger(scaled(py::getattr(self, s_result_max), 0.8), self.attr("initial_result_size")));
    logger.info(kShrunk);
  }
  // The interval restarts even when no limit changed, so the next look at the statistics is again
  // a full interval away.
  self.attr("last_adaptation_time") = py::float_(kv::host_time());
}

// Has to run after define_QuantumCircuitCache, which fills circuit_cache.
void define_AdaptiveCircuitCache(kv::Module& mod) {
  adaptive_cache =
      mod.class_("AdaptiveCircuitCache")
          .base(circuit_cache)
          .doc("QuantumCircuitCache whose limits follow its hit rate: adapt_cache_sizes, at most once per\n"
               "adaptation_interval seconds, raises a nearly full level's limit by a fifth when the hit rate is\n"
               "high and lowers both by a fifth (never below their initial sizes) when it is low.")
          .def("__init__(self, initial_compiled_size: int = 500, initial_result_size: int = 2500, "
               "max_memory_mb: float = 500.0)",
               adaptive_init)
          .def("adapt_cache_sizes(self)", adapt_cache_sizes, "Adapt the limits to the hit rate and usage.")
          .build();
}

}  // namespace

// The order matters: the enum must be imported before its value table is loaded, and the base
// class must be defined before the adaptive one.
KV_MODULE(mod) {
  mod.doc("Circuit and result caches: QuantumCircuitCache and AdaptiveCircuitCache.");
  py::object brisgane = kv::import("korvid.backends.brisgane");
  mod.attr("QuantumCircuit", brisgane.attr("QuantumCircuit"));
  mod.attr("ExecutionResult", brisgane.attr("ExecutionResult"));
  gate_type_cls = brisgane.attr("GateType");
  load_gate_values();
  ordered_dict = kv::import("collections").attr("OrderedDict");
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_QuantumCircuitCache(mod);
  define_AdaptiveCircuitCache(mod);
}
