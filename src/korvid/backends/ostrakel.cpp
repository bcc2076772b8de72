// korvid.backends.ostrakel: a local state-vector backend over PennyLane's
// Lightning devices, for circuit-model circuits.
//
// Each run goes through the instance's `_create_device` and
// `_unified_to_pennylane`, so a subclass can replace either. When the device
// hook is our own, devices are kept per width with their compiled
// preprocessing: a Lightning device starts every execution from a fresh state,
// so reusing one gives the same results without rebuilding it every call.
#include <string>

#include "kv/kv.h"

#include "korvid/backends/common/angles.h"
#include "korvid/common/backend_interface.h"
#include "korvid/backends/common/results.h"
#include "korvid/common/simulators.h"

// Load-time imports: korvid.core.ambrelith (UnifiedCircuit, GateType, Parameter),
// korvid.backends.brisgane (QuantumBackend, BackendCapabilities, BackendType,
// ExecutionResult, QuantumCircuit).

namespace {

namespace backends = korvid::backends;

kv::Logger logger;
kv::Kept qml;                // pennylane, when it imports
kv::Kept quantum_script;     // qml.tape.QuantumScript
kv::Kept gate_map;           // circuit-model GateType -> PennyLane operation class
kv::Kept own_create_device;  // LightningBackend._create_device as defined here
backends::CircuitModel model;
backends::Interface brisgane;
bool has_pennylane = false;

constexpr const char* kNeedPennylane =
    "PennyLane is required for LightningBackend. Install with: pip install pennylane pennylane-lightning";
constexpr const char* kNotInitialized = "LightningBackend not initialized";
constexpr const char* kGpuDevice = "lightning.gpu";
constexpr const char* kCpuDevice = "lightning.qubit";
constexpr unsigned kAmplitudeBytes = 16;  // Lightning's complex128

// The backend-interface kinds run here: the twelve with a PennyLane operation in the gate map.
constexpr engine::GateKind kInterfaceKinds[] = {
    engine::GateKind::kH,  engine::GateKind::kX,    engine::GateKind::kY,  engine::GateKind::kZ,
    engine::GateKind::kS,  engine::GateKind::kT,    engine::GateKind::kRX, engine::GateKind::kRY,
    engine::GateKind::kRZ, engine::GateKind::kCNOT, engine::GateKind::kCZ, engine::GateKind::kSWAP};

// ---------------------------------------------------------------- construction

constexpr const char* kGpuUnavailable = "GPU device unavailable ({}), falling back to CPU";
constexpr const char* kInitialized = "LightningBackend initialized (device={})";

void init(kv::Call& c) {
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
      qml.attr("device")(kGpuDevice, py::arg("wires") = 2);
      self.attr("_gpu_available") = py::bool_(true);
      self.attr("device_name") = py::str(kGpuDevice);
      logger.info("Lightning GPU device available");
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      logger.warning(kv::sformat(kGpuUnavailable, kv::text(kv::error_text(e))));
      self.attr("device_name") = py::str(kCpuDevice);
      self.attr("_gpu_available") = py::bool_(false);
    }
  }
  self.attr("_initialized") = py::bool_(true);
  logger.info(kv::sformat(kInitialized, py::str(self.attr("device_name"))));
}

py::object create_device(kv::Call& c) {
  return qml.attr("device")(c.self().attr("device_name"), py::arg("wires") = c["n_qubits"],
                              py::arg("shots") = c["shots"]);
}

// ---------------------------------------------------------------- capabilities and information

py::object get_capabilities(kv::Call& c) {
  bool gpu = kv::is_true(c.self().attr("_gpu_available"));
  return backends::simulator_capabilities(brisgane, model, gpu ? 30 : 25);
}

py::object get_backend_info(kv::Call& c) {
  py::object self = c.self();
  py::dict info;
  info["provider"] = py::str("PennyLane");
  info["sdk"] = py::str("pennylane-lightning");
  info["device"] = self.attr("device_name");
  info["version"] = qml.attr("__version__");
  info["backend_type"] = py::str("simulator");
  info["gpu_used"] = self.attr("_gpu_available");
  return info;
}

// ---------------------------------------------------------------- conversion

// A parameter value as a number: bound Parameter records give their value, and
// one still symbolic cannot be simulated.
py::object numeric_value(py::handle value) {
  if (!py::isinstance(value, model.parameter)) return py::reinterpret_borrow<py::object>(value);
  py::object bound = value.attr("value");
  if (kv::is_true(value.attr("is_symbolic")) || bound.is_none())
    kv::value_error(kv::sformat(backends::kSymbolicParameter, value.attr("name")));
  return bound;
}

constexpr const char* kQubitOutOfRange = "Qubit indices must be in range [0, {}), got {}";

// A qubit outside [0, n_qubits): a negative one would be read by the device as a label, or wrapped
// by a list lookup onto the last qubit, and one past the register names a wire the device lacks (a
// gate list written without add_gate, or a circuit read from a dict, can hold either).
void refuse_out_of_range(py::handle qubits, py::handle n_qubits) {
  py::int_ zero(0);
  for (py::handle q : kv::each(qubits))
    if (kv::compare(q, zero, Py_LT) || !kv::compare(q, n_qubits, Py_LT))
      kv::value_error(kv::sformat(kQubitOutOfRange, n_qubits, q));
}

constexpr const char* kNotConverted = "Gate type {} not supported in PennyLane conversion";
constexpr const char* kBadConfiguration = "Unsupported gate configuration: {}";

py::object unified_to_pennylane(kv::Call& c) {
  py::object circuit = c["circuit"];
  py::object n_qubits = circuit.attr("n_qubits");
  py::list ops;
  for (py::handle gate : kv::each(circuit.attr("gates"))) {
    py::object kind = gate.attr("gate_type");
    py::object qubits = gate.attr("targets");
    py::object params = gate.attr("parameters");
    bool has_params = !params.is_none() && kv::is_true(params);
    py::object cls = kv::get_or(gate_map, kind);
    if (!cls) {
      logger.warning(kv::sformat(kNotConverted, py::str(kind)));
      continue;
    }
    refuse_out_of_range(qubits, n_qubits);
    Py_ssize_t n = py::len(qubits);
    if (has_params) {
      py::object first = py::reinterpret_borrow<py::object>(*py::iter(params.attr("values")()));
      ops.append(cls(numeric_value(first), py::arg("wires") = qubits[py::int_(0)]));
    } else if (n == 1) {
      ops.append(cls(py::arg("wires") = qubits[py::int_(0)]));
    } else if (n == 2) {
      ops.append(cls(py::arg("wires") = py::list(qubits)));
    } else {
      logger.warning(kv::sformat(kBadConfiguration, py::str(gate)));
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
  return kv::is_bound_method(hook, own_create_device);
}

// A Lightning device reuses its state buffer between executions, so a kept
// device serves one run at a time: it is taken from the pool for the run, and
// threads running at once get devices of their own. A width whose state this
// machine cannot hold is refused before any device is asked for: Lightning
// would crash the process on it.
Prepared prepare_device(py::handle self, py::handle n_qubits, py::handle shots) {
  backends::refuse_unallocatable_state(n_qubits, kAmplitudeBytes);
  if (!own_device_hook(self)) return {self.attr("_create_device")(n_qubits, py::arg("shots") = shots), {}, {}, {}, {}};
  py::object cache = kv::maybe_attr(self, "_device_cache");
  py::object pool;
  if (cache && py::isinstance<py::dict>(cache)) {
    py::object key = py::make_tuple(self.attr("device_name"), n_qubits);
    pool = kv::get_or(cache, key);
    if (!pool) {
      pool = py::list();
      cache[key] = pool;
    }
    if (py::len(pool) > 0) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(pool.attr("pop")());
      return {entry[0], entry[1], entry[2], pool, entry};
    }
  }
  // shots travel with each run, so one analytic device serves every shot count
  py::object device = qml.attr("device")(self.attr("device_name"), py::arg("wires") = n_qubits);
  py::object config = device.attr("setup_execution_config")();
  py::object program = device.attr("preprocess_transforms")(config);
  return {device, config, program, pool, py::make_tuple(device, config, program)};
}

// The one measurement of a circuit's operations, run once on the prepared device.
py::object run_once(const Prepared& p, py::handle ops, py::handle measurement, py::handle shots) {
  py::list measurements;
  measurements.append(measurement);
  py::object tape = quantum_script(ops, measurements, py::arg("shots") = shots);
  py::list tapes;
  tapes.append(tape);
  if (!p.program) return qml.attr("execute")(tapes, p.device)[py::int_(0)];
  py::tuple processed = p.program(tapes);
  py::object results = p.device.attr("execute")(processed[0], p.config);
  py::object out = processed[1](results)[py::int_(0)];
  if (p.pool) kv::append(p.pool, p.entry);  // a device that failed its run is not kept
  return out;
}

// One row per shot, one column per qubit, whatever shape the device returned:
// a single shot may come with or without its shot axis, and one qubit without
// its column.
py::object outcome_rows(py::handle raw, long long shots) {
  py::object rows = kv::numpy().attr("array")(raw);
  if (py::len(rows.attr("shape")) < 2) rows = rows.attr("reshape")(shots, -1);
  return rows;
}

// Lightning samples at least one shot; its own refusal speaks of shot vectors and copies.
constexpr const char* kNoShots = "shots must be a positive number of samples, got {}";

constexpr const char* kExecutionFailed = "Lightning execution failed: {}";

py::object execute(kv::Call& c) {
  py::object self = c.self();
  backends::check_initialized(self, kNotInitialized);
  py::object shots = c["shots"];
  long long n_shots = c.i64("shots");
  if (n_shots < 1) kv::value_error(kv::sformat(kNoShots, shots));
  py::object circuit = backends::bound_circuit(c["circuit"], c["parameters"]);
  backends::refuse_non_finite_angles(circuit);
  py::object n_qubits = circuit.attr("n_qubits");
  Prepared device = prepare_device(self, n_qubits, shots);
  py::object ops = self.attr("_unified_to_pennylane")(circuit);
  py::object sample = qml.attr("sample")();
  try {
    py::object rows = outcome_rows(run_once(device, ops, sample, shots), n_shots);
    py::dict metadata;
    metadata["backend"] = py::str("lightning");
    metadata["device"] = self.attr("device_name");
    metadata["shots"] = shots;
    metadata["num_qubits"] = n_qubits;
    metadata["gpu_used"] = self.attr("_gpu_available");
    return backends::sampled_result(brisgane.result, rows, shots, metadata);
  } catch (py::error_already_set& e) {
    if (kv::is_ordinary_error(e)) logger.error(kv::sformat(kExecutionFailed, kv::text(kv::error_text(e))));
    throw;
  }
}

py::object get_state_vector(kv::Call& c) {
  py::object self = c.self();
  backends::check_initialized(self, kNotInitialized);
  py::object circuit = c["circuit"];
  backends::refuse_non_finite_angles(circuit);
  Prepared device = prepare_device(self, circuit.attr("n_qubits"), py::none());
  py::object ops = self.attr("_unified_to_pennylane")(circuit);
  return kv::asarray(run_once(device, ops, qml.attr("state")(), py::none()));
}

py::object compute_expectation(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = backends::bound_circuit(c["circuit"], c["parameters"]);
  backends::refuse_non_finite_angles(circuit);
  Prepared device = prepare_device(self, circuit.attr("n_qubits"), py::none());
  py::object ops = self.attr("_unified_to_pennylane")(circuit);
  py::object observable = c["observable"];
  if (py::isinstance<py::str>(observable) && kv::equal(observable, "Z")) observable = qml.attr("PauliZ")(0);
  py::object value = run_once(device, ops, qml.attr("expval")(observable), py::none());
  // float() itself: py::float_ would keep a numpy float as it is
  return kv::float_of(value);
}

// ---------------------------------------------------------------- the abstract interface

void close(kv::Call& c) {
  py::object self = c.self();
  self.attr("_initialized") = py::bool_(false);
  self.attr("dev") = py::none();
  self.attr("_device_cache") = py::dict();
  logger.info("Lightning backend closed");
}

// Construction already prepared everything; nothing is left to connect.
kv::Coro initialize(kv::Call) { co_return py::none(); }

kv::Coro execute_circuit(kv::Call c) {
  co_return backends::execute_through_execute(c, brisgane, model, kInterfaceKinds);
}

void define_LightningBackend(kv::Module& mod) {
  auto nothing = [](kv::Call&) {};
  py::object cls =
      mod.class_("LightningBackend")
          .base(brisgane.backend)
          .doc("Local state-vector simulator over PennyLane Lightning (lightning.qubit, or lightning.gpu where "
               "it can be created), for circuit-model circuits.")
          .def("__init__(self, device: str = 'lightning.qubit', wires: int | None = None, shots: int = 1000)", init)
          .def_async("initialize(self)", initialize, "Nothing to connect: the backend is ready once constructed.")
          .def_async("execute_circuit(self, circuit, shots: int = 1000, **kwargs)", execute_circuit,
                 backends::kExecuteCircuitDoc)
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
          .def("execute_batch(self, circuits: list, shots: int = 1000, parameters: list | None = None)",
               backends::execute_batch, backends::kExecuteBatchDoc)
          .def("get_state_vector(self, circuit)", get_state_vector,
               "The exact final state; qubit 0 is the most significant bit of the index.")
          .def("compute_expectation(self, circuit, observable, parameters: dict | None = None)", compute_expectation,
               "The exact expectation value of the observable; the text 'Z' stands for Z on qubit 0.")
          .build();
  own_create_device = cls.attr("_create_device");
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
  qml = pl.module;
  quantum_script = pl.module.attr("tape").attr("QuantumScript");
  constexpr std::pair<const char*, const char*> kGateMap[] = {
      {"H", "Hadamard"}, {"X", "PauliX"}, {"Y", "PauliY"}, {"Z", "PauliZ"}, {"S", "S"},       {"T", "T"},
      {"RX", "RX"},      {"RY", "RY"},    {"RZ", "RZ"},    {"CNOT", "CNOT"}, {"CZ", "CZ"},    {"SWAP", "SWAP"}};
  py::dict map;
  for (auto [kind, op] : kGateMap) map[model.gate_type.attr(kind)] = pl.module.attr(op);
  gate_map = map;
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Local state-vector simulator backend over PennyLane Lightning.");
    mod.attr("np", kv::numpy());
  model.load(mod);
  brisgane.load(mod, {"QuantumBackend", "BackendCapabilities", "BackendType", "ExecutionResult"});
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  load_pennylane(mod);
  define_LightningBackend(mod);
  define_create_ostrakel(mod);
}
