// korvid.backends.backend_manager: a registry of quantum backends by name with
// one default, and mock backends that simulate circuits on the native engine.
//
// Bit order of a mock result: counts are keyed by bitstrings with qubit 0 the
// leftmost character, `measurements` has column q for qubit q, and
// `state_vector()` holds qubit q at bit q of the amplitude index.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/counts.h"
#include "engine/host/lowering.h"
#include "engine/parallel.h"
#include "engine/runner.h"
#include "engine/sampler.h"
#include "kv/kv.h"

#include "korvid/backends/common/angles.h"
#include "korvid/common/backend_interface.h"
#include "korvid/common/gate_refusals.h"
#include "korvid/backends/common/results.h"
#include "korvid/common/simulators.h"

// Load-time imports: korvid (__version__), korvid.backends.brisgane (QuantumBackend,
// QuantumCircuit, ExecutionResult, BackendCapabilities, BackendType, GateType),
// korvid.core.ambrelith (UnifiedCircuit, GateType, Parameter).

namespace {

namespace backends = korvid::backends;

kv::Kept numpy_random;     // numpy.random: the global generator behind every draw
kv::Kept is_awaitable;     // inspect.isawaitable
kv::Kept korvid_version;   // korvid.__version__
kv::Kept mock_result;      // MockExecutionResult
kv::Kept mock_backend;     // MockQuantumBackend
kv::Kept backend_manager;  // BackendManager
kv::Kept shared_manager;   // what BackendManager.get_backend reaches on the class; built on first use
backends::CircuitModel model;
backends::Interface brisgane;

using Policy = engine::ParallelFor<>;
constexpr unsigned kAmplitudeBytes = 16;  // complex128
constexpr long long kDefaultMaxQubits = 30;

// ---------------------------------------------------------------- MockExecutionResult

// A noiseless run keeps its counts and the seed of the shots' order, and makes
// the rows only when `measurements` is first read: most callers read counts or
// the state alone, and one row per shot costs more than the whole draw.
kv::Name s_measurements{"_measurements"};
kv::Name s_pending_rows{"_pending_rows"};

constexpr const char* kNoMeasurements = "'MockExecutionResult' object has no attribute 'measurements'";

py::object measurement_rows(const std::vector<engine::index_t>& shots, unsigned n_qubits, double noise);

// (counts as raw (index, count) pairs, order seed, qubits): what the rows are made from.
py::object pending_rows(const engine::Counts& counts, std::uint64_t order_seed, unsigned n_qubits) {
  py::bytes pairs(reinterpret_cast<const char*>(counts.data()), counts.size() * sizeof(counts[0]));
  return py::make_tuple(pairs, py::int_(order_seed), py::int_(n_qubits));
}

py::object result_measurements(kv::Call& c) {
  py::object self = c.self();
  if (py::object rows = kv::maybe_attr(self, s_measurements)) return rows;
  py::object pending = kv::maybe_attr(self, s_pending_rows);
  if (!pending) kv::raise(PyExc_AttributeError, kNoMeasurements);
  auto parts = py::reinterpret_borrow<py::tuple>(pending);  // (bytes, int, int), made by pending_rows
  const std::string_view pairs = py::reinterpret_borrow<py::bytes>(parts[0]);
  engine::Counts counts(pairs.size() / sizeof(engine::Counts::value_type));
  // no outcomes (no shots): an empty vector has no storage to copy into
  if (!counts.empty()) std::memcpy(static_cast<void*>(counts.data()), pairs.data(), counts.size() * sizeof(counts[0]));
  const auto order_seed = py::object(parts[1]).cast<std::uint64_t>();
  const auto n_qubits = static_cast<unsigned>(kv::as_i64(parts[2]));
  std::vector<engine::index_t> shots;
  {
    py::gil_scoped_release nogil;
    shots = engine::ShotsFromCounts(counts, order_seed);
  }
  py::object rows = measurement_rows(shots, n_qubits, 0.0);
  py::setattr(self, s_measurements, rows);
  py::delattr(self, s_pending_rows);
  return rows;
}

void set_result_measurements(kv::Call& c) {
  py::setattr(c.self(), s_measurements, c["value"]);
  if (kv::maybe_attr(c.self(), s_pending_rows)) py::delattr(c.self(), s_pending_rows);
}

void define_MockExecutionResult(kv::Module& mod) {
  mock_result = mod.class_("MockExecutionResult")
                    .base(brisgane.result)
                    .doc("The ExecutionResult of a mock backend, with the run's samples and final state.\n\n"
                         "`measurements` is an integer array of shots x qubits (column q is qubit q, noise "
                         "included, the shots in a random order); `state_vector()` gives the state before "
                         "measurement.")
                    .def("state_vector(self)",
                         [](kv::Call& c) -> py::object { return c.self().attr("_amplitudes"); },
                         "The final state's amplitudes (read-only), qubit q at bit q of the index.")
                    .property("measurements", result_measurements, set_result_measurements,
                              "The shots x qubits integer array of the sampled outcomes, made on first read.")
                    .build();
}

// ---------------------------------------------------------------- MockQuantumBackend

constexpr const char* kBadMaxQubits = "max_qubits must be at least 1, got {}";
constexpr const char* kBadNoise = "noise_level must be between 0 and 1, got {}";
constexpr const char* kClosed = "Backend '{}' is closed; initialize() it again before executing";
constexpr const char* kNotACircuit = "Expected a {} or a {}, got {}";
constexpr const char* kTooWide = "Circuit has {} qubits but backend '{}' simulates at most {}";
constexpr const char* kUnbound = "Circuit has unbound parameters: {}; bind values to them before executing it";

constexpr const char* kQualifiedName = "{}.{}";

// A class named with its module, so that another library's class of the same name (Qiskit's
// QuantumCircuit) is told from the one expected; a builtin by its name alone.
std::string qualified_name(py::handle cls) {
  py::object module = kv::maybe_attr(cls, "__module__");
  py::object name = cls.attr("__qualname__");
  if (!module || !py::isinstance<py::str>(module) || kv::equal(module, "builtins")) return kv::str(name);
  return kv::sformat(kQualifiedName, module, name);
}

double checked_noise(py::handle noise_level) {
  double p = kv::as_f64(kv::to_float(noise_level, "noise_level"));
  if (!(p >= 0.0 && p <= 1.0)) kv::value_error(kv::sformat(kBadNoise, noise_level));
  return p;
}

void init(kv::Call& c) {
  py::object self = c.self();
  if (c.i64("max_qubits") < 1) kv::value_error(kv::sformat(kBadMaxQubits, c["max_qubits"]));
  checked_noise(c["noise_level"]);
  self.attr("name") = c["name"];
  self.attr("max_qubits") = c["max_qubits"];
  self.attr("noise_level") = c["noise_level"];
  self.attr("_initialized") = py::bool_(false);
  self.attr("_closed") = py::bool_(false);
}

// Nothing to connect: it only marks the backend ready, also after a close.
kv::Coro initialize(kv::Call c) {
  c.self().attr("_initialized") = py::bool_(true);
  c.self().attr("_closed") = py::bool_(false);
  co_return py::none();
}

kv::Coro close(kv::Call c) {
  c.self().attr("_initialized") = py::bool_(false);
  c.self().attr("_closed") = py::bool_(true);
  co_return py::none();
}

// Every kind of the interface and then every kind of the circuit model, the two
// kinds of circuit it takes: the engine runs each, and measurements read all
// qubits. The native set is the interface's.
py::object get_capabilities(kv::Call& c) {
  py::list kinds = kv::list_of(brisgane.gate_type);
  py::list supported = kv::list_of(kinds);
  for (py::handle kind : kv::each(model.every_gate)) supported.append(kind);
  return brisgane.capabilities(py::arg("max_qubits") = c.self().attr("max_qubits"),
                               py::arg("supported_gates") = supported,
                               py::arg("backend_type") = brisgane.backend_type.attr("MOCK"),
                               py::arg("native_gate_set") = kinds);
}

py::object get_backend_info(kv::Call& c) {
  py::object self = c.self();
  py::dict info;
  info["name"] = self.attr("name");
  info["provider"] = py::str("korvid");
  info["version"] = korvid_version.get();
  info["backend_type"] = py::str("mock");
  info["simulator"] = py::str("native state vector");
  info["status"] = py::str(kv::is_true(self.attr("_closed")) ? "closed" : "available");
  info["max_qubits"] = self.attr("max_qubits");
  info["noise_level"] = self.attr("noise_level");
  return info;
}

// The names of the parameters in the circuit's gates that hold no value, in
// order of appearance: symbolic Parameter records and bare names.
std::string unbound_parameter_names(py::handle circuit) {
  std::vector<std::string> names;
  auto note = [&names](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  for (py::handle gate : circuit.attr("gates")) {
    py::object params = gate.attr("parameters");
    if (params.is_none() || !py::isinstance<py::dict>(params)) continue;
    for (auto [key, value] : kv::items(py::reinterpret_borrow<py::dict>(params))) {
      if (py::isinstance<py::str>(value)) note(kv::str(value));
      else if (py::hasattr(value, "is_symbolic") && value.attr("value").is_none()) note(kv::str(value.attr("name")));
    }
  }
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The circuit as the engine runs it. The lowering names the first angle it
// cannot read; a circuit left unbound is refused naming every parameter missing,
// and one holding a kind the engine has no gate for, naming that gate and the
// backend (looked for only once the lowering failed, so a run pays nothing).
engine::Circuit lowered(py::handle self, py::handle circuit, bool interface) {
  try {
    return interface ? engine::LowerInterfaceCircuit(circuit) : engine::LowerBoundUnifiedCircuit(circuit);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    interface ? backends::refuse_unknown_interface_kinds(circuit, self) : backends::refuse_unknown_kinds(circuit, self);
    std::string names = unbound_parameter_names(circuit);
    if (names.empty()) throw;
    kv::raise_from(PyExc_ValueError, kv::sformat(kUnbound, names), e);
  }
}

constexpr const char* kNonFiniteOp = "Operation {} of the circuit has a non-finite angle: rotation angles must be finite numbers";

// Read natively from the lowered angles; the host circuit is walked only to name the gate.
void refuse_non_finite(const engine::Circuit& program, py::handle circuit) {
  const engine::OpList& ops = program.ops();
  for (std::size_t i = 0; i < ops.size(); ++i)
    for (unsigned k = 0; k < ops[i].num_params; ++k)
      if (!std::isfinite(ops[i].params[k])) {
        backends::refuse_non_finite_angles(circuit);
        kv::value_error(kv::sformat(kNonFiniteOp, i));
      }
}

// The final state and the sampled counts.
struct Run {
  engine::StateVector<double> state;
  engine::Counts counts;
};

Run simulate(const engine::Circuit& circuit, long long shots, std::uint64_t seed) {
  py::gil_scoped_release nogil;
  Policy pf;
  Run run{engine::FinalState(circuit), {}};
  if (shots > 0) run.counts = engine::SampleCounts(pf, run.state, static_cast<std::uint64_t>(shots), seed);
  return run;
}

// One row per shot, column q the bit of qubit q, each bit flipped where numpy's
// draw for it falls below `noise`. No draws are made without noise.
py::object measurement_rows(const std::vector<engine::index_t>& shots, unsigned n_qubits, double noise) {
  const Py_ssize_t rows = static_cast<Py_ssize_t>(shots.size()), cols = n_qubits;
  py::object out = kv::empty({rows, cols}, "int64");
  kv::ArrayView view(out, true);
  std::optional<kv::Float64Run> flips;
  if (noise > 0.0 && rows * cols > 0)
    flips.emplace(numpy_random.attr("random")(py::make_tuple(rows, cols)), rows * cols, "numpy.random.random");
  {
    py::gil_scoped_release nogil;
    auto* bits = view.as<std::int64_t>();
    const double* u = flips ? flips->data() : nullptr;
    for (Py_ssize_t s = 0; s < rows; ++s)
      for (Py_ssize_t q = 0; q < cols; ++q) {
        std::int64_t bit = static_cast<std::int64_t>((shots[s] >> q) & 1u);
        if (u && u[s * cols + q] < noise) bit ^= 1;
        bits[s * cols + q] = bit;
      }
  }
  return out;
}

// The final state handed to numpy without a copy, read-only so that one
// reader cannot change what the next one sees.
py::object amplitudes_of(engine::StateVector<double>&& state) {
  const Py_ssize_t size = static_cast<Py_ssize_t>(state.size());
  std::complex<double>* data = state.Release();
  py::object array = kv::adopt(data, sizeof(std::complex<double>) * size, [data] { engine::AlignedFree(data); },
                               "complex128", {size});
  array.attr("flags").attr("writeable") = py::bool_(false);
  return array;
}

// The sampler's seed: 53 bits from one numpy draw, so a seeded numpy run repeats.
std::uint64_t sampler_seed() {
  double u = kv::as_f64(numpy_random.attr("random")());
  return static_cast<std::uint64_t>(u * 0x1.0p53);
}

// Runs a UnifiedCircuit or an interface QuantumCircuit: the shared body of
// execute, execute_circuit_sync and execute_circuit. A symbolic record is refused
// even with a value: it stands for a value still to be bound.
py::object run_circuit(py::handle self, py::handle circuit, py::handle shots) {
  if (kv::is_true(self.attr("_closed"))) kv::runtime_error(kv::sformat(kClosed, self.attr("name")));
  long long n_shots = kv::as_i64(shots);
  if (n_shots < 1) kv::value_error(kv::sformat(backends::kNoShots, shots));
  bool interface = py::isinstance(circuit, brisgane.circuit);
  if (!interface && !py::isinstance(circuit, model.unified_circuit))
    kv::type_error(kv::sformat(kNotACircuit, qualified_name(model.unified_circuit), qualified_name(brisgane.circuit),
                               qualified_name(py::type::handle_of(circuit))));
  py::object width = circuit.attr("n_qubits");
  py::object max_qubits = self.attr("max_qubits");
  if (kv::compare(width, max_qubits, Py_GT)) kv::value_error(kv::sformat(kTooWide, width, self.attr("name"), max_qubits));
  backends::refuse_unallocatable_state(width, kAmplitudeBytes);
  double noise = checked_noise(self.attr("noise_level"));
  engine::Circuit program = lowered(self, circuit, interface);
  refuse_non_finite(program, circuit);

  const std::uint64_t seed = n_shots > 0 ? sampler_seed() : 0;
  Run run = simulate(program, n_shots, seed);
  const std::uint64_t order_seed = ~seed;  // the shots' order in the rows
  // With noise the rows are drawn now (numpy's flips follow the seed's draw) and counted;
  // without, the counts are the sample's own and the rows wait for a reader.
  py::object rows;
  py::dict counts;
  if (noise > 0.0) {
    std::vector<engine::index_t> shots;
    {
      py::gil_scoped_release nogil;
      shots = engine::ShotsFromCounts(run.counts, order_seed);
    }
    rows = measurement_rows(shots, program.num_qubits(), noise);
    counts = backends::count_rows(rows);
  } else {
    engine::RowCounts distinct;
    {
      py::gil_scoped_release nogil;
      distinct = engine::CountOutcomes(run.counts, program.num_qubits());
    }
    counts = backends::counts_dict(distinct);
  }
  py::object total = py::int_(n_shots);
  py::dict metadata;
  metadata["backend"] = self.attr("name");
  metadata["n_qubits"] = width;
  metadata["shots"] = total;
  metadata["noise_level"] = py::float_(noise);
  py::object result = backends::execution_result(mock_result, counts, total, metadata);
  if (rows) py::setattr(result, s_measurements, rows);
  else py::setattr(result, s_pending_rows, pending_rows(run.counts, order_seed, program.num_qubits()));
  result.attr("_amplitudes") = amplitudes_of(std::move(run.state));
  return result;
}

constexpr const char* kExecuteDoc =
    "Simulates the circuit (a UnifiedCircuit, or a backend-interface QuantumCircuit whose measurements are "
    "dropped: every qubit is read) and samples `shots` outcomes.";

// Values given under `parameters` are bound into a circuit-model circuit first; an interface
// circuit's gates hold numbers, with nothing to bind.
kv::Coro execute_circuit(kv::Call c) {
  py::object shots = c.is_none("repetitions") ? c["shots"] : c["repetitions"];
  py::object circuit = c["circuit"];
  if (py::isinstance(circuit, model.unified_circuit))
    circuit = backends::bound_circuit(circuit, c.kwargs().attr("get")("parameters"));
  co_return run_circuit(c.self(), circuit, shots);
}

void define_MockQuantumBackend(kv::Module& mod) {
  auto run = [](kv::Call& c) -> py::object { return run_circuit(c.self(), c["circuit"], c["shots"]); };
  mock_backend =
      mod.class_("MockQuantumBackend")
          .base(brisgane.backend)
          .doc("A simulator backend on the native state-vector engine, for circuit-model and backend-interface "
               "circuits. `noise_level` flips each sampled bit with that probability (numpy's global generator "
               "draws the flips and the sampler's seed, so seeding numpy repeats a run).")
          .def("__init__(self, name: str = 'mock', max_qubits: int = $max_qubits, noise_level: float = 0.0)", init,
               {}, {{"max_qubits", py::int_(kDefaultMaxQubits)}})
          .def_async("initialize(self)", initialize, "Marks the backend ready; nothing to connect.")
          .def_async("execute_circuit(self, circuit, shots: count = 1000, *, repetitions: count | None = None, **kwargs)",
                     execute_circuit,
                     std::string(kExecuteDoc) + " `repetitions`, when given, is the shot count; `parameters`, "
                                                "when given, is bound into a circuit-model circuit first; other "
                                                "options are ignored.")
          .def("execute_circuit_sync(self, circuit, shots: count = 1000)", run, kExecuteDoc)
          .def("execute(self, circuit, shots: count = 1000)", run, kExecuteDoc)
          .def("get_capabilities(self)", get_capabilities)
          .def("get_backend_info(self)", get_backend_info)
          .def("is_available(self)",
               [](kv::Call& c) -> py::object { return py::bool_(!kv::is_true(c.self().attr("_closed"))); },
               "True until the backend is closed.")
          .def_async("close(self)", close, "Closes the backend: it refuses to execute until initialized again.")
          .build();
}

// ---------------------------------------------------------------- BackendManager

constexpr const char* kUnknownBackend = "Unknown backend '{}'. Available backends: {}";

py::dict backends_of(py::handle self) { return self.attr("_backends"); }

[[noreturn]] void unknown_backend(py::handle self, py::handle name) {
  kv::value_error(kv::sformat(kUnknownBackend, name, py::list(backends_of(self))));
}

void manager_init(kv::Call& c) {
  py::object self = c.self();
  self.attr("_backends") = py::dict();
  self.attr("_metadata") = py::dict();
  self.attr("_default") = py::none();
}

// A name registered again is replaced in place and keeps its default status;
// the first backend registered becomes the default.
void register_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["name"];
  py::object metadata = c["metadata"];
  backends_of(self)[name] = c["backend"];
  self.attr("_metadata")[name] = metadata.is_none() ? py::dict() : metadata.attr("copy")();
  if (c.flag("set_as_default") || self.attr("_default").is_none()) self.attr("_default") = name;
}

py::object get_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["name"];
  if (name.is_none()) name = self.attr("_default");
  if (name.is_none()) return py::none();
  py::object backend = kv::get_or(backends_of(self), name);
  if (!backend) unknown_backend(self, name);
  return backend;
}

void set_default_backend(kv::Call& c) {
  py::object self = c.self();
  py::object name = c["name"];
  if (!kv::contains(backends_of(self), name)) unknown_backend(self, name);
  self.attr("_default") = name;
}

py::object list_backends(kv::Call& c) {
  py::object self = c.self();
  py::object metadata = self.attr("_metadata");
  py::object default_name = self.attr("_default");
  py::list entries;
  for (auto [name, backend] : kv::items(backends_of(self))) {
    py::dict entry;
    entry["name"] = name;
    entry["default"] = py::bool_(!default_name.is_none() && kv::equal(name, default_name));
    entry["metadata"] = metadata[name].attr("copy")();
    entries.append(entry);
  }
  return entries;
}

// Closes every registered backend in registration order, awaiting a close that
// is a coroutine (a backend may close synchronously). A failing close does not
// keep the others open: the first error is raised once all were tried.
kv::Coro close_all(kv::Call c) {
  py::list backends(backends_of(c.self()).attr("values")());
  std::optional<py::error_already_set> first_error;
  for (py::handle backend : kv::each(backends)) {
    py::object close = kv::maybe_attr(backend, "close");
    if (!close) continue;
    try {
      py::object outcome = close();
      if (kv::is_true(is_awaitable(outcome))) co_await outcome;
    } catch (py::error_already_set& e) {
      if (!kv::is_ordinary_error(e)) throw;
      if (!first_error) first_error = e;
    }
  }
  if (first_error) throw *first_error;
  co_return py::none();
}

py::object create_default_backend_manager();

// The manager behind BackendManager.get_backend called on the class.
py::object process_manager() {
  if (!shared_manager) {
    py::object manager = create_default_backend_manager();
    // building it may let another thread in first: keep whichever came first
    if (!shared_manager) shared_manager = manager;
  }
  return shared_manager.get();
}

// A method usable on an instance and on the class: the toolkit's method kinds
// work one way only, so a descriptor binds the function to the instance, or on
// the class to the process-wide manager.
py::object class_or_instance_method(kv::Module& mod, py::object function) {
  py::object descriptor_class =
      mod.class_("_ClassOrInstanceMethod")
          .def("__init__(self, function)", [](kv::Call& c) { c.self().attr("__func__") = c["function"]; })
          .def("__get__(self, instance, owner=None)",
               [](kv::Call& c) -> py::object {
                 py::object target = c.is_none("instance") ? process_manager() : c["instance"];
                 return c.self().attr("__func__").attr("__get__")(target);
               })
          .build(false);
  py::object descriptor = descriptor_class(function);
  descriptor.attr("__doc__") = function.attr("__doc__");
  return descriptor;
}

void define_BackendManager(kv::Module& mod) {
  kv::ClassDef cls = mod.class_("BackendManager");
  py::object get = cls.method_function(
      "get_backend(self, name: str | None = None)", get_backend,
      "The backend registered under `name`, or with no name the default one (None when nothing is registered). "
      "Called on the class itself, it asks the process-wide manager of create_default_backend_manager().",
      {});
  backend_manager =
      cls.doc("A registry of quantum backends by name, with one default backend.")
          .def("__init__(self)", manager_init)
          .def("register_backend(self, name: str, backend, set_as_default: bool = False, metadata: dict | None = None)",
               register_backend,
               "Stores the backend under `name`, replacing one registered there before. It becomes the default when "
               "asked, or when no default is set yet.")
          .attr("get_backend", class_or_instance_method(mod, get))
          .def("set_default_backend(self, name: str)", set_default_backend,
               "Makes the backend registered under `name` the default.")
          .def("list_backends(self)", list_backends,
               "One dictionary per registered backend, in registration order: \"name\", \"default\" and "
               "\"metadata\".")
          .def_async("close_all(self)", close_all, "Closes every registered backend.")
          .build();
}

// ---------------------------------------------------------------- create_default_backend_manager

// The names the framework layers and the trainer ask for, each a mock backend
// on the native engine; the default comes first.
constexpr std::pair<const char*, const char*> kServedBackends[] = {
    {"mock_ideal", "Noiseless mock simulator on the native engine"},
    {"simulator", "Local simulator: a mock backend on the native engine"},
    {"qsim", "Stands in for qsim: a mock backend on the native engine"},
    {"lightning", "Stands in for PennyLane Lightning: a mock backend on the native engine"},
};

py::object create_default_backend_manager() {
  py::object manager = backend_manager();
  for (auto [name, description] : kServedBackends) {
    py::dict metadata;
    metadata["description"] = py::str(description);
    py::object backend = mock_backend(py::arg("name") = name, py::arg("max_qubits") = kDefaultMaxQubits,
                                      py::arg("noise_level") = 0.0);
    manager.attr("register_backend")(name, backend, py::arg("metadata") = metadata);
  }
  return manager;
}

void define_create_default_backend_manager(kv::Module& mod) {
  mod.def("create_default_backend_manager()",
          [](kv::Call&) -> py::object { return create_default_backend_manager(); },
          "A new manager serving \"mock_ideal\" (the default), \"simulator\", \"qsim\" and \"lightning\", each a "
          "noiseless MockQuantumBackend of its own.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The backend manager: backends registered by name with one default, and mock backends that simulate "
          "circuits on the native engine.");
  numpy_random = kv::import("numpy.random");
  is_awaitable = kv::import("inspect").attr("isawaitable");
  korvid_version = kv::import("korvid").attr("__version__");
  model.load(mod);
  brisgane.load(mod, {"QuantumBackend", "QuantumCircuit", "ExecutionResult"});
  define_MockExecutionResult(mod);
  define_MockQuantumBackend(mod);
  define_BackendManager(mod);
  define_create_default_backend_manager(mod);
}
