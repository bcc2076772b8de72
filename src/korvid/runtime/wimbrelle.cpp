// korvid.runtime.wimbrelle: exchangeable gradient strategies over a loss of the parameter vector:
// the abstract interface, averaged SPSA with a decaying perturbation, an adaptive wrapper that tunes
// its sample count from the recent variance, and two placeholders.
#include <cmath>
#include <vector>

#include "kv/kv.h"

#include "korvid/common/reductions.h"
#include "korvid/common/spsa.h"

// Load-time imports: korvid.ml.bravellin (SPSAGradientEstimator, as BaseSPSAEstimator),
// korvid.backends.brisgane (QuantumCircuit).

namespace {

namespace spsa = korvid::ml::spsa;
namespace reductions = korvid::reductions;

// The oldest variance is dropped beyond this length, so get_statistics describes at most the last
// 100 estimates.
constexpr Py_ssize_t kHistoryCapacity = 100;
// No adjustment happens before this many variances are recorded; from the tenth estimate on, each
// one can move the sample count by one step.
constexpr Py_ssize_t kAdaptWindow = 10;
constexpr long kMostSamples = 5;
constexpr long kFewestSamples = 1;

kv::Logger logger;
// Kept as the module rather than as single functions, so gather and iscoroutinefunction are looked
// up on it for each estimate.
kv::Kept asyncio;
// This handle and the two below are filled while the module loads; the class definitions and the
// estimates read them afterwards.
kv::Kept estimate_cls;  // GradientEstimate
kv::Kept strategy_cls;  // GradientStrategy
kv::Kept base_estimator_cls;

// ---------------------------------------------------------------- GradientEstimate

void define_GradientEstimate(kv::Module& mod) {
  // spsa_estimate fills this record by position, so the order of the fields is part of its
  // contract. The fields must also stay assignable, because adaptive_estimate replaces a missing
  // or empty metadata.
  estimate_cls = mod.record("GradientEstimate")
                     .doc("Result of one gradient strategy's estimate")
                     .field("gradient", "np.ndarray")
                     .field("variance", "float")
                     .field("n_circuit_executions", "int")
                     .field("computation_time_ms", "float")
                     .field("strategy_name", "str")
                     .field("metadata", "Optional[Dict[str, Any]]", py::none())
                     .build();
}

// ---------------------------------------------------------------- GradientStrategy

void define_GradientStrategy(kv::Module& mod) {
  // Kept in strategy_cls because every strategy class below names it as its base.
  strategy_cls = mod.abstract_class("GradientStrategy")
                     .doc("A way of estimating the gradient of a loss over the parameter vector.")
                     .def_abstract_async("estimate_gradient(self, circuit: QuantumCircuit, params, loss_fn, **kwargs)",
                                         {}, "The gradient of loss_fn at params, as a GradientEstimate.")
                     .abstract_property("name", {}, "The strategy's name for logging and tracking.")
                     .build();
}

// ---------------------------------------------------------------- SPSAGradientEstimator

constexpr const char* kTooFewSamples = "samples_per_gradient must be at least 1, got {}";

// The sample count as an estimate reads it; a count below 1 would average no sample at all.
long long sample_count(py::handle value) {
  // The bound is checked on the host integer before it is narrowed, so zero and negative counts
  // get the ValueError whatever their size.
  py::object count = kv::to_int(value, "samples_per_gradient");
  if (kv::compare(count, py::int_(1), Py_LT)) kv::value_error(kv::sformat(kTooFewSamples, count));
  return count.cast<long long>();
}

constexpr const char* kSpsaInitialized = "Initialized SPSA gradient estimator: epsilon={}, samples={}, adaptive={}";

// Sets up the state that spsa_estimate reads back from the attributes on each call, so a later
// assignment to epsilon, samples_per_gradient or adaptive_epsilon takes effect at the next
// estimate.
void spsa_init(kv::Call& c) {
  py::handle self = c.self();
  // Called only for its check, so a bad count is refused before any attribute is set. The
  // attribute below keeps the value as the caller gave it.
  sample_count(c["samples_per_gradient"]);
  // the base estimator takes the strategy's perturbation as its initial gain
  self.attr("_base_estimator") = base_estimator_cls(py::arg("backend") = c["backend"],
                                                    py::arg("c_initial") = c["epsilon"]);
  self.attr("epsilon") = c["epsilon"];
  self.attr("samples_per_gradient") = c["samples_per_gradient"];
  self.attr("adaptive_epsilon") = kv::truth(c["adaptive_epsilon"]);
  // Counts finished estimates and drives the decay of epsilon; it starts at 0 so the first
  // estimate uses epsilon undivided.
  self.attr("iteration") = py::int_(0);
  logger.info(kv::sformat(kSpsaInitialized, self.attr("epsilon"), self.attr("samples_per_gradient"),
                          self.attr("adaptive_epsilon")));
}

// The call is taken by value so that it lives in the coroutine's frame: the arguments must outlast
// each suspension while losses are awaited.
kv::Coro spsa_estimate(kv::Call c) {
  py::object self = c.self();
  py::object params = c["params"], loss_fn = c["loss_fn"];
  // The time reported covers the whole estimate, including the waiting for awaited losses.
  double start = kv::host_time();
  const Py_ssize_t n = py::len(params);
  py::object epsilon = self.attr("epsilon");
  // The decay divides the configured epsilon and never writes it back, so it does not compound.
  // With epsilon 0.1, iteration 0 gives 0.1 and iteration 100 gives 0.1 / 2 = 0.05.
  if (kv::is_true(self.attr("adaptive_epsilon")))
    epsilon = epsilon / (py::int_(1) + py::object(self.attr("iteration")) / py::int_(100));
  // The quotient needs a plain double, while the host object goes on to the shifted points and the
  // metadata; both come from the same decayed value.
  const double eps = reductions::real_of(epsilon.ptr());
  py::object samples = self.attr("samples_per_gradient");
  // Checked again because the attribute can be reassigned after construction, as step_samples
  // does. The count is then fixed for this estimate, and a bad one fails before any perturbation
  // is drawn or loss run.
  const long long count = sample_count(samples);
  // both evaluations of a coroutine-function loss are in flight together; an ordinary loss is
  // called twice in order
  const bool awaited = kv::is_true(asyncio.attr("iscoroutinefunction")(loss_fn));
  // Each sample's own gradient is kept beside the running total, since the spread over samples can
  // only be taken once all are known.
  std::vector<std::vector<double>> estimates;
  std::vector<double> total(static_cast<size_t>(n), 0.0);
  for (long long k = 0; k < count; ++k) {
    py::object delta = spsa::draw_perturbation(n);
    // read before any loss runs: a replaced generator may hand back another count
    const kv::Float64Run drawn(delta, n, "numpy.random.choice");
    // The buffer starts as the ±1 vector and is scaled in place below. Dividing by a component of
    // δ equals multiplying by it, as 1/1 = 1 and 1/(−1) = −1, so no division per coordinate is
    // needed.
    std::vector<double> g(drawn.data(), drawn.data() + n);
    auto [plus, minus] = spsa::shifted(params, delta, epsilon);
    std::vector<py::object> losses;
    if (awaited) {
      py::list points;
      points.append(plus);
      points.append(minus);
      py::list runs =
          kv::make_coroutines(points, [&](py::handle theta, Py_ssize_t) { return loss_fn(theta); });
      // gather returns results in the order of its arguments, whichever finishes first, so the
      // first loss belongs to the plus point. Swapping the two would flip the gradient's sign.
      losses = kv::unpack(co_await asyncio.attr("gather")(*runs), 2);
    } else {
      // An ordinary loss must return its number directly, as nothing is awaited here; the event
      // loop stands still while it runs.
      losses.push_back(loss_fn(plus));
      losses.push_back(loss_fn(minus));
    }
    // One scalar serves every coordinate. Losses 1.2 and 0.8 at ε = 0.1 give 0.4 / 0.2 = 2, so δ =
    // (1, −1) yields the sample gradient (2, −2).
    double quotient =
        (reductions::real_of(losses[0].ptr()) - reductions::real_of(losses[1].ptr())) / (2.0 * eps);
    for (Py_ssize_t i = 0; i < n; ++i) {
      g[i] *= quotient;
      total[i] += g[i];
    }
    estimates.push_back(std::move(g));
  }
  py::object gradient = kv::empty({n}, "float64");
  // Stays 0 for a single sample, which has no spread to measure.
  double variance = 0.0;
  {
    kv::ArrayView view(gradient, true);
    double* out = view.as<double>();
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = total[i] / static_cast<double>(count);
    if (estimates.size() > 1) {
      std::vector<double> spreads(static_cast<size_t>(n)), column(estimates.size());
      for (Py_ssize_t i = 0; i < n; ++i) {
        // Gathers one coordinate across all samples. Its variance is taken per coordinate and then
        // averaged over the coordinates, so samples (2, −2) and (2, 2) have no spread in the first
        // and all of it in the second.
        for (size_t k = 0; k < estimates.size(); ++k) column[k] = estimates[k][i];
        spreads[i] = reductions::variance(column);
      }
      variance = reductions::mean(spreads);
    }
  }
  // Reached only when every loss has succeeded, so a failed estimate does not advance the decay.
  // The attribute is read afresh here, so estimates that overlap while awaiting each add their
  // one.
  self.attr("iteration") = py::object(self.attr("iteration")) + py::int_(1);
  double elapsed_ms = (kv::host_time() - start) * 1000.0;
  py::dict metadata;
  metadata["epsilon"] = epsilon;
  // This is the count after the step above, while epsilon was computed from the count before it:
  // the first estimate reports iteration 1 with the undecayed epsilon.
  metadata["iteration"] = self.attr("iteration");
  metadata["samples"] = samples;
  // Two loss evaluations are counted per sample, so 3 samples report 6 executions.
  co_return estimate_cls(gradient, py::float_(variance), py::int_(2 * count), py::float_(elapsed_ms),
                         self.attr("name"), metadata);
}

py::object spsa_name(kv::Call&) { return py::str("SPSA"); }

void define_SPSAGradientEstimator(kv::Module& mod) {
  mod.class_("SPSAGradientEstimator")
      .base(strategy_cls)
      .doc("SPSA over the loss alone: each of samples_per_gradient samples evaluates the loss at θ ± ε·δ for a "
           "random ±1 vector δ from numpy's global generator; the estimate is their mean and its variance their "
           "spread. With adaptive_epsilon, ε = epsilon / (1 + iteration / 100).")
      .def("__init__(self, epsilon: float = 0.1, samples_per_gradient: int = 1, adaptive_epsilon=True, "
           "backend: str = 'simulator')",
           spsa_init)
      .def_async("estimate_gradient(self, circuit: QuantumCircuit, params, loss_fn, **kwargs)", spsa_estimate,
                 "The averaged SPSA estimate; a coroutine-function loss has both points of a sample evaluated "
                 "together. The circuit and further keywords are not read.")
      .property("name", spsa_name)
      .build();
}

// ---------------------------------------------------------------- AdaptiveGradientEstimator

constexpr const char* kAdaptiveInitialized =
    "Initialized adaptive gradient estimator: variance_threshold={}, depth_threshold={}";

void adaptive_init(kv::Call& c) {
  py::handle self = c.self();
  // The caller's object itself is held, so a change of its samples_per_gradient by step_samples is
  // seen by whoever else uses that strategy.
  self.attr("spsa") = c["spsa_estimator"];
  self.attr("variance_threshold") = c["variance_threshold"];
  self.attr("depth_threshold") = c["depth_threshold"];
  self.attr("variance_history") = py::list();
  logger.info(kv::sformat(kAdaptiveInitialized, self.attr("variance_threshold"), self.attr("depth_threshold")));
}

constexpr const char* kIncreased = "Increased SPSA samples: {} → {} (variance={})";
constexpr const char* kReduced = "Reduced SPSA samples: {} → {} (variance={})";

// Moves the wrapped count one step towards its bound (min(old + 1, 5) or max(old − 1, 1), as the
// host's min and max pick) and logs when the value read back differs.
void step_samples(py::handle wrapped, bool up, double recent) {
  py::object old = wrapped.attr("samples_per_gradient");
  // At the upper end 5 would move to 6 and the bound 5 is chosen; at the lower end 1 would move to
  // 0 and the bound 1 is chosen. In both cases the count is unchanged and nothing is logged.
  py::object bound = py::int_(up ? kMostSamples : kFewestSamples);
  py::object moved = up ? old + py::int_(1) : old - py::int_(1);
  py::object chosen = kv::compare(bound, moved, up ? Py_LT : Py_GT) ? bound : moved;
  wrapped.attr("samples_per_gradient") = chosen;
  py::object now = wrapped.attr("samples_per_gradient");
  if (!kv::equal(now, old))
    logger.info(kv::sformat(up ? kIncreased : kReduced, old, now, kv::fixed(recent, 4)));
}

// Delegates the estimate, then adjusts the wrapped strategy from the recorded variances. The
// adjustment follows the await, so it affects the next estimate and not the one returned.
kv::Coro adaptive_estimate(kv::Call c) {
  py::object self = c.self();
  // Read once, so the strategy that made the estimate is also the one adjusted, even if the
  // attribute is replaced during the await.
  py::object wrapped = self.attr("spsa");
  py::object estimate =
      co_await wrapped.attr("estimate_gradient")(c["circuit"], c["params"], c["loss_fn"], **py::dict(c.kwargs()));
  // The attribute already holds a list, so this names the same object and the append below is kept
  // on self.
  py::list history = self.attr("variance_history");
  history.append(estimate.attr("variance"));
  // One entry is added per call, so removing one is enough to hold the limit.
  if (py::len(history) > kHistoryCapacity) history.attr("pop")(0);
  if (py::len(history) >= kAdaptWindow) {
    double recent = reductions::mean(reductions::reals(kv::slice(history, py::int_(-kAdaptWindow), py::none())));
    py::object threshold = self.attr("variance_threshold");
    py::object r = py::float_(recent);
    // Between half the threshold and the threshold nothing moves, which keeps the count from
    // swinging on small changes. With 0.1, a mean of 0.12 raises it, 0.07 leaves it and 0.04
    // lowers it.
    if (kv::compare(r, threshold, Py_GT)) step_samples(wrapped, true, recent);
    else if (kv::compare(r, threshold / py::int_(2), Py_LT)) step_samples(wrapped, false, recent);
  }
  py::object metadata = estimate.attr("metadata");
  if (metadata.is_none() || !kv::is_true(metadata)) {
    metadata = py::dict();
    // A fresh dict has to be stored back on the record, or the two entries below would be lost; a
    // filled one is simply extended in place.
    estimate.attr("metadata") = metadata;
  }
  metadata["adaptive_strategy"] = py::bool_(true);
  metadata["variance_history_size"] = py::int_(py::len(history));
  co_return estimate;
}

py::object adaptive_name(kv::Call&) { return py::str("Adaptive"); }

py::object adaptive_statistics(kv::Call& c) {
  py::object self = c.self();
  py::dict stats;
  std::vector<double> history = reductions::reals(self.attr("variance_history"));
  // Before the first estimate the result is an empty dict with none of the keys below, so callers
  // must not index it unchecked.
  if (history.empty()) return stats;
  stats["variance_history_size"] = py::int_(history.size());
  stats["mean_variance"] = py::float_(reductions::mean(history));
  stats["std_variance"] = py::float_(std::sqrt(reductions::variance(history)));
  stats["current_spsa_samples"] = self.attr("spsa").attr("samples_per_gradient");
  return stats;
}

void define_AdaptiveGradientEstimator(kv::Module& mod) {
  mod.class_("AdaptiveGradientEstimator")
      .base(strategy_cls)
      .doc("Wraps an SPSA strategy and, from the mean variance of the last 10 estimates, raises its "
           "samples_per_gradient (up to 5) when above variance_threshold or lowers it (down to 1) when below half "
           "of it.")
      .def("__init__(self, spsa_estimator, variance_threshold: float = 0.1, depth_threshold: int = 10)",
           adaptive_init)
      .def_async("estimate_gradient(self, circuit: QuantumCircuit, params, loss_fn, **kwargs)", adaptive_estimate,
                 "The wrapped strategy's estimate, its variance recorded and two metadata entries added.")
      .property("name", adaptive_name)
      .def("get_statistics(self)", adaptive_statistics,
           "History size, mean and population std of the recorded variances, and the wrapped sample count.")
      .build();
}

// ---------------------------------------------------------------- the placeholders

constexpr const char* kNotYet = "Not yet implemented";

// The co_return makes this function a coroutine, as its return type requires, although the line
// before it raises.
kv::Coro not_yet(kv::Call) {
  kv::not_implemented(kNotYet);
  co_return py::none();
}

// The lambdas keep message and name as bare pointers for as long as the class exists, so callers
// must pass strings of static lifetime, such as literals.
void define_placeholder(kv::Module& mod, const char* cls, const char* message, const char* name, const char* doc) {
  mod.class_(cls)
      .base(strategy_cls)
      .doc(doc)
      .def("__init__(self)",
           [message](kv::Call&) { kv::not_implemented(message); })
      .def_async("estimate_gradient(self, circuit: QuantumCircuit, params, loss_fn, **kwargs)", not_yet)
      .property("name", [name](kv::Call&) -> py::object { return py::str(name); })
      .build();
}

void define_ParameterShiftGradientEstimator(kv::Module& mod) {
  define_placeholder(mod, "ParameterShiftGradientEstimator",
                     "Parameter-shift gradient estimator will be implemented in v4.2", "ParameterShift",
                     "Holds the place of a parameter-shift strategy; it cannot be made yet.");
}

void define_NaturalGradientEstimator(kv::Module& mod) {
  define_placeholder(mod, "NaturalGradientEstimator", "Natural gradient estimator is in research phase",
                     "NaturalGradient", "Holds the place of a natural-gradient strategy; it cannot be made yet.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Gradient strategies over a loss of the parameter vector: the interface, SPSA, adaptive SPSA and two "
          "placeholders.");
  asyncio = kv::import("asyncio");
  base_estimator_cls = kv::import("korvid.ml.bravellin").attr("SPSAGradientEstimator");
  mod.attr("BaseSPSAEstimator", base_estimator_cls.get());
  mod.attr("QuantumCircuit", kv::import("korvid.backends.brisgane").attr("QuantumCircuit"));
  logger = mod.logger();
  // The order matters: GradientStrategy must be built before the classes below it, which read
  // strategy_cls as their base while being defined.
  define_GradientEstimate(mod);
  define_GradientStrategy(mod);
  define_SPSAGradientEstimator(mod);
  define_AdaptiveGradientEstimator(mod);
  define_ParameterShiftGradientEstimator(mod);
  define_NaturalGradientEstimator(mod);
}
