// korvid.backends.drumlect: a registry of named backends with lazy loading,
// health probes, a background monitor thread and selection by priority.
//
// The manager's lock and monitor thread are the host's own objects. Every wait
// goes through the host (Lock.acquire, Thread.join, time.sleep), which lets go
// of the GIL while it waits.
#include "kv/kv.h"

// Load-time imports: no other Korvid module.

namespace {

// Module-wide handles, empty until KV_MODULE at the end fills them: the host imports first, then
// the logger, then the classes as each define_ function builds them. The functions below read them
// at call time, so none may run before loading has reached the handle it uses.
kv::Logger logger;
kv::Kept backend_status;   // BackendStatus
kv::Kept backend_health;   // BackendHealth
kv::Kept registry_entry;   // BackendRegistry
kv::Kept backend_manager;  // EnhancedBackendManager
kv::Kept datetime;         // datetime.datetime
kv::Kept time_module;
kv::Kept threading;
kv::Kept importlib;
kv::Kept partial;          // functools.partial
kv::Kept coroutine_abc;    // collections.abc.Coroutine

// Looks the member up on the enum class at each call. The same member object comes back every
// time, which is what lets is_available compare statuses by identity.
py::object status(const char* member) { return backend_status.attr(member); }
py::object now() { return datetime.attr("now")(); }

// Reads the attribute afresh on each call, so the dictionary on the Python object is the single
// copy of the registry and nothing is cached on this side.
py::object registry_of(py::handle self) { return self.attr("registry"); }

// The entry registered under `name`, or an empty object.
py::object find_entry(py::handle self, py::handle name) { return kv::get_or(registry_of(self), name); }

// A list taken in one step, so a walk never sees the registry change under it.
py::list snapshot(py::handle mapping, const char* view) { return py::list(mapping.attr(view)()); }

// Calls the entry's own method, whose test is "instance is not None". A backend object that
// happens to be falsy in Python therefore still counts as loaded.
bool is_loaded(py::handle entry) { return kv::is_true(entry.attr("is_loaded")()); }

// f(**mapping), or f() for an empty or missing mapping.
py::object call_with_items(py::handle fn, py::handle config) {
  if (config.is_none() || !kv::is_true(config)) return fn();
  return fn(**py::dict(py::reinterpret_borrow<py::object>(config)));
}

// ---------------------------------------------------------------- records

constexpr std::pair<const char*, const char*> kStatuses[] = {
    {"UNKNOWN", "unknown"},     {"INITIALIZING", "initializing"}, {"HEALTHY", "healthy"},
    {"DEGRADED", "degraded"},   {"UNHEALTHY", "unhealthy"},       {"OFFLINE", "offline"}};

// The lower-case values are what leaves the module: list_backends reports them under health and
// the "not healthy" error prints them. Renaming one changes that output, while the upper-case
// names are what status() looks up.
void define_BackendStatus(kv::Module& mod) {
  kv::ClassDef cls = mod.plain_enum("BackendStatus");
  cls.doc("Backend health status");
  for (auto [name, value] : kStatuses) cls.member(name, value);
  backend_status = cls.build();
}

void define_BackendHealth(kv::Module& mod) {
  backend_health = mod.record("BackendHealth")
                       .doc("Backend health information")
                       .field("status", "BackendStatus")
                       .field("last_check", "datetime")
                       .field("response_time", "float")
                       .field("success_rate", "float")
                       .field("error_count", "int")
                       .field("total_requests", "int")
                       .field("message", "str", py::str(""))
                       .def("is_available(self)",
                            [](kv::Call& c) -> py::object {
                              // DEGRADED still counts as available, so a backend with a falling
                              // success rate stays selectable until its status drops further or
                              // its rate misses the caller's minimum. UNKNOWN and INITIALIZING do
                              // not count, so an entry that has never been probed is not
                              // available.
                              py::object s = c.self().attr("status");
                              return py::bool_(s.is(status("HEALTHY")) || s.is(status("DEGRADED")));
                            },
                            "Check if backend is available")
                       .build();
}

void define_BackendRegistry(kv::Module& mod) {
  // One entry describes a backend in one of three ways: a class, a ready instance, or a module
  // path with a loader in factory_function. backend_instance is the only sign of being loaded;
  // loading fills it and unloading sets it back to None, while the other fields stay so that the
  // backend can be built again.
  registry_entry = mod.record("BackendRegistry")
                       .doc("Registry entry for a backend")
                       .field("name", "str")
                       .field("backend_class", "Optional[Type]", py::none())
                       .field("backend_instance", "Optional[Any]", py::none())
                       .field("module_path", "Optional[str]", py::none())
                       .field("factory_function", "Optional[Callable]", py::none())
                       .field_factory("config", "Dict[str, Any]", kv::factory::dict())
                       .field_factory("metadata", "Dict[str, Any]", kv::factory::dict())
                       .field("health", "Optional[BackendHealth]", py::none())
                       .field("auto_load", "bool", py::bool_(true))
                       .field("priority", "int", py::int_(100))
                       .def("is_loaded(self)",
                            [](kv::Call& c) -> py::object {
                              return py::bool_(!py::object(c.self().attr("backend_instance")).is_none());
                            },
                            "Check if backend is loaded")
                       .build();
}

// The arguments are positional and must follow the field order of BackendHealth. The success rate
// starts at 1.0 rather than 0, so a new backend passes a minimum-rate test before any execution
// has been reported.
py::object fresh_health() {
  return backend_health(status("UNKNOWN"), now(), 0.0, 1.0, 0, 0, py::str(""));
}

// A non-empty dictionary argument is kept as the caller's object; otherwise a new one.
py::object own_or_new(py::handle d) {
  // An empty dictionary is replaced as well, so only a non-empty one stays shared with the caller,
  // whose later changes to it then show in the entry.
  if (!d.is_none() && kv::is_true(d)) return py::reinterpret_borrow<py::object>(d);
  return py::dict();
}

// ---------------------------------------------------------------- registration and loading

void manager_init(kv::Call& c) {
  py::object self = c.self();
  self.attr("registry") = py::dict();
  self.attr("health_check_interval") = c["health_check_interval"];
  self.attr("_health_monitor_thread") = py::none();
  self.attr("_monitoring_active") = py::bool_(false);
  // threading.Lock is not reentrant: a thread that takes it twice waits for itself forever.
  // Methods that hold it may call only helpers that do not take it, such as _check_backend_health
  // and unload_locked. Backend constructors, factories, probes and close methods that run under it
  // must not call back into the manager's locking methods either.
  self.attr("_lock") = threading.attr("Lock")();
  logger.info("EnhancedBackendManager initialized");
}

// Registering a name again replaces the whole entry, health and statistics included, and does not
// close the instance held by the old one. The name keeps its old place in the dictionary, which
// matters where equal candidates are chosen by registry order.
void store_entry(py::handle self, py::handle name, py::object entry) { registry_of(self)[name] = entry; }

constexpr const char* kRegisteredClass = "Registered backend class: {} (priority={})";

void register_class(kv::Call& c) {
  py::object self = c.self();
  kv::LockGuard hold(self.attr("_lock"));
  // Nothing is built here: the class and its config are only stored, and the status stays UNKNOWN
  // until load_backend first runs for this name.
  py::object entry = registry_entry(c["name"], py::arg("backend_class") = c["backend_class"],
                                   py::arg("config") = own_or_new(c["config"]),
                                   py::arg("metadata") = own_or_new(c["metadata"]),
                                   py::arg("health") = fresh_health(), py::arg("auto_load") = c["auto_load"],
                                   py::arg("priority") = c["priority"]);
  store_entry(self, c["name"], entry);
  logger.info(kv::sformat(kRegisteredClass, kv::text(c.str("name")), py::str(c["priority"])));
}

constexpr const char* kRegisteredInstance = "Registered backend instance: {}";

void register_instance(kv::Call& c) {
  py::object self = c.self();
  kv::LockGuard hold(self.attr("_lock"));
  // No class or factory is stored with a ready instance. Once it has been unloaded, load_backend
  // has nothing to build from and fails until the name is registered again.
  py::object entry = registry_entry(c["name"], py::arg("backend_instance") = c["backend_instance"],
                                   py::arg("metadata") = own_or_new(c["metadata"]),
                                   py::arg("health") = fresh_health(), py::arg("priority") = c["priority"]);
  store_entry(self, c["name"], entry);
  logger.info(kv::sformat(kRegisteredInstance, kv::text(c.str("name"))));
  // The probe comes after store_entry because it finds the entry by name; before that it would
  // return without doing anything. It runs with the lock still held, which works because the probe
  // method does not take the lock.
  self.attr("_check_backend_health")(c["name"]);
}

constexpr const char* kRegisteredModule = "Registered backend module: {} from {}";

void register_module(kv::Call& c) {
  py::object self = c.self();
  kv::LockGuard hold(self.attr("_lock"));
  // A partial of the bound method: it loads later with the config exactly as given,
  // and the host's collector can see the cycle it closes through the manager.
  py::object loader = partial(self.attr("_load_from_module"), c["module_path"], c["factory_function"], c["config"]);
  // The entry's config is for the record only in this case, since load_backend calls the loader
  // without arguments and the loader carries its own config. Assigning a new dictionary to the
  // entry's config later does not change what the factory receives.
  py::object entry = registry_entry(c["name"], py::arg("module_path") = c["module_path"],
                                   py::arg("factory_function") = loader,
                                   py::arg("config") = own_or_new(c["config"]),
                                   py::arg("metadata") = own_or_new(c["metadata"]),
                                   py::arg("health") = fresh_health(), py::arg("auto_load") = c["auto_load"],
                                   py::arg("priority") = c["priority"]);
  store_entry(self, c["name"], entry);
  logger.info(kv::sformat(kRegisteredModule, kv::text(c.str("name")), kv::text(c.str("module_path"))));
}

constexpr const char* kFactoryFailed = "Failed to load backend from {}.{}: {}";

py::object load_from_module(kv::Call& c) {
  try {
    // The import happens at load time, not at registration, so a wrong module path or a missing
    // factory name shows up only when the backend is first needed.
    py::object module = importlib.attr("import_module")(c["module_path"]);
    return call_with_items(module.attr(c["factory_name"]), c["config"]);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kFactoryFailed, kv::text(c.str("module_path")), kv::text(c.str("factory_name")),
                             kv::text(kv::error_text(e))));
    // Rethrown after logging so that load_backend, which reaches this method through the stored
    // partial, can mark the entry OFFLINE and report the failure under the backend's name.
    throw;
  }
}

constexpr const char* kNotRegistered = "Backend '{}' not registered";
constexpr const char* kNothingToBuild = "No backend_class or factory_function for {}";
constexpr const char* kLoadFailed = "Failed to load backend {}: {}";

constexpr const char* kLoading = "Loading backend: {}";
constexpr const char* kLoaded = "Successfully loaded backend: {}";

// Builds the backend at most once per load. The lock is held through construction and the first
// probe, so a second thread asking for the same name waits and then gets the first thread's
// instance. Loads of other backends wait as well, so a slow constructor delays them all.
py::object load_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["name"];
  std::string n = c.str("name");
  kv::LockGuard hold(self.attr("_lock"));
  py::object entry = find_entry(self, name);
  // Raised outside the try block, so an unknown name reaches the caller as a ValueError and is not
  // turned into the RuntimeError used for failed loads.
  if (!entry) kv::value_error(kv::sformat(kNotRegistered, name));
  // get_backend tests this without the lock, so the test must be repeated here: another thread may
  // have finished loading in between, and building again would replace an instance already handed
  // out.
  if (is_loaded(entry)) return entry.attr("backend_instance");
  try {
    entry.attr("health").attr("status") = status("INITIALIZING");
    logger.info(kv::sformat(kLoading, kv::text(n)));
    py::object cls = entry.attr("backend_class");
    py::object factory = entry.attr("factory_function");
    // A class takes precedence over a factory when an entry has both. The class receives the
    // entry's config as keyword arguments, while the factory is called bare because its arguments
    // are already bound.
    if (!cls.is_none()) {
      entry.attr("backend_instance") = call_with_items(cls, entry.attr("config"));
    } else if (!factory.is_none()) {
      entry.attr("backend_instance") = factory();
    } else {
      kv::runtime_error(kv::sformat(kNothingToBuild, name));
    }
    // Replaces INITIALIZING with a real verdict. An ordinary error raised by the probe is caught
    // inside the probe method, so the load still succeeds and returns the instance, with the
    // status at UNHEALTHY.
    self.attr("_check_backend_health")(name);
    logger.info(kv::sformat(kLoaded, kv::text(n)));
    return entry.attr("backend_instance");
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    py::object health = entry.attr("health");
    // Without this the entry would stay at INITIALIZING after a failed build. The error text is
    // kept in the health message, where list_backends shows it. If the build itself failed, the
    // instance is still None and the next call tries again.
    health.attr("status") = status("OFFLINE");
    health.attr("message") = kv::text(kv::error_text(e));
    std::string message = kv::sformat(kLoadFailed, name, kv::error_text(e));
    logger.error(message);
    kv::raise_during(PyExc_RuntimeError, message, e);
  }
}

// ---------------------------------------------------------------- the health probe

void record_probe(py::handle health, const char* verdict, double start, bool set_time) {
  // With set_time false the previous response_time stays, so a probe that found the backend
  // unavailable does not overwrite the last useful timing.
  health.attr("status") = status(verdict);
  if (set_time) health.attr("response_time") = py::float_(kv::host_time() - start);
}

constexpr const char* kHealthCheckFailed = "Health check failed for {}: {}";

// Uses the first of three methods the backend offers: health_check, then is_available, then
// get_capabilities, which passes if it merely returns. A backend with none of them is taken as
// HEALTHY with time 0.0. The lock is not taken here, because callers such as load_backend already
// hold it. An unknown name is ignored.
void check_backend_health(kv::Call& c) {
  py::object self = c.self();
  py::object entry = find_entry(self, c["name"]);
  if (!entry) return;
  py::object health = entry.attr("health");
  if (!is_loaded(entry)) {
    // This path returns before the timestamp at the end, so last_check keeps the time of the last
    // real probe, or of registration if there was none.
    health.attr("status") = status("OFFLINE");
    return;
  }
  double start = kv::host_time();
  try {
    py::object backend = entry.attr("backend_instance");
    if (py::object probe = kv::maybe_attr(backend, "health_check")) {
      bool ok = kv::is_true(probe());
      double elapsed = kv::host_time() - start;
      // A false answer from health_check means UNHEALTHY, whereas a false answer from is_available
      // below means OFFLINE. Both make the backend unavailable; only the reported status differs.
      health.attr("status") = status(ok ? "HEALTHY" : "UNHEALTHY");
      if (ok) health.attr("response_time") = py::float_(elapsed);
      health.attr("message") = py::str(ok ? "Health check passed" : "Health check failed");
    } else if (py::object available = kv::maybe_attr(backend, "is_available")) {
      bool ok = kv::is_true(available());
      record_probe(health, ok ? "HEALTHY" : "OFFLINE", start, ok);
    } else if (py::object caps = kv::maybe_attr(backend, "get_capabilities")) {
      caps();
      record_probe(health, "HEALTHY", start, true);
    } else {
      health.attr("status") = status("HEALTHY");
      health.attr("response_time") = py::float_(0.0);
    }
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    // A probe that raises counts as a verdict, not as a failure of the caller, so check_all_health
    // goes on to the next backend. Errors that are not ordinary have already been passed on above.
    health.attr("status") = status("UNHEALTHY");
    health.attr("message") = kv::text(kv::error_text(e));
    logger.warning(kv::sformat(kHealthCheckFailed, kv::text(c.str("name")), kv::text(kv::error_text(e))));
  }
  // Reached after a passed, failed or raising probe alike, so last_check says when the backend was
  // last tried, not when it was last well.
  health.attr("last_check") = now();
}

constexpr const char* kNotLoaded = "Backend '{}' not loaded";

// The common case, an already loaded backend, returns without touching the lock. Otherwise
// load_backend takes the lock and tests again. The call goes through the Python attribute, so a
// subclass that overrides load_backend is respected.
py::object get_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["name"];
  py::object entry = find_entry(self, name);
  if (!entry) kv::value_error(kv::sformat(kNotRegistered, name));
  if (!is_loaded(entry)) {
    if (c.flag("auto_load")) return self.attr("load_backend")(name);
    kv::runtime_error(kv::sformat(kNotLoaded, name));
  }
  return entry.attr("backend_instance");
}

// ---------------------------------------------------------------- unloading

// An asynchronous close hands back a coroutine that unloading does not run;
// closing it keeps the host from warning that it was never awaited.
void discard_close_result(py::handle result) {
  if (!result.is_none() && py::isinstance(result, coroutine_abc)) result.attr("close")();
}

constexpr const char* kCloseFailed = "Error closing backend {}: {}";
constexpr const char* kUnloaded = "Unloaded backend: {}";

// The unload steps; the caller holds the lock.
void unload_locked(py::handle self, py::handle name) {
  py::object entry = find_entry(self, name);
  if (!entry) return;
  py::object instance = entry.attr("backend_instance");
  if (!kv::is_true(instance)) return;
  std::string n = kv::str(name);
  try {
    // close is optional. An ordinary error from it is only logged, and the steps below still run,
    // so a backend that cannot close properly is dropped all the same.
    if (py::object close = kv::maybe_attr(instance, "close")) discard_close_result(close());
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.warning(kv::sformat(kCloseFailed, kv::text(n), kv::text(kv::error_text(e))));
  }
  // Only the instance goes; the entry keeps its class or loader, config and statistics. A later
  // get_backend can therefore build a class or module backend anew, with its earlier success rate
  // and counts still in place.
  entry.attr("backend_instance") = py::none();
  entry.attr("health").attr("status") = status("OFFLINE");
  logger.info(kv::sformat(kUnloaded, kv::text(n)));
}

void unload_backend(kv::Call& c) {
  kv::LockGuard hold(c.self().attr("_lock"));
  unload_locked(c.self(), c["name"]);
}

constexpr const char* kUnregistered = "Unregistered backend: {}";

// Unload and removal under one hold of the lock, so no load can come between them.
void unregister_backend(kv::Call& c) {
  py::object self = c.self();
  kv::LockGuard hold(self.attr("_lock"));
  unload_locked(self, c["name"]);
  // unload_locked returns quietly for an unknown name, so the entry has to be looked up again
  // here; deleting a missing key would raise KeyError.
  if (find_entry(self, c["name"])) {
    registry_of(self).attr("__delitem__")(c["name"]);
    logger.info(kv::sformat(kUnregistered, kv::text(c.str("name"))));
  }
}

// ---------------------------------------------------------------- health pass and monitor

void check_all_health(kv::Call& c) {
  py::object self = c.self();
  py::list names = snapshot(registry_of(self), "keys");
  for (py::handle name : kv::each(names))
    if (is_loaded(registry_of(self)[name])) self.attr("_check_backend_health")(name);
}

constexpr const char* kMonitoringStarted = "Health monitoring started (interval={}s)";
constexpr const char* kMonitoringError = "Error in health monitoring: {}";

// Runs on the monitor thread. A loop ends when monitoring is off or when a newer
// thread has taken its place, so a stop and a quick restart never leave two loops.
void monitor_loop(py::object self, py::object check_interval) {
  logger.info(kv::sformat(kMonitoringStarted, py::str(check_interval)));
  // Converted once, before the loop, so a later change to the manager's health_check_interval has
  // no effect on a running monitor; it takes a stop and a new start.
  double seconds = kv::as_f64(kv::to_float(check_interval, "check_interval"));
  py::object sleep = time_module.attr("sleep");
  py::object current_thread = threading.attr("current_thread");
  auto still_mine = [&] {
    return kv::is_true(self.attr("_monitoring_active")) &&
           py::object(self.attr("_health_monitor_thread")).is(current_thread());
  };
  while (still_mine()) {
    try {
      self.attr("check_all_health")();
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      // An ordinary error ends only this pass: it is logged and the loop goes on to sleep and try
      // again. Without the catch, one bad pass would end monitoring for good while
      // _monitoring_active still said it was on.
      logger.error(kv::sformat(kMonitoringError, kv::text(kv::error_text(e))));
    }
    // The pause starts after the pass has finished, so the time between passes is the interval
    // plus the time the probes took: 60 s with 5 s of probing gives a pass about every 65 s.
    sleep(seconds);
  }
  logger.info("Health monitoring stopped");
}

void start_monitoring(kv::Call& c) {
  py::object self = c.self();
  if (kv::is_true(self.attr("_monitoring_active"))) {
    logger.warning("Health monitoring already active");
    return;
  }
  py::object interval = c["interval"];
  // Zero is false in Python, so interval=0 means "use the manager's default", the same as None.
  // With a default of 60, 0 gives 60 s, while -1 is kept and disables monitoring just below. A
  // default of 0 also disables it when no interval is given.
  py::object check_interval = (!interval.is_none() && kv::is_true(interval)) ? interval
                                                                          : py::object(self.attr("health_check_interval"));
  if (kv::compare(check_interval, py::int_(0), Py_LE)) {
    logger.info("Health monitoring disabled (interval <= 0)");
    return;
  }
  // The flag and the thread attribute must both be set before start(). The loop's first step tests
  // them, and a thread that found either one not yet in place would end at once without probing
  // anything.
  self.attr("_monitoring_active") = py::bool_(true);
  py::object loop = kv::function(
      kv::kModuleName, "monitor_loop()", [self, check_interval](kv::Call&) { monitor_loop(self, check_interval); },
      "", {}, "EnhancedBackendManager.start_health_monitoring.<locals>.monitor_loop");
  // A daemon thread does not keep the interpreter from exiting, even if stop_health_monitoring is
  // never called.
  py::object thread = threading.attr("Thread")(py::arg("target") = loop, py::arg("daemon") = true);
  self.attr("_health_monitor_thread") = thread;
  thread.attr("start")();
}

// Seconds to wait for the monitor thread to end. Its sleep is not cut short, so with a 60 s
// interval the wait usually runs out; the thread then ends by itself at its next test, and a
// restart in the meantime is covered because that test also compares threads.
constexpr double kStopWait = 5.0;

void stop_monitoring(kv::Call& c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("_monitoring_active"))) return;
  // Cleared before the join, since the loop ends only when it sees the flag off; joining first
  // would always use up the full timeout.
  self.attr("_monitoring_active") = py::bool_(false);
  py::object thread = self.attr("_health_monitor_thread");
  // a probe that stops monitoring runs on the monitor thread itself, which cannot wait for itself
  if (!thread.is_none() && !thread.is(threading.attr("current_thread")()))
    thread.attr("join")(py::arg("timeout") = kStopWait);
  logger.info("Health monitoring stopped");
}

// ---------------------------------------------------------------- statistics, selection, listing

void update_stats(kv::Call& c) {
  py::object entry = find_entry(c.self(), c["name"]);
  if (!entry) return;
  py::object h = entry.attr("health");
  bool success = c.flag("success");
  py::int_ one(1);
  h.attr("total_requests") = py::object(h.attr("total_requests")) + one;
  if (!success) h.attr("error_count") = py::object(h.attr("error_count")) + one;
  // A moving average in which each new outcome weighs one tenth. From 1.0, failures in a row give
  // 0.9, 0.81, 0.729 and so on: the third falls below 0.8 and sets DEGRADED, the seventh gives
  // about 0.478 and sets UNHEALTHY.
  double rate = 0.9 * h.attr("success_rate").cast<double>() + 0.1 * (success ? 1.0 : 0.0);
  h.attr("success_rate") = py::float_(rate);
  // Without an execution time the old value stays. Otherwise it is smoothed like the rate: 0.2 s
  // on record and a new 1.0 s give 0.28 s. Probes write to the same field directly, so the average
  // continues from the last probe's timing.
  if (!c.is_none("execution_time"))
    h.attr("response_time") = py::float_(0.9 * h.attr("response_time").cast<double>() + 0.1 * c.f64("execution_time"));
  // Statistics can only set these two statuses; a rate of 0.8 or more leaves the status as it is.
  // The return to HEALTHY comes from a probe, which looks at the backend itself and not at the
  // rate.
  if (rate < 0.5) h.attr("status") = status("UNHEALTHY");
  else if (rate < 0.8) h.attr("status") = status("DEGRADED");
}

// For messages only; comparisons use the unrounded rate. A rate of 0.797 is refused at a minimum
// of 0.8 and yet appears as 0.80 in the error text.
std::string two_decimals(py::handle v) { return kv::format(v, ".2f"); }

constexpr const char* kNotHealthy = "Backend '{}' is not healthy (status={})";
constexpr const char* kRateTooLow = "Backend '{}' success rate too low: {}";
constexpr const char* kNoneHealthy = "No healthy backends available";

py::object healthy_by_name(py::handle self, py::handle name, py::handle min_rate) {
  // Fetched first because this may load the backend, and loading probes it, which gives the tests
  // below a status to judge. A backend that was already loaded is judged by its last recorded
  // health, without a new probe.
  py::object backend = self.attr("get_backend")(name);
  py::object health = registry_of(self)[name].attr("health");
  if (!kv::is_true(health.attr("is_available")()))
    kv::runtime_error(kv::sformat(kNotHealthy, name, health.attr("status").attr("value")));
  py::object rate = health.attr("success_rate");
  if (kv::compare(rate, min_rate, Py_LT)) kv::runtime_error(kv::sformat(kRateTooLow, name, two_decimals(rate)));
  return backend;
}

// Priority and rate are copied out of the entry once. The sort then compares fixed values, even if
// another thread updates the statistics meanwhile; a comparison whose answers changed midway would
// break the ordering std::stable_sort relies on.
struct Candidate {
  py::object name, entry, priority, rate;
};

constexpr const char* kSelected = "Selected healthy backend: {} (priority={}, success_rate={})";

py::object get_healthy_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["name"];
  py::object min_rate = c["min_success_rate"];
  if (!name.is_none() && kv::is_true(name)) return healthy_by_name(self, name, min_rate);

  std::vector<Candidate> candidates;
  for (py::handle item : kv::each(snapshot(registry_of(self), "items"))) {
    py::object key = item[py::int_(0)], entry = item[py::int_(1)];
    py::object health = entry.attr("health");
    // Only entries already seen as HEALTHY or DEGRADED pass. A lazily registered backend that was
    // never loaded is still UNKNOWN and is passed over here, whereas asking for it by name would
    // load it first.
    if (health.is_none() || !kv::is_true(health.attr("is_available")())) continue;
    py::object rate = health.attr("success_rate");
    if (kv::compare(rate, min_rate, Py_LT)) continue;
    candidates.push_back({key, entry, entry.attr("priority"), rate});
  }
  if (candidates.empty()) kv::runtime_error(kNoneHealthy);
  // priority ascending, then success rate descending; ties keep registry order
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // A lower number means a higher priority. Given A (100, rate 0.9), B (10, rate 0.85) and C
    // (100, rate 0.95), the order is B, C, A: the rate decides only between equal priorities.
    if (kv::compare(a.priority, b.priority, Py_LT)) return true;
    if (kv::compare(b.priority, a.priority, Py_LT)) return false;
    return kv::compare(a.rate, b.rate, Py_GT);
  });
  const Candidate& best = candidates.front();
  logger.info(kv::sformat(kSelected, py::str(best.name), py::str(best.priority), kv::text(two_decimals(best.rate))));
  // Goes back through get_backend rather than using the entry in hand, so a backend unloaded since
  // the walk is loaded again instead of being returned as None.
  return self.attr("get_backend")(best.name);
}

// Extra information on a best-effort basis: an ordinary error is swallowed so that one backend
// cannot spoil the whole listing. The keys are written one by one, so max_qubits may be present
// without backend_type if the second lookup fails.
void add_capabilities(py::dict& out, py::handle entry) {
  try {
    py::object backend = entry.attr("backend_instance");
    py::object get_caps = kv::maybe_attr(backend, "get_capabilities");
    if (!get_caps) return;
    py::object caps = get_caps();
    out["max_qubits"] = caps.attr("max_qubits");
    py::object kind = caps.attr("backend_type");
    py::object value = kv::maybe_attr(kind, "value");
    // An enum member is reported by its value; anything without a value attribute is reported as
    // its string form.
    out["backend_type"] = value ? value : py::object(py::str(kind));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
  }
}

py::object list_backends(kv::Call& c) {
  py::list result;
  for (py::handle item : kv::each(snapshot(registry_of(c.self()), "items"))) {
    py::object name = item[py::int_(0)], entry = item[py::int_(1)];
    py::dict info;
    bool loaded = is_loaded(entry);
    info["name"] = name;
    info["loaded"] = py::bool_(loaded);
    info["priority"] = entry.attr("priority");
    info["auto_load"] = entry.attr("auto_load");
    // The entry's own dictionary, not a copy, so changing it in the result changes the registry
    // entry.
    info["metadata"] = entry.attr("metadata");
    py::object h = entry.attr("health");
    if (!h.is_none()) {
      py::dict health;
      health["status"] = h.attr("status").attr("value");
      health["last_check"] = h.attr("last_check").attr("isoformat")();
      health["response_time"] = h.attr("response_time");
      health["success_rate"] = h.attr("success_rate");
      health["error_count"] = h.attr("error_count");
      health["total_requests"] = h.attr("total_requests");
      health["message"] = h.attr("message");
      info["health"] = health;
    }
    if (loaded) add_capabilities(info, entry);
    result.append(info);
  }
  return result;
}

void shutdown(kv::Call& c) {
  py::object self = c.self();
  logger.info("Shutting down EnhancedBackendManager");
  // Monitoring stops before anything is unloaded, so that the monitor does not go on probing
  // backends while they are being closed. The entries stay registered afterwards; only their
  // instances are dropped.
  self.attr("stop_health_monitoring")();
  py::list names = snapshot(registry_of(self), "keys");
  for (py::handle name : kv::each(names)) self.attr("unload_backend")(name);
}

void define_EnhancedBackendManager(kv::Module& mod) {
  backend_manager =
      mod.class_("EnhancedBackendManager")
          .doc("Backend manager with lazy loading, health monitoring and priority-based selection")
          .def("__init__(self, health_check_interval: int = 60)", manager_init)
          .def("register_backend_class(self, name: str, backend_class, config: dict | None = None, "
               "metadata: dict | None = None, auto_load: bool = True, priority: int = 100)",
               register_class, "Register a backend class to be built on first use")
          .def("register_backend_instance(self, name: str, backend_instance, metadata: dict | None = None, "
               "priority: int = 100)",
               register_instance, "Register an already built backend instance")
          .def("register_backend_module(self, name: str, module_path: str, factory_function: str = 'create_backend', "
               "config: dict | None = None, metadata: dict | None = None, auto_load: bool = True, "
               "priority: int = 100)",
               register_module, "Register a backend built by a factory function of a module")
          .def("_load_from_module(self, module_path: str, factory_name: str, config: dict | None)", load_from_module,
               "Import a module and call its factory")
          .def("load_backend(self, name: str)", load_backend, "Load a backend, building it on first use")
          .def("_check_backend_health(self, name: str)", check_backend_health, "Probe one backend's health")
          .def("get_backend(self, name: str, auto_load: bool = True)", get_backend,
               "Get a backend instance, loading it if needed")
          .def("unload_backend(self, name: str)", unload_backend, "Close and drop a loaded backend")
          .def("unregister_backend(self, name: str)", unregister_backend, "Unload and remove a backend")
          .def("check_all_health(self)", check_all_health, "Probe every loaded backend")
          .def("start_health_monitoring(self, interval: int | None = None)", start_monitoring,
               "Start the background health monitor")
          .def("stop_health_monitoring(self)", stop_monitoring, "Stop the background health monitor")
          .def("update_backend_stats(self, name: str, success: bool, execution_time: float | None = None)",
               update_stats, "Fold one execution's outcome into a backend's statistics")
          .def("get_healthy_backend(self, name: str | None = None, min_success_rate: float = 0.8)",
               get_healthy_backend, "Get a healthy backend by name, or the best one by priority")
          .def("list_backends(self)", list_backends, "List every registered backend with its health")
          .def("shutdown(self)", shutdown, "Stop monitoring and unload every backend")
          .build();
}

// Sorts the given values by kind: a class is registered for building on first use, and anything
// else counts as a ready instance, which is probed during registration. Config, metadata and
// priority stay at their defaults, and monitoring is not started.
py::object create_drumlect(kv::Call& c) {
  py::object manager = backend_manager(py::arg("health_check_interval") = c["health_check_interval"]);
  py::object backends = c["backends"];
  if (backends.is_none() || !kv::is_true(backends)) return manager;
  for (py::handle item : kv::each(snapshot(backends, "items"))) {
    py::object name = item[py::int_(0)], value = item[py::int_(1)];
    if (py::isinstance<py::type>(value)) manager.attr("register_backend_class")(name, value);
    else manager.attr("register_backend_instance")(name, value);
  }
  return manager;
}

void define_create_drumlect(kv::Module& mod) {
  mod.def("create_drumlect(backends: dict | None = None, health_check_interval: int = 60)", create_drumlect,
          "Create a backend manager and register the given backends");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Backend registry with lazy loading, health monitoring and priority-based selection.");
  datetime = kv::import("datetime").attr("datetime");
  time_module = kv::import("time");
  threading = kv::import("threading");
  importlib = kv::import("importlib");
  partial = kv::import("functools").attr("partial");
  coroutine_abc = kv::import("collections.abc").attr("Coroutine");
  logger = mod.logger();
  // Makes the same logger available to Python code as the module's logger attribute.
  mod.attr("logger", logger.handle());
  define_BackendStatus(mod);
  define_BackendHealth(mod);
  define_BackendRegistry(mod);
  define_EnhancedBackendManager(mod);
  define_create_drumlect(mod);
}
