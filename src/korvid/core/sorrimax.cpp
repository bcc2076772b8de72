// korvid.core.sorrimax: the tunnelling engine. It ranks candidates by a
// tunnelling-weighted distance, builds tunnelling circuits for any backend of
// the backend interface, splits histories into regimes and finds precursor
// states.
//
// Distances, norms and dot products of float64 vectors run on the engine's
// reductions, read in place; other inputs take numpy's arithmetic, and a zero
// norm or a value outside a formula's domain goes through numpy too, so its
// warnings and its not-a-number results are numpy's. The engine's steps that a
// subclass may replace are called through the object whenever it does.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <optional>
#include <vector>

#include "kv/kv.h"
#include "kv/records.h"

#include "engine/parallel.h"
#include "korvid/core/common/vectors.h"

// Load-time imports: korvid.backends.brisgane (CircuitBuilder, QuantumBackend).

namespace {

namespace core = korvid::core;

kv::Kept linalg_norm;      // numpy.linalg.norm
kv::Kept numpy_random;     // numpy.random: the global generator of every draw
kv::Kept circuit_builder;  // CircuitBuilder
kv::Kept builtins;
kv::Kept own_probability;  // TunnelingEngine._calculate_tunneling_probability as built
kv::RecordFactory make_result;

kv::Name s_probability{"_calculate_tunneling_probability"}, s_cosine{"_cosine_similarity"},
    s_tunnel_search{"tunnel_search"}, s_circuit{"quantum_tunneling_circuit"}, s_backend{"quantum_backend"},
    s_execute_circuit{"execute_circuit"}, s_vector{"vector"}, s_ry{"ry"}, s_h{"h"}, s_x{"x"}, s_cz{"cz"},
    s_measure_all{"measure_all"}, s_build{"build"};
kv::Keywords kw_shots{"shots"}, kw_replace{"replace"}, kw_axis{"axis"},
    kw_search{"query", "candidates", "barrier_threshold", "top_k"};

using core::DenseVector;

// numpy.linalg.norm(a - b), with numpy's broadcasting and errors.
py::object numpy_distance(py::handle a, py::handle b) {
  return kv::call(linalg_norm, a - b);
}

// ---------------------------------------------------------------- TunnelingResult

void define_TunnelingResult(kv::Module& mod) {
  py::object cls = mod.record("TunnelingResult")
                       .doc("Result from tunneling search")
                       .field("vector", "np.ndarray")
                       .field("distance", "float")
                       .field("tunneling_probability", "float")
                       .build();
  make_result = kv::RecordFactory(cls);
}

// ---------------------------------------------------------------- tunnelling probability

// T = exp(-2 kappa L), kappa = sqrt(2 barrier), capped at 1, where both are finite and not
// negative; elsewhere numpy computes it, so a negative barrier gives numpy's warning.
double transmission(double distance, double barrier) {
  if (std::isfinite(barrier) && barrier >= 0.0 && std::isfinite(distance) && distance >= 0.0) {
    double t = std::exp(-2.0 * std::sqrt(2.0 * barrier) * distance);
    return t < 1.0 ? t : 1.0;
  }
  py::object kappa = kv::numpy().attr("sqrt")(py::float_(2.0 * barrier));
  py::object t = kv::numpy().attr("exp")(py::float_(-2.0) * kappa * py::float_(distance));
  return kv::compare(t, py::float_(1.0), Py_LT) ? kv::as_f64(t) : 1.0;
}

py::object calculate_probability(kv::Call& c) {
  return py::float_(transmission(c.f64("distance"), c.f64("barrier")));
}

// ---------------------------------------------------------------- cosine similarity

py::object cosine_similarity(kv::Call& c) {
  py::object a = c["a"], b = c["b"];
  std::optional<DenseVector> va = DenseVector::of(a), vb = DenseVector::of(b);
  if (va && vb && va->size() == vb->size()) {
    const engine::index_t n = va->size();
    double dot = shared::RealDot(va->data(), vb->data(), n);
    double denominator = std::sqrt(shared::RealSquaredNorm(va->data(), n)) *
                         std::sqrt(shared::RealSquaredNorm(vb->data(), n));
    double similarity = dot / denominator;
    if (denominator != 0.0 && std::isfinite(similarity)) return py::float_(similarity);
  }
  // no guard: a zero norm gives numpy's not-a-number (or infinity) and its warning
  py::object dot = kv::numpy().attr("dot")(a, b);
  py::object denominator = kv::call(linalg_norm, a) * kv::call(linalg_norm, b);
  return py::float_(kv::as_f64(dot / denominator));
}

// ---------------------------------------------------------------- tunnel_search

// The candidates' distances from the query, in order: float64 vectors of the query's length on
// the engine's threads, the others through numpy.
std::vector<double> distances_to(py::handle query, const py::tuple& candidates) {
  const size_t n = py::len(candidates);
  std::vector<double> out(n);
  std::optional<DenseVector> q = DenseVector::of(query);
  std::vector<std::optional<DenseVector>> views(n);
  std::vector<const double*> rows;
  std::vector<size_t> row_of;  // candidate index of each row
  if (q) {
    for (size_t i = 0; i < n; ++i) {
      views[i] = DenseVector::of(candidates[i]);
      if (views[i] && views[i]->size() == q->size()) {
        rows.push_back(views[i]->data());
        row_of.push_back(i);
      } else {
        views[i].reset();
      }
    }
  }
  if (!rows.empty()) {
    std::vector<double> squares(rows.size());
    {
      py::gil_scoped_release nogil;
      shared::RealSquaredDistances(q->data(), rows.data(), rows.size(), q->size(), squares.data());
    }
    for (size_t r = 0; r < rows.size(); ++r) out[row_of[r]] = std::sqrt(squares[r]);
  }
  for (size_t i = 0; i < n; ++i)
    if (!views[i]) out[i] = kv::as_f64(numpy_distance(query, candidates[i]));
  return out;
}

// The first `count` positions of 0..n-1 in ascending order of key, equal keys in their own order
// (what a stable sort of the whole list puts first). Not-a-number keys are ordered by the host's
// sort, which is what defines their place.
std::vector<size_t> stable_order(const std::vector<double>& keys, size_t count) {
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (std::none_of(keys.begin(), keys.end(), [](double k) { return std::isnan(k); })) {
    auto before = [&](size_t a, size_t b) { return keys[a] < keys[b] || (keys[a] == keys[b] && a < b); };
    std::partial_sort(order.begin(), order.begin() + count, order.end(), before);
    return order;
  }
  py::list key_list(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) key_list[i] = py::float_(keys[i]);
  py::object sorted = builtins.attr("sorted")(builtins.attr("range")(keys.size()),
                                              py::arg("key") = key_list.attr("__getitem__"));
  size_t i = 0;
  for (py::handle position : sorted) order[i++] = static_cast<size_t>(kv::as_i64(position));
  return order;
}

// How many of n sorted entries [:top_k] keeps.
size_t kept(size_t n, long long top_k) {
  long long count = top_k >= 0 ? std::min<long long>(top_k, n) : std::max<long long>(0, static_cast<long long>(n) + top_k);
  return static_cast<size_t>(count);
}

py::object tunnel_search(kv::Call& c) {
  py::object self = c.self();
  py::object query = c["query"];
  py::tuple candidates(c["candidates"]);  // a snapshot: a subclass's step may change the list
  const size_t n = py::len(candidates);
  const double barrier = c.f64("barrier_threshold");
  std::vector<double> distance = distances_to(query, candidates);

  std::vector<double> probability(n);
  std::vector<py::object> returned;  // what a subclass's step gave, kept as the result's field
  if (kv::own_method(self, s_probability, own_probability)) {
    for (size_t i = 0; i < n; ++i) probability[i] = transmission(distance[i], barrier);
  } else {
    returned.resize(n);
    py::object step = py::getattr(self, s_probability);
    py::object barrier_value = c["barrier_threshold"];
    for (size_t i = 0; i < n; ++i) {
      returned[i] = kv::call(step, py::float_(distance[i]), barrier_value);
      probability[i] = kv::as_f64(returned[i]);
    }
  }

  std::vector<double> key(n);
  for (size_t i = 0; i < n; ++i) key[i] = distance[i] * (1.0 - barrier * probability[i]);
  // only the entries kept are sorted and made into records
  const size_t count = kept(n, c.i64("top_k"));
  std::vector<size_t> order = stable_order(key, count);
  py::list results(count);
  for (size_t r = 0; r < count; ++r) {
    size_t i = order[r];
    py::object p = returned.empty() ? py::object(py::float_(probability[i])) : returned[i];
    results[r] = make_result({py::object(candidates[i]), py::float_(distance[i]), p});
  }
  return results;
}

// ---------------------------------------------------------------- tunnelling circuit

constexpr double kSmallestAmplitude = 1e-10;  // components at or below it get no rotation

// The first n components of source / ||source||: natively for a float64 vector of non-zero norm,
// otherwise with numpy's division (a zero norm gives its warning and not-a-number components).
std::vector<double> normalised_head(py::handle source, long long n) {
  std::vector<double> head(static_cast<size_t>(n));
  if (std::optional<DenseVector> v = DenseVector::of(source)) {
    double norm = std::sqrt(shared::RealSquaredNorm(v->data(), v->size()));
    if (norm != 0.0 && std::isfinite(norm)) {
      for (long long i = 0; i < n; ++i) head[i] = v->data()[i] / norm;
      return head;
    }
  }
  py::object normalised = source / kv::call(linalg_norm, source);
  for (long long i = 0; i < n; ++i) head[i] = kv::as_f64(normalised[py::int_(i)]);
  return head;
}

// Grover's iteration count for n qubits: floor(pi/4 * sqrt(2^n)).
long long grover_iterations(long long n_qubits) {
  return static_cast<long long>(std::numbers::pi / 4.0 * std::sqrt(std::ldexp(1.0, static_cast<int>(n_qubits))));
}

// Only the source shapes the circuit: an RY per qubit from its first components, then Grover
// iterations of diffusion-like layers, then a measurement of every qubit.
kv::Coro tunneling_circuit(kv::Call c) {
  py::object source = c["source"];
  py::object length = py::int_(py::len(source));
  // numpy's log2, so an empty source fails as the host converts -inf
  py::int_ n_obj(kv::numpy().attr("ceil")(kv::numpy().attr("log2")(length)));
  const long long n_qubits = kv::as_i64(n_obj);
  py::object builder = kv::call(circuit_builder, n_obj);

  std::vector<double> head = normalised_head(source, n_qubits);
  for (long long i = 0; i < n_qubits; ++i) {
    double modulus = std::fabs(head[i]);
    if (modulus > kSmallestAmplitude)
      kv::call_method(builder, s_ry, py::int_(i), py::float_(2.0 * std::asin(std::min(modulus, 1.0))));
  }
  const long long iterations = grover_iterations(n_qubits);
  std::vector<py::object> qubits;
  for (long long i = 0; i < n_qubits; ++i) qubits.push_back(py::int_(i));
  for (long long it = 0; it < iterations; ++it) {
    for (py::handle q : qubits) kv::call_method(builder, s_h, q);
    if (n_qubits >= 2) kv::call_method(builder, s_cz, qubits[0], qubits[1]);
    for (py::handle q : qubits) {
      kv::call_method(builder, s_h, q);
      kv::call_method(builder, s_x, q);
    }
    if (n_qubits >= 2) kv::call_method(builder, s_cz, qubits[0], qubits[1]);
    for (py::handle q : qubits) {
      kv::call_method(builder, s_x, q);
      kv::call_method(builder, s_h, q);
    }
  }
  kv::call_method(builder, s_measure_all);
  co_return kv::call_method(builder, s_build);
}

kv::Coro execute_tunneling_search(kv::Call c) {
  py::object self = c.self();
  py::object circuit = co_await kv::call_method(self, s_circuit, c["source"], c["target"], c["barrier"]);
  py::object execute = py::getattr(py::getattr(self, s_backend), s_execute_circuit);
  co_return co_await kv::call(execute, kw_shots, circuit, c["shots"]);
}

// ---------------------------------------------------------------- regime discovery

constexpr int kMaxIterations = 10;

double tunneling_factor(int iteration) {
  return 0.3 * (1.0 - static_cast<double>(iteration) / kMaxIterations);
}

py::list index_lists(const std::vector<std::vector<long long>>& clusters) {
  py::list out(clusters.size());
  for (size_t k = 0; k < clusters.size(); ++k) {
    py::list members(clusters[k].size());
    for (size_t j = 0; j < clusters[k].size(); ++j) members[j] = py::int_(clusters[k][j]);
    out[k] = members;
  }
  return out;
}

// The first smallest entry, or the first not-a-number one, as numpy's argmin picks.
size_t argmin(const double* v, size_t n) {
  size_t best = 0;
  for (size_t j = 0; j < n; ++j) {
    if (std::isnan(v[j])) return j;
    if (v[j] < v[best]) best = j;
  }
  return best;
}

constexpr const char* kTupleIndex = "tuple index out of range";

// Every point a float64 vector of one length: the clustering runs natively. Each iteration
// draws all its noise at once, which gives numpy's numbers in the order the points would
// draw them one by one (the generator keeps its spare normal draw between calls).
py::object regimes_native(const std::vector<DenseVector>& points, py::handle centroid_indices, size_t k) {
  const size_t n = points.size(), dim = static_cast<size_t>(points[0].size());
  std::vector<double> centroids(k * dim);
  for (size_t j = 0; j < k; ++j) {
    // the draw indexes the points as the host's tuple would: from the end when negative, refused past it
    long long at = kv::as_i64(kv::index(py::object(centroid_indices[py::int_(j)])));
    if (at < 0) at += static_cast<long long>(n);
    if (at < 0 || at >= static_cast<long long>(n)) kv::index_error(kTupleIndex);
    const double* start = points[static_cast<size_t>(at)].data();
    std::copy(start, start + dim, centroids.begin() + j * dim);
  }
  std::vector<std::vector<long long>> clusters(k);
  std::vector<size_t> assignment(n);
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    const kv::Float64Run noise(numpy_random.attr("randn")(n, k), static_cast<Py_ssize_t>(n * k), "numpy.random.randn");
    const double factor = tunneling_factor(iteration);
    {
      py::gil_scoped_release nogil;
      engine::ParallelFor<(engine::index_t{1} << 15)> pf;
      pf.Run(n * k * dim, n, 1, [&](engine::index_t begin, engine::index_t end) {
        std::vector<double> adjusted(k);
        for (engine::index_t p = begin; p < end; ++p) {
          for (size_t j = 0; j < k; ++j) {
            double d = std::sqrt(shared::RealSquaredDistance(points[p].data(), &centroids[j * dim], dim));
            adjusted[j] = d + noise[p * k + j] * factor;
          }
          assignment[p] = argmin(adjusted.data(), k);
        }
      });
      for (auto& cluster : clusters) cluster.clear();
      for (size_t p = 0; p < n; ++p) clusters[assignment[p]].push_back(static_cast<long long>(p));
      // the mean over each cluster's points, summed in index order as numpy's mean over axis 0
      for (size_t j = 0; j < k; ++j) {
        if (clusters[j].empty()) continue;
        double* centroid = &centroids[j * dim];
        const double* first = points[clusters[j][0]].data();
        std::copy(first, first + dim, centroid);
        for (size_t m = 1; m < clusters[j].size(); ++m) {
          const double* x = points[clusters[j][m]].data();
          for (size_t e = 0; e < dim; ++e) centroid[e] += x[e];
        }
        const double count = static_cast<double>(clusters[j].size());
        for (size_t e = 0; e < dim; ++e) centroid[e] /= count;
      }
    }
  }
  return index_lists(clusters);
}

// Any other history: numpy's arithmetic step by step.
py::object regimes_numpy(const py::tuple& data, py::handle centroid_indices, size_t k) {
  const size_t n = py::len(data);
  std::vector<py::object> centroids;
  for (size_t j = 0; j < k; ++j) centroids.push_back(data[centroid_indices[py::int_(j)]]);
  py::object randn = numpy_random.attr("randn"), argmin_of = kv::numpy().attr("argmin"), mean = kv::numpy().attr("mean");
  py::list clusters;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    clusters = py::list();
    for (size_t j = 0; j < k; ++j) clusters.append(py::list());
    py::float_ factor(tunneling_factor(iteration));
    for (size_t idx = 0; idx < n; ++idx) {
      py::object point = data[idx];
      py::list distances;
      for (py::handle centroid : centroids) distances.append(numpy_distance(point, centroid));
      py::object noise = kv::call(randn, k) * factor;
      py::object adjusted = distances + noise;
      py::object closest = kv::call(argmin_of, adjusted);
      py::list(clusters[closest]).append(py::int_(idx));
    }
    for (size_t j = 0; j < k; ++j) {
      py::list cluster = clusters[j];
      if (py::len(cluster) == 0) continue;
      py::list points;
      for (py::handle idx : kv::each(cluster)) points.append(data[idx]);
      centroids[j] = kv::call(mean, kw_axis, points, 0);
    }
  }
  return clusters;
}

py::object discover_regimes(kv::Call& c) {
  py::tuple data(c["historical_data"]);
  py::object n_regimes = c["n_regimes"];
  const size_t n = py::len(data);
  py::object centroid_indices = kv::call(numpy_random.attr("choice"), kw_replace, py::int_(n), n_regimes, false);
  // a replaced draw must give one centroid per regime: the result has exactly n_regimes lists
  const Py_ssize_t regimes = kv::index_sized(n_regimes, PyExc_OverflowError);
  const kv::Float64Run drawn(centroid_indices, regimes, "numpy.random.choice");
  const size_t k = static_cast<size_t>(regimes);

  std::vector<DenseVector> points;
  bool native = n > 0 && k > 0;
  for (size_t i = 0; native && i < n; ++i) {
    std::optional<DenseVector> v = DenseVector::of(data[i]);
    native = v && v->size() == (points.empty() ? v->size() : points[0].size());
    if (native) points.push_back(std::move(*v));
  }
  return native ? regimes_native(points, centroid_indices, k) : regimes_numpy(data, centroid_indices, k);
}

// ---------------------------------------------------------------- precursor search

constexpr double kMatchSimilarity = 0.7;

py::object state_of(py::handle entry) { return kv::unpack(entry, 2)[0]; }

py::object find_precursors(kv::Call& c) {
  py::object self = c.self();
  py::object event = c["target_event"];
  py::tuple history(c["historical_states"]);
  const long long lookback = c.i64("lookback_window");
  py::object similarity_of = py::getattr(self, s_cosine), search = py::getattr(self, s_tunnel_search);
  py::float_ threshold(kMatchSimilarity), barrier(0.9);
  py::int_ top_k(3);
  py::list precursors;
  for (long long i = 0; i < static_cast<long long>(py::len(history)); ++i) {
    py::object state = state_of(history[i]);
    py::object similarity = kv::call(similarity_of, state, event);
    if (!kv::compare(similarity, threshold, Py_GT)) continue;
    py::list window;
    for (long long j = std::max(0LL, i - lookback); j < i; ++j) window.append(state_of(history[j]));
    if (py::len(window) == 0) continue;
    for (py::handle result : kv::call(search, kw_search, event, window, barrier, top_k))
      precursors.append(py::getattr(result, s_vector));
  }
  return precursors;
}

// ---------------------------------------------------------------- TunnelingEngine

void define_TunnelingEngine(kv::Module& mod) {
  py::object cls =
      mod.class_("TunnelingEngine")
          .doc("Quantum tunneling for non-obvious similarity search\n\n"
               "Hardware-agnostic: works with any backend implementing QuantumBackend.")
          .def("__init__(self, quantum_backend)", [](kv::Call& c) { c.self().attr("quantum_backend") = c["quantum_backend"]; })
          .def("tunnel_search(self, query: np.ndarray, candidates: list, barrier_threshold: float = 0.8, "
               "top_k: int = 10)",
               tunnel_search,
               "Search using quantum tunneling\n\n"
               "Args:\n    query: Query vector\n    candidates: Candidate vectors\n"
               "    barrier_threshold: Height of the barrier, 0 to 1 (higher = more tunneling)\n"
               "    top_k: Number of results to return\n\n"
               "Returns:\n    TunnelingResult list, best first: ascending distance * (1 - barrier * probability)")
          .def("_calculate_tunneling_probability(self, distance: float, barrier: float)", calculate_probability,
               "Barrier penetration T = exp(-2 kappa L), kappa = sqrt(2 barrier), L = distance; at most 1.")
          .def("_cosine_similarity(self, a: np.ndarray, b: np.ndarray)", cosine_similarity,
               "dot(a, b) / (|a| |b|), from -1 to 1; a zero vector gives not-a-number.")
          .def_async("quantum_tunneling_circuit(self, source: np.ndarray, target: np.ndarray, barrier: float)",
                     tunneling_circuit,
                     "The tunnelling circuit of `source` (target and barrier do not shape it): RY encodings of its "
                     "first normalised components, Grover iterations, measurement of every qubit.")
          .def_async("execute_tunneling_search(self, source: np.ndarray, target: np.ndarray, barrier: float, "
                     "shots: int = 1000)",
                     execute_tunneling_search,
                     "Run the tunnelling circuit on the backend\n\n"
                     "Args:\n    shots: Number of measurements\n\nReturns:\n    The backend's ExecutionResult")
          .def("discover_regimes(self, historical_data: list, n_regimes: int = 3)", discover_regimes,
               "Discover distinct regimes in historical data using tunneling\n\n"
               "k-means whose assignments add shrinking normal noise to the distances (numpy's global "
               "generator). Returns n_regimes lists of indices.")
          .def("find_precursors(self, target_event: np.ndarray, historical_states: list, lookback_window: int = 10)",
               find_precursors,
               "Find precursor states that led to target event\n\n"
               "Uses tunneling to find non-obvious patterns\n\n"
               "Args:\n    lookback_window: How far back to look before the event")
          .build();
  own_probability = cls.attr("_calculate_tunneling_probability");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The tunnelling engine: tunnelling-weighted similarity search, tunnelling circuits for any backend, "
          "regime discovery and precursor search.");
  linalg_norm = kv::numpy().attr("linalg").attr("norm");
  numpy_random = kv::import("numpy.random");
  builtins = kv::import("builtins");
  circuit_builder = kv::import_from("korvid.backends.brisgane", "CircuitBuilder");
  define_TunnelingResult(mod);
  define_TunnelingEngine(mod);
}
