// korvid.ml.harrowix: runs one batch of circuits over several backends at once:
// round-robin partitions by priority and availability, concurrent partition
// runs, one-at-a-time fallback for a failed partition, and per-backend statistics.
//
// Everything runs on the awaiting event loop and takes no lock; a blocking
// `execute_batch` goes to a worker thread so the loop keeps running.
#include <vector>

#include "kv/kv.h"

#include "korvid/common/backend_interface.h"

// Load-time imports: korvid.backends.brisgane (QuantumBackend, QuantumCircuit, ExecutionResult).

namespace {

namespace backends = korvid::backends;

// Lower bound applied when a failure is recorded. A backend that failed all of its runs is stored
// with 0.1 rather than 0; the value only affects its place in the order and does not exclude it.
constexpr double kAvailabilityFloor = 0.1;

kv::Logger logger;
kv::Kept asyncio;
kv::Kept is_awaitable;   // inspect.isawaitable
// Filled by define_BackendStats and called by fresh_statistics, so that type must be defined
// before the first orchestrator is constructed.
kv::Kept backend_stats;  // BackendStats
backends::Interface brisgane;

// Looked up at each use, as the host's own call is (a test may replace it).

py::object stats_entry(py::handle self, py::handle name) { return self.attr("backend_stats")[name]; }

// A fresh statistics entry per configuration name, in configuration order.
py::dict fresh_statistics(py::handle configs) {
  // Entries are keyed by name alone: two configurations with the same name end up sharing one
  // entry, and the runs of both are counted there.
  py::dict stats;
  for (py::handle config : configs) stats[config.attr("name")] = backend_stats();
  return stats;
}

// ---------------------------------------------------------------- BackendConfig

void define_BackendConfig(kv::Module& mod) {
  mod.record("BackendConfig")
      .doc("Configuration for a backend")
      .field("backend", "QuantumBackend")
      .field("name", "str")
      .field("priority", "int", py::int_(0))
      .field("max_circuits", "int", py::int_(100))
      .field("enabled", "bool", py::bool_(true))
      .build();
}

// ---------------------------------------------------------------- BackendStats

void stats_update(kv::Call& c) {
  // Called once per partition run by execute_on_backend, with the run's time divided by its
  // circuits. total_circuits therefore rises by one per run, and average_time_ms is the mean of
  // those per-circuit times, unweighted by partition size.
  py::object self = c.self();
  // The count is raised before anything is divided by it, so on a fresh entry both divisions below
  // have a divisor of 1, not 0.
  py::object runs = py::object(self.attr("total_circuits")) + py::int_(1);
  self.attr("total_circuits") = runs;
  py::object total = py::object(self.attr("total_time_ms")) + c["execution_time_ms"];
  self.attr("total_time_ms") = total;
  // Runs reported as 10 ms and then 20 ms give a total of 30 and an average of 15.
  self.attr("average_time_ms") = total / runs;
  self.attr("last_used") = py::float_(kv::host_time());
  // A success still counts as a run, which lowers the failure share the next time a failure is
  // recorded.
  if (c.flag("success")) return;
  py::object failures = py::object(self.attr("failures")) + py::int_(1);
  self.attr("failures") = failures;
  // successes never raise it again: it only moves when a failure is recorded
  py::object availability = py::float_(1.0) - failures / runs;
  py::float_ floor(kAvailabilityFloor);
  // One failure in four runs stores 1 - 1/4 = 0.75; three failures in three runs give 0.0, so the
  // floor 0.1 is stored.
  self.attr("availability") = kv::compare(availability, floor, Py_GT) ? availability : py::object(floor);
}

void define_BackendStats(kv::Module& mod) {
  backend_stats = mod.record("BackendStats")
                      .doc("Statistics for a backend")
                      .field("total_circuits", "int", py::int_(0))
                      .field("total_time_ms", "float", py::float_(0.0))
                      .field("failures", "int", py::int_(0))
                      .field("average_time_ms", "float", py::float_(0.0))
                      .field("last_used", "Optional[float]", py::none())
                      .field("availability", "float", py::float_(1.0))
                      .def("update(self, execution_time_ms: float, success: bool = True)", stats_update,
                           "Records one execution; a failure sets the availability to "
                           "max(0.1, 1 - failures / total_circuits).")
                      .build();
}

// ---------------------------------------------------------------- MultiBackendOrchestrator

constexpr const char* kNoBackends = "At least one backend must be provided";
constexpr const char* kInitialized = "Initialized multi-backend orchestrator with {} backends: {}";

void orchestrator_init(kv::Call& c) {
  py::object self = c.self();
  py::list configs = c["backends"];
  // Refused before any attribute is set, so the other methods can count on at least one
  // configuration having been given at construction.
  if (py::len(configs) == 0) kv::value_error(kNoBackends);
  self.attr("backends") = configs;
  // Entries exist for the configurations present now. One added to the list later has no entry
  // until reset_statistics rebuilds them, and ordering it while enabled fails at the lookup by
  // name.
  self.attr("backend_stats") = fresh_statistics(configs);
  self.attr("total_circuits_executed") = py::int_(0);
  self.attr("total_time_ms") = py::float_(0.0);
  py::list names;
  for (py::handle config : kv::each(configs)) names.append(config.attr("name"));
  logger.info(kv::sformat(kInitialized, py::len(configs), kv::repr(names)));
}

// Enabled configurations, higher priority first, then higher availability; ties keep configuration order.
py::object get_enabled_backends(kv::Call& c) {
  py::object self = c.self();
  py::object stats = self.attr("backend_stats");
  py::list keyed;
  Py_ssize_t position = 0;
  for (py::handle config : self.attr("backends")) {
    // Skipped before its statistics are looked up, so a disabled configuration needs no entry.
    if (!kv::is_true(config.attr("enabled"))) continue;
    // Both sort keys are negated below because the sort is ascending. Priorities 1, 1, 2 with
    // availabilities 1.0, 0.5, 0.1 give (-1, -1.0, 0), (-1, -0.5, 1), (-2, -0.1, 2), so the third
    // comes first, then the first, then the second: availability never outweighs priority.
    py::object priority = config.attr("priority");
    py::object availability = stats[config.attr("name")].attr("availability");
    // the position breaks ties, so the configuration itself is never compared
    keyed.append(py::make_tuple(-priority, -availability, position++, config));
  }
  keyed.attr("sort")();
  py::list ordered;
  // Item 3 of each sort key is the configuration; the three before it served only the ordering.
  for (py::handle entry : kv::each(keyed)) ordered.append(entry[py::int_(3)]);
  return ordered;
}

constexpr const char* kModuloByZero = "integer modulo by zero";
constexpr const char* kShare = "{} to {}";
constexpr const char* kPartitioned = "Partitioned {} circuits: {}";

py::object partition_circuits(kv::Call& c) {
  py::list circuits = c["circuits"];
  py::list configs = c["backends"];
  const Py_ssize_t n = py::len(configs), count = py::len(circuits);
  // The C++ modulo below is undefined for a zero divisor, so the case is raised as a host
  // exception first. With neither circuits nor backends the loop never runs and the result is an
  // empty list.
  if (n == 0 && count > 0) kv::raise(PyExc_ZeroDivisionError, kModuloByZero);
  std::vector<py::list> parts(static_cast<size_t>(n));
  size_t i = 0;
  // Five circuits over two backends give partitions [0, 2, 4] and [1, 3]. Sizes differ by at most
  // one, and with fewer circuits than backends the last partitions stay empty. in_input_order
  // inverts exactly this layout, so the two must change together.
  for (py::handle circuit : kv::each(circuits)) parts[i++ % static_cast<size_t>(n)].append(circuit);
  py::list partitions;
  std::string shares;
  size_t k = 0;
  for (py::handle config : kv::each(configs)) {
    const py::list& part = parts[k];
    // Empty partitions are kept too, so that partition k always belongs to configuration k.
    partitions.append(part);
    if (k++ > 0) shares += ", ";
    shares += kv::sformat(kShare, py::len(part), py::str(config.attr("name")));
  }
  logger.debug(kv::sformat(kPartitioned, py::int_(count), kv::text(shares)));
  return partitions;
}

constexpr const char* kWrongCount = "Backend returned {} results for {} circuits";

// The run's results as a list, refused unless there is exactly one per circuit:
// a short or long list would silently drop or shift results of other circuits.
py::list one_per_circuit(py::object results, Py_ssize_t count) {
  // an exact list as it is; anything else, list subclasses too, read into a new list
  py::list listed = PyList_CheckExact(results.ptr()) ? py::list(results) : py::list(py::iter(results));
  // The error is raised inside the try block of execute_on_backend, so a wrong count is recorded
  // as a failure of the backend and leads to the fallback like any other error.
  if (py::len(listed) != static_cast<size_t>(count)) kv::runtime_error(kv::sformat(kWrongCount, py::len(listed), count));
  return listed;
}

constexpr const char* kPartitionFailed = "Backend {} failed after {}ms: {}";
constexpr const char* kExecutingPartition = "Executing {} circuits on {} (partition {})";
constexpr const char* kPartitionDone = "Backend {} completed {} circuits in {}ms";

// The call is taken by value, unlike in the plain methods: the coroutine's frame then holds its
// own copy, which is still there after a suspension.
kv::Coro execute_on_backend(kv::Call c) {
  py::object self = c.self();
  py::object circuits = c["circuits"];
  const Py_ssize_t count = py::len(circuits);
  // Leaves before any statistics are touched; the per-circuit times below can then divide by
  // count.
  if (count == 0) co_return py::list();
  std::string name = c.str("backend_name");
  double start = kv::host_time();
  logger.debug(kv::sformat(kExecutingPartition, py::int_(count), kv::text(name), py::str(c["partition_idx"])));
  try {
    // Reached through self, so an override in a subclass takes effect.
    py::object value = co_await self.attr("_backend_execute_batch")(c["backend"], circuits, c["shots"]);
    py::list results = one_per_circuit(value, count);
    double elapsed_ms = (kv::host_time() - start) * 1000.0;
    // Success is recorded only after the count was checked. A run of 200 ms for 4 circuits is
    // reported as 50 ms. The entry is looked up after the await, so a reset during the run makes
    // it count in the new entry.
    stats_entry(self, c["backend_name"]).attr("update")(elapsed_ms / static_cast<double>(count), true);
    logger.debug(kv::sformat(kPartitionDone, kv::text(name), py::int_(count), kv::text(kv::fixed(elapsed_ms, 2))));
    co_return results;
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;  // a cancellation is not the backend's failure
    double elapsed_ms = (kv::host_time() - start) * 1000.0;
    stats_entry(self, c["backend_name"]).attr("update")(elapsed_ms / static_cast<double>(count), false);
    logger.error(kv::sformat(kPartitionFailed, name, kv::fixed(elapsed_ms, 2), kv::error_text(e)));
    // The statistics are already updated when the error leaves. It ends up as an outcome in the
    // gather of execute_distributed, or moves execute_with_fallback on to its next candidate.
    throw;
  }
}

kv::Coro backend_execute_batch(kv::Call c) {
  py::object backend = c["backend"];
  py::object circuits = c["circuits"], shots = c["shots"];
  py::object execute_batch = kv::maybe_attr(backend, "execute_batch");
  if (execute_batch) {
    // A coroutine function only creates its coroutine when called, so it can be called and awaited
    // directly on the loop, without a thread.
    if (kv::is_true(asyncio.attr("iscoroutinefunction")(execute_batch))) {
      py::object results = co_await execute_batch(circuits, shots);
      co_return results;
    }
    // a blocking batch (the simulators, IonQ hardware) would hold the loop for its whole run
    py::object value = co_await asyncio.attr("to_thread")(execute_batch, circuits, shots);
    // A callable that iscoroutinefunction does not recognise may still return an awaitable. The
    // call was made in the worker thread, but the awaiting happens here on the loop.
    if (kv::is_true(is_awaitable(value))) value = co_await value;
    co_return value;
  }
  // gather marks the errors of executions that finish after the first failure as retrieved
  py::list executions = kv::make_coroutines(
      circuits, [&](py::handle circuit, Py_ssize_t) { return backend.attr("execute_circuit")(circuit, shots); });
  // gather returns results in argument order, whichever execution finishes first, so result i
  // belongs to circuit i. The first error is raised here at once, while the remaining executions
  // keep running.
  py::object results = co_await asyncio.attr("gather")(*executions);
  co_return results;
}

constexpr const char* kAllFailed = "All backends failed to execute {} circuits";
constexpr const char* kRetrying = "Retrying {} circuits on fallback backend {}";

constexpr const char* kFallbackFailed = "Fallback backend {} also failed: {}";

kv::Coro execute_with_fallback(kv::Call c) {
  py::object self = c.self();
  py::object circuits = c["circuits"];
  const Py_ssize_t count = py::len(circuits);
  // The failed backend is excluded by name, so every configuration sharing that name is passed
  // over.
  py::object failed_name = c["failed_backend"].attr("name");
  // afresh: the failure just recorded already lowers the failed backend's place
  py::list candidates = self.attr("_get_enabled_backends")();
  for (py::handle each : kv::each(candidates)) {
    // Takes a reference of its own, because the configuration is used across the await below.
    py::object config = py::reinterpret_borrow<py::object>(each);
    py::object name = config.attr("name");
    // Enabled is tested again although the list held only enabled configurations: it was built
    // before the earlier retries were awaited, and one may have been switched off since.
    if (kv::equal(name, failed_name) || !kv::is_true(config.attr("enabled"))) continue;
    logger.info(kv::sformat(kRetrying, py::int_(count), py::str(name)));

    std::string failure;
    try {
      // The retry goes through the same recording path, so it counts for or against the fallback
      // backend. The index -1 appears only in the debug line and stands apart from real
      // partitions, which start at 0.
      py::object results = co_await self.attr("_execute_on_backend")(config.attr("backend"), circuits, c["shots"], name, -1);
      co_return results;
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      failure = kv::error_text(e);
    }
    logger.error(kv::sformat(kFallbackFailed, py::str(name), kv::text(failure)));
  }
  // Reached when each candidate failed or there was none to try. execute_distributed does not
  // catch it, so the whole batch fails.
  kv::runtime_error(kv::sformat(kAllFailed, count));
}

constexpr const char* kDistributing = "Distributing {} circuits across {} backends (shots={})";
constexpr const char* kNoneEnabled = "No enabled backends available";
constexpr const char* kDistributed = "Distributed execution complete: {} circuits, {}ms total, {}ms per circuit";

// Circuit i went to partition i mod n as its entry i div n, and every partition
// holds one result per circuit: input order is read back from that layout.
py::list in_input_order(const std::vector<py::list>& per_partition, Py_ssize_t count) {
  const size_t n = per_partition.size();
  py::list ordered;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const py::list& part = per_partition[static_cast<size_t>(i) % n];
    // With 5 circuits over 2 partitions, circuit 3 is read from partition 3 mod 2 = 1 at entry 3
    // div 2 = 1. The caller checks the partition sizes first; a short partition would make this
    // index run past its end.
    ordered.append(part[static_cast<size_t>(i) / n]);
  }
  return ordered;
}

constexpr const char* kBackendFailed = "Backend {} failed: {}";

kv::Coro execute_distributed(kv::Call c) {
  py::object self = c.self();
  py::object circuits = c["circuits"];
  py::object shots = c["shots"];
  double start = kv::host_time();
  const Py_ssize_t count = py::len(circuits);
  // An empty batch succeeds even when no backend is enabled, and leaves the totals unchanged.
  if (count == 0) co_return py::list();
  logger.info(kv::sformat(kDistributing, count, py::len(self.attr("backends")), shots));
  // This list is held for the whole batch: selected[k] and partitions[k] stay paired even when
  // failures recorded meanwhile would change the order.
  py::list selected = self.attr("_get_enabled_backends")();
  if (py::len(selected) == 0) kv::runtime_error(kNoneEnabled);
  py::list partitions = self.attr("_partition_circuits")(circuits, selected);

  // Two circuits over three backends give [0, 1]: the third backend is not started at all. The
  // original indices are kept to find the configuration and the partition.
  py::list filled;  // the indices of the partitions that got circuits
  for (size_t k = 0; k < py::len(partitions); ++k)
    if (py::len(partitions[k]) > 0) filled.append(py::int_(k));
  py::object run_on = self.attr("_execute_on_backend");
  py::list runs = kv::make_coroutines(filled, [&](py::handle k, Py_ssize_t) {
    py::object config = selected[k];
    return run_on(config.attr("backend"), partitions[k], shots, config.attr("name"), k);
  });
  // every partition runs to its own end before any outcome is looked at
  py::object outcomes = co_await asyncio.attr("gather")(*runs, py::arg("return_exceptions") = true);

  // Gets one entry for each partition, empty ones included, since in_input_order takes its modulus
  // from the size.
  std::vector<py::list> per_partition;
  bool every_count_matches = true;
  size_t next_outcome = 0;
  for (size_t k = 0; k < py::len(partitions); ++k) {
    py::object part = partitions[k];
    if (py::len(part) == 0) {
      per_partition.emplace_back();
      continue;
    }
    // Outcomes exist only for the partitions that were started, in that order, so this index
    // advances separately from k.
    py::object outcome = outcomes[py::int_(next_outcome++)];
    // With return_exceptions set, gather hands errors back as ordinary values, so they have to be
    // told apart by type.
    if (py::isinstance(outcome, PyExc_BaseException)) {
      if (!py::isinstance(outcome, PyExc_Exception)) kv::raise_object(outcome);  // a cancellation from within
      py::object config = selected[k];
      logger.error(kv::sformat(kBackendFailed, py::str(config.attr("name")), py::str(outcome)));
      // Awaited inside the loop, so failed partitions are retried one at a time, in partition
      // order. If no fallback succeeds, the error leaves here and the results of the other
      // partitions are not returned.
      outcome = co_await self.attr("_execute_with_fallback")(part, shots, config);
    }
    py::list results(outcome);
    every_count_matches = every_count_matches && py::len(results) == py::len(part);
    per_partition.push_back(results);
  }

  // Wall time of the whole batch, retries included. Partitions that ran side by side are not added
  // up.
  double elapsed_ms = (kv::host_time() - start) * 1000.0;
  // The totals are read and written with no await in between, so two batches interleaved on one
  // loop do not lose each other's additions. A batch that raised never gets here and is not
  // counted.
  self.attr("total_circuits_executed") = py::object(self.attr("total_circuits_executed")) + py::int_(count);
  self.attr("total_time_ms") = py::object(self.attr("total_time_ms")) + py::float_(elapsed_ms);
  logger.info(kv::sformat(kDistributed, count, kv::fixed(elapsed_ms, 2), kv::fixed(elapsed_ms / static_cast<double>(count), 2)));

  // a fallback of a subclass may break the layout; partition order is then all there is
  if (c.flag("preserve_order") && every_count_matches) co_return in_input_order(per_partition, count);
  py::list collected;
  for (const py::list& results : per_partition)
    for (py::handle result : kv::each(results)) collected.append(result);
  // Cuts off surplus results when a partition returned too many; when there are too few, the list
  // stays shorter than the batch.
  co_return kv::slice(collected, {}, py::int_(count));
}

py::object get_statistics(kv::Call& c) {
  py::object self = c.self();
  py::object executed = self.attr("total_circuits_executed");
  py::object total_ms = self.attr("total_time_ms");
  py::dict stats;
  stats["total_circuits_executed"] = executed;
  stats["total_time_ms"] = total_ms;
  // Before the first completed batch there is nothing to divide by and the figure is 0.0.
  // Afterwards, 300 ms over 12 circuits gives 25.0.
  stats["average_time_per_circuit_ms"] =
      kv::compare(executed, py::int_(0), Py_GT) ? py::object(total_ms / executed) : py::object(py::float_(0.0));
  py::dict per_backend;
  for (auto [name, entry] : kv::items(py::dict(self.attr("backend_stats")))) {
    // The figures go into a new dictionary, so a caller may change what it receives without
    // altering the entries that order the backends.
    py::dict figures;
    for (const char* key : {"total_circuits", "average_time_ms", "failures", "availability"})
      figures[key] = entry.attr(key);
    per_backend[name] = figures;
  }
  stats["backends"] = per_backend;
  return stats;
}

void reset_statistics(kv::Call& c) {
  py::object self = c.self();
  // Entries are replaced, not zeroed: an entry a caller still holds stops changing. Availability
  // returns to 1.0, so the order depends on priority and configuration position until the next
  // failure.
  self.attr("backend_stats") = fresh_statistics(self.attr("backends"));
  self.attr("total_circuits_executed") = py::int_(0);
  self.attr("total_time_ms") = py::float_(0.0);
}

void define_MultiBackendOrchestrator(kv::Module& mod) {
  // The methods call one another through self by the names registered here, underscored ones
  // included. Renaming one or reordering its parameters means changing those calls as well, since
  // they pass their arguments by position.
  mod.class_("MultiBackendOrchestrator")
      .doc("Runs a batch of circuits over several backends at once: the enabled ones by priority, then "
           "availability, each given a round-robin partition; a failed partition is retried on the others, one "
           "after another.")
      .def("__init__(self, backends: list)", orchestrator_init)
      .def_async("execute_distributed(self, circuits: list, shots: int = 1000, preserve_order: bool = True)",
                 execute_distributed,
                 "One result per circuit: in input order when preserve_order is true, else partition after "
                 "partition.")
      .def("_get_enabled_backends(self)", get_enabled_backends,
           "The enabled configurations, higher priority first, then higher availability.")
      .def("_partition_circuits(self, circuits: list, backends: list)", partition_circuits,
           "Circuit i goes to partition i mod len(backends).")
      .def_async("_execute_on_backend(self, backend, circuits: list, shots: int, backend_name: str, "
                 "partition_idx: int)",
                 execute_on_backend,
                 "Runs one partition and records it; a result list of another length than the circuits is a "
                 "failure.")
      .def_async("_backend_execute_batch(self, backend, circuits: list, shots: int)", backend_execute_batch,
                 "The backend's execute_batch (a blocking one in a worker thread), or one concurrent "
                 "execute_circuit per circuit.")
      .def_async("_execute_with_fallback(self, circuits: list, shots: int, failed_backend)", execute_with_fallback,
                 "Tries the other enabled backends one after another.")
      .def("get_statistics(self)", get_statistics, "Totals and per-backend figures.")
      .def("reset_statistics(self)", reset_statistics, "Starts every statistic afresh.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The multi-backend orchestrator: one batch of circuits over several backends at once, with round-robin "
          "partitions, fallback and per-backend statistics.");
  // The module-wide handles are filled here, before the types are defined, because the coroutines
  // use them without checking whether they are set.
  asyncio = kv::import("asyncio");
  is_awaitable = kv::import("inspect").attr("isawaitable");
  brisgane.load(mod, {"QuantumBackend", "QuantumCircuit", "ExecutionResult"});
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_BackendConfig(mod);
  define_BackendStats(mod);
  define_MultiBackendOrchestrator(mod);
}
