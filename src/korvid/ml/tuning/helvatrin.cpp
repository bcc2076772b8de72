// korvid.ml.tuning.helvatrin: grid search. Every combination of the listed values is evaluated in
// itertools.product order (first parameter slowest), optionally stopping after a number of
// successful evaluations.
#include "kv/kv.h"

#include "korvid/ml/tuning/common/search.h"

// Load-time imports: none of Korvid's modules (itertools).

namespace {

namespace tuning = korvid::ml::tuning;

kv::Logger logger;
kv::Kept product;  // itertools.product

const kv::Name s_param_grid{"param_grid"};
const kv::Name s_n_combinations{"n_combinations"};

constexpr const char* kInitialized = "GridSearch initialized: {} parameters, {} combinations";
constexpr const char* kStarting = "Starting grid search over {} combinations";
constexpr const char* kImproved = "Trial {}/{}: New best score = {:.6f}";
constexpr const char* kEvaluationFailed = "Error evaluating params {}: {}";
constexpr const char* kComplete = "Grid search complete. Best score: {:.6f}, Best params: {}";

// 1 times the length of each value sequence, in key order; a host integer, so no grid overflows it.
py::object count_combinations(py::handle grid) {
  py::list sequences(grid.attr("values")());
  py::object count = py::int_(1);
  for (py::handle values : kv::each(sequences)) count = count * py::int_(py::len(values));
  return count;
}

void init(kv::Call& c) {
  py::object self = c.self();
  tuning::check_scoring(c["scoring"]);
  py::object grid = c["param_grid"];
  self.attr(s_param_grid) = grid;
  self.attr(tuning::s_scoring) = c["scoring"];
  self.attr(tuning::s_verbose) = c["verbose"];
  self.attr(tuning::s_results) = py::list();
  self.attr(tuning::s_best_params) = py::none();
  self.attr(tuning::s_best_score) = py::none();
  py::object combinations = count_combinations(grid);
  self.attr(s_n_combinations) = combinations;
  logger.info(kv::sformat(kInitialized, py::len(grid), combinations));
}

// The enumeration stops at the cap only after successful evaluations: a failed one takes no
// trial number and does not count.
py::object search(kv::Call& c) {
  py::object self = c.self(), objective = c["objective_fn"], cap = c["n_trials"];
  const bool verbose = kv::is_true(self.attr(tuning::s_verbose));
  py::object combinations = self.attr(s_n_combinations);
  if (verbose) logger.info(kv::sformat(kStarting, combinations));
  // the grid as it stands now, not as it was at construction
  py::object grid = self.attr(s_param_grid);
  py::tuple names(py::list(grid.attr("keys")()));
  py::list sequences;
  for (py::handle name : names) sequences.append(grid[name]);
  tuning::Search run(self);
  const bool capped = kv::is_true(cap);
  const long long limit = capped ? tuning::trial_count(cap) : 0;
  py::object combos = product(*py::tuple(sequences));
  const Py_ssize_t n_names = py::len(names);
  long long trial_count = 0;
  for (py::handle combo : combos) {
    py::dict params;
    for (Py_ssize_t i = 0; i < n_names; ++i)
      params[PyTuple_GET_ITEM(names.ptr(), i)] = PyTuple_GET_ITEM(combo.ptr(), i);
    try {
      py::object score, number = py::int_(trial_count);
      if (run.evaluate(objective, params, number, score) && verbose)
        logger.info(kv::sformat(kImproved, number, combinations, score));
      ++trial_count;
      if (capped && trial_count >= limit) break;
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      logger.error(kv::sformat(kEvaluationFailed, params, kv::error_text(e)));
    }
  }
  return run.finish(logger, verbose, kComplete);
}

void define_GridSearch(kv::Module& mod) {
  kv::ClassDef cls = mod.class_("GridSearch");
  cls.doc("Grid search: the objective is evaluated on every combination of the listed values, the first\n"
          "parameter varying slowest. scoring is 'min' or 'max'; every evaluation is appended to `results`\n"
          "as {params, score, trial}; `n_combinations` is counted once, at construction.")
      .def("__init__(self, param_grid: dict, scoring: str = 'min', verbose: bool = True)", init)
      .def("search(self, objective_fn, n_trials: int | None = None)", search,
           "Evaluates objective_fn over the grid, stopping after n_trials successful evaluations when it is\n"
           "given and not 0; returns (best_params, best_score). An objective that raises is logged and skipped.");
  tuning::define_readers(cls, true).build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Grid search hyperparameter tuner.");
  logger = mod.logger();
  product = kv::import_from("itertools", "product");
  define_GridSearch(mod);
}
