// korvid.ml.tobrecan: runs one batch of backend-interface circuits on one backend,
// as jobs submitted and polled in rounds where the backend has a job interface,
// otherwise as concurrent executions under one time-out.
//
// Everything runs on the awaiting event loop and takes no lock: the tables and
// totals change only between two suspension points.
#include "kv/kv.h"

#include "korvid/common/backend_interface.h"

// Load-time imports: korvid.backends.brisgane (QuantumBackend, QuantumCircuit, ExecutionResult).

namespace {

namespace backends = korvid::backends;

// Bound of the completed-job history: the 1001st completion pushes the oldest record out of the
// deque, and get_job_status then answers None for that job.
constexpr Py_ssize_t kHistoryLength = 1000;

kv::Logger logger;
kv::Kept asyncio;
kv::Kept deque;         // collections.deque
kv::Kept circuit_job;   // CircuitJob
// These words do double duty. They are the status stored in a job record, and the completed and
// failed ones are also what the polling loop compares with the backend's check_job_status answer,
// so changing one changes what the backend must return.
kv::Kept text_completed, text_failed, text_submitted, text_cancelled;
backends::Interface brisgane;

// Looked up at each use, as the host's own calls are (a test may replace either).
py::object async_sleep(py::handle seconds) { return asyncio.attr("sleep")(seconds); }

bool has_operation(py::handle backend, const char* name) { return static_cast<bool>(kv::maybe_attr(backend, name)); }

// The given time-out when it is a true value, else the manager's own.
py::object effective_timeout(py::handle self, py::object given) {
  return kv::is_true(given) ? given : py::object(self.attr("timeout"));
}

// The read and the write-back happen with no suspension between them, so batches interleaved on
// the event loop cannot lose each other's increments. Compute the amount before calling, and keep
// any await out of here.
void add_to(py::handle self, const char* counter, py::object amount) {
  self.attr(counter) = py::object(self.attr(counter)) + amount;
}

// ---------------------------------------------------------------- CircuitJob

void define_CircuitJob(kv::Module& mod) {
  // The field order matters: execute_batch_async fills the first five by position. The last three
  // start as None, and complete_time and result are set only when a poll sees the job completed.
  circuit_job = mod.record("CircuitJob")
                    .doc("Tracks a submitted circuit job")
                    .field("job_id", "str")
                    .field("circuit", "QuantumCircuit")
                    .field("shots", "int")
                    .field("status", "str")
                    .field("submit_time", "float")
                    .field("complete_time", "Optional[float]", py::none())
                    .field("result", "Optional[ExecutionResult]", py::none())
                    .field("error", "Optional[str]", py::none())
                    .build();
}

// ---------------------------------------------------------------- CircuitBatchManager

void manager_init(kv::Call& c) {
  py::handle self = c.self();
  self.attr("backend") = c["backend"];
  self.attr("max_batch_size") = c["max_batch_size"];
  // Read again before each sleep between polling rounds, so a value changed on the instance takes
  // effect from the next pause.
  self.attr("polling_interval") = c["polling_interval"];
  self.attr("timeout") = c["timeout"];
  // Maps job id to its CircuitJob. A record enters right after its submission and leaves on
  // completion or cancellation; a job reported as failed keeps its entry, marked failed.
  self.attr("_active_jobs") = py::dict();
  self.attr("_completed_jobs") = deque(py::arg("maxlen") = kHistoryLength);
  // Only the job path raises the submitted counter, whereas the completed one rises on both paths.
  // After four parallel circuits the counters read 0 submitted and 4 completed.
  self.attr("total_circuits_submitted") = py::int_(0);
  self.attr("total_circuits_completed") = py::int_(0);
  self.attr("total_submission_time_ms") = py::float_(0.0);
  self.attr("total_execution_time_ms") = py::float_(0.0);
}

constexpr const char* kBatchComplete = "Batch execution complete: {} circuits in {}ms ({}ms per circuit)";

kv::Coro execute_batch(kv::Call c) {
  py::object self = c.self();
  py::object circuits = c["circuits"];
  Py_ssize_t count = py::len(circuits);
  // Returning here keeps an empty batch away from the backend and also guarantees a non-zero
  // divisor for the per-circuit figure in the closing log line.
  if (count == 0) co_return py::list();
  double start = kv::host_time();
  py::object timeout = effective_timeout(self, c["timeout"]);
  py::object results;
  // The choice rests on the backend having submit_job_async, not on its type. The parallel branch
  // takes no wait_for_results: it always waits and returns results. Both branches are looked up on
  // the instance, so a subclass can replace either.
  if (has_operation(self.attr("backend"), "submit_job_async"))
    results = co_await self.attr("_execute_batch_async")(circuits, c["shots"], c["wait_for_results"], timeout);
  else
    results = co_await self.attr("_execute_batch_parallel")(circuits, c["shots"], timeout);
  // With wait_for_results false on the job path this covers the submissions only. For 4 circuits
  // in 200 ms the line reports 200.00ms and 50.00ms per circuit. A batch that raises never gets
  // here.
  double batch_ms = (kv::host_time() - start) * 1000.0;
  logger.info(kv::sformat(kBatchComplete, count, kv::fixed(batch_ms, 2), kv::fixed(batch_ms / static_cast<double>(count), 2)));
  co_return results;
}

constexpr const char* kSubmitting = "Submitting {} circuits asynchronously...";
constexpr const char* kSubmitted = "Submitted {} circuits in {}ms ({}ms per circuit)";
constexpr const char* kRepeatedJobId = "Batch failed: the backend returned job id {!r} for two circuits";

// Submissions go out one at a time, each awaited before the next.
kv::Coro execute_batch_async(kv::Call c) {
  py::object self = c.self();
  py::object circuits = c["circuits"];
  py::object shots = c["shots"];
  double start = kv::host_time();
  py::list job_ids;
  py::set seen;
  Py_ssize_t count = py::len(circuits);
  logger.debug(kv::sformat(kSubmitting, py::int_(count)));
  py::object submitted = text_submitted;
  // the host's own iterator: the list may change while a submission is awaited
  for (py::iterator it = py::iter(circuits); it != py::iterator::sentinel(); ++it) {
    py::object circuit = py::reinterpret_borrow<py::object>(*it);
    // If a submission raises, the error goes straight to the caller. Jobs submitted earlier keep
    // their active records, but the two submission totals below are not updated for this batch.
    py::object job_id = co_await self.attr("backend").attr("submit_job_async")(circuit, shots);
    // one id for two circuits would hand both the later one's result
    if (kv::contains(seen, job_id)) {
      std::string message = kv::sformat(kRepeatedJobId, job_id);
      logger.error(message);
      kv::runtime_error(message);
    }
    job_ids.append(job_id);
    seen.add(job_id);
    py::object job = circuit_job(job_id, circuit, shots, submitted, py::float_(kv::host_time()));
    // Registered before the next submission is awaited, so get_job_status and cancel_all can
    // already find this job while the rest of the batch is going out.
    self.attr("_active_jobs")[job_id] = job;
  }
  double submission_ms = (kv::host_time() - start) * 1000.0;
  add_to(self, "total_submission_time_ms", py::float_(submission_ms));
  add_to(self, "total_circuits_submitted", py::int_(count));
  logger.debug(kv::sformat(kSubmitted, count, kv::fixed(submission_ms, 2), kv::fixed(submission_ms / static_cast<double>(count), 2)));
  // The caller now holds only identifiers. The records stay at submitted until something polls,
  // such as wait_for_job, because get_job_status does not ask the backend.
  if (!c.flag("wait_for_results")) co_return job_ids;
  // The time-out starts inside the poll, so the time spent submitting is not charged against it.
  py::object results = co_await self.attr("_poll_for_results")(job_ids, c["timeout"]);
  co_return results;
}

// A poll found the job completed: its record, when the manager holds one, moves to the history.
void record_completion(py::handle self, py::handle job_id, py::handle result) {
  py::object active = self.attr("_active_jobs");
  py::object job = kv::get_or(active, job_id);
  // There may be no record: wait_for_job accepts an id this manager never submitted, and
  // cancel_job can drop one while its result is being fetched. The completion is still counted
  // below.
  if (job) {
    job.attr("status") = text_completed;
    job.attr("complete_time") = py::float_(kv::host_time());
    job.attr("result") = result;
    kv::append(self.attr("_completed_jobs"), job);
    active.attr("pop")(job_id, py::none());
  }
  add_to(self, "total_circuits_completed", py::int_(1));
}

// The record is marked but not moved: the active table is where get_job_status finds the failed
// status, since the history takes completed jobs only.
void record_failure(py::handle self, py::handle job_id) {
  py::object job = kv::get_or(self.attr("_active_jobs"), job_id);
  if (job) job.attr("status") = text_failed;
}

constexpr const char* kPollingFor = "Polling for {} job results...";
constexpr const char* kPollProgress = "Polling progress: {}/{} complete";
constexpr const char* kPollTimeoutLine = "Polling timeout after {}s, {}/{} jobs still pending";
constexpr const char* kPollTimeout = "Batch execution timeout: {} jobs incomplete";
constexpr const char* kPollComplete = "Polling complete: {} results in {}ms";
constexpr const char* kJobsFailedLine = "{}/{} jobs failed";
constexpr const char* kJobsFailed = "{} out of {} jobs failed during execution";

constexpr const char* kJobFailed = "Job {} failed";
constexpr const char* kJobCheckError = "Error checking job {}: {}";

// Rounds over the pending jobs until none is left; the time-out is tested before each round.
kv::Coro poll_for_results(kv::Call c) {
  py::object self = c.self();
  py::object job_ids = c["job_ids"];
  double timeout = c.f64("timeout");
  double start = kv::host_time();
  py::dict results;
  // insertion-ordered, so each round visits the jobs in the caller's order
  py::dict pending;
  // A repeated id collapses into one entry and is polled once, yet it still gets one slot per
  // occurrence in the returned list: ids a, a, b make two pending jobs and three results.
  for (py::handle job_id : job_ids) pending[job_id] = py::none();
  Py_ssize_t count = py::len(job_ids);
  logger.debug(kv::sformat(kPollingFor, py::int_(count)));
  while (py::len(pending) > 0) {
    double elapsed = kv::host_time() - start;
    // Only the start of a round is checked, so a slow backend call can run past the limit. With a
    // limit of 1 second and a 0.5 second interval, rounds start near 0 and 0.5, and the first
    // check to find more than 1 second elapsed raises. Jobs that completed earlier stay in the
    // history with their results.
    if (elapsed > timeout) {
      Py_ssize_t left = py::len(pending);
      logger.error(kv::sformat(kPollTimeoutLine, kv::fixed(elapsed, 2), left, count));
      kv::timeout_error(kv::sformat(kPollTimeout, left));
    }
    // A copy of the keys, because the body removes finished jobs from pending while the round is
    // being walked.
    py::list round(pending);
    for (py::handle each : kv::each(round)) {
      py::object job_id = py::reinterpret_borrow<py::object>(each);
      try {
        py::object backend = self.attr("backend");
        // A backend without check_job_status is taken to have finished the job, so its result is
        // requested at once and that call has to do any waiting.
        py::object status = text_completed;
        if (has_operation(backend, "check_job_status")) status = co_await backend.attr("check_job_status")(job_id);
        // Any status other than completed or failed matches neither branch and leaves the job
        // pending for the next round.
        if (kv::equal(status, text_completed)) {
          py::object result = co_await self.attr("backend").attr("get_job_result")(job_id);
          // The result is stored before the bookkeeping, so an error raised by the later steps
          // finds it already in place and the handler leaves it there.
          results[job_id] = result;
          pending.attr("pop")(job_id, py::none());
          record_completion(self, job_id, result);
        } else if (kv::equal(status, text_failed)) {
          logger.error(kv::sformat(kJobFailed, py::str(job_id)));
          pending.attr("pop")(job_id, py::none());
          record_failure(self, job_id);
          results[job_id] = py::none();
        }
      } catch (py::error_already_set& e) {
        if (!kv::is_ordinary_error(e)) throw;  // a cancellation is not the job's failure
        logger.warning(kv::sformat(kJobCheckError, py::str(job_id), kv::text(kv::error_text(e))));
        // A job whose check or fetch raises is given up at once, with no retry in a later round.
        // None marks it as failed for the final count, unless its result had already been stored.
        if (!results.contains(job_id)) results[job_id] = py::none();
        pending.attr("pop")(job_id, py::none());
      }
    }
    // Leaves before the pause, so the last job's result is not held back by one polling interval.
    if (py::len(pending) == 0) break;
    co_await async_sleep(self.attr("polling_interval"));
    Py_ssize_t left = py::len(pending);
    if (left < count)
      logger.debug(kv::sformat(kPollProgress, py::int_(count - left), py::int_(count)));
  }
  double poll_ms = (kv::host_time() - start) * 1000.0;
  // This is the wall time of the whole poll, pauses included, not the sum of the jobs' run times.
  // It is added before failures are raised, so a batch with failed jobs counts too, while one that
  // timed out does not.
  add_to(self, "total_execution_time_ms", py::float_(poll_ms));
  logger.debug(kv::sformat(kPollComplete, count, kv::fixed(poll_ms, 2)));
  py::list ordered;
  Py_ssize_t failed = 0;
  for (py::handle job_id : job_ids) {
    py::object result = kv::get_or(results, job_id);
    // None stands for failure throughout, so a job whose get_job_result returned None is counted
    // as failed here as well.
    if (!result || result.is_none()) {
      ++failed;
      result = py::none();
    }
    ordered.append(result);
  }
  // One failure fails the whole batch: with 3 jobs and 1 failed, the caller gets the error "1 out
  // of 3 jobs failed during execution" and no partial list. Results of the completed jobs remain
  // on their history records.
  if (failed > 0) {
    logger.error(kv::sformat(kJobsFailedLine, failed, count));
    kv::runtime_error(kv::sformat(kJobsFailed, failed, count));
  }
  co_return ordered;
}

constexpr const char* kParallelTimeout = "Batch execution timeout after {}s for {} circuits";
constexpr const char* kExecutingParallel =
    "Executing {} circuits in parallel (backend doesn't support async submission)";

// Whether a TimeoutError caught from wait_for is the circuit's own error rather
// than the batch's time-out: gather then finished with that very exception.
bool raised_by_a_circuit(py::handle gathered, const py::error_already_set& e) {
  // Asking a future for its exception raises if it is unfinished or cancelled, so both states must
  // be ruled out first.
  if (!kv::is_true(gathered.attr("done")()) || kv::is_true(gathered.attr("cancelled")())) return false;
  // Compares identity, not type, since both cases arrive as a TimeoutError. Only when a circuit
  // raised it does gather hold this very object.
  return gathered.attr("exception")().is(e.value());
}

kv::Coro execute_batch_parallel(kv::Call c) {
  py::object self = c.self();
  py::object circuits = c["circuits"];
  py::object shots = c["shots"];
  Py_ssize_t count = py::len(circuits);
  logger.debug(kv::sformat(kExecutingParallel, py::int_(count)));

  py::object single = self.attr("_execute_single_circuit");
  py::list runs =
      kv::make_coroutines(circuits, [&](py::handle circuit, Py_ssize_t) { return single(circuit, shots); });
  // gather marks the errors of executions that finish after the first failure as retrieved
  py::object gathered = asyncio.attr("gather")(*runs);
  py::object results;
  try {
    // When time runs out, wait_for cancels the gather and with it every circuit still running.
    // When a circuit fails instead, its error surfaces at once and the others run on in the
    // background, still counting themselves if they succeed. Results come back in circuit order,
    // whatever the order of finishing.
    results = co_await asyncio.attr("wait_for")(gathered, c["timeout"]);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TimeoutError) && !raised_by_a_circuit(gathered, e))
      logger.error(kv::sformat(kParallelTimeout, kv::str(c["timeout"]), count));
    throw;
  }
  co_return results;
}

constexpr const char* kCircuitFailed = "Circuit execution failed: {}";

kv::Coro execute_single_circuit(kv::Call c) {
  py::object self = c.self();
  py::object result;
  try {
    result = co_await self.attr("backend").attr("execute_circuit")(c["circuit"], c["shots"]);
  } catch (py::error_already_set& e) {
    // Cancellation passes through without a log line, so a batch time-out does not add one error
    // line per circuit it stops.
    if (kv::is_ordinary_error(e)) logger.error(kv::sformat(kCircuitFailed, kv::text(kv::error_text(e))));
    throw;
  }
  // Reached only on success, so failed and cancelled circuits are left out of the counter.
  add_to(self, "total_circuits_completed", py::int_(1));
  co_return result;
}

// Reuses the batch poll with a list of one, so a failed job raises "1 out of 1 jobs failed during
// execution" instead of returning None, and index 0 is present whenever the poll returns.
kv::Coro wait_for_job(kv::Call c) {
  py::object self = c.self();
  py::list job_ids;
  job_ids.append(c["job_id"]);
  py::object results = co_await self.attr("_poll_for_results")(job_ids, effective_timeout(self, c["timeout"]));
  co_return py::object(results[py::int_(0)]);
}

// Answers from the manager's own records, the active table first and then a scan of the history. A
// cancelled job is in neither, so its answer is None.
py::object get_job_status(kv::Call& c) {
  py::object self = c.self();
  py::object job_id = c["job_id"];
  py::object job = kv::get_or(self.attr("_active_jobs"), job_id);
  if (job) return job.attr("status");
  for (py::handle done : self.attr("_completed_jobs"))
    if (kv::equal(done.attr("job_id"), job_id)) return done.attr("status");
  return py::none();
}

kv::Coro cancel_job(kv::Call c) {
  py::object self = c.self();
  py::object job_id = c["job_id"];
  // An id without an active record ends here, before the backend is contacted. This also makes it
  // harmless for cancel_all to reach a job that has completed since its list was taken.
  if (!kv::get_or(self.attr("_active_jobs"), job_id)) co_return py::none();
  py::object backend = self.attr("backend");
  // If the backend raises, the error leaves from here and the record stays active with its status
  // unchanged.
  if (has_operation(backend, "cancel_job")) co_await backend.attr("cancel_job")(job_id);
  // a poll may have completed the job while the backend was cancelling it
  py::object active = self.attr("_active_jobs");
  py::object job = kv::get_or(active, job_id);
  if (job) {
    // Set although the record is dropped next, for whoever still holds the object. A poll in
    // progress works from its own pending table, which is not touched here.
    job.attr("status") = text_cancelled;
    active.attr("pop")(job_id, py::none());
  }
  co_return py::none();
}

kv::Coro cancel_all(kv::Call c) {
  py::object self = c.self();
  // Copied because each cancel_job removes its entry from the table being walked. Jobs submitted
  // after this point are not included, and an error from one cancellation leaves the remaining
  // jobs active.
  py::list job_ids(self.attr("_active_jobs"));
  for (py::handle job_id : kv::each(job_ids)) co_await self.attr("cancel_job")(job_id);
  co_return py::none();
}

// total / n as a float, or the integer 0 when nothing was counted.
py::object average(py::handle total, py::handle n) {
  // Guards the division: a manager that has counted nothing reports 0 instead of raising.
  if (!kv::compare(n, py::int_(0), Py_GT)) return py::int_(0);
  return py::reinterpret_borrow<py::object>(total) / py::reinterpret_borrow<py::object>(n);
}

py::object get_stats(kv::Call& c) {
  py::object self = c.self();
  py::object submitted = self.attr("total_circuits_submitted"), completed = self.attr("total_circuits_completed");
  py::object submission_ms = self.attr("total_submission_time_ms"), execution_ms = self.attr("total_execution_time_ms");
  // Each total has its own divisor: 100 ms over 4 submitted gives 25.0, 600 ms over 3 completed
  // gives 200.0, and avg_total_ms is 225.0. Parallel circuits raise the completed count without
  // adding execution time, which lowers the second average.
  py::object avg_submission = average(submission_ms, submitted), avg_execution = average(execution_ms, completed);
  py::dict stats;
  stats["circuits_submitted"] = submitted;
  stats["circuits_completed"] = completed;
  // Failed jobs keep their records in this table, so they are included in the number.
  stats["active_jobs"] = py::int_(py::len(self.attr("_active_jobs")));
  stats["total_submission_time_ms"] = submission_ms;
  stats["total_execution_time_ms"] = execution_ms;
  stats["avg_submission_ms"] = avg_submission;
  stats["avg_execution_ms"] = avg_execution;
  stats["avg_total_ms"] = avg_submission + avg_execution;
  return stats;
}

// The signature strings are the contract with the functions above: each parameter name is the key
// read through c["..."], and each method name is what the self.attr calls look up, so a rename has
// to be made in both places.
void define_CircuitBatchManager(kv::Module& mod) {
  mod.class_("CircuitBatchManager")
      .doc("Runs batches of circuits on one backend: through its job interface (submit_job_async, then polling) "
           "when it has one, otherwise as concurrent execute_circuit calls. Keeps the active job records, a history "
           "of the last 1000 completed ones, and counters.")
      .def("__init__(self, backend, max_batch_size: int = 100, polling_interval: float = 0.5, timeout: float = 120.0)",
           manager_init)
      .def_async("execute_batch(self, circuits: list, shots: int = 1000, wait_for_results: bool = True, "
                 "timeout: float | None = None)",
                 execute_batch,
                 "One result per circuit, in circuit order; on the job interface with wait_for_results false, the "
                 "job identifiers instead. A timeout of None or 0 means the manager's own.")
      .def_async("_execute_batch_async(self, circuits: list, shots: int, wait_for_results: bool, timeout: float)",
                 execute_batch_async, "Submits the circuits one at a time, then polls for their results.")
      .def_async("_poll_for_results(self, job_ids: list, timeout: float)", poll_for_results,
                 "Polls the jobs in rounds until each is completed or failed; results in the order of job_ids.")
      .def_async("_execute_batch_parallel(self, circuits: list, shots: int, timeout: float)", execute_batch_parallel,
                 "Runs every circuit at once under one time-out.")
      .def_async("_execute_single_circuit(self, circuit, shots: int)", execute_single_circuit,
                 "Runs one circuit on the backend and counts it.")
      .def_async("wait_for_job(self, job_id: str, timeout: float | None = None)", wait_for_job,
                 "Polls one job until it completes and returns its result.")
      .def("get_job_status(self, job_id: str)", get_job_status,
           "The job's status word, or None when the manager holds no record of it.")
      .def_async("cancel_job(self, job_id: str)", cancel_job,
                 "Cancels an active job at the backend (when it can) and drops its record.")
      .def_async("cancel_all(self)", cancel_all, "Cancels every active job, one after another.")
      .def("get_stats(self)", get_stats, "Counters, time totals and averages.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The circuit batch manager: one batch of circuits on one backend, through job submission and polling or "
          "concurrent execution, with job records and statistics.");
  // The file-level handles are filled here, before either class is defined, because the methods
  // use them without checking that they are set.
  asyncio = kv::import("asyncio");
  deque = kv::import("collections").attr("deque");
  text_completed = py::str("completed");
  text_failed = py::str("failed");
  text_submitted = py::str("submitted");
  text_cancelled = py::str("cancelled");
  brisgane.load(mod, {"QuantumBackend", "QuantumCircuit", "ExecutionResult"});
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_CircuitJob(mod);
  define_CircuitBatchManager(mod);
}
