// korvid.backends.hallowen: a local state-vector backend over the qsim
// simulator (qsimcirq), for circuit-model circuits turned into Cirq circuits.
//
// The simulator is built once by the constructor and serves every run. Runs
// reach the conversion through the instance's `_unified_to_cirq`, so a
// subclass can replace it.
#include <string>
#include <vector>

#include "engine/expectation.h"
#include "engine/parallel.h"
#include "kv/kv.h"

#include "korvid/backends/common/angles.h"
#include "korvid/backends/common/cirq.h"
#include "korvid/common/gate_refusals.h"
#include "korvid/common/backend_interface.h"
#include "korvid/backends/common/results.h"
#include "korvid/common/simulators.h"

// Load-time imports: korvid.core.ambrelith (UnifiedCircuit, GateType, Parameter),
// korvid.core.circuit_converters (UnifiedCircuit.to_cirq), korvid.backends.brisgane
// (QuantumBackend, BackendCapabilities, BackendType, ExecutionResult, QuantumCircuit).

namespace {

namespace backends = korvid::backends;

// These handles are filled while the module loads, in KV_MODULE and load_qsim, and from then on
// the functions below just read them.
kv::Logger logger;
// load_qsim sets this and qsimcirq together, and only when both import. The constructor refuses to
// run without them, so the methods use both handles with no check of their own.
kv::Kept cirq;              // when it imports
kv::Kept qsimcirq;
backends::CircuitModel model;
backends::Interface brisgane;
bool has_qsim = false;

constexpr const char* kNeedQsim = "qsim is required for QsimBackend. Install with: pip install qsimcirq";
constexpr const char* kNotInitialized = "QsimBackend not initialized";
// The key execute hands to measure_unmeasured for the measurement and then to measured_rows for
// reading it; both calls have to name the same one.
constexpr const char* kMeasureKey = "result";
constexpr unsigned kAmplitudeBytes = 8;  // qsim's complex64

// ---------------------------------------------------------------- construction

// qsim has no "automatic" thread count of its own: a count of 0 crashes its
// single-shot sampler. Automatic means one thread per core, as qsim advises.
py::object automatic_threads() {
  // os.cpu_count() returns None when the count can't be determined; one thread is then the
  // fallback.
  py::object cores = kv::import("os").attr("cpu_count")();
  return cores.is_none() ? py::int_(1) : cores;
}

constexpr const char* kNoGpuSimulator = "the qsim GPU simulator is not available in this qsimcirq build";
constexpr const char* kBadThreads = "num_threads must be a positive thread count, or 0 or None for automatic";

constexpr const char* kGpuFailed = "GPU initialization failed: {}, falling back to CPU";
constexpr const char* kCpuInitialized = "qsim CPU simulator initialized (threads={})";

// The missing-package error comes first, before any attribute is set. CPU options are always
// built, even for a GPU request, because the GPU options copy their thread count and the fallback
// needs them.
void init(kv::Call& c) {
  if (!has_qsim) kv::import_error(kNeedQsim);
  py::object self = c.self();
  py::object threads = c["num_threads"];
  bool use_gpu = c.flag("use_gpu");
  // Keeps the caller's value, None or 0 included; the resolved count goes into qsim_options alone.
  // get_backend_info and the run metadata therefore report what was asked for.
  self.attr("num_threads") = threads;
  self.attr("use_gpu") = py::bool_(use_gpu);
  self.attr("verbosity") = c["verbosity"];
  // None and 0 both mean automatic, so only a nonzero count gets as far as the sign check: 4 is
  // passed on, -2 is refused.
  bool threads_set = !threads.is_none() && kv::as_i64(threads) != 0;
  if (threads_set && kv::as_i64(threads) < 0)
    kv::value_error(kBadThreads);
  py::object options = qsimcirq.attr("QSimOptions")(py::arg("cpu_threads") = threads_set ? threads : automatic_threads(),
                                                       py::arg("verbosity") = c["verbosity"]);
  self.attr("qsim_options") = options;
  py::object simulator_class = qsimcirq.attr("QSimSimulator");
  if (use_gpu) {
    // The check for the GPU module sits inside the try, so a build without one is handled like a
    // GPU simulator that fails to construct: a warning, then the CPU.
    try {
      // qsimcirq asks for the GPU through its options; a build without one has no GPU module
      py::object gpu_module = kv::maybe_attr(qsimcirq, "qsim_gpu");
      if (!gpu_module || gpu_module.is_none()) kv::runtime_error(kNoGpuSimulator);
      // The thread count is read back from the CPU options, so an automatic count is worked out
      // once and is the same for both simulators.
      py::object gpu_options =
          qsimcirq.attr("QSimOptions")(py::arg("cpu_threads") = options.attr("cpu_threads"),
                                       py::arg("verbosity") = c["verbosity"], py::arg("use_gpu") = true);
      self.attr("simulator") = simulator_class(py::arg("qsim_options") = gpu_options);
      // Replaced only after the GPU simulator exists. If its construction throws, the object still
      // holds the CPU options that the fallback simulator is built with.
      self.attr("qsim_options") = gpu_options;
      logger.info("qsim GPU simulator initialized");
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      logger.warning(kv::sformat(kGpuFailed, kv::text(kv::error_text(e))));
      // The flag is turned back so that get_backend_info and the run metadata name the device
      // really in use, not the one requested.
      self.attr("use_gpu") = py::bool_(false);
      self.attr("simulator") = simulator_class(py::arg("qsim_options") = options);
    }
  } else {
    self.attr("simulator") = simulator_class(py::arg("qsim_options") = options);
    logger.info(kv::sformat(kCpuInitialized, threads_set ? py::str(threads) : py::str("auto")));
  }
  // Set last, once a simulator is in place: a constructor that throws on the way never marks the
  // object as ready.
  self.attr("_initialized") = py::bool_(true);
}

// ---------------------------------------------------------------- capabilities and information

py::object get_capabilities(kv::Call&) { return backends::simulator_capabilities(brisgane, model, 30); }

py::object get_backend_info(kv::Call& c) {
  py::object self = c.self();
  py::dict info;
  info["provider"] = py::str("Google");
  info["sdk"] = py::str("qsimcirq");
  info["version"] = qsimcirq.attr("__version__");
  info["backend_type"] = py::str("simulator");
  // None or 0 here means the automatic count was chosen.
  info["num_threads"] = self.attr("num_threads");
  info["use_gpu"] = self.attr("use_gpu");
  return info;
}

// ---------------------------------------------------------------- running

// A symbolic angle would reach the simulator as an unresolved symbol; the
// circuit has to be bound first.
void refuse_symbolic(py::handle circuit) {
  // Two forms count as symbolic: a plain string, and a model Parameter that is marked symbolic or
  // has no value. With {"angle": "theta"} the error names theta, while {"angle": 0.5} is neither
  // form and is skipped.
  for (py::handle gate : circuit.attr("gates")) {
    py::object params = gate.attr("parameters");
    if (params.is_none() || !kv::is_true(params)) continue;
    for (py::handle value : params.attr("values")()) {
      std::string name;
      if (py::isinstance<py::str>(value)) {
        name = kv::str(value);
      } else if (py::isinstance(value, model.parameter)) {
        // The value is compared with None rather than tested for truth, so a bound Parameter
        // holding 0.0 passes as a number.
        if (!kv::is_true(value.attr("is_symbolic")) && !py::object(value.attr("value")).is_none()) continue;
        name = kv::str(value.attr("name"));
      } else {
        continue;
      }
      kv::value_error(kv::sformat(backends::kSymbolicParameter, name));
    }
  }
}

// The one way into conversion for both execute and get_state_vector. All three refusals run before
// `_unified_to_cirq`, so a subclass's conversion gets the same checked circuit, and symbols are
// gone before angles are tested for being finite.
py::object converted(py::handle self, py::handle circuit) {
  backends::refuse_unknown_kinds(circuit, self);
  refuse_symbolic(circuit);
  backends::refuse_non_finite_angles(circuit);
  return self.attr("_unified_to_cirq")(circuit);
}

constexpr const char* kExecutionFailed = "qsim execution failed: {}";

py::object execute(kv::Call& c) {
  py::object self = c.self();
  backends::check_initialized(self, kNotInitialized);
  // At least one shot is required: 0 and negative counts are refused before any binding or
  // conversion is done.
  if (c.i64("shots") < 1) kv::value_error(kv::sformat(backends::kNoShots, c["shots"]));
  // Binding has to come before converted(), which refuses any angle that is still symbolic.
  py::object circuit = backends::bound_circuit(c["circuit"], c["parameters"]);
  py::object cirq_circuit = converted(self, circuit);
  py::list qubits = backends::measure_unmeasured(cirq, cirq_circuit, kMeasureKey);
  // Checked before the run, since the state doubles with each qubit: 10 qubits take 1024
  // amplitudes of 8 bytes, 8 KiB, and 30 qubits take 8 GiB.
  backends::refuse_unallocatable_state(py::int_(py::len(qubits)), kAmplitudeBytes);
  py::object shots = c["shots"];
  // Only the run and the reading of its results are logged as execution failures. The refusals
  // above reach the caller without a log entry, and the error caught here is logged and then
  // passed on unchanged.
  try {
    py::object run = self.attr("simulator").attr("run")(cirq_circuit, py::arg("repetitions") = shots);
    py::object rows = backends::measured_rows(run, kMeasureKey);
    py::dict metadata;
    metadata["backend"] = py::str("qsim");
    metadata["shots"] = shots;
    metadata["num_qubits"] = py::int_(py::len(qubits));
    metadata["num_threads"] = self.attr("num_threads");
    metadata["use_gpu"] = self.attr("use_gpu");
    return backends::sampled_result(brisgane.result, rows, shots, metadata);
  } catch (py::error_already_set& e) {
    if (kv::is_ordinary_error(e)) logger.error(kv::sformat(kExecutionFailed, kv::text(kv::error_text(e))));
    throw;
  }
}

py::object get_state_vector(kv::Call& c) {
  py::object self = c.self();
  backends::check_initialized(self, kNotInitialized);
  // Measurements are taken out because simulating one would collapse the state to a single
  // outcome. There is no parameters argument, so a circuit with open symbols is refused in
  // converted().
  py::object unmeasured = backends::without_measurements(cirq, converted(self, c["circuit"]));
  backends::refuse_unallocatable_state(py::int_(py::len(unmeasured.attr("all_qubits")())), kAmplitudeBytes);
  return self.attr("simulator").attr("simulate")(unmeasured).attr("state_vector")();
}

constexpr const char* kObservableNotSupported = "Observable type {} not yet supported";
constexpr const char* kShapeMismatch = "shape mismatch: Z on {} qubits acts on {} amplitudes, the state has {}";
constexpr const char* kPowerOfTwo = "2**{}";

py::object compute_expectation(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = backends::bound_circuit(c["circuit"], c["parameters"]);
  // Called through the object, so a subclass's state vector is used; the check that the backend is
  // initialized also happens in there.
  py::object state = self.attr("get_state_vector")(circuit);
  py::object observable = c["observable"];
  if (!py::isinstance<py::str>(observable) || !kv::equal(observable, "Z"))
    kv::not_implemented(kv::sformat(kObservableNotSupported, py::type::of(observable)));
  long long n = kv::as_i64(kv::to_int(circuit.attr("n_qubits"), "n_qubits"));
  bool complex64 = kv::str(kv::asarray(state).attr("dtype")) == "complex64";
  // The element type must match the view taken below: complex64 is read as float pairs, and
  // whatever else the state holds is converted to complex128 and read as double pairs.
  py::object amplitudes = kv::ascontiguousarray(state, complex64 ? "complex64" : "complex128");
  kv::ArrayView view(amplitudes);
  size_t length = static_cast<size_t>(view.size());
  // The range of n is tested first, so the shift is never done with a count the type can't hold.
  // For n = 2 the state must have exactly 4 amplitudes.
  if (n < 1 || n > 62 || length != (size_t{1} << n)) {
    // Outside 1 to 62 the size is given as text, such as 2**70, instead of being computed.
    py::object expected = n >= 1 && n <= 62 ? py::object(py::int_(size_t{1} << n))
                                            : py::object(kv::text(kv::sformat(kPowerOfTwo, py::int_(n))));
    kv::value_error(kv::sformat(kShapeMismatch, py::int_(n), expected, py::int_(length)));
  }

  // <psi| Z (x) I (x) ... |psi>: Cirq's first qubit is the most significant index bit, straight
  // from the amplitudes (no operator of 4^n entries is ever formed)
  std::vector<double> z;
  {
    // The loop touches no Python object, so other Python threads may run meanwhile; `amplitudes`
    // stays in scope and keeps the buffer alive.
    py::gil_scoped_release nogil;
    engine::ParallelFor<> pf;
    z = complex64 ? engine::ZExpectations(pf, view.as<float>(), unsigned(n))
                  : engine::ZExpectations(pf, view.as<double>(), unsigned(n));
  }
  // The results are ordered by index bit, lowest first, so the first qubit is the last entry. For
  // n = 3 that is z[2], where amplitudes 0 to 3 count as +1 and 4 to 7 as -1.
  return py::float_(z[static_cast<size_t>(n - 1)]);
}

// ---------------------------------------------------------------- the abstract interface

void close(kv::Call& c) {
  // Only the flag changes and the simulator is kept. From here on execute and get_state_vector
  // refuse to run, and initialize does not set the flag again.
  c.self().attr("_initialized") = py::bool_(false);
  logger.info("qsim backend closed");
}

// Construction already built the simulator; nothing is left to connect.
kv::Coro initialize(kv::Call) { co_return py::none(); }

// The call is taken by value because a coroutine can outlive the caller's frame, where a reference
// would be left dangling.
kv::Coro execute_circuit(kv::Call c) {
  co_return backends::execute_through_execute(c, brisgane, model);
}

void define_QsimBackend(kv::Module& mod) {
  // reset has nothing to clear: no method here stores anything about a run on the object.
  auto nothing = [](kv::Call&) {};
  mod.class_("QsimBackend")
      .base(brisgane.backend)
      .doc("Local state-vector simulator over qsim (qsimcirq), for circuit-model circuits.")
      .def("__init__(self, num_threads: int | None = None, use_gpu: bool = False, verbosity: int = 0)", init)
      .def_async("initialize(self)", initialize, "Nothing to connect: the simulator is built by the constructor.")
      .def_async("execute_circuit(self, circuit, shots: count = 1000, **kwargs)", execute_circuit,
                 backends::kExecuteCircuitDoc)
      .def("get_capabilities(self)", get_capabilities)
      .def("get_backend_info(self)", get_backend_info)
      .def("is_available(self)", [](kv::Call& c) -> py::object { return c.self().attr("_initialized"); })
      .def("_unified_to_cirq(self, circuit)", [](kv::Call& c) -> py::object { return c["circuit"].attr("to_cirq")(); },
           "The circuit as a Cirq circuit, through the circuit model's own conversion.")
      .def("reset(self)", nothing)
      .def("close(self)", close)
      .def("execute(self, circuit, shots: count = 1000, parameters: dict | None = None)", execute,
           "Samples the circuit; counts and probabilities are keyed by bitstring, lowest qubit first.")
      .def("execute_batch(self, circuits: list, shots: count = 1000, parameters: list | None = None)",
           backends::execute_batch, backends::kExecuteBatchDoc)
      .def("get_state_vector(self, circuit)", get_state_vector,
           "The final state without the circuit's measurements; the first qubit is the most significant bit.")
      .def("compute_expectation(self, circuit, observable, parameters: dict | None = None)", compute_expectation,
           "The expectation value of Z on the first qubit; 'Z' is the only observable taken.")
      .build();
}

void define_create_hallowen(kv::Module& mod) {
  // The class is fetched when the factory is defined, so define_QsimBackend must have run before.
  // The lambda holds the class itself and does not look the name up again.
  py::object cls = mod.handle().attr("QsimBackend");
  mod.def(
      "create_hallowen(num_threads: int | None = None, use_gpu: bool = False)",
      [cls](kv::Call& c) -> py::object {
        return cls(py::arg("num_threads") = c["num_threads"], py::arg("use_gpu") = c["use_gpu"]);
      },
      "A QsimBackend with the given thread count and GPU request, verbosity 0.");
}

// qsimcirq is built on cirq, so it is tried only when cirq imports. HAS_QSIM is set either way,
// but the module gets its `cirq` and `qsimcirq` attributes only when both are there.
void load_qsim(kv::Module& mod) {
  kv::OptionalModule cirq_mod = kv::optional_import("cirq");
  kv::OptionalModule qsim = cirq_mod.available ? kv::optional_import("qsimcirq") : kv::OptionalModule{};
  has_qsim = cirq_mod.available && qsim.available;
  mod.attr("HAS_QSIM", py::bool_(has_qsim));
  if (!has_qsim) return;
  mod.attr("cirq", cirq_mod.module);
  mod.attr("qsimcirq", qsim.module);
  cirq = cirq_mod.module;
  qsimcirq = qsim.module;
}

}  // namespace

// The order matters: the circuit model and the interface are loaded before the class is defined,
// since it derives from brisgane.backend, and the factory comes after the class. Loading succeeds
// without qsim; only constructing a backend then fails.
KV_MODULE(mod) {
  mod.doc("Local state-vector simulator backend over qsim.");
  mod.attr("np", kv::numpy());
  model.load(mod);
  kv::import("korvid.core.circuit_converters");  // attaches UnifiedCircuit.to_cirq
  brisgane.load(mod, {"QuantumBackend", "BackendCapabilities", "BackendType", "ExecutionResult"});
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  load_qsim(mod);
  define_QsimBackend(mod);
  define_create_hallowen(mod);
}
