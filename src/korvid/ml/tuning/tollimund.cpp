// korvid.ml.tuning.tollimund: random search. Configurations are drawn from named distributions with
// the tuner's own seeded numpy RandomState, so a seed gives numpy's own draws; every evaluation is
// recorded and the best one kept.
#include <string>

#include "kv/kv.h"

#include "korvid/ml/tuning/common/search.h"

// Load-time imports: none of Korvid's modules (numpy).

namespace {

namespace tuning = korvid::ml::tuning;

kv::Logger logger;
kv::Kept numpy_exp, numpy_log, random_state;
kv::Kept own_sample_parameter, own_sample_params;  // the class's own steps, run here unless replaced

const kv::Name s_param_distributions{"param_distributions"};
const kv::Name s_rng{"rng"};
const kv::Name s_sample_params{"_sample_params"};
const kv::Name s_sample_parameter{"_sample_parameter"};
const kv::Name s_uniform{"uniform"}, s_log_uniform{"log_uniform"}, s_int_uniform{"int_uniform"};
const kv::Name s_normal{"normal"}, s_choice{"choice"}, s_randint{"randint"};

constexpr const char* kInitialized = "RandomSearch initialized: {} parameters, seed={}";
constexpr const char* kStarting = "Starting random search with {} trials";
constexpr const char* kImproved = "Trial {}/{}: New best score = {:.6f}";
constexpr const char* kTrialFailed = "Error in trial {} with params {}: {}";
constexpr const char* kComplete = "Random search complete. Best score: {:.6f}, Best params: {}";
constexpr const char* kUnknownKind = "Unknown distribution type: {}";

// ---------------------------------------------------------------- distributions

enum class Kind { Uniform, LogUniform, IntUniform, Normal, Choice, Unknown };

// The kind is the first item, tested by equality in this order (any object equal to the text names it).
Kind kind_of(py::handle first) {
  if (kv::equal(first, s_uniform)) return Kind::Uniform;
  if (kv::equal(first, s_log_uniform)) return Kind::LogUniform;
  if (kv::equal(first, s_int_uniform)) return Kind::IntUniform;
  if (kv::equal(first, s_normal)) return Kind::Normal;
  if (kv::equal(first, s_choice)) return Kind::Choice;
  return Kind::Unknown;
}

const char* layout_of(Kind kind) {
  switch (kind) {
    case Kind::Normal: return "(kind, mean, std)";
    case Kind::Choice: return "(kind, options)";
    default: return "(kind, low, high)";
  }
}

// " for parameter 'lr'" when the parameter is known, so the caller sees which entry is wrong.
std::string naming(py::handle name) { return name ? " for parameter " + kv::repr(name) : std::string(); }

// A tuple too short for its kind is refused before any draw (the items would otherwise be read
// past its end). Unknown kinds are left to the drawing, which names them.
// Returns the kind, so a draw need not test it again.
constexpr const char* kEmptyDistribution = "Distribution{} is empty: its first item names the kind";
constexpr const char* kShortDistribution = "Distribution{} is too short: {!r} has {} items, its kind takes {} {}";

Kind check_length(py::handle distribution, py::handle name) {
  const Py_ssize_t n = PyTuple_GET_SIZE(distribution.ptr());
  if (n == 0) kv::value_error(kv::sformat(kEmptyDistribution, kv::text(naming(name))));
  Kind kind = kind_of(PyTuple_GET_ITEM(distribution.ptr(), 0));
  if (kind == Kind::Unknown) return kind;
  const Py_ssize_t needed = kind == Kind::Choice ? 2 : 3;
  if (n < needed)
    kv::value_error(kv::sformat(kShortDistribution, kv::text(naming(name)), distribution, py::int_(n), py::int_(needed),
                                layout_of(kind)));

  return kind;
}

// One value of a checked distribution tuple of the given kind.
py::object draw(py::handle rng, py::handle distribution, Kind kind) {
  // the tuple holds its items for the whole draw
  auto item = [&](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(distribution.ptr(), i)); };
  switch (kind) {
    case Kind::Uniform: return kv::call_method(rng, s_uniform, item(1), item(2));
    case Kind::LogUniform: {
      py::object exponent = kv::call_method(rng, s_uniform, kv::call(numpy_log, item(1)), kv::call(numpy_log, item(2)));
      return kv::call(numpy_exp, exponent);
    }
    case Kind::IntUniform: {
      py::object high = item(2) + py::int_(1);
      return kv::call_method(rng, s_randint, item(1), high);
    }
    case Kind::Normal: return kv::call_method(rng, s_normal, item(1), item(2));
    case Kind::Choice: return kv::call_method(rng, s_choice, item(1));
    case Kind::Unknown: break;
  }
  kv::value_error(kv::sformat(kUnknownKind, item(0)));
}

py::object sample_parameter(kv::Call& c) {
  py::object distribution = c["distribution"];
  Kind kind = check_length(distribution, {});
  return draw(c.self().attr(s_rng), distribution, kind);
}

// One draw per parameter in key order, each through the tuner's _sample_parameter; the class's own
// runs here, reading the generator once for the configuration.
py::object sample_all(py::handle self) {
  py::object distributions = self.attr(s_param_distributions);
  py::object entries = tuning::snapshot(distributions);
  const bool own = kv::own_method(self, s_sample_parameter, own_sample_parameter);
  py::object rng = own ? py::object(self.attr(s_rng)) : py::object();
  py::dict params;
  for (py::handle entry : entries) {
    auto [name, distribution] = tuning::entry_of(entry);
    if (!PyTuple_CheckExact(distribution.ptr())) {  // exact: any other kind is the method's to judge
      params[name] = kv::call_method(self, s_sample_parameter, distribution);  // refused there, as a call is
      continue;
    }
    Kind kind = check_length(distribution, name);
    params[name] = own ? draw(rng, distribution, kind) : kv::call_method(self, s_sample_parameter, distribution);
  }
  return params;
}

py::object sample_params(kv::Call& c) { return sample_all(c.self()); }

// ---------------------------------------------------------------- RandomSearch

void init(kv::Call& c) {
  py::object self = c.self();
  tuning::check_scoring(c["scoring"]);
  py::object distributions = c["param_distributions"], seed = c["random_seed"];
  self.attr(s_param_distributions) = distributions;
  self.attr(tuning::s_scoring) = c["scoring"];
  self.attr(tuning::s_verbose) = c["verbose"];
  self.attr(s_rng) = kv::call(random_state, seed);
  self.attr(tuning::s_results) = py::list();
  self.attr(tuning::s_best_params) = py::none();
  self.attr(tuning::s_best_score) = py::none();
  logger.info(kv::sformat(kInitialized, py::len(distributions), seed));
}

py::object search(kv::Call& c) {
  py::object self = c.self(), objective = c["objective_fn"], n_trials = c["n_trials"];
  const bool verbose = kv::is_true(self.attr(tuning::s_verbose));
  if (verbose) logger.info(kv::sformat(kStarting, n_trials));
  tuning::Search run(self);
  const long long count = tuning::trial_count(n_trials);
  for (long long trial = 0; trial < count; ++trial) {
    // drawing stays outside the guard: a bad distribution ends the search
    py::object params = kv::own_method(self, s_sample_params, own_sample_params) ? sample_all(self)
                                                                                : kv::call_method(self, s_sample_params);
    py::object number = py::int_(trial);
    try {
      py::object score;
      if (run.evaluate(objective, params, number, score) && verbose)
        logger.info(kv::sformat(kImproved, number, n_trials, score));
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      logger.error(kv::sformat(kTrialFailed, number, params, kv::error_text(e)));
    }
  }
  return run.finish(logger, verbose, kComplete);
}

void define_RandomSearch(kv::Module& mod) {
  kv::ClassDef cls = mod.class_("RandomSearch");
  cls.doc("Random search over named distributions, each a tuple whose first item is the kind:\n"
          "('uniform', low, high), ('log_uniform', low, high), ('int_uniform', low, high) (both ends\n"
          "included), ('normal', mean, std) or ('choice', options). Draws come from `rng`, a numpy\n"
          "RandomState made from random_seed, one per parameter per trial in key order. scoring is\n"
          "'min' or 'max'; every evaluation is appended to `results` as {params, score, trial}.")
      .def("__init__(self, param_distributions: dict, scoring: str = 'min', random_seed: int | None = None, "
           "verbose: bool = True)",
           init)
      .def("search(self, objective_fn, n_trials: int = 100)", search,
           "Evaluates objective_fn on n_trials drawn configurations; returns (best_params, best_score). An\n"
           "objective that raises is logged and skipped; a bad distribution ends the search.");
  py::object built = tuning::define_readers(cls, true)
                         .def("_sample_parameter(self, distribution: tuple)", sample_parameter,
                              "One value drawn from one distribution.")
                         .def("_sample_params(self)", sample_params,
                              "A whole configuration, one draw per parameter in key order.")
                         .build();
  own_sample_parameter = built.attr(s_sample_parameter);
  own_sample_params = built.attr(s_sample_params);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Random search hyperparameter tuner.");
  logger = mod.logger();
  py::handle numpy = kv::numpy();
  numpy_exp = numpy.attr("exp");
  numpy_log = numpy.attr("log");
  random_state = numpy.attr("random").attr("RandomState");
  define_RandomSearch(mod);
}
