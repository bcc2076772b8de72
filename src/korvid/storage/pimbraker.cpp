// korvid.storage.pimbraker: lowers the measurement cost of training. A policy that picks measurement
// bases and a shot budget from the training phase and the reported gradient variances, a measurement
// that runs a host backend in batches and stops once the leading outcome is known with enough
// confidence, and a holder that reports both with their combined savings.
//
// Fields are read from the objects at each use, so a caller's change takes effect at the next step;
// the policy hands out its own basis lists where callers expect to share them.
#include <cmath>

#include "kv/kv.h"

// Load-time imports: none of Korvid's modules (numpy, for the means of the variance history).

namespace {

kv::Logger logger;
// These three stay empty until the define functions run at module load. measure_with_early_stop
// builds its result through the first, and combined_init makes its default parts through the other
// two.
kv::Kept measurement_result;  // MeasurementResult
kv::Kept measurement_policy;  // AdaptiveMeasurementPolicy
kv::Kept early_stopping;      // EarlyStoppingMeasurement

// Gives the length as a Python integer, so it can be compared with min_bases and multiplied by
// shot counts, which are Python objects too.
py::object count_of(py::handle sequence) { return py::int_(py::len(sequence)); }

// ---------------------------------------------------------------- AdaptiveMeasurementPolicy

constexpr int kVarianceWindow = 10;    // reported variances a decision looks at
// The limits are strict: a mean of exactly 0.5 or 0.1 leaves the budget alone. Since 0.05 lies
// below 0.1, a mean that drops a basis also takes the shrinking branch.
constexpr double kGrowAbove = 0.5;     // mean variance above which the budget grows
constexpr double kShrinkBelow = 0.1;   // mean variance below which it shrinks
constexpr double kDropBasisBelow = 0.05;
constexpr double kGrowth = 1.2;
constexpr double kShrink = 0.9;

constexpr const char* kPolicyInit =
    "Initialized AdaptiveMeasurementPolicy: bases={}, shots={}, min_bases={}, threshold={}";
constexpr const char* kConfigLine = "Measurement config for '{}': bases={}, shots={}";
constexpr const char* kAdaptedLine =
    "Iteration {}: Adapted measurement policy (variance={:.4f}): shots: {} \u2192 {}, bases: {} \u2192 {} "
    "[Total saved: {} shots]";

// Sets up two basis lists with different roles: available_bases is the full set that exploration
// uses and policy_reset returns to, while active_bases is the one update_policy shortens.
void policy_init(kv::Call& c) {
  py::object self = c.self();
  py::object given = c["initial_bases"];
  // A non-empty list is kept as the caller's own object: changes through it show in the policy.
  py::list bases;
  // None and an empty list both select the default X, Y, Z.
  if (!given.is_none() && py::len(given) > 0)
    bases = py::reinterpret_borrow<py::list>(given);
  else
    for (const char* basis : {"X", "Y", "Z"}) bases.append(basis);
  self.attr("available_bases") = bases;
  self.attr("active_bases") = kv::list_of(bases);
  self.attr("min_bases") = c["min_bases"];
  // Kept apart from current_shots because policy_reset restores it and combined_statistics
  // measures the savings against it.
  self.attr("initial_shots") = c["initial_shots"];
  self.attr("current_shots") = c["initial_shots"];
  self.attr("min_shots") = c["min_shots"];
  self.attr("max_shots") = c["max_shots"];
  self.attr("confidence_threshold") = c["confidence_threshold"];
  self.attr("gradient_variance_history") = py::list();
  self.attr("iteration") = py::int_(0);
  self.attr("total_shots_saved") = py::int_(0);
  logger.info(kv::sformat(kPolicyInit, bases, c["initial_shots"], c["min_bases"], c["confidence_threshold"]));
}

// Reads the policy without changing it. With the defaults and no updates yet, exploration gives X,
// Y, Z at 4096 shots, refinement gives X at 4096, and convergence gives X, Y, Z at 1024. The
// adapted current_shots reaches the caller through the last branch alone; the other two use
// max_shots.
py::object get_measurement_config(kv::Call& c) {
  py::object self = c.self();
  py::object phase = c["training_phase"];
  py::object bases, shots;
  if (kv::equal(phase, "exploration")) {
    bases = self.attr("available_bases");
    shots = self.attr("max_shots");
  } else if (kv::equal(phase, "refinement")) {
    // Takes the first min_bases entries, so the order of the list decides which bases survive.
    // This matches update_policy, which drops from the end.
    bases = kv::slice(self.attr("active_bases"), {}, self.attr("min_bases"));
    shots = self.attr("max_shots");
  } else {  // "convergence", and any other phase
    bases = self.attr("active_bases");
    shots = self.attr("current_shots");
  }
  py::dict config;
  config["bases"] = bases;
  config["shots"] = shots;
  config["early_stop_confidence"] = self.attr("confidence_threshold");
  logger.debug(kv::sformat(kConfigLine, phase, py::len(bases), shots));
  return config;
}

// Records the variance, then decides from the mean of the last ten. The history is not emptied
// after a decision, so from the tenth value on each call decides again on a window moved by one,
// and a steady low variance shrinks the budget step by step.
void update_policy(kv::Call& c) {
  py::object self = c.self();
  py::object history = self.attr("gradient_variance_history");
  kv::append(history, c["gradient_variance"]);
  self.attr("iteration") = py::object(self.attr("iteration")) + py::int_(1);
  // With fewer than ten values the call still counts as an iteration and its variance is stored,
  // but budget and bases stay as they are.
  if (py::len(history) < static_cast<size_t>(kVarianceWindow)) return;

  py::object recent = kv::numpy().attr("mean")(kv::slice(history, py::int_(-kVarianceWindow), {}));
  // Both old values are taken before any change; the test for a change, the savings and the log
  // line below need them.
  py::object old_shots = self.attr("current_shots");
  py::object old_bases = count_of(self.attr("active_bases"));
  // a not-a-number mean fails every comparison and changes nothing
  if (kv::compare(recent, py::float_(kGrowAbove), Py_GT)) {
    py::object grown = kv::int_of(old_shots * py::float_(kGrowth));
    // The cap applies after the growth: 1000 shots become 1200, but 4000 would become 4800 and are
    // held at the default maximum of 4096.
    self.attr("current_shots") = kv::smaller(grown, self.attr("max_shots"));
  } else if (kv::compare(recent, py::float_(kShrinkBelow), Py_LT)) {
    py::object shrunk = kv::int_of(old_shots * py::float_(kShrink));
    // The floor works the same way: 1000 shots become 900, while 280 would become 252 and are held
    // at the default minimum of 256.
    self.attr("current_shots") = kv::larger(shrunk, self.attr("min_shots"));
  }
  // One basis at most goes per call, from the end, and none once the count is down to min_bases.
  // With X, Y, Z and a minimum of 1, two calls with a mean under 0.05 leave X. No branch here adds
  // a basis back; policy_reset does.
  py::object active = self.attr("active_bases");
  if (kv::compare(recent, py::float_(kDropBasisBelow), Py_LT) &&
      kv::compare(count_of(active), self.attr("min_bases"), Py_GT))
    self.attr("active_bases") = kv::slice(active, {}, py::int_(-1));

  py::object shots = self.attr("current_shots");
  py::object bases = count_of(self.attr("active_bases"));
  // A budget already at its limit with no basis dropped ends here, without a log line. If just the
  // bases changed, the call goes on and adds 0 to the savings.
  if (!kv::compare(shots, old_shots, Py_NE) && !kv::compare(bases, old_bases, Py_NE)) return;
  // The total is a net figure, because growth adds a negative difference: 1000 to 900 adds 100,
  // then 900 to 1080 takes off 180, which leaves -80.
  py::object saved = py::object(self.attr("total_shots_saved")) + (old_shots - shots);
  self.attr("total_shots_saved") = saved;
  logger.info(kv::sformat(kAdaptedLine, self.attr("iteration"), recent, old_shots, shots, old_bases, bases, saved));
}

// Until the first update the dictionary holds the iterations key alone, so a caller must look at
// that count before reading the other keys, as combined_statistics does.
py::object policy_statistics(kv::Call& c) {
  py::object self = c.self();
  py::object history = self.attr("gradient_variance_history");
  py::dict stats;
  if (py::len(history) == 0) {
    stats["iterations"] = py::int_(0);
    return stats;
  }
  py::object iteration = self.attr("iteration");
  py::object shots = self.attr("current_shots");
  stats["iterations"] = iteration;
  stats["current_shots"] = shots;
  stats["active_bases"] = count_of(self.attr("active_bases"));
  // This mean covers the whole history since the last reset, not the ten values update_policy
  // decides on, so it can differ from the variance in the log line.
  stats["mean_variance"] = kv::numpy().attr("mean")(history);
  stats["total_shots_saved"] = self.attr("total_shots_saved");
  // the mean of current_shots taken once per iteration is current_shots itself
  stats["avg_shots_per_iteration"] = kv::compare(iteration, py::int_(0), Py_GT)
                                         ? kv::numpy().attr("float64")(shots)
                                         : py::object(self.attr("initial_shots"));
  return stats;
}

// The limits, min_bases and the confidence threshold keep their values. Because the history is
// emptied, the next nine updates adapt nothing.
void policy_reset(kv::Call& c) {
  py::object self = c.self();
  self.attr("active_bases") = kv::list_of(self.attr("available_bases"));
  self.attr("current_shots") = self.attr("initial_shots");
  // Empties the list in place, so whoever holds the same list object sees it emptied as well.
  self.attr("gradient_variance_history").attr("clear")();
  self.attr("iteration") = py::int_(0);
  self.attr("total_shots_saved") = py::int_(0);
  logger.info("Reset AdaptiveMeasurementPolicy");
}

void define_AdaptiveMeasurementPolicy(kv::Module& mod) {
  measurement_policy =
      mod.class_("AdaptiveMeasurementPolicy")
          .doc("Picks measurement bases and a shot budget from the training phase, and adapts the budget\n"
               "and the active bases to the mean of the last ten reported gradient variances.")
          .def("__init__(self, initial_bases: Optional[List[str]] = None, min_bases: int = 1, "
               "initial_shots: int = 1024, min_shots: int = 256, max_shots: int = 4096, "
               "confidence_threshold: float = 0.95)",
               policy_init)
          .def("get_measurement_config(self, training_phase: str = 'convergence')", get_measurement_config,
               "Bases, shots and early-stop confidence for a training phase (\"exploration\",\n"
               "\"convergence\" or \"refinement\"; any other phase answers as \"convergence\").")
          .def("update_policy(self, gradient_variance: float)", update_policy,
               "Record a gradient variance; from the tenth on, adapt the budget and the bases.")
          .def("get_statistics(self)", policy_statistics, "Policy statistics.")
          .def("reset(self)", policy_reset, "Back to the initial budget and all available bases.")
          .build();
}

// ---------------------------------------------------------------- MeasurementResult

void define_MeasurementResult(kv::Module& mod) {
  // counts and shots have no default, so whoever creates a record must give both.
  measurement_result = mod.record("MeasurementResult")
                           .doc("Outcome of one measurement.")
                           .field("counts", "Dict[str, int]")
                           .field("shots", "int")
                           .field("early_stopped", "bool", py::bool_(false))
                           .field("confidence", "float", py::float_(0.0))
                           .field("execution_time_ms", "float", py::float_(0.0))
                           .field("bases_used", "Optional[List[str]]", py::none())
                           .build();
}

// ---------------------------------------------------------------- EarlyStoppingMeasurement

constexpr double kIntervalWidth = 3.92;  // two-sided 95 % normal interval: twice 1.96 standard errors

constexpr const char* kIntervalMessage = "check_interval must be at least 1";
constexpr const char* kMeasurerInit = "Initialized EarlyStoppingMeasurement: threshold={}, min_shots={}, check_interval={}";
constexpr const char* kEarlyStopLine = "Early stop at {}/{} shots (confidence={:.3f})";
constexpr const char* kTwiceMessage = "{} got multiple values for keyword argument 'shots'";

// Names read at every batch, made once (and interned, so lookups match by identity).
kv::Name s_check_interval{"check_interval"}, s_min_shots{"min_shots"}, s_confidence_threshold{"confidence_threshold"};
kv::Name s_measure_async{"measure_async"}, s_run_async{"run_async"}, s_run{"run"}, s_counts{"counts"};
// kv::call pairs these names with the last arguments, so the circuit goes by position and the
// batch size as shots.
kv::Keywords kw_shots{"shots"};  // the keyword names of a batch call
// Set in KV_MODULE before the classes are defined. confidence_of compares with it, and add_count
// starts a new outcome from it.
kv::Kept zero;

// A batch of fewer than one shot makes no progress: the measurement would never end.
py::object checked_interval(py::object interval) {
  // The checked object is handed back so that the loop uses the very value that passed the test; a
  // second read of the attribute could give another one.
  if (kv::compare(interval, py::int_(1), Py_LT)) kv::value_error(kIntervalMessage);
  return interval;
}

// 1 − the width of the 95 % interval around the leading outcome's share, within [0, 1]. A share the
// counts cannot give (more counts than shots, negative counts) has no interval: confidence 0.0.
double confidence_of(py::handle counts, py::handle total_shots) {
  // Without counts there is no leading outcome, and a total of 0 would divide by zero below. A
  // measurement that ran no batch gets its 0.0 here.
  if (PyDict_GET_SIZE(counts.ptr()) == 0 || kv::equal(total_shots, zero)) return 0.0;
  py::object largest;  // the host's max: the first of equal values
  for (auto [outcome, count] : kv::items(counts))
    if (!largest || kv::compare(count, largest, Py_GT)) largest = py::reinterpret_borrow<py::object>(count);
  double p = kv::as_f64(largest / total_shots);
  // Standard error of a share. For 90 of 100 shots, p is 0.9 and se is the root of 0.09 / 100,
  // which is 0.03, so the confidence is 1 - 3.92 * 0.03 = 0.8824. The same share over 600 shots
  // gives about 0.952.
  double se = std::sqrt(p * (1 - p) / kv::as_f64(total_shots));
  double c = 1.0 - kIntervalWidth * se;
  // This test has to come before the limits below. A not-a-number value fails c < 1.0, so the next
  // line would turn it into full confidence and end the measurement.
  if (std::isnan(c)) return 0.0;
  c = c < 1.0 ? c : 1.0;
  // Tiny samples can make the interval wider than 1: one count each for two outcomes gives about
  // -0.39, reported as 0.0.
  return c > 0.0 ? c : 0.0;
}

// The interval is checked first, so a refused value raises before any attribute is set.
void measurer_init(kv::Call& c) {
  py::object self = c.self();
  checked_interval(c["check_interval"]);
  // Confidence lies within 0 and 1, so a threshold above 1 turns early stopping off, and one of 0
  // or less stops at the first check after min_shots.
  self.attr("confidence_threshold") = c["confidence_threshold"];
  self.attr("min_shots") = c["min_shots"];
  self.attr("check_interval") = c["check_interval"];
  // measurer_reset repeats these four names; a new counter has to be added to both lists.
  for (const char* counter : {"total_measurements", "total_early_stops", "total_shots_executed", "total_shots_budgeted"})
    self.attr(counter) = py::int_(0);
  logger.info(kv::sformat(kMeasurerInit, c["confidence_threshold"], c["min_shots"], c["check_interval"]));
}

// How the host names a callable in a call error: "module.qualname()", or "qualname()" for builtins.
std::string callable_text(py::handle fn) {
  py::object qualname = kv::maybe_attr(fn, "__qualname__");
  // Callable objects without a qualified name, such as a functools.partial, are shown by their
  // string form.
  if (!qualname) return kv::str(fn);
  py::object module = kv::maybe_attr(fn, "__module__");
  if (module && !module.is_none() && !kv::equal(module, "builtins"))
    return kv::str(module) + "." + kv::str(qualname) + "()";
  return kv::str(qualname) + "()";
}

// op(circuit, shots=batch, **extra), with the host's error for a second "shots".
py::object call_backend(py::handle op, py::handle circuit, py::handle batch, const py::dict& extra) {
  if (extra.size() == 0) {
    return kv::call(op, kw_shots, circuit, batch);
  }
  // Must be tested before the merge: update would let the caller's shots replace the batch size,
  // and total_shots would then count shots that were not requested.
  if (extra.contains("shots")) kv::type_error(kv::sformat(kTwiceMessage, kv::text(callable_text(op))));
  // A fresh dictionary for each call keeps the caller's extra arguments unchanged from batch to
  // batch.
  py::dict kwargs;
  kwargs["shots"] = batch;
  kwargs.attr("update")(extra);
  return py::reinterpret_borrow<py::object>(op)(circuit, **kwargs);
}

// accumulated[outcome] = accumulated.get(outcome, 0) + count
void add_count(py::dict& accumulated, py::handle outcome, py::handle count) {
  py::object present = kv::get_or(accumulated, outcome);
  // An outcome not seen before starts from zero. After a batch of 00: 50, a batch of 00: 20 and
  // 11: 30 gives 00: 70 and 11: 30.
  py::object sum = (present ? py::handle(present) : py::handle(zero)) + count;
  accumulated[outcome] = sum;
}

// Every (outcome, count) pair of a batch's counts (kv::items: a plain dictionary in place, any other
// object through its items()).
void accumulate(py::dict& accumulated, py::handle counts) {
  for (auto [outcome, count] : kv::items(counts)) add_count(accumulated, outcome, count);
}

// Asks the backend for batch after batch, adds up the counts and ends at max_shots or once the
// confidence reaches the threshold. The call is taken by value, unlike in the plain methods,
// because the coroutine's frame can outlive the caller's argument across a suspension.
kv::Coro measure_with_early_stop(kv::Call c) {
  py::object self = c.self();
  py::object circuit = c["circuit"];
  py::object max_shots = c["max_shots"];
  py::object backend = c["backend"];
  py::dict extra = c.kwargs();

  // refused before anything runs, also when no batch would follow
  checked_interval(self.attr(s_check_interval));
  double start_time = kv::host_time();
  py::dict accumulated;
  py::object total_shots = py::int_(0);
  bool early_stopped = false;
  // A budget of 0 runs no batch: the result has empty counts, 0 shots and confidence 0.0, and it
  // still counts as a measurement.
  while (kv::compare(total_shots, max_shots, Py_LT)) {
    // Read and checked again for each batch, since other code can change the attribute while the
    // coroutine is suspended.
    py::object interval = checked_interval(self.attr(s_check_interval));
    // The last batch is cut to what is left, so the requested shots do not pass the budget: with
    // an interval of 50 and max_shots 120 the batches are 50, 50 and 20.
    py::object batch = kv::smaller(interval, max_shots - total_shots);

    // the operation is chosen anew for every batch
    py::object counts;
    // measure_async comes first and its awaited value is taken as the counts themselves, whereas
    // run_async must give an object with a counts attribute.
    if (py::object op = kv::maybe_attr(backend, s_measure_async)) {
      counts = co_await call_backend(op, circuit, batch, extra);
    } else if (py::object op = kv::maybe_attr(backend, s_run_async)) {
      py::object result = co_await call_backend(op, circuit, batch, extra);
      counts = result.attr(s_counts);
    } else {
      // run is synchronous: the event loop waits while it runs
      py::object result = call_backend(backend.attr(s_run), circuit, batch, extra);
      // run may give either form: an object with a counts attribute, or the counts directly. A
      // plain dictionary has no such attribute and is used as it is.
      py::object inner = kv::maybe_attr(result, s_counts);
      counts = inner ? inner : result;
    }
    accumulate(accumulated, counts);
    // the requested size, whatever the counts add up to
    total_shots = total_shots + batch;

    // Small samples mislead: 50 equal outcomes in a first batch give p = 1, no error and
    // confidence 1.0. With the defaults the first check therefore comes after the second batch, at
    // 100 shots.
    if (kv::compare(total_shots, self.attr(s_min_shots), Py_GE)) {
      py::object confidence = py::float_(confidence_of(accumulated, total_shots));
      // With the default threshold of 0.95 and a leading share that stays at 0.9, 550 shots give
      // just under 0.95 and 600 pass, so batches of 50 stop at 600.
      if (kv::compare(confidence, self.attr(s_confidence_threshold), Py_GE)) {
        early_stopped = true;
        logger.debug(kv::sformat(kEarlyStopLine, total_shots, max_shots, confidence));
        break;
      }
    }
  }

  // one block without suspension, so concurrent measurements on one instance count correctly
  self.attr("total_measurements") = py::object(self.attr("total_measurements")) + py::int_(1);
  if (early_stopped) self.attr("total_early_stops") = py::object(self.attr("total_early_stops")) + py::int_(1);
  // An exception from the backend leaves the coroutine before this block, so a failed measurement
  // changes none of the totals.
  self.attr("total_shots_executed") = py::object(self.attr("total_shots_executed")) + total_shots;
  // The full budget is added even after an early stop; measurer_statistics takes the savings from
  // the difference. A stop at 600 of 1000 shots saves 400.
  self.attr("total_shots_budgeted") = py::object(self.attr("total_shots_budgeted")) + max_shots;

  double execution_time_ms = (kv::host_time() - start_time) * 1000;
  // Computed again because the loop has a value only for totals that reached min_shots; a shorter
  // measurement needs its confidence too.
  double final_confidence = confidence_of(accumulated, total_shots);
  co_return measurement_result(py::arg("counts") = accumulated, py::arg("shots") = total_shots,
                               py::arg("early_stopped") = py::bool_(early_stopped),
                               py::arg("confidence") = final_confidence,
                               py::arg("execution_time_ms") = execution_time_ms);
}

// Derives averages and rates from the four totals. Two measurements of 1000 budgeted shots that
// ran 600 and 1000 give an average of 800 executed, 400 saved and a savings rate of 0.2.
py::object measurer_statistics(kv::Call& c) {
  py::object self = c.self();
  py::object measurements = self.attr("total_measurements");
  py::dict stats;
  // Nothing could be divided by 0 measurements, so the other keys are left out;
  // combined_statistics reads savings_rate with a default for this case.
  if (kv::equal(measurements, py::int_(0))) {
    stats["total_measurements"] = py::int_(0);
    return stats;
  }
  auto divide = [](py::handle a, py::handle b) { return a / b; };
  py::object stops = self.attr("total_early_stops");
  py::object executed = self.attr("total_shots_executed");
  py::object budgeted = self.attr("total_shots_budgeted");
  py::object saved = budgeted - executed;
  stats["total_measurements"] = measurements;
  stats["early_stops"] = stops;
  stats["early_stop_rate"] = divide(stops, measurements);
  stats["avg_shots_executed"] = divide(executed, measurements);
  stats["avg_shots_budgeted"] = divide(budgeted, measurements);
  stats["total_shots_saved"] = saved;
  // The budget is 0 when each measurement so far had max_shots 0; the rate is then 0 instead of a
  // division by zero.
  stats["savings_rate"] = kv::compare(budgeted, py::int_(0), Py_GT) ? divide(saved, budgeted) : py::int_(0);
  return stats;
}

void measurer_reset(kv::Call& c) {
  py::object self = c.self();
  // The settings stay. A measurement still running adds its whole figures when it ends, so shots
  // it ran before the reset appear in the new totals.
  for (const char* counter : {"total_measurements", "total_early_stops", "total_shots_executed", "total_shots_budgeted"})
    self.attr(counter) = py::int_(0);
  logger.info("Reset EarlyStoppingMeasurement statistics");
}

void define_EarlyStoppingMeasurement(kv::Module& mod) {
  // _compute_confidence exposes the function the loop calls directly in C++, so overriding that
  // method in a Python subclass does not change when a measurement stops.
  early_stopping =
      mod.class_("EarlyStoppingMeasurement")
          .doc("Measures a circuit on a host backend in batches of check_interval shots and stops once the\n"
               "most frequent outcome is known with confidence_threshold confidence; keeps running totals.")
          .def("__init__(self, confidence_threshold: float = 0.95, min_shots: int = 100, check_interval: int = 50)",
               measurer_init)
          .def_async("measure_with_early_stop(self, circuit, max_shots: int, backend, **kwargs)",
                     measure_with_early_stop,
                     "Measure with early stopping.\n\n"
                     "Args:\n    circuit: Circuit handed to the backend\n    max_shots: Shot budget\n"
                     "    backend: Object with measure_async, run_async or run (circuit, shots=...)\n"
                     "    **kwargs: Passed on to the backend\n\n"
                     "Returns:\n    MeasurementResult")
          .def("_compute_confidence(self, counts: dict, total_shots: int)",
               [](kv::Call& c) -> py::object { return py::float_(confidence_of(c["counts"], c["total_shots"])); },
               "Confidence of the most frequent outcome: 1 - the width of its 95 % interval, within [0, 1].")
          .def("get_statistics(self)", measurer_statistics, "Early-stop statistics.")
          .def("reset_statistics(self)", measurer_reset, "Set the running totals to 0.")
          .build();
}

// ---------------------------------------------------------------- CombinedAdaptiveMeasurement

void combined_init(kv::Call& c) {
  py::object self = c.self();
  py::object policy = c["measurement_policy"];
  // The test is truth, not None, so an object that counts as false is also replaced by a new
  // default policy. A given policy is held as the caller's own object.
  self.attr("policy") = kv::is_true(policy) ? policy : measurement_policy();
  py::object measurer = c["fennimold"];
  self.attr("early_stop") = kv::is_true(measurer) ? measurer : early_stopping();
  logger.info("Initialized CombinedAdaptiveMeasurement");
}

// mapping.get(key, 0)
py::object value_or_zero(py::handle mapping, const char* key) { return mapping.attr("get")(key, 0); }

// Collects both dictionaries through get_statistics, then adds an estimate once the policy has at
// least one update. From then on the policy must also offer initial_shots and available_bases.
py::object combined_statistics(kv::Call& c) {
  py::object self = c.self();
  py::object policy = self.attr("policy");
  py::object policy_stats = policy.attr("get_statistics")();
  py::object early_stop_stats = self.attr("early_stop").attr("get_statistics")();
  py::dict result;
  result["policy"] = policy_stats;
  result["fennimold"] = early_stop_stats;
  // Returning here keeps the lines below from reading current_shots and active_bases, which the
  // policy leaves out before its first update.
  if (!kv::compare(value_or_zero(policy_stats, "iterations"), py::int_(0), Py_GT)) return result;

  // Compares shots times bases, since each factor can shrink. From 1000 shots on 3 bases to 900 on
  // 2 is 3000 against 1800, a reduction of 0.4. A grown budget gives a negative reduction.
  py::object baseline = py::object(policy.attr("initial_shots")) * count_of(policy.attr("available_bases"));
  py::object budget = py::object(policy_stats["current_shots"]) * py::object(policy_stats["active_bases"]);
  py::object policy_savings = kv::compare(baseline, py::int_(0), Py_GT)
                                  ? (baseline - budget) / baseline
                                  : py::object(py::int_(0));
  py::object rate = value_or_zero(early_stop_stats, "savings_rate");
  py::object one = py::int_(1);
  py::dict savings;
  savings["policy_reduction"] = policy_savings;
  savings["early_stop_reduction"] = rate;
  // The remaining shares are multiplied, because early stopping saves on a budget the policy has
  // already cut: reductions of 0.4 and 0.2 leave 0.6 * 0.8 = 0.48, so the combined reduction is
  // 0.52, not 0.6.
  savings["combined_reduction"] = one - (one - policy_savings) * (one - rate);
  result["estimated_total_savings"] = savings;
  return result;
}

void define_CombinedAdaptiveMeasurement(kv::Module& mod) {
  mod.class_("CombinedAdaptiveMeasurement")
      .doc("Holds a measurement policy and an early-stopping measurement and reports their statistics\n"
           "with an estimate of the combined shot savings.")
      .def("__init__(self, measurement_policy: Optional[AdaptiveMeasurementPolicy] = None, "
           "fennimold: Optional[EarlyStoppingMeasurement] = None)",
           combined_init)
      .def("get_combined_statistics(self)", combined_statistics,
           "Both statistics dictionaries, and the estimated savings once the policy has adapted.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Adaptive measurement for training: AdaptiveMeasurementPolicy (bases and shot budget by training phase "
          "and gradient variance), EarlyStoppingMeasurement (batched measurement that stops once the leading "
          "outcome is known), MeasurementResult, and CombinedAdaptiveMeasurement holding both.");
  // Loads numpy with the module, so a missing installation shows at import and not at the tenth
  // policy update.
  kv::numpy();
  zero = py::int_(0);
  // Set before the classes are defined, since their constructors already write to the log.
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_AdaptiveMeasurementPolicy(mod);
  define_MeasurementResult(mod);
  define_EarlyStoppingMeasurement(mod);
  define_CombinedAdaptiveMeasurement(mod);
}
