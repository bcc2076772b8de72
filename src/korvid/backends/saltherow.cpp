// korvid.backends.saltherow: backend-interface circuits on the IonQ job service
// through Qiskit and the qiskit-ionq provider.
//
// qiskit-ionq is imported by `initialize` and Qiskit by the conversion and the
// version query, so the module loads and its objects can be queried without
// either. The provider's `run` and the job's `result()` block: `execute_circuit`
// holds its event loop until the job has finished. The API key is never
// written into a message or a log line.
#include <set>
#include <string>

#include "kv/kv.h"

#include "engine/refusals.h"
#include "korvid/backends/common/angles.h"
#include "korvid/common/gate_refusals.h"
#include "korvid/common/backend_interface.h"
#include "korvid/backends/common/ionq.h"
#include "korvid/backends/common/results.h"

// Load-time imports: korvid.backends.brisgane (QuantumBackend, QuantumCircuit,
// QuantumGate, GateType, ExecutionResult, BackendCapabilities, BackendType).

namespace {

namespace backends = korvid::backends;

// Both globals are empty until KV_MODULE fills them at import: brisgane holds the host classes the
// adapter builds on, logger the module's own logger. Every function below that asks for a gate
// kind or builds a result relies on that load having run.
kv::Logger logger;
backends::Interface brisgane;

constexpr const char* kNotInstalled = "qiskit-ionq not installed. Install with: pip install qiskit-ionq";
constexpr const char* kInitFailed = "Failed to initialize Qiskit-IonQ backend: {}";
constexpr const char* kKeyRequired = "IonQ API key required (pass api_key or set IONQ_API_KEY env var)";

// Looks the member up on the host's GateType, so comparisons are made against the same objects the
// circuit's gates carry.
py::object kind(const char* member) { return brisgane.gate_type.attr(member); }

// ---------------------------------------------------------------- construction and initialisation

void init(kv::Call& c) {
  py::object self = c.self();
  py::object key = c["api_key"];
  // An empty key counts as missing, like None. The environment is read here, once per object, and
  // a key that is still missing raises nothing until initialize needs it.
  if (key.is_none() || !kv::is_true(key)) key = kv::import("os").attr("environ").attr("get")("IONQ_API_KEY");
  self.attr("api_key") = key;
  self.attr("target") = c["target"];
  self.attr("noise_model") = c["noise_model"];
  // These three attributes are the connection state: initialize fills them, close puts them back
  // to these values, and is_available reads the last two.
  self.attr("_provider") = py::none();
  self.attr("_backend") = py::none();
  self.attr("_initialized") = py::bool_(false);
}

// The provider's device name for a target.
py::object device_name(const std::string& target) {
  // "simulator" becomes "ionq_simulator" and "qpu.aria-1" becomes "ionq_qpu.aria-1"; a name
  // without "qpu" in it goes to the provider unchanged.
  if (target == "simulator") return py::str("ionq_simulator");
  if (!backends::has_text(target, "qpu")) return kv::text(target);
  std::string out;
  const std::string from = "qpu.", to = "ionq_qpu.";
  size_t start = 0;
  // The search resumes in the source text behind the match, never in the output. Replacing in
  // place and searching again from the same position would find the "qpu." inside the new
  // "ionq_qpu." without end.
  for (size_t at; (at = target.find(from, start)) != std::string::npos; start = at + from.size())
    out += target.substr(start, at - start) + to;
  return kv::text(out + target.substr(start));
}

constexpr const char* kInitialized = "Initialized Qiskit-IonQ backend: {}";

// Awaits nothing: once started it runs to its end before any other task.
kv::Coro initialize(kv::Call c) {
  py::object self = c.self();
  // A second call keeps the existing provider and device handle. After close the flag is false
  // again, so the next call builds new ones from the stored key and target.
  if (kv::is_true(self.attr("_initialized"))) co_return py::none();
  try {
    // Imported inside the try so that a missing package reaches the handler, which holds the
    // installation message. It also comes before the key check, so without the package that is the
    // error seen, key or no key.
    py::object provider_class = kv::import("qiskit_ionq").attr("IonQProvider");
    py::object key = self.attr("api_key");
    if (key.is_none() || !kv::is_true(key)) kv::runtime_error(kKeyRequired);
    self.attr("_provider") = provider_class(key);
    py::object target = self.attr("target");
    self.attr("_backend") = self.attr("_provider").attr("get_backend")(device_name(kv::str(target)));
    // Set only after get_backend has succeeded. If that call fails, _provider may already be
    // filled, but the flag stays false and a later initialize starts from the beginning.
    self.attr("_initialized") = py::bool_(true);
    logger.info(kv::sformat(kInitialized, py::str(target)));
  } catch (py::error_already_set& e) {
    backends::report_initialization_error(e, kNotInstalled, kInitFailed);
    throw;
  }
  co_return py::none();
}

// ---------------------------------------------------------------- conversion

// Qiskit reads a negative index from the end, silently acting on another qubit.
void refuse_negative(py::handle qubits, py::handle n_qubits) {
  py::int_ zero(0);
  // Only the lower end is checked here; an index past the last qubit is left to Qiskit's own range
  // check when the gate or measurement is added.
  for (py::handle q : qubits)
    if (kv::compare(q, zero, Py_LT)) kv::index_error(kv::sformat(engine::kQubitOutOfRange, n_qubits, q));
}

py::object convert_to_qiskit(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = c["circuit"];
  py::object n = circuit.attr("n_qubits");
  // As many classical bits as qubits, so that qubit q can be read into bit q. With fewer bits the
  // final measure(q, q) calls could run out of range.
  py::object out = kv::import("qiskit").attr("QuantumCircuit")(n, n);
  py::object measure = kind("MEASURE");
  // Fetched through self, so a subclass that overrides the mapping is used here too.
  py::object add = self.attr("_add_gate_to_qiskit");
  std::set<long long> measured;  // each qubit once, at the end, whatever its MEASURE gates said
  Py_ssize_t index = -1;
  for (py::handle gate : kv::each(circuit.attr("gates"))) {
    // Counts MEASURE gates as well, so the index given in a refusal is the gate's position in
    // circuit.gates, starting at 0.
    ++index;
    if (!kv::equal(gate.attr("gate_type"), measure)) {
      // a gate the mapping left out would run another circuit
      size_t before = py::len(out);
      add(out, gate);
      // The length of a Qiskit circuit is its number of instructions. The mapping only logs a
      // warning for an unknown gate, so an unchanged length is how this loop learns that nothing
      // was added.
      if (py::len(out) == before) backends::refuse_gate(index, gate.attr("gate_type"), self);
      continue;
    }
    py::object qubits = gate.attr("qubits");
    refuse_negative(qubits, n);
    for (py::handle q : qubits) measured.insert(kv::as_i64(kv::to_int(q, "qubits")));
  }
  // The set gives ascending order without repeats: MEASURE on 2, then on 0 and 2 again, ends as
  // measure(0, 0) and measure(2, 2). A circuit with no MEASURE gate gets no measurement.
  for (long long q : measured) out.attr("measure")(q, q);
  return out;
}

// Each row pairs a GateType member with the QuantumCircuit method that adds it. The table decides
// both whether a gate is known and how it is added, so a new row is enough for the mapping, but
// get_capabilities keeps its own list of names.
constexpr const char* kOneQubit[][2] = {{"HADAMARD", "h"}, {"PAULI_X", "x"}, {"PAULI_Y", "y"},
                                        {"PAULI_Z", "z"},  {"S", "s"},       {"T", "t"}};
constexpr const char* kAngled[][2] = {{"RX", "rx"}, {"RY", "ry"}, {"RZ", "rz"}, {"PHASE", "p"}};
constexpr const char* kTwoQubit[][2] = {{"CNOT", "cx"}, {"CZ", "cz"}, {"SWAP", "swap"}};

void add_gate_to_qiskit(kv::Call& c) {
  py::object qc = c["qiskit_circuit"];
  py::object gate = c["gate"];
  py::object gate_type = gate.attr("gate_type");
  py::object qubits = gate.attr("qubits");
  // Qubits and angle are read on demand, so a one-qubit gate needs no second index and only the
  // rows of kAngled need an "angle" parameter.
  auto q = [&](int i) { return py::object(qubits[py::int_(i)]); };
  auto angle = [&] { return py::object(py::object(gate.attr("parameters"))["angle"]); };
  auto is = [&](const char* member) { return kv::equal(gate_type, kind(member)); };
  auto known = [&] {
    for (auto& row : kOneQubit) if (is(row[0])) return true;
    for (auto& row : kAngled) if (is(row[0])) return true;
    for (auto& row : kTwoQubit) if (is(row[0])) return true;
    return is("TOFFOLI");
  };
  // Decided before the qubits or parameters are touched: an unknown gate leaves the circuit
  // exactly as it was, which convert_to_qiskit depends on.
  if (!known()) {
    logger.warning(kv::sformat(engine::kUnsupportedGate, py::str(gate_type)));
    return;
  }
  refuse_negative(qubits, qc.attr("num_qubits"));
  for (auto& [member, method] : kOneQubit)
    if (is(member)) qc.attr(method)(q(0));
  // Qiskit's rotation methods take the angle first and the qubit second.
  for (auto& [member, method] : kAngled)
    if (is(member)) qc.attr(method)(angle(), q(0));
  for (auto& [member, method] : kTwoQubit)
    if (is(member)) qc.attr(method)(q(0), q(1));
  if (is("TOFFOLI")) qc.attr("ccx")(q(0), q(1), q(2));
}

// ---------------------------------------------------------------- execution and results

constexpr const char* kExecutionFailed = "Circuit execution failed: {}";

kv::Coro execute_circuit(kv::Call c) {
  py::object self = c.self();
  // This also reconnects after close, since close resets the flag but keeps the key and target.
  if (!kv::is_true(self.attr("_initialized"))) co_await self.attr("initialize")();
  py::object circuit = c["circuit"];
  // Angle checks and conversion stand outside the try, so a circuit refused there raises its own
  // error without an "execution failed" log line. The try covers the submission, the wait and the
  // reading of the counts.
  backends::refuse_non_finite_angles(circuit);
  py::object qc = self.attr("_convert_to_qiskit")(circuit);
  try {
    py::object job = self.attr("_backend").attr("run")(qc, py::arg("shots") = c["shots"]);
    py::object result = job.attr("result")();
    co_return self.attr("_convert_result")(result, c["shots"], circuit);
  } catch (py::error_already_set& e) {
    // Errors that is_ordinary_error does not accept pass through without a log line; in both cases
    // the exception is raised again unchanged.
    if (kv::is_ordinary_error(e)) logger.error(kv::sformat(kExecutionFailed, kv::text(kv::error_text(e))));
    throw;
  }
}

constexpr const char* kNotPairs = "get_counts() items must be key-value pairs";

py::object convert_result(kv::Call& c) {
  py::object self = c.self();
  py::object result = c["qiskit_result"];
  py::object reported = result.attr("get_counts")();
  py::dict counts;
  // Qiskit separates classical registers in a count key with a blank, so "01 1" is stored as
  // "011". The order of the bits is kept as Qiskit gave it.
  py::str blank(" "), nothing("");
  for (py::handle item : reported.attr("items")()) {
    py::tuple pair(py::reinterpret_borrow<py::object>(item));
    // Checked before pair[1] is read, since the conversion to a tuple accepts an iterable of any
    // length.
    if (pair.size() != 2) kv::value_error(kNotPairs);
    counts[pair[0].attr("replace")(blank, nothing)] = pair[1];
  }
  py::dict metadata;
  metadata["backend"] = py::str("qiskit_ionq");
  metadata["target"] = self.attr("target");
  // A result without a job_id attribute gives None in the metadata instead of an error.
  py::object job_id = kv::maybe_attr(result, "job_id");
  metadata["job_id"] = job_id ? job_id : py::none();
  // divided by the shots asked for, not by the counts' sum
  return backends::execution_result(brisgane.result, counts, c["total_shots"], metadata);
}

// ---------------------------------------------------------------- capabilities, information, cost, lifecycle

py::object get_capabilities(kv::Call& c) {
  // The names match the rows of the three gate tables plus TOFFOLI and MEASURE, which are handled
  // outside them. Keep them in step, or the backend will advertise a gate that conversion refuses.
  return backends::ionq_capabilities(
      brisgane.capabilities, brisgane.backend_type, brisgane.gate_type, c.self(),
      backends::gate_kinds(brisgane.gate_type, {"HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "RX", "RY", "RZ", "PHASE",
                                                "CNOT", "CZ", "SWAP", "S", "T", "TOFFOLI", "MEASURE"}));
}

py::object get_backend_type(kv::Call& c) { return backends::ionq_backend_type(brisgane.backend_type, c.self()); }

constexpr const char* kNoVersion = "Could not determine Qiskit version: {}";

py::object get_version(kv::Call&) {
  // The version reported is that of qiskit itself, not of the qiskit-ionq provider.
  return backends::sdk_version("qiskit", kNoVersion, logger);
}

py::object get_backend_info(kv::Call& c) { return backends::ionq_backend_info(c.self(), "qiskit"); }

// Only local references are dropped and nothing is sent to the service. Calling it twice, or
// before initialize, just sets the same values again.
kv::Coro close(kv::Call c) {
  py::object self = c.self();
  self.attr("_provider") = py::none();
  self.attr("_backend") = py::none();
  self.attr("_initialized") = py::bool_(false);
  logger.info("Closed Qiskit-IonQ backend");
  co_return py::none();
}

py::object is_available(kv::Call& c) {
  py::object self = c.self();
  // Answers from local state alone, without asking the service whether the device is online.
  return py::bool_(kv::is_true(self.attr("_initialized")) && !py::object(self.attr("_backend")).is_none());
}

py::object estimate_cost(kv::Call& c) {
  // The MEASURE kind is passed along so that those gates can be left out of the count. On a QPU,
  // 10 other gates at 1000 shots come to 10 * 1000 * 0.00001 = 0.1.
  return backends::ionq_cost(c.self(), c["circuit"], c.i64("shots"), kind("MEASURE"));
}

void define_QiskitIonQBackend(kv::Module& mod) {
  mod.class_("QiskitIonQBackend")
      .base(brisgane.backend)
      .doc("Runs backend-interface circuits on the IonQ job service through Qiskit and qiskit-ionq.")
      .def("__init__(self, api_key: str | None = None, target: str = 'simulator', noise_model: str | None = None)",
           init, "The key falls back to the IONQ_API_KEY environment variable when not given.")
      .def_async("initialize(self)", initialize, "Creates the provider and its device handle for the target.")
      .def("_convert_to_qiskit(self, circuit)", convert_to_qiskit,
           "A Qiskit circuit of the gates, with the measured qubits read at the end into their own bits. A gate "
           "the mapping adds nothing for is refused.")
      .def("_add_gate_to_qiskit(self, qiskit_circuit, gate)", add_gate_to_qiskit)
      .def_async("execute_circuit(self, circuit, shots: count = 1000, **kwargs)", execute_circuit,
                 "Runs the circuit on the target and waits for its counts.")
      .def("_convert_result(self, qiskit_result, total_shots: int, original_circuit)", convert_result)
      .def("get_capabilities(self)", get_capabilities)
      .def("get_backend_info(self)", get_backend_info)
      .def("_get_backend_type(self)", get_backend_type)
      .def("_get_version(self)", get_version)
      .def_async("close(self)", close, "Drops the provider and the device handle.")
      .def("is_available(self)", is_available)
      .def("estimate_cost(self, circuit, shots: count)", estimate_cost,
           "0.0 on a simulator; otherwise non-measurement gates times shots times 0.00001.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Backend-interface circuits on the IonQ job service through Qiskit and qiskit-ionq.");
  // Must run before the class is defined, because the definition takes brisgane.backend as its
  // base.
  brisgane.load(mod, {"QuantumBackend", "QuantumCircuit", "QuantumGate", "GateType", "ExecutionResult",
                      "BackendCapabilities", "BackendType"});
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_QiskitIonQBackend(mod);
}
