// korvid.routing.fenwarly: the smart backend router. It scores every registered
// backend for one circuit (capability, speed, cost, precision, availability),
// combines the scores by strategy, and runs circuits with fallback, learning
// from its own attempts through a bounded performance history.
#include "kv/kv.h"

namespace {

struct Refs {
  PyObject* numpy = nullptr;
  PyObject* time = nullptr;
  PyObject* deque = nullptr;
  PyObject* defaultdict = nullptr;
  PyObject* partial = nullptr;
  PyObject* builtins = nullptr;
  PyObject* strategy = nullptr;    // RoutingStrategy
  PyObject* score = nullptr;       // BackendScore
  PyObject* complexity = nullptr;  // CircuitComplexity
  PyObject* tracker = nullptr;     // PerformanceTracker
  PyObject* router = nullptr;      // SmartBackendRouter
};
Refs refs;

// Leaked on purpose: it must outlive the interpreter's shutdown.
const kv::Logger& logger() {
  static const auto* l = new kv::Logger("korvid.routing.fenwarly");
  return *l;
}

double real(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

py::object getitem(py::handle mapping, py::handle key) { return kv::steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }

// mapping.get(key) for a plain dictionary (defaultdicts included), without creating anything.
py::object lookup(py::handle mapping, py::handle key) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (v) return kv::borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return {};
  }
  py::object v = mapping.attr("get")(key);
  return v.is_none() ? py::object() : v;
}

void pop_if_present(py::handle mapping, py::handle key) { mapping.attr("pop")(key, py::none()); }

double wall_clock() { return real(kv::borrow(refs.time).attr("time")()); }

py::object member(const char* name) { return kv::borrow(refs.strategy).attr(name); }

// ---------------------------------------------------------------- RoutingStrategy

constexpr std::pair<const char*, const char*> kStrategies[] = {
    {"SPEED", "speed"}, {"COST", "cost"}, {"PRECISION", "precision"}, {"BALANCED", "balanced"}, {"ADAPTIVE", "adaptive"}};

void define_RoutingStrategy(kv::Module& mod) {
  kv::ClassDef cls = mod.plain_enum("RoutingStrategy");
  cls.doc("Backend routing strategies");
  for (auto [name, value] : kStrategies) cls.member(name, value);
  refs.strategy = kv::forever(cls.build());
}

// ---------------------------------------------------------------- BackendScore

py::object score_repr(kv::Call& c) {
  py::object s = c.self();
  return py::str("BackendScore(" + kv::str(s.attr("backend_name")) + ", total=" + kv::format(s.attr("total_score"), ".3f") +
                 ", speed=" + kv::format(s.attr("speed_score"), ".2f") +
                 ", cost=" + kv::format(s.attr("cost_score"), ".2f") + ")");
}

void define_BackendScore(kv::Module& mod) {
  refs.score = kv::forever(mod.record("BackendScore")
                        .doc("Score for a backend")
                        .field("backend_name", "str")
                        .field("total_score", "float")
                        .field("speed_score", "float")
                        .field("cost_score", "float")
                        .field("precision_score", "float")
                        .field("capability_score", "float")
                        .field("availability_score", "float")
                        .field_factory("metadata", "Dict[str, Any]", kv::factory::dict())
                        .def("__repr__(self)", score_repr)
                        .build());
}

// ---------------------------------------------------------------- CircuitComplexity

Py_ssize_t length(py::handle o) {
  Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

py::object analyze(kv::Call& c) {
  py::object circuit = c["circuit"];
  py::object gates = circuit.attr("gates");
  Py_ssize_t n_gates = length(gates);
  long long two_qubit = 0;
  py::object it = kv::steal(PyObject_GetIter(gates.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object gate = py::reinterpret_steal<py::object>(raw);
    Py_ssize_t qubits = length(gate.attr("targets"));
    py::object controls = gate.attr("controls");
    if (!controls.is_none() && kv::is_true(controls)) qubits += length(controls);
    if (qubits == 2) ++two_qubit;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  Py_ssize_t n_parameters = length(circuit.attr("parameters"));
  py::object n_qubits = circuit.attr("n_qubits");
  py::object depth;
  PyObject* d = PyObject_GetAttrString(circuit.ptr(), "depth");
  if (d) {
    depth = py::reinterpret_steal<py::object>(d);
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    depth = kv::steal(PyNumber_FloorDivide(py::int_(n_gates).ptr(), n_qubits.ptr()));
  } else {
    throw py::error_already_set();
  }
  // same order as the host would evaluate 0.001 + n_qubits ** 1.5 * (n_gates * 1e-4)
  double per_gate = static_cast<double>(n_gates) * 1e-4;
  double scale = real(kv::steal(PyNumber_Power(n_qubits.ptr(), py::float_(1.5).ptr(), Py_None)));
  double runtime = 0.001 + scale * per_gate;
  return c["cls"](n_qubits, n_gates, depth, two_qubit, n_parameters, runtime);
}

void define_CircuitComplexity(kv::Module& mod) {
  refs.complexity = kv::forever(mod.record("CircuitComplexity")
                             .doc("Circuit complexity metrics")
                             .field("n_qubits", "int")
                             .field("n_gates", "int")
                             .field("depth", "int")
                             .field("n_two_qubit_gates", "int")
                             .field("n_parameters", "int")
                             .field("estimated_runtime", "float")
                             .def_classmethod("analyze(cls, circuit: UnifiedCircuit)", analyze,
                                              "Analyze circuit complexity")
                             .build());
}

// ---------------------------------------------------------------- PerformanceTracker

py::object tracker_init(kv::Call& c) {
  py::object self = c.self();
  py::object size = c["history_size"];
  self.attr("history_size") = size;
  // each queue's bound is fixed here, whatever history_size becomes later
  py::object make_queue = kv::borrow(refs.partial)(kv::borrow(refs.deque), py::arg("maxlen") = size);
  self.attr("execution_times") = kv::borrow(refs.defaultdict)(make_queue);
  self.attr("success_rates") = kv::borrow(refs.defaultdict)(make_queue);
  self.attr("costs") = kv::borrow(refs.defaultdict)(make_queue);
  return py::none();
}

py::object record_execution(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["backend_name"];
  getitem(self.attr("execution_times"), name).attr("append")(c["execution_time"]);
  getitem(self.attr("success_rates"), name).attr("append")(py::float_(c.flag("success") ? 1.0 : 0.0));
  getitem(self.attr("costs"), name).attr("append")(c["cost"]);
  return py::none();
}

kv::Body average_of(const char* table, double when_empty) {
  return [table, when_empty](kv::Call& c) -> py::object {
    py::object queue = lookup(c.self().attr(table), c["backend_name"]);
    if (!queue || length(queue) == 0) return py::float_(when_empty);
    return py::float_(real(kv::borrow(refs.numpy).attr("mean")(queue)));
  };
}

void define_PerformanceTracker(kv::Module& mod) {
  refs.tracker = kv::forever(mod.class_("PerformanceTracker")
                          .doc("Track backend performance over time")
                          .def("__init__(self, history_size: int = 100)", tracker_init)
                          .def("record_execution(self, backend_name: str, execution_time: float, success: bool, "
                               "cost: float = 0.0)",
                               record_execution, "Record execution metrics")
                          .def("get_avg_execution_time(self, backend_name: str)", average_of("execution_times", 1.0),
                               "Get average execution time")
                          .def("get_success_rate(self, backend_name: str)", average_of("success_rates", 1.0),
                               "Get success rate")
                          .def("get_avg_cost(self, backend_name: str)", average_of("costs", 0.0), "Get average cost")
                          .build());
}

// ---------------------------------------------------------------- SmartBackendRouter

py::object router_init(kv::Call& c) {
  py::object self = c.self();
  double weights[3] = {c.f64("performance_weight"), c.f64("cost_weight"), c.f64("precision_weight")};
  self.attr("strategy") = c["strategy"];
  double total = weights[0] + weights[1] + weights[2];
  if (total > 0)
    for (double& w : weights) w /= total;
  self.attr("performance_weight") = py::float_(weights[0]);
  self.attr("cost_weight") = py::float_(weights[1]);
  self.attr("precision_weight") = py::float_(weights[2]);
  self.attr("backends") = py::dict();
  self.attr("capabilities") = py::dict();
  self.attr("cost_per_shot") = py::dict();
  self.attr("ruskenpel") = kv::borrow(refs.tracker)();
  logger().info("SmartBackendRouter initialized with strategy=" + kv::str(c["strategy"]));
  return py::none();
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Capabilities are asked for first: a backend whose get_capabilities fails is not
// entered at all, so it cannot break later scoring of every circuit.
py::object register_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["name"], backend = c["backend"], cost = c["cost_per_shot"];
  py::object caps = backend.attr("get_capabilities")();
  set_item(self.attr("backends"), name, backend);
  set_item(self.attr("capabilities"), name, caps);
  set_item(self.attr("cost_per_shot"), name, cost);
  logger().info("Registered backend: " + c.str("name") + " (cost=" + kv::repr(cost) + "/1k shots)");
  return py::none();
}

py::object unregister_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["name"];
  py::object backends = self.attr("backends");
  if (!kv::contains(backends, name)) return py::none();
  if (PyObject_DelItem(backends.ptr(), name.ptr()) < 0) throw py::error_already_set();
  pop_if_present(self.attr("capabilities"), name);
  pop_if_present(self.attr("cost_per_shot"), name);
  logger().info("Unregistered backend: " + c.str("name"));
  return py::none();
}

// ---- partial scores

py::object capability_score(kv::Call& c) {
  py::object caps = getitem(c.self().attr("capabilities"), c["backend_name"]);
  py::object max_qubits = caps.attr("max_qubits");
  py::object n_qubits = c["complexity"].attr("n_qubits");
  if (kv::compare(n_qubits, max_qubits, Py_GT)) return py::float_(0.0);
  py::object utilization = kv::steal(PyNumber_TrueDivide(n_qubits.ptr(), max_qubits.ptr()));
  return py::float_(real(utilization) < 0.3 ? 0.8 : 1.0);
}

py::object speed_score(kv::Call& c) {
  double average = real(c.self().attr("ruskenpel").attr("get_avg_execution_time")(c["backend_name"]));
  double estimate = real(c["complexity"].attr("estimated_runtime"));
  double t = average > estimate ? average : estimate;
  double score = t < 0.1 ? 1.0 : t < 1.0 ? 0.9 : t < 5.0 ? 0.7 : t < 10.0 ? 0.5 : 0.3;
  return py::float_(score);
}

double rate_of(py::handle self, py::handle name) {
  py::object rate = lookup(self.attr("cost_per_shot"), name);
  return rate ? real(rate) : 0.0;
}

py::object cost_score(kv::Call& c) {
  double estimate = rate_of(c.self(), c["backend_name"]) * (static_cast<double>(c.i64("shots")) / 1000.0);
  double score = estimate == 0.0 ? 1.0 : estimate < 0.01 ? 0.9 : estimate < 0.1 ? 0.7 : estimate < 1.0 ? 0.5 : 0.3;
  return py::float_(score);
}

py::object precision_score(kv::Call& c) {
  py::object caps = getitem(c.self().attr("capabilities"), c["backend_name"]);
  py::object kind = caps.attr("backend_type").attr("value");
  auto is = [&](const char* text) { return kv::compare(kind, py::str(text), Py_EQ); };
  if (is("simulator") || is("noisy_simulator")) {
    PyObject* sv = PyObject_GetAttrString(caps.ptr(), "supports_state_vector");
    bool state_vector = false;
    if (sv) {
      state_vector = kv::is_true(py::reinterpret_steal<py::object>(sv));
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
    } else {
      throw py::error_already_set();
    }
    return py::float_(state_vector ? 0.95 : 0.85);
  }
  return py::float_(is("qpu") ? 0.6 : 0.7);
}

py::object availability_score(kv::Call& c) {
  return c.self().attr("ruskenpel").attr("get_success_rate")(c["backend_name"]);
}

// ---- scoring one backend

py::object zero_score(py::handle name) {
  py::dict metadata;
  metadata["reason"] = "insufficient_capability";
  return kv::borrow(refs.score)(name, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, metadata);
}

py::object score_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["backend_name"];
  py::object complexity = kv::borrow(refs.complexity).attr("analyze")(c["circuit"]);
  py::object capability = self.attr("_calculate_capability_score")(name, complexity);
  if (kv::compare(capability, py::int_(0), Py_EQ)) return zero_score(name);
  double speed = real(self.attr("_calculate_speed_score")(name, complexity));
  double cost = real(self.attr("_calculate_cost_score")(name, c["shots"]));
  double precision = real(self.attr("_calculate_precision_score")(name));
  double availability = real(self.attr("_calculate_availability_score")(name));

  py::object strategy = self.attr("strategy");
  auto is = [&](const char* m) { return kv::compare(strategy, member(m), Py_EQ); };
  double total;
  if (is("SPEED")) {
    total = 0.7 * speed + 0.3 * availability;
  } else if (is("COST")) {
    total = 0.7 * cost + 0.3 * availability;
  } else if (is("PRECISION")) {
    total = 0.7 * precision + 0.3 * availability;
  } else if (is("BALANCED")) {
    double pw = real(self.attr("performance_weight")), cw = real(self.attr("cost_weight")),
           rw = real(self.attr("precision_weight"));
    total = (pw * speed + cw * cost + rw * precision) * availability;
  } else if (kv::compare(complexity.attr("n_qubits"), py::int_(20), Py_GT)) {
    total = 0.6 * speed + 0.4 * availability;
  } else {
    total = (0.33 * speed + 0.33 * cost + 0.34 * precision) * availability;
  }
  py::dict metadata;
  metadata["complexity"] = complexity;
  metadata["strategy"] = strategy.attr("value");
  return kv::borrow(refs.score)(name, total, speed, cost, precision, capability, availability, metadata);
}

// Every registered backend scored, best first; equal totals keep registration order.
py::list ranked_scores(py::handle self, py::handle circuit, py::handle shots, bool positive_only) {
  py::list scores;
  py::object score = self.attr("score_backend");
  py::list names = py::list(self.attr("backends"));
  for (py::handle name : names) {
    py::object s = score(name, circuit, shots);
    if (positive_only && !kv::compare(s.attr("total_score"), py::int_(0), Py_GT)) continue;
    scores.append(s);
  }
  py::object by_total = kv::import("operator").attr("attrgetter")("total_score");
  return kv::borrow(refs.builtins).attr("sorted")(scores, py::arg("key") = by_total, py::arg("reverse") = true);
}

// Puts the router's strategy back on every way out of a selection.
class StrategyRestore {
 public:
  explicit StrategyRestore(py::object self) : self_(std::move(self)), saved_(self_.attr("strategy")) {}
  ~StrategyRestore() {
    if (PyObject_SetAttrString(self_.ptr(), "strategy", saved_.ptr()) < 0) {
      py::error_already_set e;
      e.discard_as_unraisable("restoring the router's strategy");
    }
  }

 private:
  py::object self_, saved_;
};

py::object select_backend(kv::Call& c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("backends"))) kv::value_error("No backends registered");
  StrategyRestore restore(self);
  if (!c.is_none("strategy")) self.attr("strategy") = c["strategy"];
  py::list scores = ranked_scores(self, c["circuit"], c["shots"], false);
  if (scores.empty() || kv::compare(scores[0].attr("total_score"), py::int_(0), Py_EQ))
    kv::value_error("No suitable backend found for circuit");
  py::object best = scores[0];
  py::object backend = getitem(self.attr("backends"), best.attr("backend_name"));
  logger().info("Selected backend: " + kv::str(best.attr("backend_name")) +
                " (score=" + kv::format(best.attr("total_score"), ".3f") + ")");
  if (logger().enabled(10)) {
    std::string top = "[";
    for (size_t i = 0; i < std::min<size_t>(3, scores.size()); ++i) top += (i ? ", " : "") + kv::repr(scores[i]);
    logger().debug("All scores: " + top + "]");
  }
  return py::make_tuple(backend, best);
}

py::object execute_with_fallback(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = c["circuit"], shots = c["shots"], max_retries = c["max_retries"];
  py::list ranked = ranked_scores(self, circuit, shots, true);
  if (ranked.empty()) kv::value_error("No suitable backends available");
  py::object last_error = py::none();
  // slicing as the host does: a negative count drops candidates from the end
  py::object cut = kv::steal(PySlice_New(nullptr, max_retries.ptr(), nullptr));
  py::list candidates = kv::steal(PyObject_GetItem(ranked.ptr(), cut.ptr()));
  double n_shots = static_cast<double>(c.i64("shots"));
  long long attempt = 0;
  for (py::handle score : candidates) {
    ++attempt;
    py::object name = score.attr("backend_name");
    py::object backend = getitem(self.attr("backends"), name);
    std::string n = kv::str(name);
    logger().info("Attempting execution with " + n + " (attempt " + std::to_string(attempt) + "/" +
                  kv::str(max_retries) + ")");
    double start = wall_clock();
    try {
      py::object result = backend.attr("execute")(circuit, py::arg("shots") = shots);
      double elapsed = wall_clock() - start;
      double actual_cost = rate_of(self, name) * n_shots / 1000.0;
      self.attr("ruskenpel").attr("record_execution")(name, elapsed, py::arg("success") = true,
                                                      py::arg("cost") = actual_cost);
      logger().info("Execution successful with " + n + " in " + kv::format(py::float_(elapsed), ".3f") + "s");
      return result;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      double elapsed = wall_clock() - start;
      last_error = e.value();
      self.attr("ruskenpel").attr("record_execution")(name, elapsed, py::arg("success") = false,
                                                      py::arg("cost") = 0.0);
      logger().warning("Execution failed with " + n + ": " + kv::str(last_error));
    }
  }
  kv::runtime_error("All backends failed. Last error: " + kv::str(last_error));
}

py::object backend_statistics(kv::Call& c) {
  py::object self = c.self();
  py::object tracker = self.attr("ruskenpel");
  py::object capabilities = self.attr("capabilities");
  py::dict out;
  for (py::handle name : py::list(self.attr("backends"))) {
    py::dict stats;
    stats["avg_execution_time"] = tracker.attr("get_avg_execution_time")(name);
    stats["success_rate"] = tracker.attr("get_success_rate")(name);
    stats["avg_cost"] = tracker.attr("get_avg_cost")(name);
    stats["capabilities"] = getitem(capabilities, name);
    out[name] = stats;
  }
  return out;
}

kv::Defaults strategy_default() { return {{"balanced", member("BALANCED")}}; }

void define_SmartBackendRouter(kv::Module& mod) {
  kv::Defaults defaults = strategy_default();
  refs.router = kv::forever(
      mod.class_("SmartBackendRouter")
          .doc("Multi-objective backend router that scores backends per circuit and runs with fallback")
          .def("__init__(self, strategy: RoutingStrategy = $balanced, performance_weight: float = 0.4, "
               "cost_weight: float = 0.3, precision_weight: float = 0.3)",
               router_init, "", defaults)
          .def("register_backend(self, name: str, backend: QuantumBackend, cost_per_shot: float = 0.0)",
               register_backend, "Register a backend for routing")
          .def("unregister_backend(self, name: str)", unregister_backend, "Unregister a backend")
          .def("score_backend(self, backend_name: str, circuit: UnifiedCircuit, shots: int = 1000)", score_backend,
               "Score a backend for the given circuit")
          .def("select_backend(self, circuit: UnifiedCircuit, shots: int = 1000, "
               "strategy: Optional[RoutingStrategy] = None)",
               select_backend, "Select the best backend for a circuit")
          .def("execute_with_fallback(self, circuit: UnifiedCircuit, shots: int = 1000, max_retries: int = 3)",
               execute_with_fallback, "Execute a circuit, falling back to the next backend on failure")
          .def("get_backend_statistics(self)", backend_statistics, "Get statistics for every backend")
          .def("_calculate_capability_score(self, backend_name: str, complexity: CircuitComplexity)",
               capability_score, "Score whether the backend can run the circuit")
          .def("_calculate_speed_score(self, backend_name: str, complexity: CircuitComplexity)", speed_score,
               "Score the expected execution speed")
          .def("_calculate_cost_score(self, backend_name: str, shots: int = 1000)", cost_score,
               "Score the expected cost")
          .def("_calculate_precision_score(self, backend_name: str)", precision_score,
               "Score the expected precision")
          .def("_calculate_availability_score(self, backend_name: str)", availability_score,
               "Score availability from the recorded success rate")
          .build());
  mod.def("create_fenwarly(backends: dict | None = None, strategy: RoutingStrategy = $balanced)",
          [](kv::Call& c) -> py::object {
            py::object router = kv::borrow(refs.router)(py::arg("strategy") = c["strategy"]);
            py::object backends = c["backends"];
            if (backends.is_none() || !kv::is_true(backends)) return router;
            py::object items = kv::steal(PyDict_Items(backends.ptr()));
            for (py::handle item : items) router.attr("register_backend")(item[py::int_(0)], item[py::int_(1)]);
            return router;
          },
          "Create a smart backend router and register the given backends", defaults);
}

}  // namespace

KV_MODULE(mod) {
  mod.handle().attr("__doc__") =
      py::str("Smart backend routing: per-circuit scoring of backends, strategies and execution with fallback.");
  refs.builtins = kv::forever(kv::import("builtins"));
  refs.numpy = kv::forever(kv::import("numpy"));
  refs.time = kv::forever(kv::import("time"));
  py::object collections = kv::import("collections");
  refs.deque = kv::forever(collections.attr("deque"));
  refs.defaultdict = kv::forever(collections.attr("defaultdict"));
  refs.partial = kv::forever(kv::import("functools").attr("partial"));
  mod.attr("np", kv::borrow(refs.numpy));
  mod.attr("UnifiedCircuit", kv::import("korvid.core").attr("UnifiedCircuit"));
  py::object backends = kv::import("korvid.backends");
  mod.attr("QuantumBackend", backends.attr("QuantumBackend"));
  mod.attr("BackendCapabilities", backends.attr("BackendCapabilities"));
  mod.attr("logger", logger().handle());
  define_RoutingStrategy(mod);
  define_BackendScore(mod);
  define_CircuitComplexity(mod);
  define_PerformanceTracker(mod);
  define_SmartBackendRouter(mod);
}
