// korvid.backends.ostrakel: a local state-vector backend over PennyLane's
// Lightning devices, for circuit-model circuits.
//
// Each run goes through the instance's `_create_device` and
// `_unified_to_pennylane`, so a subclass can replace either. When the device
// hook is our own, devices are kept per width with their compiled
// preprocessing: a Lightning device starts every execution from a fresh state,
// so reusing one gives the same results without rebuilding it every call.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kv/kv.h"

#include "engine/counts.h"

namespace {

struct Refs {
  PyObject* numpy = nullptr;
  PyObject* qml = nullptr;             // pennylane, when it imports
  PyObject* script = nullptr;          // qml.tape.QuantumScript
  PyObject* gate_map = nullptr;        // circuit-model GateType -> PennyLane operation class
  PyObject* native_gates = nullptr;    // tuple of the twelve circuit-model members, in order
  PyObject* circuit_gate_type = nullptr;  // korvid.core.ambrelith.GateType
  PyObject* parameter = nullptr;       // korvid.core.ambrelith.Parameter
  PyObject* unified_circuit = nullptr; // korvid.core.ambrelith.UnifiedCircuit
  PyObject* interface_circuit = nullptr;  // korvid.backends.brisgane.QuantumCircuit
  PyObject* capabilities = nullptr;    // BackendCapabilities
  PyObject* backend_type = nullptr;    // BackendType
  PyObject* result = nullptr;          // ExecutionResult
  PyObject* backend_class = nullptr;   // LightningBackend
  PyObject* own_create_device = nullptr;
};
Refs refs;
bool has_pennylane = false;

const kv::Logger& logger() {
  static const auto* l = new kv::Logger("korvid.backends.ostrakel");
  return *l;
}

constexpr const char* kNeedPennylane =
    "PennyLane is required for LightningBackend. Install with: pip install pennylane pennylane-lightning";
constexpr const char* kNotInitialized = "LightningBackend not initialized";
constexpr const char* kGpuDevice = "lightning.gpu";
constexpr const char* kCpuDevice = "lightning.qubit";

py::object qml() { return kv::borrow(refs.qml); }
py::object numpy() { return kv::borrow(refs.numpy); }
bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }
std::string text(const py::error_already_set& e) { return kv::str(e.value()); }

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

// The backend interface's gate kinds that have a circuit-model gate this
// backend runs; measurements are dropped since every qubit is sampled anyway.
constexpr std::pair<const char*, const char*> kInterfaceKinds[] = {
    {"HADAMARD", "H"}, {"PAULI_X", "X"}, {"PAULI_Y", "Y"}, {"PAULI_Z", "Z"}, {"S", "S"},       {"T", "T"},
    {"RX", "RX"},      {"RY", "RY"},     {"RZ", "RZ"},     {"CNOT", "CNOT"}, {"CZ", "CZ"},     {"SWAP", "SWAP"}};

// A backend-interface QuantumCircuit as a UnifiedCircuit; a gate kind with no
// counterpart is refused rather than left out, so no result is silently wrong.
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
    py::object params = gate.attr("parameters");
    py::object qubits = py::list(gate.attr("qubits"));
    py::object member = kv::borrow(refs.circuit_gate_type).attr(target);
    if (target[0] == 'R') {
      py::dict angle;
      angle["angle"] = params[py::str("angle")];
      add(member, qubits, py::arg("parameters") = angle);
    } else {
      add(member, qubits);
    }
  }
  return unified;
}

// ---------------------------------------------------------------- construction

py::object init(kv::Call& c) {
  if (!has_pennylane) kv::import_error(kNeedPennylane);
  py::object self = c.self();
  std::string device = c.str("device");
  self.attr("device_name") = c["device"];
  self.attr("n_wires") = c["wires"];
  self.attr("default_shots") = c["shots"];
  self.attr("dev") = py::none();
  self.attr("_gpu_available") = py::bool_(false);
  self.attr("_device_cache") = py::dict();
  if (device == kGpuDevice || device == "auto") {
    try {
      qml().attr("device")(kGpuDevice, py::arg("wires") = 2);
      self.attr("_gpu_available") = py::bool_(true);
      self.attr("device_name") = py::str(kGpuDevice);
      logger().info("Lightning GPU device available");
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      logger().warning("GPU device unavailable (" + text(e) + "), falling back to CPU");
      self.attr("device_name") = py::str(kCpuDevice);
      self.attr("_gpu_available") = py::bool_(false);
    }
  }
  self.attr("_initialized") = py::bool_(true);
  logger().info("LightningBackend initialized (device=" + kv::str(self.attr("device_name")) + ")");
  return py::none();
}

py::object create_device(kv::Call& c) {
  return qml().attr("device")(c.self().attr("device_name"), py::arg("wires") = c["n_qubits"],
                              py::arg("shots") = c["shots"]);
}

// ---------------------------------------------------------------- capabilities and information

py::object native_gate_list() { return kv::steal(PySequence_List(refs.native_gates)); }

py::object get_capabilities(kv::Call& c) {
  bool gpu = kv::is_true(c.self().attr("_gpu_available"));
  py::object caps = kv::borrow(refs.capabilities)(
      py::arg("max_qubits") = gpu ? 30 : 25, py::arg("supported_gates") = native_gate_list(),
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
  info["provider"] = py::str("PennyLane");
  info["sdk"] = py::str("pennylane-lightning");
  info["device"] = self.attr("device_name");
  info["version"] = qml().attr("__version__");
  info["backend_type"] = py::str("simulator");
  info["gpu_used"] = self.attr("_gpu_available");
  return info;
}

// ---------------------------------------------------------------- conversion

// A parameter value as a number: bound Parameter records give their value, and
// one still symbolic cannot be simulated.
py::object numeric_value(py::handle value) {
  int is_param = PyObject_IsInstance(value.ptr(), refs.parameter);
  if (is_param < 0) throw py::error_already_set();
  if (!is_param) return kv::borrow(value.ptr());
  py::object bound = value.attr("value");
  if (kv::is_true(value.attr("is_symbolic")) || bound.is_none())
    kv::value_error("Parameter '" + kv::str(value.attr("name")) +
                    "' is symbolic; bind a value to it before running the circuit");
  return bound;
}

// Negative indices would be read by the device as labels, or wrapped by a list
// lookup onto the last qubit; they are never valid qubits.
void refuse_negative(py::handle qubits, py::handle n_qubits) {
  py::object zero = py::int_(0);
  for (py::handle q : qubits)
    if (kv::compare(q, zero, Py_LT)) kv::value_error("Qubit indices must be in range [0, " + kv::str(n_qubits) + ")");
}

py::object unified_to_pennylane(kv::Call& c) {
  py::object circuit = c["circuit"];
  py::object n_qubits = circuit.attr("n_qubits");
  py::list ops;
  for (py::handle gate : circuit.attr("gates")) {
    py::object kind = gate.attr("gate_type");
    py::object qubits = gate.attr("targets");
    py::object params = gate.attr("parameters");
    bool has_params = !params.is_none() && kv::is_true(params);
    PyObject* op_class = PyDict_GetItemWithError(refs.gate_map, kind.ptr());
    if (!op_class) {
      if (PyErr_Occurred()) throw py::error_already_set();
      logger().warning("Gate type " + kv::str(kind) + " not supported in PennyLane conversion");
      continue;
    }
    refuse_negative(qubits, n_qubits);
    py::handle cls(op_class);
    Py_ssize_t n = py::len(qubits);
    if (has_params) {
      py::object first = py::reinterpret_borrow<py::object>(*py::iter(params.attr("values")()));
      ops.append(cls(numeric_value(first), py::arg("wires") = qubits[py::int_(0)]));
    } else if (n == 1) {
      ops.append(cls(py::arg("wires") = qubits[py::int_(0)]));
    } else if (n == 2) {
      ops.append(cls(py::arg("wires") = py::list(qubits)));
    } else {
      logger().warning("Unsupported gate configuration: " + kv::str(gate));
    }
  }
  return ops;
}

// ---------------------------------------------------------------- running

struct Prepared {
  py::object device;
  py::object config;   // set with a kept device: run through its own preprocessing
  py::object program;
  py::object pool;     // where a kept device goes back once its run is over
  py::object entry;
};

bool own_device_hook(py::handle self) {
  py::object hook = self.attr("_create_device");
  return PyMethod_Check(hook.ptr()) && PyMethod_GET_FUNCTION(hook.ptr()) == refs.own_create_device;
}

// A Lightning device reuses its state buffer between executions, so a kept
// device serves one run at a time: it is taken from the pool for the run, and
// threads running at once get devices of their own.
Prepared prepare_device(py::handle self, py::handle n_qubits, py::handle shots) {
  if (!own_device_hook(self)) return {self.attr("_create_device")(n_qubits, py::arg("shots") = shots), {}, {}, {}, {}};
  py::object cache = kv::maybe_attr(self, "_device_cache");
  py::object pool;
  if (cache && PyDict_Check(cache.ptr())) {
    py::object key = py::make_tuple(self.attr("device_name"), n_qubits);
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    if (hit) {
      pool = kv::borrow(hit);
    } else {
      pool = py::list();
      cache[key] = pool;
    }
    if (PyList_GET_SIZE(pool.ptr()) > 0) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(pool.attr("pop")());
      return {entry[0], entry[1], entry[2], pool, entry};
    }
  }
  // shots travel with each run, so one analytic device serves every shot count
  py::object device = qml().attr("device")(self.attr("device_name"), py::arg("wires") = n_qubits);
  py::object config = device.attr("setup_execution_config")();
  py::object program = device.attr("preprocess_transforms")(config);
  return {device, config, program, pool, py::make_tuple(device, config, program)};
}

// The one measurement of a circuit's operations, run once on the prepared device.
py::object run_once(const Prepared& p, py::handle ops, py::handle measurement, py::handle shots) {
  py::list measurements;
  measurements.append(measurement);
  py::object tape = kv::borrow(refs.script)(ops, measurements, py::arg("shots") = shots);
  py::list tapes;
  tapes.append(tape);
  if (!p.program) return qml().attr("execute")(tapes, p.device)[py::int_(0)];
  py::tuple processed = p.program(tapes);
  py::object results = p.device.attr("execute")(processed[0], p.config);
  py::object out = processed[1](results)[py::int_(0)];
  if (p.pool) p.pool.attr("append")(p.entry);  // a device that failed its run is not kept
  return out;
}

void check_initialized(py::handle self) {
  if (!kv::is_true(self.attr("_initialized"))) kv::runtime_error(kNotInitialized);
}

py::object bound_circuit(py::handle circuit, py::handle parameters) {
  if (!parameters.is_none() && kv::is_true(parameters)) return circuit.attr("bind_parameters")(parameters);
  return kv::borrow(circuit.ptr());
}

// One row per shot, one column per qubit, whatever shape the device returned:
// a single shot may come with or without its shot axis, and one qubit without
// its column.
py::object outcome_rows(py::handle raw, long long shots) {
  py::object rows = numpy().attr("array")(raw);
  if (py::len(rows.attr("shape")) < 2) rows = rows.attr("reshape")(shots, -1);
  return rows;
}

py::object execute(kv::Call& c) {
  py::object self = c.self();
  check_initialized(self);
  py::object circuit = bound_circuit(c["circuit"], c["parameters"]);
  py::object shots = c["shots"];
  long long n_shots = c.i64("shots");
  py::object n_qubits = circuit.attr("n_qubits");
  Prepared device = prepare_device(self, n_qubits, shots);
  py::object ops = self.attr("_unified_to_pennylane")(circuit);
  py::object sample = qml().attr("sample")();
  try {
    py::object rows = outcome_rows(run_once(device, ops, sample, shots), n_shots);
    engine::RowCounts distinct = count_rows(rows);
    py::dict counts, probabilities;
    for (size_t i = 0; i < distinct.keys.size(); ++i) {
      if (n_shots == 0) kv::raise(PyExc_ZeroDivisionError, "division by zero");
      py::str key(distinct.keys[i]);
      counts[key] = py::int_(distinct.counts[i]);
      probabilities[key] = py::float_(static_cast<double>(distinct.counts[i]) / static_cast<double>(n_shots));
    }
    py::dict metadata;
    metadata["backend"] = py::str("lightning");
    metadata["device"] = self.attr("device_name");
    metadata["shots"] = shots;
    metadata["num_qubits"] = n_qubits;
    metadata["gpu_used"] = self.attr("_gpu_available");
    py::object result = kv::borrow(refs.result)(py::arg("counts") = counts, py::arg("probabilities") = probabilities,
                                                py::arg("total_shots") = shots, py::arg("metadata") = metadata);
    result.attr("samples") = rows;
    return result;
  } catch (py::error_already_set& e) {
    if (ordinary(e)) logger().error("Lightning execution failed: " + text(e));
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
  py::object circuit = c["circuit"];
  Prepared device = prepare_device(self, circuit.attr("n_qubits"), py::none());
  py::object ops = self.attr("_unified_to_pennylane")(circuit);
  return numpy().attr("asarray")(run_once(device, ops, qml().attr("state")(), py::none()));
}

py::object compute_expectation(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = bound_circuit(c["circuit"], c["parameters"]);
  Prepared device = prepare_device(self, circuit.attr("n_qubits"), py::none());
  py::object ops = self.attr("_unified_to_pennylane")(circuit);
  py::object observable = c["observable"];
  if (PyUnicode_Check(observable.ptr()) && kv::equal(observable, py::str("Z")))
    observable = qml().attr("PauliZ")(0);
  py::object value = run_once(device, ops, qml().attr("expval")(observable), py::none());
  return kv::steal(PyNumber_Float(value.ptr()));
}

// ---------------------------------------------------------------- the abstract interface

py::object close(kv::Call& c) {
  py::object self = c.self();
  self.attr("_initialized") = py::bool_(false);
  self.attr("dev") = py::none();
  self.attr("_device_cache") = py::dict();
  logger().info("Lightning backend closed");
  return py::none();
}

// Construction already prepared everything; nothing is left to connect.
kv::Coro initialize(kv::Call) { co_return py::none(); }

kv::Coro execute_circuit(kv::Call c) {
  py::object self = c.self();
  py::object circuit = c["circuit"];
  int interface = PyObject_IsInstance(circuit.ptr(), refs.interface_circuit);
  if (interface < 0) throw py::error_already_set();
  if (interface) circuit = from_interface_circuit(circuit);
  py::object parameters = c.kwargs().attr("get")("parameters");
  co_return self.attr("execute")(circuit, py::arg("shots") = c["shots"], py::arg("parameters") = parameters);
}

void define_LightningBackend(kv::Module& mod) {
  auto nothing = [](kv::Call&) -> py::object { return py::none(); };
  py::object cls =
      mod.class_("LightningBackend")
          .base(kv::borrow(refs.backend_class))
          .doc("Local state-vector simulator over PennyLane Lightning (lightning.qubit, or lightning.gpu where "
               "it can be created), for circuit-model circuits.")
          .def("__init__(self, device: str = 'lightning.qubit', wires: int | None = None, shots: int = 1000)", init)
          .def_async("initialize(self)", initialize, "Nothing to connect: the backend is ready once constructed.")
          .def_async("execute_circuit(self, circuit, shots: int = 1000, **kwargs)", execute_circuit,
                     "Runs a circuit-model circuit, or a backend-interface circuit converted to one, through "
                     "`execute`; the keyword `parameters` is passed on.")
          .def("_create_device(self, n_qubits: int, shots: int | None = None)", create_device,
               "A new PennyLane device of this backend's kind and the given width.")
          .def("get_capabilities(self)", get_capabilities)
          .def("get_backend_info(self)", get_backend_info)
          .def("is_available(self)", [](kv::Call& c) -> py::object { return c.self().attr("_initialized"); })
          .def("_unified_to_pennylane(self, circuit)", unified_to_pennylane,
               "The circuit's gates as PennyLane operations, in order.")
          .def("reset(self)", nothing)
          .def("close(self)", close)
          .def("execute(self, circuit, shots: int = 1000, parameters: dict | None = None)", execute,
               "Samples the circuit; counts and probabilities are keyed by bitstring, qubit 0 first.")
          .def("execute_batch(self, circuits: list, shots: int = 1000, parameters: list | None = None)", execute_batch,
               "Runs the circuits one after another, paired with their parameter entries.")
          .def("get_state_vector(self, circuit)", get_state_vector,
               "The exact final state; qubit 0 is the most significant bit of the index.")
          .def("compute_expectation(self, circuit, observable, parameters: dict | None = None)", compute_expectation,
               "The exact expectation value of the observable; the text 'Z' stands for Z on qubit 0.")
          .build();
  refs.own_create_device = kv::forever(cls.attr("_create_device"));
}

void define_create_ostrakel(kv::Module& mod) {
  py::object cls = mod.handle().attr("LightningBackend");
  mod.def(
      "create_ostrakel(use_gpu: bool = True)",
      [cls](kv::Call& c) -> py::object { return cls(c.flag("use_gpu") ? kGpuDevice : kCpuDevice); },
      "A LightningBackend on lightning.gpu where available (else lightning.qubit), or on lightning.qubit.");
}

void load_pennylane(kv::Module& mod) {
  kv::OptionalModule pl = kv::optional_import("pennylane");
  kv::OptionalModule pnp = pl.available ? kv::optional_import("pennylane.numpy") : kv::OptionalModule{};
  has_pennylane = pl.available && pnp.available;
  mod.attr("HAS_PENNYLANE", py::bool_(has_pennylane));
  if (!has_pennylane) return;
  mod.attr("qml", pl.module);
  mod.attr("pnp", pnp.module);
  refs.qml = kv::forever(pl.module);
  refs.script = kv::forever(pl.module.attr("tape").attr("QuantumScript"));
  constexpr std::pair<const char*, const char*> kGateMap[] = {
      {"H", "Hadamard"}, {"X", "PauliX"}, {"Y", "PauliY"}, {"Z", "PauliZ"}, {"S", "S"},       {"T", "T"},
      {"RX", "RX"},      {"RY", "RY"},    {"RZ", "RZ"},    {"CNOT", "CNOT"}, {"CZ", "CZ"},    {"SWAP", "SWAP"}};
  py::dict map;
  py::handle kinds(refs.circuit_gate_type);
  for (auto [kind, op] : kGateMap) map[kinds.attr(kind)] = pl.module.attr(op);
  refs.gate_map = kv::forever(map);
}

}  // namespace

KV_MODULE(mod) {
  mod.handle().attr("__doc__") = py::str("Local state-vector simulator backend over PennyLane Lightning.");
  refs.numpy = kv::forever(kv::import("numpy"));
  mod.attr("np", kv::borrow(refs.numpy));
  py::object model = kv::import("korvid.core.ambrelith");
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
  load_pennylane(mod);
  define_LightningBackend(mod);
  define_create_ostrakel(mod);
}
