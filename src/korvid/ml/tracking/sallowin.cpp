// korvid.ml.tracking.sallowin: experiment tracking in MLflow. A configuration record and a thin
// tracker over the library's module-level run functions; without the library the tracker runs in
// mock mode, and no failure of the library ever reaches the caller of a run or logging operation.
#include <string>
#include <string_view>
#include <vector>

#include "kv/kv.h"
#include "korvid/ml/common/masked_errors.h"
#include "korvid/ml/common/masked_repr.h"

// Load-time imports: none of Korvid's modules (os, urllib.parse). MLflow is imported by each
// tracker's constructor, platform and psutil when system information is logged.

namespace {

namespace ml = korvid::ml;

kv::Logger logger;
kv::Kept os_module;
kv::Kept urlparse;
kv::Kept config_cls;  // MLflowConfig

constexpr const char* kFileStoreVariable = "MLFLOW_ALLOW_FILE_STORE";
constexpr double kGibibyte = 1073741824.0;

// Calls between operations go through the instance, so a subclass's replacement is the one run.
py::object call(py::handle self, const char* name) { return self.attr(name)(); }

// The guard of every run operation: the library is there and a run is held. Availability is
// read first, so a tracker in mock mode never consults its run.
bool holds_run(py::handle self) {
  return kv::is_true(self.attr("mlflow_available")) && !self.attr("active_run").is_none();
}

// Every text of the credentials in the tracker's addresses that a library's message may show: the
// libraries cut a password holding '@', ':' or '\\' in different places, and show the pieces.
std::vector<std::string> secrets_of(py::handle self) {
  std::vector<std::string> secrets;
  py::object config = kv::maybe_attr(self, "config");
  if (!config) return secrets;
  for (const char* field : {"tracking_uri", "registry_uri", "artifact_location"}) {
    py::object url = kv::maybe_attr(config, field);
    if (!url || !py::isinstance<py::str>(url)) continue;
    for (std::string& secret : kv::url_secrets(kv::utf8(url))) secrets.push_back(std::move(secret));
  }
  return secrets;
}

// A library's message as the tracker shows it: every credential of its addresses masked.
std::string masked(py::handle self, std::string text) { return kv::redact(std::move(text), secrets_of(self)); }

std::string masked_error(py::handle self, const py::error_already_set& e) { return masked(self, kv::error_text(e)); }

// A library failure becomes one error line, `failure` filled with the subjects' texts and then the
// error's; interrupts and exit requests pass through.
template <class F, class... Subjects>
void logged(py::handle self, const char* failure, F&& step, const Subjects&... subjects) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(failure, kv::text(subjects)..., kv::text(masked_error(self, e))));
  }
}

// A tracking URI as log lines show it: a password in it masked (user:***@host), and the values of
// query parameters that name secrets (?token=***), as in the text forms of the other records that
// hold storage URLs.
std::string shown_uri(py::handle uri) {
  std::string plain = kv::str(uri);
  return kv::redact(kv::mask_url_secrets(plain), kv::url_secrets(plain));
}

// ---------------------------------------------------------------- MLflowConfig

// Every field that may hold a store's URL hides its password; MLflow is given the fields as they are.
py::object config_repr(kv::Call& c) {
  return ml::masked_url_repr(c.self(), {"tracking_uri", "registry_uri", "artifact_location"});
}

void define_MLflowConfig(kv::Module& mod) {
  config_cls = mod.record("MLflowConfig")
                   .doc("Where and how a tracker records: tracking and registry addresses, the experiment,\n"
                        "and default tags for every run.")
                   .field("tracking_uri", "str", py::str("./mlruns"))
                   .field("experiment_name", "str", py::str("quantum_ml"))
                   .field("registry_uri", "Optional[str]", py::none())
                   .field("artifact_location", "Optional[str]", py::none())
                   .field("run_name_prefix", "str", py::str("run"))
                   .field("auto_log_models", "bool", py::bool_(false))
                   .field("log_system_metrics", "bool", py::bool_(true))
                   .field_factory("tags", "Dict[str, str]", kv::factory::dict())
                   .def("__repr__(self)", config_repr,
                        "The record's fields; a URL's password, and a secret in its query, show as ***.")
                   .build();
}

// ---------------------------------------------------------------- MLflowTracker: construction

constexpr const char* kDirectoryStore = "Tracking URI '{}' is a directory store: set {}=true for this process";

// MLflow refuses a directory store unless the process opts in. A tracker told to record in a
// directory (the default "./mlruns" among them) opts in, once, rather than accept every call and
// record nothing.
void allow_directory_store(py::handle tracking_uri) {
  static bool announced = false;
  if (!py::isinstance<py::str>(tracking_uri)) return;
  std::string uri = kv::utf8(tracking_uri);
  if (uri == "databricks") return;
  std::string scheme = kv::str(urlparse(tracking_uri).attr("scheme"));
  if (scheme != "" && scheme != "file") return;
  py::object environ = os_module.attr("environ");
  if (environ.contains(kFileStoreVariable)) return;
  environ[kFileStoreVariable] = "true";
  if (!announced) {
    announced = true;
    logger.info(kv::sformat(kDirectoryStore, tracking_uri, kFileStoreVariable));
  }
}

constexpr const char* kMockWarning = "MLflow not available. Install with: pip install mlflow\n"
                                     "Tracker will run in mock mode.";

// MLflow retries an unreachable server for minutes before each call fails. A tracker told to
// record on a server asks it once, briefly, itself: one that cannot be reached is reported and
// the tracker runs in mock mode, and MLflow's own settings stay as they are for the process.
constexpr double kProbeSeconds = 3.0;
constexpr const char* kUnreachable =
    "MLflow tracking server {} cannot be reached ({}); the tracker will run in mock mode";

// The reason an http(s) tracking server cannot be reached, or an empty object when it answers (any
// answer, an error status or a certificate the client refuses included) or is not a server address.
py::object unreachable_server(py::handle tracking_uri) {
  if (!py::isinstance<py::str>(tracking_uri)) return py::object();
  std::string scheme = urlparse(tracking_uri).attr("scheme").cast<std::string>();
  if (scheme != "http" && scheme != "https") return py::object();
  py::object requests = kv::import("requests");
  py::object errors = requests.attr("exceptions");
  try {
    requests.attr("head")(tracking_uri, py::arg("timeout") = kProbeSeconds, py::arg("allow_redirects") = false);
    return py::object();
  } catch (py::error_already_set& e) {
    if (e.matches(errors.attr("SSLError"))) return py::object();
    if (!e.matches(errors.attr("ConnectionError")) && !e.matches(errors.attr("Timeout"))) throw;
    return py::str(kv::type_name(e.value()));
  }
}

constexpr const char* kTrackerInitialized = "MLflow tracker initialized: experiment='{}', tracking_uri='{}'";

void open_tracker(py::handle self, py::handle config) {
  // Only an import failure means mock mode; any other error while importing reaches the caller.
  kv::OptionalModule library = kv::optional_import("mlflow", nullptr, {}, kMockWarning, &logger);
  py::setattr(self, "mlflow", library.module);
  py::setattr(self, "mlflow_available", py::bool_(library.available));
  py::setattr(self, "experiment", py::none());
  py::setattr(self, "active_run", py::none());
  py::setattr(self, "run_id", py::none());
  if (!library.available) return;

  py::object tracking_uri = config.attr("tracking_uri");
  if (py::object why = unreachable_server(tracking_uri)) {
    logger.error(kv::sformat(kUnreachable, shown_uri(tracking_uri), kv::text(masked(self, kv::str(why)))));
    py::setattr(self, "_unreachable_server", tracking_uri);
    py::setattr(self, "mlflow", py::none());
    py::setattr(self, "mlflow_available", py::bool_(false));
    return;
  }
  allow_directory_store(tracking_uri);
  library.module.attr("set_tracking_uri")(tracking_uri);
  py::object registry_uri = config.attr("registry_uri");
  if (!registry_uri.is_none() && !(py::isinstance<py::str>(registry_uri) && py::len(registry_uri) == 0))
    library.module.attr("set_registry_uri")(registry_uri);
  py::setattr(self, "experiment", call(self, "_get_or_create_experiment"));
  logger.info(kv::sformat(kTrackerInitialized, py::str(config.attr("experiment_name")), kv::text(shown_uri(tracking_uri))));
}

void tracker_init(kv::Call& c) {
  py::object self = c.self();
  py::object config = c["config"];
  if (!kv::is_true(config)) config = config_cls();
  py::setattr(self, "config", config);
  try {
    open_tracker(self, config);
  } catch (py::error_already_set& e) {
    ml::raise_again_masked(e, secrets_of(self));
  }
}

constexpr const char* kCreatedExperiment = "Created new MLflow experiment: {}";
constexpr const char* kUsingExperiment = "Using existing MLflow experiment: {}";
constexpr const char* kExperimentFailed = "Failed to get/create experiment: {}";

py::object get_or_create_experiment(kv::Call& c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("mlflow_available"))) return py::none();
  try {
    py::object config = self.attr("config");
    py::object library = self.attr("mlflow");
    py::object name = config.attr("experiment_name");
    py::object experiment = library.attr("get_experiment_by_name")(name);
    if (experiment.is_none()) {
      py::object id = library.attr("create_experiment")(py::arg("name") = name,
                                                        py::arg("artifact_location") = config.attr("artifact_location"),
                                                        py::arg("tags") = config.attr("tags"));
      experiment = library.attr("get_experiment")(id);
      logger.info(kv::sformat(kCreatedExperiment, py::str(name)));
    } else {
      logger.info(kv::sformat(kUsingExperiment, py::str(name)));
    }
    return experiment;
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kExperimentFailed, kv::text(masked_error(self, e))));
    return py::none();
  }
}

// ---------------------------------------------------------------- runs

constexpr const char* kNotInstalled = "MLflow not available, cannot start run";
constexpr const char* kRunNotRecorded =
    "MLflow tracking server {} could not be reached; the metrics of this run are not recorded";

constexpr const char* kRunStarted = "Started MLflow run: {}";
constexpr const char* kRunFailed = "Failed to start run: {}";

py::object start_run(kv::Call& c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("mlflow_available"))) {
    // mock mode has two causes, and only a missing library is a matter of installing
    py::object server = kv::maybe_attr(self, "_unreachable_server");
    logger.warning(server ? kv::sformat(kRunNotRecorded, shown_uri(server)) : std::string(kNotInstalled));
    return py::none();
  }
  try {
    py::object config = self.attr("config");
    py::dict run_tags;
    run_tags.attr("update")(config.attr("tags"));
    py::object tags = c["tags"];
    if (!tags.is_none() && py::len(tags) > 0) run_tags.attr("update")(tags);
    py::object run_name = c["run_name"];
    py::object experiment_id = self.attr("experiment").attr("experiment_id");
    py::object run = self.attr("mlflow").attr("start_run")(
        py::arg("experiment_id") = experiment_id, py::arg("run_name") = run_name, py::arg("tags") = run_tags,
        py::arg("nested") = c["nested"]);
    py::setattr(self, "active_run", run);
    py::object run_id = run.attr("info").attr("run_id");
    py::setattr(self, "run_id", run_id);
    bool named = py::isinstance<py::str>(run_name) && py::len(run_name) > 0;
    logger.info(kv::sformat(kRunStarted, py::str(named ? run_name : run_id)));
    if (kv::is_true(config.attr("log_system_metrics"))) call(self, "_log_system_info");
    return kv::check_return(run_id, kv::Kind::Str);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kRunFailed, kv::text(masked_error(self, e))));
    return py::none();
  }
}

constexpr const char* kRunEnded = "Ended MLflow run: {} with status {}";
constexpr const char* kEndFailed = "Failed to end run: {}";

void end_run(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  logged(self, kEndFailed, [&] {
    py::object status = c["status"];
    self.attr("mlflow").attr("end_run")(py::arg("status") = status);
    logger.info(kv::sformat(kRunEnded, py::str(self.attr("run_id")), py::str(status)));
    py::setattr(self, "active_run", py::none());
    py::setattr(self, "run_id", py::none());
  });
}

// ---------------------------------------------------------------- logging operations

constexpr const char* kParamFailed = "Failed to log parameter {}: {}";

void log_param(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  py::object key = c["key"];
  logged(self, kParamFailed, [&] { self.attr("mlflow").attr("log_param")(key, c["value"]); }, kv::str(key));
}

constexpr const char* kLoggedParams = "Logged {} parameters";
constexpr const char* kParamsFailed = "Failed to log parameters: {}";

void log_params(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  logged(self, kParamsFailed, [&] {
    py::object params = c["params"];
    self.attr("mlflow").attr("log_params")(params);
    if (logger.debugging()) logger.debug(kv::sformat(kLoggedParams, py::len(params)));
  });
}

constexpr const char* kMetricFailed = "Failed to log metric {}: {}";

void log_metric(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  py::object key = c["key"];
  try {
    self.attr("mlflow").attr("log_metric")(key, c["value"], py::arg("step") = c["step"]);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kMetricFailed, py::str(key), kv::text(masked_error(self, e))));
  }
}

constexpr const char* kNotNumbers = "Metrics not logged, their values are not numbers: {}";
constexpr const char* kLoggedMetrics = "Logged {} metrics at step {}";
constexpr const char* kMetricsFailed = "Failed to log metrics: {}";

// A truth value (the host's or numpy's) as the number MLflow stores for it, 1.0 or 0.0; an empty
// object for any other value. numpy's booleans are not numbers to the host, so they need this.
py::object truth_as_number(py::handle value) {
  bool truth = py::isinstance<py::bool_>(value);
  if (!truth) {
    py::object numpy = kv::maybe_attr(kv::import("sys").attr("modules").attr("get")("numpy"), "bool_");
    truth = numpy && py::isinstance(value, numpy);
  }
  if (!truth) return py::object();
  return py::float_(kv::is_true(value) ? 1.0 : 0.0);
}

// MLflow refuses a whole call for one value that is not a number: the numbers are logged, and the
// others named once.
void log_metrics(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  py::object number = kv::import("numbers").attr("Number");
  py::dict numbers;
  std::string refused;
  for (py::handle item : py::tuple(c["metrics"].attr("items")())) {  // a snapshot: isinstance may run host code
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object value = pair[1];
    if (py::object truth = truth_as_number(value)) numbers[pair[0]] = truth;
    else if (py::isinstance(value, number)) numbers[pair[0]] = value;
    else refused += (refused.empty() ? "" : ", ") + kv::repr(pair[0]);
  }
  if (!refused.empty()) logger.warning(kv::sformat(kNotNumbers, refused));
  if (py::len(numbers) == 0) return;
  logged(self, kMetricsFailed, [&] {
    py::object step = c["step"];
    self.attr("mlflow").attr("log_metrics")(numbers, py::arg("step") = step);
    if (logger.debugging()) logger.debug(kv::sformat(kLoggedMetrics, py::len(numbers), py::str(step)));
  });
}

constexpr const char* kLoggedArtifact = "Logged artifact: {}";
constexpr const char* kArtifactFailed = "Failed to log artifact {}: {}";

void log_artifact(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  std::string path = kv::str(c["local_path"]);
  logged(self, kArtifactFailed, [&] {
    self.attr("mlflow").attr("log_artifact")(c["local_path"], c["artifact_path"]);
    logger.info(kv::sformat(kLoggedArtifact, kv::text(path)));
  }, path);
}

constexpr const char* kLoggedArtifacts = "Logged artifacts from directory: {}";
constexpr const char* kArtifactsFailed = "Failed to log artifacts from {}: {}";

void log_artifacts(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  std::string dir = kv::str(c["local_dir"]);
  logged(self, kArtifactsFailed, [&] {
    self.attr("mlflow").attr("log_artifacts")(c["local_dir"], c["artifact_path"]);
    logger.info(kv::sformat(kLoggedArtifacts, kv::text(dir)));
  }, dir);
}

constexpr const char* kLoggedModel = "Logged model to {}";
constexpr const char* kModelFailed = "Failed to log model: {}";

void log_model(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  logged(self, kModelFailed, [&] {
    // the flavour is imported at each call, and its failure reported like the call's
    py::object pyfunc = kv::import("mlflow.pyfunc");
    py::object artifact_path = c["artifact_path"];
    // `name` is MLflow 3's word for the artifact path (the old keyword is deprecated)
    pyfunc.attr("log_model")(py::arg("name") = artifact_path, py::arg("python_model") = c["model"],
                             py::arg("registered_model_name") = c["registered_model_name"]);
    logger.info(kv::sformat(kLoggedModel, py::str(artifact_path)));
  });
}

constexpr const char* kLoggedFigure = "Logged figure: {}";
constexpr const char* kFigureFailed = "Failed to log figure: {}";

void log_figure(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  logged(self, kFigureFailed, [&] {
    py::object file = c["artifact_file"];
    self.attr("mlflow").attr("log_figure")(c["figure"], file);
    logger.info(kv::sformat(kLoggedFigure, py::str(file)));
  });
}

constexpr const char* kLoggedDict = "Logged dictionary: {}";
constexpr const char* kDictFailed = "Failed to log dictionary: {}";

void log_dict(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  logged(self, kDictFailed, [&] {
    py::object file = c["artifact_file"];
    self.attr("mlflow").attr("log_dict")(c["dictionary"], file);
    logger.info(kv::sformat(kLoggedDict, py::str(file)));
  });
}

constexpr const char* kTagFailed = "Failed to set tag {}: {}";

void set_tag(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  py::object key = c["key"];
  logged(self, kTagFailed, [&] { self.attr("mlflow").attr("set_tag")(key, c["value"]); }, kv::str(key));
}

constexpr const char* kSetTags = "Set {} tags";
constexpr const char* kTagsFailed = "Failed to set tags: {}";

void set_tags(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  logged(self, kTagsFailed, [&] {
    py::object tags = c["tags"];
    self.attr("mlflow").attr("set_tags")(tags);
    if (logger.debugging()) logger.debug(kv::sformat(kSetTags, py::len(tags)));
  });
}

// ---------------------------------------------------------------- system information, accessors

constexpr const char* kNoSystemInfo = "Could not log system info: {}";

void log_system_info(kv::Call& c) {
  py::object self = c.self();
  if (!holds_run(self)) return;
  try {
    py::object platform = kv::import("platform");
    py::object psutil = kv::import("psutil");
    py::dict info;
    info["system"] = platform.attr("system")();
    info["python_version"] = platform.attr("python_version")();
    info["cpu_count"] = py::str(psutil.attr("cpu_count")());
    py::object total = psutil.attr("virtual_memory")().attr("total");
    info["memory_gb"] = kv::text(kv::format(total / py::float_(kGibibyte), ".1f"));
    self.attr("set_tags")(info);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.debug(kv::sformat(kNoSystemInfo, kv::text(masked_error(self, e))));
  }
}

py::object get_experiment_id(kv::Call& c) {
  py::object experiment = c.self().attr("experiment");
  if (experiment.is_none()) return py::none();
  return kv::check_return(experiment.attr("experiment_id"), kv::Kind::Str);
}

py::object tracker_exit(kv::Call& c) {
  py::object self = c.self();
  self.attr("end_run")(c["exc_type"].is_none() ? "FINISHED" : "FAILED");
  return py::none();
}

void define_MLflowTracker(kv::Module& mod) {
  mod.class_("MLflowTracker")
      .doc("Records runs, parameters, metrics, artifacts, models and tags of an experiment in MLflow.\n"
           "Without MLflow the tracker runs in mock mode; library failures are logged, never raised.")
      .def("__init__(self, config=None)", tracker_init)
      .def("_get_or_create_experiment(self)", get_or_create_experiment,
           "The configured experiment, created when missing; None on failure.")
      .def("start_run(self, run_name: Optional[str] = None, tags: Optional[dict] = None, nested: bool = False)",
           start_run, "Start a run with the default tags merged with `tags`; its id, or None on failure.")
      .def("end_run(self, status: str = 'FINISHED')", end_run, "End the held run with `status`.")
      .def("log_param(self, key: str, value)", log_param)
      .def("log_params(self, params: dict)", log_params)
      .def("log_metric(self, key: str, value: float, step: Optional[int] = None)", log_metric)
      .def("log_metrics(self, metrics: dict, step: Optional[int] = None)", log_metrics)
      .def("log_artifact(self, local_path: str, artifact_path: Optional[str] = None)", log_artifact)
      .def("log_artifacts(self, local_dir: str, artifact_path: Optional[str] = None)", log_artifacts)
      .def("log_model(self, model, artifact_path: str = 'model', registered_model_name: Optional[str] = None)",
           log_model, "Log `model` with MLflow's Python-function flavour.")
      .def("log_figure(self, figure, artifact_file: str)", log_figure)
      .def("log_dict(self, dictionary: dict, artifact_file: str)", log_dict)
      .def("set_tag(self, key: str, value: str)", set_tag)
      .def("set_tags(self, tags: dict)", set_tags)
      .def("_log_system_info(self)", log_system_info,
           "Tag the held run with the operating system, Python version, CPU count and memory.")
      .def("get_run_id(self)", [](kv::Call& c) { return kv::check_return(c.self().attr("run_id"), kv::Kind::Str); })
      .def("get_experiment_id(self)", get_experiment_id)
      .property("is_active", [](kv::Call& c) -> py::object {
        return py::bool_(!c.self().attr("active_run").is_none());
      })
      .def("__enter__(self)", [](kv::Call& c) -> py::object {
        call(c.self(), "start_run");
        return c.self();
      })
      .def("__exit__(self, exc_type, exc_val, exc_tb)", tracker_exit)
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Experiment tracking in MLflow: MLflowConfig and MLflowTracker.");
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  os_module = kv::import("os");
  urlparse = kv::import("urllib.parse").attr("urlparse");
  define_MLflowConfig(mod);
  define_MLflowTracker(mod);
}
