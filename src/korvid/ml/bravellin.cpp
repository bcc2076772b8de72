// korvid.ml.bravellin: gradients of a circuit-based loss by simultaneous perturbation (SPSA), two
// circuit runs per estimate whatever the number of parameters, and a wrapper that retunes the
// estimator's gains from its recent gradients and losses.
#include "kv/kv.h"

#include "korvid/common/backend_interface.h"
#include "korvid/common/reductions.h"
#include "korvid/common/spsa.h"

// Load-time imports: korvid.backends.brisgane (ExecutionResult, QuantumBackend, QuantumCircuit).

namespace {

namespace backends = korvid::backends;
namespace spsa = korvid::ml::spsa;
namespace reductions = korvid::reductions;

// Bounds what adapt_gains looks at, not what is stored: the history lists keep every entry until
// reset.
constexpr Py_ssize_t kAdaptWindow = 10;

kv::Logger logger;
kv::Kept asyncio;
kv::Kept gradient_result;  // GradientResult
kv::Kept estimator_cls;    // SPSAGradientEstimator
kv::Kept text_spsa;
backends::Interface brisgane;

// Names an estimate reads and writes, made once.
kv::Name s_backend{"backend"}, s_execute_circuit{"execute_circuit"}, s_gather{"gather"},
    s_min_perturbation{"min_perturbation"}, s_total_circuits{"total_circuits"},
    s_total_circuits_executed{"total_circuits_executed"};
kv::Keywords kw_shots{"shots"};

// ---------------------------------------------------------------- GradientResult

void define_GradientResult(kv::Module& mod) { gradient_result = spsa::define_gradient_result(mod, "spsa"); }

// ---------------------------------------------------------------- SPSAGradientEstimator

void estimator_init(kv::Call& c) {
  py::handle self = c.self();
  self.attr("backend") = c["backend"];
  self.attr("c_decay") = c["c_decay"];
  self.attr("a_decay") = c["a_decay"];
  self.attr("c_initial") = c["c_initial"];
  self.attr("a_initial") = c["a_initial"];
  self.attr("min_perturbation") = c["min_perturbation"];
  self.attr("iteration") = py::int_(0);
  self.attr("total_circuits_executed") = py::int_(0);
  self.attr("total_time_ms") = py::float_(0.0);
}

py::object get_gain_parameters(kv::Call& c) {
  py::object self = c.self();
  return spsa::gain_pair(self, c.i64("iteration"), self.attr(s_min_perturbation));
}

// δ[index] = 0 for each frozen index, by numpy's indexing (a negative index counts from the end,
// a bad one is numpy's IndexError).
void freeze(py::handle delta, py::handle frozen_indices) {
  // None must be tested first, because taking its length would raise. None and an empty set both
  // leave δ as drawn.
  if (frozen_indices.is_none() || py::len(frozen_indices) == 0) return;
  py::object zero = py::int_(0);
  for (py::handle index : frozen_indices) delta[index] = zero;
}

constexpr const char* kExecuting = "SPSA iteration {}: Executing 2 circuits with c_k={}";
constexpr const char* kComputed = "SPSA gradient computed: loss={:.4f}, ||∇||={:.4f}, time={:.2f}ms, circuits=2";

// The call is taken by value so that it lives in the coroutine's frame: circuit_builder,
// loss_function and frozen_indices are looked up after the start, the loss function even after the
// await.
kv::Coro estimate_gradient(kv::Call c) {
  py::object self = c.self();
  py::object parameters = c["parameters"], shots = c["shots"];
  double start = kv::host_time();
  auto [c_k, a_k] = spsa::gains_through(self);
  // Drawn for the full parameter count before anything is frozen, so the draw does not depend on
  // which indices are frozen.
  py::object delta = spsa::draw_perturbation(py::len(parameters));
  // Must come before the shift: a zero in δ makes θ + c_k·δ and θ − c_k·δ equal at that index, so
  // both circuits see the unchanged parameter.
  freeze(delta, c["frozen_indices"]);
  auto [theta_plus, theta_minus] = spsa::shifted(parameters, delta, c_k);
  py::object builder = c["circuit_builder"];
  py::list circuits;
  // Plus goes first, minus second. The losses are later picked by position, so swapping these two
  // lines would flip the sign of the gradient.
  circuits.append(builder(theta_plus));
  circuits.append(builder(theta_minus));
  // The level is tested first so that the message is not formatted when debug logging is off.
  if (logger.debugging())
    logger.debug(kv::sformat(kExecuting, self.attr(spsa::s_iteration), kv::format(c_k, ".6f")));
  py::object execute = self.attr(s_backend).attr(s_execute_circuit);
  py::list runs = kv::make_coroutines(circuits, [&](py::handle circuit, Py_ssize_t) {
    return kv::call(execute, kw_shots, circuit, shots);
  });
  // gather returns results in argument order, whichever run finishes first, so index 0 stays the
  // plus circuit. If a run raises, the exception leaves here, before any loss is computed or
  // complete is reached.
  py::object results = co_await asyncio.attr(s_gather)(*runs);
  py::object loss_function = c["loss_function"];
  py::object loss_plus = loss_function(results[py::int_(0)]);
  py::object loss_minus = loss_function(results[py::int_(1)]);
  // Takes the same c_k that shifted the parameters, so the difference quotient matches the step
  // actually taken. Because start was read before the circuits were built, the elapsed time covers
  // building, waiting and both loss calls.
  spsa::Completed done =
      spsa::complete(self, s_total_circuits_executed, 2, reductions::real_of(loss_plus.ptr()),
                     reductions::real_of(loss_minus.ptr()), c_k, delta, start);
  // The gradient norm is needed only for this message, so it is computed only when info logging is
  // on.
  if (logger.enabled(kv::Logger::kInfo))
    logger.info(kv::sformat(kComputed, done.value, reductions::norm(done.gradients), done.elapsed_ms));
  py::dict metadata;
  metadata[spsa::s_iteration] = self.attr(spsa::s_iteration);
  metadata[spsa::s_c_k] = c_k;
  // a_k plays no part in the estimate; it is only reported, next to the c_k that was used.
  metadata[spsa::s_a_k] = a_k;
  metadata[spsa::s_loss_plus] = loss_plus;
  metadata[spsa::s_loss_minus] = loss_minus;
  metadata[spsa::s_perturbation_norm] = py::float_(spsa::perturbation_norm(delta));
  metadata[s_total_circuits] = self.attr(s_total_circuits_executed);
  // The 2 counts this estimate's circuits, while total_circuits in the metadata is the estimator's
  // running total.
  co_return gradient_result(done.gradients, py::float_(done.value), py::int_(2), py::float_(done.elapsed_ms), text_spsa,
                            metadata);
}

// Runs an ordinary estimate, so the counters and gain schedule move on as usual, then blends its
// gradient with the stored average. There is no frozen_indices argument here, so every parameter
// is perturbed.
kv::Coro estimate_gradient_with_momentum(kv::Call c) {
  py::object self = c.self();
  py::object result =
      co_await self.attr("estimate_gradient")(c["circuit_builder"], c["loss_function"], c["parameters"], c["shots"]);
  // The buffer does not exist until the first call has finished, and reset removes it. Without it
  // the raw gradient is returned and becomes the start of the average.
  py::object buffer = kv::maybe_attr(self, "_momentum_buffer");
  if (buffer) {
    py::object beta = c["momentum"];
    py::object rest = py::int_(1) - beta;
    // With momentum 0.9, a buffered 1.0 and a new 2.0 give 0.9·1.0 + 0.1·2.0 = 1.1. The buffer
    // must match the gradient's shape, so call reset before changing the number of parameters.
    result.attr("gradients") = beta * buffer + rest * py::object(result.attr("gradients"));
  }
  // Stores the blended gradient, not the raw one, which is what makes the average exponential.
  self.attr("_momentum_buffer") = result.attr("gradients");
  co_return result;
}

// With iteration back at 0 the schedule restarts at k = 1, from whatever c_initial and a_initial
// hold now, including values retuned by adapt_gains.
void estimator_reset(kv::Call& c) {
  py::object self = c.self();
  self.attr("iteration") = py::int_(0);
  self.attr("total_circuits_executed") = py::int_(0);
  self.attr("total_time_ms") = py::float_(0.0);
  // Deleting a missing attribute would raise, and the buffer exists only once the momentum variant
  // has been used.
  if (kv::maybe_attr(self, "_momentum_buffer")) py::delattr(self, "_momentum_buffer");
}

py::object estimator_statistics(kv::Call& c) {
  py::object self = c.self();
  py::object iteration = self.attr("iteration"), total_ms = self.attr("total_time_ms");
  // Before the first estimate the average is a plain 0 instead of a division by zero. After 4
  // estimates taking 30 ms in total it is 7.5.
  py::object average = kv::compare(iteration, py::int_(0), Py_GT) ? total_ms / iteration : py::object(py::int_(0));
  // The stored iteration is the zero-based index of the estimate to come, so these are the gains
  // it will use, not those of the last one.
  std::vector<py::object> gains = kv::unpack(self.attr("get_gain_parameters")(iteration), 2);
  py::dict stats;
  stats["iteration"] = iteration;
  stats["total_circuits_executed"] = self.attr("total_circuits_executed");
  stats["total_time_ms"] = total_ms;
  stats["avg_time_per_gradient_ms"] = average;
  stats["current_c_k"] = gains[0];
  stats["current_a_k"] = gains[1];
  return stats;
}

void define_SPSAGradientEstimator(kv::Module& mod) {
  // Kept because optimizer_init calls this class to build its inner estimator.
  estimator_cls =
      mod.class_("SPSAGradientEstimator")
          .doc("Estimates the gradient of a circuit-based loss by simultaneous perturbation: one random ±1 "
               "perturbation of every parameter, two circuit runs awaited together, one difference quotient. The "
               "perturbation is drawn from numpy's global generator, so seeding it makes estimates repeatable.")
          .def("__init__(self, backend: QuantumBackend, c_decay: float = 0.101, a_decay: float = 0.602, "
               "c_initial: float = 0.1, a_initial: float = 0.01, min_perturbation: float = 0.0001)",
               estimator_init)
          .def("get_gain_parameters(self, iteration: int)", get_gain_parameters,
               "(c_k, a_k) for the zero-based iteration: c_initial / k**c_decay (at least min_perturbation) and "
               "a_initial / k**a_decay, with k = iteration + 1.")
          .def_async("estimate_gradient(self, circuit_builder, loss_function, parameters, shots: int = 1000, "
                     "frozen_indices: set | None = None)",
                     estimate_gradient,
                     "Builds the circuits at θ ± c_k·δ, runs both on the backend and returns a GradientResult. "
                     "Frozen indices are neither perturbed nor given a gradient; the parameters are not modified.")
          .def_async("estimate_gradient_with_momentum(self, circuit_builder, loss_function, parameters, "
                     "momentum: float = 0.9, shots: int = 1000)",
                     estimate_gradient_with_momentum,
                     "An estimate whose gradient is an exponential moving average of the raw estimates, started "
                     "at the first one.")
          .def("reset(self)", estimator_reset, "Zeroes the counters and drops the momentum buffer; gains stay.")
          .def("get_statistics(self)", estimator_statistics, "Counters, mean time per estimate and the next gains.")
          .build();
}

// ---------------------------------------------------------------- SPSAOptimizerWithAdaptiveGains

void optimizer_init(kv::Call& c) {
  // adapt_every is stored unchecked; a 0 shows up only in optimizer_estimate, once the inner
  // iteration is above 0.
  py::handle self = c.self();
  self.attr("backend") = c["backend"];
  self.attr("adapt_every") = c["adapt_every"];
  self.attr("spsa") = estimator_cls(c["backend"]);
  self.attr("gradient_history") = py::list();
  self.attr("loss_history") = py::list();
}

// Adaptation runs before the estimate, so new gains apply to it at once. With adapt_every = 10 it
// happens when 10, 20, 30 estimates are done, that is, ahead of the 11th, 21st and 31st.
kv::Coro optimizer_estimate(kv::Call c) {
  py::object self = c.self();
  py::object done = self.attr("spsa").attr("iteration");
  // 0 modulo anything is 0, so without this test adaptation would count as due before the first
  // estimate.
  if (kv::compare(done, py::int_(0), Py_GT)) {
    // the host's modulo, so an adapt_every of 0 is the host's ZeroDivisionError
    py::object left = kv::remainder(done, py::object(self.attr("adapt_every")));
    // Called through the object rather than directly, so a subclass's own _adapt_gains is
    // honoured.
    if (kv::equal(left, py::int_(0))) self.attr("_adapt_gains")();
  }
  py::object inner = self.attr("spsa").attr("estimate_gradient");
  py::object result = co_await inner(c["circuit_builder"], c["loss_function"], c["parameters"], **c.kwargs());
  // Both appends follow the await, so a failed estimate adds to neither history and the two stay
  // in step, entry for entry.
  kv::append(self.attr("gradient_history"), result.attr("gradients"));
  kv::append(self.attr("loss_history"), result.attr("function_value"));
  co_return result;
}

// A history shorter than the window comes back whole: 3 entries give 3.
py::object last_entries(py::handle history) {
  return kv::slice(history, py::int_(-kAdaptWindow), py::handle());
}

// (oldest − newest) / oldest over the window; the plain change when the oldest loss is 0, so a
// run whose loss reaches 0 is judged by how far it moved instead of failing.
double loss_improvement(py::handle losses) {
  // A fall from 0.5 to 0.4 gives 0.1 / 0.5 = 0.2. Only the two ends count; the losses between them
  // have no effect.
  std::vector<double> window = reductions::reals(losses);
  // front and back on an empty vector are undefined behaviour, so an empty history becomes an
  // IndexError. adapt_gains checks only the length of the gradient history before calling this.
  if (window.empty()) kv::index_error("list index out of range");
  double oldest = window.front(), newest = window.back();
  double change = oldest - newest;
  // A negative oldest loss turns the sign round: −1.0 falling to −1.1 gives 0.1 / −1.0 = −0.1. The
  // caller uses only the magnitude.
  return oldest == 0.0 ? change : change / oldest;
}

constexpr const char* kRaisedC = "SPSA: Increased c_initial due to high gradient variance";
constexpr const char* kLoweredC = "SPSA: Decreased c_initial due to low gradient variance";
constexpr const char* kRaisedA = "SPSA: Increased a_initial due to slow convergence";

// Scales the base gain, not the decayed one, so the change carries through all later iterations
// and compounds: two raises by 1.1 make 1.21.
void scale_gain(py::handle estimator, const char* name, double factor) {
  estimator.attr(name) = py::object(estimator.attr(name)) * py::float_(factor);
}

// Makes two separate decisions, c_initial from the gradient norms and a_initial from the losses,
// so one call may change both, one or neither.
void adapt_gains(kv::Call& c) {
  py::object self = c.self();
  py::object gradients = self.attr("gradient_history");
  // A single norm has no spread to judge.
  if (py::len(gradients) < 2) return;
  std::vector<double> norms;
  // Only lengths are compared: gradients of equal norm pointing in opposite directions count as no
  // spread at all.
  for (py::handle g : last_entries(gradients)) norms.push_back(reductions::numpy_norm(g));
  double grad_variance = reductions::variance(norms);
  double improvement = loss_improvement(last_entries(self.attr("loss_history")));
  py::object estimator = self.attr("spsa");
  // The limits are absolute, not relative to the size of the gradients. Norms 1 and 4 vary by more
  // than 1.0 and raise c_initial; 1.0 and 1.2 stay under 0.1 and lower it. From 0.1 to 1.0
  // inclusive it is left alone.
  if (grad_variance > 1.0) {
    scale_gain(estimator, "c_initial", 1.1);
    logger.info(kRaisedC);
  } else if (grad_variance < 0.1) {
    scale_gain(estimator, "c_initial", 0.9);
    logger.info(kLoweredC);
  }
  // Losses going from 0.500 to 0.498 improve by 0.004, which counts as stalled. The magnitude is
  // what matters, so a loss that worsens by 10% leaves a_initial as it is. This step can raise
  // a_initial but has no branch to lower it.
  if (std::fabs(improvement) < 0.01) {
    scale_gain(estimator, "a_initial", 1.1);
    logger.info(kRaisedA);
  }
}

// The counter and both histories go together: the next adaptation then waits for adapt_every new
// estimates and sees only their gradients and losses.
void optimizer_reset(kv::Call& c) {
  py::object self = c.self();
  self.attr("spsa").attr("reset")();
  self.attr("gradient_history").attr("clear")();
  self.attr("loss_history").attr("clear")();
}

py::object optimizer_statistics(kv::Call& c) {
  py::object self = c.self();
  // The inner estimator builds a new dict on each call, so the two extra keys do not alter its
  // state.
  py::object stats = self.attr("spsa").attr("get_statistics")();
  stats["gradient_history_length"] = py::int_(py::len(self.attr("gradient_history")));
  stats["loss_history_length"] = py::int_(py::len(self.attr("loss_history")));
  return stats;
}

void define_SPSAOptimizerWithAdaptiveGains(kv::Module& mod) {
  mod.class_("SPSAOptimizerWithAdaptiveGains")
      .doc("An SPSA estimator whose gains are retuned every adapt_every estimates: c_initial from the spread of "
           "the last 10 gradient norms, a_initial from the relative progress of the last 10 losses.")
      .def("__init__(self, backend: QuantumBackend, adapt_every: int = 10)", optimizer_init)
      .def_async("estimate_gradient(self, circuit_builder, loss_function, parameters, **kwargs)", optimizer_estimate,
                 "Adapts the gains when due, then runs the inner estimator's estimate (further keywords are handed "
                 "on) and records its gradient and loss.")
      .def("_adapt_gains(self)", adapt_gains, "Retunes the inner estimator's c_initial and a_initial.")
      .def("reset(self)", optimizer_reset, "Resets the inner estimator and empties both histories; gains stay.")
      .def("get_statistics(self)", optimizer_statistics,
           "The inner estimator's statistics and the lengths of both histories.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("SPSA gradient estimation: the two-run estimator with its gain schedule and momentum variant, and the "
          "estimator with adaptive gains.");
  // The module-level handles are filled here, before any estimator can be built; estimate_gradient
  // relies on asyncio, text_spsa, the logger and gradient_result all being set.
  asyncio = kv::import("asyncio");
  text_spsa = py::str("spsa");
  brisgane.load(mod, {"ExecutionResult", "QuantumBackend", "QuantumCircuit"});
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_GradientResult(mod);
  define_SPSAGradientEstimator(mod);
  define_SPSAOptimizerWithAdaptiveGains(mod);
}
