// korvid.backends.hesperon: backend-interface circuits on the IonQ job service
// through Cirq and cirq-ionq.
//
// Cirq and cirq-ionq are imported only when an operation needs them, so the
// module loads and its objects can be queried without either. The SDK's
// calls are blocking: the coroutines here hold the event loop while a job
// runs, as the SDK itself gives no way to wait without blocking.
#include <numbers>
#include <string>

#include "kv/kv.h"

#include "engine/gates.h"
#include "engine/refusals.h"
#include "shared/ionq_rules.h"
#include "korvid/backends/common/angles.h"
#include "korvid/common/backend_interface.h"
#include "korvid/backends/common/cirq.h"
#include "korvid/common/gate_refusals.h"
#include "korvid/backends/common/ionq.h"
#include "korvid/backends/common/results.h"

// Load-time imports: korvid.backends.brisgane (BackendCapabilities, BackendType,
// ExecutionResult, GateType, QuantumBackend, QuantumCircuit, QuantumGate).

namespace {

namespace backends = korvid::backends;
namespace ionq = shared::ionq;

kv::Logger logger;
// Looked up once at load; convert_result uses it to tell rows that are already an array from rows
// it must convert.
kv::Kept ndarray;  // numpy.ndarray
backends::Interface brisgane;

constexpr const char* kNotInstalled = "cirq-ionq not installed. Install with: pip install cirq-ionq";
constexpr const char* kInitFailed = "Failed to initialize Cirq-IonQ backend: {}";
constexpr const char* kNoResults = "No results returned from IonQ job";
// Names the measurement that measured_cirq appends, and is the key under which find_measurement
// and counts_shortcut look for the outcomes. The two sides must agree or finished jobs can't be
// read.
constexpr const char* kMeasureKey = "result";

// Gate kinds are Python enum members that exist only after loading, so the constant tables below
// hold their names and each is resolved here at the time of use.
py::object kind(const char* member) { return brisgane.gate_type.attr(member); }

// Lets the code read a name that may be a plain value or a method, such as a job's `status` or
// `job_id`. A method must be callable without arguments.
py::object call_or_value(py::handle owner, const char* name) {
  py::object v = owner.attr(name);
  return py::isinstance<py::function>(v) ? v() : v;  // any callable
}

// A list of results gives its first; anything else is the result itself.
py::object first_result(py::handle results) {
  // Each job here carries one circuit, so the first entry is the whole answer. Only a real list is
  // unwrapped, and an empty one is an error rather than a result without counts.
  if (!py::isinstance<py::list>(results)) return py::reinterpret_borrow<py::object>(results);
  py::list list = py::reinterpret_borrow<py::list>(results);
  if (list.empty()) kv::value_error(kNoResults);
  return list[0];
}

// cirq-ionq serializes neither CZ nor CCX: each goes to the service as its standard form
// of H, CNOT, T and T^dagger. Any other operation is sent as it is.
py::object serializable(py::handle cirq, py::handle circuit) {
  // Walks the operations in order and copies them to a new list, putting the steps of the standard
  // form in place of each CZ or CCX. A circuit of H and then CZ thus becomes the same H operation
  // followed by the steps of kCZStandard.
  py::object cz = cirq.attr("CZ"), ccx = cirq.attr("CCX");
  py::list ops;
  bool rewritten = false;
  for (py::handle op : kv::each(kv::list_of(circuit.attr("all_operations")()))) {
    // An operation without a gate matches neither comparison, leaves the form empty and is copied
    // as it is.
    py::object gate = kv::maybe_attr(op, "gate");
    ionq::Decomposition form;
    if (gate && kv::equal(gate, cz)) form = ionq::kCZStandard;
    else if (gate && kv::equal(gate, ccx)) form = ionq::kCCXStandard;
    if (form.empty()) {
      ops.append(op);
      continue;
    }
    rewritten = true;
    py::tuple wires = op.attr("qubits");
    for (const ionq::StandardStep& step : form) {
      // step.a and step.b count within this operation's own qubits, not the circuit's: for a CCX
      // on qubits 4, 2 and 7, index 2 means qubit 7.
      py::object a = wires[step.a];
      switch (step.kind) {
        case ionq::Standard::H: ops.append(cirq.attr("H")(a)); break;
        case ionq::Standard::T: ops.append(cirq.attr("T")(a)); break;
        // T^dagger is written as T to the power -1.
        case ionq::Standard::Tdg: ops.append(kv::power(cirq.attr("T"), py::int_(-1))(a)); break;
        case ionq::Standard::CNOT: ops.append(cirq.attr("CNOT")(a, wires[step.b])); break;
      }
    }
  }
  // With nothing to replace, the given circuit goes back untouched, moments included. Otherwise
  // Cirq packs the operations into new moments, keeping their order on each qubit.
  if (!rewritten) return py::reinterpret_borrow<py::object>(circuit);
  return cirq.attr("Circuit")(ops);
}

// The circuit as Cirq (through the object, so a subclass's conversion is used),
// in a form cirq-ionq can serialize, ending with the measurement of all qubits in
// index order, as every submission does.
py::object measured_cirq(py::handle self, py::handle circuit) {
  // Checked before conversion, because an infinite or NaN angle has no principal value to be
  // reduced to.
  backends::refuse_non_finite_angles(circuit);
  py::object cirq = kv::import("cirq");
  py::object cirq_circuit = serializable(cirq, self.attr("_convert_to_cirq")(circuit));
  // Measures the full range of n_qubits, including qubits that no gate touches, so an outcome has
  // one bit per circuit qubit. The measurement is added to cirq_circuit in place.
  backends::append_measurement(cirq, cirq_circuit, cirq.attr("LineQubit").attr("range")(circuit.attr("n_qubits")),
                               kMeasureKey);
  return cirq_circuit;
}

// ---------------------------------------------------------------- construction and initialisation

void init(kv::Call& c) {
  // Only stores the settings: nothing is imported or contacted, and the key and target are not
  // checked here. The service stays None until initialize has run.
  py::object self = c.self();
  self.attr("api_key") = c["api_key"];
  self.attr("target") = c["target"];
  self.attr("noise_model") = c["noise_model"];
  self.attr("_service") = py::none();
  self.attr("_initialized") = py::bool_(false);
}

constexpr const char* kInitialized = "Initialized Cirq-IonQ backend: {}";

// Awaits nothing, so concurrent callers get one client between them.
kv::Coro initialize(kv::Call c) {
  py::object self = c.self();
  // A second call returns at once and keeps the existing client, so callers may await this before
  // each operation.
  if (kv::is_true(self.attr("_initialized"))) co_return py::none();
  try {
    // Imported only to fail early when Cirq is absent; the conversion methods import it again for
    // themselves.
    kv::import("cirq");
    py::object ionq = kv::import("cirq_ionq");
    py::object service =
        ionq.attr("Service")(py::arg("api_key") = py::object(self.attr("api_key")),
                             py::arg("max_retry_seconds") = backends::retry_limit(py::float_(backends::kUntimedRetrySeconds)));
    // The flag follows the client, so it is true only when the service object exists. If the
    // constructor throws, both keep their old values and the next call tries again.
    self.attr("_service") = service;
    self.attr("_initialized") = py::bool_(true);
    logger.info(kv::sformat(kInitialized, py::str(self.attr("target"))));
  } catch (py::error_already_set& e) {
    // If the report returns without raising an error of its own, the original one goes on to the
    // caller.
    backends::report_initialization_error(e, kNotInstalled, kInitFailed);
    throw;
  }
  co_return py::none();
}

// ---------------------------------------------------------------- conversion

py::object convert_to_cirq(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = c["circuit"];
  py::object cirq = kv::import("cirq");
  py::object qubits = py::list(cirq.attr("LineQubit").attr("range")(circuit.attr("n_qubits")));
  py::object out = cirq.attr("Circuit")();
  // Taken from the object, so a subclass that replaces `_gate_to_cirq` also changes this
  // conversion.
  py::object gate_to_cirq = self.attr("_gate_to_cirq");
  py::object measure = kind("MEASURE");
  Py_ssize_t index = -1;
  for (py::handle gate : kv::each(circuit.attr("gates"))) {
    // Counted before anything else in the loop, so measurements count too and a refusal gives the
    // gate's true position in the circuit.
    ++index;
    // None can mean a measurement or a kind without a Cirq operation. The first is skipped, as
    // measured_cirq adds the final measurement; the second is refused below.
    py::object op = gate_to_cirq(gate, qubits);
    if (!op.is_none()) {
      kv::append(out, op);
      continue;
    }
    // every qubit is measured at the end; any other gate left out would run another circuit
    py::object type = gate.attr("gate_type");
    if (!kv::equal(type, measure)) backends::refuse_gate(index, type, self);
  }
  return out;
}

// The circuit's qubit at `index`. A negative index would be wrapped by the
// list onto the last qubits, silently acting on the wrong one.
py::object qubit_at(py::handle qubits, py::handle index) {
  // With 3 qubits, index -1 would pick qubit 2. An index that is too large needs no check, as the
  // list raises its own IndexError.
  if (kv::compare(index, py::int_(0), Py_LT))
    kv::index_error(kv::sformat(engine::kQubitOutOfRange, py::len(qubits), index));
  return qubits[index];
}

// Interface member name, then the name of the Cirq gate, which is applied to the qubits without
// any parameter.
constexpr const char* kFixedGates[][2] = {{"HADAMARD", "H"}, {"PAULI_X", "X"}, {"PAULI_Y", "Y"}, {"PAULI_Z", "Z"},
                                          {"S", "S"},        {"T", "T"}};
// The Cirq name here is a function that makes a gate from an angle, and `kind` selects the period
// by which principal_angle reduces that angle first.
struct Rotation {
  const char* member;
  const char* cirq_name;
  engine::GateKind kind;
};
constexpr Rotation kRotations[] = {
    {"RX", "rx", engine::GateKind::kRX}, {"RY", "ry", engine::GateKind::kRY}, {"RZ", "rz", engine::GateKind::kRZ}};
constexpr const char* kTwoQubitGates[][2] = {{"CNOT", "CNOT"}, {"CZ", "CZ"}, {"SWAP", "SWAP"}};

// Used only in principal_angle, for numbers that are neither float nor int in Python's sense, such
// as numpy's float32.
kv::LazyModule numbers_module("numbers");

// A gate's angle as UnifiedCircuit.to_cirq hands it on: a number beyond one period of `kind` about
// 0 moved into it, as Cirq's own arithmetic on it (in half turns) would lose its digits; anything
// else (a sympy symbol) as it is, for Cirq to take or refuse.
py::object principal_angle(py::handle gate, engine::GateKind kind) {
  // A phase of 7.0, with period 2 pi, comes back as about 0.7168, while 0.5 is already in range
  // and is returned as the very object given, so an int stays an int. Gates of the other kinds
  // need no "angle" entry, since this runs only for rotations and PHASE.
  py::object value = py::object(gate.attr("parameters"))["angle"];
  if (!py::isinstance<py::float_>(value) && !py::isinstance<py::int_>(value) &&
      !py::isinstance(value, numbers_module.attr("Real")))
    return value;
  const double angle = kv::as_f64(kv::float_of(value));
  const double principal = engine::PrincipalAngle(kind, angle);
  return principal == angle ? value : py::float_(principal);
}

py::object gate_to_cirq(kv::Call& c) {
  // Compares the kind with each table in turn. CZ and TOFFOLI become plain Cirq gates here and are
  // broken up later by serializable. A PHASE of pi / 2 gets exponent 0.5, which is Cirq's S.
  py::object gate = c["gate"];
  py::object qubits = c["qubits"];
  py::object cirq = kv::import("cirq");
  py::list on;
  // Qubits are resolved before the kind is looked at, so a bad index is an error even on a
  // measurement or an unsupported gate.
  for (py::handle index : gate.attr("qubits")) on.append(qubit_at(qubits, index));
  py::object type = gate.attr("gate_type");
  auto apply = [&](py::object cirq_gate) { return cirq_gate(*on); };
  // Returned without a warning, since a measurement is expected here; an unsupported kind falls
  // through to the warning at the end.
  if (kv::equal(type, kind("MEASURE"))) return py::none();
  for (auto& [member, name] : kFixedGates)
    if (kv::equal(type, kind(member))) return apply(cirq.attr(name));
  for (const Rotation& r : kRotations)
    if (kv::equal(type, kind(r.member))) return apply(cirq.attr(r.cirq_name)(principal_angle(gate, r.kind)));
  for (auto& [member, name] : kTwoQubitGates)
    if (kv::equal(type, kind(member))) return apply(cirq.attr(name));
  // diag(1, e^{i angle}): Cirq's Z to the power angle / pi, without a global shift; its period,
  // 2 pi, is that of a native phase
  if (kv::equal(type, kind("PHASE")))
    return apply(cirq.attr("ZPowGate")(py::arg("exponent") = principal_angle(gate, engine::GateKind::kGPI) /
                                                              py::float_(std::numbers::pi)));
  if (kv::equal(type, kind("TOFFOLI"))) return apply(cirq.attr("CCX"));
  // Only warns, so a direct caller gets None; within convert_to_cirq that None leads to a refusal
  // of the circuit.
  logger.warning(kv::sformat(engine::kUnsupportedGate, py::str(type)));
  return py::none();
}

// ---------------------------------------------------------------- execution and results

py::object metadata_of(py::handle self) {
  py::dict m;
  m["backend"] = py::str("cirq_ionq");
  m["target"] = self.attr("target");
  m["noise_model"] = self.attr("noise_model");
  return m;
}

// A `name` from the caller wins. Otherwise the prefix is used alone, or with the running asyncio
// task's name added: "quantum_ml_" in Task-3 gives "quantum_ml_Task-3". With from_task set, the
// code must be running inside a task.
py::object job_name(const py::dict& kwargs, const char* fallback_prefix, bool from_task) {
  if (kwargs.contains("name")) return kwargs["name"];
  if (!from_task) return kv::text(fallback_prefix);
  py::object task = kv::import("asyncio").attr("current_task")();
  return py::str(std::string(fallback_prefix) + kv::str(task.attr("get_name")()));
}

// Both the waiting and the non-waiting path create their job here. The service must exist, so the
// callers await initialize before they get this far.
py::object submit(py::handle self, py::handle cirq_circuit, py::handle shots, py::handle name) {
  return self.attr("_service").attr("create_job")(py::arg("circuit") = cirq_circuit, py::arg("repetitions") = shots,
                                                  py::arg("target") = self.attr("target"), py::arg("name") = name);
}

constexpr const char* kExecutionFailed = "Circuit execution failed: {}";

kv::Coro execute_circuit(kv::Call c) {
  py::object self = c.self();
  // Connects on first use, and again after close, which clears the flag.
  if (!kv::is_true(self.attr("_initialized"))) co_await self.attr("initialize")();
  py::object circuit = c["circuit"];
  // Done outside the try, so a refused circuit reaches the caller without being logged as a failed
  // execution.
  py::object cirq_circuit = measured_cirq(self, circuit);
  try {
    py::object job = submit(self, cirq_circuit, c["shots"], job_name(c.kwargs(), "quantum_db_query", false));
    py::object result = first_result(job.attr("results")());
    // The circuit goes along because its qubit count sets the bitstring width when the result
    // doesn't give its own.
    co_return self.attr("_convert_result")(result, c["shots"], circuit);
  } catch (py::error_already_set& e) {
    if (kv::is_ordinary_error(e)) logger.error(kv::sformat(kExecutionFailed, kv::text(kv::error_text(e))));
    throw;
  }
}

// The measurement rows under "result", or an empty object when the result
// holds none; `shortcut` says when the result offers its probabilities
// (cirq-ionq's simulator result) or its counts (its QPU result) instead.
enum class Shortcut { None, Probabilities, Counts };

bool has_method(py::handle owner, const char* name) {
  return py::hasattr(owner, name) && py::isinstance<py::function>(owner.attr(name));
}

// Tries the result's shapes in a fixed order, and the first attribute found decides:
// `measurement_dict`, `measurements`, `data`, then a plain dict. A result with `measurement_dict`
// is never searched for the later ones.
py::object find_measurement(py::handle result, Shortcut& shortcut) {
  // Turns a stored None into an empty object, so the caller has one test for "nothing found".
  auto present = [](py::object entry) { return entry && !entry.is_none() ? entry : py::object(); };
  shortcut = Shortcut::None;
  py::str key(kMeasureKey);
  if (py::hasattr(result, "measurement_dict")) {
    py::object value = result.attr("measurement_dict");
    // Only a ready dict with the key gives rows. Where `measurement_dict` is a method, the value
    // is not a dict and the search moves on to the shortcuts, with probabilities preferred if both
    // are offered.
    if (py::isinstance<py::dict>(value) && kv::contains(value, key)) return value[key];
    if (has_method(result, "probabilities")) shortcut = Shortcut::Probabilities;
    else if (has_method(result, "counts")) shortcut = Shortcut::Counts;
    return {};
  }
  if (py::hasattr(result, "measurements")) {
    py::object value = result.attr("measurements");
    // Something other than a dict is taken to be the rows themselves, with no key to look up.
    if (!py::isinstance<py::dict>(value)) return value;
    return present(kv::get_or(value, key));
  }
  if (py::hasattr(result, "data")) return present(kv::get_or(result.attr("data"), key));
  if (py::isinstance<py::dict>(result)) return present(kv::get_or(result, key));
  return {};
}

// cirq-ionq's simulator results key outcomes by integer, qubit 0 the most
// significant bit; they become bitstrings of the result's width, so every
// result is keyed alike. Text keys are kept as given.
int outcome_width(py::handle result, py::handle original_circuit) {
  // The result's own width comes before the circuit's. -1 means that neither is known, and each
  // caller decides what to do with integer keys then.
  if (py::hasattr(result, "num_qubits")) return static_cast<int>(kv::as_i64(kv::to_int(call_or_value(result, "num_qubits"), "num_qubits")));
  if (!original_circuit.is_none()) return static_cast<int>(kv::as_i64(kv::to_int(original_circuit.attr("n_qubits"), "n_qubits")));
  return -1;
}

constexpr const char* kNotPairs = "probabilities() items must be key-value pairs";

py::object probability_shortcut(py::handle self, py::handle result, py::handle total_shots, py::handle original_circuit) {
  py::object probs = result.attr("probabilities")();
  py::dict counts, rekeyed;
  bool integer_keys = false;
  // The width is looked up at the first integer key and then reused, so a result with text keys
  // never needs one.
  int width = -2;  // not needed yet
  for (py::handle item : probs.attr("items")()) {
    py::tuple pair(py::reinterpret_borrow<py::object>(item));
    if (pair.size() != 2) kv::value_error(kNotPairs);
    py::object key = pair[0], value = pair[1];
    // In Python a bool is also an int, so it is excluded explicitly and kept as given.
    if (py::isinstance<py::int_>(key) && !py::isinstance<py::bool_>(key)) {
      if (width == -2) width = outcome_width(result, original_circuit);
      // With width 3, key 2 becomes "010", its first character being qubit 0. If the width is
      // unknown the integer stays the key, as padding would be a guess.
      if (width >= 0) {
        integer_keys = true;
        key = kv::text(kv::format(key, "0" + std::to_string(width) + "b"));
      }
    }
    // Conversion to int drops the fraction: 0.333 of 100 shots gives 33. The undivided
    // probabilities are handed over next to the counts.
    counts[key] = py::int_(value * total_shots);
    rekeyed[key] = value;
  }
  // The rekeyed copy is used only if a key was rewritten; otherwise the SDK's own mapping is
  // passed on.
  return brisgane.result(py::arg("counts") = counts, py::arg("probabilities") = integer_keys ? rekeyed : probs,
                       py::arg("total_shots") = total_shots, py::arg("metadata") = metadata_of(self));
}

// cirq-ionq's QPU result: counts keyed by integer (qubit 0 the most significant
// bit) over the qubits measured under "result", or over all when it has no such key.
py::object counts_shortcut(py::handle self, py::handle result, py::handle total_shots, py::handle original_circuit) {
  // With {"result": [0, 1, 2]} the width is 3 and outcome 5 becomes "101", outcome 1 "001". The
  // width comes from the same entry that the counts are asked for, so the two always match.
  py::object measured = call_or_value(result, "measurement_dict");
  py::str key(kMeasureKey);
  bool keyed = py::isinstance<py::dict>(measured) && kv::contains(measured, key);
  py::object counts = keyed ? result.attr("counts")(key) : result.attr("counts")();
  int width = keyed ? static_cast<int>(py::len(measured[key])) : outcome_width(result, original_circuit);
  // An unknown width of -1 is raised to 0, which gives binary digits without padding, unlike
  // probability_shortcut, where such keys stay integers.
  std::string spec = "0" + std::to_string(std::max(width, 0)) + "b";
  py::dict out;
  for (auto [outcome, count] : kv::items(py::dict(counts))) {
    bool integer = py::isinstance<py::int_>(outcome) && !py::isinstance<py::bool_>(outcome);
    // Keys that are not integers are turned into text as they stand.
    out[integer ? kv::text(kv::format(outcome, spec)) : py::str(outcome)] = py::int_(py::reinterpret_borrow<py::object>(count));
  }
  return backends::execution_result(brisgane.result, out, total_shots, metadata_of(self));
}

constexpr const char* kUnexpectedFormat = "Unexpected result format: {}";

constexpr const char* kNoProbabilities = "Could not call probabilities() method: {}";
constexpr const char* kNoCounts = "Could not call counts() method: {}";

py::object convert_result(kv::Call& c) {
  // Prefers measurement rows; a shortcut is set only when none were found. If the shortcut fails
  // with an ordinary error, that is logged as a warning and the empty measurement then ends in the
  // error for an unexpected format.
  py::object self = c.self();
  py::object result = c["cirq_result"];
  py::object total_shots = c["total_shots"];
  Shortcut shortcut = Shortcut::None;
  py::object measurement = find_measurement(result, shortcut);
  if (shortcut == Shortcut::Probabilities) {
    try {
      return probability_shortcut(self, result, total_shots, c["original_circuit"]);
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      logger.warning(kv::sformat(kNoProbabilities, kv::text(kv::error_text(e))));
    }
  } else if (shortcut == Shortcut::Counts) {
    try {
      return counts_shortcut(self, result, total_shots, c["original_circuit"]);
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      logger.warning(kv::sformat(kNoCounts, kv::text(kv::error_text(e))));
    }
  }
  // Unreadable data is an error: a made-up distribution would pass for a real run.
  if (!measurement) kv::value_error(kv::sformat(kUnexpectedFormat, kv::text(kv::type_name(result))));
  // Arrays are used directly; nested lists and the like are converted first, so that
  // count_bitstrings gets an array in either case.
  py::object rows = py::isinstance(measurement, ndarray) ? measurement : kv::numpy().attr("array")(measurement);
  return backends::execution_result(brisgane.result, backends::count_bitstrings(rows), total_shots, metadata_of(self));
}

// ---------------------------------------------------------------- capabilities, information, cost, lifecycle

py::object get_capabilities(kv::Call& c) {
  // The kinds listed match those gate_to_cirq handles, with MEASURE added; a gate added there
  // belongs in this list too.
  return backends::ionq_capabilities(brisgane.capabilities, brisgane.backend_type, brisgane.gate_type, c.self(),
                                     backends::gate_kinds(brisgane.gate_type, {"HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "RX",
                                                                      "RY", "RZ", "PHASE", "CNOT", "CZ", "SWAP", "S",
                                                                      "T", "TOFFOLI", "MEASURE"}));
}

py::object get_backend_type(kv::Call& c) { return backends::ionq_backend_type(brisgane.backend_type, c.self()); }

constexpr const char* kNoVersion = "Could not determine Cirq version: {}";

py::object get_version(kv::Call&) { return backends::sdk_version("cirq", kNoVersion, logger); }

py::object get_backend_info(kv::Call& c) { return backends::ionq_backend_info(c.self(), "cirq"); }

kv::Coro close(kv::Call c) {
  py::object self = c.self();
  // Not final: with the flag cleared, the next operation that needs the service calls initialize
  // and makes a new client.
  self.attr("_service") = py::none();
  self.attr("_initialized") = py::bool_(false);
  logger.info("Closed Cirq-IonQ backend");
  co_return py::none();
}

py::object estimate_cost(kv::Call& c) {
  // The MEASURE kind is passed along so that measurements can be told from the gates that are
  // charged for.
  return backends::ionq_cost(c.self(), c["circuit"], c.i64("shots"), kind("MEASURE"));
}

// ---------------------------------------------------------------- job interface

constexpr const char* kSubmitted = "Submitted job: {}";
constexpr const char* kSubmissionFailed = "Job submission failed: {}";

// Takes the same path as execute_circuit up to the job, then returns its identifier, which
// check_job_status and get_job_result accept later.
kv::Coro submit_job_async(kv::Call c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("_initialized"))) co_await self.attr("initialize")();
  py::object circuit = c["circuit"];
  py::object cirq_circuit = measured_cirq(self, circuit);
  try {
    // Inside the try, so a failure to find the task's name is logged as a failed submission too.
    py::object name = job_name(c.kwargs(), "quantum_ml_", true);
    py::object job = submit(self, cirq_circuit, c["shots"], name);
    py::object job_id = call_or_value(job, "job_id");
    logger.debug(kv::sformat(kSubmitted, py::str(job_id)));
    co_return job_id;
  } catch (py::error_already_set& e) {
    if (kv::is_ordinary_error(e)) logger.error(kv::sformat(kSubmissionFailed, kv::text(kv::error_text(e))));
    throw;
  }
}

// The service's state reduced to one of four words; the first matching row decides.
constexpr const char* kStatusWords[][2] = {{"complete", "completed"}, {"success", "completed"}, {"fail", "failed"},
                                           {"error", "failed"},       {"cancel", "failed"},     {"running", "running"}};

constexpr const char* kStatusError = "Error checking job status: {}";

kv::Coro check_job_status(kv::Call c) {
  py::object self = c.self();
  // Outside the try: a failure to connect is raised to the caller, whereas a failed lookup further
  // down is turned into a status word.
  if (!kv::is_true(self.attr("_initialized"))) co_await self.attr("initialize")();
  try {
    py::object job = self.attr("_service").attr("get_job")(c["job_id"]);
    // Lowercased, then searched for each word in table order, so "Canceled" matches "cancel" and
    // gives "failed". A state that matches no row, such as "queued", is reported as "submitted".
    std::string status = kv::str(py::str(call_or_value(job, "status")).attr("lower")());
    for (auto& [needle, word] : kStatusWords)
      if (backends::has_text(status, needle)) co_return py::str(word);
    co_return py::str("submitted");
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    logger.error(kv::sformat(kStatusError, kv::text(kv::error_text(e))));
  }
  // Reached only after an ordinary error in the lookup, which is answered with the same word as a
  // failed job; the log holds the difference.
  co_return py::str("failed");
}

constexpr const char* kResultError = "Error fetching job result: {}";

kv::Coro get_job_result(kv::Call c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("_initialized"))) co_await self.attr("initialize")();
  try {
    py::object job = self.attr("_service").attr("get_job")(c["job_id"]);
    // The SDK's call waits for the job to finish, so asking for an unfinished job holds the event
    // loop until it does.
    py::object result = first_result(job.attr("results")());
    // A job that doesn't offer its repetitions is taken to have run 1000 shots, the default of
    // submit_job_async.
    py::object total = py::hasattr(job, "repetitions") ? py::object(job.attr("repetitions")()) : py::object(py::int_(1000));
    // original_circuit may be None. Integer outcomes can then be padded only if the result knows
    // its own number of qubits.
    co_return self.attr("_convert_result")(result, total, c["original_circuit"]);
  } catch (py::error_already_set& e) {
    if (kv::is_ordinary_error(e)) logger.error(kv::sformat(kResultError, kv::text(kv::error_text(e))));
    throw;
  }
}

constexpr const char* kSyncNeedsInterfaceCircuit = "Sync execution with native circuit not fully supported";

py::object execute_circuit_sync(kv::Call& c) {
  py::object self = c.self();
  // run_until_complete refuses a loop that is already running, so this method is for code outside
  // the event loop.
  py::object loop = kv::import("asyncio").attr("get_event_loop")();
  py::object circuit = c["circuit"];
  // Tested before the coroutine is made, so a refusal leaves nothing unawaited.
  if (!py::isinstance(circuit, brisgane.circuit)) {
    logger.warning("Sync execution with native circuit - may not work correctly");
    kv::not_implemented(kSyncNeedsInterfaceCircuit);
  }
  py::object coro = self.attr("execute_circuit")(circuit, c["shots"]);
  try {
    return loop.attr("run_until_complete")(coro);
  } catch (py::error_already_set&) {
    // a loop that refused to start leaves the coroutine unawaited; the run's own error is the one reported
    try {
      // Closing a coroutine that has already finished does nothing, so this is harmless after an
      // error from the run itself. An error from close is dropped so that it can't hide the first
      // one.
      coro.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// The methods here call `_convert_to_cirq`, `_gate_to_cirq`, `_convert_result` and `initialize` by
// name through the object. Renaming one in this table without its callers breaks them at run time,
// not at build time.
void define_CirqIonQBackend(kv::Module& mod) {
  mod.class_("CirqIonQBackend")
      .base(brisgane.backend)
      .doc("Runs backend-interface circuits on the IonQ job service through Cirq and cirq-ionq.")
      .def("__init__(self, api_key: str, target: str = 'simulator', noise_model: str | None = None)", init)
      .def_async("initialize(self)", initialize, "Creates the cirq-ionq service client.")
      .def("_convert_to_cirq(self, circuit)", convert_to_cirq,
           "A new Cirq circuit of the gates, in order, over line qubits; measurements are left out and no "
           "measurement is added. A gate without a Cirq operation is refused.")
      .def("_gate_to_cirq(self, gate, qubits: list)", gate_to_cirq,
           "The Cirq operation for one gate, or None for measurements and unsupported kinds.")
      .def_async("execute_circuit(self, circuit, shots: count = 1000, **kwargs)", execute_circuit,
                 "Runs the circuit as one IonQ job, measuring every qubit at the end.")
      .def("_convert_result(self, cirq_result, total_shots: int, original_circuit)", convert_result,
           "An ExecutionResult from the measurement data or probabilities the SDK returned.")
      .def("get_capabilities(self)", get_capabilities)
      .def("get_backend_info(self)", get_backend_info)
      .def("_get_backend_type(self)", get_backend_type)
      .def("_get_version(self)", get_version)
      .def_async("close(self)", close, "Drops the service client.")
      .def("is_available(self)", [](kv::Call& c) -> py::object { return c.self().attr("_initialized"); })
      .def("estimate_cost(self, circuit, shots: count)", estimate_cost,
           "0.0 on a simulator; otherwise non-measurement gates times shots times 0.00001.")
      .def_async("submit_job_async(self, circuit, shots: count = 1000, **kwargs)", submit_job_async,
                 "Submits the circuit and returns the job identifier without waiting.")
      .def_async("check_job_status(self, job_id: str)", check_job_status,
                 "One of 'completed', 'failed', 'running' or 'submitted'.")
      .def_async("get_job_result(self, job_id: str, original_circuit=None)", get_job_result,
                 "The finished job's result as an ExecutionResult.")
      .def("execute_circuit_sync(self, circuit, shots: count = 1000)", execute_circuit_sync,
           "Runs execute_circuit to completion on the current event loop.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Backend-interface circuits on the IonQ job service through Cirq and cirq-ionq.");
    ndarray = kv::numpy().attr("ndarray");
  mod.attr("np", kv::numpy());
  // Must come before the class is defined, which takes its base from brisgane.
  brisgane.load(mod, {"BackendCapabilities", "BackendType", "ExecutionResult", "GateType", "QuantumBackend",
                      "QuantumCircuit", "QuantumGate"});
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_CirqIonQBackend(mod);
}
