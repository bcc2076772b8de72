// QuantumTrainer's construction: the components it builds from its configuration, the four set-up
// operations (optimiser state, scheduler, early stopping, callbacks) and the default loss.
#include "korvid/common/reductions.h"
#include "talvenor.h"

namespace korvid::ml::talvenor {
namespace {


// ---------------------------------------------------------------- the gradient estimator

constexpr const char* kUsingParallel = "Using parallel SPSA gradient estimator (v3.3.1)";
// The placeholder is filled with gradient_subsample_size, which is 5 by default.
constexpr const char* kUsingSubsampled = "Using subsampled SPSA gradient estimator (v3.3.1, subsample={})";
constexpr const char* kUsingAdaptive = "Using adaptive gradient optimizer (v3.3)";
constexpr const char* kUsingSpsa = "Using SPSA gradient estimator (v3.3)";
constexpr const char* kUsingShift = "Using parameter shift gradient computation";
// The {!r} form prints the name in quotes, so a stray space or a wrong capital in the setting
// shows up in the log.
constexpr const char* kUnknownMethod =
    "Unknown gradient_method {!r}: using parameter shift gradient computation instead (known methods: "
    "'spsa_parallel', 'spsa_subsampled', 'adaptive', 'spsa', 'parameter_shift')";

// Chosen by the exact method name; the two batch estimators' module is imported only for them.
py::object gradient_estimator(py::handle config, py::handle backend, py::handle batch_manager) {
  // The comparison is case-sensitive: 'SPSA' matches no branch and ends at parameter shift. Each
  // branch builds its estimator before logging, so a message in the log means that the constructor
  // succeeded. Nothing is caught here, so a failed import or constructor also fails the trainer's
  // construction.
  py::object method = config.attr("gradient_method");
  if (kv::equal(method, "spsa_parallel")) {
    py::object cls = kv::import("korvid.ml.dorvatine").attr("ParallelSPSAEstimator");
    // batch_manager is None when enable_circuit_batching is off, and it is handed over all the
    // same.
    py::object estimator = cls(py::arg("backend") = backend, py::arg("batch_manager") = batch_manager,
                               py::arg("c_initial") = config.attr("spsa_c_initial"),
                               py::arg("a_initial") = config.attr("spsa_a_initial"));
    logger.info(kUsingParallel);
    return estimator;
  }
  // This is the branch a default configuration takes.
  if (kv::equal(method, "spsa_subsampled")) {
    py::object cls = kv::import("korvid.ml.dorvatine").attr("SubsampledSPSAEstimator");
    py::object estimator = cls(py::arg("backend") = backend, py::arg("batch_manager") = batch_manager,
                               py::arg("subsample_size") = config.attr("gradient_subsample_size"),
                               py::arg("c_initial") = config.attr("spsa_c_initial"),
                               py::arg("a_initial") = config.attr("spsa_a_initial"));
    logger.info(kv::sformat(kUsingSubsampled, config.attr("gradient_subsample_size")));
    return estimator;
  }
  if (kv::equal(method, "adaptive")) {
    // This class and the ones used below come from bound, which the module body fills, so a
    // trainer can be built only after that has run. These estimators get the backend but no batch
    // manager.
    py::object estimator = bound.adaptive_optimizer(backend, py::arg("enable_adaptation") = true);
    logger.info(kUsingAdaptive);
    return estimator;
  }
  if (kv::equal(method, "spsa")) {
    py::object estimator = bound.spsa_estimator(backend, py::arg("c_initial") = config.attr("spsa_c_initial"),
                                                py::arg("a_initial") = config.attr("spsa_a_initial"));
    logger.info(kUsingSpsa);
    return estimator;
  }
  // every other name falls back to parameter shift; a misspelt one should not do so silently
  if (!kv::equal(method, "parameter_shift")) logger.warning(kv::sformat(kUnknownMethod, method));
  // Reached by the exact name 'parameter_shift' and by unrecognised names; the latter leave both
  // the warning and the message below in the log.
  py::object estimator = bound.gradient_computer(backend);
  logger.info(kUsingShift);
  return estimator;
}

// ---------------------------------------------------------------- construction

void trainer_init(kv::Call& c) {
  py::object self = c.self();
  py::object config = c["config"];
  // Stored before anything else because the set-up operations called further down take no
  // arguments and read self.config.
  self.attr("config") = config;
  self.attr("backend_manager") = c["backend_manager"];
  // The backend is fetched once, and the same object goes to the batch manager and to the gradient
  // estimator.
  py::object backend = c["backend_manager"].attr("get_backend")();
  self.attr("backend") = backend;
  py::object batch_manager = py::none();
  if (kv::is_true(config.attr("enable_circuit_batching")))
    batch_manager = bound.batch_manager(backend, py::arg("max_batch_size") = config.attr("max_parallel_circuits"),
                                        py::arg("timeout") = config.attr("batch_submission_timeout"));
  self.attr("batch_manager") = batch_manager;
  self.attr("gradient_computer") = gradient_estimator(config, backend, batch_manager);
  py::object cache = py::none();
  if (kv::is_true(config.attr("enable_nimbrow"))) {
    py::object size = config.attr("cache_size");
    // The result limit is five times the circuit limit: the default cache_size of 1000 gives 5000
    // results.
    cache = bound.circuit_cache(py::arg("max_compiled_circuits") = size, py::arg("max_results") = size * py::int_(5));
  }
  self.attr("nimbrow") = cache;
  py::object tracker = py::none();
  if (kv::is_true(config.attr("enable_performance_tracking")))
    tracker = bound.tracker(py::arg("log_dir") = config.attr("performance_log_dir"),
                            py::arg("save_interval") = config.attr("log_interval"));
  self.attr("ruskenpel") = tracker;
  self.attr("parrowind") = bound.data_encoder();
  // The set-up operations are looked up on the instance by name, so these strings must match the
  // names registered in add_construction.
  self.attr("optimizer_state") = self.attr("_initialize_optimizer")();
  self.attr("current_epoch") = py::int_(0);
  self.attr("training_history") = py::list();
  self.attr("loss_function") = self.attr("_default_loss_function");
  // Construction opens no connection. These five attributes describe storage that is off, and
  // _init_pinecone changes the first three and _enable_vector_storage once it has connected; until
  // then _pinecone_index is None and get_pinecone_stats reports no index name.
  self.attr("_pinecone_client") = py::none();
  self.attr("_pinecone_index") = py::none();
  self.attr("_pinecone_initialized") = py::bool_(false);
  self.attr("_training_vectors_stored") = py::int_(0);
  self.attr("_enable_vector_storage") = py::bool_(false);
  self.attr("lr_scheduler") = self.attr("_initialize_scheduler")();
  self.attr("fennimold") = self.attr("_initialize_fennimold")();
  self.attr("callbacks") = self.attr("_initialize_callbacks")();
  self.attr("dataset_loader") = py::none();
}

// ---------------------------------------------------------------- set-up operations

py::object initialize_optimizer(kv::Call& c) {
  py::object config = c.self().attr("config");
  py::object name = config.attr("optimizer");
  py::dict state;
  if (kv::equal(name, "adam")) {
    // The moments start as None because no parameters are at hand here to give their shapes. In
    // Adam's bias correction 1 - beta1^t is zero at t = 0, so a step has to raise t before
    // dividing; at t = 1 the divisor is 0.1.
    state["m"] = py::none();
    state["v"] = py::none();
    state["t"] = py::int_(0);
    // The two decay rates and epsilon are fixed here and have no setting in the configuration.
    state["beta1"] = py::float_(0.9);
    state["beta2"] = py::float_(0.999);
    state["epsilon"] = py::float_(1e-08);
  } else if (kv::equal(name, "sgd")) {
    state["velocity"] = py::none();
    // Momentum is taken at set-up, so changing config.momentum later does not reach a state that
    // already exists.
    state["momentum"] = config.attr("momentum");
  }
  // Any other optimizer name gives an empty dictionary and no message, so code that reads the
  // state must not assume a key before it has checked the name.
  return state;
}

constexpr const char* kSchedulerReady = "Initialized LR scheduler: {}";
constexpr const char* kSchedulerFailed = "Failed to initialize LR scheduler: {}";
constexpr const char* kMappingNeeded = "{}() argument after ** must be a mapping, not {}";
constexpr const char* kRepeatedKeyword = "{}() got multiple values for keyword argument '{}'";
constexpr const char* kKeywordsText = "keywords must be strings";

// create_scheduler(scheduler_type=..., initial_lr=..., **params), refusing a parameter that repeats
// one of the two fixed keywords as the host's call does.
py::object call_factory(py::handle factory, py::handle kind, py::handle rate, py::handle params) {
  py::object qualname = factory.attr("__qualname__");
  // Python's ** accepts any object with keys() and item access, not just a dict, so the test is
  // for that method.
  if (!kv::maybe_attr(params, "keys"))
    kv::type_error(kv::sformat(kMappingNeeded, qualname, kv::type_name(params)));
  py::dict kwargs;
  // The fixed keywords go in first, so that the check in the loop finds a clash. Parameters of
  // {'initial_lr': 0.1} raise a TypeError instead of quietly replacing the configured learning
  // rate.
  kwargs["scheduler_type"] = kind;
  kwargs["initial_lr"] = rate;
  for (py::handle key : params.attr("keys")()) {
    if (!py::isinstance<py::str>(key)) kv::type_error(kKeywordsText);
    if (kwargs.contains(key)) kv::type_error(kv::sformat(kRepeatedKeyword, qualname, key));
    kwargs[key] = params[key];
  }
  return factory(**kwargs);
}

// None comes back both when no scheduler is named and when building one failed; only the warning
// in the log tells the two apart.
py::object initialize_scheduler(kv::Call& c) {
  py::object config = c.self().attr("config");
  py::object kind = config.attr("lr_scheduler");
  if (kind.is_none()) return py::none();
  try {
    // The import sits inside the try, so a missing scheduler module costs the scheduler and not
    // the trainer.
    py::object factory = kv::import("korvid.ml.schedulers").attr("create_scheduler");
    py::object params = config.attr("lr_scheduler_params");
    // None and an empty dictionary both become a fresh empty one, so call_factory adds nothing to
    // its two fixed keywords.
    if (!kv::is_true(params)) params = py::dict();
    py::object scheduler = call_factory(factory, kind, config.attr("learning_rate"), params);
    logger.info(kv::sformat(kSchedulerReady, kind));
    return scheduler;
  } catch (py::error_already_set& e) {
    // Only errors that is_ordinary_error accepts turn into a warning; the others carry on to the
    // caller. The two set-up operations below follow the same rule.
    if (!kv::is_ordinary_error(e)) throw;
    logger.warning(kv::sformat(kSchedulerFailed, kv::error_text(e)));
    return py::none();
  }
}

constexpr const char* kStoppingReady = "Initialized early stopping: patience={}, monitor={}";
constexpr const char* kStoppingFailed = "Failed to initialize early stopping: {}";

py::object initialize_fennimold(kv::Call& c) {
  py::object config = c.self().attr("config");
  if (!kv::is_true(config.attr("enable_fennimold"))) return py::none();
  try {
    py::object early_stopping = kv::import("korvid.ml.fennimold").attr("EarlyStopping");
    py::object monitor = config.attr("fennimold_monitor");
    // This is a case-sensitive substring test: 'val_loss' gives min, while 'val_accuracy' gives
    // max, as does any other name without 'loss' in it.
    const char* mode = kv::contains(monitor, py::str("loss")) ? "min" : "max";
    // The monitor's name is not passed on, only the direction drawn from it, so whoever feeds this
    // object must supply the figure that fennimold_monitor names.
    py::object stopping = early_stopping(py::arg("patience") = config.attr("fennimold_patience"),
                                         py::arg("min_delta") = config.attr("fennimold_min_delta"),
                                         py::arg("mode") = mode, py::arg("restore_best_weights") = true,
                                         py::arg("verbose") = true);
    logger.info(kv::sformat(kStoppingReady, config.attr("fennimold_patience"), config.attr("fennimold_monitor")));
    return stopping;
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.warning(kv::sformat(kStoppingFailed, kv::error_text(e)));
    return py::none();
  }
}

constexpr const char* kCallbacksReady = "Initialized {} callbacks";
constexpr const char* kCallbacksFailed = "Failed to initialize callbacks: {}";

// Looked up at each call, so the fallback in initialize_callbacks makes a second attempt of its
// own after a failed first one.
py::object callback_list_class() { return kv::import("korvid.ml.callbacks").attr("CallbackList"); }

py::object initialize_callbacks(kv::Call& c) {
  py::object config = c.self().attr("config");
  try {
    py::object cls = callback_list_class();
    py::object given = config.attr("callbacks");
    // A None or empty setting gives a new list; otherwise the configured object itself is handed
    // to CallbackList.
    py::object callbacks = kv::is_true(given) ? given : py::list();
    py::object list = cls(callbacks);
    if (kv::is_true(callbacks)) logger.info(kv::sformat(kCallbacksReady, py::len(callbacks)));
    return list;
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    // Control leaves the handler and goes on to the fallback, so a failure here yields an empty
    // CallbackList and not None as in the two operations above. The configured callbacks are all
    // dropped in that case.
    logger.warning(kv::sformat(kCallbacksFailed, kv::error_text(e)));
  }
  // not guarded: a CallbackList that cannot be had at all fails the construction
  return callback_list_class()(py::list());
}

// ---------------------------------------------------------------- loss

// mean((predictions - targets) ** 2) as numpy computes it; two float64 vectors of one length are
// worked out natively in numpy's summation order.
py::object default_loss(kv::Call& c) {
  py::object predictions = c["predictions"], targets = c["targets"];
  auto p = kv::Float64View::of(predictions), t = kv::Float64View::of(targets);
  // The native path needs two float64 views of equal, non-zero size. Everything else goes to
  // numpy, which applies its own broadcasting, type and shape rules and its own result for empty
  // input.
  if (p && t && p->size() == t->size() && p->size() > 0) {
    // The squares are kept in full rather than added up on the way, because the order of summation
    // affects the last bits of the result. For predictions [1, 2] and targets [0, 4] they are 1
    // and 4, with a mean of 2.5.
    std::vector<double> squares(static_cast<size_t>(p->size()));
    for (Py_ssize_t i = 0; i < p->size(); ++i) {
      double d = (*p)[i] - (*t)[i];
      squares[static_cast<size_t>(i)] = d * d;
    }
    return py::float_(korvid::reductions::mean(squares));
  }
  py::handle numpy = kv::numpy();
  py::object difference = numpy.attr("subtract")(predictions, targets);
  // No axis is given, so the mean covers every element of an array of any shape. The cast makes
  // the result a plain Python float, the same type as on the native path.
  return py::float_(numpy.attr("mean")(numpy.attr("square")(difference)).cast<double>());
}

// Replaces the default the constructor stored. The function is not checked here, so an unsuitable
// one shows only when a loss is computed; passing the trainer's own _default_loss_function
// restores the default.
void set_loss_function(kv::Call& c) { c.self().attr("loss_function") = c["loss_fn"]; }

}  // namespace

void add_construction(kv::ClassDef& cls) {
  // The parameter names in these signatures are the keys the functions read, such as c["config"]
  // or c["loss_fn"], so renaming one means changing both places.
  cls.def("__init__(self, config: TrainingConfig, backend_manager: BackendManager)", trainer_init,
          "Build the trainer's components from the configuration, on the manager's backend.")
      .def("_initialize_optimizer(self)", initialize_optimizer,
           "The optimiser state for config.optimizer: Adam's moments and coefficients, SGD's velocity and\n"
           "momentum, or an empty dictionary.")
      .def("_initialize_scheduler(self)", initialize_scheduler,
           "The learning-rate scheduler named by config.lr_scheduler, or None; a failure is a warning.")
      .def("_initialize_fennimold(self)", initialize_fennimold,
           "Early stopping when config.enable_fennimold, minimising a monitor whose name holds 'loss'.")
      .def("_initialize_callbacks(self)", initialize_callbacks, "The callback list of config.callbacks.")
      .def("_default_loss_function(self, predictions: np.ndarray, targets: np.ndarray)", default_loss,
           "Mean squared error.")
      .def("set_loss_function(self, loss_fn: Callable)", set_loss_function,
           "Use loss_fn(predictions, targets) for every later loss of training and validation.");
}

// Every add_ call must come before build(), which closes the declaration, and their sequence sets
// the order in which the class lists its operations.
void define_QuantumTrainer(kv::Module& mod) {
  kv::ClassDef cls = mod.class_("QuantumTrainer");
  cls.doc("Quantum ML trainer with hardware abstraction");
  add_construction(cls);
  add_batch_step(cls);
  add_optimiser(cls);
  add_training_loop(cls);
  add_vector_storage(cls);
  add_dataset_loading(cls);
  add_checkpoints(cls);
  cls.build();
}

}  // namespace korvid::ml::talvenor
