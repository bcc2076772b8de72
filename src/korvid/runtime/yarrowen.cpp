// korvid.runtime.yarrowen: the async executor's client over the blocking IonQ
// hardware backend. Each batch is one job in a table on the loop thread; its
// execute_batch runs in a worker thread, and results become per-basis expectations.
//
// Bit order: counts read qubit 0 as the leftmost character, and a record's "data"
// amplitudes are indexed with qubit 0 as the most significant bit (the reverse of
// the engine's amplitude index, where qubit q is bit q).
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stateprep.h"
#include "kv/kv.h"

#include "korvid/common/circuit_calls.h"
#include "korvid/runtime/common/encoding.h"

// Load-time imports: korvid.runtime._client_base (mirrowen's BackendClient), korvid.core (UnifiedCircuit, GateType).

namespace {

namespace circuit_calls = korvid::core::circuit_calls;

// Default bases for a circuit that names none of its own; format_results gets them through
// default_bases.
constexpr const char* kBases[] = {"Z", "X", "Y"};
// The order is load-bearing: measured_batch appends the turned copies in this order and
// execute_in_thread slices the results back by position, with the length 2 written out in its
// loop. Another basis needs its own turn in measured_batch and a wider loop bound there.
constexpr const char* kRotatedBases[] = {"X", "Y"};  // measured on copies turned by a basis change

// These handles to Python objects are empty until the module's load function fills them, and
// adapter_job is filled by define_AdapterJob. Nothing here may be used from a static initialiser.
kv::Kept asyncio, uuid4;
kv::Kept numpy_isnan, numpy_isinf;
kv::Kept unified_circuit, adapter_job;
kv::Kept gate_ry, gate_rz, gate_h, gate_x, gate_y, gate_z, gate_cnot;
kv::Name s_status{"status"}, s_completed_at{"completed_at"}, s_angle{"angle"};
kv::Logger logger;

// Exactly an int: a bool, a float such as 2.0 or a subclass is refused.
void require_int(kv::Call& c, const char* name) { kv::exact(c[name], kv::Kind::Int, name); }

// Builds a fresh list on every call, so a caller that changes its bases does not change another
// result's.
py::list default_bases() {
  py::list bases;
  for (const char* b : kBases) bases.append(py::str(b));
  return bases;
}

// ---------------------------------------------------------------- AdapterJob

void define_AdapterJob(kv::Module& mod) {
  // The status starts as "submitted", or as "failed" when conversion breaks, and moves on through
  // "running", "completed", "failed" or "cancelled". The record keeps completed_at as None until
  // an end is recorded, which cleanup_old_jobs relies on.
  adapter_job = mod.record("AdapterJob")
                    .doc("Job state for adapter.\n\n"
                         "`results` holds the backend's records of the circuits as converted; `basis_results` maps "
                         "'X' and 'Y' to the records of the same circuits measured after a basis change.")
                    .field("job_id", "str")
                    .field("circuits", "list")
                    .field("status", "str")
                    .field("results", "Optional[list]", py::none())
                    .field("error", "Optional[str]", py::none())
                    .field("submitted_at", "float", py::float_(0.0))
                    .field("completed_at", "Optional[float]", py::none())
                    .field("basis_results", "Optional[dict]", py::none())
                    .build();
}

// ---------------------------------------------------------------- IonQBackendClientAdapter

constexpr const char* kInitialized = "IonQBackendClientAdapter initialized (target={}, max_workers={}, shots={})";

// Both integers are checked before any attribute is set, so a refused argument leaves no
// half-filled adapter. The object passed as crandevel must have a target attribute, since the log
// line reads it.
void adapter_init(kv::Call& c) {
  require_int(c, "max_workers");
  require_int(c, "shots");
  py::handle self = c.self();
  self.attr("crandevel") = c["crandevel"];
  self.attr("max_workers") = c["max_workers"];
  self.attr("shots") = c["shots"];
  self.attr("_jobs") = py::dict();
  self.attr("_tasks") = py::set();  // the loop holds tasks weakly: each stays here until done
  logger.info(kv::sformat(kInitialized, c["crandevel"].attr("target"), c["max_workers"], c["shots"]));
}

// The id joins the host time in whole milliseconds with eight hex digits of a random UUID. A time
// of 12.3456 gives 12345, because the conversion to int cuts the fraction; two jobs made in the
// same millisecond are told apart by the suffix.
py::object generate_job_id(kv::Call&) {
  py::int_ millis(py::float_(kv::host_time() * 1000));
  std::string suffix = kv::str(uuid4().attr("hex")).substr(0, 8);
  return kv::text("ionq_hw_" + kv::str(millis) + "_" + suffix);
}

constexpr const char* kConversionFailed = "Circuit conversion failed: {}";
constexpr const char* kSubmitted = "Job {} submitted ({} circuits)";

// Fields not passed here keep the record's defaults, so results, error, completed_at and
// basis_results start as None.
py::object new_job(py::handle job_id, py::handle circuits, const char* status) {
  return adapter_job(py::arg("job_id") = job_id, py::arg("circuits") = circuits, py::arg("status") = status,
                     py::arg("submitted_at") = py::float_(kv::host_time()));
}

// Conversion runs here on the loop thread; only execute_batch leaves it.
kv::Coro submit_batch(kv::Call c) {
  // The call object is a by-value parameter, so the coroutine frame holds its own copy of it after
  // the caller has returned.
  py::handle self = c.self();
  self.attr("cleanup_old_jobs")();  // ended jobs leave the table after the default age
  py::object job_id = self.attr("_generate_job_id")();
  py::list circuits = c["circuits"], converted;
  py::object jobs = self.attr("_jobs");
  // One circuit that cannot be converted fails the whole batch, and nothing is sent to the
  // backend. The caller still gets a job id: the failure shows in get_status and is raised by
  // get_results, not here.
  try {
    py::object convert = self.attr("_convert_to_ambrelith");
    for (py::handle circuit : kv::each(circuits)) converted.append(convert(circuit));
  } catch (py::error_already_set& e) {
    // Exceptions outside the ordinary kind are passed on and no job is recorded for them.
    if (!kv::is_ordinary_error(e)) throw;
    std::string error = kv::sformat(kConversionFailed, kv::text(kv::error_text(e)));
    logger.error(error);
    // The failed record keeps the caller's circuits, not the partly filled converted list. It gets
    // its completed_at at once, so that cleanup_old_jobs can later remove it.
    py::object job = new_job(job_id, circuits, "failed");
    job.attr("error") = kv::text(error);
    job.attr(s_completed_at) = py::float_(kv::host_time());
    jobs[job_id] = job;
    co_return job_id;
  }
  // The record goes into the table before the task is created, because execute_in_thread finds its
  // job by id and returns without running anything when the id is absent.
  jobs[job_id] = new_job(job_id, converted, "submitted");
  if (logger.debugging()) logger.debug(kv::sformat(kSubmitted, job_id, py::len(converted)));
  py::object task = asyncio.attr("create_task")(self.attr("_execute_in_thread")(job_id));
  py::object tasks = self.attr("_tasks");
  tasks.attr("add")(task);
  // The set removes the task itself when it ends, so _tasks holds unfinished work and does not
  // grow with the number of jobs.
  task.attr("add_done_callback")(tasks.attr("discard"));
  co_return job_id;
}

// Appends one gate of the given kind to qubits 0 to n-1 of the circuit, changing it in place;
// callers pass a copy. With n_qubits at 0 nothing is added.
void add_on_every_qubit(py::handle circuit, py::handle kind, py::handle parameters = {}) {
  circuit_calls::GateWriter writer(circuit);
  long long n = kv::as_i64(circuit.attr("n_qubits"));
  for (long long q = 0; q < n; ++q) {
    py::list target;
    target.append(py::int_(q));
    // Each gate gets its own copy of the parameters, so a later change to one gate's angle cannot
    // reach the others.
    if (parameters) writer.gate(kind, target, parameters.attr("copy")());
    else writer.gate(kind, target);
  }
}

// The circuits as converted, then copies read in X (H on every qubit), then in Y
// (RZ(-pi/2), which is S-dagger up to a phase, then H).
py::list measured_batch(const py::list& circuits) {
  // a new list, which py::list would not make: the record keeps its own
  py::list batch = kv::list_of(circuits);
  py::dict quarter_back;
  quarter_back[s_angle] = py::float_(-std::numbers::pi / 2);
  // The basis loop is the outer one, so the batch falls into blocks of equal length. For circuits
  // [a, b] it is [a, b, aX, bX, aY, bY], and execute_in_thread cuts the results along the same
  // blocks.
  for (const char* basis : kRotatedBases)
    for (py::handle circuit : kv::each(circuits)) {
      // The turn is applied to a copy because the circuit itself is also in the batch, to be read
      // in Z, and stays in the job record.
      py::object turned = circuit.attr("copy")();
      // RZ must come before H. The state (|0> + i|1>)/sqrt(2), whose Y expectation is +1, becomes
      // |+> and then |0>, which is read as '0'. After H, the RZ would only change phases and the
      // counts would be those of X again.
      if (std::string_view(basis) == "Y") add_on_every_qubit(turned, gate_rz, quarter_back);
      add_on_every_qubit(turned, gate_h);
      batch.append(turned);
    }
  return batch;
}

constexpr const char* kExecuting = "Job {} executing in thread pool";
constexpr const char* kCompleted = "Job {} completed successfully ({} results, {}s)";
constexpr const char* kFailed = "Job {} failed: {}";
constexpr const char* kShortBatch = "execute_batch returned {} results for {} circuits";

// Runs one job from its table entry to its end. Ordinary errors from building the batch, the
// backend call or the unpacking are written to the record and logged, not raised, since no one
// awaits this task for its result.
kv::Coro execute_in_thread(kv::Call c) {
  py::handle self = c.self();
  py::object job_id = c["job_id"];
  // An empty object means that the id is not in the table. Otherwise this reference keeps the
  // record alive over the await below, whatever happens to the table entry.
  py::object job = kv::get_or(self.attr("_jobs"), job_id);
  if (!job) co_return py::none();  // removed before its first step: nothing to run
  job.attr(s_status) = "running";
  if (logger.debugging()) logger.debug(kv::sformat(kExecuting, job_id));
  try {
    py::list circuits = job.attr("circuits");
    // Taken from the converted circuits before the copies are added; the slices below are cut in
    // steps of n.
    Py_ssize_t n = py::len(circuits);
    py::list batch = measured_batch(circuits);
    py::object backend = self.attr("crandevel");
    // The one suspension point: the loop serves other coroutines while the worker thread is busy,
    // and the lines after it run on the loop again. Shots and max_workers are read from the
    // adapter now, not at submission.
    py::object returned = co_await asyncio.attr("to_thread")(
        backend.attr("execute_batch"), py::arg("circuits") = batch, py::arg("shots") = self.attr("shots"),
        py::arg("max_workers") = self.attr("max_workers"), py::arg("use_parallel") = true);
    py::list all(returned);
    // Slicing a list that is too short raises no error, so a missing result would otherwise shift
    // or shorten the blocks and pair records with the wrong circuit or basis.
    if (py::len(all) != py::len(batch)) kv::runtime_error(kv::sformat(kShortBatch, py::len(all), py::len(batch)));
    py::dict by_basis;
    // With n = 2 and six results, X takes positions 2 to 3 and Y takes 4 to 5; positions 0 to 1
    // are the circuits as converted and are sliced below.
    for (Py_ssize_t b = 0; b < 2; ++b)
      by_basis[py::str(kRotatedBases[b])] = kv::slice(all, py::int_((b + 1) * n), py::int_((b + 2) * n));
    py::object results = kv::slice(all, py::int_(0), py::int_(n));
    // Both result fields are filled before the status says "completed", because that word is what
    // lets get_results read them. No await lies between, so other coroutines on the loop cannot
    // see a half-filled record.
    job.attr("results") = results;
    job.attr("basis_results") = by_basis;
    job.attr(s_status) = "completed";
    job.attr(s_completed_at) = py::float_(kv::host_time());
    // Measured from submission, so the time includes any wait before the task or its worker thread
    // started.
    py::object elapsed = py::object(job.attr(s_completed_at)) - py::object(job.attr("submitted_at"));
    logger.info(kv::sformat(kCompleted, job_id, n, kv::format(elapsed, ".1f")));
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;  // a cancelled task ends here and the record stays "running"
    py::str error = kv::text(kv::error_text(e));
    job.attr("error") = error;
    job.attr(s_status) = "failed";
    job.attr(s_completed_at) = py::float_(kv::host_time());
    // The exception object is passed as exc_info so that the log shows its traceback; the record
    // keeps the message text alone.
    logger.handle().attr("error")(kv::sformat(kFailed, job_id, error), py::arg("exc_info") = e.value());
  }
  co_return py::none();
}

// An unknown id, including one already removed by cleanup, answers "not_found" and does not raise.
kv::Coro get_status(kv::Call c) {
  py::object job = kv::get_or(c.self().attr("_jobs"), c["job_id"]);
  co_return job ? py::object(job.attr(s_status)) : py::object(py::str("not_found"));
}

constexpr const char* kNotFound = "Job {} not found";
constexpr const char* kNotCompleted = "Job {} not completed yet (status: {})";

bool has_status(py::handle job, const char* word) { return kv::equal(job.attr(s_status), py::str(word)); }

// Formatted afresh at every call: the record keeps only the backend's records.
kv::Coro get_results(kv::Call c) {
  py::handle self = c.self();
  py::object job_id = c["job_id"];
  py::object job = kv::get_or(self.attr("_jobs"), job_id);
  // An unknown id is a ValueError, while a job without usable results is a RuntimeError, so a
  // caller can tell the two apart.
  if (!job) kv::value_error(kv::sformat(kNotFound, job_id));
  if (has_status(job, "completed"))
    co_return self.attr("_format_results")(job.attr("results"), job.attr("circuits"),
                                           py::arg("basis_results") = job.attr("basis_results"));
  // The stored error text is raised anew here, on every call for a failed job.
  if (has_status(job, "failed")) kv::runtime_error(kv::sformat(kFailed, job_id, job.attr("error")));
  // Reached by submitted, running and cancelled jobs alike, with the status named in the message.
  // The call raises, which is why no return follows.
  kv::runtime_error(kv::sformat(kNotCompleted, job_id, job.attr(s_status)));
}

constexpr const char* kCancelled = "Job {} marked as cancelled";

// Only the record is marked: the task, its thread and the service's jobs go on.
kv::Coro cancel_job(kv::Call c) {
  py::object job = kv::get_or(c.self().attr("_jobs"), c["job_id"]);
  // An unknown id or a job that has already ended is left alone without an error, so a finished
  // job keeps its results and its completed_at.
  if (job && (has_status(job, "submitted") || has_status(job, "running"))) {
    job.attr(s_status) = "cancelled";
    job.attr(s_completed_at) = py::float_(kv::host_time());
    logger.info(kv::sformat(kCancelled, c["job_id"]));
  }
  co_return py::none();
}

// Submitted jobs appear in the total alone: with one job submitted, one running and one completed,
// total_jobs is 3 and active_jobs is 1.
py::object get_stats(kv::Call& c) {
  py::list jobs(c.self().attr("_jobs").attr("values")());
  auto count = [&](const char* word) {
    Py_ssize_t k = 0;
    for (py::handle job : kv::each(jobs)) k += has_status(job, word);
    return py::int_(k);
  };
  py::dict stats;
  stats["total_jobs"] = py::len(jobs);
  stats["active_jobs"] = count("running");
  stats["completed_jobs"] = count("completed");
  stats["failed_jobs"] = count("failed");
  stats["cancelled_jobs"] = count("cancelled");
  return stats;
}

constexpr const char* kCleaned = "Cleaned up {} old jobs";

// Looks at ended jobs only, so a submitted or running job stays however old it is. Ids are
// collected first and removed in a second loop, because a Python dict must not change size while
// it is iterated.
void cleanup_old_jobs(kv::Call& c) {
  require_int(c, "max_age_seconds");
  py::object jobs = c.self().attr("_jobs");
  py::object max_age = c["max_age_seconds"];
  py::object at = py::float_(kv::host_time());
  py::list old;
  for (py::handle item : jobs.attr("items")()) {
    std::vector<py::object> pair = kv::unpack(item, 2);
    py::handle job = pair[1];
    if (!has_status(job, "completed") && !has_status(job, "failed") && !has_status(job, "cancelled")) continue;
    py::object ended = job.attr(s_completed_at);
    // A missing or zero completed_at gives no age to compare, so the job is kept.
    if (ended.is_none() || !kv::is_true(ended)) continue;
    // The comparison is strict: with the default of 3600, a job that ended exactly 3600 seconds
    // ago stays for now.
    if (kv::compare(at - ended, max_age, Py_GT)) old.append(pair[0]);
  }
  for (py::handle job_id : kv::each(old)) jobs.attr("pop")(job_id);
  if (!old.empty() && logger.debugging()) logger.debug(kv::sformat(kCleaned, py::len(old)));
}

// ---------------------------------------------------------------- conversion

constexpr const char* kCannotConvert =
    "Cannot convert {} to UnifiedCircuit. Expected UnifiedCircuit or QuantumCircuit with n_qubits and gates "
    "attributes.";
constexpr const char* kConverting = "Converting circuit with {} qubits, {} gates";
constexpr const char* kParameterNames = "Circuit parameters: {!r}";
constexpr const char* kSkipEncoding = "Skipping encoding gate (data embedded via parameterized gates)";
constexpr const char* kEncodingFirst = "The encoding entry must come before any gate";
constexpr const char* kNoQubit = "Skipping {} gate - no qubit specified";
constexpr const char* kInvalidValue = "Invalid parameter value for {} gate: {}={}";
constexpr const char* kNoCnotQubits = "Skipping CNOT gate - control or target not specified";
constexpr const char* kUnknownType = "Unknown gate type: {}, skipping";
constexpr const char* kTypesSeen = "Gate types seen: {!r}";
constexpr const char* kConvertedCount = "Converted circuit has {} gates";
constexpr size_t kNamesShown = 10;

// An entry's keys, read for every gate.
kv::Name s_type{"type"}, s_qubit{"qubit"}, s_param{"param"}, s_control{"control"}, s_target{"target"}, s_data{"data"};

// Makes a new list for each gate, so gates do not share one targets list.
py::list one_qubit(py::handle q) {
  py::list targets;
  targets.append(q);
  return targets;
}

py::dict angle(py::handle value) {
  py::dict parameters;
  parameters[s_angle] = value;
  return parameters;
}

// plain numbers answered natively; anything else, subclasses too, by numpy
bool not_finite(py::handle value) {
  // The native paths avoid a numpy call per gate. An exact int cannot be NaN or infinite, and it
  // is answered without conversion because a large one, such as 10**400, does not fit a double.
  if (std::optional<double> x = kv::exact_f64(value)) return !std::isfinite(*x);
  if (PyLong_CheckExact(value.ptr())) return false;
  return kv::is_true(numpy_isnan(value)) || kv::is_true(numpy_isinf(value));
}

// The gates preparing the entry's amplitudes from |0...0> on its qubits.
void add_encoding(const circuit_calls::GateWriter& writer, py::handle entry, py::handle data, long long n) {
  // The preparation numbers its wires from 0 within the encoding, and e.qubits maps each wire to a
  // qubit of the circuit. If e.qubits were [2, 0], a gate on wire 1 would be written to qubit 0.
  korvid::runtime::Encoding e = korvid::runtime::read_encoding(entry, data, n);
  std::vector<engine::PrepGate> gates =
      engine::PrepareState(e.amplitudes.data(), static_cast<unsigned>(e.qubits.size()));
  for (const engine::PrepGate& g : gates) {
    py::int_ wire(e.qubits[g.wire]);
    // For a CNOT, g.wire is the control and g.target the target, and the control is written first.
    // Any kind other than CNOT and RY is written as an RZ below.
    if (g.kind == engine::PrepGate::kCNOT) {
      py::list targets;
      targets.append(wire);
      targets.append(py::int_(e.qubits[g.target]));
      writer.gate(gate_cnot, targets);
    } else {
      writer.gate(g.kind == engine::PrepGate::kRY ? gate_ry : gate_rz, one_qubit(wire), angle(py::float_(g.angle)));
    }
  }
}

// One row per gate name that acts on a single qubit. The kind is a pointer because this table is
// built before module load fills the handles it points to; rotation says whether the gate is
// written with an angle.
struct SingleQubitKind {
  std::string_view name;
  kv::Kept* kind;
  bool rotation;
};
const SingleQubitKind kSingleQubit[] = {{"RY", &gate_ry, true}, {"RZ", &gate_rz, true}, {"H", &gate_h, false},
                                        {"X", &gate_x, false},  {"Y", &gate_y, false},  {"Z", &gate_z, false}};

// The view borrows the text cached inside the Python string, so it is valid only while that string
// is alive. Anything but a string gives an empty view, which matches no gate name.
std::string_view text_of(py::handle value) {
  if (!py::isinstance<py::str>(value)) return {};
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!text) throw py::error_already_set();
  return {text, static_cast<size_t>(size)};
}

py::object convert_to_ambrelith(kv::Call& c) {
  py::object circuit = c["circuit"];
  // Returned as the same object, not a copy. This is one more reason why measured_batch copies a
  // circuit before it adds gates.
  if (py::isinstance(circuit, unified_circuit)) return circuit;
  // Any object with both attributes is accepted, whatever its class; one that lacks either is
  // refused with a TypeError naming its type.
  py::object n_qubits = kv::maybe_attr(circuit, "n_qubits"), gates = kv::maybe_attr(circuit, "gates");
  if (!n_qubits || !gates) kv::type_error(kv::sformat(kCannotConvert, kv::type_name(circuit)));
  py::object out = unified_circuit(py::arg("n_qubits") = n_qubits);
  // The levels are asked once, so the loop over the gates does not query the logger for every
  // entry.
  const bool info = logger.enabled(kv::Logger::kInfo), debug = logger.debugging();
  if (info) logger.info(kv::sformat(kConverting, n_qubits, py::len(gates)));
  // Circuits of up to four qubits get the extra diagnostics: the parameter names in the log and
  // the check for non-finite values.
  const bool small = kv::compare(n_qubits, py::int_(4), Py_LE);
  py::object parameters = kv::maybe_attr(circuit, "parameters");
  if (small && info && parameters && !parameters.is_none()) {
    py::list names;
    for (py::handle name : parameters) {
      if (names.size() == kNamesShown) break;
      names.append(name);
    }
    logger.info(kv::sformat(kParameterNames, names));
  }
  // Data is looked up only when parameters is a dict. In every other case it stays empty, and an
  // encoding entry is then treated as a template.
  py::object data = parameters && py::isinstance<py::dict>(parameters) ? kv::get_or(parameters, s_data) : py::object();
  circuit_calls::GateWriter writer(out);
  py::dict tally;
  py::str no_type("");
  py::int_ one(1);
  for (py::handle entry : gates) {
    py::object type = kv::get_or(entry, s_type);
    if (!type) type = no_type;
    // Counted before the type is acted on, so skipped entries appear too. Gates RY, RY, CNOT give
    // {'RY': 2, 'CNOT': 1}, and an entry without a type is counted under the empty string.
    py::object seen = kv::get_or(tally, type);
    tally[type] = seen ? seen + one : py::object(one);
    std::string_view kind = text_of(type);
    if (kind == "encoding") {
      if (!data) {  // a template: no sample to prepare
        if (debug) logger.debug(kSkipEncoding);
      } else {
        // The preparation assumes that its qubits start in |0...0>, so no gate may come before it.
        // The test looks at gates already written, so an earlier entry that was skipped does not
        // count.
        if (py::len(out.attr("gates")) != 0) kv::value_error(kEncodingFirst);
        add_encoding(writer, entry, data, kv::as_i64(n_qubits));
      }
      continue;
    }
    if (kind == "CNOT") {
      py::object control = kv::get_or(entry, s_control), target = kv::get_or(entry, s_target);
      // This tests whether the keys were found, not their values, so qubit 0 is not mistaken for a
      // missing one. The same holds for the single-qubit check below.
      if (!control || !target) {
        logger.warning(kNoCnotQubits);
        continue;
      }
      py::list targets;
      targets.append(control);
      targets.append(target);
      writer.gate(gate_cnot, targets);
      continue;
    }
    const SingleQubitKind* single = nullptr;
    for (const SingleQubitKind& k : kSingleQubit)
      if (py::isinstance<py::str>(type) && kind == k.name) single = &k;
    // An unknown type is skipped with a warning, and the rest of the circuit is still converted.
    if (!single) {
      logger.warning(kv::sformat(kUnknownType, type));
      continue;
    }
    py::object qubit = kv::get_or(entry, s_qubit);
    if (!qubit) {
      logger.warning(kv::sformat(kNoQubit, type));
      continue;
    }
    py::object param_name = kv::get_or(entry, s_param);
    // The angle stays 0.0 when the entry names no parameter or the name is not in the table. For
    // {"theta": 0.5}, param "theta" gives 0.5 and param "phi" gives 0.0.
    py::object value = py::float_(0.0);
    if (param_name && kv::is_true(param_name)) {
      py::object table = circuit.attr("parameters");  // no such field: the host's AttributeError
      if (kv::contains(table, param_name)) value = table[param_name];
    }
    // This only logs; the gate is written below whatever the value is.
    if (small && not_finite(value))
      logger.error(kv::sformat(kInvalidValue, type, param_name ? param_name : py::object(py::none()), value));
    // Only rotations carry the value; for H, X, Y and Z it is looked up but not written.
    if (single->rotation) writer.gate(*single->kind, one_qubit(qubit), angle(value));
    else writer.gate(*single->kind, one_qubit(qubit));
  }
  if (info) {
    logger.info(kv::sformat(kTypesSeen, tally));
    logger.info(kv::sformat(kConvertedCount, py::len(out.attr("gates"))));
  }
  return out;
}

// ---------------------------------------------------------------- results

py::object format_results(kv::Call& c) {
  py::handle self = c.self();
  // Results and circuits are paired by position. A result past the end of the circuits gets None
  // in place of a circuit, and so the default bases.
  py::list results = c["execution_results"], circuits = c["circuits"];
  py::object rotated = c["basis_results"];
  py::object extract = self.attr("_extract_expectations");
  py::list formatted;
  Py_ssize_t i = 0;
  for (py::handle r : kv::each(results)) {
    py::object circuit = i < static_cast<Py_ssize_t>(py::len(circuits)) ? py::object(circuits[i]) : py::object(py::none());
    py::object bases = kv::maybe_attr(circuit, "measurement_bases");
    if (!bases) bases = default_bases();
    py::object counts = r.attr("counts");
    // Every basis is first read from the circuit's own counts. Those that have records in
    // basis_results are then overwritten, so Z keeps this value when only X and Y were measured
    // apart.
    py::object expectations = extract(counts, r.attr("total_shots"), bases);
    // a basis measured on its own copies reads those copies' counts, by the same formula
    if (!rotated.is_none())
      for (py::handle basis : bases) {
        py::object records = kv::get_or(rotated, basis);
        if (!records) continue;
        // The record lists are in circuit order, like the main results, so the same index i finds
        // the turned copy of this circuit.
        py::object record = records[py::int_(i)];
        py::list only;
        only.append(basis);
        expectations[basis] = extract(record.attr("counts"), record.attr("total_shots"), only)[basis];
      }
    py::dict entry;
    entry["expectations"] = expectations;
    entry["counts"] = counts;
    entry["metadata"] = r.attr("metadata");
    formatted.append(entry);
    ++i;
  }
  return formatted;
}

constexpr const char* kNotBitstring = "counts keys must be bitstrings (str), got {}";

// P(character i is '0') - P(anything else), over total_shots, qubit i at position i
// from the left; n from the first bitstring. One walk over the counts serves every
// basis: the formula is the same, and the caller hands each basis its own counts.
// The walk reads the table through the C API: it is the hot path of every result.
py::object extract_expectations(kv::Call& c) {
  py::object counts = c["counts"];
  py::object total = kv::exact(c["total_shots"], kv::Kind::Int, "total_shots");
  py::list bases = c["measurement_bases"];
  py::dict out;
  // Without counts the number of qubits is unknown, so each basis gets an empty list, not zeros.
  // This comes before the zero-shots test, so no counts with zero shots is not an error.
  if (py::len(counts) == 0) {
    for (py::handle basis : kv::each(bases)) out[basis] = py::list();
    return out;
  }
  // The value -1 marks that no key has been read yet; the first key sets the width and the size of
  // the sums.
  Py_ssize_t n = -1;
  double shots = 0.0;
  std::vector<double> sums;  // per qubit: P('0'), P(other)
  // each key is held while its count converts: a count's own __float__ may change the table
  for (auto [key, value] : kv::items(counts)) {
    if (!py::isinstance<py::str>(key)) kv::type_error(kv::sformat(kNotBitstring, kv::type_name(key)));
    if (n < 0) {
      n = PyUnicode_GET_LENGTH(key.ptr());
      shots = kv::as_f64(total);
      if (shots == 0.0) kv::raise(PyExc_ZeroDivisionError, "division by zero");
      // Two slots per qubit, side by side: 2*i sums the weight of '0' and 2*i+1 that of any other
      // character.
      sums.assign(2 * static_cast<size_t>(n), 0.0);
    }
    // With counts {"00": 60, "01": 40} and 100 shots the weights are 0.6 and 0.4. Qubit 0 sums to
    // 1.0 for '0', and qubit 1 has 0.6 against 0.4, so the expectations are 1.0 and 0.2.
    const double weight = kv::as_f64(value) / shots;
    // Keys need not match the first in length: characters past n are ignored, and a shorter key
    // adds nothing to the qubits it lacks. Without the limit a long key would write past the end
    // of sums.
    const Py_ssize_t length = std::min(PyUnicode_GET_LENGTH(key.ptr()), n);
    if (std::optional<std::string_view> chars = kv::ascii_view(key)) {  // the bits read in place
      for (Py_ssize_t i = 0; i < length; ++i) sums[2 * i + ((*chars)[i] != '0')] += weight;
    } else {  // code point i of the UTF-8 form: a '0' is one byte, which no other code point holds
      Py_ssize_t i = -1;
      for (unsigned char b : kv::utf8(key)) {
        if ((b & 0xC0) == 0x80) continue;  // the rest of the code point before
        if (++i >= length) break;
        sums[2 * i + (b != '0')] += weight;
      }
    }
  }
  std::vector<double> values(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The divisor is total_shots, not the sum of the counts, so {"0": 50} over 100 shots gives
    // 0.5, while {"0": 120} gives 1.2 and is cut to 1.0.
    double e = sums[2 * i] - sums[2 * i + 1];
    // Written as a negated comparison because any comparison with NaN is false: NaN enters this
    // branch and becomes 1.0.
    if (!(e < 1.0)) e = 1.0;  // NaN too
    if (!(e > -1.0)) e = -1.0;
    values[i] = e;
  }
  for (py::handle basis : kv::each(bases)) {
    py::list per_qubit(n);
    // PyList_SET_ITEM takes over the reference, hence the release(). Every slot of the new list
    // must be filled before the list is handed on, since it starts out empty. Each basis gets a
    // list of its own, so changing one leaves the others intact.
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(per_qubit.ptr(), i, py::float_(values[i]).release().ptr());
    out[basis] = per_qubit;
  }
  return out;
}

void define_IonQBackendClientAdapter(kv::Module& mod, py::handle base) {
  // The underscored methods are registered as well because the C++ code calls them through self,
  // by name, which lets a subclass replace them. A name changed here must also change in those
  // calls.
  mod.class_("IonQBackendClientAdapter")
      .base(base)
      .doc("Adapter that runs the blocking IonQHardwareBackend in worker threads for the async executor.\n\n"
           "Each submit_batch(circuits) is one job: the circuits are converted to UnifiedCircuit on the loop "
           "thread, then one execute_batch call in a worker thread runs each of them as converted and twice more "
           "with a basis change on every qubit (X: H; Y: RZ(-pi/2) then H), so a batch of n circuits runs 3n on "
           "the service, with three times the shots and cost. Every result holds the expectations 'Z', 'X' and "
           "'Y' per qubit, each P(0) - P(1) of its own measured counts; 'counts' and 'metadata' are those of the "
           "circuit as converted.\n\n"
           "A record's 'encoding' entry prepares its parameters['data'] amplitudes exactly on the listed qubits "
           "(qubit 0 the most significant bit of the index, as counts read it), renormalised; a template without "
           "'data' skips it.")
      .def("__init__(self, crandevel, max_workers=10, shots=1024)", adapter_init)
      .def_async("submit_batch(self, circuits: list)", submit_batch, "Converts and records the batch as a job, "
                 "starts its execution and returns the job id.")
      .def_async("get_status(self, job_id: str)", get_status,
                 "'submitted', 'running', 'completed', 'failed', 'cancelled' or 'not_found'.")
      .def_async("get_results(self, job_id: str)", get_results, "One result dictionary per circuit of a completed job.")
      .def_async("cancel_job(self, job_id: str)", cancel_job,
                 "Marks a submitted or running job cancelled; its batch still runs to its end.")
      .def("get_stats(self)", get_stats)
      .def("cleanup_old_jobs(self, max_age_seconds=3600)", cleanup_old_jobs,
           "Removes ended jobs whose completed_at is more than max_age_seconds ago.")
      .def_async("_execute_in_thread(self, job_id: str)", execute_in_thread)
      .def("_generate_job_id(self)", generate_job_id)
      .def("_convert_to_ambrelith(self, circuit)", convert_to_ambrelith,
           "A UnifiedCircuit as is, or one built from a record's n_qubits, gates and parameters.")
      .def("_format_results(self, execution_results: list, circuits: list, basis_results: dict | None = None)",
           format_results,
           "Executor result dictionaries; a basis in basis_results reads its expectations from those records.")
      .def("_extract_expectations(self, counts: dict, total_shots, measurement_bases: list)", extract_expectations,
           "Per basis, P(0) - P(1) of every qubit over total_shots, clipped to [-1, 1].")
      .build();
}

}  // namespace

// Imports and attribute lookups happen once, at load, so a missing module or gate type stops the
// import and not a later job. The base class must be fetched before the adapter class is defined
// on it.
KV_MODULE(mod) {
  mod.doc("The IonQ hardware backend as a backend client of the async executor: a job table on the event loop, "
          "blocking batches in worker threads, circuit records converted to UnifiedCircuit and counts turned into "
          "measured Z, X and Y expectations.");
  logger = mod.logger();
  asyncio = kv::import("asyncio");
  uuid4 = kv::import("uuid").attr("uuid4");
  py::handle numpy = kv::numpy();
  numpy_isnan = numpy.attr("isnan");
  numpy_isinf = numpy.attr("isinf");
  py::object base = kv::import("korvid.runtime._client_base").attr("BackendClient");
  py::object core = kv::import("korvid.core");
  unified_circuit = core.attr("UnifiedCircuit");
  py::object kinds = core.attr("GateType");
  gate_ry = kinds.attr("RY");
  gate_rz = kinds.attr("RZ");
  gate_h = kinds.attr("H");
  gate_x = kinds.attr("X");
  gate_y = kinds.attr("Y");
  gate_z = kinds.attr("Z");
  gate_cnot = kinds.attr("CNOT");
  define_AdapterJob(mod);
  define_IonQBackendClientAdapter(mod, base);
}
