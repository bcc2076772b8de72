// The trainer's records: TrainingConfig (73 settings, normalised once after construction) and
// TrainingMetrics (one epoch's figures).
#include <iterator>

#include "kv/records.h"
#include "talvenor.h"

namespace korvid::ml::talvenor {
namespace {

// ---------------------------------------------------------------- TrainingConfig

using Default = kv::Setting::Default;

// Each row gives a name, the annotation text, the kind of default, then the text default and the
// numeric one. Integers, reals and flags share the numeric slot, so a Flag row holds 1 for on and
// 0 for off, and nullptr only keeps the text slot filled. The one Required row stands first, so no
// setting without a default follows one that has a default. The last value is given as true for
// the two API keys alone.
constexpr kv::Setting kSettings[] = {
    {"pinecone_api_key", "str", Default::Required, nullptr, 0, true},
    {"pinecone_environment", "str", Default::Text, "us-east-1"},
    {"pinecone_index_name", "str", Default::Text, "quantum-ml-training"},
    {"quantum_sdk", "str", Default::Text, "mock"},
    {"quantum_api_key", "Optional[str]", Default::None, nullptr, 0, true},
    {"quantum_target", "str", Default::Text, "simulator"},
    {"learning_rate", "float", Default::Real, nullptr, 0.01},
    {"batch_size", "int", Default::Integer, nullptr, 32},
    {"epochs", "int", Default::Integer, nullptr, 100},
    {"n_qubits", "int", Default::Integer, nullptr, 10},
    {"circuit_depth", "int", Default::Integer, nullptr, 4},
    {"entanglement", "str", Default::Text, "linear"},
    {"optimizer", "str", Default::Text, "adam"},
    {"gradient_method", "str", Default::Text, "spsa_subsampled"},
    {"momentum", "float", Default::Real, nullptr, 0.9},
    {"weight_decay", "float", Default::Real, nullptr, 0.0},
    {"shots_per_circuit", "int", Default::Integer, nullptr, 1000},
    {"max_concurrent_circuits", "int", Default::Integer, nullptr, 5},
    {"use_gradient_clipping", "bool", Default::Flag, nullptr, 1},
    {"gradient_clip_value", "float", Default::Real, nullptr, 1.0},
    {"checkpoint_interval", "int", Default::Integer, nullptr, 10},
    {"checkpoint_directory", "str", Default::Text, "./checkpoints"},
    {"log_interval", "int", Default::Integer, nullptr, 10},
    {"track_gradients", "bool", Default::Flag, nullptr, 1},
    {"enable_nimbrow", "bool", Default::Flag, nullptr, 1},
    {"enable_batch_execution", "bool", Default::Flag, nullptr, 1},
    {"enable_circuit_batching", "bool", Default::Flag, nullptr, 1},
    {"cache_size", "int", Default::Integer, nullptr, 1000},
    {"batch_timeout", "float", Default::Real, nullptr, 60.0},
    {"max_parallel_circuits", "int", Default::Integer, nullptr, 50},
    {"hardware_efficient_ansatz", "bool", Default::Flag, nullptr, 1},
    {"spsa_c_initial", "float", Default::Real, nullptr, 0.1},
    {"spsa_a_initial", "float", Default::Real, nullptr, 0.01},
    {"gradient_subsample_size", "int", Default::Integer, nullptr, 5},
    {"batch_submission_timeout", "float", Default::Real, nullptr, 60.0},
    {"enable_performance_tracking", "bool", Default::Flag, nullptr, 1},
    {"performance_log_dir", "Optional[str]", Default::None},
    {"use_concurrent_submission", "bool", Default::Flag, nullptr, 1},
    {"use_batch_api", "bool", Default::Flag, nullptr, 1},
    {"use_native_gates", "bool", Default::Flag, nullptr, 1},
    {"enable_smart_caching", "bool", Default::Flag, nullptr, 1},
    {"adaptive_batch_sizing", "bool", Default::Flag, nullptr, 0},
    {"connection_pool_size", "int", Default::Integer, nullptr, 5},
    {"max_queue_wait_time", "float", Default::Real, nullptr, 120.0},
    {"enable_all_v34_features", "bool", Default::Flag, nullptr, 0},
    {"enable_multi_backend", "bool", Default::Flag, nullptr, 0},
    {"backend_configs", "Optional[List[Dict]]", Default::None},
    {"adaptive_circuit_depth", "bool", Default::Flag, nullptr, 0},
    {"circuit_depth_schedule", "str", Default::Text, "exponential"},
    {"min_circuit_depth", "int", Default::Integer, nullptr, 2},
    {"max_circuit_depth", "Optional[int]", Default::None},
    {"adaptive_shot_allocation", "bool", Default::Flag, nullptr, 0},
    {"min_shots", "int", Default::Integer, nullptr, 500},
    {"max_shots", "int", Default::Integer, nullptr, 2000},
    {"base_shots", "Optional[int]", Default::None},
    {"use_natural_gradient", "bool", Default::Flag, nullptr, 0},
    {"natural_gradient_regularization", "float", Default::Real, nullptr, 0.01},
    {"qfim_cache_size", "int", Default::Integer, nullptr, 100},
    {"enable_circuit_optimization", "bool", Default::Flag, nullptr, 0},
    {"gate_merging", "bool", Default::Flag, nullptr, 1},
    {"identity_removal", "bool", Default::Flag, nullptr, 1},
    {"entanglement_pruning", "bool", Default::Flag, nullptr, 1},
    {"enable_all_v40_features", "bool", Default::Flag, nullptr, 0},
    {"lr_scheduler", "Optional[str]", Default::None},
    {"lr_scheduler_params", "Optional[Dict[str, Any]]", Default::None},
    {"enable_fennimold", "bool", Default::Flag, nullptr, 0},
    {"fennimold_patience", "int", Default::Integer, nullptr, 10},
    {"fennimold_min_delta", "float", Default::Real, nullptr, 0.0},
    {"fennimold_monitor", "str", Default::Text, "val_loss"},
    {"callbacks", "Optional[List[Any]]", Default::None},
    {"dataset_source", "Optional[str]", Default::None},
    {"dataset_name", "Optional[str]", Default::None},
    {"dataset_params", "Optional[Dict[str, Any]]", Default::None},
};
// Adding or removing a row stops the build until this count is changed too. It guards the number
// of rows only; a wrong name or default in a row still compiles.
static_assert(std::size(kSettings) == 73);

// The switches each grouped switch turns on, in order; the v3.4 switch turns on the first seven.
constexpr const char* kGroupedSwitches[] = {
    "use_concurrent_submission", "use_native_gates",       "enable_smart_caching",   "adaptive_batch_sizing",
    "enable_nimbrow",            "enable_batch_execution", "hardware_efficient_ansatz", "enable_multi_backend",
    "adaptive_circuit_depth",    "adaptive_shot_allocation", "use_natural_gradient", "enable_circuit_optimization"};
// This is a prefix length, so the order of the table above matters: a name inserted among the
// first seven pushes another out of the v3.4 set. A switch meant for v4.0 alone belongs after
// hardware_efficient_ansatz, the seventh name.
constexpr size_t kV34Switches = 7;

constexpr const char* kDeprecatedBatchApi =
    "use_batch_api is deprecated, use use_concurrent_submission instead. Setting use_concurrent_submission=True";
constexpr const char* kV40Enabled = "All v4.0 features enabled for maximum performance";
constexpr const char* kV34Enabled = "All v3.4 features enabled";

// The attribute is read afresh at each call, so a test made later in the same pass sees what an
// earlier step wrote.
bool flag(py::handle self, const char* name) { return kv::is_true(self.attr(name)); }

// Sets the first count names of the table, so count must not exceed its 12 entries. It only ever
// writes True, which means a switch the caller had explicitly set to False is overridden by the
// group it belongs to.
void turn_on(py::handle self, size_t count) {
  for (size_t i = 0; i < count; ++i) self.attr(kGroupedSwitches[i]) = py::bool_(true);
}

// Works on the finished object and rewrites its attributes in place. The steps go from switches to
// derived values, and each value is settled here so that later readers of the configuration need
// no fallback of their own for these settings.
void config_post_init(kv::Call& c) {
  py::object self = c.self();
  // Both settings default to on, so a default configuration passes without a warning. The branch
  // is taken when use_concurrent_submission is False while use_batch_api is still on; to keep
  // concurrent submission off, use_batch_api must be False as well, and neither grouped switch may
  // be set.
  if (flag(self, "use_batch_api") && !flag(self, "use_concurrent_submission")) {
    logger.warning(kDeprecatedBatchApi);
    self.attr("use_concurrent_submission") = py::bool_(true);
  }
  // The v4.0 switch is tested first because its set contains the whole v3.4 set. With both on, all
  // 12 switches are set once and only the v4.0 message is logged.
  if (flag(self, "enable_all_v40_features")) {
    turn_on(self, std::size(kGroupedSwitches));
    logger.info(kV40Enabled);
  } else if (flag(self, "enable_all_v34_features")) {
    // Starting from the defaults, this changes just adaptive_batch_sizing, since the other six are
    // already on. The v4.0 branch would change that one and the five names after the prefix, six
    // in all.
    turn_on(self, kV34Switches);
    logger.info(kV34Enabled);
  }
  // Only None counts as unset, so an explicit 0 is kept. With the defaults, max_circuit_depth
  // becomes 4. The value is taken once: assigning circuit_depth afterwards does not move
  // max_circuit_depth.
  if (self.attr("max_circuit_depth").is_none()) self.attr("max_circuit_depth") = self.attr("circuit_depth");
  // The same rule holds here, and the defaults give a base_shots of 1000. The figure is taken as
  // it stands and is not fitted to min_shots and max_shots.
  if (self.attr("base_shots").is_none()) self.attr("base_shots") = self.attr("shots_per_circuit");
}

}  // namespace

void define_TrainingConfig(kv::Module& mod) {
  kv::ClassDef record = mod.record("TrainingConfig");
  record.doc("Configuration for quantum training");
  kv::add_settings(record, kSettings);
  // The function is tied to the record by the method name __post_init__, so the name in this
  // signature has to stay as it is for the settling step to run after construction.
  record.def("__post_init__(self)", config_post_init,
             "Settle the deprecated switch and the grouped switches, then default max_circuit_depth to\n"
             "circuit_depth and base_shots to shots_per_circuit.");
  record.build();
}

// ---------------------------------------------------------------- TrainingMetrics

void define_TrainingMetrics(kv::Module& mod) {
  // Only epoch and loss lack a default and must be given. An accuracy of None stays distinct from
  // a measured 0.0, whereas the timings, the gradient norm and the execution count start at zero,
  // so a zero there can also mean that nothing was recorded.
  mod.record("TrainingMetrics")
      .doc("Metrics tracked during training")
      .field("epoch", "int")
      .field("loss", "float")
      .field("accuracy", "Optional[float]", py::none())
      .field("gradient_norm", "float", py::float_(0.0))
      .field("learning_rate", "float", py::float_(0.0))
      .field("circuit_execution_time_ms", "float", py::float_(0.0))
      .field("epoch_time_ms", "float", py::float_(0.0))
      .field("n_circuit_executions", "int", py::int_(0))
      .build();
}

}  // namespace korvid::ml::talvenor
