// korvid.ml.talvenor: the trainer. TrainingConfig and TrainingMetrics, the model a trainer trains
// (QuantumModel, over the hardware-efficient or the outside layer) and QuantumTrainer, which
// estimates gradients, clips them and steps Adam or SGD on the model's layer.
#include <initializer_list>
#include <utility>

#include "talvenor.h"

// Load-time imports: korvid.backends.backend_manager (BackendManager), korvid.ml.adaptive_optimizer
// (AdaptiveGradientOptimizer), korvid.ml.tobrecan (CircuitBatchManager), korvid.ml.nimbrow
// (QuantumCircuitCache), korvid.ml.parrowind (QuantumDataEncoder), korvid.ml.gradient_computer
// (GradientResult, QuantumGradientComputer), korvid.ml.ruskenpel (PerformanceTracker),
// korvid.ml.verrimont (QuantumLayer), korvid.ml.gossamund (HardwareEfficientQuantumLayer),
// korvid.ml.bravellin (SPSAGradientEstimator); guarded: korvid.ml.gallivorn, korvid.ml.vossamer,
// korvid.ml.wendolith, korvid.ml.delvarine, then korvid.ml.harrowix, korvid.ml.hollimere,
// korvid.ml.bristovan, korvid.ml.pellucan. Imported when used: korvid.ml.dorvatine,
// korvid.ml.schedulers, korvid.ml.fennimold, korvid.ml.callbacks.

namespace korvid::ml::talvenor {

Bound bound;
kv::Logger logger;

}  // namespace korvid::ml::talvenor

namespace {

namespace talvenor = korvid::ml::talvenor;
using talvenor::bound;

using Names = std::initializer_list<std::pair<const char*, const char*>>;  // (module, name)

// `from module import name` for each entry, binding the names on the module.
void import_required(kv::Module& mod, Names names) {
  for (auto [module, name] : names) mod.attr(name, kv::import_from(module, name));
}

// The same inside a guard that catches import errors only: false at the first name that cannot be
// imported, the names bound before it staying bound.
bool import_guarded(kv::Module& mod, Names names) {
  for (auto [module, name] : names) {
    try {
      mod.attr(name, kv::import_from(module, name));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      return false;
    }
  }
  return true;
}

constexpr const char* kNoV34 = "v3.4 components not available, using v3.3.1 fallback";
constexpr const char* kNoV40 = "v4.0 components not available, using v3.4 fallback";

void import_host_services(kv::Module& mod) {
  for (const char* name : {"asyncio", "json", "logging", "os", "time"}) mod.attr(name, kv::import(name));
  py::object dataclasses = kv::import("dataclasses");
  mod.attr("dataclass", dataclasses.attr("dataclass"));
  mod.attr("field", dataclasses.attr("field"));
  mod.attr("Path", kv::import("pathlib").attr("Path"));
  py::object typing = kv::import("typing");
  for (const char* name : {"Any", "Callable", "Dict", "List", "Optional"}) mod.attr(name, typing.attr(name));
  mod.attr("np", kv::numpy());
}

void import_package_modules(kv::Module& mod) {
  import_required(mod, {{"korvid.backends.backend_manager", "BackendManager"},
                        {"korvid.ml.adaptive_optimizer", "AdaptiveGradientOptimizer"},
                        {"korvid.ml.tobrecan", "CircuitBatchManager"},
                        {"korvid.ml.nimbrow", "QuantumCircuitCache"},
                        {"korvid.ml.parrowind", "QuantumDataEncoder"},
                        {"korvid.ml.gradient_computer", "GradientResult"},
                        {"korvid.ml.gradient_computer", "QuantumGradientComputer"},
                        {"korvid.ml.ruskenpel", "PerformanceTracker"},
                        {"korvid.ml.verrimont", "QuantumLayer"},
                        {"korvid.ml.gossamund", "HardwareEfficientQuantumLayer"},
                        {"korvid.ml.bravellin", "SPSAGradientEstimator"}});
  py::object m = mod.handle();
  bound.adaptive_optimizer = m.attr("AdaptiveGradientOptimizer");
  bound.batch_manager = m.attr("CircuitBatchManager");
  bound.circuit_cache = m.attr("QuantumCircuitCache");
  bound.data_encoder = m.attr("QuantumDataEncoder");
  bound.gradient_computer = m.attr("QuantumGradientComputer");
  bound.tracker = m.attr("PerformanceTracker");
  bound.outside_layer = m.attr("QuantumLayer");
  bound.hardware_layer = m.attr("HardwareEfficientQuantumLayer");
  bound.spsa_estimator = m.attr("SPSAGradientEstimator");
}

// The two optional groups; their names are bound for importers, the trainer itself uses none.
void import_optional_groups(kv::Module& mod) {
  bool v34 = import_guarded(mod, {{"korvid.ml.gallivorn", "CircuitBatchManagerV34"},
                                  {"korvid.ml.vossamer", "IonQConcurrentClient"},
                                  {"korvid.ml.wendolith", "IonQNativeGateCompiler"},
                                  {"korvid.ml.delvarine", "SmartCircuitCache"}});
  mod.attr("V3_4_AVAILABLE", py::bool_(v34));
  if (!v34) talvenor::logger.warning(kNoV34);
  bool v40 = import_guarded(mod, {{"korvid.ml.harrowix", "MultiBackendOrchestrator"},
                                  {"korvid.ml.harrowix", "BackendConfig"},
                                  {"korvid.ml.hollimere", "AdaptiveCircuitOptimizer"},
                                  {"korvid.ml.bristovan", "AdaptiveShotAllocator"},
                                  {"korvid.ml.pellucan", "NaturalGradientEstimator"}});
  mod.attr("V4_0_AVAILABLE", py::bool_(v40));
  if (!v40) talvenor::logger.warning(kNoV40);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Quantum training: TrainingConfig and TrainingMetrics, QuantumModel over a variational layer, and "
          "QuantumTrainer with gradient estimation, clipping and Adam or SGD updates.");
  import_host_services(mod);
  import_package_modules(mod);
  talvenor::logger = mod.logger();
  mod.attr("logger", talvenor::logger.handle());
  import_optional_groups(mod);
  talvenor::define_TrainingConfig(mod);
  talvenor::define_TrainingMetrics(mod);
  talvenor::define_QuantumModel(mod);
  talvenor::define_QuantumTrainer(mod);
}
