// korvid.ml.gallivorn: the native-gate batch pipeline. A batch of IonQ JSON circuits is compiled to
// native gates, submitted at once and collected concurrently through the IonQ job client, converted to
// plain result dictionaries and accounted in running metrics, with an adaptive batch-size advice, a
// performance report and a demonstration run as the main program.
#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "engine/gates.h"
#include "kv/kv.h"
#include "shared/ionq_rules.h"

// Load-time imports: korvid.ml.vossamer (BatchJobResult, IonQConcurrentClient, JobStatus),
// korvid.ml.wendolith (IonQNativeGateCompiler), korvid.ml.delvarine (SmartCircuitCache); asyncio,
// os, time.

namespace {

namespace ionq = shared::ionq;

// These handles are filled by KV_MODULE at load, before the classes and functions that use them
// are defined.
kv::Logger logger;
kv::Kept module;
kv::Kept asyncio, os_module;

// With the factors in adjust_batch_size this gives a dead band from 2800 ms to 5200 ms, inside
// which the size stays as it is.
constexpr double kTargetBatchMs = 4000.0;
constexpr long long kStep = 5, kFloor = 10;
// Number of latest batch times that are averaged; a larger value makes the advice steadier but
// slower to react.
constexpr size_t kHistory = 5;
// Used by the demonstration alone, as the numerator of its speed-up figure.
constexpr double kReferenceSeconds = 35.0;
constexpr const char* kRule = "========================================================================";

// Takes a mark from the same host clock, in seconds, and gives the milliseconds passed since.
double since_ms(double mark) { return (kv::host_time() - mark) * 1000; }

// Collaborators are made through this module's own names, so a program (or a test) can put
// another client class in their place.
py::object collaborator(const char* name) { return module.attr(name); }

// ---------------------------------------------------------------- PerformanceMetrics

struct MetricField {
  // The name doubles as the attribute name that compile_circuits, update_metrics and
  // performance_stats use as a string, so renaming an entry means changing it there as well.
  const char* name;
  bool real;
};
// The flag picks the declared type and the zero default: 0.0 for times, 0 for counts. Counts thus
// stay integers as they are added up.
constexpr MetricField kMetricFields[] = {
    {"total_circuits", false},       {"total_batches", false},     {"circuit_prep_time_ms", true},
    {"compilation_time_ms", true},   {"submission_time_ms", true}, {"execution_time_ms", true},
    {"total_time_ms", true},         {"cache_hits", false},        {"cache_misses", false},
    {"gates_compiled", false},       {"gates_reduced", false},     {"api_calls_made", false},
    {"api_calls_saved", false}};

// Divides the circuits by the total time turned into seconds: 40 circuits in 8000 ms give 5.0 per
// second. A total of zero, as before the first batch, returns 0.0 and so avoids the division.
py::object throughput(py::handle metrics) {
  py::object total_ms = metrics.attr("total_time_ms");
  if (!kv::compare(total_ms, py::int_(0), Py_GT)) return py::float_(0.0);
  return py::object(metrics.attr("total_circuits")) / (total_ms / py::float_(1000.0));
}

// The same guard on the batch count: two batches with 8000 ms in total give 4000 ms.
py::object avg_batch_time(py::handle metrics) {
  py::object batches = metrics.attr("total_batches");
  if (!kv::compare(batches, py::int_(0), Py_GT)) return py::float_(0.0);
  return py::object(metrics.attr("total_time_ms")) / batches;
}

void define_PerformanceMetrics(kv::Module& mod) {
  // Times and counts are fields with defaults, so the manager can create the record without
  // arguments and fill it as batches finish.
  kv::ClassDef cls = mod.record("PerformanceMetrics");
  cls.doc("Running figures of a native-gate pipeline; times in milliseconds.");
  for (const MetricField& f : kMetricFields) {
    if (f.real)
      cls.field(f.name, "float", py::float_(0.0));
    else
      cls.field(f.name, "int", py::int_(0));
  }
  cls.def("get_throughput(self)", [](kv::Call& c) { return throughput(c.self()); },
          "Circuits per second over all batches; 0.0 before the first.")
      .def("get_avg_batch_time_ms(self)", [](kv::Call& c) { return avg_batch_time(c.self()); },
           "Mean end-to-end batch time; 0.0 before the first batch.")
      .build();
}

// ---------------------------------------------------------------- CircuitBatchManagerV34: construction

void manager_init(kv::Call& c) {
  py::object self = c.self();
  py::object api_key = c["api_key"];
  bool batch_api = c.flag("use_batch_api"), native = c.flag("use_native_gates"), caching = c.flag("use_smart_caching");
  py::setattr(self, "api_key", api_key);
  py::setattr(self, "use_batch_api", py::bool_(batch_api));
  py::setattr(self, "use_native_gates", py::bool_(native));
  py::setattr(self, "use_smart_caching", py::bool_(caching));
  py::setattr(self, "adaptive_batch_sizing", py::bool_(c.flag("adaptive_batch_sizing")));
  py::setattr(self, "max_batch_size", c["max_batch_size"]);
  py::setattr(self, "target", c["target"]);
  // Set to None first, so the attributes exist whichever collaborators are built below.
  py::setattr(self, "batch_client", py::none());
  py::setattr(self, "native_compiler", py::none());
  py::setattr(self, "nimbrow", py::none());
  if (batch_api)
    py::setattr(self, "batch_client", collaborator("IonQConcurrentClient")(
                                          py::arg("api_key") = api_key, py::arg("max_connections") = c["connection_pool_size"]));
  if (native)
    py::setattr(self, "native_compiler", collaborator("IonQNativeGateCompiler")(py::arg("optimize_depth") = true,
                                                                                py::arg("optimize_fidelity") = true));
  if (caching)
    py::setattr(self, "nimbrow", collaborator("SmartCircuitCache")(py::arg("max_templates") = 100,
                                                                   py::arg("max_bound_circuits") = 1000));
  // Made through the module's name as well, so a replacement record class needs the same field and
  // method names.
  py::setattr(self, "metrics", collaborator("PerformanceMetrics")());
  // Adaptive advice starts at the ceiling, so it can only go down at first: a fast first batch
  // leaves it unchanged, a slow one takes 50 to 45.
  py::setattr(self, "current_batch_size", c["max_batch_size"]);
  py::setattr(self, "batch_history", py::list());
}

// The call is taken by value because a coroutine's frame outlives the statement that started it; a
// reference could dangle after the first suspension. The manager returns itself, so "async with
// manager as m" binds the same object.
kv::Coro manager_aenter(kv::Call c) {
  py::object self = c.self();
  py::object client = self.attr("batch_client");
  if (!client.is_none()) co_await client.attr("__aenter__")();
  co_return self;
}

// Passes the exception details on to the client so it can close its session. The client's own
// answer is dropped and None returned, so an exception raised inside the block carries on to the
// caller.
kv::Coro manager_aexit(kv::Call c) {
  py::object client = c.self().attr("batch_client");
  if (!client.is_none()) co_await client.attr("__aexit__")(c["exc_type"], c["exc_val"], c["exc_tb"]);
  co_return py::none();
}

// ---------------------------------------------------------------- execute_batch and its steps

kv::Name s_gate{"gate"}, s_circuit{"circuit"}, s_phase{"phase"}, s_phases{"phases"}, s_angle{"angle"},
    s_gateset{"gateset"}, s_native{"native"}, s_gpi{"gpi"}, s_gpi2{"gpi2"}, s_ms{"ms"};

// Asks for both the flag and the client, as the attributes can be changed after construction.
// execute_batch_body asks once to submit and again to collect, so neither should change while a
// batch is running.
bool uses_batch_api(py::handle self) {
  return kv::is_true(self.attr("use_batch_api")) && !self.attr("batch_client").is_none();
}

constexpr const char* kNoNativeForm =
    "Circuit {} gate {} ({!r}) has no native form: a job in the native gate set takes only gpi, gpi2 and ms";

// The native set as the service takes it; the comparison is exact, so "GPI" would not match.
bool is_native(py::handle name) {
  return kv::equal(name, s_gpi) || kv::equal(name, s_gpi2) || kv::equal(name, s_ms);
}

// A phase in radians as turns, whole turns dropped first: a huge phase divided as it is would keep
// none of its digits below the turn.
py::float_ phase_turns(py::handle phase, const char* name) {
  // Reduced in radians first, then divided by 2*pi. A phase of pi/2 gives 0.25, and 5*pi/2 loses
  // its whole turn and gives 0.25 too. The name tells the conversion which field the value came
  // from.
  double radians = kv::as_f64(kv::to_float(phase, name));
  return py::float_(ionq::phase_in_turns(engine::PrincipalAngle(engine::GateKind::kGPI, radians)));
}

// One compiled circuit as the service reads it. The compiler's dictionaries hold Korvid's units
// (phases in radians, the MS angle pi/4 fully entangling); the service reads IonQ's (turns, MS angle
// 0.25), and native gates only in the native gate set. A circuit without native gates goes as it is.
py::object native_job(py::handle compiled, size_t index) {
  // A first pass over the gates decides the form of the whole circuit, because the gate set is
  // declared per job and not per gate.
  py::list gates = kv::list_of(compiled[s_circuit]);
  bool any_native = false;
  for (py::handle gate : kv::each(gates)) any_native = any_native || is_native(kv::get_or(gate, s_gate));
  // Returns the same object, neither copied nor marked with a gate set. An empty gate list ends
  // here too, since it holds no native gate.
  if (!any_native) return py::reinterpret_borrow<py::object>(compiled);
  py::list converted;
  size_t position = 0;
  for (py::handle gate : kv::each(gates)) {
    py::object name = kv::get_or(gate, s_gate);
    // Reached just for circuits with at least one native gate, so this rejects mixed circuits.
    // Both numbers in the message count from zero: the circuit's place in the batch and the gate's
    // place in the circuit.
    if (!is_native(name)) kv::value_error(kv::sformat(kNoNativeForm, index, position, name ? name : py::none()));
    py::dict turned;
    // The gate is copied before its angles are rewritten, so the compiler's dictionary keeps its
    // radians. Converting in place would divide the values a second time if the same dictionary
    // came through again.
    for (auto [key, value] : kv::items(gate)) turned[key] = value;
    // The test asks whether the key is there, not whether the value is truthy: a phase of 0.0 is
    // converted like the rest, and a gate without the key stays without it.
    if (py::object phase = kv::get_or(gate, s_phase)) turned[s_phase] = phase_turns(phase, "phase");
    if (py::object phases = kv::get_or(gate, s_phases)) {
      // The order is kept, as each phase of a two-qubit gate belongs to one of its targets.
      py::list in_turns;
      for (py::handle phase : kv::each(phases)) kv::append(in_turns, phase_turns(phase, "phases"));
      turned[s_phases] = in_turns;
    }
    if (py::object angle = kv::get_or(gate, s_angle)) {
      // The MS angle has its own reduction and its own unit: it is divided by pi, not 2*pi, so
      // pi/4 becomes 0.25 and pi/8 becomes 0.125. Sending it through phase_turns would halve it.
      double theta = engine::PrincipalAngle(engine::GateKind::kMS, kv::as_f64(kv::to_float(angle, "angle")));
      turned[s_angle] = py::float_(ionq::ms_angle_in_turns(theta));
    }
    kv::append(converted, turned);
    ++position;
  }
  py::dict job;
  job[s_gateset] = s_native;
  // The other entries, such as the qubit count, are carried over by reference. The original
  // circuit is held back, as the converted list takes its place.
  for (auto [key, value] : kv::items(compiled))
    if (!kv::equal(key, s_circuit)) job[key] = value;
  job[s_circuit] = converted;
  return job;
}

// One job per circuit in the same order, so results can be matched by position. A ValueError from
// one circuit ends the loop, and as this runs before submission, no part of the batch is sent.
py::list native_jobs(py::handle compiled) {
  py::list jobs;
  size_t index = 0;
  for (py::handle circuit : kv::each(compiled)) kv::append(jobs, native_job(circuit, index++));
  return jobs;
}

constexpr const char* kExecutingBatch = "Executing batch of {} circuits (v3.4 mode)";
constexpr const char* kBatchComplete = "Batch complete: {} circuits in {:.0f}ms ({:.0f}ms per circuit, {:.2f} circuits/sec)";

// The path of a batch: compile and convert, submit, collect, account, report. Each stage is timed
// on its own. An exception in one of the first three leaves the batch out of the metrics and the
// size history, because the bookkeeping comes after them.
kv::Coro execute_batch_body(kv::Call c) {
  py::object self = c.self();
  py::object circuits = c["circuits"];
  Py_ssize_t n = py::len(circuits);
  // Returns before the log line and the metrics, so an empty batch changes no counter and the
  // per-circuit division below has n of at least 1.
  if (n == 0) co_return py::list();  // nothing to submit, time or divide by
  double batch_start = kv::host_time();
  logger.info(kv::sformat(kExecutingBatch, py::int_(n)));

  double prep_start = kv::host_time();
  py::object compile = c["compile_to_native"];
  // None means the manager's own setting; True or False overrides it for this batch alone.
  bool compiled = compile.is_none() ? kv::is_true(self.attr("use_native_gates")) : kv::is_true(compile);
  if (compiled) {
    circuits = self.attr("_compile_circuits_to_native")(circuits);
    // what the compiler gave becomes jobs in the service's units; circuits sent uncompiled go as written
    if (!self.attr("native_compiler").is_none()) circuits = native_jobs(circuits);
  }
  double prep_time = since_ms(prep_start);

  double submit_start = kv::host_time();
  py::object job_ids;
  // The client gets the list as one batch and the answer is awaited, so other tasks can run
  // meanwhile. The ids it returns are what the collecting step takes.
  if (uses_batch_api(self))
    job_ids = co_await self.attr("batch_client")
                  .attr("submit_batch")(circuits, py::arg("target") = self.attr("target"), py::arg("shots") = c["shots"],
                                        py::arg("name_prefix") = c["name_prefix"]);
  else
    job_ids = co_await self.attr("_submit_sequential")(circuits, c["shots"], c["name_prefix"]);
  double submit_time = since_ms(submit_start);

  double poll_start = kv::host_time();
  py::object results;
  if (uses_batch_api(self)) {
    // Conversion to plain dictionaries happens inside the polling time, so execution_time_ms
    // covers waiting, transfer and conversion.
    py::object batch_results = co_await self.attr("batch_client").attr("get_results_parallel")(job_ids);
    results = self.attr("_convert_batch_results")(batch_results);
  } else {
    results = co_await self.attr("_poll_sequential")(job_ids);
  }
  double poll_time = since_ms(poll_start);
  // Read before the bookkeeping, so metric updates and size advice are not part of the batch time.
  // It runs from batch_start and so also includes the small gaps between the stages.
  double total_time = since_ms(batch_start);

  // Has to precede the throughput call below, which would otherwise report the figures without
  // this batch.
  self.attr("_update_metrics")(py::int_(n), prep_time, submit_time, poll_time, total_time);
  if (kv::is_true(self.attr("adaptive_batch_sizing"))) self.attr("_adjust_batch_size")(total_time, py::int_(n));
  // Covers every batch so far, while the other figures on the log line describe this one. 20
  // circuits in 4000 ms read as 200 ms per circuit, yet the rate also reflects slower or faster
  // batches before it.
  py::object rate = self.attr("metrics").attr("get_throughput")();
  logger.info(kv::sformat(kBatchComplete, n, total_time, total_time / static_cast<double>(n), rate));
  co_return results;
}

// Arguments are checked at the call, before any coroutine exists.
kv::Coro execute_batch(kv::Call c) {
  // This function contains no co_await or co_return, so it is an ordinary function and the check
  // runs at once; in the body it would belong to the coroutine. The move comes last because the
  // check still reads the call.
  kv::exact(c["compile_to_native"], kv::Kind::Bool, "compile_to_native", true);
  return execute_batch_body(std::move(c));
}

// Compiles circuit by circuit in order, so the list lines up with the input. Without a compiler
// the caller gets its own object back, not a copy.
py::object compile_circuits(kv::Call& c) {
  py::object self = c.self();
  py::object circuits = c["circuits"];
  py::object compiler = self.attr("native_compiler");
  if (compiler.is_none()) return circuits;
  py::object compile = compiler.attr("compile_circuit");
  py::list native;
  for (py::handle circuit : circuits) native.append(compile(circuit));
  // Fetched after the loop so the figures include the circuits just compiled. They are assigned,
  // not added: the record mirrors the compiler's totals, and adding a total at each batch would
  // count earlier gates again.
  py::object stats = compiler.attr("get_stats")();
  py::object metrics = self.attr("metrics");
  py::setattr(metrics, "gates_compiled", stats["total_gates_compiled"]);
  py::setattr(metrics, "gates_reduced", stats["total_gates_reduced"]);
  return native;
}

kv::Coro submit_sequential(kv::Call) {
  logger.warning("Using sequential submission (batch API disabled)");
  kv::not_implemented("Sequential submission not implemented in v3.4. Please enable use_batch_api=True");
  // The co_return is what makes this a coroutine, so the caller can await it in the same way as
  // the client's submission.
  co_return py::none();
}

kv::Coro poll_sequential(kv::Call) {
  logger.warning("Using sequential polling (batch API disabled)");
  kv::not_implemented("Sequential polling not implemented in v3.4. Please enable use_batch_api=True");
  co_return py::none();
}

py::object convert_results(kv::Call& c) {
  // Looked up at each call through the module's name, so a replaced JobStatus is honoured together
  // with a replaced client.
  py::object completed = collaborator("JobStatus").attr("COMPLETED");
  py::list out;
  // One dictionary per result, in the order received. Each has job_id, status and measurements;
  // execution_time_ms comes with completed jobs and error with the others, so callers should check
  // status before reading either.
  for (py::handle r : c["batch_results"]) {
    py::dict d;
    d["job_id"] = r.attr("job_id");
    py::object status = r.attr("status");
    if (kv::equal(status, completed)) {
      d["status"] = "completed";
      py::object m = r.attr("measurements");
      // A completed job without measurements gives an empty dictionary and one without a time
      // gives 0.0, so readers of completed entries need no None checks.
      d["measurements"] = kv::is_true(m) ? m : py::dict();
      py::object t = r.attr("execution_time_ms");
      d["execution_time_ms"] = kv::is_true(t) ? t : py::float_(0.0);
    } else {
      // The enum member's value is used, which keeps the dictionary plain.
      d["status"] = status.attr("value");
      d["error"] = r.attr("error");
      d["measurements"] = py::dict();
    }
    out.append(d);
  }
  return out;
}

// Adds with the host's own operator and writes the sum back, so integer counts stay integers and
// times stay floats.
void add_to(py::handle record, const char* field, py::handle amount) {
  py::setattr(record, field, py::object(record.attr(field)) + amount);
}

// Two kinds of figures meet here. Circuits, batches and times grow by this batch's share, while
// cache and client figures are copied over from totals their owners keep. Calling it twice for one
// batch would double the former and leave the latter as they are.
void update_metrics(kv::Call& c) {
  py::object self = c.self();
  py::object m = self.attr("metrics");
  add_to(m, "total_circuits", c["n_circuits"]);
  add_to(m, "total_batches", py::int_(1));
  add_to(m, "circuit_prep_time_ms", c["prep_time"]);
  add_to(m, "submission_time_ms", c["submit_time"]);
  add_to(m, "execution_time_ms", c["poll_time"]);
  add_to(m, "total_time_ms", c["total_time"]);
  py::object cache = self.attr("nimbrow");
  if (!cache.is_none()) {
    py::object stats = cache.attr("get_stats")();
    py::setattr(m, "cache_hits", stats["template_hits"]);
    py::setattr(m, "cache_misses", stats["template_misses"]);
  }
  py::object client = self.attr("batch_client");
  if (!client.is_none()) {
    py::object stats = client.attr("get_stats")();
    py::setattr(m, "api_calls_made", stats["total_api_calls"]);
    // This key may be absent from the client's statistics and then counts as 0; the other keys are
    // read directly and have to exist.
    py::object saved = kv::get_or(stats, "api_calls_saved");
    py::setattr(m, "api_calls_saved", saved ? saved : py::int_(0));
  }
}

// The mean of the latest batch times against the 4000 ms target, a step of 5 per batch between the
// floor and the ceiling. A ceiling below 10 also lowers the floor to it, so the size never leaves
// [floor, ceiling] nor swings between two bounds in the wrong direction.
constexpr const char* kAdjusted = "Adaptive: {} batch size {} \u2192 {}";

// This is advice alone: the size goes to get_recommended_batch_size, and execute_batch neither
// splits nor limits a batch by it.
void adjust_batch_size(kv::Call& c) {
  py::object self = c.self();
  py::list history = self.attr("batch_history");
  history.append(c["batch_time_ms"]);
  // One time is added per call, so removing the oldest one is enough to hold the list at five.
  if (static_cast<size_t>(py::len(history)) > kHistory) history.attr("pop")(0);
  double sum = 0;
  for (py::handle t : kv::each(history)) sum += t.cast<double>();
  double avg = sum / static_cast<double>(py::len(history));
  long long current = self.attr("current_batch_size").cast<long long>();
  long long ceiling = self.attr("max_batch_size").cast<long long>();
  // With a ceiling of 7 the floor is 7 too, so the size stays at 7. With a fixed floor of 10 a
  // slow batch would raise it above the ceiling.
  long long floor = std::min(kFloor, ceiling);
  long long next = current;
  const char* direction = nullptr;
  // Averages below 2800 ms allow larger batches and those above 5200 ms ask for smaller ones.
  // Times of 6000 and 5000 average 5500, so a size of 50 drops to 45; a third at 3000 brings the
  // average to about 4667 and the size stays.
  if (avg < kTargetBatchMs * 0.7) {
    next = std::min(current + kStep, ceiling);
    direction = "Increasing";
  } else if (avg > kTargetBatchMs * 1.3) {
    next = std::max(current - kStep, floor);
    direction = "Decreasing";
  }
  // Also covers a size already at its bound, so no line is logged for a change that did not
  // happen.
  if (!direction || next == current) return;
  logger.info(kv::sformat(kAdjusted, direction, py::int_(current), py::int_(next)));

  py::setattr(self, "current_batch_size", py::int_(next));
}

// ---------------------------------------------------------------- statistics and reports

py::object performance_stats(kv::Call& c) {
  py::object self = c.self();
  py::object m = self.attr("metrics");
  py::dict s;
  s["total_circuits"] = m.attr("total_circuits");
  s["total_batches"] = m.attr("total_batches");
  s["total_time_s"] = py::object(m.attr("total_time_ms")) / py::float_(1000.0);
  s["avg_batch_time_ms"] = m.attr("get_avg_batch_time_ms")();
  s["throughput_circuits_per_sec"] = m.attr("get_throughput")();
  py::dict features;
  features["batch_api"] = self.attr("use_batch_api");
  features["native_gates"] = self.attr("use_native_gates");
  features["smart_caching"] = self.attr("use_smart_caching");
  features["adaptive_batch_sizing"] = self.attr("adaptive_batch_sizing");
  s["features_enabled"] = features;
  // A component that is switched off is reported as None under its own key, so the keys are the
  // same for every configuration. log_report relies on this when it looks all three up.
  for (const char* component : {"nimbrow", "native_compiler", "batch_client"}) {
    py::object held = self.attr(component);
    s[component] = held.is_none() ? py::none() : held.attr("get_stats")();
  }
  return s;
}

void log_report(kv::Call& c) {
  // Fetched through the object, so an override of get_performance_stats also shapes the report,
  // provided it keeps the keys read below.
  py::object s = c.self().attr("get_performance_stats")();
  auto line = [](const std::string& text) { logger.info(text); };
  line(kRule);
  line("CIRCUIT BATCH MANAGER V3.4 - PERFORMANCE REPORT");
  line(kRule);
  line("Execution Summary:");
  line(kv::sformat("  Total Circuits: {}", s["total_circuits"]));
  line(kv::sformat("  Total Batches: {}", s["total_batches"]));
  line(kv::sformat("  Total Time: {:.1f}s", s["total_time_s"]));
  line(kv::sformat("  Avg Batch Time: {:.0f}ms", s["avg_batch_time_ms"]));
  line(kv::sformat("  Avg Throughput: {:.2f} circuits/sec", s["throughput_circuits_per_sec"]));
  line("Features Enabled:");
  for (auto item : kv::items(py::reinterpret_borrow<py::dict>(s["features_enabled"]))) {
    // Turns a key into a label: "smart_caching" becomes "Smart Caching", and "batch_api" becomes
    // "Batch Api". New features therefore appear in the report without a change here.
    py::object label = py::str(item.first).attr("replace")("_", " ").attr("title")();
    line(kv::sformat("  {}: {}", label, item.second));
  }
  py::object cache = s["nimbrow"];
  // None and an empty dictionary are both falsy, so a component that is off or reports nothing
  // gets no section.
  if (kv::is_true(cache)) {
    line("Circuit Cache:");
    // The percent format multiplies by 100, so the cache rates have to be fractions: 0.25 prints
    // as 25.0%. The compiler's reduction further down is printed with a plain percent sign and has
    // to be a percentage already.
    line(kv::sformat("  Template Hit Rate: {:.1%}", cache["template_hit_rate"]));
    line(kv::sformat("  Bound Hit Rate: {:.1%}", cache["bound_hit_rate"]));
    line(kv::sformat("  Time Saved: {:.0f}ms", cache["total_time_saved_ms"]));
  }
  py::object compiler = s["native_compiler"];
  if (kv::is_true(compiler)) {
    line("Native Gate Compiler:");
    line(kv::sformat("  Gates Compiled: {}", compiler["total_gates_compiled"]));
    line(kv::sformat("  Gate Reduction: {:.1f}%", compiler["avg_reduction_pct"]));
  }
  py::object client = s["batch_client"];
  if (kv::is_true(client)) {
    line("Batch Client:");
    line(kv::sformat("  API Calls: {}", client["total_api_calls"]));
    line(kv::sformat("  Circuits Submitted: {}", client["total_circuits_submitted"]));
    line(kv::sformat("  Avg Circuits/Call: {:.1f}", client["avg_circuits_per_call"]));
  }
  line(kRule);
}

// Methods called through the object by execute_batch_body are registered under their underscore
// names, so a subclass can replace single steps. Signature strings and argument lookups have to
// stay in agreement.
void define_CircuitBatchManagerV34(kv::Module& mod) {
  mod.class_("CircuitBatchManagerV34")
      .doc("Runs batches of IonQ JSON circuits: native-gate compilation, one concurrent submission and one\n"
           "concurrent collection through the IonQ job client, running metrics and batch-size advice.\n"
           "An asynchronous context manager: entering and leaving it opens and closes the client's session.")
      .def("__init__(self, api_key: str, use_batch_api: bool = True, use_native_gates: bool = True, "
           "use_smart_caching: bool = True, adaptive_batch_sizing: bool = False, connection_pool_size: int = 5, "
           "max_batch_size: int = 50, target: str = 'simulator')",
           manager_init)
      .def_async("__aenter__(self)", manager_aenter)
      .def_async("__aexit__(self, exc_type, exc_val, exc_tb)", manager_aexit)
      .def_async("execute_batch(self, circuits: list, shots: int = 1000, compile_to_native=None, "
                 "name_prefix: str = 'batch')",
                 execute_batch,
                 "Run the circuits as one batch; one result dictionary per circuit, in order.\n\n"
                 "Compiled circuits go to the service as jobs in IonQ's native gate set and units: \"gateset\":\n"
                 "\"native\", GPI and GPI2 phases in turns (the compiler's radians / 2*pi, whole turns dropped,\n"
                 "so within [-0.5, 0.5]) and the MS angle 0.25 fully entangling (the compiler's pi/4, divided by\n"
                 "pi). A gate the compiler cannot read, and a compiled circuit holding a gate without a native\n"
                 "form among native ones, are a ValueError before anything is submitted; a circuit with no\n"
                 "native gate, and every circuit sent uncompiled, goes as written.\n\n"
                 "A completed job's \"measurements\" are the service's probabilities keyed by the outcome's\n"
                 "decimal number, qubit 0 its lowest bit (\"3\": qubits 0 and 1 read 1), read where the job's\n"
                 "record names them; {} for a record that names none.")
      .def("get_recommended_batch_size(self)",
           [](kv::Call& c) -> py::object {
             // Without adaptive sizing the configured maximum is the advice, and
             // current_batch_size is not consulted.
             py::object self = c.self();
             return self.attr(kv::is_true(self.attr("adaptive_batch_sizing")) ? "current_batch_size" : "max_batch_size");
           })
      .def("_compile_circuits_to_native(self, circuits: list)", compile_circuits,
           "The compiler's dictionaries of the circuits, in its units (radians).")
      .def_async("_submit_sequential(self, circuits: list, shots: int, name_prefix: str)", submit_sequential)
      .def_async("_poll_sequential(self, job_ids: list)", poll_sequential)
      .def("_convert_batch_results(self, batch_results: list)", convert_results)
      .def("_update_metrics(self, n_circuits: int, prep_time: float, submit_time: float, poll_time: float, "
           "total_time: float)",
           update_metrics)
      .def("_adjust_batch_size(self, batch_time_ms: float, n_circuits: int)", adjust_batch_size)
      .def("get_performance_stats(self)", performance_stats)
      .def("log_performance_report(self)", log_report, "Write the performance report to the log (INFO lines).")
      .def("print_performance_report(self)",
           [](kv::Call& c) {
             logger.warning("print_performance_report() is deprecated, use log_performance_report() instead");
             // Forwards through the object, so an overridden log_performance_report is used under
             // the old name too.
             c.self().attr("log_performance_report")();
           })
      .build();
}

// ---------------------------------------------------------------- demonstration

py::dict gate(const char* name, std::initializer_list<std::pair<const char*, py::object>> fields) {
  py::dict g;
  g["gate"] = name;
  for (auto& [k, v] : fields) g[k] = v;
  return g;
}

// Twenty circuits of equal content, each with dictionaries of its own. They use general gates (h,
// ry, cnot, rz), so with native gates on the demonstration takes the compiler through its work.
py::list demonstration_circuits() {
  py::list circuits;
  for (int i = 0; i < 20; ++i) {
    py::list ops;
    ops.append(gate("h", {{"target", py::int_(0)}}));
    ops.append(gate("ry", {{"target", py::int_(1)}, {"rotation", py::float_(0.5)}}));
    ops.append(gate("cnot", {{"control", py::int_(0)}, {"target", py::int_(1)}}));
    ops.append(gate("rz", {{"target", py::int_(2)}, {"rotation", py::float_(1.2)}}));
    py::dict circuit;
    circuit["qubits"] = 4;
    circuit["circuit"] = ops;
    circuits.append(circuit);
  }
  return circuits;
}

constexpr const char* kPlaceholderKey = "demo_pwd";
constexpr const char* kDemoCompleted = "Completed {} circuits in {:.1f}s";
constexpr const char* kDemoTime = "v3.4 time: {:.1f}s";
constexpr const char* kDemoSpeedup = "Speedup: {:.1f}x";

kv::Coro example_v3_4_execution(kv::Call) {
  py::list circuits = demonstration_circuits();
  // The key comes from the environment, with a placeholder when the variable is unset.
  py::object key = os_module.attr("environ").attr("get")("IONQ_API_KEY", kPlaceholderKey);
  py::object manager = module.attr("CircuitBatchManagerV34")(
      py::arg("api_key") = key, py::arg("use_batch_api") = true, py::arg("use_native_gates") = true,
      py::arg("use_smart_caching") = true, py::arg("adaptive_batch_sizing") = false);
  // The body is a named local, not a temporary of the co_await expression: GCC 12 destroys such a
  // temporary's captures twice.
  std::function<kv::Coro(py::object)> body = [circuits](py::object entered) -> kv::Coro {
    // Measured from inside the context, so opening the client's session is not part of the time.
    // At 7 seconds the speed-up prints as 5.0x.
    double start = kv::host_time();
    py::object results = co_await entered.attr("execute_batch")(circuits, py::arg("shots") = 1000);
    double elapsed = kv::host_time() - start;
    // a batch timed at zero gives an infinite speed-up ("inf")
    double speedup = elapsed > 0 ? kReferenceSeconds / elapsed : std::numeric_limits<double>::infinity();
    logger.info(kv::sformat(kDemoCompleted, py::len(results), elapsed));
    logger.info("Expected v3.3.1 time: ~35s");
    logger.info(kv::sformat(kDemoTime, elapsed));
    logger.info(kv::sformat(kDemoSpeedup, speedup));
    // Written while the manager is still entered, before the client's exit runs.
    entered.attr("log_performance_report")();
    co_return py::none();
  };
  co_await kv::async_with(manager, std::move(body));
  co_return py::none();
}

void define_example_v3_4_execution(kv::Module& mod) {
  mod.def_async("example_v3_4_execution()", example_v3_4_execution,
                "Run twenty small circuits as one batch with every component on and report the result.");
}

void define_main(kv::Module& mod) {
  kv::main_entry(mod, [](kv::Call&) {
    // Comes first because the demonstration and its report write INFO lines.
    kv::show_info_logs();
    // Calling the function gives a coroutine object, which asyncio.run drives to its end on a new
    // event loop.
    asyncio.attr("run")(module.attr("example_v3_4_execution")());
  });
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Native-gate batch pipeline: PerformanceMetrics and CircuitBatchManagerV34, with performance "
          "reports and a demonstration as the main program.");
  // Has to be set before a manager is created, since collaborator looks names up on it.
  module = mod.handle();
  py::object vossamer = kv::import("korvid.ml.vossamer");
  // These attributes are both re-exports for importers and the names that collaborator resolves,
  // so removing one that the manager uses would break its construction or the conversion of
  // results.
  mod.attr("BatchJobResult", vossamer.attr("BatchJobResult"));
  mod.attr("IonQConcurrentClient", vossamer.attr("IonQConcurrentClient"));
  mod.attr("JobStatus", vossamer.attr("JobStatus"));
  mod.attr("IonQNativeGateCompiler", kv::import("korvid.ml.wendolith").attr("IonQNativeGateCompiler"));
  mod.attr("SmartCircuitCache", kv::import("korvid.ml.delvarine").attr("SmartCircuitCache"));
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  asyncio = kv::import("asyncio");
  os_module = kv::import("os");
  define_PerformanceMetrics(mod);
  define_CircuitBatchManagerV34(mod);
  define_example_v3_4_execution(mod);
  define_main(mod);
}
