// korvid.backends.ostrakel: a local state-vector backend over PennyLane's
// Lightning devices, for circuit-model circuits.
//
// Each run goes through the instance's `_create_device` and
// `_unified_to_pennylane`, so a subclass can replace either. When the device
// hook is our own, devices are kept per width with their compiled
// preprocessing: a Lightning device starts every execution from a fresh state,
// so reusing one gives the same results without rebuilding it every call.
#include <algorithm>
#include <cmath>
#include <string>

#include "kv/kv.h"

#include "engine/host/lowering.h"
#include "korvid/backends/common/angles.h"
#include "korvid/common/gate_refusals.h"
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
kv::Kept gate_map;           // circuit-model GateType -> index of its row in kOperations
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

// How each circuit-model kind becomes a PennyLane operation: a fixed gate on its
// wires, a rotation with its angle, or IonQ's native gates (which PennyLane has no
// class for) as the engine's own matrix in a QubitUnitary.
enum class Form { kFixed, kRotation, kMatrix };

struct Operation {
  engine::GateKind kind;  // named, and its qubits counted, as the engine has it
  const char* op;         // the PennyLane class
  Form form;
};

// One row per engine kind, in its order (checked below).
constexpr Operation kOperations[] = {
    {engine::GateKind::kH, "Hadamard", Form::kFixed},        {engine::GateKind::kX, "PauliX", Form::kFixed},
    {engine::GateKind::kY, "PauliY", Form::kFixed},          {engine::GateKind::kZ, "PauliZ", Form::kFixed},
    {engine::GateKind::kS, "S", Form::kFixed},               {engine::GateKind::kT, "T", Form::kFixed},
    {engine::GateKind::kRX, "RX", Form::kRotation},          {engine::GateKind::kRY, "RY", Form::kRotation},
    {engine::GateKind::kRZ, "RZ", Form::kRotation},          {engine::GateKind::kCNOT, "CNOT", Form::kFixed},
    {engine::GateKind::kCZ, "CZ", Form::kFixed},             {engine::GateKind::kSWAP, "SWAP", Form::kFixed},
    {engine::GateKind::kGPI, "QubitUnitary", Form::kMatrix}, {engine::GateKind::kGPI2, "QubitUnitary", Form::kMatrix},
    {engine::GateKind::kMS, "QubitUnitary", Form::kMatrix},  {engine::GateKind::kCCX, "Toffoli", Form::kFixed},
    {engine::GateKind::kCSWAP, "CSWAP", Form::kFixed},
};
static_assert(engine::RowsFollowKinds(kOperations), "kOperations needs one row per engine::GateKind, in its order");
constexpr size_t kOperationCount = std::size(kOperations);
kv::Kept operation_class[kOperationCount];  // the PennyLane class of each row

// ---------------------------------------------------------------- construction

constexpr const char* kGpuUnavailable = "GPU device unavailable ({}), falling back to CPU";
constexpr const char* kInitialized = "LightningBackend initialized (device={})";

void init(kv::Call& c) {
  if (!has_pennylane) kv::import_error(kNeedPennylane);
  // refused now, in the words a run would use, rather than at the first run
  if (c.i64("shots") < 1) kv::value_error(kv::sformat(backends::kNoShots, c["shots"]));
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
// one still symbolic (or a bare name) cannot be simulated.
py::object numeric_value(py::handle value) {
  if (py::isinstance<py::str>(value)) kv::value_error(kv::sformat(backends::kSymbolicParameter, value));
  if (!py::isinstance(value, model.parameter)) return py::reinterpret_borrow<py::object>(value);
  py::object bound = value.attr("value");
  if (kv::is_true(value.attr("is_symbolic")) || bound.is_none())
    kv::value_error(kv::sformat(backends::kSymbolicParameter, value.attr("name")));
  return bound;
}

// A qubit outside [0, n_qubits): a negative one would be read by the device as a label, or wrapped
// by a list lookup onto the last qubit, and one past the register names a wire the device lacks (a
// gate list written without add_gate, or a circuit read from a dict, can hold either).
void refuse_out_of_range(py::handle qubits, py::handle n_qubits) {
  py::int_ zero(0);
  for (py::handle q : kv::each(qubits))
    if (kv::compare(q, zero, Py_LT) || !kv::compare(q, n_qubits, Py_LT))
      kv::value_error(kv::sformat(engine::kQubitOutOfRange, n_qubits, q));
}

// A rotation takes the first value of its parameters, whatever its key; one with none is refused as
// the engine refuses it, rather than left to PennyLane's complaint about a missing argument.
py::object rotation_angle(py::handle params, const engine::GateInfo& info) {
  if (params.is_none() || !kv::is_true(params)) engine::MissingParameter(std::string(info.name), "angle");
  return numeric_value(py::reinterpret_borrow<py::object>(*py::iter(params.attr("values")())));
}

constexpr const char* kNonFiniteMatrix =
    "Gate {} ({}) has a matrix that is not finite: Lightning would sample made-up counts from its state";

// The engine's matrix of a native IonQ gate, angles read under the engine's keys, as a
// complex128 array in the gate's listed-qubit order, which is PennyLane's order of a
// QubitUnitary's wires.
py::object native_matrix(py::handle params, const engine::GateInfo& info, engine::GateKind kind, Py_ssize_t index) {
  double angles[3];
  unsigned count = 0;
  for (const char* key : engine::UnifiedAngleKeys(kind)) {
    py::object value = py::isinstance<py::dict>(params) ? kv::get_or(params, key) : py::object();
    if (!value) engine::MissingParameter(std::string(info.name), key);
    angles[count++] = kv::as_f64(numeric_value(value));
  }
  engine::Matrix m = engine::GateMatrix(kind, angles, count);
  // Lightning would sample counts from the NaN state such a matrix leaves
  auto finite = [](std::complex<double> z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); };
  if (!std::all_of(m.begin(), m.end(), finite))
    kv::value_error(kv::sformat(kNonFiniteMatrix, index, kv::text(info.name)));
  Py_ssize_t dim = Py_ssize_t{1} << info.num_qubits;
  py::object out = kv::empty({dim, dim}, "complex128");
  kv::ArrayView view(out, true);
  std::copy(m.begin(), m.end(), view.as<std::complex<double>>());
  return out;
}

constexpr const char* kNotConverted = "Gate type {} not supported in PennyLane conversion";
constexpr const char* kBadConfiguration = "Unsupported gate configuration: {}";

// A gate PennyLane has no operation for, or one on a number of qubits its kind
// does not take, is refused after its warning: leaving it out would sample
// another circuit.
py::object unified_to_pennylane(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = c["circuit"];
  py::object n_qubits = circuit.attr("n_qubits");
  py::list ops;
  Py_ssize_t index = -1;
  for (py::handle gate : kv::each(circuit.attr("gates"))) {
    ++index;
    py::object kind = gate.attr("gate_type");
    py::object qubits = gate.attr("targets");
    py::object params = gate.attr("parameters");
    py::object row_index = kv::get_or(gate_map, kind);
    if (!row_index) {
      logger.warning(kv::sformat(kNotConverted, py::str(kind)));
      backends::refuse_gate(index, kind, self);
    }
    refuse_out_of_range(qubits, n_qubits);
    const size_t r = static_cast<size_t>(kv::as_i64(row_index));
    const Operation& row = kOperations[r];
    const engine::GateInfo& info = engine::InfoOf(row.kind);
    py::object cls = operation_class[r].get();
    if (py::len(qubits) != info.num_qubits) {
      logger.warning(kv::sformat(kBadConfiguration, py::str(gate)));
      backends::refuse_width(index, kind, info.num_qubits, py::len(qubits), self);
    }
    py::object wires = info.num_qubits == 1 ? py::object(qubits[py::int_(0)]) : py::object(py::list(qubits));
    switch (row.form) {
      case Form::kFixed: ops.append(cls(py::arg("wires") = wires)); break;
      case Form::kRotation: ops.append(cls(rotation_angle(params, info), py::arg("wires") = wires)); break;
      case Form::kMatrix: ops.append(cls(native_matrix(params, info, row.kind, index), py::arg("wires") = wires)); break;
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

constexpr const char* kExecutionFailed = "Lightning execution failed: {}";

py::object execute(kv::Call& c) {
  py::object self = c.self();
  backends::check_initialized(self, kNotInitialized);
  py::object shots = c["shots"];
  long long n_shots = c.i64("shots");
  // Lightning's own refusal speaks of shot vectors and copies
  if (n_shots < 1) kv::value_error(kv::sformat(backends::kNoShots, shots));
  py::object circuit = backends::bound_circuit(c["circuit"], c["parameters"]);
  backends::refuse_non_finite_angles(circuit);
  py::object n_qubits = circuit.attr("n_qubits");
  // converted first: a gate refused there must not cost a kept device
  py::object ops = self.attr("_unified_to_pennylane")(circuit);
  Prepared device = prepare_device(self, n_qubits, shots);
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
  py::object ops = self.attr("_unified_to_pennylane")(circuit);
  Prepared device = prepare_device(self, circuit.attr("n_qubits"), py::none());
  return kv::asarray(run_once(device, ops, qml.attr("state")(), py::none()));
}

py::object compute_expectation(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = backends::bound_circuit(c["circuit"], c["parameters"]);
  backends::refuse_non_finite_angles(circuit);
  py::object ops = self.attr("_unified_to_pennylane")(circuit);
  Prepared device = prepare_device(self, circuit.attr("n_qubits"), py::none());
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
  co_return backends::execute_through_execute(c, brisgane, model);
}

void define_LightningBackend(kv::Module& mod) {
  auto nothing = [](kv::Call&) {};
  py::object cls =
      mod.class_("LightningBackend")
          .base(brisgane.backend)
          .doc("Local state-vector simulator over PennyLane Lightning (lightning.qubit, or lightning.gpu where "
               "it can be created), for circuit-model circuits.")
          .def("__init__(self, device: str = 'lightning.qubit', wires: count | None = None, shots: count = 1000)", init)
          .def_async("initialize(self)", initialize, "Nothing to connect: the backend is ready once constructed.")
          .def_async("execute_circuit(self, circuit, shots: count = 1000, **kwargs)", execute_circuit,
                 backends::kExecuteCircuitDoc)
          .def("_create_device(self, n_qubits: int, shots: count | None = None)", create_device,
               "A new PennyLane device of this backend's kind and the given width.")
          .def("get_capabilities(self)", get_capabilities)
          .def("get_backend_info(self)", get_backend_info)
          .def("is_available(self)", [](kv::Call& c) -> py::object { return c.self().attr("_initialized"); })
          .def("_unified_to_pennylane(self, circuit)", unified_to_pennylane,
               "The circuit's gates as PennyLane operations, in order: GPI, GPI2 and MS as QubitUnitary of "
               "their matrices. A gate of no kind of the model, or on a qubit count its kind does not take, is "
               "refused after its warning.")
          .def("reset(self)", nothing)
          .def("close(self)", close)
          .def("execute(self, circuit, shots: count = 1000, parameters: dict | None = None)", execute,
               "Samples the circuit; counts and probabilities are keyed by bitstring, qubit 0 first.")
          .def("execute_batch(self, circuits: list, shots: count = 1000, parameters: list | None = None)",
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
  py::dict map;
  for (size_t r = 0; r < kOperationCount; ++r) {
    map[model.gate_type.attr(std::string(engine::InfoOf(kOperations[r].kind).name).c_str())] = py::int_(r);
    operation_class[r] = pl.module.attr(kOperations[r].op);
  }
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
