// korvid.core.circuit_converters: the converters between the circuit model and the
// backends' own forms: the converter the optimizer's "ionq_native" strategy calls, and
// UnifiedCircuit.to_cirq, attached here so the circuit model itself never imports Cirq.
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/host/lowering.h"
#include "kv/kv.h"
#include "shared/ionq_rules.h"

// Load-time imports: korvid.core.ambrelith (UnifiedCircuit, Parameter).

namespace {

namespace ionq = shared::ionq;

kv::Kept unified_circuit;  // korvid.core.ambrelith.UnifiedCircuit
kv::Kept parameter;        // korvid.core.ambrelith.Parameter
// imported on first conversion
kv::LazyModule cirq_module("cirq");
kv::LazyModule cirq_ionq_module("cirq_ionq");
kv::LazyModule sympy_module("sympy");
kv::LazyModule numbers_module("numbers");

// ---------------------------------------------------------------- IonQNativeConverter

void define_IonQNativeConverter(kv::Module& mod) {
  mod.class_("IonQNativeConverter")
      .doc("Converts circuits to IonQ's native gate set (GPi, GPi2, MS).")
      .def_staticmethod("to_ionq_native(circuit, optimize: bool = False)",
                        [](kv::Call& c) -> py::object { return c.get("circuit"); },
                        "Returns the circuit it is given; native-gate compilation lives in the compiler.")
      .build();
}

// ---------------------------------------------------------------- UnifiedCircuit.to_cirq

constexpr const char* kNeedCirq = "cirq is required for UnifiedCircuit.to_cirq. Install with: pip install cirq";
constexpr const char* kNeedCirqIonq =
    "cirq-ionq is required to convert GPI, GPI2 and MS gates. Install with: pip install cirq-ionq";

// The library, or ImportError(missing) when it cannot be imported.
py::object required(kv::LazyModule& library, const char* missing) {
  try {
    return library.get();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) kv::import_error(missing);
    throw;
  }
}
py::object cirq() { return required(cirq_module, kNeedCirq); }

bool is_number(py::handle v) {
  // numpy scalars and other registered reals count too
  return py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v) || py::isinstance(v, numbers_module.attr("Real"));
}

// A gate parameter as Cirq takes it: a float, or a sympy symbol while it is unbound.
struct Angle {
  py::object value;
  bool symbolic = false;
  std::string symbol;
};

// The gate being converted: its place in the circuit and its kind, for the refusals.
struct Place {
  py::handle gate;
  std::size_t index;
  const std::string& kind;
  engine::GateKind engine_kind;
};

constexpr const char* kNotAnAngle = "Parameter '{}' of {} must be a number or a Parameter, got {}";

// A number as Cirq gets it: finite, as every backend refuses the rest, and within one period
// of 0, so that a simulator narrowing it to single precision keeps its meaning.
py::object checked_number(const Place& at, const char* key, py::handle number) {
  const double value = kv::as_f64(kv::float_of(number));
  if (!std::isfinite(value))
    kv::value_error(
        kv::sformat(engine::kNonFiniteAngle, at.index, kv::text(at.kind), py::repr(py::str(key)), py::float_(value)));
  const double principal = engine::PrincipalAngle(at.engine_kind, value);
  return principal == value ? kv::float_of(number) : py::float_(principal);
}

// A missing angle is refused, as the engine refuses it: a made-up one would give a plausible
// but wrong run.
Angle read_angle(const Place& at, const char* key) {
  py::object table = at.gate.attr("parameters");
  py::object v = table.is_none() ? py::object() : kv::get_or(table, key);
  if (!v || v.is_none()) engine::MissingParameter(at.kind, key);
  if (is_number(v)) return {checked_number(at, key, v), false, {}};
  std::string name;
  if (py::isinstance<py::str>(v)) {
    name = kv::str(v);
  } else {
    if (!py::isinstance(v, parameter))
      kv::type_error(kv::sformat(kNotAnAngle, key, at.gate.attr("gate_type"), kv::type_name(v)));
    py::object bound = v.attr("value");
    if (!kv::is_true(v.attr("is_symbolic")) && !bound.is_none()) return {checked_number(at, key, bound), false, {}};
    name = kv::str(v.attr("name"));
  }
  return {sympy_module.attr("Symbol")(name), true, name};
}

constexpr const char* kUnboundNative =
    "Parameter '{}' of {} is the unbound symbolic parameter '{}'; bind it before converting to Cirq";

// Native gates take phases in turns; cirq-ionq's gates cannot carry a symbol.
double native_angle(const Place& at, const char* key) {
  Angle a = read_angle(at, key);
  if (a.symbolic) kv::value_error(kv::sformat(kUnboundNative, key, at.gate.attr("gate_type"), a.symbol));
  return a.value.cast<double>();
}


py::list qubit_list(py::handle indices, const py::list& qubits, Py_ssize_t n_qubits) {
  py::list out;
  for (py::handle q : indices) {
    // read as a list index is, so a non-integer fails as indexing does
    Py_ssize_t i = kv::index_sized(q, PyExc_IndexError);
    if (i < 0 || i >= n_qubits) kv::value_error(kv::sformat(engine::kQubitOutOfRange, n_qubits, i));
    out.append(qubits[i]);
  }
  return out;
}

constexpr const char* kNoCounterpart = "{} has no Cirq counterpart";

// How each kind becomes a Cirq gate: cirq.<name> as it is, cirq.<name>(angle), or cirq-ionq's
// <name>(**angles in turns), each angle under its engine key; kNone is refused by name.
enum class CirqForm { kFixed, kRotation, kNative, kNone };

struct CirqRow {
  engine::GateKind kind;
  CirqForm form;
  const char* name;
};

// One row per engine kind, in its order (checked below).
constexpr CirqRow kCirqRows[] = {
    {engine::GateKind::kH, CirqForm::kFixed, "H"},          {engine::GateKind::kX, CirqForm::kFixed, "X"},
    {engine::GateKind::kY, CirqForm::kFixed, "Y"},          {engine::GateKind::kZ, CirqForm::kFixed, "Z"},
    {engine::GateKind::kS, CirqForm::kFixed, "S"},          {engine::GateKind::kT, CirqForm::kFixed, "T"},
    {engine::GateKind::kRX, CirqForm::kRotation, "rx"},     {engine::GateKind::kRY, CirqForm::kRotation, "ry"},
    {engine::GateKind::kRZ, CirqForm::kRotation, "rz"},     {engine::GateKind::kCNOT, CirqForm::kFixed, "CNOT"},
    {engine::GateKind::kCZ, CirqForm::kFixed, "CZ"},        {engine::GateKind::kSWAP, CirqForm::kFixed, "SWAP"},
    {engine::GateKind::kGPI, CirqForm::kNative, "GPIGate"}, {engine::GateKind::kGPI2, CirqForm::kNative, "GPI2Gate"},
    {engine::GateKind::kMS, CirqForm::kNative, "MSGate"},   {engine::GateKind::kCCX, CirqForm::kFixed, "CCX"},
    {engine::GateKind::kCSWAP, CirqForm::kFixed, "CSWAP"},
};
static_assert(engine::RowsFollowKinds(kCirqRows), "kCirqRows needs one row per engine::GateKind, in its order");

py::object cirq_gate(py::handle gate, const std::string& kind, std::size_t index) {
  std::optional<engine::GateKind> engine_kind = engine::KindFromName(kind);
  const CirqRow* row = engine_kind ? &kCirqRows[static_cast<unsigned>(*engine_kind)] : nullptr;
  if (!row || row->form == CirqForm::kNone) kv::value_error(kv::sformat(kNoCounterpart, gate.attr("gate_type")));
  const Place at{gate, index, kind, *engine_kind};
  switch (row->form) {
    case CirqForm::kFixed: return cirq().attr(row->name);
    case CirqForm::kRotation:
      return cirq().attr(row->name)(read_angle(at, engine::UnifiedAngleKeys(*engine_kind)[0]).value);
    case CirqForm::kNative: {
      py::object library = required(cirq_ionq_module, kNeedCirqIonq);
      // read in order, so the first angle at fault is the one named; cirq-ionq takes MS's theta in
      // half turns and every phase in turns
      py::dict turns;
      for (const char* key : engine::UnifiedAngleKeys(*engine_kind)) {
        const double radians = native_angle(at, key);
        turns[key] = std::string_view(key) == "theta" ? ionq::ms_angle_in_turns(radians) : ionq::phase_in_turns(radians);
      }
      return kv::call_unpacked(library.attr(row->name), turns);
    }
    case CirqForm::kNone: break;
  }
  kv::value_error(kv::sformat(kNoCounterpart, gate.attr("gate_type")));
}

// Every qubit of the circuit appears in the result, idle ones under an identity, so
// simulators see the full width and outcome bits line up with qubit indices.
py::object to_cirq(kv::Call& c) {
  py::object cirq_lib = cirq();
  py::handle self = c.self();
  // a length as the host takes one, OverflowError past the native range: pybind11 has no such conversion
  Py_ssize_t n = kv::index_sized(self.attr("n_qubits"), PyExc_OverflowError);
  // the per-qubit table first, so a circuit too wide to convert is refused before any qubit is made
  std::vector<bool> used(static_cast<size_t>(std::max<Py_ssize_t>(n, 0)), false);
  py::list qubits;
  for (Py_ssize_t i = 0; i < n; ++i) qubits.append(cirq_lib.attr("LineQubit")(i));
  py::list ops;
  std::size_t index = 0;
  for (py::handle gate : self.attr("gates")) {
    std::string kind = kv::str(gate.attr("gate_type").attr("value"));
    // targets hold every qubit; a gate's controls are carried on its record, never applied
    py::list targets = qubit_list(gate.attr("targets"), qubits, n);
    py::object op = cirq_gate(gate, kind, index++)(*targets);
    for (py::handle q : op.attr("qubits")) used[q.attr("x").cast<Py_ssize_t>()] = true;
    ops.append(op);
  }
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!used[i]) ops.append(cirq_lib.attr("I")(qubits[i]));
  return cirq_lib.attr("Circuit")(ops);
}

void define_to_cirq(kv::Module& mod) {
  unified_circuit.attr("to_cirq") =
      kv::function(mod.name(), "to_cirq(self)", to_cirq,
                   "A new Cirq circuit on line qubits 0..n_qubits-1, one operation per gate in order (GPI, GPI2 "
                   "and MS as cirq-ionq's native gates, phases converted from radians to turns), idle qubits "
                   "under an identity, no measurement. Unbound parameters of rotations become sympy symbols; an "
                   "angle beyond one period of 0 is moved into it by whole periods (the same matrix), and a "
                   "missing or non-finite angle is refused.",
                   {}, "UnifiedCircuit.to_cirq");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Converters between the circuit model and backend-native forms.");
  py::object model = kv::import("korvid.core.ambrelith");
  unified_circuit = model.attr("UnifiedCircuit");
  parameter = model.attr("Parameter");
  define_IonQNativeConverter(mod);
  define_to_cirq(mod);
}
