// korvid.backends.brisgane: the backend interface. Its vocabulary (backend and
// gate kinds, gates, circuits, results, capabilities), the abstract backend and
// the fluent builder with the standard circuits.
#include "kv/kv.h"

// Load-time imports: no other Korvid module.

namespace {

// Handles shared by the whole module. KV_MODULE fills builtins first, and the define functions
// then store the classes they build. The function bodies read them only when called from the host:
// new_gate needs gate_type and quantum_gate, builder_init needs quantum_circuit, and the standard
// circuits need circuit_builder. A body run before its handle is set would have nothing to work
// with.
kv::Kept builtins;
kv::Kept gate_type;        // GateType
kv::Kept quantum_gate;     // QuantumGate
kv::Kept quantum_circuit;  // QuantumCircuit
kv::Kept circuit_builder;  // CircuitBuilder

// ---------------------------------------------------------------- enumerations

constexpr std::pair<const char*, const char*> kBackendTypes[] = {
    {"SIMULATOR", "simulator"}, {"NOISY_SIMULATOR", "noisy_simulator"}, {"QPU", "qpu"}, {"MOCK", "mock"}};

// Each pair is a member name and its value. new_gate finds members by name and gate_repr prints
// the value, so renaming a member here also means changing the string literals passed to new_gate,
// single, rotation and pair. A mismatch compiles and shows up only when the gate is requested.
constexpr std::pair<const char*, const char*> kGateTypes[] = {
    {"HADAMARD", "h"}, {"PAULI_X", "x"}, {"PAULI_Y", "y"}, {"PAULI_Z", "z"}, {"PHASE", "p"},
    {"S", "s"},        {"T", "t"},       {"RX", "rx"},     {"RY", "ry"},     {"RZ", "rz"},
    {"CNOT", "cnot"},  {"CZ", "cz"},     {"SWAP", "swap"}, {"TOFFOLI", "toffoli"}, {"MEASURE", "measure"}};

void define_BackendType(kv::Module& mod) {
  kv::ClassDef cls = mod.plain_enum("BackendType");
  cls.doc("Type of quantum backend");
  for (auto [name, value] : kBackendTypes) cls.member(name, value);
  cls.build();
}

// Unlike BackendType, the built enumeration is kept, because new_gate looks members up on it for
// every gate it makes.
void define_GateType(kv::Module& mod) {
  kv::ClassDef cls = mod.plain_enum("GateType");
  cls.doc("Hardware-agnostic gate types");
  for (auto [name, value] : kGateTypes) cls.member(name, value);
  gate_type = cls.build();
}

// ---------------------------------------------------------------- QuantumGate

py::object gate_repr(kv::Call& c) {
  py::object self = c.self();
  std::string qubits;
  for (py::handle q : self.attr("qubits")) {
    if (!qubits.empty()) qubits += ",";
    qubits += kv::str(q);
  }
  py::object params = self.attr("parameters");
  // None and an empty dict both leave the parameters out. An RX gate on qubit 0 with angle 0.5
  // reads rx(0, params={'angle': 0.5}), and a CNOT on 0 and 1 reads cnot(0,1). The label is not
  // shown.
  std::string param_text = (!params.is_none() && kv::is_true(params)) ? ", params=" + kv::repr(params) : "";
  std::string kind = kv::str(self.attr("gate_type").attr("value"));
  return kv::text(kind + "(" + qubits + param_text + ")");
}

void define_QuantumGate(kv::Module& mod) {
  // new_gate passes gate_type, qubits and parameters by position, so the order of the first three
  // fields must stay as it is.
  quantum_gate = mod.record("QuantumGate")
                     .doc("Hardware-agnostic gate representation")
                     .field("gate_type", "GateType")
                     .field("qubits", "List[int]")
                     .field("parameters", "Optional[Dict[str, float]]", py::none())
                     .field("label", "Optional[str]", py::none())
                     .def("__repr__(self)", gate_repr)
                     .build();
}

// The default for parameters is a null handle, not the host's None. The test below asks whether a
// handle was given at all, so an empty dict would still be passed on, while leaving it out lets
// the record's own default of None apply.
py::object new_gate(const char* kind, py::object qubits, py::object parameters = {}) {
  py::object member = gate_type.attr(kind);
  if (parameters) return quantum_gate(member, qubits, parameters);
  return quantum_gate(member, qubits);
}

// ---------------------------------------------------------------- QuantumCircuit

constexpr const char* kGateOutOfRange = "Gate acts on qubit {} but circuit has only {} qubits";

void circuit_add_gate(kv::Call& c) {
  py::object self = c.self();
  py::object gate = c["gate"];
  py::object qubits = gate.attr("qubits");
  // the host's own max, so non-numeric entries fail with its comparison error
  py::object highest = builtins.attr("max")(qubits, py::arg("default") = -1);
  py::object n_qubits = self.attr("n_qubits");
  // Qubits are numbered from 0, so an index equal to n_qubits is already out of range: a gate on
  // [0, 2] in a 2-qubit circuit has highest 2 and raises ValueError. A gate with no qubits has
  // highest -1 and passes.
  if (kv::compare(highest, n_qubits, Py_GE)) kv::value_error(kv::sformat(kGateOutOfRange, highest, n_qubits));
  // Appending comes after the check, so a refused gate leaves the circuit unchanged.
  kv::append(self.attr("gates"), gate);
}

py::object circuit_depth(kv::Call& c) {
  // The depth is the length of the gate list. Gates on different qubits are not merged into
  // layers, and measurements count like any other gate.
  return py::int_(py::len(c.self().attr("gates")));
}

// The keys are the gate_type members themselves, in order of first appearance: one Hadamard
// followed by two CNOTs gives 1 for HADAMARD and 2 for CNOT.
py::object circuit_gate_count(kv::Call& c) {
  py::dict counts;
  py::int_ one(1);
  for (py::handle gate : c.self().attr("gates")) {
    py::object kind = gate.attr("gate_type");
    py::object seen = kv::get_or(counts, kind);
    // The test is on the handle, which is null for a kind not met before, and not on the number it
    // holds.
    counts[kind] = seen ? seen + one : one;
  }
  return counts;
}

constexpr const char* kCircuitRepr = "QuantumCircuit(n_qubits={}, depth={}, gates={})";

py::object circuit_repr(kv::Call& c) {
  py::object self = c.self();
  // depth through the object, so a subclass's own depth is shown
  py::object depth = self.attr("depth")();
  return kv::text(kv::sformat(kCircuitRepr, self.attr("n_qubits"), depth, py::len(self.attr("gates"))));
}

void define_QuantumCircuit(kv::Module& mod) {
  // gates and metadata come from factories instead of plain defaults. add_gate appends in place,
  // so a list shared between circuits would mix their gates.
  quantum_circuit = mod.record("QuantumCircuit")
                        .doc("Internal circuit representation (hardware-agnostic)\n\n"
                             "Acts as intermediate representation (IR) between user code and backends")
                        .field("n_qubits", "int")
                        .field_factory("gates", "List[QuantumGate]", kv::factory::list())
                        .field_factory("metadata", "Dict[str, Any]", kv::factory::dict())
                        .def("add_gate(self, gate: QuantumGate)", circuit_add_gate, "Add a gate to the circuit")
                        .def("depth(self)", circuit_depth, "Calculate circuit depth")
                        .def("gate_count(self)", circuit_gate_count, "Count gates by type")
                        .def("__repr__(self)", circuit_repr)
                        .build();
}

// ---------------------------------------------------------------- ExecutionResult

py::object result_most_common(kv::Call& c) {
  py::object items = py::list(c.self().attr("counts").attr("items")());
  // The items are (outcome, count) pairs, so index 1 sorts by count.
  py::object by_count = kv::import("operator").attr("itemgetter")(1);
  // the host's sort is stable also when reversed: equal counts keep their order
  py::object ordered = builtins.attr("sorted")(items, py::arg("key") = by_count, py::arg("reverse") = true);
  // This is the host's [:n] slice, so an n beyond the number of outcomes gives them all and 0
  // gives an empty list. Counts of 480 for 00, 510 for 11 and 10 for 01 with n = 2 give 11 first,
  // then 00.
  return ordered[py::slice(py::none(), c["n"], py::none())];
}

void define_ExecutionResult(kv::Module& mod) {
  // execution_result in common/results.h fills these fields by keyword, so their names are a
  // contract with it. sampled_result there also sets an undeclared samples attribute on the
  // instance, so the record must keep accepting new attributes.
  mod.record("ExecutionResult")
      .doc("Normalized execution result from any backend")
      .field("counts", "Dict[str, int]")
      .field("probabilities", "Dict[str, float]")
      .field("total_shots", "int")
      .field_factory("metadata", "Dict[str, Any]", kv::factory::dict())
      .def("most_common(self, n: int = 5)", result_most_common, "Get n most common measurement outcomes")
      .build();
}

// ---------------------------------------------------------------- BackendCapabilities

py::object caps_supports_gate(kv::Call& c) {
  // Membership is tested against supported_gates. native_gate_set plays no part in the answer.
  return py::bool_(kv::contains(c.self().attr("supported_gates"), c["gate_type"]));
}

void define_BackendCapabilities(kv::Module& mod) {
  // The first three fields have no default, so a backend must state them. validate_circuit relies
  // on max_qubits and, through supports_gate, on supported_gates; it does not look at connectivity
  // or max_shots.
  mod.record("BackendCapabilities")
      .doc("Describes capabilities of a quantum backend")
      .field("max_qubits", "int")
      .field("supported_gates", "List[GateType]")
      .field("backend_type", "BackendType")
      .field("supports_mid_circuit_measurement", "bool", py::bool_(false))
      .field("supports_reset", "bool", py::bool_(false))
      .field("max_shots", "int", py::int_(10000))
      .field("native_gate_set", "Optional[List[GateType]]", py::none())
      .field("connectivity", "Optional[List[Tuple[int, int]]]", py::none())
      .def("supports_gate(self, gate_type: GateType)", caps_supports_gate, "Check if backend supports a gate type")
      .build();
}

// ---------------------------------------------------------------- QuantumBackend

constexpr const char* kInitializeDoc =
    "Initialize the backend (connect to service, authenticate, etc.)\n\n"
    "Raises:\n    Exception: If initialization fails";
constexpr const char* kExecuteDoc =
    "Execute a quantum circuit\n\n"
    "Args:\n    circuit: QuantumCircuit to execute\n    shots: Number of measurement shots\n"
    "    **kwargs: Backend-specific options\n\n"
    "Returns:\n    ExecutionResult with measurement outcomes\n\n"
    "Raises:\n    Exception: If execution fails";
constexpr const char* kCapabilitiesDoc =
    "Get backend capabilities\n\nReturns:\n    BackendCapabilities describing what this backend can do";
constexpr const char* kInfoDoc =
    "Get detailed backend information\n\nReturns:\n    Dict with backend metadata (name, version, status, etc.)";
constexpr const char* kCloseDoc = "Clean up resources, close connections";
constexpr const char* kAvailableDoc =
    "Check if backend is currently available\n\nReturns:\n    True if backend can execute circuits";
constexpr const char* kValidateDoc =
    "Validate that circuit can run on this backend\n\nReturns:\n    True if circuit is valid for this backend";
constexpr const char* kOptimizeDoc =
    "Optimize circuit for this backend (optional)\n\nReturns:\n    Optimized circuit (default: returns original)";
constexpr const char* kCostDoc =
    "Estimate cost to run circuit (optional)\n\n"
    "Args:\n    circuit: Circuit to estimate\n    shots: Number of shots\n\n"
    "Returns:\n    Estimated cost in USD (0.0 for simulators)";

// Runs in one step of the loop: nothing here awaits.
kv::Coro validate_circuit(kv::Call c) {
  // The Call is taken by value here, while the ordinary bodies take a reference: a coroutine can
  // run after its caller has returned, so its frame must own what it reads.
  py::object circuit = c["circuit"];
  py::object caps = c.self().attr("get_capabilities")();
  // The limit is inclusive: with max_qubits 29, a 29-qubit circuit goes on to the gate check and a
  // 30-qubit one is refused before any gate is looked at.
  if (kv::compare(circuit.attr("n_qubits"), caps.attr("max_qubits"), Py_GT)) co_return py::bool_(false);
  py::object supports = caps.attr("supports_gate");
  // The first unsupported gate settles the answer as False. A circuit without gates passes once
  // its size fits.
  for (py::handle gate : circuit.attr("gates"))
    if (!kv::is_true(supports(gate.attr("gate_type")))) co_return py::bool_(false);
  co_return py::bool_(true);
}

void define_QuantumBackend(kv::Module& mod) {
  auto nothing = [](kv::Call&) {};
  // A concrete backend has to supply the six abstract methods. The other three have working
  // defaults: validation against get_capabilities, an optimizer that hands back its argument
  // itself, not a copy, and a cost of 0.0, which a paid backend needs to override.
  mod.abstract_class("QuantumBackend")
      .doc("Abstract base class for all quantum backends\n\n"
           "This provides a common interface for different quantum hardware/simulators,\n"
           "allowing the database to be hardware-agnostic.")
      .def_abstract_async("initialize(self)", {}, kInitializeDoc)
      .def_abstract_async("execute_circuit(self, circuit: QuantumCircuit, shots: count = 1000, **kwargs)", {},
                          kExecuteDoc)
      .def_abstract("get_capabilities(self)", nothing, kCapabilitiesDoc)
      .def_abstract("get_backend_info(self)", nothing, kInfoDoc)
      .def_abstract_async("close(self)", {}, kCloseDoc)
      .def_abstract("is_available(self)", nothing, kAvailableDoc)
      .def_async("validate_circuit(self, circuit: QuantumCircuit)", validate_circuit, kValidateDoc)
      .def("optimize_circuit(self, circuit: QuantumCircuit)", [](kv::Call& c) -> py::object { return c["circuit"]; },
           kOptimizeDoc)
      .def("estimate_cost(self, circuit: QuantumCircuit, shots: count)",
           [](kv::Call&) -> py::object { return py::float_(0.0); }, kCostDoc)
      .build();
}

// ---------------------------------------------------------------- CircuitBuilder

py::object builder_add(kv::Call& c, py::object gate) {
  // The gate goes through the circuit's own add_gate, so its range check applies to every builder
  // call. Returning self is what lets calls be chained.
  c.self().attr("circuit").attr("add_gate")(gate);
  return c.self();
}

py::object one(py::handle q) {
  py::list l;
  l.append(q);
  return l;
}

// Order matters: for CNOT and CZ the control comes first and the target second.
py::object two(py::handle a, py::handle b) {
  py::list l;
  l.append(a);
  l.append(b);
  return l;
}

// The body captures only the pointer, so kind must outlive the class. The callers pass string
// literals, which last for the whole program.
kv::Body single(const char* kind) {
  return [kind](kv::Call& c) -> py::object { return builder_add(c, new_gate(kind, one(c["qubit"]))); };
}

kv::Body rotation(const char* kind) {
  return [kind](kv::Call& c) -> py::object {
    // The angle is stored as given, without a check here. refuse_non_finite_angles in
    // common/angles.h reads this dict later and raises for NaN or an infinity.
    py::dict params;
    params["angle"] = c["angle"];
    return builder_add(c, new_gate(kind, one(c["qubit"]), params));
  };
}

// first and second are argument names looked up in the call, so they must match the names in the
// signature string given to def, such as control and target.
kv::Body pair(const char* kind, const char* first, const char* second) {
  return [kind, first, second](kv::Call& c) -> py::object {
    return builder_add(c, new_gate(kind, two(c[first], c[second])));
  };
}

void builder_init(kv::Call& c) { c.self().attr("circuit") = quantum_circuit(py::arg("n_qubits") = c["n_qubits"]); }

py::object builder_measure_all(kv::Call& c) {
  py::object circuit = c.self().attr("circuit");
  long long n = kv::as_i64(kv::to_int(circuit.attr("n_qubits"), "n_qubits"));
  py::object add = circuit.attr("add_gate");
  // Each qubit gets a MEASURE gate of its own, so 3 qubits add three gates to the list, and 0
  // qubits add none.
  for (long long i = 0; i < n; ++i) add(new_gate("MEASURE", one(py::int_(i))));
  return c.self();
}

py::object builder_measure(kv::Call& c) {
  py::object add = c.self().attr("circuit").attr("add_gate");
  // Gates are added one by one. If a later qubit is out of range, the measurements before it stay
  // in the circuit; with no arguments nothing is added.
  for (py::handle q : c.args()) add(new_gate("MEASURE", one(q)));
  return c.self();
}

void define_CircuitBuilder(kv::Module& mod) {
  // build returns the builder's live circuit, not a copy, so further calls on the same builder
  // change a circuit already handed out.
  circuit_builder =
      mod.class_("CircuitBuilder")
          .doc("Helper class to build QuantumCircuit objects\n\nProvides convenient methods for common operations")
          .def("__init__(self, n_qubits: int)", builder_init)
          .def("h(self, qubit: int)", single("HADAMARD"), "Add Hadamard gate")
          .def("x(self, qubit: int)", single("PAULI_X"), "Add Pauli-X gate")
          .def("y(self, qubit: int)", single("PAULI_Y"), "Add Pauli-Y gate")
          .def("z(self, qubit: int)", single("PAULI_Z"), "Add Pauli-Z gate")
          .def("rx(self, qubit: int, angle: float)", rotation("RX"), "Add RX rotation gate")
          .def("ry(self, qubit: int, angle: float)", rotation("RY"), "Add RY rotation gate")
          .def("rz(self, qubit: int, angle: float)", rotation("RZ"), "Add RZ rotation gate")
          .def("cnot(self, control: int, target: int)", pair("CNOT", "control", "target"), "Add CNOT gate")
          .def("cz(self, control: int, target: int)", pair("CZ", "control", "target"), "Add CZ gate")
          .def("swap(self, qubit1: int, qubit2: int)", pair("SWAP", "qubit1", "qubit2"), "Add SWAP gate")
          .def("measure_all(self)", builder_measure_all, "Add measurement to all qubits")
          .def("measure(self, *qubits)", builder_measure, "Add measurement to specific qubits")
          .def("build(self)", [](kv::Call& c) -> py::object { return c.self().attr("circuit"); },
               "Return the constructed circuit")
          .build();
}

// ---------------------------------------------------------------- standard circuits

constexpr double kAmplitudeThreshold = 1e-10;

py::object amplitude_encode(kv::Call& c) {
  py::object vector = c["vector"];
  // Dividing by the Euclidean norm makes the squared moduli sum to 1. An all-zero array turns into
  // NaN here, which fails the threshold test below at every index, so only the CNOT chain remains.
  py::object normalized = vector / kv::numpy().attr("linalg").attr("norm")(vector);
  Py_ssize_t length = py::len(normalized);
  // The smallest number of qubits with at least as many basis states as entries: length 4 gives 2,
  // length 5 gives 3 and length 1 gives 0. An empty vector gives minus infinity, which cannot
  // become an integer and raises.
  py::int_ n_obj(kv::numpy().attr("ceil")(kv::numpy().attr("log2")(py::int_(length))));
  long long n_qubits = kv::as_i64(n_obj);

  py::object builder = circuit_builder(n_obj);
  py::object threshold = py::float_(kAmplitudeThreshold);
  py::object cap = py::float_(1.0);
  py::object arcsin = kv::numpy().attr("arcsin");
  py::object absolute = builtins.attr("abs"), min = builtins.attr("min");
  // Index i names both a vector entry and the qubit it turns, so the loop is bounded by both.
  long long rotations = std::min<long long>(length, n_qubits);
  for (long long i = 0; i < rotations; ++i) {
    py::int_ index(i);
    py::object modulus = absolute(normalized[index]);
    if (!kv::compare(modulus, threshold, Py_GT)) continue;
    // RY(t) takes a qubit from 0 to amplitude sin(t/2) on 1, hence twice the arcsine. For [3, 4]
    // the first entry becomes 0.6 and the angle about 1.287. The cap matters when rounding leaves
    // a modulus just above 1, where arcsin would give NaN.
    py::object angle = py::int_(2) * arcsin(min(modulus, cap));
    builder.attr("ry")(index, angle);
  }
  // Neighbours are linked in a chain, so 3 qubits get (0, 1) and (1, 2), and 0 or 1 qubits get
  // none. No measurement is added, unlike in the Bell and GHZ circuits.
  for (long long i = 0; i + 1 < n_qubits; ++i) builder.attr("cnot")(i, i + 1);
  return builder.attr("build")();
}

py::object bell_state(kv::Call&) {
  // The Hadamard must precede the CNOT: with the control still in state 0, the CNOT would change
  // nothing and the qubits would not be entangled. The result holds four gates, two of them
  // measurements.
  return circuit_builder(2).attr("h")(0).attr("cnot")(0, 1).attr("measure_all")().attr("build")();
}

py::object ghz_state(kv::Call& c) {
  py::object builder = circuit_builder(c["n_qubits"]);
  // With n_qubits 0 this call already raises ValueError from add_gate, since qubit 0 is out of
  // range.
  builder.attr("h")(0);
  long long n = c.i64("n_qubits");
  // Each CNOT passes the superposition on to the next qubit, so they must run in ascending order.
  // For n = 3 the circuit is h(0), cnot(0, 1), cnot(1, 2) and three measurements.
  for (long long i = 0; i + 1 < n; ++i) builder.attr("cnot")(i, i + 1);
  builder.attr("measure_all")();
  return builder.attr("build")();
}

void define_standard_circuits(kv::Module& mod) {
  mod.def("amplitude_encode_to_circuit(vector: np.ndarray)", amplitude_encode,
          "Convert classical vector to amplitude-encoded quantum circuit\n\n"
          "Args:\n    vector: Classical vector to encode\n\n"
          "Returns:\n    QuantumCircuit with amplitude encoding");
  mod.def("create_bell_state_circuit()", bell_state, "Create a simple Bell state circuit for testing");
  mod.def("create_ghz_state_circuit(n_qubits: int)", ghz_state, "Create a GHZ state circuit for n qubits");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The backend interface: gate and backend kinds, circuits, results, capabilities, the abstract backend "
          "and the circuit builder.");
  // Set before the classes are defined, because add_gate, most_common and the amplitude encoding
  // call the host's max, sorted, abs and min through it.
  builtins = kv::import("builtins");
    mod.attr("np", kv::numpy());
  mod.attr("logger", mod.logger().handle());
  define_BackendType(mod);
  define_GateType(mod);
  define_QuantumGate(mod);
  define_QuantumCircuit(mod);
  define_ExecutionResult(mod);
  define_BackendCapabilities(mod);
  define_QuantumBackend(mod);
  define_CircuitBuilder(mod);
  define_standard_circuits(mod);
}
