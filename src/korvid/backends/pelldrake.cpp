// korvid.backends.pelldrake: the IonQ hardware backend. It runs circuit-model
// circuits on the IonQ cloud (simulator and QPUs) through the cirq-ionq service
// client, compiling them to the native gates GPI, GPI2 and MS first; each job
// goes to the service in one gate set, native or abstract.
#include <numbers>

#include "kv/kv.h"

#include "engine/host/lowering.h"
#include "shared/ionq_rules.h"
#include "korvid/common/backend_interface.h"
#include "korvid/common/circuit_calls.h"
#include "korvid/backends/common/cirq.h"
#include "korvid/common/gate_refusals.h"
#include "korvid/backends/common/ionq.h"
#include "korvid/backends/common/results.h"

// Load-time imports: korvid.core.ambrelith (UnifiedCircuit, GateType, Parameter),
// korvid.core.circuit_converters (UnifiedCircuit.to_cirq), korvid.backends.brisgane
// (QuantumBackend, BackendCapabilities, BackendType, ExecutionResult).

namespace {

namespace backends = korvid::backends;
namespace circuit_calls = korvid::core::circuit_calls;
namespace ionq = shared::ionq;
// Used only in the timeout message, to tell the user where a job that outlived the wait can be
// looked up.
constexpr const char* kConsoleHost = "cloud.ionq.com";
// The measurement key: prepare measures under it and read looks the result rows up under it, so
// both must use this one constant.
constexpr const char* kKey = "result";
constexpr const char* kNeedIonq = "cirq-ionq is required for IonQHardwareBackend. Install with: pip install cirq-ionq";
constexpr const char* kNotInitialized = "IonQHardwareBackend not initialized";

// The objects below are empty until KV_MODULE fills them at load; every function in this namespace
// relies on that having run.
kv::Logger logger;
// init reads HAS_IONQ and create_crandevel reads IonQHardwareBackend through this handle on each
// call, so a replacement takes effect at once.
kv::Kept module;          // this module, for names a user may replace on it
kv::Kept time_module;
kv::Kept futures;         // concurrent.futures
kv::Kept cirq;            // None when unavailable
kv::Kept cirq_ionq;       // None when unavailable
kv::Kept unified_circuit; // ambrelith.UnifiedCircuit
kv::Kept gate_type;       // ambrelith.GateType
kv::Kept parameter;       // ambrelith.Parameter
backends::Interface brisgane;
kv::Kept real;            // numbers.Real

// The name is looked up as an attribute of GateType, so it must be the enum member's name.
py::object kind(const char* name) { return gate_type.attr(name); }

// The cast drops the fraction: 12.9 becomes "12". Texts built from it in the same second are
// equal, so treat them as labels and not as unique keys.
std::string whole_seconds() { return std::to_string(static_cast<long long>(kv::host_time())); }

// The API key is a credential: never in a log line or an error text.
std::string redact(std::string text, py::handle backend) {
  // The None default keeps an error path from raising an AttributeError of its own when the object
  // has no api_key.
  return kv::redact(std::move(text), py::getattr(backend, "api_key", py::none()));
}

std::string redacted(const py::error_already_set& e, py::handle backend) { return redact(kv::error_text(e), backend); }

// The table is read through `self`, so a subclass or an instance may supply its own. A target
// missing from the table is no error: it gets `fallback`.
py::object lookup(py::handle self, const char* table, double fallback) {
  return py::object(self.attr(table)).attr("get")(self.attr("target"), fallback);
}

// A substring test on the target name: "qpu.aria-1" counts as a QPU, "simulator" does not.
bool is_qpu(py::handle self) { return kv::contains(self.attr("target"), py::str("qpu")); }

// ---------------------------------------------------------------- configuration and lifecycle

constexpr const char* kServiceInitialized = "IonQ service initialized (target={})";
constexpr const char* kServiceFailed = "Failed to initialize IonQ service: {}";

// The settings are stored before the service is created because the error path reads api_key back
// from `self` to redact it. A construction that fails never reaches `_initialized`.
void init(kv::Call& c) {
  py::handle self = c.self();
  // Checked before anything is stored: without the package cirq_ionq is None, and the Service
  // lookup below would fail with an error that does not say what to install.
  if (!kv::is_true(module.attr("HAS_IONQ"))) kv::import_error(kNeedIonq);
  self.attr("api_key") = c["api_key"];
  self.attr("target") = c["target"];
  self.attr("use_native_gates") = c["use_native_gates"];
  self.attr("timeout") = c["timeout"];
  self.attr("poll_interval") = c["poll_interval"];
  try {
    self.attr("service") =
        cirq_ionq.attr("Service")(py::arg("api_key") = c["api_key"],
                                  py::arg("default_target") = backends::sdk_default_target(c["target"]),
                                  py::arg("max_retry_seconds") = backends::retry_limit(c["timeout"]));
    logger.info(kv::sformat(kServiceInitialized, kv::text(c.str("target"))));
  } catch (py::error_already_set& e) {
    // Logged here and then rethrown as it is, so the caller sees the original exception type;
    // errors that are not ordinary pass without a log line.
    if (kv::is_ordinary_error(e)) logger.error(kv::sformat(kServiceFailed, kv::text(redacted(e, self))));
    throw;
  }
  // Set only once the service exists, since execute takes this flag as permission to use it.
  self.attr("_initialized") = py::bool_(true);
  self.attr("_job_history") = py::list();
}

py::list kinds(std::initializer_list<const char*> names) {
  py::list out;
  for (const char* n : names) out.append(kind(n));
  return out;
}

// The type follows from the target's name and the width from MAX_QUBITS; a target that is not
// listed reports 25 qubits.
py::object get_capabilities(kv::Call& c) {
  py::handle self = c.self();
  py::object type = brisgane.backend_type.attr(is_qpu(self) ? "QPU" : "SIMULATOR");
  return brisgane.capabilities(
      py::arg("backend_type") = type, py::arg("max_qubits") = lookup(self, "MAX_QUBITS", 25),
      py::arg("supported_gates") = kv::list_of(gate_type),  // every kind: compiled, delegated or lowered whole
      py::arg("native_gate_set") = kinds({"GPI", "GPI2", "MS"}));
}

// Shots times the target's price per shot: 1000 shots on qpu.aria-1 at 0.0003 give 0.3 dollars.
// The simulator, and a target without a listed price, cost 0.0.
py::object estimate_cost(kv::Call& c) {
  py::object per_shot = lookup(c.self(), "COST_PER_SHOT", 0.0);
  return py::float_(c["shots"] * per_shot);
}

constexpr const char* kQueueStatusFailed = "Failed to get queue status: {}";

// Answers from local state, without a request to the service. An ordinary failure comes back as a
// dict with an "error" entry instead of being raised, so callers must look for that key.
py::object get_queue_status(kv::Call& c) {
  try {
    py::dict status;
    status["target"] = c.self().attr("target");
    status["status"] = "unknown";
    status["message"] = "Queue status not available via cirq-ionq SDK";
    return status;
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    std::string text = redacted(e, c.self());
    logger.warning(kv::sformat(kQueueStatusFailed, kv::text(text)));
    py::dict failed;
    failed["error"] = text;
    return failed;
  }
}

// A copy, never the list itself.
py::object get_job_history(kv::Call& c) {
  return kv::list_of(c.self().attr("_job_history"));
}

// Empties the list in place, so `_job_history` remains the same object. The service and the
// initialized flag are left alone.
void reset(kv::Call& c) {
  c.self().attr("_job_history").attr("clear")();
  logger.info("IonQ backend state reset");
}

// Only the flag changes: execute refuses from now on, while the service object and the job history
// stay. Nothing but construction sets the flag to true.
void close(kv::Call& c) {
  c.self().attr("_initialized") = py::bool_(false);
  logger.info("IonQ backend closed");
}

kv::Coro initialize(kv::Call) { co_return py::none(); }

// The call is taken by value because a coroutine's body may run after the caller's own object is
// gone; a reference could dangle.
kv::Coro execute_circuit(kv::Call c) {
  // A missing keyword yields None, which prepare treats as nothing to bind.
  py::object parameters = c.kwargs().attr("get")("parameters");
  // Nothing is awaited here, so the event loop stands still until the job has ended or timed out.
  // The lookup through `self` lets a subclass's execute run.
  co_return c.self().attr("execute")(c["circuit"], py::arg("shots") = c["shots"], py::arg("parameters") = parameters);
}

kv::Coro close_async(kv::Call c) {
  c.self().attr("close")();
  co_return py::none();
}

// Everything is read from the object's own attributes, so the status tells whether the backend is
// open and not whether the service can be reached.
py::object get_backend_info(kv::Call& c) {
  py::handle self = c.self();
  py::dict info;
  info["name"] = kv::text("ionq-" + kv::str(c.self().attr("target")));
  info["type"] = is_qpu(self) ? "qpu" : "simulator";
  info["version"] = "1.0.0";
  info["target"] = self.attr("target");
  info["max_qubits"] = lookup(self, "MAX_QUBITS", 25);
  info["use_native_gates"] = self.attr("use_native_gates");
  info["timeout"] = self.attr("timeout");
  info["poll_interval"] = self.attr("poll_interval");
  info["status"] = kv::is_true(self.attr("_initialized")) ? "available" : "not_initialized";
  info["job_history_count"] = py::len(self.attr("_job_history"));
  return info;
}

// True from a successful construction until close(); the service is not asked.
py::object is_available(kv::Call& c) { return c.self().attr("_initialized"); }

// ---------------------------------------------------------------- native-gate compilation
// The rules are the IonQ family's one table (shared/ionq_rules.h). A rotation
// needs its angle as a number, so one whose angle is still symbolic is passed
// on as it is (still symbolic) rather than compiled wrongly.

class NativeBuilder {
 public:
  explicit NativeBuilder(py::object out) : out_(std::move(out)), writer_(out_) {}

  // `rule` on the source gate's qubits, listed in the table's wire order
  void rule(ionq::Rule rule, const py::list& wires, double theta = 0.0) {
    // Each step names a position in `wires`, and phase_of works out its phase from `theta`. Fixed
    // gates leave `theta` at 0.0; only rotations pass an angle.
    for (const auto& s : rule) {
      if (s.kind == ionq::Native::MS) {
        // An MS step takes the first two wires whatever its own wire field says, so callers must
        // list the qubits in the order the table expects.
        ms(wires[0], wires[1]);
      } else {
        // A new dict for each step, so no two gates are handed the same parameter table.
        py::dict p;
        p["phi"] = ionq::phase_of(s, theta);
        writer_.gate(kind(s.kind == ionq::Native::GPI ? "GPI" : "GPI2"), {wires[s.wire]}, p);
      }
    }
  }
  // each standard gate of `form` by its own rule
  void standard(ionq::Decomposition form, const py::list& wires) {
    // Each step's rule sees only its own two wires, renumbered from 0: with wires [5, 6, 7], a
    // CNOT step with a=2 and b=0 runs its rule on [7, 5]. `s.b` is read for one-qubit steps too,
    // so the table must hold a valid index there.
    for (const auto& s : form) {
      py::list pair;
      pair.append(wires[s.a]);
      pair.append(wires[s.b]);
      rule(ionq::native_rule(s.kind), pair);
    }
  }
  // For an angle that is not yet a number: the rotation is written with its original angle object
  // instead of as native gates.
  void rotation(py::handle gate_type, py::handle q, py::handle angle) {
    writer_.rotation(gate_type, q, angle);
  }
  // Bypasses the writer, so the gate keeps its kind, targets and parameters as they stand.
  void pass(py::handle gate) { kv::append(out_.attr("gates"), gate); }
  py::object result() const { return out_; }

 private:
  // MS is written with zero phases and the one angle kMsTheta; within a rule only the GPI and GPI2
  // phases vary.
  void ms(py::handle q0, py::handle q1) {
    py::dict p;
    p["phi0"] = 0.0;
    p["phi1"] = 0.0;
    p["theta"] = ionq::kMsTheta;
    writer_.gate(kind("MS"), {q0, q1}, p);
  }
  // Must stay declared before writer_: members are initialized in declaration order, and writer_
  // is built from out_.
  py::object out_;
  circuit_calls::GateWriter writer_;
};

// numbers.Real also admits types such as Fraction. A bool passes as well, being an int in Python.
bool is_number(py::handle v) {
  return py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v) || py::isinstance(v, real);
}

constexpr const char* kNotAnAngle = "Parameter 'angle' of {} must be a number or a Parameter, got {}";

// The rotation angle as a number, or nothing while it is symbolic (a name, or a Parameter
// that is symbolic or has no value). A gate without the entry is refused, as the engine
// refuses it, rather than run at a made-up angle.
std::optional<double> numeric_angle(py::handle gate, py::object& raw) {
  // `raw` is also an output: when no number is returned, lower needs the original object to write
  // the symbolic rotation.
  py::object table = gate.attr("parameters");
  if (!table.is_none()) raw = kv::get_or(table, "angle");
  // An unset `raw`, as when the gate's parameters are None, means there is no angle at all. That
  // is an error, unlike a symbolic angle, which returns nothing.
  if (!raw) engine::MissingParameter(kv::str(gate.attr("gate_type").attr("value")), "angle");
  if (is_number(raw)) return kv::as_f64(raw);
  if (py::isinstance<py::str>(raw)) return std::nullopt;
  if (py::isinstance(raw, parameter)) {
    // The symbolic flag wins: a Parameter marked symbolic counts as unbound even if it carries a
    // value.
    py::object value = raw.attr("value");
    if (kv::is_true(raw.attr("is_symbolic")) || value.is_none()) return std::nullopt;
    return kv::as_f64(value);
  }
  kv::type_error(kv::sformat(kNotAnAngle, gate.attr("gate_type"), kv::type_name(raw)));
}

// How each circuit-model gate kind reaches the service.
enum class Lowering { Native, Fixed, Rotation, NoRule };

struct KindRow {
  engine::GateKind kind;        // named, and its qubits counted, as the engine has it
  // Chooses the path in lower: Native passes through silently, Fixed applies its rule without an
  // angle, Rotation needs a numeric angle, and NoRule passes with a warning unless full lowering
  // is asked for.
  Lowering lowering;
  ionq::Rule rule;              // Fixed and Rotation kinds; S and T for the full lowering
  // When this is not empty, lower uses it and does not look at `rule`.
  ionq::Decomposition standard; // SWAP, CCX, CSWAP: standard gates, each with a rule
};

// One row per engine kind, in its order (checked below).
constexpr KindRow kKinds[] = {
    {engine::GateKind::kH, Lowering::Fixed, ionq::kH, {}},
    {engine::GateKind::kX, Lowering::Fixed, ionq::kX, {}},
    {engine::GateKind::kY, Lowering::Fixed, ionq::kY, {}},
    {engine::GateKind::kZ, Lowering::Fixed, ionq::kZ, {}},
    {engine::GateKind::kS, Lowering::NoRule, ionq::kS, {}},
    {engine::GateKind::kT, Lowering::NoRule, ionq::kT, {}},
    {engine::GateKind::kRX, Lowering::Rotation, ionq::kRX, {}},
    {engine::GateKind::kRY, Lowering::Rotation, ionq::kRY, {}},
    {engine::GateKind::kRZ, Lowering::Rotation, ionq::kRZ, {}},
    {engine::GateKind::kCNOT, Lowering::Fixed, ionq::kCNOT, {}},
    {engine::GateKind::kCZ, Lowering::Fixed, ionq::kCZ, {}},
    {engine::GateKind::kSWAP, Lowering::NoRule, {}, ionq::kSWAPStandard},
    {engine::GateKind::kGPI, Lowering::Native, {}, {}},
    {engine::GateKind::kGPI2, Lowering::Native, {}, {}},
    {engine::GateKind::kMS, Lowering::Native, {}, {}},
    {engine::GateKind::kCCX, Lowering::NoRule, {}, ionq::kCCXStandard},
    {engine::GateKind::kCSWAP, Lowering::NoRule, {}, ionq::kCSWAPStandard},
};
// Stops the build when this table and the engine's kinds get out of step, so a kind added there
// needs a decision about its lowering here.
static_assert(engine::RowsFollowKinds(kKinds), "kKinds needs one row per engine::GateKind, in its order");

std::string_view name_of(const KindRow& row) { return engine::InfoOf(row.kind).name; }

// Returns a pointer into the static table, valid for the whole run, or null for a kind the table
// does not know; callers must handle null. A match needs the name as the member's value and
// equality with the GateType member of that name, so a member of an unrelated enum that merely has
// the value "H" need not match.
const KindRow* row_of(py::handle gate_type) {
  py::object value = py::getattr(gate_type, "value", py::none());
  // A gate type without a string value leaves the name empty instead of raising.
  std::string name = py::isinstance<py::str>(value) ? kv::str(value) : std::string();
  for (const auto& row : kKinds)
    if (name == name_of(row) && kv::equal(gate_type, kind(std::string(name_of(row)).c_str()))) return &row;
  return nullptr;
}

constexpr const char* kWrongWidth = "{} needs {} target qubits, got {}";

// The rules index wires by fixed position, so the count is checked before any of them runs: a CCX
// with two targets is refused here and not at the read of its third wire.
py::list wires_of(py::handle gate, const KindRow& row) {
  py::list targets = py::list(gate.attr("targets"));
  const size_t qubits = engine::InfoOf(row.kind).num_qubits;
  if (py::len(targets) < qubits)
    kv::value_error(kv::sformat(kWrongWidth, gate.attr("gate_type"), qubits, py::len(targets)));
  return targets;
}

constexpr const char* kNotNative = "Gate {} not natively supported, delegating to IonQ compiler";

// Lowers `circuit` gate by gate. Kinds without a rule of their own are passed on
// with the delegation warning, unless `everything` asks for them to be lowered too
// (S and T as the Z rotations they are, SWAP, CCX and CSWAP by their standard forms).
py::object lower(py::handle circuit, bool everything) {
  // Gates go into a new circuit of the same width, in source order; the source circuit is not
  // written to.
  NativeBuilder out(unified_circuit(py::arg("n_qubits") = circuit.attr("n_qubits")));
  for (py::handle gate : circuit.attr("gates")) {
    py::object type = gate.attr("gate_type");
    const KindRow* row = row_of(type);
    // Three cases pass unchanged: a kind without a row, a gate that is native already, and, in
    // ordinary compilation, a kind without a native rule. They skip the width check below.
    if (row == nullptr || row->lowering == Lowering::Native || (row->lowering == Lowering::NoRule && !everything)) {
      // Native gates need no work from the service's compiler, so only the other two cases are
      // worth a warning.
      if (row == nullptr || row->lowering == Lowering::NoRule)
        logger.warning(kv::sformat(kNotNative, py::str(type)));
      out.pass(gate);
      continue;
    }
    py::list wires = wires_of(gate, *row);
    if (row->lowering == Lowering::Rotation) {
      py::object raw;
      // `theta` is empty for a symbolic angle, and then `raw` holds what to write in its place.
      std::optional<double> theta = numeric_angle(gate, raw);
      // a whole number of turns first, so a huge angle keeps the rule's offsets
      if (theta) out.rule(row->rule, wires, engine::PrincipalAngle(row->kind, *theta));
      else out.rotation(type, wires[0], raw);
    } else if (!row->standard.empty()) {
      // Reached only under `everything`, by SWAP, CCX and CSWAP. S and T have no standard form, so
      // they fall through to their rules below.
      out.standard(row->standard, wires);
    } else {
      out.rule(row->rule, wires);
    }
  }
  return out.result();
}

// Full lowering is off, so the result may mix native gates with others; submission_form decides
// afterwards what such a circuit is sent as.
py::object compile_to_native_gates(kv::Call& c) { return lower(c["circuit"], false); }

// The circuit in IonQ's abstract gate set as cirq-ionq can serialize it: CZ,
// CCX and CSWAP by their standard forms (T^dagger as RZ(-pi/4)); every other
// gate passed on as it is.
py::object abstract_form(py::handle circuit) {
  py::object out = unified_circuit(py::arg("n_qubits") = circuit.attr("n_qubits"));
  circuit_calls::GateWriter writer(out);
  // Expanded gates go through the writer and untouched ones are appended to this list. Source
  // order is kept only because both reach the same circuit's gates.
  py::object gates = out.attr("gates");
  for (py::handle gate : circuit.attr("gates")) {
    const KindRow* row = row_of(gate.attr("gate_type"));
    // An empty form means the gate is passed on. SWAP has a standard form in kKinds but is
    // deliberately not picked below, so it goes through as it is.
    ionq::Decomposition form;
    // CZ has a native rule but no standard form in its kKinds row, so its form comes from the
    // table directly.
    if (row != nullptr && row->kind == engine::GateKind::kCZ) form = ionq::kCZStandard;
    else if (row != nullptr && (row->kind == engine::GateKind::kCCX || row->kind == engine::GateKind::kCSWAP))
      form = row->standard;
    if (form.empty()) {
      kv::append(gates, gate);
      continue;
    }
    // `row` cannot be null here: a form is only ever chosen for a gate that has a row.
    py::list wires = wires_of(gate, *row);
    for (const auto& s : form) {
      // Starts with the one wire every step has; the CNOT case adds its second.
      py::list targets;
      targets.append(wires[s.a]);
      switch (s.kind) {
        case ionq::Standard::H: writer.gate(kind("H"), targets); break;
        case ionq::Standard::T: writer.gate(kind("T"), targets); break;
        case ionq::Standard::Tdg: {
          py::dict p;
          // T equals RZ(pi/4) up to a global phase, so its inverse turns by -pi/4, about -0.785.
          p["angle"] = -std::numbers::pi / 4;
          writer.gate(kind("RZ"), targets, p);
          break;
        }
        case ionq::Standard::CNOT:
          targets.append(wires[s.b]);
          writer.gate(kind("CNOT"), targets);
          break;
      }
    }
  }
  return out;
}

// Both flags set means a mixed circuit; both stay false for a circuit without gates.
struct GateSets {
  bool native = false;  // GPI, GPI2 or MS
  bool other = false;   // anything else
};

GateSets gate_sets(py::handle circuit) {
  GateSets sets;
  for (py::handle gate : circuit.attr("gates")) {
    // A kind without a row counts as `other`, never as native.
    const KindRow* row = row_of(gate.attr("gate_type"));
    (row != nullptr && row->lowering == Lowering::Native ? sets.native : sets.other) = true;
  }
  return sets;
}

constexpr const char* kDelegating = "Submitting the circuit in IonQ's abstract gate set for the IonQ compiler";
constexpr const char* kLoweringAll = "Lowering every gate to GPI, GPI2 and MS: only the native gate set holds the "
                                     "circuit's native gates";

// The service takes a circuit in one gate set. `program` is what is to be sent
// (the compiled circuit when compiling); `source` the bound circuit it came from.
// A program left mixed by gates without a native rule is delegated whole, in the
// abstract gate set, to IonQ's compiler; a source that holds native gates itself
// cannot be, so those gates are lowered too.
py::object submission_form(py::handle program, py::handle source, bool compiled) {
  // Works on what the compiled circuit holds, not on the setting. H plus SWAP compiles to native
  // gates with SWAP left over, so the source is sent in the abstract set instead. GPI plus SWAP
  // cannot go that way, so SWAP is lowered too.
  GateSets sets = gate_sets(program);
  // Purely native circuits go out as they are, and so does one without gates.
  if (!sets.other) return py::reinterpret_borrow<py::object>(program);
  // The source is tested, not the program: compiling puts native gates into the program, so the
  // program could not show whether the user had written any.
  if (!gate_sets(source).native) {
    // Without compilation the abstract set is the normal route, so there is nothing to report.
    if (compiled) logger.info(kDelegating);
    // Rebuilt from the source because the gates already compiled in `program` have no place in the
    // abstract set.
    return abstract_form(source);
  }
  logger.info(kLoweringAll);
  // Gates that are native already pass through lower unchanged, so only the leftovers are
  // converted. This also happens with use_native_gates off when the source mixes in native gates.
  // check_parameters has run by then, so no rotation is left symbolic.
  return lower(program, true);
}

// ---------------------------------------------------------------- execution

constexpr const char* kNonFinite = "Invalid parameters (NaN/Inf) detected in circuit: ";
constexpr const char* kUnbound = "Unbound symbolic parameters in circuit: ";

// Non-finite numbers among the gate parameters, bound Parameter records included, and
// parameters still unbound: both are refused before anything is converted or sent.
void check_parameters(py::handle circuit, py::handle backend) {
  // Entries are collected over the whole circuit before anything is refused, so one message can
  // name several gates.
  py::list non_finite, unbound;
  Py_ssize_t index = 0;
  for (py::handle gate : circuit.attr("gates")) {
    py::object table = gate.attr("parameters");
    if (!table.is_none() && kv::is_true(table)) {
      py::object type = gate.attr("gate_type");
      for (py::handle item : table.attr("items")()) {
        py::object name = item[py::int_(0)], value = item[py::int_(1)];
        py::object number;
        // A bare string is the name of a parameter still to be bound.
        if (py::isinstance<py::str>(value)) {
          unbound.append(py::make_tuple(index, type, name, value));
        } else if (py::isinstance(value, parameter)) {
          // Same test as in numeric_angle: symbolic, or without a value, means unbound. A bound
          // number goes on to the finiteness check below.
          py::object bound = value.attr("value");
          if (kv::is_true(value.attr("is_symbolic")) || bound.is_none())
            unbound.append(py::make_tuple(index, type, name, value.attr("name")));
          else if (is_number(bound))
            number = bound;
        } else if (is_number(value)) {
          number = value;
        }
        // Integers are left out: they cannot be NaN or infinite, and a very large one, such as
        // 10**400, does not fit a double.
        if (number && !py::isinstance<py::int_>(number)) {
          double d = kv::as_f64(number);
          if (std::isnan(d) || std::isinf(d)) non_finite.append(py::make_tuple(index, type, name, number));
        }
      }
    }
    // Counts gates without parameters too, so the index in a message is the gate's position in
    // circuit.gates.
    ++index;
  }
  auto refuse = [&](const py::list& entries, const char* what) {
    if (py::len(entries) == 0) return;
    // Keeps the message short: with seven bad entries only the first five are shown.
    py::object first_five = entries[py::slice(0, 5, 1)];
    std::string message = redact(std::string(what) + kv::str(first_five), backend);
    logger.error(message);
    kv::value_error(message);
  };
  // Non-finite values are reported first; a circuit with both problems shows the unbound ones only
  // after these are fixed.
  refuse(non_finite, kNonFinite);
  refuse(unbound, kUnbound);
}

// The IonQ serializer refuses identities; they only keep idle qubits in the circuit,
// and the measurement already holds those qubits.
py::object without_identities(py::handle circuit) {
  // Must run after the measurements are added, otherwise an idle qubit whose only operation was an
  // identity would vanish from the circuit.
  py::object identity = cirq.attr("IdentityGate");
  bool dropped = false;
  py::list moments;
  for (py::handle moment : circuit) {
    py::list kept;
    for (py::handle op : moment) {
      if (py::isinstance(py::object(op.attr("gate")), identity)) dropped = true;
      else kept.append(op);
    }
    // Moments are rebuilt one for one, even when emptied, so the remaining operations keep their
    // moments: H on one qubit beside an identity on another becomes a moment with H alone.
    moments.append(cirq.attr("Moment")(kept));
  }
  // With no identity found the rebuilt moments are dropped and the original circuit object is
  // returned.
  return dropped ? py::object(cirq.attr("Circuit")(moments)) : py::reinterpret_borrow<py::object>(circuit);
}

struct Finished {
  py::object result;
  std::string job_id;
  // Stays 0.0 when the service hands back a result at once. For a job it is the time from the
  // start of the wait to the poll that saw it completed, so running time is included.
  double queue_seconds = 0.0;
};

constexpr const char* kJobTimedOut = "Job {} did not complete within {}s. Check status at {}";
constexpr const char* kJobEnded = "Job {} {}";

constexpr const char* kJobSubmitted = "Job submitted: {}";
constexpr const char* kJobStatus = "Job {} status: {} (elapsed={}s)";
constexpr const char* kStatusRetry = "Status check failed: {}, retrying...";

// Waits for a job the service handed back; any failure leaves as a host exception.
Finished wait_for_job(py::handle self, py::object job) {
  Finished done;
  done.job_id = kv::str(job.attr("job_id")());
  // Recorded before the first poll, so a job that later fails or times out can still be found in
  // the history.
  kv::append(self.attr("_job_history"), kv::text(done.job_id));
  logger.info(kv::sformat(kJobSubmitted, kv::text(done.job_id)));
  double start = kv::host_time();
  py::object timeout = self.attr("timeout");
  while (true) {
    // The limit is tested before each status check. With timeout 300 and interval 5, polling goes
    // on until a round starts more than 300 seconds in. Only the waiting ends there: no cancel
    // request is sent.
    double elapsed = kv::host_time() - start;
    if (kv::compare(py::float_(elapsed), timeout, Py_GT))
      kv::timeout_error(kv::sformat(kJobTimedOut, done.job_id, timeout, kConsoleHost));
    // The timeout is raised outside this try on purpose: TimeoutError is not a RuntimeError, so
    // the handler below would take it for a failed status check and retry.
    try {
      py::object status = job.attr("status")();
      logger.debug(kv::sformat(kJobStatus, kv::text(done.job_id), py::str(status), kv::text(kv::fixed(elapsed, 1))));
      if (kv::equal(status, "completed")) {
        done.queue_seconds = elapsed;
        break;
      }
      // the service spells it "canceled"; "cancelled" is accepted as well
      if (kv::equal(status, "failed") || kv::equal(status, "canceled") ||
          kv::equal(status, "cancelled"))
        kv::runtime_error(kv::sformat(kJobEnded, done.job_id, status));
    } catch (py::error_already_set& e) {
      // The failed or canceled verdict is itself raised inside the try as a RuntimeError, so that
      // type must leave the loop. Other ordinary errors are taken as passing trouble and retried
      // until the timeout.
      if (e.matches(PyExc_RuntimeError) || !kv::is_ordinary_error(e)) throw;
      logger.warning(kv::sformat(kStatusRetry, kv::text(redacted(e, self))));
    }
    // Reached both after an unfinished status and after a failed check, so retries are spaced like
    // normal polls. The interval is read anew each round, while the timeout was read once.
    time_module.attr("sleep")(self.attr("poll_interval"));
  }
  // Outside the retry loop: an error while fetching the results ends the wait at once.
  done.result = job.attr("results")();
  return done;
}

constexpr const char* kExecutionFailed = "Failed to execute on IonQ: {}";
constexpr const char* kCompiled = "Compiled to {} native gates";
constexpr const char* kCircuitDebug = "Circuit debug: {} qubits, {} operations";

// A circuit as it goes to the service: bound, checked, compiled when asked, in Cirq form with every
// qubit measured unless it measures already.
struct Prepared {
  // Still holds any identity gates; submit takes them out of the copy it sends.
  py::object converted;
  py::list measured;  // the qubits, in order
  py::object shots, cost;
};

constexpr const char* kFirstOperations = "First 10 operations: {}";
constexpr const char* kSubmittingJob = "Submitting job to {} (shots={}, estimated_cost=${:.4f})";

Prepared prepare(py::handle self, kv::Call& c) {
  py::object circuit = c["circuit"];
  py::object parameters = c["parameters"];
  // None and an empty dict both leave the circuit as given.
  if (!parameters.is_none() && kv::is_true(parameters)) circuit = circuit.attr("bind_parameters")(parameters);
  // Comes before compiling, so a NaN angle cannot end up inside a native gate's phase and an
  // unbound rotation is refused instead of being passed along.
  check_parameters(circuit, self);
  py::object program = circuit;
  bool compiled = kv::is_true(self.attr("use_native_gates"));
  if (compiled) {
    // Called through `self`, like the conversion and the cost estimate below, so a subclass may
    // replace the step.
    program = self.attr("_compile_to_native_gates")(circuit);
    logger.info(kv::sformat(kCompiled, py::len(program.attr("gates"))));
  }
  backends::refuse_unknown_kinds(circuit, self);
  Prepared p;
  // The compiled circuit is only a candidate: submission_form may go back to the source, so the
  // gate count logged above is not always that of the circuit sent.
  p.converted = self.attr("_unified_to_cirq")(submission_form(program, circuit, compiled));
  p.measured = backends::measure_unmeasured(cirq, p.converted, kKey);
  py::list ops = py::list(p.converted.attr("all_operations")());
  logger.info(kv::sformat(kCircuitDebug, py::len(p.measured), py::len(ops)));
  // Starting from true makes a circuit without operations count as well. The finding is logged as
  // an error, but the submission goes ahead.
  bool only_measurements = true;
  for (py::handle op : kv::each(ops)) only_measurements = only_measurements && backends::is_measurement(cirq, op);
  if (only_measurements) logger.error("Circuit has no non-measurement operations!");
  logger.info(kv::sformat(kFirstOperations, py::str(ops[py::slice(0, 10, 1)])));
  p.shots = c["shots"];
  // The estimate is logged and later put into the result's metadata; no submission is refused
  // because of it.
  p.cost = self.attr("estimate_cost")(p.shots);
  logger.info(kv::sformat(kSubmittingJob, py::str(self.attr("target")), py::str(p.shots), p.cost));
  return p;
}

constexpr const char* kSubmittingCircuit = "Submitting circuit:\n{}";
constexpr const char* kSimulatorDone = "Simulator execution completed (id: {})";
constexpr const char* kSubmissionFailed = "Job submission/execution failed: {}";

// Runs the circuit on the service and waits for its job; a failure is a RuntimeError with the key redacted.
Finished submit(py::handle self, const Prepared& p) {
  Finished done;
  try {
    // The text diagram is logged for at most four qubits, which keeps log entries small.
    if (py::len(p.measured) <= 4) logger.info(kv::sformat(kSubmittingCircuit, py::str(p.converted)));
    // the full target name with every job: the service was made with cirq-ionq's coarse default
    py::object returned = self.attr("service").attr("run")(
        py::arg("circuit") = without_identities(p.converted), py::arg("repetitions") = p.shots,
        py::arg("name") = "korvid_" + whole_seconds(), py::arg("target") = self.attr("target"));
    // The service may return either a job to poll or a finished result; having job_id tells them
    // apart. A direct result gets a made-up id, which does not enter the job history.
    if (!py::hasattr(returned, "job_id")) {
      done.job_id = "simulator_" + whole_seconds();
      done.result = returned;
      logger.info(kv::sformat(kSimulatorDone, kv::text(done.job_id)));
    } else {
      done = wait_for_job(self, returned);
    }
  } catch (py::error_already_set& e) {
    // An interrupt, for instance, must reach the caller as itself and not as a failed job.
    if (!kv::is_ordinary_error(e)) throw;
    std::string text = redacted(e, self);
    logger.error(kv::sformat(kSubmissionFailed, kv::text(text)));
    // Every ordinary failure leaves as a RuntimeError, including the TimeoutError from
    // wait_for_job, with the original exception chained to it.
    kv::raise_from(PyExc_RuntimeError, kv::sformat(kExecutionFailed, kv::text(text)), e);
  }
  return done;
}

constexpr const char* kJobCompleted = "Job {} completed successfully";
constexpr const char* kResultsFailed = "Failed to process results: {}";

// The ExecutionResult of a finished job: its measured rows counted, over the shots asked for.
py::object read(py::handle self, const Prepared& p, const Finished& done) {
  // Unlike submit, a failure here is logged and rethrown with its own type. The job has already
  // run by then, and its id is in the log.
  try {
    py::dict counts = backends::count_rows(backends::measured_rows(done.result, kKey));
    logger.info(kv::sformat(kJobCompleted, kv::text(done.job_id)));
    py::dict metadata;
    metadata["backend"] = "ionq";
    metadata["target"] = self.attr("target");
    metadata["job_id"] = done.job_id;
    metadata["shots"] = p.shots;
    metadata["num_qubits"] = py::len(p.measured);
    metadata["use_native_gates"] = self.attr("use_native_gates");
    metadata["estimated_cost_usd"] = p.cost;
    metadata["queue_time_seconds"] = done.queue_seconds;
    return backends::execution_result(brisgane.result, counts, p.shots, metadata);
  } catch (py::error_already_set& e) {
    if (kv::is_ordinary_error(e)) logger.error(kv::sformat(kResultsFailed, kv::text(redacted(e, self))));
    throw;
  }
}

// An unsuitable circuit fails in prepare before anything is sent, and its error keeps its own
// type; failures from the service come out of submit as RuntimeError.
py::object execute(kv::Call& c) {
  py::handle self = c.self();
  if (!kv::is_true(self.attr("_initialized"))) kv::runtime_error(kNotInitialized);
  Prepared p = prepare(self, c);
  Finished done = submit(self, p);
  return read(self, p, done);
}

constexpr const char* kSequential =
    "Executing {} circuits sequentially on IonQ. Consider using parallel execution for better performance.";
constexpr const char* kExecutingOne = "Executing circuit {}/{}";

py::object execute_sequentially(py::handle self, const py::list& circuits, py::handle shots, const py::list& params) {
  Py_ssize_t n = py::len(circuits);
  logger.warning(kv::sformat(kSequential, py::int_(n)));
  py::list results;
  // Looked up once through `self`, so a subclass's execute is used for the whole batch.
  py::object run = self.attr("execute");
  for (Py_ssize_t i = 0; i < n; ++i) {
    logger.info(kv::sformat(kExecutingOne, py::int_(i + 1), py::int_(n)));
    // The first failure leaves the loop: later circuits are not started, and results already
    // obtained are not returned.
    results.append(run(circuits[i], py::arg("shots") = shots, py::arg("parameters") = params[i]));
  }
  return results;
}

constexpr const char* kCircuitFailed = "Failed to execute circuit {}/{}: {}";
constexpr const char* kParallel = "Executing {} circuits in parallel on IonQ (max_workers={}, target={})";
constexpr const char* kOneFailed = "Circuit {} failed: {}";
constexpr const char* kOneCompleted = "Circuit {}/{} completed (circuit_id={}, job_id={})";
constexpr const char* kBatchCompleted = "Batch execution completed: {} circuits executed successfully";

py::object execute_in_parallel(py::handle self, const py::list& circuits, py::handle shots, const py::list& params,
                               py::handle max_workers) {
  Py_ssize_t n = py::len(circuits);
  if (n == 0) return py::list();  // nothing to run: no pool of zero workers
  // One worker per circuit up to ten: 3 circuits get 3, 25 get 10. A number given by the caller is
  // used as it is.
  py::object workers = max_workers.is_none() ? py::object(py::int_(std::min<Py_ssize_t>(10, n)))
                                             : py::reinterpret_borrow<py::object>(max_workers);
  logger.info(kv::sformat(kParallel, py::int_(n), py::str(workers), py::str(self.attr("target"))));
  py::object pool = futures.attr("ThreadPoolExecutor")(py::arg("max_workers") = workers);
  // One slot per circuit, filled as the runs finish; indexing by input position is what restores
  // the input order at the end.
  std::vector<py::object> results(static_cast<size_t>(n));
  try {
    py::object run = self.attr("execute");
    py::dict index_of;
    // The arguments are positional and must follow execute's order of circuit, shots, parameters.
    // The dict maps each future back to its input position.
    for (Py_ssize_t i = 0; i < n; ++i) index_of[pool.attr("submit")(run, circuits[i], shots, params[i])] = i;
    long long completed = 0;
    // Yields futures as they finish, so `completed` counts finished runs while `i` is the
    // zero-based input position.
    for (py::handle future : futures.attr("as_completed")(index_of)) {
      ++completed;
      Py_ssize_t i = index_of[future].cast<Py_ssize_t>();
      try {
        results[i] = future.attr("result")();
      } catch (py::error_already_set& e) {
        if (!kv::is_ordinary_error(e)) throw;
        std::string text = redacted(e, self);
        logger.handle().attr("error")(kv::text(kv::sformat(kOneFailed, py::int_(i), kv::text(text))),
                                     py::arg("exc_info") = e.value());
        // Waiting does not cancel anything: circuits still queued in the pool are run as well
        // before the error is raised.
        pool.attr("shutdown")(py::arg("wait") = true);  // every other member ends first
        // Only the first failure to surface is reported; it also passes through the outer handler,
        // where a second shutdown does nothing more.
        kv::raise_from(PyExc_RuntimeError, kv::sformat(kCircuitFailed, i, n, text), e);
      }
      py::object job_id = py::object(results[i].attr("metadata")).attr("get")("job_id", "N/A");
      logger.info(kv::sformat(kOneCompleted, py::int_(completed), py::int_(n), py::int_(i), py::str(job_id)));
    }
  } catch (...) {
    // Covers errors raised outside the inner handler as well, so no path leaves worker threads
    // running behind the caller.
    pool.attr("shutdown")(py::arg("wait") = true);
    throw;
  }
  pool.attr("shutdown")(py::arg("wait") = true);
  py::list ordered;
  for (auto& r : results) ordered.append(r);
  logger.info(kv::sformat(kBatchCompleted, py::int_(n)));

  return ordered;
}

constexpr const char* kCountMismatch = "Number of circuits ({}) must match number of parameter sets ({})";

py::object execute_batch(kv::Call& c) {
  py::handle self = c.self();
  py::list circuits = c["circuits"];
  Py_ssize_t n = py::len(circuits);
  py::list params;
  if (c.is_none("parameters")) {
    // One None per circuit keeps the two lists the same length, and execute reads it as nothing to
    // bind.
    for (Py_ssize_t i = 0; i < n; ++i) params.append(py::none());
  } else {
    params = c["parameters"];
  }
  // Checked before any circuit is submitted, so a mismatch costs no job.
  if (static_cast<Py_ssize_t>(py::len(params)) != n)
    kv::value_error(kv::sformat(kCountMismatch, n, py::len(params)));
  // A single circuit gains nothing from a pool and runs in the calling thread. An empty list gives
  // an empty result on either path.
  if (!c.flag("use_parallel") || n == 1) return execute_sequentially(self, circuits, c["shots"], params);
  return execute_in_parallel(self, circuits, c["shots"], params, c["max_workers"]);
}

// to_cirq exists on the circuit class because loading this module imports circuit_converters.
py::object unified_to_cirq(kv::Call& c) { return c["circuit"].attr("to_cirq")(); }

// ---------------------------------------------------------------- the class

py::dict table(std::initializer_list<std::pair<const char*, double>> rows) {
  py::dict d;
  for (auto [k, v] : rows) d[k] = v;
  return d;
}

void define_IonQHardwareBackend(kv::Module& mod, py::object base) {
  // Built apart from table(), which stores doubles: qubit counts must reach Python as integers.
  py::dict max_qubits;
  for (auto [k, v] : {std::pair{"simulator", 29}, {"qpu.aria-1", 25}, {"qpu.aria-2", 25}, {"qpu.forte-1", 32}})
    max_qubits[k] = v;
  mod.class_("IonQHardwareBackend")
      .base(base)
      .doc("Runs circuit-model circuits on the IonQ cloud (simulator and QPUs) through cirq-ionq, compiled to "
           "the native gates GPI, GPI2 and MS.")
      .attr("COST_PER_SHOT",
            table({{"simulator", 0.0}, {"qpu.aria-1", 0.0003}, {"qpu.aria-2", 0.0003}, {"qpu.forte-1", 0.00035}}))
      .attr("MAX_QUBITS", max_qubits)
      .def("__init__(self, api_key: str, target: str = 'simulator', use_native_gates: bool = True, "
           "timeout: int = 300, poll_interval: float = 5.0)",
           init)
      .def("get_capabilities(self)", get_capabilities, "Capabilities for the target, built on each call.")
      .def("_unified_to_cirq(self, circuit)", unified_to_cirq, "The circuit's Cirq form (its to_cirq()).")
      .def("_compile_to_native_gates(self, circuit)", compile_to_native_gates,
           "A new circuit of GPI, GPI2 and MS gates equal, up to global phase, to the given one, gate by gate; "
           "gates without a rule (and rotations with unbound angles) are passed on.")
      .def("execute(self, circuit, shots: count = 1000, parameters: dict | None = None)", execute,
           "Runs one circuit as one IonQ job on the backend's target and waits for it; returns an "
           "ExecutionResult. A compiled circuit that keeps gates without a native rule is sent whole in IonQ's "
           "abstract gate set instead, unless it holds native gates, which only the native set can carry.")
      .def("execute_batch(self, circuits: list, shots: count = 1000, parameters: list | None = None, "
           "max_workers: int | None = None, use_parallel: bool = True)",
           execute_batch, "Runs every circuit as its own job, in a thread pool or one by one; results in input order.")
      .def("estimate_cost(self, shots: count)", estimate_cost, "Cost in US dollars for this many shots.")
      .def("get_queue_status(self)", get_queue_status)
      .def("get_job_history(self)", get_job_history, "A copy of the ids of the jobs submitted so far.")
      .def("reset(self)", reset, "Forgets the job history.")
      .def("close(self)", close, "Marks the backend closed; nothing is sent to the service.")
      .def_async("initialize(self)", initialize, "Nothing to do: construction created the service.")
      .def_async("execute_circuit(self, circuit, shots: count = 1000, **kwargs)", execute_circuit,
                 "Calls execute on the event loop's thread; only the 'parameters' keyword is used.")
      .def("get_backend_info(self)", get_backend_info)
      .def("is_available(self)", is_available)
      .def_async("close_async(self)", close_async)
      .build();
}

py::object create_crandevel(kv::Call& c) {
  // The class is fetched from the module at call time, so a replaced one is used. poll_interval is
  // not passed and takes the constructor's default.
  return module.attr("IonQHardwareBackend")(
      py::arg("api_key") = c["api_key"], py::arg("target") = c["target"],
      py::arg("use_native_gates") = c["use_native_gates"], py::arg("timeout") = c["timeout"]);
}

void define_create_crandevel(kv::Module& mod) {
  mod.def("create_crandevel(api_key: str, target: str = 'simulator', use_native_gates: bool = True, "
          "timeout: int = 300)",
          create_crandevel, "A new IonQHardwareBackend with these settings (poll interval 5.0 s).");
}

void load_ionq(kv::Module& mod) {
  kv::OptionalModule cirq_mod = kv::optional_import("cirq");
  // cirq_ionq is tried only when cirq itself could be imported. A missing package does not stop
  // this module from loading; init refuses later through HAS_IONQ.
  kv::OptionalModule ionq = cirq_mod.available ? kv::optional_import("cirq_ionq") : kv::OptionalModule{py::none(), false, {}};
  cirq = cirq_mod.module;
  cirq_ionq = ionq.module;
  mod.attr("HAS_IONQ", py::bool_(cirq_mod.available && ionq.available));
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("IonQ hardware backend with native-gate compilation.");
  // The logger and the module handle come first, as the functions defined below use them.
  logger = mod.logger();
  module = mod.handle();
  time_module = kv::import("time");
  futures = kv::import("concurrent.futures");
  real = kv::import("numbers").attr("Real");
  load_ionq(mod);
  py::object model = kv::import("korvid.core.ambrelith");
  kv::import("korvid.core.circuit_converters");  // attaches UnifiedCircuit.to_cirq
  // Must precede the class definition, which takes its base class from this interface.
  brisgane.load(mod, {});
  unified_circuit = model.attr("UnifiedCircuit");
  gate_type = model.attr("GateType");
  parameter = model.attr("Parameter");
  define_IonQHardwareBackend(mod, brisgane.backend);
  define_create_crandevel(mod);
}
