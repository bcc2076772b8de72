// korvid.routing.fenwarly: the smart backend router. It scores every registered
// backend for one circuit (capability, speed, cost, precision, availability),
// combines the scores by strategy, and runs circuits with fallback, learning
// from its own attempts through a bounded performance history.
#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit), korvid.backends (QuantumBackend, BackendCapabilities).

namespace {

// Ranks the registered backends for a circuit and can run it on the best, moving to the next when
// one fails. A circuit is first reduced to size figures; partial scores are then worked out from
// those figures, the backend's stated capabilities, its price and its past runs, and the strategy
// decides how they are weighted. Each failed or successful run on the fallback path goes into a
// bounded tracker, which feeds the speed and availability scores of later rankings. The router's
// dictionaries share the backend name as key and must stay in step.
kv::Kept deque, defaultdict, partial, sorted_fn, attrgetter;
kv::Kept strategy_cls;    // RoutingStrategy
kv::Kept score_cls;       // BackendScore
kv::Kept complexity_cls;  // CircuitComplexity
kv::Kept tracker_cls;     // PerformanceTracker
kv::Kept router_cls;      // SmartBackendRouter
kv::Logger logger;

void pop_if_present(py::handle mapping, py::handle key) { mapping.attr("pop")(key, py::none()); }

// Reads the enum class at call time, so it works only once define_RoutingStrategy has run.
py::object member(const char* name) { return strategy_cls.attr(name); }

// ---------------------------------------------------------------- RoutingStrategy

constexpr std::pair<const char*, const char*> kStrategies[] = {
    {"SPEED", "speed"}, {"COST", "cost"}, {"PRECISION", "precision"}, {"BALANCED", "balanced"}, {"ADAPTIVE", "adaptive"}};

void define_RoutingStrategy(kv::Module& mod) {
  kv::ClassDef cls = mod.plain_enum("RoutingStrategy");
  cls.doc("Backend routing strategies");
  for (auto [name, value] : kStrategies) cls.member(name, value);
  strategy_cls = cls.build();
}

// ---------------------------------------------------------------- BackendScore

py::object score_repr(kv::Call& c) {
  py::object s = c.self();
  return kv::text("BackendScore(" + kv::str(s.attr("backend_name")) + ", total=" + kv::format(s.attr("total_score"), ".3f") +
                 ", speed=" + kv::format(s.attr("speed_score"), ".2f") +
                 ", cost=" + kv::format(s.attr("cost_score"), ".2f") + ")");
}

// Both zero_score and score_backend build this by position, so the order of the fields must match
// their calls. The metadata factory gives a score its own dictionary when none is passed.
void define_BackendScore(kv::Module& mod) {
  score_cls = mod.record("BackendScore")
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
                  .build();
}

// ---------------------------------------------------------------- CircuitComplexity

py::object analyze(kv::Call& c) {
  py::object circuit = c["circuit"];
  py::object gates = circuit.attr("gates");
  size_t n_gates = py::len(gates);
  long long two_qubit = 0;
  // A gate's width is its targets plus its controls. One target with one control counts as a
  // two-qubit gate, and so does a swap with two targets; one target with two controls is 3 wide
  // and does not.
  for (py::handle gate : gates) {
    size_t qubits = py::len(gate.attr("targets"));
    py::object controls = gate.attr("controls");
    if (!controls.is_none() && kv::is_true(controls)) qubits += py::len(controls);
    if (qubits == 2) ++two_qubit;
  }
  size_t n_parameters = py::len(circuit.attr("parameters"));
  py::object n_qubits = circuit.attr("n_qubits");
  py::int_ gate_count(n_gates);
  // A circuit of 10 gates on 4 qubits without a depth gets 2. Zero qubits make this fallback raise
  // ZeroDivisionError.
  py::object depth = kv::maybe_attr(circuit, "depth");
  // no depth of its own: n_gates // n_qubits, the host's floor division
  if (!depth) depth = kv::floor_divide(gate_count, n_qubits);
  // same order as the host would evaluate 0.001 + n_qubits ** 1.5 * (n_gates * 1e-4)
  double per_gate = static_cast<double>(n_gates) * 1e-4;
  // For 4 qubits and 100 gates the scale is 8, the gate factor 0.01 and the estimate 0.001 + 0.08
  // = 0.081. speed_score sets this figure against measured seconds.
  double scale = kv::as_f64(kv::power(n_qubits, py::float_(1.5)));
  double runtime = 0.001 + scale * per_gate;
  // Built through cls, so a subclass gets an instance of its own type.
  return c["cls"](n_qubits, gate_count, depth, two_qubit, n_parameters, runtime);
}

void define_CircuitComplexity(kv::Module& mod) {
  complexity_cls = mod.record("CircuitComplexity")
                       .doc("Circuit complexity metrics")
                       .field("n_qubits", "int")
                       .field("n_gates", "int")
                       .field("depth", "int")
                       .field("n_two_qubit_gates", "int")
                       .field("n_parameters", "int")
                       .field("estimated_runtime", "float")
                       .def_classmethod("analyze(cls, circuit: UnifiedCircuit)", analyze,
                                              "Analyze circuit complexity")
                             .build();
}

// ---------------------------------------------------------------- PerformanceTracker

void tracker_init(kv::Call& c) {
  py::object self = c.self();
  py::object size = c["history_size"];
  self.attr("history_size") = size;
  // each queue's bound is fixed here, whatever history_size becomes later
  py::object make_queue = partial(deque, py::arg("maxlen") = size);
  self.attr("execution_times") = defaultdict(make_queue);
  self.attr("success_rates") = defaultdict(make_queue);
  self.attr("costs") = defaultdict(make_queue);
}

// table[name]: the defaultdict makes the name's queue on first use
py::object queue_of(py::handle self, const char* table, py::handle name) {
  return py::object(self.attr(table))[name];
}

// One entry goes into each of the three queues per run, so they stay equally long, and at a bound
// of 100 the 101st run pushes out the oldest. Success is stored as 1.0 or 0.0 so that its mean is
// the success rate: 3 good runs out of 4 give 0.75.
void record_execution(kv::Call& c) {
  py::object self = c.self(), name = c["backend_name"];
  kv::append(queue_of(self, "execution_times", name), c["execution_time"]);
  kv::append(queue_of(self, "success_rates", name), py::float_(c.flag("success") ? 1.0 : 0.0));
  kv::append(queue_of(self, "costs", name), c["cost"]);
}

// Read without creating a queue for a name never recorded.
kv::Body average_of(const char* table, double when_empty) {
  return [table, when_empty](kv::Call& c) {
    py::object queue = kv::get_or(c.self().attr(table), c["backend_name"]);
    // The default also covers a queue with a bound of 0, which never holds anything; numpy's mean
    // of an empty queue would be nan.
    if (!queue || py::len(queue) == 0) return py::float_(when_empty);
    return py::float_(kv::as_f64(kv::numpy().attr("mean")(queue)));
  };
}

void define_PerformanceTracker(kv::Module& mod) {
  tracker_cls =
      mod.class_("PerformanceTracker")
          .doc("Track backend performance over time")
          .def("__init__(self, history_size: int = 100)", tracker_init)
          .def("record_execution(self, backend_name: str, execution_time: float, success: bool, cost: float = 0.0)",
               record_execution, "Record execution metrics")
          .def("get_avg_execution_time(self, backend_name: str)", average_of("execution_times", 1.0),
               "Get average execution time")
          .def("get_success_rate(self, backend_name: str)", average_of("success_rates", 1.0), "Get success rate")
          .def("get_avg_cost(self, backend_name: str)", average_of("costs", 0.0), "Get average cost")
          .build();
}

// ---------------------------------------------------------------- SmartBackendRouter

constexpr const char* kRouterInitialized = "SmartBackendRouter initialized with strategy={}";

void router_init(kv::Call& c) {
  py::object self = c.self();
  double weights[3] = {c.f64("performance_weight"), c.f64("cost_weight"), c.f64("precision_weight")};
  self.attr("strategy") = c["strategy"];
  double total = weights[0] + weights[1] + weights[2];
  // Scales the weights to sum to 1: 2, 1 and 1 become 0.5, 0.25 and 0.25. A total of 0 is left
  // alone to avoid dividing by zero, and all-zero weights then make each BALANCED total 0.
  if (total > 0)
    for (double& w : weights) w /= total;
  self.attr("performance_weight") = py::float_(weights[0]);
  self.attr("cost_weight") = py::float_(weights[1]);
  self.attr("precision_weight") = py::float_(weights[2]);
  self.attr("backends") = py::dict();
  self.attr("capabilities") = py::dict();
  self.attr("cost_per_shot") = py::dict();
  // Each router has its own tracker with the default history of 100 runs, so routers do not learn
  // from one another.
  self.attr("ruskenpel") = tracker_cls();
  logger.info(kv::sformat(kRouterInitialized, py::str(c["strategy"])));
}

constexpr const char* kRegistered = "Registered backend: {} (cost={!r}/1k shots)";

// Capabilities are asked for first: a backend whose get_capabilities fails is not
// entered at all, so it cannot break later scoring of every circuit.
void register_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["name"], backend = c["backend"], cost = c["cost_per_shot"];
  py::object caps = backend.attr("get_capabilities")();
  // Registering a name again replaces its entries but keeps its place in the dictionary, and so
  // its rank among equal totals; its recorded runs stay too.
  py::object(self.attr("backends"))[name] = backend;
  py::object(self.attr("capabilities"))[name] = caps;
  py::object(self.attr("cost_per_shot"))[name] = cost;
  logger.info(kv::sformat(kRegistered, kv::text(c.str("name")), cost));
}

constexpr const char* kUnregistered = "Unregistered backend: {}";

void unregister_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["name"];
  py::object backends = self.attr("backends");
  if (!kv::contains(backends, name)) return;
  // The tracker is not touched, so a backend registered again under this name starts with its old
  // history.
  kv::del_item(backends, name);
  pop_if_present(self.attr("capabilities"), name);
  pop_if_present(self.attr("cost_per_shot"), name);
  logger.info(kv::sformat(kUnregistered, kv::text(c.str("name"))));
}

// ---- partial scores

py::object capabilities_of(py::handle self, py::handle name) { return py::object(self.attr("capabilities"))[name]; }

py::object capability_score(kv::Call& c) {
  py::object caps = capabilities_of(c.self(), c["backend_name"]);
  py::object max_qubits = caps.attr("max_qubits");
  py::object n_qubits = c["complexity"].attr("n_qubits");
  // A circuit that does not fit scores 0.0, which score_backend treats as a refusal.
  if (n_qubits > max_qubits) return py::float_(0.0);
  double utilization = kv::as_f64(n_qubits / max_qubits);
  // With 20 qubits available, a circuit of 5 uses 0.25 and scores 0.8, while one of 6 reaches 0.3
  // and scores 1.0. The difference is only reported: score_backend leaves this value out of the
  // total.
  return py::float_(utilization < 0.3 ? 0.8 : 1.0);
}

py::object speed_score(kv::Call& c) {
  double average = kv::as_f64(c.self().attr("ruskenpel").attr("get_avg_execution_time")(c["backend_name"]));
  double estimate = kv::as_f64(c["complexity"].attr("estimated_runtime"));
  // Takes the slower of the past average and the estimate. A backend with no history averages 1.0,
  // so it cannot score above 0.7 until it has run: with an estimate of 0.081, t is 1.0, which is
  // not below 1.0.
  double t = average > estimate ? average : estimate;
  double score = t < 0.1 ? 1.0 : t < 1.0 ? 0.9 : t < 5.0 ? 0.7 : t < 10.0 ? 0.5 : 0.3;
  return py::float_(score);
}

// cost_per_shot.get(name, 0.0)
py::object rate_of(py::handle self, py::handle name) {
  py::object rate = kv::get_or(self.attr("cost_per_shot"), name);
  return rate ? rate : py::float_(0.0);
}

// Shots are the caller's: costs are the host's arithmetic on them, for any count.
py::object cost_score(kv::Call& c) {
  // The rate is applied per thousand shots, whatever its key is called: 0.05 at 2000 shots
  // estimates 0.1, which is not below 0.1 and so scores 0.5. A backend without a price, or zero
  // shots, scores 1.0.
  double estimate = kv::as_f64(rate_of(c.self(), c["backend_name"]) * (c["shots"] / py::int_(1000)));
  double score = estimate == 0.0 ? 1.0 : estimate < 0.01 ? 0.9 : estimate < 0.1 ? 0.7 : estimate < 1.0 ? 0.5 : 0.3;
  return py::float_(score);
}

py::object precision_score(kv::Call& c) {
  py::object caps = capabilities_of(c.self(), c["backend_name"]);
  py::object kind = caps.attr("backend_type").attr("value");
  auto is = [&](const char* text) { return kind.equal(py::str(text)); };
  if (is("simulator") || is("noisy_simulator")) {
    // The flag is optional: a simulator that lacks it is scored like one where it is false.
    py::object state_vector = kv::maybe_attr(caps, "supports_state_vector");
    return py::float_(state_vector && kv::is_true(state_vector) ? 0.95 : 0.85);
  }
  return py::float_(is("qpu") ? 0.6 : 0.7);
}

py::object availability_score(kv::Call& c) {
  return c.self().attr("ruskenpel").attr("get_success_rate")(c["backend_name"]);
}

// ---- scoring one backend

py::object zero_score(py::handle name) {
  // The metadata carries a reason instead of the complexity and strategy keys that score_backend
  // sets on other scores, so readers must not count on those.
  py::dict metadata;
  metadata["reason"] = "insufficient_capability";
  return score_cls(name, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, metadata);
}

py::object score_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["backend_name"];
  py::object complexity = complexity_cls.attr("analyze")(c["circuit"]);
  // The partial scores are called as Python methods, so overrides in a subclass take effect, and
  // renaming one in the class definition breaks this.
  py::object capability = self.attr("_calculate_capability_score")(name, complexity);
  if (capability.equal(py::int_(0))) return zero_score(name);
  double speed = kv::as_f64(self.attr("_calculate_speed_score")(name, complexity));
  double cost = kv::as_f64(self.attr("_calculate_cost_score")(name, c["shots"]));
  double precision = kv::as_f64(self.attr("_calculate_precision_score")(name));
  double availability = kv::as_f64(self.attr("_calculate_availability_score")(name));

  py::object strategy = self.attr("strategy");
  auto is = [&](const char* m) { return strategy.equal(member(m)); };
  double total;
  // The first three strategies weigh one aim at 0.7 and availability at 0.3. Because this is a
  // sum, zero availability does not cancel the rest: speed 0.9 with availability 0.5 gives 0.63 +
  // 0.15 = 0.78.
  if (is("SPEED")) {
    total = 0.7 * speed + 0.3 * availability;
  } else if (is("COST")) {
    total = 0.7 * cost + 0.3 * availability;
  } else if (is("PRECISION")) {
    total = 0.7 * precision + 0.3 * availability;
  } else if (is("BALANCED")) {
    // Here availability multiplies the rest, so a backend whose remembered runs all failed totals
    // 0. Weights 0.4, 0.3 and 0.3 with speed 0.7, cost 1.0 and precision 0.95 give 0.865, halved
    // when availability is 0.5.
    double pw = kv::as_f64(self.attr("performance_weight")), cw = kv::as_f64(self.attr("cost_weight")),
           rw = kv::as_f64(self.attr("precision_weight"));
    total = (pw * speed + cw * cost + rw * precision) * availability;
  } else if (py::object(complexity.attr("n_qubits")) > py::int_(20)) {
    // A strategy other than the four above lands here or in the next branch. Above 20 qubits cost
    // and precision no longer count; at exactly 20 the near-even split below applies.
    total = 0.6 * speed + 0.4 * availability;
  } else {
    total = (0.33 * speed + 0.33 * cost + 0.34 * precision) * availability;
  }
  py::dict metadata;
  metadata["complexity"] = complexity;
  // Reads value, so the strategy must be an enum member or the like; a plain string raises here.
  metadata["strategy"] = strategy.attr("value");
  return score_cls(name, total, speed, cost, precision, capability, availability, metadata);
}

// Every registered backend scored, best first; equal totals keep registration order.
py::list ranked_scores(py::handle self, py::handle circuit, py::handle shots, bool positive_only) {
  py::list scores;
  py::object score = self.attr("score_backend");
  // A copy of the keys, so a scoring method that registers or removes a backend does not break the
  // iteration.
  py::list names = py::list(self.attr("backends"));
  for (py::handle name : kv::each(names)) {
    py::object s = score(name, circuit, shots);
    if (positive_only && !(py::object(s.attr("total_score")) > py::int_(0))) continue;
    scores.append(s);
  }
  return sorted_fn(scores, py::arg("key") = attrgetter("total_score"), py::arg("reverse") = true);
}

// Puts the router's strategy back on every way out of a selection. A destructor
// cannot throw: the C call reports a failure as unraisable instead.
class StrategyRestore {
 public:
  // Must be created before the strategy is overridden, since it saves the value found at that
  // moment.
  explicit StrategyRestore(py::object self) : self_(std::move(self)), saved_(self_.attr("strategy")) {}
  ~StrategyRestore() {
    if (PyObject_SetAttrString(self_.ptr(), "strategy", saved_.ptr()) < 0)
      kv::write_unraisable("restoring the router's strategy");
  }

 private:
  // The order matters: members are initialised as declared, and saved_ is read from self_.
  py::object self_, saved_;
};

py::object backend_of(py::handle self, py::handle name) { return py::object(self.attr("backends"))[name]; }

constexpr const char* kNoBackends = "No backends registered";
constexpr const char* kNoneSuitable = "No suitable backend found for circuit";

constexpr const char* kSelected = "Selected backend: {} (score={:.3f})";
constexpr const char* kAllScores = "All scores: {}";

py::object select_backend(kv::Call& c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("backends"))) kv::value_error(kNoBackends);
  StrategyRestore restore(self);
  // The override is written on the router because score_backend reads its strategy from there;
  // restore undoes it on return or on an error.
  if (!c.is_none("strategy")) self.attr("strategy") = c["strategy"];
  py::list scores = ranked_scores(self, c["circuit"], c["shots"], false);
  // The list is sorted best first, so a top total of 0 means that no backend has a positive one,
  // as when each is too small for the circuit.
  if (scores.empty() || py::object(scores[0].attr("total_score")).equal(py::int_(0))) kv::value_error(kNoneSuitable);
  py::object best = scores[0];
  py::object backend = backend_of(self, best.attr("backend_name"));
  logger.info(kv::sformat(kSelected, py::str(best.attr("backend_name")), best.attr("total_score")));
  if (logger.debugging()) {
    logger.debug(kv::sformat(kAllScores, kv::slice(scores, py::handle(), py::int_(3))));
  }
  return py::make_tuple(backend, best);
}

constexpr const char* kNoneAvailable = "No suitable backends available";
constexpr const char* kAllFailed = "All backends failed. Last error: {}";
constexpr const char* kAttempting = "Attempting execution with {} (attempt {}/{})";
constexpr const char* kSucceeded = "Execution successful with {} in {:.3f}s";
constexpr const char* kFailedWith = "Execution failed with {}: {}";

py::object execute_with_fallback(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = c["circuit"], shots = c["shots"], max_retries = c["max_retries"];
  // Ranked once with the router's own strategy: failures recorded below do not reorder the
  // candidates left. Backends totalling 0 are dropped, so one too small for the circuit is not
  // tried.
  py::list ranked = ranked_scores(self, circuit, shots, true);
  if (ranked.empty()) kv::value_error(kNoneAvailable);
  // Stays None if the slice below is empty, as with max_retries of 0; the final error then reports
  // None.
  py::object last_error = py::none();
  // slicing as the host does: a negative count drops candidates from the end
  py::list candidates = ranked[py::slice(py::none(), max_retries, py::none())];
  long long attempt = 0;
  // Each candidate gets one attempt, so max_retries limits how many backends are tried, not
  // repeats on the same one: with 5 ranked and a limit of 3, the last two are not reached.
  for (py::handle score : kv::each(candidates)) {
    ++attempt;
    py::object name = score.attr("backend_name");
    py::object backend = backend_of(self, name);
    std::string n = kv::str(name);
    logger.info(kv::sformat(kAttempting, kv::text(n), py::int_(attempt), py::str(max_retries)));
    double start = kv::host_time();
    try {
      py::object result = backend.attr("execute")(circuit, py::arg("shots") = shots);
      double elapsed = kv::host_time() - start;
      // the host's arithmetic on the caller's shot count, whatever its size
      py::object actual_cost = rate_of(self, name) * shots / py::int_(1000);
      self.attr("ruskenpel").attr("record_execution")(name, elapsed, py::arg("success") = true,
                                                      py::arg("cost") = actual_cost);
      logger.info(kv::sformat(kSucceeded, kv::text(n), py::float_(elapsed)));
      return result;
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      double elapsed = kv::host_time() - start;
      // Kept as a value of its own, because e ends with the catch block and the text is needed
      // after the loop.
      last_error = e.value();
      // The failed attempt's duration also enters the average time, and its 0.0 the average cost.
      self.attr("ruskenpel").attr("record_execution")(name, elapsed, py::arg("success") = false,
                                                      py::arg("cost") = 0.0);
      logger.warning(kv::sformat(kFailedWith, kv::text(n), kv::text(kv::error_text(e))));
    }
  }
  kv::runtime_error(kv::sformat(kAllFailed, py::str(last_error)));
}

py::object backend_statistics(kv::Call& c) {
  py::object self = c.self();
  py::object tracker = self.attr("ruskenpel");
  py::object capabilities = self.attr("capabilities");
  py::dict out;
  // Covers the backends registered now: one that has not run shows the tracker's defaults of 1.0,
  // 1.0 and 0.0, and the history of a removed one is left out.
  for (py::handle name : kv::each(py::list(self.attr("backends")))) {
    py::dict stats;
    stats["avg_execution_time"] = tracker.attr("get_avg_execution_time")(name);
    stats["success_rate"] = tracker.attr("get_success_rate")(name);
    stats["avg_cost"] = tracker.attr("get_avg_cost")(name);
    stats["capabilities"] = capabilities[name];
    out[name] = stats;
  }
  return out;
}

// Fills the $balanced placeholder in the signatures. It is a function, not a constant, because the
// enum member does not exist until the module loads.
kv::Defaults strategy_default() { return {{"balanced", member("BALANCED")}}; }

void define_SmartBackendRouter(kv::Module& mod) {
  router_cls =
      mod.class_("SmartBackendRouter")
          .doc("Multi-objective backend router that scores backends per circuit and runs with fallback")
          .def("__init__(self, strategy: RoutingStrategy = $balanced, performance_weight: float = 0.4, "
               "cost_weight: float = 0.3, precision_weight: float = 0.3)",
               router_init, "", strategy_default())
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
          .build();
}

// ---------------------------------------------------------------- create_fenwarly

py::object create_fenwarly(kv::Call& c) {
  py::object router = router_cls(py::arg("strategy") = c["strategy"]);
  py::object backends = c["backends"];
  if (backends.is_none() || !kv::is_true(backends)) return router;
  py::object register_one = router.attr("register_backend");
  // the pairs as they are now: a registration that changes the dictionary does not disturb the loop
  for (py::handle item : kv::each(py::list(backends.attr("items")()))) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    // No price is passed, so these backends are registered at the default 0.0 and get the best
    // cost score; call register_backend directly to set one.
    register_one(pair[0], pair[1]);
  }
  return router;
}

void define_create_fenwarly(kv::Module& mod) {
  mod.def("create_fenwarly(backends: dict | None = None, strategy: RoutingStrategy = $balanced)", create_fenwarly,
          "Create a smart backend router and register the given backends", strategy_default());
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Smart backend routing: per-circuit scoring of backends, strategies and execution with fallback.");
  py::object builtins = kv::import("builtins");
  sorted_fn = builtins.attr("sorted");
  kv::numpy();
  py::object collections = kv::import("collections");
  deque = collections.attr("deque");
  defaultdict = collections.attr("defaultdict");
  partial = kv::import("functools").attr("partial");
  attrgetter = kv::import("operator").attr("attrgetter");
  mod.attr("np", kv::numpy());
  mod.attr("UnifiedCircuit", kv::import("korvid.core").attr("UnifiedCircuit"));
  py::object backends = kv::import("korvid.backends");
  mod.attr("QuantumBackend", backends.attr("QuantumBackend"));
  mod.attr("BackendCapabilities", backends.attr("BackendCapabilities"));
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  // The enum comes first because the router and create_fenwarly need its BALANCED member for their
  // default argument while they are being defined.
  define_RoutingStrategy(mod);
  define_BackendScore(mod);
  define_CircuitComplexity(mod);
  define_PerformanceTracker(mod);
  define_SmartBackendRouter(mod);
  define_create_fenwarly(mod);
}
