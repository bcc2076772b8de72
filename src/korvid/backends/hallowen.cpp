// korvid.backends.hallowen: a local state-vector backend over the qsim
// simulator (qsimcirq), for circuit-model circuits turned into Cirq circuits.
//
// The simulator is built once by the constructor and serves every run. Runs
// reach the conversion through the instance's `_unified_to_cirq`, so a
// subclass can replace it.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kv/kv.h"

#include "engine/counts.h"

namespace {

struct Refs {
  PyObject* cirq = nullptr;           // when it imports
  PyObject* qsimcirq = nullptr;
  PyObject* measurement_gate = nullptr;  // cirq.MeasurementGate
  PyObject* native_gates = nullptr;   // tuple of the twelve circuit-model members, in order
  PyObject* circuit_gate_type = nullptr;
  PyObject* parameter = nullptr;      // korvid.core.ambrelith.Parameter
  PyObject* unified_circuit = nullptr;
  PyObject* interface_circuit = nullptr;  // korvid.backends.brisgane.QuantumCircuit
  PyObject* capabilities = nullptr;
  PyObject* backend_type = nullptr;
  PyObject* result = nullptr;         // ExecutionResult
  PyObject* backend_class = nullptr;  // QuantumBackend
};
Refs refs;
bool has_qsim = false;

const kv::Logger& logger() {
  static const auto* l = new kv::Logger("korvid.backends.hallowen");
  return *l;
}

constexpr const char* kNeedQsim = "qsim is required for QsimBackend. Install with: pip install qsimcirq";
constexpr const char* kNotInitialized = "QsimBackend not initialized";
constexpr const char* kMeasureKey = "result";

py::object cirq() { return kv::borrow(refs.cirq); }
py::object qsimcirq() { return kv::borrow(refs.qsimcirq); }
bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }
std::string text(const py::error_already_set& e) { return kv::str(e.value()); }
bool is_instance(py::handle o, PyObject* cls) {
  int r = PyObject_IsInstance(o.ptr(), cls);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// ---------------------------------------------------------------- counting samples

// Distinct outcome rows in ascending lexicographic order, with their counts.
engine::RowCounts count_rows(py::handle rows) {
  py::object a = kv::asarray(rows, "int64");
  kv::ArrayView view(a);
  if (view.ndim() != 2) kv::value_error("Expected a 2-D array of outcome rows, got " + std::to_string(view.ndim()) + "-D");
  py::gil_scoped_release nogil;
  return engine::CountRows(view.as<int64_t>(), view.shape(0), view.shape(1));
}

// ---------------------------------------------------------------- circuits of the backend interface

constexpr std::pair<const char*, const char*> kInterfaceKinds[] = {
    {"HADAMARD", "H"}, {"PAULI_X", "X"}, {"PAULI_Y", "Y"}, {"PAULI_Z", "Z"},   {"S", "S"},       {"T", "T"},
    {"RX", "RX"},      {"RY", "RY"},     {"RZ", "RZ"},     {"CNOT", "CNOT"},   {"CZ", "CZ"},     {"SWAP", "SWAP"},
    {"TOFFOLI", "CCX"}};

// A backend-interface QuantumCircuit as a UnifiedCircuit; measurements are
// dropped (every qubit is sampled), and a kind with no counterpart is refused.
py::object from_interface_circuit(py::handle circuit) {
  py::object unified = kv::borrow(refs.unified_circuit)(circuit.attr("n_qubits"));
  py::object add = unified.attr("add_gate");
  for (py::handle gate : circuit.attr("gates")) {
    py::object kind = gate.attr("gate_type");
    py::object name = kind.attr("name");
    if (kv::equal(name, py::str("MEASURE"))) continue;
    const char* target = nullptr;
    for (auto [from, to] : kInterfaceKinds)
      if (kv::equal(name, py::str(from))) target = to;
    if (!target) kv::value_error("Unsupported gate type: " + kv::str(kind));
    py::object qubits = py::list(gate.attr("qubits"));
    py::object member = kv::borrow(refs.circuit_gate_type).attr(target);
    if (target[0] == 'R') {
      py::dict angle;
      angle["angle"] = gate.attr("parameters")[py::str("angle")];
      add(member, qubits, py::arg("parameters") = angle);
    } else {
      add(member, qubits);
    }
  }
  return unified;
}

// ---------------------------------------------------------------- construction

// qsim has no "automatic" thread count of its own: a count of 0 crashes its
// single-shot sampler. Automatic means one thread per core, as qsim advises.
py::object automatic_threads() {
  py::object cores = kv::import("os").attr("cpu_count")();
  return cores.is_none() ? py::int_(1) : cores;
}

py::object init(kv::Call& c) {
  if (!has_qsim) kv::import_error(kNeedQsim);
  py::object self = c.self();
  py::object threads = c["num_threads"];
  bool use_gpu = c.flag("use_gpu");
  self.attr("num_threads") = threads;
  self.attr("use_gpu") = py::bool_(use_gpu);
  self.attr("verbosity") = c["verbosity"];
  bool threads_set = !threads.is_none() && kv::as_i64(threads) != 0;
  if (threads_set && kv::as_i64(threads) < 0)
    kv::value_error("num_threads must be a positive thread count, or 0 or None for automatic");
  py::object options = qsimcirq().attr("QSimOptions")(py::arg("cpu_threads") = threads_set ? threads : automatic_threads(),
                                                       py::arg("verbosity") = c["verbosity"]);
  self.attr("qsim_options") = options;
  py::object simulator_class = qsimcirq().attr("QSimSimulator");
  if (use_gpu) {
    try {
      self.attr("simulator") = simulator_class(py::arg("qsim_options") = options, py::arg("use_gpu") = true);
      logger().info("qsim GPU simulator initialized");
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      logger().warning("GPU initialization failed: " + text(e) + ", falling back to CPU");
      self.attr("use_gpu") = py::bool_(false);
      self.attr("simulator") = simulator_class(py::arg("qsim_options") = options);
    }
  } else {
    self.attr("simulator") = simulator_class(py::arg("qsim_options") = options);
    logger().info("qsim CPU simulator initialized (threads=" + (threads_set ? kv::str(threads) : std::string("auto")) +
                  ")");
  }
  self.attr("_initialized") = py::bool_(true);
  return py::none();
}

// ---------------------------------------------------------------- capabilities and information

py::object native_gate_list() { return kv::steal(PySequence_List(refs.native_gates)); }

py::object get_capabilities(kv::Call&) {
  py::object caps = kv::borrow(refs.capabilities)(
      py::arg("max_qubits") = 30, py::arg("supported_gates") = native_gate_list(),
      py::arg("backend_type") = kv::borrow(refs.backend_type).attr("SIMULATOR"),
      py::arg("native_gate_set") = native_gate_list());
  // the record has no fields for these; they ride on the instance
  caps.attr("supports_batching") = py::bool_(true);
  caps.attr("supports_shots") = py::bool_(true);
  caps.attr("supports_state_vector") = py::bool_(true);
  caps.attr("supports_density_matrix") = py::bool_(false);
  return caps;
}

py::object get_backend_info(kv::Call& c) {
  py::object self = c.self();
  py::dict info;
  info["provider"] = py::str("Google");
  info["sdk"] = py::str("qsimcirq");
  info["version"] = qsimcirq().attr("__version__");
  info["backend_type"] = py::str("simulator");
  info["num_threads"] = self.attr("num_threads");
  info["use_gpu"] = self.attr("use_gpu");
  return info;
}

// ---------------------------------------------------------------- running

void check_initialized(py::handle self) {
  if (!kv::is_true(self.attr("_initialized"))) kv::runtime_error(kNotInitialized);
}

py::object bound_circuit(py::handle circuit, py::handle parameters) {
  if (!parameters.is_none() && kv::is_true(parameters)) return circuit.attr("bind_parameters")(parameters);
  return kv::borrow(circuit.ptr());
}

// A symbolic angle would reach the simulator as an unresolved symbol; the
// circuit has to be bound first.
void refuse_symbolic(py::handle circuit) {
  for (py::handle gate : circuit.attr("gates")) {
    py::object params = gate.attr("parameters");
    if (params.is_none() || !kv::is_true(params)) continue;
    for (py::handle value : params.attr("values")()) {
      std::string name;
      if (PyUnicode_Check(value.ptr())) {
        name = kv::str(value);
      } else if (is_instance(value, refs.parameter)) {
        if (!kv::is_true(value.attr("is_symbolic")) && !py::object(value.attr("value")).is_none()) continue;
        name = kv::str(value.attr("name"));
      } else {
        continue;
      }
      kv::value_error("Parameter '" + name + "' is symbolic; bind a value to it before running the circuit");
    }
  }
}

py::object converted(py::handle self, py::handle circuit) {
  refuse_symbolic(circuit);
  return self.attr("_unified_to_cirq")(circuit);
}

bool is_measurement(py::handle op) {
  py::object gate = kv::maybe_attr(op, "gate");
  return gate && is_instance(gate, refs.measurement_gate);
}

py::object execute(kv::Call& c) {
  py::object self = c.self();
  check_initialized(self);
  py::object circuit = bound_circuit(c["circuit"], c["parameters"]);
  py::object cirq_circuit = converted(self, circuit);
  py::object qubits = kv::import("builtins").attr("sorted")(cirq_circuit.attr("all_qubits")());
  bool measures = false;
  for (py::handle moment : cirq_circuit) {
    for (py::handle op : moment)
      if ((measures = is_measurement(op))) break;
    if (measures) break;
  }
  if (!measures) {
    py::dict key;
    key["key"] = py::str(kMeasureKey);
    cirq_circuit.attr("append")(
        kv::steal(PyObject_Call(cirq().attr("measure").ptr(), py::tuple(qubits).ptr(), key.ptr())));
  }
  py::object shots = c["shots"];
  long long n_shots = c.i64("shots");
  try {
    py::object run = self.attr("simulator").attr("run")(cirq_circuit, py::arg("repetitions") = shots);
    py::object rows = run.attr("measurements")[py::str(kMeasureKey)];
    engine::RowCounts distinct = count_rows(rows);
    py::dict counts, probabilities;
    for (size_t i = 0; i < distinct.keys.size(); ++i) {
      if (n_shots == 0) kv::raise(PyExc_ZeroDivisionError, "division by zero");
      py::str key(distinct.keys[i]);
      counts[key] = py::int_(distinct.counts[i]);
      probabilities[key] = py::float_(static_cast<double>(distinct.counts[i]) / static_cast<double>(n_shots));
    }
    py::dict metadata;
    metadata["backend"] = py::str("qsim");
    metadata["shots"] = shots;
    metadata["num_qubits"] = py::int_(py::len(qubits));
    metadata["num_threads"] = self.attr("num_threads");
    metadata["use_gpu"] = self.attr("use_gpu");
    py::object result = kv::borrow(refs.result)(py::arg("counts") = counts, py::arg("probabilities") = probabilities,
                                                py::arg("total_shots") = shots, py::arg("metadata") = metadata);
    result.attr("samples") = rows;
    return result;
  } catch (py::error_already_set& e) {
    if (ordinary(e)) logger().error("qsim execution failed: " + text(e));
    throw;
  }
}

py::object execute_batch(kv::Call& c) {
  py::object self = c.self();
  py::object circuits = c["circuits"];
  py::object parameters = c["parameters"];
  Py_ssize_t n = py::len(circuits);
  if (!parameters.is_none()) n = std::min(n, static_cast<Py_ssize_t>(py::len(parameters)));
  py::list results;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object entry = parameters.is_none() ? py::none() : py::object(parameters[py::int_(i)]);
    results.append(self.attr("execute")(circuits[py::int_(i)], py::arg("shots") = c["shots"],
                                        py::arg("parameters") = entry));
  }
  return results;
}

py::object get_state_vector(kv::Call& c) {
  py::object self = c.self();
  check_initialized(self);
  py::object cirq_circuit = converted(self, c["circuit"]);
  py::list kept;
  for (py::handle moment : cirq_circuit) {
    bool measures = false;
    for (py::handle op : moment)
      if ((measures = is_measurement(op))) break;
    if (!measures) kept.append(moment);
  }
  py::object unmeasured = cirq().attr("Circuit")(kept);
  return self.attr("simulator").attr("simulate")(unmeasured).attr("state_vector")();
}

// <psi| Z (x) I (x) ... |psi>, Z on the most significant index bit, straight
// from the amplitudes: no operator of 4^n entries is ever formed.
template <class T>
double z_expectation(const std::complex<T>* amp, size_t length) {
  double upper = 0.0, lower = 0.0;
  size_t half = length / 2;
  for (size_t i = 0; i < half; ++i) upper += std::norm(std::complex<double>(amp[i]));
  for (size_t i = half; i < length; ++i) lower += std::norm(std::complex<double>(amp[i]));
  return upper - lower;
}

py::object compute_expectation(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = bound_circuit(c["circuit"], c["parameters"]);
  py::object state = self.attr("get_state_vector")(circuit);
  py::object observable = c["observable"];
  if (!PyUnicode_Check(observable.ptr()) || !kv::equal(observable, py::str("Z")))
    kv::not_implemented("Observable type " + kv::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(observable.ptr())))) +
                        " not yet supported");
  long long n = kv::as_i64(kv::to_int(circuit.attr("n_qubits"), "n_qubits"));
  bool complex64 = kv::str(kv::import("numpy").attr("asarray")(state).attr("dtype")) == "complex64";
  py::object amplitudes = kv::asarray(state, complex64 ? "complex64" : "complex128");
  kv::ArrayView view(amplitudes);
  size_t length = static_cast<size_t>(view.size());
  if (n < 1 || n > 62 || length != (size_t{1} << n))
    kv::value_error("shape mismatch: Z on " + std::to_string(n) + " qubits acts on " +
                    (n >= 1 && n <= 62 ? std::to_string(size_t{1} << n) : std::string("2**") + std::to_string(n)) +
                    " amplitudes, the state has " + std::to_string(length));
  double value;
  {
    py::gil_scoped_release nogil;
    value = complex64 ? z_expectation(view.as<std::complex<float>>(), length)
                      : z_expectation(view.as<std::complex<double>>(), length);
  }
  return py::float_(value);
}

// ---------------------------------------------------------------- the abstract interface

py::object close(kv::Call& c) {
  c.self().attr("_initialized") = py::bool_(false);
  logger().info("qsim backend closed");
  return py::none();
}

// Construction already built the simulator; nothing is left to connect.
kv::Coro initialize(kv::Call) { co_return py::none(); }

kv::Coro execute_circuit(kv::Call c) {
  py::object self = c.self();
  py::object circuit = c["circuit"];
  if (is_instance(circuit, refs.interface_circuit)) circuit = from_interface_circuit(circuit);
  py::object parameters = c.kwargs().attr("get")("parameters");
  co_return self.attr("execute")(circuit, py::arg("shots") = c["shots"], py::arg("parameters") = parameters);
}

void define_QsimBackend(kv::Module& mod) {
  auto nothing = [](kv::Call&) -> py::object { return py::none(); };
  mod.class_("QsimBackend")
      .base(kv::borrow(refs.backend_class))
      .doc("Local state-vector simulator over qsim (qsimcirq), for circuit-model circuits.")
      .def("__init__(self, num_threads: int | None = None, use_gpu: bool = False, verbosity: int = 0)", init)
      .def_async("initialize(self)", initialize, "Nothing to connect: the simulator is built by the constructor.")
      .def_async("execute_circuit(self, circuit, shots: int = 1000, **kwargs)", execute_circuit,
                 "Runs a circuit-model circuit, or a backend-interface circuit converted to one, through "
                 "`execute`; the keyword `parameters` is passed on.")
      .def("get_capabilities(self)", get_capabilities)
      .def("get_backend_info(self)", get_backend_info)
      .def("is_available(self)", [](kv::Call& c) -> py::object { return c.self().attr("_initialized"); })
      .def("_unified_to_cirq(self, circuit)", [](kv::Call& c) -> py::object { return c["circuit"].attr("to_cirq")(); },
           "The circuit as a Cirq circuit, through the circuit model's own conversion.")
      .def("reset(self)", nothing)
      .def("close(self)", close)
      .def("execute(self, circuit, shots: int = 1000, parameters: dict | None = None)", execute,
           "Samples the circuit; counts and probabilities are keyed by bitstring, lowest qubit first.")
      .def("execute_batch(self, circuits: list, shots: int = 1000, parameters: list | None = None)", execute_batch,
           "Runs the circuits one after another, paired with their parameter entries.")
      .def("get_state_vector(self, circuit)", get_state_vector,
           "The final state without the circuit's measurements; the first qubit is the most significant bit.")
      .def("compute_expectation(self, circuit, observable, parameters: dict | None = None)", compute_expectation,
           "The expectation value of Z on the first qubit; 'Z' is the only observable taken.")
      .build();
}

void define_create_hallowen(kv::Module& mod) {
  py::object cls = mod.handle().attr("QsimBackend");
  mod.def(
      "create_hallowen(num_threads: int | None = None, use_gpu: bool = False)",
      [cls](kv::Call& c) -> py::object {
        return cls(py::arg("num_threads") = c["num_threads"], py::arg("use_gpu") = c["use_gpu"]);
      },
      "A QsimBackend with the given thread count and GPU request, verbosity 0.");
}

void load_qsim(kv::Module& mod) {
  kv::OptionalModule cirq_mod = kv::optional_import("cirq");
  kv::OptionalModule qsim = cirq_mod.available ? kv::optional_import("qsimcirq") : kv::OptionalModule{};
  has_qsim = cirq_mod.available && qsim.available;
  mod.attr("HAS_QSIM", py::bool_(has_qsim));
  if (!has_qsim) return;
  mod.attr("cirq", cirq_mod.module);
  mod.attr("qsimcirq", qsim.module);
  refs.cirq = kv::forever(cirq_mod.module);
  refs.qsimcirq = kv::forever(qsim.module);
  refs.measurement_gate = kv::forever(cirq_mod.module.attr("MeasurementGate"));
}

}  // namespace

KV_MODULE(mod) {
  mod.handle().attr("__doc__") = py::str("Local state-vector simulator backend over qsim.");
  mod.attr("np", kv::import("numpy"));
  py::object model = kv::import("korvid.core.ambrelith");
  kv::import("korvid.core.circuit_converters");  // attaches UnifiedCircuit.to_cirq
  py::object interface = kv::import("korvid.backends.brisgane");
  refs.circuit_gate_type = kv::forever(model.attr("GateType"));
  refs.parameter = kv::forever(model.attr("Parameter"));
  refs.unified_circuit = kv::forever(model.attr("UnifiedCircuit"));
  refs.interface_circuit = kv::forever(interface.attr("QuantumCircuit"));
  refs.capabilities = kv::forever(interface.attr("BackendCapabilities"));
  refs.backend_type = kv::forever(interface.attr("BackendType"));
  refs.result = kv::forever(interface.attr("ExecutionResult"));
  refs.backend_class = kv::forever(interface.attr("QuantumBackend"));
  for (const char* name : {"UnifiedCircuit", "GateType", "Parameter"}) mod.attr(name, model.attr(name));
  for (const char* name : {"QuantumBackend", "BackendCapabilities", "BackendType", "ExecutionResult"})
    mod.attr(name, interface.attr(name));
  py::tuple natives(12);
  constexpr const char* kNative[] = {"H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"};
  for (size_t i = 0; i < 12; ++i) natives[i] = model.attr("GateType").attr(kNative[i]);
  refs.native_gates = kv::forever(natives);
  mod.attr("logger", logger().handle());
  load_qsim(mod);
  define_QsimBackend(mod);
  define_create_hallowen(mod);
}
