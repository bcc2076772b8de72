// korvid.ml.tuning.merrival: Bayesian optimisation over continuous ranges. The search is handed to
// bayesian-optimization's BayesianOptimization, which maximises (a "min" objective is negated on the
// way in and the best score on the way out); without that package, a uniform random search within
// the ranges, on a numpy RandomState made afresh from the seed at each call.
#include "kv/kv.h"

#include "korvid/ml/tuning/common/search.h"

// Load-time imports: none of Korvid's modules (numpy). bayesian-optimization is imported by each
// constructor.

namespace {

namespace tuning = korvid::ml::tuning;

kv::Logger logger;
kv::Kept random_state;  // numpy.random.RandomState

const kv::Name s_param_bounds{"param_bounds"};
const kv::Name s_random_seed{"random_seed"};
const kv::Name s_n_init_points{"n_init_points"};
const kv::Name s_optimizer_class{"BayesianOptimization"};
const kv::Name s_available{"bayes_opt_available"};
const kv::Name s_fallback{"_tollimund_fallback"};
const kv::Name s_maximize{"maximize"};
const kv::Name s_max{"max"};
const kv::Name s_target{"target"};
const kv::Name s_uniform{"uniform"};
const kv::Keywords kw_optimizer{"f", "pbounds", "random_state", "verbose"};
const kv::Keywords kw_maximize{"init_points", "n_iter"};

constexpr const char* kMissing =
    "bayesian-optimization not available. Install with: pip install bayesian-optimization\n"
    "Falling back to random search.";
constexpr const char* kInitialized = "BayesianOptimizer initialized: {} parameters";
constexpr const char* kStarting = "Starting Bayesian optimization with {} trials";
constexpr const char* kComplete = "Optimization complete. Best score: {:.6f}, Best params: {}";
constexpr const char* kFallback = "Using random search fallback";
constexpr const char* kImproved = "Trial {}: New best = {:.6f}";
constexpr const char* kTrialFailed = "Error in trial {}: {}";

bool talkative(py::handle self) { return kv::compare(self.attr(tuning::s_verbose), py::int_(0), Py_GT); }

// ---------------------------------------------------------------- construction

void init(kv::Call& c) {
  py::object self = c.self();
  tuning::check_scoring(c["scoring"]);
  py::object bounds = c["param_bounds"];
  self.attr(s_param_bounds) = bounds;
  self.attr(tuning::s_scoring) = c["scoring"];
  self.attr(s_random_seed) = c["random_seed"];
  self.attr(tuning::s_verbose) = c["verbose"];
  self.attr(s_n_init_points) = c["n_init_points"];
  // Only an import failure means the fallback; any other error while importing reaches the caller.
  try {
    self.attr(s_optimizer_class) = kv::import_from("bayes_opt", "BayesianOptimization");
    self.attr(s_available) = py::bool_(true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    logger.warning(kMissing);
    self.attr(s_available) = py::bool_(false);
  }
  self.attr(tuning::s_results) = py::list();
  self.attr(tuning::s_best_params) = py::none();
  self.attr(tuning::s_best_score) = py::none();
  logger.info(kv::sformat(kInitialized, py::len(bounds)));
}

// ---------------------------------------------------------------- through the package

// The package calls it with one probe's values as keywords; it records the raw score and hands
// the package the value to maximise. Errors of the objective pass straight through.
py::object wrapped_objective(py::handle self, py::handle objective, bool minimise) {
  py::object owner = py::reinterpret_borrow<py::object>(self), fn = py::reinterpret_borrow<py::object>(objective);
  return kv::function(
      kv::kModuleName, "wrapped_objective(**params)",
      [owner, fn, minimise](kv::Call& w) -> py::object {
        py::dict params = w.kwargs();
        py::object score = kv::call(fn, params);
        tuning::append_record(owner, tuning::make_record(tuning::copy_params(params), score));
        return minimise ? -score : score;
      },
      "The objective as the package sees it: negated when scoring is 'min'.", {},
      "BayesianOptimizer.optimize.<locals>.wrapped_objective");
}

py::object optimize(kv::Call& c) {
  py::object self = c.self(), objective = c["objective_fn"], n_trials = c["n_trials"];
  if (!kv::is_true(self.attr(s_available))) return kv::call_method(self, s_fallback, objective, n_trials);
  const bool talk = talkative(self);
  if (talk) logger.info(kv::sformat(kStarting, n_trials));
  const bool minimise = tuning::mode_of(self).minimise;
  py::object verbose = self.attr(tuning::s_verbose);
  // the package's own level is one below ours, so the default keeps it silent
  py::object package_verbose = kv::compare(verbose, py::int_(0), Py_GT) ? verbose - py::int_(1) : py::int_(0);
  py::object optimizer_class = self.attr(s_optimizer_class), bounds = self.attr(s_param_bounds);
  py::object seed = self.attr(s_random_seed);
  py::object optimizer = kv::call(optimizer_class, kw_optimizer, wrapped_objective(self, objective, minimise), bounds,
                                  seed, package_verbose);
  py::object init_points = self.attr(s_n_init_points);
  kv::call_method(optimizer, s_maximize, kw_maximize, init_points, n_trials - init_points);
  // both entries are read before either is stored, so a package without a best changes nothing
  py::object best = optimizer.attr(s_max);
  py::object best_params = best[tuning::s_params.get()], best_score = best[s_target.get()];
  if (minimise) best_score = -best_score;
  self.attr(tuning::s_best_params) = best_params;
  self.attr(tuning::s_best_score) = best_score;
  if (talk) logger.info(kv::sformat(kComplete, best_score, best_params));
  return py::make_tuple(best_params, best_score);
}

// ---------------------------------------------------------------- fallback

// One uniform draw per range, in key order.
py::object draw(py::handle bounds, py::handle rng) {
  py::object entries = tuning::snapshot(bounds);
  py::dict params;
  for (py::handle entry : entries) {
    auto [name, range] = tuning::entry_of(entry);
    auto [low, high] = tuning::entry_of(range);
    params[name] = kv::call_method(rng, s_uniform, low, high);
  }
  return params;
}

py::object fallback(kv::Call& c) {
  py::object self = c.self(), objective = c["objective_fn"];
  logger.info(kFallback);
  py::object seed = self.attr(s_random_seed);
  py::object rng = kv::call(random_state, seed);
  tuning::Search run(self);
  const bool talk = talkative(self);
  const long long count = tuning::trial_count(c["n_trials"]);
  for (long long trial = 0; trial < count; ++trial) {
    py::object params = draw(self.attr(s_param_bounds), rng);
    py::object number = py::int_(trial);
    try {
      py::object score;
      if (run.evaluate(objective, params, {}, score) && talk) logger.info(kv::sformat(kImproved, number, score));
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      logger.error(kv::sformat(kTrialFailed, number, kv::error_text(e)));
    }
  }
  return run.outcome();
}

void define_BayesianOptimizer(kv::Module& mod) {
  kv::ClassDef cls = mod.class_("BayesianOptimizer");
  cls.doc("Bayesian optimisation over named (low, high) ranges through bayesian-optimization, imported by\n"
          "each constructor (`bayes_opt_available` says whether it was found); without it, optimize runs\n"
          "a seeded uniform random search instead. scoring defaults to 'max'; `results` holds\n"
          "{params, score} records with the objective's own scores. verbose above 0 logs progress, and\n"
          "the package gets verbose - 1.")
      .def("__init__(self, param_bounds: dict, scoring: str = 'max', random_seed: int | None = None, "
           "verbose: int = 1, n_init_points: int = 5)",
           init)
      .def("optimize(self, objective_fn, n_trials: int = 50)", optimize,
           "Runs n_init_points random probes and n_trials - n_init_points guided ones (as computed, even\n"
           "when not positive) and returns (best_params, best_score). The objective takes a configuration\n"
           "dictionary; its errors are not caught on this path.")
      .def("_tollimund_fallback(self, objective_fn, n_trials: int)", fallback,
           "Uniform random search within the ranges, n_trials configurations; an objective that raises is\n"
           "logged and skipped. Returns (best_params, best_score).");
  tuning::define_readers(cls, false).build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Bayesian optimisation hyperparameter tuner, with a random-search fallback.");
  logger = mod.logger();
  random_state = kv::numpy().attr("random").attr("RandomState");
  define_BayesianOptimizer(mod);
}
