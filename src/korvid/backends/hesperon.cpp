// korvid.backends.hesperon: backend-interface circuits on the IonQ job service
// through Cirq and cirq-ionq.
//
// Cirq and cirq-ionq are imported only when an operation needs them, so the
// module loads and its objects can be queried without either. The SDK's
// calls are blocking: the coroutines here hold the event loop while a job
// runs, as the SDK itself gives no way to wait without blocking.
#include <string>

#include "kv/kv.h"

namespace {

struct Refs {
  PyObject* numpy = nullptr;
  PyObject* ndarray = nullptr;
  PyObject* gate_type = nullptr;  // the backend interface's GateType
  PyObject* circuit = nullptr;    // QuantumCircuit
  PyObject* capabilities = nullptr;
  PyObject* backend_type = nullptr;
  PyObject* result = nullptr;     // ExecutionResult
  PyObject* backend = nullptr;    // QuantumBackend
};
Refs refs;

const kv::Logger& logger() {
  static const auto* l = new kv::Logger("korvid.backends.hesperon");
  return *l;
}

constexpr const char* kNotInstalled = "cirq-ionq not installed. Install with: pip install cirq-ionq";
constexpr const char* kInitFailed = "Failed to initialize Cirq-IonQ backend: ";
constexpr const char* kNoResults = "No results returned from IonQ job";
constexpr const char* kMeasureKey = "result";
constexpr double kCostPerGateShot = 0.00001;

bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }
std::string text(const py::error_already_set& e) { return kv::str(e.value()); }
bool has(py::handle o, const char* name) { return PyObject_HasAttrString(o.ptr(), name) == 1; }
bool is_instance(py::handle o, PyObject* cls) {
  int r = PyObject_IsInstance(o.ptr(), cls);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
bool contains(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }
py::object kind(const char* member) { return kv::borrow(refs.gate_type).attr(member); }

py::object call_or_value(py::handle owner, const char* name) {
  py::object v = owner.attr(name);
  return PyCallable_Check(v.ptr()) ? v() : v;
}

// A list of results gives its first; anything else is the result itself.
py::object first_result(py::handle results) {
  if (!PyList_Check(results.ptr())) return kv::borrow(results.ptr());
  if (PyList_GET_SIZE(results.ptr()) == 0) kv::value_error(kNoResults);
  return kv::borrow(PyList_GET_ITEM(results.ptr(), 0));
}

// The circuit as Cirq (through the object, so a subclass's conversion is used),
// ending with the measurement of all qubits in index order, as every submission does.
py::object measured_cirq(py::handle self, py::handle circuit) {
  py::object cirq = kv::import("cirq");
  py::object cirq_circuit = self.attr("_convert_to_cirq")(circuit);
  py::tuple qubits = py::tuple(cirq.attr("LineQubit").attr("range")(circuit.attr("n_qubits")));
  py::dict key;
  key["key"] = py::str(kMeasureKey);
  py::object measurement = kv::steal(PyObject_Call(py::object(cirq.attr("measure")).ptr(), qubits.ptr(), key.ptr()));
  cirq_circuit.attr("append")(measurement);
  return cirq_circuit;
}

// ---------------------------------------------------------------- construction and initialisation

py::object init(kv::Call& c) {
  py::object self = c.self();
  self.attr("api_key") = c["api_key"];
  self.attr("target") = c["target"];
  self.attr("noise_model") = c["noise_model"];
  self.attr("_service") = py::none();
  self.attr("_initialized") = py::bool_(false);
  return py::none();
}

// Awaits nothing, so concurrent callers get one client between them.
kv::Coro initialize(kv::Call c) {
  py::object self = c.self();
  if (kv::is_true(self.attr("_initialized"))) co_return py::none();
  try {
    kv::import("cirq");
    py::object ionq = kv::import("cirq_ionq");
    py::object service = ionq.attr("Service")(py::arg("api_key") = self.attr("api_key"));
    self.attr("_service") = service;
    self.attr("_initialized") = py::bool_(true);
    logger().info("Initialized Cirq-IonQ backend: " + kv::str(self.attr("target")));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) kv::raise_during(PyExc_ImportError, kNotInstalled, e);
    if (ordinary(e)) kv::raise_during(PyExc_RuntimeError, kInitFailed + text(e), e);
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
  py::object gate_to_cirq = self.attr("_gate_to_cirq");
  for (py::handle gate : circuit.attr("gates")) {
    py::object op = gate_to_cirq(gate, qubits);
    if (!op.is_none()) out.attr("append")(op);
  }
  return out;
}

// The circuit's qubit at `index`. A negative index would be wrapped by the
// list onto the last qubits, silently acting on the wrong one.
py::object qubit_at(py::handle qubits, py::handle index) {
  if (kv::compare(index, py::int_(0), Py_LT))
    kv::index_error("Qubit index " + kv::str(index) + " out of range for a circuit of " +
                    std::to_string(py::len(qubits)) + " qubits");
  return kv::steal(PyObject_GetItem(qubits.ptr(), index.ptr()));
}

constexpr const char* kFixedGates[][2] = {{"HADAMARD", "H"}, {"PAULI_X", "X"}, {"PAULI_Y", "Y"}, {"PAULI_Z", "Z"},
                                          {"S", "S"},        {"T", "T"}};
constexpr const char* kRotations[][2] = {{"RX", "rx"}, {"RY", "ry"}, {"RZ", "rz"}};
constexpr const char* kTwoQubitGates[][2] = {{"CNOT", "CNOT"}, {"CZ", "CZ"}, {"SWAP", "SWAP"}};

py::object gate_to_cirq(kv::Call& c) {
  py::object gate = c["gate"];
  py::object qubits = c["qubits"];
  py::object cirq = kv::import("cirq");
  py::list on;
  for (py::handle index : gate.attr("qubits")) on.append(qubit_at(qubits, index));
  py::tuple args = py::tuple(on);
  py::object gate_type = gate.attr("gate_type");
  auto apply = [&](py::object cirq_gate) { return kv::steal(PyObject_CallObject(cirq_gate.ptr(), args.ptr())); };
  if (kv::equal(gate_type, kind("MEASURE"))) return py::none();
  for (auto& [member, name] : kFixedGates)
    if (kv::equal(gate_type, kind(member))) return apply(cirq.attr(name));
  for (auto& [member, name] : kRotations)
    if (kv::equal(gate_type, kind(member))) {
      py::object angle = kv::steal(PyObject_GetItem(py::object(gate.attr("parameters")).ptr(), py::str("angle").ptr()));
      return apply(cirq.attr(name)(angle));
    }
  for (auto& [member, name] : kTwoQubitGates)
    if (kv::equal(gate_type, kind(member))) return apply(cirq.attr(name));
  logger().warning("Unsupported gate type: " + kv::str(gate_type));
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

py::object job_name(const py::dict& kwargs, const char* fallback_prefix, bool from_task) {
  if (kwargs.contains("name")) return kwargs["name"];
  if (!from_task) return py::str(fallback_prefix);
  py::object task = kv::import("asyncio").attr("current_task")();
  return py::str(std::string(fallback_prefix) + kv::str(task.attr("get_name")()));
}

py::object submit(py::handle self, py::handle cirq_circuit, py::handle shots, py::handle name) {
  return self.attr("_service").attr("create_job")(py::arg("circuit") = cirq_circuit, py::arg("repetitions") = shots,
                                                  py::arg("target") = self.attr("target"), py::arg("name") = name);
}

kv::Coro execute_circuit(kv::Call c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("_initialized"))) co_await self.attr("initialize")();
  py::object circuit = c["circuit"];
  py::object cirq_circuit = measured_cirq(self, circuit);
  try {
    py::object job = submit(self, cirq_circuit, c["shots"], job_name(c.kwargs(), "quantum_db_query", false));
    py::object result = first_result(job.attr("results")());
    co_return self.attr("_convert_result")(result, c["shots"], circuit);
  } catch (py::error_already_set& e) {
    if (ordinary(e)) logger().error("Circuit execution failed: " + text(e));
    throw;
  }
}

// The measurement rows under "result", or an empty object when the result
// holds none; `shortcut` is set when the result offers its probabilities instead.
py::object find_measurement(py::handle result, bool& shortcut) {
  shortcut = false;
  py::str key(kMeasureKey);
  if (has(result, "measurement_dict")) {
    py::object value = result.attr("measurement_dict");
    if (PyDict_Check(value.ptr()) && kv::contains(value, key)) return value[key];
    if (has(result, "probabilities") && PyCallable_Check(py::object(result.attr("probabilities")).ptr())) shortcut = true;
    return {};
  }
  if (has(result, "measurements")) {
    py::object value = result.attr("measurements");
    if (!PyDict_Check(value.ptr())) return value;
    py::object entry = value.attr("get")(key);
    return entry.is_none() ? py::object() : entry;
  }
  py::object entry;
  if (has(result, "data")) entry = result.attr("data").attr("get")(key);
  else if (PyDict_Check(result.ptr())) entry = result.attr("get")(key);
  return !entry || entry.is_none() ? py::object() : entry;
}

// cirq-ionq's simulator results key outcomes by integer, qubit 0 the most
// significant bit; they become bitstrings of the result's width, so every
// result is keyed alike. Text keys are kept as given.
int outcome_width(py::handle result, py::handle original_circuit) {
  if (has(result, "num_qubits")) return static_cast<int>(kv::as_i64(kv::to_int(call_or_value(result, "num_qubits"), "num_qubits")));
  if (!original_circuit.is_none()) return static_cast<int>(kv::as_i64(kv::to_int(original_circuit.attr("n_qubits"), "n_qubits")));
  return -1;
}

py::object probability_shortcut(py::handle self, py::handle result, py::handle total_shots, py::handle original_circuit) {
  py::object probs = result.attr("probabilities")();
  py::dict counts, rekeyed;
  bool integer_keys = false;
  int width = -2;  // not needed yet
  for (py::handle item : probs.attr("items")()) {
    py::object pair = kv::steal(PySequence_Tuple(item.ptr()));
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) kv::value_error("probabilities() items must be key-value pairs");
    py::object key = kv::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
    py::object value = kv::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
    if (PyLong_Check(key.ptr()) && !PyBool_Check(key.ptr())) {
      if (width == -2) width = outcome_width(result, original_circuit);
      if (width >= 0) {
        integer_keys = true;
        key = py::str(kv::format(key, "0" + std::to_string(width) + "b"));
      }
    }
    py::object scaled = kv::steal(PyNumber_Multiply(value.ptr(), total_shots.ptr()));
    counts[key] = kv::steal(PyNumber_Long(scaled.ptr()));
    rekeyed[key] = value;
  }
  return kv::borrow(refs.result)(py::arg("counts") = counts, py::arg("probabilities") = integer_keys ? rekeyed : probs,
                                 py::arg("total_shots") = total_shots, py::arg("metadata") = metadata_of(self));
}

py::object convert_result(kv::Call& c) {
  py::object self = c.self();
  py::object result = c["cirq_result"];
  py::object total_shots = c["total_shots"];
  bool shortcut = false;
  py::object measurement = find_measurement(result, shortcut);
  if (shortcut) {
    try {
      return probability_shortcut(self, result, total_shots, c["original_circuit"]);
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      logger().warning("Could not call probabilities() method: " + text(e));
    }
  }
  // Unreadable data is an error: a made-up distribution would pass for a real run.
  if (!measurement) kv::value_error("Unexpected result format: " + kv::type_name(result));
  py::object rows = is_instance(measurement, refs.ndarray) ? measurement
                                                           : kv::borrow(refs.numpy).attr("array")(measurement);
  py::dict counts;
  for (py::handle row : rows) {
    std::string bits;
    py::object it = kv::steal(PyObject_GetIter(row.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object value = py::reinterpret_steal<py::object>(raw);
      bits += kv::str(kv::steal(PyNumber_Long(value.ptr())));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::str key(bits);
    PyObject* seen = PyDict_GetItemWithError(counts.ptr(), key.ptr());
    if (!seen && PyErr_Occurred()) throw py::error_already_set();
    counts[key] = py::int_(seen ? PyLong_AsLongLong(seen) + 1 : 1);
  }
  py::dict probabilities;
  for (auto [key, count] : counts) probabilities[key] = kv::steal(PyNumber_TrueDivide(count.ptr(), total_shots.ptr()));
  return kv::borrow(refs.result)(py::arg("counts") = counts, py::arg("probabilities") = probabilities,
                                 py::arg("total_shots") = total_shots, py::arg("metadata") = metadata_of(self));
}

// ---------------------------------------------------------------- capabilities, information, cost, lifecycle

struct TargetRow {
  int max_qubits;
  bool simulator;
};

TargetRow target_row(py::handle self) {
  std::string target = kv::str(self.attr("target"));
  if (contains(target, "simulator")) return {29, true};
  if (contains(target, "aria")) return {25, false};
  if (contains(target, "forte")) return {32, false};
  return {11, false};
}

py::object kinds_list(std::initializer_list<const char*> members) {
  py::list out;
  for (const char* m : members) out.append(kind(m));
  return out;
}

py::object get_capabilities(kv::Call& c) {
  TargetRow row = target_row(c.self());
  py::object type = kv::borrow(refs.backend_type).attr(row.simulator ? "SIMULATOR" : "QPU");
  return kv::borrow(refs.capabilities)(
      py::arg("max_qubits") = row.max_qubits,
      py::arg("supported_gates") = kinds_list({"HADAMARD", "PAULI_X", "PAULI_Y", "PAULI_Z", "RX", "RY", "RZ", "CNOT",
                                               "CZ", "SWAP", "S", "T", "MEASURE"}),
      py::arg("backend_type") = type, py::arg("supports_mid_circuit_measurement") = false,
      py::arg("supports_reset") = false, py::arg("max_shots") = 10000,
      py::arg("native_gate_set") = kinds_list({"RX", "RY", "RZ", "CNOT"}), py::arg("connectivity") = py::none());
}

py::object get_backend_type(kv::Call& c) {
  bool simulator = contains(kv::str(c.self().attr("target")), "simulator");
  return kv::borrow(refs.backend_type).attr(simulator ? "SIMULATOR" : "QPU");
}

py::object get_version(kv::Call&) {
  try {
    return kv::import("cirq").attr("__version__");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    logger().warning("Could not determine Cirq version: " + text(e));
    return py::str("unknown");
  }
}

py::object get_backend_info(kv::Call& c) {
  py::object self = c.self();
  py::dict info;
  info["provider"] = py::str("IonQ");
  info["sdk"] = py::str("cirq");
  info["target"] = self.attr("target");
  info["version"] = self.attr("_get_version")();
  info["backend_type"] = self.attr("_get_backend_type")().attr("value");
  return info;
}

kv::Coro close(kv::Call c) {
  py::object self = c.self();
  self.attr("_service") = py::none();
  self.attr("_initialized") = py::bool_(false);
  logger().info("Closed Cirq-IonQ backend");
  co_return py::none();
}

py::object estimate_cost(kv::Call& c) {
  py::object self = c.self();
  long long shots = c.i64("shots");
  if (contains(kv::str(self.attr("target")), "simulator")) return py::float_(0.0);
  long long gates = 0;
  py::object measure = kind("MEASURE");
  for (py::handle gate : c["circuit"].attr("gates"))
    if (!kv::equal(gate.attr("gate_type"), measure)) ++gates;
  return py::float_(static_cast<double>(gates * shots) * kCostPerGateShot);
}

// ---------------------------------------------------------------- job interface

kv::Coro submit_job_async(kv::Call c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("_initialized"))) co_await self.attr("initialize")();
  py::object circuit = c["circuit"];
  py::object cirq_circuit = measured_cirq(self, circuit);
  try {
    py::object name = job_name(c.kwargs(), "quantum_ml_", true);
    py::object job = submit(self, cirq_circuit, c["shots"], name);
    py::object job_id = call_or_value(job, "job_id");
    logger().debug("Submitted job: " + kv::str(job_id));
    co_return job_id;
  } catch (py::error_already_set& e) {
    if (ordinary(e)) logger().error("Job submission failed: " + text(e));
    throw;
  }
}

// The service's state reduced to one of four words; the first matching row decides.
constexpr const char* kStatusWords[][2] = {{"complete", "completed"}, {"success", "completed"}, {"fail", "failed"},
                                           {"error", "failed"},       {"cancel", "failed"},     {"running", "running"}};

kv::Coro check_job_status(kv::Call c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("_initialized"))) co_await self.attr("initialize")();
  try {
    py::object job = self.attr("_service").attr("get_job")(c["job_id"]);
    std::string status = kv::str(py::str(call_or_value(job, "status")).attr("lower")());
    for (auto& [needle, word] : kStatusWords)
      if (contains(status, needle)) co_return py::str(word);
    co_return py::str("submitted");
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    logger().error("Error checking job status: " + text(e));
  }
  co_return py::str("failed");
}

kv::Coro get_job_result(kv::Call c) {
  py::object self = c.self();
  if (!kv::is_true(self.attr("_initialized"))) co_await self.attr("initialize")();
  try {
    py::object job = self.attr("_service").attr("get_job")(c["job_id"]);
    py::object result = first_result(job.attr("results")());
    py::object total = has(job, "repetitions") ? py::object(job.attr("repetitions")()) : py::object(py::int_(1000));
    co_return self.attr("_convert_result")(result, total, c["original_circuit"]);
  } catch (py::error_already_set& e) {
    if (ordinary(e)) logger().error("Error fetching job result: " + text(e));
    throw;
  }
}

py::object execute_circuit_sync(kv::Call& c) {
  py::object self = c.self();
  py::object loop = kv::import("asyncio").attr("get_event_loop")();
  py::object circuit = c["circuit"];
  if (!is_instance(circuit, refs.circuit)) {
    logger().warning("Sync execution with native circuit - may not work correctly");
    kv::not_implemented("Sync execution with native circuit not fully supported");
  }
  py::object coro = self.attr("execute_circuit")(circuit, c["shots"]);
  try {
    return loop.attr("run_until_complete")(coro);
  } catch (py::error_already_set&) {
    // a loop that refused to start leaves the coroutine unawaited
    PyObject* closed = PyObject_CallMethod(coro.ptr(), "close", nullptr);
    if (closed) Py_DECREF(closed);
    else PyErr_Clear();
    throw;
  }
}

void define_CirqIonQBackend(kv::Module& mod) {
  mod.class_("CirqIonQBackend")
      .base(kv::borrow(refs.backend))
      .doc("Runs backend-interface circuits on the IonQ job service through Cirq and cirq-ionq.")
      .def("__init__(self, api_key: str, target: str = 'simulator', noise_model: str | None = None)", init)
      .def_async("initialize(self)", initialize, "Creates the cirq-ionq service client.")
      .def("_convert_to_cirq(self, circuit)", convert_to_cirq,
           "A new Cirq circuit of the convertible gates, in order, over line qubits; no measurement is added.")
      .def("_gate_to_cirq(self, gate, qubits: list)", gate_to_cirq,
           "The Cirq operation for one gate, or None for measurements and unsupported kinds.")
      .def_async("execute_circuit(self, circuit, shots: int = 1000, **kwargs)", execute_circuit,
                 "Runs the circuit as one IonQ job, measuring every qubit at the end.")
      .def("_convert_result(self, cirq_result, total_shots: int, original_circuit)", convert_result,
           "An ExecutionResult from the measurement data or probabilities the SDK returned.")
      .def("get_capabilities(self)", get_capabilities)
      .def("get_backend_info(self)", get_backend_info)
      .def("_get_backend_type(self)", get_backend_type)
      .def("_get_version(self)", get_version)
      .def_async("close(self)", close, "Drops the service client.")
      .def("is_available(self)", [](kv::Call& c) -> py::object { return c.self().attr("_initialized"); })
      .def("estimate_cost(self, circuit, shots: int)", estimate_cost,
           "0.0 on a simulator; otherwise non-measurement gates times shots times 0.00001.")
      .def_async("submit_job_async(self, circuit, shots: int = 1000, **kwargs)", submit_job_async,
                 "Submits the circuit and returns the job identifier without waiting.")
      .def_async("check_job_status(self, job_id: str)", check_job_status,
                 "One of 'completed', 'failed', 'running' or 'submitted'.")
      .def_async("get_job_result(self, job_id: str, original_circuit=None)", get_job_result,
                 "The finished job's result as an ExecutionResult.")
      .def("execute_circuit_sync(self, circuit, shots: int = 1000)", execute_circuit_sync,
           "Runs execute_circuit to completion on the current event loop.")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.handle().attr("__doc__") = py::str("Backend-interface circuits on the IonQ job service through Cirq and cirq-ionq.");
  refs.numpy = kv::forever(kv::import("numpy"));
  refs.ndarray = kv::forever(kv::borrow(refs.numpy).attr("ndarray"));
  mod.attr("np", kv::borrow(refs.numpy));
  py::object interface = kv::import("korvid.backends.brisgane");
  for (const char* name : {"BackendCapabilities", "BackendType", "ExecutionResult", "GateType", "QuantumBackend",
                           "QuantumCircuit", "QuantumGate"})
    mod.attr(name, interface.attr(name));
  refs.gate_type = kv::forever(interface.attr("GateType"));
  refs.circuit = kv::forever(interface.attr("QuantumCircuit"));
  refs.capabilities = kv::forever(interface.attr("BackendCapabilities"));
  refs.backend_type = kv::forever(interface.attr("BackendType"));
  refs.result = kv::forever(interface.attr("ExecutionResult"));
  refs.backend = kv::forever(interface.attr("QuantumBackend"));
  mod.attr("logger", logger().handle());
  define_CirqIonQBackend(mod);
}
