// QuantumDatabase.query and its steps: the result cache (keyed by a SHA-256 digest of every
// input), the index's candidates, their refinement through the state manager or their ranking by
// the index's score, duplicate removal and the latency average. The steps are methods, called
// through the object; ranking, scoring and deduplication run natively.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "kv/digest.h"
#include "kv/records.h"
#include "korvid/core/common/vectors.h"
#include "morbeline.h"

namespace korvid::core::morbeline {
namespace {

kv::Name s_config{"config"}, s_pool{"pool"}, s_state_manager{"state_manager"}, s_metrics{"metrics"},
    s_initialized{"_initialized"}, s_cache{"_cache"}, s_initialize{"initialize"}, s_get_client{"get_pinecone_client"},
    s_query{"query"}, s_matches{"matches"}, s_id{"id"}, s_score{"score"}, s_values{"values"}, s_metadata{"metadata"},
    s_tolist{"tolist"}, s_tobytes{"tobytes"}, s_measure{"measure_with_context"}, s_cache_key{"_get_cache_key"},
    s_from_cache{"_get_from_cache"}, s_add_to_cache{"_add_to_cache"}, s_classical{"_classical_query"},
    s_refined{"_quantum_refined_query"}, s_rank{"_rank_results"}, s_post_process{"_post_process_results"},
    s_similarity{"_calculate_similarity"}, s_update_latency{"_update_latency_metrics"},
    s_total_queries{"total_queries"}, s_quantum_queries{"quantum_queries"}, s_cache_hits{"cache_hits"},
    s_cache_misses{"cache_misses"}, s_error_count{"error_count"}, s_avg_latency{"avg_latency_ms"};
kv::Keywords kw_index_query{"vector", "top_k", "include_metadata"};

kv::RecordFactory make_result;  // QueryResult, field by field
kv::Kept classical_source, quantum_source;

constexpr size_t kCacheCapacity = 1000;

// ---------------------------------------------------------------- candidates and results

// A candidate's score as a double; 0.0 when it has none.
double score_of(py::handle candidate) {
  py::object score = kv::get_or(candidate, s_score);
  return !score || score.is_none() ? 0.0 : kv::as_f64(score);
}

py::object metadata_of(py::handle candidate) {
  py::object metadata = kv::get_or(candidate, s_metadata);
  return !metadata || metadata.is_none() ? py::object(py::dict()) : metadata;
}

// numpy.array(values): an exact list of exact floats is copied natively (through the C API) into a
// float64 array, anything else goes to numpy (an absent or empty list gives an empty float64 array).
py::object array_of(py::handle candidate) {
  py::object values = kv::get_or(candidate, s_values);
  if (!values || values.is_none()) values = py::list();
  if (PyList_CheckExact(values.ptr())) {
    // the array is made first: making it may run host code (a collection), and the list is then
    // read in one pass that runs none
    py::object array = kv::empty({PyList_GET_SIZE(values.ptr())}, "float64");
    kv::ArrayView view(array, true);
    double* out = view.as<double>();
    const Py_ssize_t n = std::min(PyList_GET_SIZE(values.ptr()), view.size());
    bool floats = n == view.size();
    for (Py_ssize_t i = 0; floats && i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(values.ptr(), i);
      std::optional<double> x = kv::exact_f64(item);
      floats = x.has_value();
      if (floats) out[i] = *x;
    }
    if (floats) return array;
  }
  return kv::numpy().attr("array")(values);
}

py::object result(py::handle id, py::handle vector, double score, py::handle metadata, bool quantum) {
  return make_result({id, vector, py::float_(score), metadata, py::bool_(quantum), py::float_(0.0),
                      quantum ? quantum_source : classical_source});
}

// How many of n entries [:top_k] keeps.
size_t kept(size_t n, long long top_k) {
  long long count =
      top_k >= 0 ? std::min<long long>(top_k, n) : std::max<long long>(0, static_cast<long long>(n) + top_k);
  return static_cast<size_t>(count);
}

// ---------------------------------------------------------------- query

constexpr const char* kQueryFailed = "Query failed: {}";

// top_k is a whole number and not a truth value; enable_tunneling a truth value or None.
py::object checked_top_k(py::handle value) {
  if (py::isinstance<py::bool_>(value)) kv::raise_argument_type("top_k", "int", value);
  return kv::to_int(value, "top_k");
}

void check_flag(py::handle value) {
  if (!value.is_none() && !py::isinstance<py::bool_>(value)) kv::raise_argument_type("enable_tunneling", "bool", value);
}

bool refines(py::handle self, py::handle context) {
  return !context.is_none() && py::len(context) > 0 &&
         kv::is_true(py::getattr(self, s_config).attr("enable_superposition"));
}

kv::Coro database_query(kv::Call c) {
  py::object self = c.self();
  py::object vector = c["vector"], context = c["context"], mode = c["mode"];
  check_flag(c["enable_tunneling"]);
  py::object top_k = checked_top_k(c["top_k"]);
  refuse_non_finite_vector(vector, "vector");
  if (!kv::is_true(py::getattr(self, s_initialized))) co_await kv::call_method(self, s_initialize);
  const double start = kv::host_time();
  py::object metrics = py::getattr(self, s_metrics);
  try {
    count(metrics, s_total_queries);
    py::object raw = kv::call_method(kv::asarray(vector), s_tobytes);
    py::object key = kv::call_method(self, s_cache_key, raw, context, mode, top_k);
    py::object cached = kv::call_method(self, s_from_cache, key);
    if (!cached.is_none() && kv::is_true(cached)) {
      count(metrics, s_cache_hits);
      co_return cached;
    }
    count(metrics, s_cache_misses);
    py::object candidates = co_await kv::call_method(self, s_classical, vector, top_k * py::int_(2));
    py::object results;
    if (refines(self, context)) {
      count(metrics, s_quantum_queries);
      results = co_await kv::call_method(self, s_refined, vector, candidates, context, mode, top_k);
    } else {
      results = kv::call_method(self, s_rank, candidates, vector, top_k);
    }
    results = kv::call_method(self, s_post_process, results, vector);
    kv::call_method(self, s_add_to_cache, key, results);
    kv::call_method(self, s_update_latency, py::float_((kv::host_time() - start) * 1000.0));
    co_return results;
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    count(metrics, s_error_count);
    logger.error(kv::sformat(kQueryFailed, kv::text(kv::error_text(e))));
    throw;
  }
}

// The index's candidates for the vector (sent as a plain list), as it returns them.
kv::Coro classical_query(kv::Call c) {
  py::object self = c.self();
  py::object index = kv::call_method(py::getattr(self, s_pool), s_get_client);
  py::object values = kv::call_method(kv::asarray(c["vector"]), s_tolist);
  py::object response = kv::call_method(index, s_query, kw_index_query, values, c["top_k"], true);
  py::object matches = response.is_none() ? py::object() : kv::get_or(response, s_matches);
  co_return matches && !matches.is_none() ? matches : py::list();
}

// The first top_k candidates in the index's order: a measured vector, when the state manager has
// one in this context, with its similarity to the query; otherwise the candidate as it came.
kv::Coro refined_query(kv::Call c) {
  py::object self = c.self();
  py::object query_vector = c["query_vector"], context = c["context"];
  py::tuple candidates(c["candidates"]);
  py::object manager = py::getattr(self, s_state_manager);
  const size_t first = kept(py::len(candidates), c.i64("top_k"));
  py::list results;
  for (size_t i = 0; i < first; ++i) {
    py::object candidate = candidates[i];
    py::object id = candidate[s_id];
    py::object measured = co_await kv::call_method(manager, s_measure, id, context);
    if (!measured.is_none()) {
      double similarity = kv::as_f64(kv::call_method(self, s_similarity, query_vector, measured));
      results.append(result(id, measured, similarity, metadata_of(candidate), true));
    } else {
      results.append(result(id, array_of(candidate), score_of(candidate), metadata_of(candidate), false));
    }
  }
  co_return results;
}

// Every candidate by the index's score, highest first and equal scores in the index's order; the
// first top_k become results. Scores with not-a-number are ordered by the host's own sort.
py::object rank_results(kv::Call& c) {
  py::tuple candidates(c["candidates"]);
  const size_t n = py::len(candidates);
  std::vector<py::object> ids(n);
  std::vector<double> scores(n);
  for (size_t i = 0; i < n; ++i) {
    py::object candidate = candidates[i];
    ids[i] = candidate[s_id];
    scores[i] = score_of(candidate);
  }
  const size_t count = kept(n, c.i64("top_k"));
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (std::none_of(scores.begin(), scores.end(), [](double s) { return std::isnan(s); })) {
    std::partial_sort(order.begin(), order.begin() + count, order.end(), [&](size_t a, size_t b) {
      return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
    });
  } else {
    py::list keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = py::float_(scores[i]);
    py::object builtins = kv::import("builtins");
    py::object sorted = builtins.attr("sorted")(builtins.attr("range")(n), py::arg("key") = keys.attr("__getitem__"),
                                                py::arg("reverse") = true);
    size_t i = 0;
    for (py::handle position : sorted) order[i++] = static_cast<size_t>(kv::as_i64(position));
  }
  py::list results(count);
  for (size_t r = 0; r < count; ++r) {
    py::object candidate = candidates[order[r]];
    results[r] = result(ids[order[r]], array_of(candidate), scores[order[r]], metadata_of(candidate), false);
  }
  return results;
}

// The results in order, each id kept once: its first result.
py::object post_process(kv::Call& c) {
  py::tuple results(c["results"]);
  py::set seen;
  py::list kept_results;
  for (py::handle r : results) {
    py::object id = r.attr("id");
    if (kv::contains(seen, id)) continue;
    seen.add(id);
    kept_results.append(r);
  }
  return kept_results;
}

// Cosine similarity, 0.0 when either vector has norm 0; float64 vectors natively, others with numpy.
py::object calculate_similarity(kv::Call& c) {
  py::object a = c["v1"], b = c["v2"];
  std::optional<core::DenseVector> va = core::DenseVector::of(a), vb = core::DenseVector::of(b);
  if (va && vb && va->size() == vb->size()) {
    const engine::index_t n = va->size();
    double norms = std::sqrt(shared::RealSquaredNorm(va->data(), n)) * std::sqrt(shared::RealSquaredNorm(vb->data(), n));
    return py::float_(norms > 0.0 ? shared::RealDot(va->data(), vb->data(), n) / norms : 0.0);
  }
  py::object dot = kv::numpy().attr("dot")(a, b);
  py::object norm = kv::numpy().attr("linalg").attr("norm");
  py::object norms = norm(a) * norm(b);
  if (!kv::compare(norms, py::int_(0), Py_GT)) return py::float_(0.0);
  return py::float_(kv::as_f64(dot / norms));
}

// ---------------------------------------------------------------- the result cache

// SHA-256 of the printed arguments, every input whole: bytes enter as their own bytes, anything
// else as its repr, each part tagged and prefixed by its length so no two tuples print alike.
py::object cache_key(kv::Call& c) {
  std::string printed;
  for (py::handle arg : c.args()) {
    if (PyBytes_CheckExact(arg.ptr())) {  // exact bytes only: a subclass enters as its repr
      const std::string_view data = py::reinterpret_borrow<py::bytes>(arg);
      printed += "b" + std::to_string(data.size()) + ":";
      printed.append(data);
    } else {
      std::string text = kv::repr(arg);
      printed += "r" + std::to_string(text.size()) + ":" + text;
    }
  }
  return kv::text(kv::sha256_hex(printed));
}

double cache_ttl(py::handle self) { return kv::as_f64(py::getattr(self, s_config).attr("tessomir_ttl")); }

// The cached list itself while younger than the lifetime; an expired entry is removed.
py::object from_cache(kv::Call& c) {
  py::object self = c.self();
  py::dict cache = py::getattr(self, s_cache);
  py::object key = c["key"];
  py::object entry = kv::get_or(cache, key);
  if (!entry) return py::none();
  std::vector<py::object> parts = kv::unpack(entry, 2);
  if (kv::host_time() - kv::as_f64(parts[1]) < cache_ttl(self)) return parts[0];
  cache.attr("pop")(key, py::none());
  return py::none();
}

// The key whose entry is oldest, the first of equal times in insertion order.
py::object oldest_key(const py::dict& cache) {
  py::list items(cache.attr("items")());  // a snapshot: reading a time may call into the host
  py::object oldest;
  double oldest_time = 0.0;
  for (py::handle item : kv::each(items)) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    double stored = kv::as_f64(kv::unpack(pair[1], 2)[1]);
    if (!oldest || stored < oldest_time) {
      oldest = pair[0];
      oldest_time = stored;
    }
  }
  return oldest;
}

void add_to_cache(kv::Call& c) {
  py::dict cache = py::getattr(c.self(), s_cache);
  cache[c["key"]] = py::make_tuple(c["result"], py::float_(kv::host_time()));
  if (py::len(cache) > kCacheCapacity) cache.attr("pop")(oldest_key(cache), py::none());
}

void update_latency(kv::Call& c) {
  py::object metrics = py::getattr(c.self(), s_metrics);
  double average = kv::as_f64(py::getattr(metrics, s_avg_latency));
  py::setattr(metrics, s_avg_latency, py::float_(0.9 * average + 0.1 * c.f64("duration_ms")));
}

}  // namespace

void add_query(kv::ClassDef& cls) {
  make_result = kv::RecordFactory(bound.query_result);
  classical_source = py::str("classical");
  quantum_source = py::str("quantum");
  cls.def_async("query(self, vector: np.ndarray, context: str | None = None, mode=$mode, enable_tunneling=None, "
                "top_k=10, timeout_ms: int | None = None)",
                database_query,
                "Up to top_k QueryResults for the vector: from the result cache, or from twice as many index "
                "candidates, refined through the state manager when a context is given (else ranked by the "
                "index's score), each id once. A vector holding NaN or an infinity is a ValueError before anything "
                "runs. enable_tunneling and timeout_ms have no effect.",
                {{"mode", bound.query_mode.attr("BALANCED")}})
      .def_async("_classical_query(self, vector: np.ndarray, top_k: int)", classical_query,
                 "The index's matches for the vector.")
      .def_async("_quantum_refined_query(self, query_vector: np.ndarray, candidates: List[Dict], context: str, "
                 "mode: QueryMode, top_k: int)",
                 refined_query, "The first top_k candidates, each measured in the context when it has a state.")
      .def("_rank_results(self, candidates: List[Dict], query_vector: np.ndarray, top_k: int)", rank_results,
           "The candidates as results, highest score first, the first top_k.")
      .def("_post_process_results(self, results: List[QueryResult], query_vector: np.ndarray)", post_process,
           "The results with later duplicates of an id removed.")
      .def("_calculate_similarity(self, v1: np.ndarray, v2: np.ndarray)", calculate_similarity,
           "Cosine similarity; 0.0 when a norm is 0.")
      .def("_get_cache_key(self, *args)", cache_key, "A SHA-256 digest (hexadecimal text) of every argument.")
      .def("_get_from_cache(self, key: str)", from_cache, "The cached results while valid, else None.")
      .def("_add_to_cache(self, key: str, result: List[QueryResult])", add_to_cache,
           "Store the results with the current time; past 1000 entries the oldest goes.")
      .def("_update_latency_metrics(self, duration_ms: float)", update_latency,
           "avg_latency_ms = 0.9 * avg_latency_ms + 0.1 * duration_ms.");
}

}  // namespace korvid::core::morbeline
