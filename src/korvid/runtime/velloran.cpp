// korvid.runtime.velloran: the non-blocking executor. Callers get a future per
// circuit at once; one worker task on the event loop batches the queue into
// jobs of a backend client, polls them, times them out and caches results.
#include <algorithm>
#include <exception>

#include "kv/kv.h"

// Load-time imports: korvid.runtime.tessomir (ResultCache), korvid.runtime.mirrowen
// (BackendClient, SimulatorClient, IonQClient). korvid.runtime.yarrowen is imported
// only when an IonQ hardware backend is wrapped.

namespace {

constexpr double kPassSleep = 0.01;      // seconds between passes of the worker
constexpr double kJobTimeout = 300.0;    // seconds a job may stay unfinished
constexpr const char* kHardwareClass = "IonQHardwareBackend";

kv::Kept module;  // this module: clients are looked up on it at each use
kv::Kept asyncio, deque;
kv::Kept result_cache;  // ResultCache
kv::Kept generate_key;  // ResultCache.generate_key
kv::Kept get_running_loop;
kv::Logger logger;

// Names read for every circuit, made once.
kv::Name s_stats{"stats"}, s_done{"done"}, s_set_result{"set_result"}, s_cache{"cache"};

// Read at each use, as the host's own call would be (tests replace it).
py::object pass_sleep() { return asyncio.attr("sleep")(kPassSleep); }

void bump(py::handle self, py::handle counter, Py_ssize_t by = 1) {
  py::object stats = self.attr(s_stats);
  stats[counter] = py::object(stats[counter]) + py::int_(by);
}
void bump(py::handle self, const char* counter, Py_ssize_t by = 1) { bump(self, py::str(counter), by); }

bool is_done(py::handle future) {
  return kv::is_true(kv::call_method(future, s_done));
}

// Every future not yet done fails with the one shared exception.
void fail_open(py::handle futures, py::handle error) {
  for (py::handle future : futures)
    if (!is_done(future)) future.attr("set_exception")(error);
}

py::object new_error(PyObject* kind, const std::string& message) { return kv::borrow(kind)(message); }

// Debug lines come once per batch and job: their text is made only when someone reads it.
bool debugging() { return logger.debugging(); }

// ---------------------------------------------------------------- AsyncQuantumExecutor

constexpr const char* kWrapping = "Automatically wrapping IonQHardwareBackend with async adapter";
constexpr const char* kBelowOne = "{} must be at least 1, got {}";
constexpr const char* kUnknownBackend = "Unknown backend: {}";

constexpr const char* kCounters[] = {"total_submitted", "total_completed", "total_failed", "cache_hits",
                                     "cache_misses"};

// A size below 1 would let no batch ever form, and every caller would wait for ever.
void require_positive(kv::Call& c, const char* name) {
  if (kv::compare(c[name], py::int_(1), Py_LT)) kv::value_error(kv::sformat(kBelowOne, name, c[name]));
}

void executor_init(kv::Call& c) {
  py::handle self = c.self();
  require_positive(c, "max_concurrent");
  require_positive(c, "batch_size");
  self.attr("backend_name") = c["backend"];
  self.attr("max_concurrent") = c["max_concurrent"];
  self.attr("batch_size") = c["batch_size"];
  py::object kwargs = c["backend_kwargs"];
  if (kwargs.is_none() || py::len(kwargs) == 0) kwargs = py::dict();
  py::object instance = c["backend_instance"];
  if (!instance.is_none()) {
    if (kv::type_name(instance) == kHardwareClass) {
      py::object adapter = kv::import("korvid.runtime.yarrowen").attr("IonQBackendClientAdapter");
      logger.info(kWrapping);
      self.attr("mirrowen") = adapter(instance);
      self.attr("backend_name") = "ionq_hardware";
    } else {
      self.attr("mirrowen") = instance;
      self.attr("backend_name") = py::getattr(instance, "name", py::str("custom"));
    }
  } else {
    self.attr("mirrowen") = self.attr("_create_mirrowen")(c["backend"], kwargs);
  }
  self.attr("cache") = result_cache(py::arg("max_size") = c["cache_size"]);
  self.attr("pending_queue") = deque();
  self.attr("in_flight") = py::dict();
  self.attr("_worker_task") = py::none();
  self.attr("_running") = py::bool_(false);
  py::dict stats;
  for (const char* counter : kCounters) stats[counter] = py::int_(0);
  self.attr("stats") = stats;
}

py::object create_mirrowen(kv::Call& c) {
  std::string backend = c.str("backend");
  py::dict kwargs = c["kwargs"];
  if (backend == "simulator") return module.attr("SimulatorClient")(**kwargs);
  if (backend == "ionq") return module.attr("IonQClient")(**kwargs);
  kv::value_error(kv::sformat(kUnknownBackend, c["backend"]));
}

kv::Name s_get{"get"}, s_put{"put"}, s_create_future{"create_future"}, s_pending_queue{"pending_queue"},
    s_running{"_running"};
kv::Name s_cache_hits{"cache_hits"}, s_cache_misses{"cache_misses"}, s_total_submitted{"total_submitted"};

// Nothing here yields to the loop: the cache is asked synchronously and starting
// the worker only schedules its task, so a whole list is queued before the first batch.
kv::Coro submit(kv::Call c) {
  py::handle self = c.self();
  py::object circuit = c["circuit"];
  py::object key = generate_key(circuit);
  py::object cached = self.attr(s_cache).attr(s_get)(key);
  py::object future = get_running_loop().attr(s_create_future)();
  if (!cached.is_none()) {
    bump(self, s_cache_hits);
    future.attr(s_set_result)(cached);
    co_return future;
  }
  bump(self, s_cache_misses);
  kv::append(self.attr(s_pending_queue), py::make_tuple(circuit, future, key));
  bump(self, s_total_submitted);
  if (!kv::is_true(self.attr(s_running))) co_await self.attr("_start_worker")();
  co_return future;
}

kv::Coro submit_batch(kv::Call c) {
  py::handle self = c.self();
  py::list circuits = c["circuits"];
  py::list futures;
  py::object submit_one = self.attr("submit");
  for (py::handle circuit : kv::each(circuits)) futures.append(co_await submit_one(circuit));
  py::object callback = c["progress_callback"];
  if (kv::is_true(callback)) {
    py::list results;
    py::int_ total(py::len(futures));
    for (py::handle future : kv::each(futures)) {
      results.append(co_await future);
      callback(py::int_(py::len(results)), total);
    }
    co_return results;
  }
  if (futures.empty()) co_return py::list();
  py::object all = co_await asyncio.attr("gather")(*futures);
  co_return py::list(all);
}

kv::Coro start_worker(kv::Call c) {
  py::handle self = c.self();
  py::object task = self.attr("_worker_task");
  if (task.is_none() || kv::is_true(task.attr("done")())) {
    self.attr("_running") = py::bool_(true);
    self.attr("_worker_task") = asyncio.attr("create_task")(self.attr("_worker")());
  }
  co_return py::none();
}

constexpr const char* kWorkerStarted = "AsyncQuantumExecutor worker started";
constexpr const char* kWorkerStopped = "AsyncQuantumExecutor worker stopped";
constexpr const char* kWorkerError = "Worker error: {}";

bool has_work(py::handle self) {
  return kv::is_true(self.attr("_running")) || kv::is_true(self.attr("pending_queue")) ||
         kv::is_true(self.attr("in_flight"));
}

// A cancellation (or an interrupt) passes every handler here: only the way out runs.
kv::Coro worker(kv::Call c) {
  py::handle self = c.self();
  logger.info(kWorkerStarted);
  std::exception_ptr passing;
  try {
    while (has_work(self)) {
      if (kv::is_true(self.attr("pending_queue"))) co_await self.attr("_process_pending_batch")();
      if (kv::is_true(self.attr("in_flight"))) co_await self.attr("_poll_in_flight_jobs")();
      co_await pass_sleep();
    }
  } catch (py::error_already_set& e) {
    if (kv::is_ordinary_error(e)) {
      logger.handle().attr("error")(kv::text(kv::sformat(kWorkerError, kv::text(kv::error_text(e)))), py::arg("exc_info") = e.value());
    } else {
      passing = std::current_exception();
    }
  } catch (...) {
    passing = std::current_exception();
  }
  self.attr("_running") = py::bool_(false);
  logger.info(kWorkerStopped);
  if (passing) std::rethrow_exception(passing);
  co_return py::none();
}

constexpr const char* kSubmissionFailed = "Batch submission failed: {}";
constexpr const char* kSubmitted = "Submitted batch {} with {} circuits";
constexpr const char* kUntrackable = "Batch submission returned job id {!r}, which cannot be tracked: {}";
constexpr const char* kAlreadyInFlight = "a job of that id is in flight";

kv::Coro process_pending_batch(kv::Call c) {
  py::handle self = c.self();
  if (kv::compare(py::int_(py::len(self.attr("in_flight"))), self.attr("max_concurrent"), Py_GE))
    co_return py::none();
  py::object queue = self.attr("pending_queue");
  long long n = std::min<long long>(static_cast<long long>(py::len(queue)), kv::as_i64(self.attr("batch_size")));
  py::list circuits, futures, keys;
  for (long long i = 0; i < n && kv::is_true(queue); ++i) {
    std::vector<py::object> entry = kv::unpack(queue.attr("popleft")(), 3);
    circuits.append(entry[0]);
    futures.append(entry[1]);
    keys.append(entry[2]);
  }
  if (circuits.empty()) co_return py::none();
  py::object job_id;
  try {
    job_id = co_await self.attr("mirrowen").attr("submit_batch")(circuits);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kSubmissionFailed, kv::text(kv::error_text(e))));
    fail_open(futures, e.value());
    bump(self, "total_failed", py::len(circuits));
    co_return py::none();
  }
  py::dict record;
  record["circuits"] = circuits;
  record["futures"] = futures;
  record["cache_keys"] = keys;
  record["submitted_at"] = py::float_(kv::host_time());
  // An id the table cannot hold would leave this batch without an answer: it fails now instead.
  // An id already in flight names two jobs the client can no longer tell apart (its answers under
  // that id may be either one's), so the earlier job leaves the table and both batches fail.
  py::object in_flight = self.attr("in_flight");
  std::string refusal;
  py::object clashing;  // the earlier job's record
  try {
    if (kv::contains(in_flight, job_id)) {
      refusal = kAlreadyInFlight;
      clashing = in_flight.attr("pop")(job_id);
    } else {
      in_flight[job_id] = record;
    }
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    refusal = kv::error_text(e);
  }
  if (!refusal.empty()) {
    std::string message = kv::sformat(kUntrackable, job_id, refusal);
    logger.error(message);
    py::object error = new_error(PyExc_RuntimeError, message);
    fail_open(futures, error);
    bump(self, "total_failed", py::len(circuits));
    if (clashing) {
      py::object earlier = clashing[py::str("futures")];
      fail_open(earlier, error);
      bump(self, "total_failed", py::len(earlier));
    }
    co_return py::none();
  }
  if (debugging()) logger.debug(kv::sformat(kSubmitted, job_id, py::len(circuits)));
  co_return py::none();
}

constexpr const char* kCompleted = "Job {} completed successfully";
constexpr const char* kShortResults = "Job {} returned {} results for {} circuits";
constexpr const char* kFailedOnBackend = "Job {} failed on backend";
constexpr const char* kFailed = "Job {} failed";
constexpr const char* kTimeoutAfter = "Job {} timeout after {}s";
constexpr const char* kTimeout = "Job {} timeout";
constexpr const char* kEndedWith = "Job {} ended with status {!r}";
constexpr const char* kPollingError = "Error polling job {}: {}";
constexpr const char* kNoResults = "Job {} completed without results";

// Results go to the open futures and the cache, position by position. A list
// shorter than the job's circuits fails the futures left over rather than
// leaving them open after the job is gone.
void deliver(py::handle self, py::handle job_id, py::handle job, const py::object& results) {
  py::list values(results);
  py::list futures = job[py::str("futures")], keys = job[py::str("cache_keys")];
  Py_ssize_t n_futures = py::len(futures), n_values = py::len(values);
  Py_ssize_t matched = std::min({n_futures, n_values, static_cast<Py_ssize_t>(py::len(keys))});
  py::object put = self.attr(s_cache).attr(s_put);
  for (Py_ssize_t i = 0; i < matched; ++i) {
    py::object future = futures[i];
    if (is_done(future)) continue;
    future.attr(s_set_result)(values[i]);
    put(keys[i], values[i]);
  }
  if (n_values < n_futures) {
    std::string message = kv::sformat(kShortResults, job_id, n_values, n_futures);
    logger.error(message);
    fail_open(kv::slice(futures, py::int_(n_values), {}), new_error(PyExc_RuntimeError, message));
    bump(self, "total_completed", n_values);
    bump(self, "total_failed", n_futures - n_values);
    return;
  }
  bump(self, "total_completed", n_futures);
  if (debugging()) logger.debug(kv::sformat(kCompleted, job_id));
}

void settle_failed(py::handle self, py::handle job, py::handle error) {
  py::object futures = job[py::str("futures")];
  fail_open(futures, error);
  bump(self, "total_failed", py::len(futures));
}

bool is_word(py::handle status, const char* word) { return kv::equal(status, py::str(word)); }

constexpr const char* kCancelFailed = "Cancelling job {} failed: {}";

kv::Coro poll_in_flight_jobs(kv::Call c) {
  py::handle self = c.self();
  py::list snapshot(self.attr("in_flight").attr("items")());
  py::list finished;
  for (py::handle item : kv::each(snapshot)) {
    std::vector<py::object> pair = kv::unpack(item, 2);
    py::object job_id = pair[0], job = pair[1];
    bool unfinished = false;
    try {
      py::object status = co_await self.attr("mirrowen").attr("get_status")(job_id);
      if (is_word(status, "completed")) {
        py::object results = co_await self.attr("mirrowen").attr("get_results")(job_id);
        if (results.is_none()) {
          std::string message = kv::sformat(kNoResults, job_id);
          settle_failed(self, job, new_error(PyExc_RuntimeError, message));
          logger.error(message);
        } else {
          deliver(self, job_id, job, results);
        }
        finished.append(job_id);
      } else if (is_word(status, "failed")) {
        settle_failed(self, job, new_error(PyExc_RuntimeError, kv::sformat(kFailedOnBackend, job_id)));
        finished.append(job_id);
        logger.error(kv::sformat(kFailed, job_id));
      } else if (is_word(status, "running") || is_word(status, "submitted")) {
        // a job that never starts holds its callers as long as one that never ends
        unfinished = true;
      } else {
        // "cancelled", "not_found" or a word outside the contract: the job will
        // never deliver, so its callers are told now instead of waiting for ever
        std::string message = kv::sformat(kEndedWith, job_id, status);
        settle_failed(self, job, new_error(PyExc_RuntimeError, message));
        finished.append(job_id);
        logger.error(message);
      }
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      logger.error(kv::sformat(kPollingError, job_id, kv::error_text(e)));
      unfinished = true;  // a client that keeps failing holds its callers no longer than a job that never ends
    }
    if (!unfinished) continue;
    py::object elapsed = py::float_(kv::host_time()) - job[py::str("submitted_at")];
    if (!kv::compare(elapsed, py::float_(kJobTimeout), Py_GT)) continue;
    logger.warning(kv::sformat(kTimeoutAfter, job_id, kv::format(elapsed, ".1f")));
    std::string cancel_failure;
    try {
      co_await self.attr("mirrowen").attr("cancel_job")(job_id);
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      cancel_failure = kv::error_text(e);  // the futures get their answer all the same
    }
    if (!cancel_failure.empty()) logger.error(kv::sformat(kCancelFailed, job_id, cancel_failure));
    settle_failed(self, job, new_error(PyExc_TimeoutError, kv::sformat(kTimeout, job_id)));
    finished.append(job_id);
  }
  py::object in_flight = self.attr("in_flight");
  for (py::handle job_id : kv::each(finished)) in_flight.attr("pop")(job_id, py::none());
  co_return py::none();
}

constexpr const char* kShuttingDown = "Shutting down AsyncQuantumExecutor...";
constexpr const char* kShutdownComplete = "AsyncQuantumExecutor shutdown complete";

kv::Coro shutdown(kv::Call c) {
  py::handle self = c.self();
  logger.info(kShuttingDown);
  self.attr("_running") = py::bool_(false);
  py::object task = self.attr("_worker_task");
  if (!task.is_none()) co_await task;
  logger.info(kShutdownComplete);
  co_return py::none();
}

py::object get_stats(kv::Call& c) {
  py::handle self = c.self();
  py::object cache_stats = self.attr("cache").attr("stats")();
  py::object counters = self.attr("stats");
  py::dict stats;
  for (const char* counter : kCounters) stats[counter] = counters[counter];
  stats["pending_queue_size"] = py::len(self.attr("pending_queue"));
  stats["in_flight_jobs"] = py::len(self.attr("in_flight"));
  stats["cache_size"] = cache_stats[py::str("size")];
  stats["cache_hit_rate"] = cache_stats[py::str("hit_rate")];
  return stats;
}

void define_AsyncQuantumExecutor(kv::Module& mod) {
  mod.class_("AsyncQuantumExecutor")
      .doc("Non-blocking quantum circuit executor with batching.\n\n"
           "`submit` returns a future at once; one worker task per executor batches the queued circuits into "
           "jobs of the backend client (`mirrowen`), polls them, fails jobs that end without results or stay "
           "unfinished past 300 s, and answers repeated circuits from the result cache.")
      .def("__init__(self, backend: str = 'simulator', max_concurrent: int = 100, batch_size: int = 20, "
           "cache_size: int = 1000, backend_kwargs: dict | None = None, backend_instance=None)",
           executor_init)
      .def("_create_mirrowen(self, backend: str, kwargs: dict)", create_mirrowen,
           "A new client for the backend name: 'simulator' or 'ionq'.")
      .def_async("submit(self, circuit)", submit, "A future of the running loop that will hold the circuit's result.")
      .def_async("submit_batch(self, circuits: list, progress_callback=None)", submit_batch,
                 "Submits every circuit and returns their results in order.")
      .def_async("_start_worker(self)", start_worker)
      .def_async("_worker(self)", worker)
      .def_async("_process_pending_batch(self)", process_pending_batch)
      .def_async("_poll_in_flight_jobs(self)", poll_in_flight_jobs)
      .def_async("shutdown(self)", shutdown, "Waits until every queued circuit and job in flight has settled.")
      .def("get_stats(self)", get_stats)
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The asynchronous quantum executor: futures per circuit, batched jobs on a backend client, polling, "
          "time-outs and a result cache.");
  module = mod.handle();
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  asyncio = kv::import("asyncio");
  deque = kv::import("collections").attr("deque");
  result_cache = kv::import("korvid.runtime.tessomir").attr("ResultCache");
  generate_key = result_cache.attr("generate_key");
  get_running_loop = asyncio.attr("get_running_loop");
  mod.attr("ResultCache", result_cache);
  py::object clients = kv::import("korvid.runtime.mirrowen");
  for (const char* name : {"BackendClient", "SimulatorClient", "IonQClient"}) mod.attr(name, clients.attr(name));
  define_AsyncQuantumExecutor(mod);
}
