// korvid.ml.tuning.hobbleton: a tuner over Optuna. One study per tuner, made at construction with a
// sampler and a pruner chosen by name; the caller's objective declares its own search space through
// the trial Optuna hands it. A persistent study lives in Optuna's storage (a database URL), which is
// also how trials are spread over processes and machines: every tuner of the same study name and
// storage, with load_if_exists, adds its trials to that one study.
#include <string>
#include <vector>

#include "kv/kv.h"
#include "korvid/ml/common/masked_errors.h"
#include "korvid/ml/common/masked_repr.h"

// Load-time imports: none of Korvid's modules. Optuna is imported by each constructor, and
// optuna.visualization by each plot.

namespace {

namespace ml = korvid::ml;

// Empty until KV_MODULE fills it at load, so nothing may log from a static initialiser.
kv::Logger logger;
// Set when define_OptunaConfig builds the record class; the constructor calls it without arguments
// to get a configuration made of defaults.
kv::Kept config_cls;  // OptunaConfig

const kv::Name s_config{"config"}, s_optuna{"optuna"}, s_available{"optuna_available"}, s_study{"study"};
// These three are looked up on the tuner at run time, so they must match the method names
// registered in define_OptunaTuner. Calling through the attribute lets a subclass's override take
// part in construction.
const kv::Name s_create_study{"_create_study"}, s_create_sampler{"_create_sampler"};
const kv::Name s_create_pruner{"_create_pruner"};
const kv::Name s_study_name{"study_name"}, s_direction{"direction"}, s_n_trials{"n_trials"};
const kv::Name s_timeout{"timeout"}, s_n_jobs{"n_jobs"}, s_sampler{"sampler"}, s_pruner{"pruner"};
const kv::Name s_storage{"storage"}, s_load_if_exists{"load_if_exists"};
const kv::Name s_sampler_kwargs{"sampler_kwargs"}, s_pruner_kwargs{"pruner_kwargs"};
const kv::Name s_optimize{"optimize"}, s_best_trial{"best_trial"}, s_params{"params"}, s_value{"value"};
const kv::Name s_best_params{"best_params"}, s_best_value{"best_value"}, s_trials{"trials"};
const kv::Name s_trials_dataframe{"trials_dataframe"}, s_write_image{"write_image"}, s_show{"show"};
// The order is a contract: the call in create_study passes its values by position against these
// names, so a name moved here must move there too.
const kv::Keywords kw_create_study{"study_name", "direction", "sampler", "pruner", "storage", "load_if_exists"};
// Paired by position with the values optimize passes after the study and the method name.
const kv::Keywords kw_optimize{"n_trials", "timeout", "n_jobs", "callbacks", "show_progress_bar"};

constexpr const char* kMissing =
    "Optuna not available. Install with: pip install optuna\nTuner will not function without Optuna.";
constexpr const char* kInitialized = "OptunaTuner initialized: study='{}', direction={}";
constexpr const char* kCreated = "Created Optuna study: {}";
constexpr const char* kCreateFailed = "Failed to create study: {}";
constexpr const char* kUnknownSampler = "Unknown sampler '{}', using TPE";
constexpr const char* kUnknownPruner = "Unknown pruner '{}', using MedianPruner";
constexpr const char* kNoStudy = "Optuna not available or study not created";
constexpr const char* kStarting = "Starting optimization: n_trials={}, timeout={}, n_jobs={}";
// Takes the value first, then the parameters. The value must format as a number: 0.1234567 shows
// as 0.123457.
constexpr const char* kComplete = "Optimization complete. Best value: {:.6f}, Best params: {}";
constexpr const char* kOptimizeFailed = "Error during optimization: {}";
constexpr const char* kCannotPlot = "Cannot plot: Optuna not available or no study";

// Read from the tuner at each use, so a configuration replaced after construction governs later
// calls, while the study already made keeps its own sampler, pruner and storage.
py::object config_of(py::handle self) { return self.attr(s_config); }

// Both attributes exist once the constructor has run, since it sets the study to None on the path
// without Optuna and again before making one.
bool has_study(py::handle self) {
  return kv::is_true(self.attr(s_available)) && !self.attr(s_study).is_none();
}

// Equality with the whole text: "TPE" matches, "tpe" does not.
bool named(py::handle value, const char* name) { return kv::equal(value, py::str(name)); }

// Every text of the storage URL's credentials that a driver's error may show: it may quote the
// URL, the password as decoded, or the pieces a parser cut it into at '@' or ':'.
std::vector<std::string> secrets_of(py::handle self) {
  // None, the default, and a ready-made storage object are not text, so there is no URL to take
  // apart and the list is empty.
  py::object storage = config_of(self).attr(s_storage);
  if (!py::isinstance<py::str>(storage)) return {};
  return kv::url_secrets(kv::utf8(storage));
}

// Masks the finished line rather than its arguments, so a credential is caught whichever
// placeholder brought it in: a study name, a parameter or an error text.
std::string masked(py::handle self, std::string line) { return kv::redact(std::move(line), secrets_of(self)); }

// A failure the tuner raises again (from the handler of `e`), logged and raised with the storage's
// credentials masked; one that shows none is raised as it is.
[[noreturn]] void log_and_raise(py::handle self, const char* failure, const py::error_already_set& e) {
  // Collected once, so the logged line and the raised exception are masked by the same list even
  // if the configuration changes in between.
  std::vector<std::string> secrets = secrets_of(self);
  logger.error(kv::sformat(failure, kv::text(kv::redact(kv::error_text(e), secrets))));
  // Must leave by an exception: this function is [[noreturn]], and callers that return a value
  // have no return after it.
  ml::raise_again_masked(e, secrets);
}

// ---------------------------------------------------------------- OptunaConfig

// What Optuna is given keeps the password; the text form hides it.
py::object config_repr(kv::Call& c) { return ml::masked_url_repr(c.self(), {"storage"}); }

void define_OptunaConfig(kv::Module& mod) {
  // The two keyword-argument fields use a factory instead of a fixed default, because a dictionary
  // is mutable and one shared between records would carry changes from one tuner to another.
  config_cls = mod.record("OptunaConfig")
                   .doc("How a tuner's study is made and run: its name and direction, trials and time limit per\n"
                        "optimize call, parallel jobs, sampler and pruner by name with their keyword\n"
                        "arguments, and an optional storage URL for a persistent study.\n\n"
                        "sampler: 'TPE' (the default), 'CMA-ES', 'Grid' or 'Random', exactly as written; any\n"
                        "other name (such as 'CmaEs') gives TPESampler() without sampler_kwargs, with the\n"
                        "warning \"Unknown sampler '<name>', using TPE\".\n"
                        "pruner: an Optuna pruner class name, 'MedianPruner' (the default),\n"
                        "'PercentilePruner', 'SuccessiveHalvingPruner', 'HyperbandPruner' or 'NopPruner'; any\n"
                        "other name gives MedianPruner() without pruner_kwargs, with the warning\n"
                        "\"Unknown pruner '<name>', using MedianPruner\".")
                   .field("study_name", "str", py::str("quantum_ml_study"))
                   .field("direction", "str", py::str("minimize"))
                   .field("n_trials", "int", py::int_(100))
                   .field("timeout", "Optional[int]", py::none())
                   .field("n_jobs", "int", py::int_(1))
                   .field("sampler", "str", py::str("TPE"))
                   .field("pruner", "str", py::str("MedianPruner"))
                   .field("load_if_exists", "bool", py::bool_(false))
                   .field("storage", "Optional[str]", py::none())
                   .field_factory("sampler_kwargs", "Dict[str, Any]", kv::factory::dict())
                   .field_factory("pruner_kwargs", "Dict[str, Any]", kv::factory::dict())
                   .def("__repr__(self)", config_repr,
                        "The record's fields; a storage URL's password, and a secret in its query, show as ***.")
                   .build();
}

// ---------------------------------------------------------------- construction

void init(kv::Call& c) {
  py::object self = c.self(), config = c["config"];
  // Any falsy value counts as not given, not just None. A truthy one is kept without a type check;
  // what matters later is that it has the attributes read from it.
  if (!kv::is_true(config)) config = config_cls();
  // Stored before anything else, because creating the study, choosing the sampler and pruner, and
  // masking log lines all read it back from the tuner.
  self.attr(s_config) = config;
  // Only an import failure leaves the tuner without Optuna; any other error reaches the caller.
  kv::OptionalModule optuna = kv::optional_import("optuna", nullptr, {}, kMissing, &logger);
  // The module and the flag must be in place before _create_study runs, which reads both from the
  // tuner.
  self.attr(s_optuna) = optuna.module;
  self.attr(s_available) = py::bool_(optuna.available);
  if (!optuna.available) {
    // With None here the readers return their empty results, and optimize and the plots stop at
    // has_study. The return skips the "initialized" line.
    self.attr(s_study) = py::none();
    return;
  }
  // process-wide, as Optuna's verbosity always is
  py::object optuna_logging = optuna.module.attr("logging");
  py::object warning_level = optuna_logging.attr("WARNING");
  // Set before the study is made, so that Optuna's own info messages, starting with the one for a
  // new study, stay out of the log.
  kv::call(optuna_logging.attr("set_verbosity"), warning_level);
  // Gives the attribute a value before _create_study is called, so an override that makes no study
  // leaves a tuner that has_study recognises as having none.
  self.attr(s_study) = py::none();
  // An error raised here leaves the constructor, so the caller gets no tuner and the line below is
  // not logged.
  kv::call_method(self, s_create_study);
  py::object study_name = config.attr(s_study_name), direction = config.attr(s_direction);
  logger.info(masked(self, kv::sformat(kInitialized, study_name, direction)));
}

// Calling it again replaces the study. The attribute is assigned only after Optuna has returned a
// new one, so a failed call leaves the earlier study in place.
void create_study(kv::Call& c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr(s_available))) return;
  try {
    // Made inside the try, so a keyword argument that the sampler or pruner refuses is logged and
    // raised as a failure to create the study.
    py::object sampler = kv::call_method(self, s_create_sampler);
    py::object pruner = kv::call_method(self, s_create_pruner);
    py::object config = config_of(self), optuna = self.attr(s_optuna);
    py::object study_name = config.attr(s_study_name), direction = config.attr(s_direction);
    // Without a storage Optuna keeps the study in memory, and it ends with the process. With one,
    // a study name already present there is an error unless load_if_exists is true.
    py::object storage = config.attr(s_storage), load_if_exists = config.attr(s_load_if_exists);
    py::object create = optuna.attr("create_study");
    self.attr(s_study) = kv::call(create, kw_create_study, study_name, direction, sampler, pruner, storage, load_if_exists);
    logger.info(masked(self, kv::sformat(kCreated, study_name)));
  } catch (py::error_already_set& e) {
    // Errors that do not count as ordinary pass through unlogged and unchanged; optimize and plot
    // keep the same rule.
    if (!kv::is_ordinary_error(e)) throw;
    log_and_raise(self, kCreateFailed, e);
  }
}

// The sampler named by the configuration, made with its keyword arguments; an unknown name gets the
// default TPE sampler without them.
py::object create_sampler(kv::Call& c) {
  py::object self = c.self(), config = config_of(self);
  py::object name = config.attr(s_sampler);
  py::object samplers = self.attr(s_optuna).attr("samplers");
  // Stays null when no name matches, which is how the fallback below recognises an unknown
  // sampler.
  const char* cls = nullptr;
  if (named(name, "TPE")) cls = "TPESampler";
  else if (named(name, "CMA-ES")) cls = "CmaEsSampler";
  else if (named(name, "Grid")) cls = "GridSampler";
  else if (named(name, "Random")) cls = "RandomSampler";
  if (!cls) {
    logger.warning(masked(self, kv::sformat(kUnknownSampler, name)));
    // The keyword arguments are left out because they were written for some other sampler, and
    // TPESampler would raise on names it does not know.
    return kv::call(samplers.attr("TPESampler"));
  }
  // 'Grid' depends on these: GridSampler has no default for its search space, so sampler_kwargs
  // must hold one, such as {"search_space": {"x": [1, 2]}}.
  py::object kwargs = config.attr(s_sampler_kwargs);
  return kv::call_unpacked(samplers.attr(cls), kwargs);
}

// Works like create_sampler, except that the configured name is itself the Optuna class name, so
// no translation is needed.
py::object create_pruner(kv::Call& c) {
  py::object self = c.self(), config = config_of(self);
  py::object name = config.attr(s_pruner);
  py::object pruners = self.attr(s_optuna).attr("pruners");
  const char* cls = nullptr;
  // The !cls test keeps the first match and skips the remaining comparisons. A pruner added here
  // receives pruner_kwargs; PercentilePruner needs them, as its percentile has no default.
  for (const char* known : {"MedianPruner", "PercentilePruner", "SuccessiveHalvingPruner", "HyperbandPruner"})
    if (!cls && named(name, known)) cls = known;
  // Kept out of the list above because NopPruner's constructor accepts no arguments; any
  // pruner_kwargs are ignored.
  if (!cls && named(name, "NopPruner")) return kv::call(pruners.attr("NopPruner"));
  if (!cls) {
    logger.warning(masked(self, kv::sformat(kUnknownPruner, name)));
    return kv::call(pruners.attr("MedianPruner"));
  }
  py::object kwargs = config.attr(s_pruner_kwargs);
  return kv::call_unpacked(pruners.attr(cls), kwargs);
}

// ---------------------------------------------------------------- optimisation

// The call's value when it is truthy, else the configuration's, which passes the same rule.
py::object setting(py::handle given, py::handle config, py::handle field, const char* name) {
  // Zero counts as not given: n_trials=0 with a configured 100 runs 100 trials. A truthy value is
  // handed on as it came, whereas the configuration's goes through to_int.
  if (kv::is_true(given)) return py::reinterpret_borrow<py::object>(given);
  return kv::to_int(config.attr(field), name, true);
}

// Runs the study, then reads its best trial. Each call adds to the same study, so two calls with
// 100 trials aim at 200, and the result is the best of the whole study, including trials loaded
// from storage.
py::object optimize(kv::Call& c) {
  py::object self = c.self();
  if (!has_study(self)) {
    logger.error(kNoStudy);
    return py::dict();
  }
  py::object config = config_of(self), study = self.attr(s_study);
  // Optuna stops at whichever of the two limits is reached first; a timeout of None sets no time
  // limit.
  py::object n_trials = setting(c["n_trials"], config, s_n_trials, "n_trials");
  py::object timeout = setting(c["timeout"], config, s_timeout, "timeout");
  // Comes from the configuration alone, as the method has no argument for it.
  py::object n_jobs = config.attr(s_n_jobs);
  logger.info(masked(self, kv::sformat(kStarting, n_trials, timeout, n_jobs)));
  try {
    // No exceptions are named for Optuna to catch, so an objective that raises, other than to
    // prune its trial, ends the run and reaches the handler below. Trials already finished stay in
    // the study.
    kv::call_method(study, s_optimize, kw_optimize, c["objective"], n_trials, timeout, n_jobs, c["callbacks"],
                    py::bool_(true));
    // Optuna raises when no trial has completed, for instance when all were pruned, and this too
    // is reported as an optimisation failure. Taking the trial once keeps the parameters and value
    // from the same trial while other processes add theirs.
    py::object best = study.attr(s_best_trial);
    py::object params = best.attr(s_params), value = best.attr(s_value);
    logger.info(masked(self, kv::sformat(kComplete, value, params)));
    return kv::check_return(params, kv::Kind::Dict);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    log_and_raise(self, kOptimizeFailed, e);
  }
}

// ---------------------------------------------------------------- readers

py::object get_best_params(kv::Call& c) {
  // Testing the study is enough, since it is None without Optuna. A study with no completed trial
  // is a different case: Optuna raises, and the error goes to the caller.
  py::object study = c.self().attr(s_study);
  if (study.is_none()) return py::dict();
  return kv::check_return(study.attr(s_best_params), kv::Kind::Dict);
}

py::object get_best_value(kv::Call& c) {
  py::object study = c.self().attr(s_study);
  if (study.is_none()) return py::none();
  py::object value = study.attr(s_best_value);
  if (value.is_none() || PyFloat_CheckExact(value.ptr())) return value;  // exact: a subclass is converted
  // An int 3 becomes 3.0, and a NumPy float64, which is a subclass of float, becomes a plain
  // float.
  return py::float_(kv::as_f64(value));
}

py::object get_best_trial(kv::Call& c) {
  py::object study = c.self().attr(s_study);
  // The explicit py::object resolves the attribute lookup and gives both branches a common type.
  return study.is_none() ? py::none() : py::object(study.attr(s_best_trial));
}

py::object get_trials(kv::Call& c) {
  py::object study = c.self().attr(s_study);
  if (study.is_none()) return py::list();
  // Holds trials in every state, so pruned, failed and running ones appear beside the completed
  // ones.
  return kv::check_return(study.attr(s_trials), kv::Kind::List);
}

// Optuna builds the frame with pandas; if that is not installed, the import error reaches the
// caller.
py::object get_trials_dataframe(kv::Call& c) {
  py::object study = c.self().attr(s_study);
  return study.is_none() ? py::none() : kv::call_method(study, s_trials_dataframe);
}

// ---------------------------------------------------------------- plots

struct Plot {
  // Looked up by this name in optuna.visualization when the plot is drawn, so a misspelling shows
  // up only then, as a logged failure.
  const char* function;
  // Takes one value, the path; the template after it takes the error text.
  const char* saved;
  const char* failed;
};

constexpr Plot kHistory{"plot_optimization_history", "Saved optimization history to {}",
                        "Error plotting optimization history: {}"};
constexpr Plot kImportances{"plot_param_importances", "Saved parameter importances to {}",
                            "Error plotting parameter importances: {}"};
constexpr Plot kParallel{"plot_parallel_coordinate", "Saved parallel coordinate plot to {}",
                         "Error plotting parallel coordinate: {}"};

// Writes the figure when given a path and shows it otherwise; a failure is logged, never raised.
void plot(kv::Call& c, const Plot& which) {
  py::object self = c.self();
  // Reported as a warning and not an error, unlike in optimize, since a plot that is not drawn
  // loses no results.
  if (!has_study(self)) {
    logger.warning(kCannotPlot);
    return;
  }
  py::object save_path = c["save_path"];
  try {
    // Imported inside the try, so a missing plotting library is logged like any other drawing
    // failure instead of stopping the caller.
    py::object draw = kv::import_from("optuna.visualization", which.function);
    py::object study = self.attr(s_study);
    py::object figure = kv::call(draw, study);
    // None must be tested first, because it has no length. An empty text counts as no path, and
    // the figure is shown.
    if (!save_path.is_none() && py::len(save_path) > 0) {
      kv::call_method(figure, s_write_image, save_path);
      logger.info(masked(self, kv::sformat(which.saved, save_path)));
    } else {
      kv::call_method(figure, s_show);
    }
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    // Drawing reads the trials through the storage, so a database driver's error can turn up here;
    // hence the masking.
    logger.error(masked(self, kv::sformat(which.failed, kv::error_text(e))));
  }
}

// ---------------------------------------------------------------- text form

constexpr const char* kTextWithTrials = "OptunaTuner(study='{}', n_trials={})";
constexpr const char* kTextUninitialised = "OptunaTuner(study='{}', not initialized)";

// The n_trials shown is the number of trials the study holds now, in any state, not the configured
// limit: a new in-memory study shows 0 even when 100 are configured. Counting reads the study's
// trials, so with a database storage the text form may query it.
py::object repr(kv::Call& c) {
  py::object self = c.self();
  py::object study = self.attr(s_study);
  py::object name = config_of(self).attr(s_study_name);
  if (kv::is_true(study))
    return kv::text(kv::sformat(kTextWithTrials, name, py::len(study.attr(s_trials))));
  return kv::text(kv::sformat(kTextUninitialised, name));
}

void define_OptunaTuner(kv::Module& mod) {
  // The underscored methods are registered like the public ones because the constructor and
  // create_study reach them by attribute; dropping one here would break construction.
  mod.class_("OptunaTuner")
      .doc("Hyperparameter tuning through one Optuna study, made at construction from an OptunaConfig\n"
           "(defaults when None). The objective receives Optuna's trial and returns the score. Without\n"
           "Optuna installed the tuner logs one warning and every operation gives its no-study result.")
      .def("__init__(self, config=None)", init)
      .def("_create_study(self)", create_study,
           "Makes the study with the configured sampler, pruner and storage; a failure is logged and raised\n"
           "again, the storage URL's credentials masked.")
      .def("_create_sampler(self)", create_sampler,
           "The sampler named by the configuration: 'TPE', 'CMA-ES', 'Grid' or 'Random', made with\n"
           "sampler_kwargs; any other name gives TPESampler(), without them, with a warning.")
      .def("_create_pruner(self)", create_pruner,
           "The pruner named by the configuration (an Optuna pruner class name), made with pruner_kwargs;\n"
           "NopPruner takes none, and an unknown name gives MedianPruner() with a warning.")
      .def("optimize(self, objective, n_trials: int | None = None, timeout: int | None = None, "
           "callbacks: list | None = None)",
           optimize,
           "Runs the study's optimisation (n_trials and timeout fall back to the configuration's when not\n"
           "given or 0) and returns the best trial's parameters; {} without a study. Failures are logged and\n"
           "raised again, the storage URL's credentials masked.")
      .def("get_best_params(self)", get_best_params, "The study's best parameters; {} without a study.")
      .def("get_best_value(self)", get_best_value, "The study's best value as a float; None without a study.")
      .def("get_best_trial(self)", get_best_trial, "The study's best trial; None without a study.")
      .def("get_trials(self)", get_trials, "The study's trials; [] without a study.")
      .def("get_trials_dataframe(self)", get_trials_dataframe,
           "The study's trials as a pandas data frame; None without a study.")
      .def("plot_optimization_history(self, save_path: str | None = None)",
           [](kv::Call& c) { plot(c, kHistory); },
           "Optuna's optimisation-history figure, written to save_path or shown; failures are logged.")
      .def("plot_param_importances(self, save_path: str | None = None)", [](kv::Call& c) { plot(c, kImportances); },
           "Optuna's parameter-importance figure, written to save_path or shown; failures are logged.")
      .def("plot_parallel_coordinate(self, save_path: str | None = None)", [](kv::Call& c) { plot(c, kParallel); },
           "Optuna's parallel-coordinate figure, written to save_path or shown; failures are logged.")
      .def("__repr__(self)", repr)
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Hyperparameter tuning with Optuna.");
  // Comes first so that the functions registered below have a logger as soon as they can be
  // called. The record class is likewise built before the tuner class that falls back on it.
  logger = mod.logger();
  define_OptunaConfig(mod);
  define_OptunaTuner(mod);
}
