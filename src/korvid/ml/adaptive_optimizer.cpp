// korvid.ml.adaptive_optimizer: a gradient estimator for the trainer that retunes its SPSA gains as
// training goes (or keeps them fixed), one estimate per sample.
#include "kv/kv.h"

// Load-time imports: korvid.ml.bravellin (SPSAGradientEstimator, SPSAOptimizerWithAdaptiveGains).

namespace {

// Both handles are filled when the module loads and are then called as constructors in
// optimizer_init, so an optimizer can only be built after KV_MODULE has run.
kv::Kept fixed_gains;     // SPSAGradientEstimator
kv::Kept adaptive_gains;  // SPSAOptimizerWithAdaptiveGains
kv::Kept text_adaptive;

// The estimator is picked once, here. Setting enable_adaptation on a finished object changes the
// label that estimate_gradient writes, not the estimator in use.
void optimizer_init(kv::Call& c) {
  py::object self = c.self();
  bool adapt = c.flag("enable_adaptation");
  self.attr("backend") = c["backend"];
  self.attr("enable_adaptation") = py::bool_(adapt);
  // Only the backend is passed, so either estimator starts with its own default gains, and the
  // adaptive one with its default adapt_every of 10.
  self.attr("estimator") = adapt ? adaptive_gains(c["backend"]) : fixed_gains(c["backend"]);
}

kv::Coro estimate_gradient(kv::Call c) {
  py::object self = c.self();
  // shots and frozen_indices must go by keyword: the adaptive estimator names only the first three
  // arguments and takes the rest as **kwargs, so a fourth positional one would be rejected.
  py::object result = co_await self.attr("estimator").attr("estimate_gradient")(
      c["circuit_builder"], c["loss_function"], c["parameters"], py::arg("shots") = c["shots"],
      py::arg("frozen_indices") = c["frozen_indices"]);
  // The adaptive estimator returns its inner estimator's result, already labelled "spsa"; the
  // label is replaced on that same object.
  if (kv::is_true(self.attr("enable_adaptation"))) result.attr("method") = text_adaptive;
  co_return result;
}

void define_AdaptiveGradientOptimizer(kv::Module& mod) {
  mod.class_("AdaptiveGradientOptimizer")
      .doc("SPSA gradients whose gains adapt to the spread of recent gradients and the progress of the loss\n"
           "(enable_adaptation), or stay as SPSAGradientEstimator's.")
      .def("__init__(self, backend: QuantumBackend, enable_adaptation: bool = True)", optimizer_init)
      .def_async("estimate_gradient(self, circuit_builder, loss_function, parameters, shots: int = 1000, "
                 "frozen_indices: set | None = None)",
                 estimate_gradient,
                 "One estimate of the gradient of loss_function(result) at parameters; frozen indices get none.")
      .def("get_statistics(self)",
           [](kv::Call& c) -> py::object { return c.self().attr("estimator").attr("get_statistics")(); },
           "The estimator's counters and gains.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("An adaptive gradient estimator for the trainer: AdaptiveGradientOptimizer.");
  py::object bravellin = kv::import("korvid.ml.bravellin");
  fixed_gains = bravellin.attr("SPSAGradientEstimator");
  adaptive_gains = bravellin.attr("SPSAOptimizerWithAdaptiveGains");
  text_adaptive = py::str("adaptive_spsa");
  define_AdaptiveGradientOptimizer(mod);
}
