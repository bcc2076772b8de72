// korvid.torch.kestrovan: runs circuit-model circuits for PyTorch code. The executor binds tensor or
// number values into a copy of the circuit, compiles it behind a digest-keyed cache, runs it on a
// backend of a backend manager and gives one float32 value per qubit; circuits also travel as byte
// tensors of their JSON text.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/expectation.h"
#include "engine/parallel.h"
#include "kv/array.h"
#include "kv/digest.h"
#include "kv/kv.h"

// Load-time imports, only when PyTorch is there: korvid.core (UnifiedCircuit, CircuitOptimizer),
// korvid.backends (BackendManager). korvid.backends' create_default_backend_manager is imported by
// each executor built without a manager.

namespace {

// Turns a circuit plus parameter values into a float32 tensor, and carries circuits as uint8
// tensors. A run goes from execute through float conversion, binding, _compile_circuit and the
// backend to read_result; execute_batch repeats that per pair. The executor's steps are looked up
// on self as Python attributes, so a subclass override takes effect. The handles below are filled
// once by the module init. When PyTorch is absent just the first two are set, so public entry
// points must pass require_torch before they use the others.
kv::Kept module;       // this module: HAS_TORCH is read at call time
kv::Kept torch;        // torch, or None
kv::Kept tensor_type;  // torch.Tensor
kv::Kept float32;      // torch.float32
kv::Kept asyncio;
kv::Kept unified_circuit;
kv::Kept circuit_optimizer;

constexpr long long kDefaultShots = 1000;

bool has_torch() { return kv::is_true(module.get().attr("HAS_TORCH")); }

// Has to run before check_circuit or check_tensor: without PyTorch the classes those compare
// against were never loaded.
void require_torch(const char* message) {
  if (!has_torch()) kv::import_error(message);
}

void check_circuit(py::handle circuit, std::string_view name) {
  if (!py::isinstance(circuit, unified_circuit.get())) kv::raise_argument_type(name, "UnifiedCircuit", circuit);
}

void check_tensor(py::handle value, std::string_view name) {
  if (!py::isinstance(value, tensor_type.get())) kv::raise_argument_type(name, "Tensor", value);
}

// from_numpy shares the array's memory instead of copying it, so callers hand over a freshly made,
// writable array that nothing else will change.
py::object as_tensor(py::object floats) { return torch.get().attr("from_numpy")(floats); }

// ---------------------------------------------------------------- PyTorchCircuitExecutor

constexpr const char* kNeedTorchExecutor = "PyTorch is required for PyTorchCircuitExecutor. Install with: pip install torch";

void executor_init(kv::Call& c) {
  require_torch(kNeedTorchExecutor);
  py::object self = c.self();
  self.attr("backend_name") = c["backend"];
  self.attr("shots") = c["shots"];
  self.attr("cache_circuits") = c["cache_circuits"];
  py::object manager = c["backend_manager"];
  if (manager.is_none()) manager = kv::import_from("korvid.backends", "create_default_backend_manager")();
  self.attr("backend_manager") = manager;
  // The backend is resolved once, here. Assigning backend_name later changes neither the backend
  // that runs nor the optimizer's target.
  self.attr("backend") = manager.attr("get_backend")(c["backend"]);
  // Compiled circuits by digest, private to this executor; entries stay until clear_cache.
  self.attr("_nimbrow") = py::dict();
  self.attr("optimizer") = circuit_optimizer(py::arg("strategy") = "auto", py::arg("target_backend") = c["backend"]);
}

// float(value.detach().cpu().item()) for a tensor, float(value) for anything else.
py::dict float_parameters(py::handle parameters) {
  // Filled as a new dictionary, so the caller's tensors stay in theirs. None gives an empty one,
  // which execute takes as nothing to bind.
  py::dict values;
  if (parameters.is_none()) return values;
  for (auto [name, value] : kv::items(py::reinterpret_borrow<py::dict>(parameters))) {
    py::object number = py::reinterpret_borrow<py::object>(value);
    // item() needs exactly one element, so a tensor of shape [1] passes and one of shape [2]
    // raises. The detached number carries no gradient back to the parameter.
    if (py::isinstance(value, tensor_type.get())) number = number.attr("detach")().attr("cpu")().attr("item")();
    values[name] = py::float_(number);
  }
  return values;
}

// Read from self at each run, so a changed `shots` counts from the next run on. None and 0 are
// both false and give 1000.
long long shot_count(py::handle self) {
  py::object shots = self.attr("shots");
  return kv::is_true(shots) ? kv::as_i64(py::int_(shots)) : kDefaultShots;
}

// The backend's own errors reach the caller: a run that failed is no result to answer zeros for.
// A coroutine that asyncio.run refused (inside a running loop) is closed, not left unawaited.
py::object run_on_backend(py::handle self, py::handle compiled) {
  py::object backend = self.attr("backend");
  py::int_ n(shot_count(self));
  // A synchronous entry point is preferred because it needs no event loop. The two calls name the
  // count differently: `shots` here, `repetitions` for the coroutine.
  if (py::hasattr(backend, "execute_circuit_sync"))
    return backend.attr("execute_circuit_sync")(compiled, py::arg("shots") = n);
  py::object coroutine = backend.attr("execute_circuit")(compiled, py::arg("repetitions") = n);
  try {
    return asyncio.attr("run")(coroutine);
  } catch (py::error_already_set&) {
    // The iscoroutine test keeps close() from being called on some other object that happens to
    // have one. Closing a coroutine that already finished with an error does nothing, so both
    // kinds of failure can take this path before the error is rethrown.
    if (py::object close = kv::maybe_attr(coroutine, "close"); close && kv::is_true(asyncio.attr("iscoroutine")(coroutine)))
      close();
    throw;
  }
}

constexpr const char* kNoMeasurements = "Result has an empty measurements dictionary";
constexpr const char* kUnexpectedResult = "Unexpected result format: {}";

// Measurements give per-column means (bit means in [0, 1] for 0/1 samples), a state vector gives
// Z expectations; anything else is refused rather than answered with made-up values.
py::object read_result(py::handle self, py::handle result, py::handle n_qubits) {
  // Measurements win when a result offers both forms. The scales differ: a qubit that is certainly
  // 0 reads 0.0 as a bit mean but +1 as a Z expectation.
  if (py::hasattr(result, "measurements")) {
    py::object m = result.attr("measurements");
    if (py::isinstance<py::dict>(m)) {
      py::dict table = py::reinterpret_borrow<py::dict>(m);
      if (table.empty()) kv::value_error(kNoMeasurements);
      // With several keys, the first in insertion order is the one read.
      m = py::reinterpret_borrow<py::object>((*table.begin()).second);
    }
    // Axis 0 runs over the shots: samples [[0, 1], [1, 1]] give [0.5, 1.0].
    return torch.get().attr("tensor")(m.attr("mean")(py::arg("axis") = 0), py::arg("dtype") = float32.get());
  }
  if (py::hasattr(result, "state_vector"))
    return self.attr("_compute_expectations")(result.attr("state_vector")(), n_qubits);
  kv::value_error(kv::sformat(kUnexpectedResult, kv::type_name(result)));
}

py::object execute(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = c["circuit"];
  check_circuit(circuit, "circuit");
  py::dict values = float_parameters(c["parameters"]);
  // Without values the caller's own circuit object goes on to compilation, and bind_parameters is
  // not called.
  py::object bound = values.empty() ? circuit : circuit.attr("bind_parameters")(values);
  py::object compiled = self.attr("_compile_circuit")(bound);
  py::object result = run_on_backend(self, compiled);
  if (result.is_none()) kv::value_error(kv::sformat(kUnexpectedResult, kv::type_name(result)));
  // The qubit count comes from the circuit as passed in, not from the optimised one.
  return read_result(self, result, circuit.attr("n_qubits"));
}

py::object execute_batch(kv::Call& c) {
  py::object self = c.self();
  py::object run = self.attr("execute");
  py::list results;
  py::list circuits = c["circuits"], parameters = c["parameters_list"];
  // Three circuits with two dictionaries make two runs; the third circuit is ignored.
  size_t pairs = std::min(py::len(circuits), py::len(parameters));
  for (size_t i = 0; i < pairs; ++i) {
    py::object params = parameters[i];
    kv::exact_dict(params, "params", true);
    results.append(run(circuits[i], params));
  }
  // torch.stack needs at least one tensor and equal shapes, so an empty batch, or circuits giving
  // different output widths, raises here, after the runs.
  return torch.get().attr("stack")(results);
}

// The key is looked up once per call and reused for the store: the digest is a function of the text.
py::object compile_circuit(kv::Call& c) {
  py::object self = c.self();
  py::object circuit = c["circuit"];
  check_circuit(circuit, "circuit");
  // Read per call. While it is off no digest is computed and the cache is neither read nor filled,
  // but earlier entries remain for when it is turned on again.
  bool caching = kv::is_true(self.attr("cache_circuits"));
  py::object key;
  if (caching) {
    key = self.attr("_hash_circuit")(circuit);
    // Each hit hands out the same object, so a caller that modifies it changes what later calls
    // receive.
    if (py::object hit = kv::get_or(self.attr("_nimbrow"), key)) return hit;
  }
  py::object optimized = self.attr("optimizer").attr("optimize")(circuit);
  // Stored only after optimize has returned, so a failed optimisation leaves no entry.
  if (caching) self.attr("_nimbrow")[key] = optimized;
  return optimized;
}

py::object hash_circuit(kv::Call& c) {
  py::object circuit = c["circuit"];
  check_circuit(circuit, "circuit");
  py::object text = circuit.attr("to_json")();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(py::str(text).ptr(), &size);
  // A str holding a lone surrogate has no UTF-8 form: the pointer is null and Python's error is
  // already set.
  if (!utf8) throw py::error_already_set();
  return kv::text(kv::sha256_hex(utf8, static_cast<size_t>(size)));
}

constexpr const char* kNegativeQubits = "n_qubits must not be negative, got {}";
constexpr const char* kShortState = "State vector has {} amplitudes; {} qubits need {}";

py::object compute_expectations(kv::Call& c) {
  py::object state = c["state_vector"];
  long long n = c.i64("n_qubits");
  // Must come before the shift below, which is undefined for a negative count. Zero passes: it
  // needs one amplitude and gives an empty tensor.
  if (n < 0) kv::value_error(kv::sformat(kNegativeQubits, c["n_qubits"]));
  // numpy() refuses a tensor that requires grad or lives on another device, hence detach and cpu
  // first.
  py::object amplitudes = py::isinstance(state, tensor_type.get())
                              ? state.attr("detach")().attr("cpu")().attr("numpy")()
                              : kv::asarray(state);
  amplitudes = amplitudes.attr("ravel")();
  const Py_ssize_t size = py::len(amplitudes);
  // The test for 62 comes first so that the shift cannot overflow. For n = 3, six amplitudes are
  // refused, while ten pass and the first eight are used. The message computes 2 ** n with Python
  // integers, which have no such limit.
  if (n >= 62 || size < (Py_ssize_t(1) << n))
    kv::value_error(kv::sformat(kShortState, size, c["n_qubits"], kv::power(py::int_(2), c["n_qubits"])));
  const std::string kind = kv::str(amplitudes.attr("dtype").attr("name"));
  // Both complex types keep their precision; other types, such as float64, are converted to
  // complex128.
  const bool native = kind == "complex128" || kind == "complex64";
  py::object data = kv::ascontiguousarray(amplitudes, native ? kind : std::string("complex128"));
  kv::ArrayView view(data);
  std::vector<double> z;
  {
    // The view was taken while the GIL was held; this block must touch no Python object, only the
    // raw amplitudes.
    py::gil_scoped_release nogil;
    engine::ParallelFor<> pf;
    // The element type must match `kind`, as the amplitudes are read as real and imaginary pairs.
    // For n = 2 and amplitudes [0, 1, 0, 0], index 1 has only bit 0 set, so z is [-1, +1].
    z = kind == "complex64" ? engine::ZExpectations(pf, view.as<float>(), unsigned(n))
                            : engine::ZExpectations(pf, view.as<double>(), unsigned(n));
  }
  py::object out = kv::empty({Py_ssize_t(n)}, "float32");
  kv::ArrayView values(out, true);
  float* single = values.as<float>();
  for (long long q = 0; q < n; ++q) single[q] = static_cast<float>(z[q]);
  return as_tensor(out);
}

// The parameter names in these signature strings are the keys the native functions read through
// c[...], so the two must be renamed together.
void define_PyTorchCircuitExecutor(kv::Module& mod) {
  mod.class_("PyTorchCircuitExecutor")
      .doc("Runs UnifiedCircuits for PyTorch code.\n\n"
           "Parameter values (tensors or numbers) are bound into a copy of the circuit, which is compiled by a "
           "CircuitOptimizer behind a cache keyed by the SHA-256 digest of the bound circuit's JSON text and run on "
           "the backend named at construction. The result is a float32 tensor outside autograd: per-column means "
           "of the backend's `measurements` (for 0/1 samples the fraction of shots where that bit was 1, in [0, "
           "1]), or else Z expectations from its `state_vector()`. Backend errors propagate.")
      .def("__init__(self, backend: str = 'mock_ideal', shots: int | None = None, cache_circuits: bool = True, "
           "backend_manager=None)",
           executor_init)
      .def("execute(self, circuit, parameters: dict | None = None)", execute,
           "Binds, compiles and runs the circuit; one float32 value per qubit (or measured bit).")
      .def("execute_batch(self, circuits: list, parameters_list: list)", execute_batch,
           "Runs the circuits paired with their parameter dictionaries (to the shorter list) and stacks the results.")
      .def("_compile_circuit(self, circuit)", compile_circuit,
           "The optimised circuit, from the cache when its digest was seen (the cached object itself).")
      .def("_hash_circuit(self, circuit)", hash_circuit, "SHA-256 hex digest of the circuit's JSON text.")
      .def("_compute_expectations(self, state_vector, n_qubits: int)", compute_expectations,
           "Z expectation of every qubit (qubit q is bit q of the amplitude index) from the first 2**n_qubits "
           "amplitudes, in one native pass; a shorter state vector is a ValueError.")
      .def("clear_cache(self)", [](kv::Call& c) { c.self().attr("_nimbrow").attr("clear")(); },
           "Empties the compiled-circuit cache.")
      .build();
}

// ---------------------------------------------------------------- circuit_to_tensor

constexpr const char* kNeedTorchToTensor = "PyTorch is required for circuit_to_tensor. Install with: pip install torch";

py::object circuit_to_tensor(kv::Call& c) {
  require_torch(kNeedTorchToTensor);
  py::object circuit = c["circuit"];
  check_circuit(circuit, "circuit");
  py::object utf8 = circuit.attr("to_json")().attr("encode")("utf-8");
  // frombuffer gives a read-only view of the bytes object; the copy gives the tensor writable
  // memory of its own.
  py::object bytes = kv::numpy().attr("frombuffer")(utf8, py::arg("dtype") = "uint8").attr("copy")();
  return as_tensor(bytes);
}

void define_circuit_to_tensor(kv::Module& mod) {
  mod.def("circuit_to_tensor(circuit)", circuit_to_tensor,
          "A one-dimensional uint8 tensor of the UTF-8 bytes of the circuit's JSON text, nothing else.");
}

// ---------------------------------------------------------------- tensor_to_circuit

constexpr const char* kNeedTorchToCircuit = "PyTorch is required for tensor_to_circuit. Install with: pip install torch";

py::object tensor_to_circuit(kv::Call& c) {
  require_torch(kNeedTorchToCircuit);
  py::object tensor = c["tensor"];
  check_tensor(tensor, "tensor");
  // The element type is not checked here: the round trip relies on the uint8 tensor that
  // circuit_to_tensor makes, one element per byte.
  py::object bytes = tensor.attr("cpu")().attr("numpy")().attr("tobytes")();
  // Strict decoding raises on malformed UTF-8 instead of passing altered text to from_json.
  py::object text = bytes.attr("decode")("utf-8", "strict");
  return unified_circuit.get().attr("from_json")(text);
}

void define_tensor_to_circuit(kv::Module& mod) {
  mod.def("tensor_to_circuit(tensor)", tensor_to_circuit,
          "The UnifiedCircuit whose JSON text the tensor's bytes hold (read in memory order, decoded as UTF-8).");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("PyTorch execution of circuit-model circuits, and circuits carried as byte tensors.");
  // Kept first, as has_torch reads the flag through this handle.
  module = mod.handle();
  kv::OptionalModule library = kv::optional_import("torch", &mod, "HAS_TORCH");
  torch = library.module;
  // Korvid's core and backends are imported only in this branch, so the module still loads without
  // PyTorch, but then lacks the three re-exported names.
  if (library.available) {
    tensor_type = torch.get().attr("Tensor");
    float32 = torch.get().attr("float32");
    kv::numpy();
    asyncio = kv::import("asyncio");
    unified_circuit = kv::import_from("korvid.core", "UnifiedCircuit");
    circuit_optimizer = kv::import_from("korvid.core", "CircuitOptimizer");
    mod.attr("UnifiedCircuit", unified_circuit.get());
    mod.attr("CircuitOptimizer", circuit_optimizer.get());
    mod.attr("BackendManager", kv::import_from("korvid.backends", "BackendManager"));
  }
  // without PyTorch the names stay callable: each call is the ImportError that says what to install
  define_PyTorchCircuitExecutor(mod);
  define_circuit_to_tensor(mod);
  define_tensor_to_circuit(mod);
}
