// korvid.ml.wendolith: the IonQ native-gate compiler for gate dictionaries in the
// IonQ JSON form.
//
// Phases are in radians (IonQ's turns times 2*pi) and the MS angle pi/4 is the
// fully entangling one: Korvid's units, not the service's, which reads turns (a job
// is converted where it is made for the service). The rules are the IonQ family's
// shared table (shared/ionq_rules.h, checked there against cirq-ionq's
// unitaries). Merges go through the same 2x2 algebra, so what leaves this
// module for the IonQ service is the circuit it got.
#include <cmath>
#include <complex>
#include <numbers>
#include <span>

#include "engine/gates.h"
#include "engine/host/lowering.h"
#include "engine/refusals.h"
#include "kv/kv.h"
#include "shared/ionq_rules.h"

// Load-time imports: no Korvid module (time, numpy).

namespace {

// Below this, two phases count as equal and a rotation as none.
constexpr double kTolerance = 1e-6;

// ---------------------------------------------------------------- rule table
// The native sequences are the IonQ family's one table (shared/ionq_rules.h);
// what this compiler adds are its figures for each rule.
namespace rules {

using shared::ionq::Native;

struct Rule {
  shared::ionq::Rule steps;
  double fidelity;
  double count_reduction;
};

constexpr Rule kHadamard{shared::ionq::kH, 0.999, 0.0};
constexpr Rule kPauliX{shared::ionq::kX, 0.9995, 0.0};
constexpr Rule kPauliY{shared::ionq::kY, 0.9995, 0.0};
constexpr Rule kPauliZ{shared::ionq::kZ, 0.999, 0.0};
constexpr Rule kRotY{shared::ionq::kRY, 0.9995, 0.66};
constexpr Rule kRotZ{shared::ionq::kRZ, 0.9995, 0.66};
constexpr Rule kRotX{shared::ionq::kRX, 0.999, 0.0};
constexpr Rule kCnot{shared::ionq::kCNOT, 0.995, 0.2};
constexpr Rule kCz{shared::ionq::kCZ, 0.995, 0.0};
constexpr double kSwapFidelity = 0.985;
constexpr double kToffoliFidelity = 0.97;  // about 0.995 for each of its six CNOTs

}  // namespace rules

// ---------------------------------------------------------------- 2x2 algebra

using Cx = std::complex<double>;
struct M2 {
  Cx a, b, c, d;  // [[a, b], [c, d]]
};

M2 mul(const M2& x, const M2& y) {
  return {x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d, x.c * y.a + x.d * y.c, x.c * y.b + x.d * y.d};
}
M2 adjoint(const M2& x) { return {std::conj(x.a), std::conj(x.c), std::conj(x.b), std::conj(x.d)}; }

M2 gpi(double p) { return {0.0, std::polar(1.0, -p), std::polar(1.0, p), 0.0}; }
M2 gpi2(double p) {
  const double s = 1 / std::sqrt(2.0);
  const Cx mi(0, -1);
  return {s, mi * std::polar(s, -p), mi * std::polar(s, p), s};
}

// Rotation angle of x, ignoring a global phase: 0 for a multiple of the identity.
double rotation_angle(const M2& x) {
  Cx det = x.a * x.d - x.b * x.c;
  Cx root = std::sqrt(det);
  if (std::abs(root) == 0) return std::numbers::pi;
  Cx u = x.a / root, v = x.c / root;
  double s = std::sqrt(u.imag() * u.imag() + std::norm(v));
  return 2 * std::atan2(s, std::abs(u.real()));
}

// Python's float %: floored, result takes the sign of the divisor.
double floor_mod(double x, double m) {
  double r = std::fmod(x, m);
  if (r != 0) {
    if ((m < 0) != (r < 0)) r += m;
  } else {
    r = std::copysign(0.0, m);
  }
  return r;
}

struct NativeOp {
  rules::Native kind;
  double phase;
};

M2 product(std::span<const NativeOp> ops) {
  M2 u{1.0, 0.0, 0.0, 1.0};
  for (const auto& op : ops) u = mul(op.kind == rules::Native::GPI ? gpi(op.phase) : gpi2(op.phase), u);
  return u;
}

bool equivalent(const M2& u, std::span<const NativeOp> ops) {
  return rotation_angle(mul(u, adjoint(product(ops)))) <= kTolerance;
}

// The shortest native sequence found for u: none, one GPI or GPI2, a
// Z rotation as two GPI, or the general GPI2 . GPI . GPI2.
std::vector<NativeOp> synthesize(const M2& u) {
  using rules::Native;
  if (rotation_angle(u) <= kTolerance) return {};
  // rounding can leave a phase of 0 just below 2*pi
  auto wrap = [](double p) {
    double r = floor_mod(p, 2 * std::numbers::pi);
    return 2 * std::numbers::pi - r < 1e-12 ? 0.0 : r;
  };
  std::vector<std::vector<NativeOp>> candidates;
  candidates.push_back({{Native::GPI, wrap(std::arg(u.c * std::conj(u.b)) / 2)}});
  candidates.push_back({{Native::GPI2, wrap(std::arg(Cx(0, 1) * u.c * std::conj(u.a)))}});
  candidates.push_back({{Native::GPI, 0.0}, {Native::GPI, wrap(std::arg(u.d * std::conj(u.a)) / 2)}});
  Cx root = std::sqrt(u.a * u.d - u.b * u.c);
  Cx su = u.a / root, sv = u.c / root;
  double beta = 2 * std::atan2(std::abs(sv), std::abs(su));
  double au = std::arg(su), av = std::arg(sv);
  candidates.push_back({{Native::GPI2, wrap(au + av)}, {Native::GPI, wrap(av - beta / 2)}, {Native::GPI2, wrap(av - au)}});
  for (auto& c : candidates)
    if (equivalent(u, c)) return c;
  return candidates.back();
}

// ---------------------------------------------------------------- host objects

// The dictionary keys and gate names the compiler reads and writes, made once.
kv::Name s_gate{"gate"}, s_target{"target"}, s_targets{"targets"}, s_control{"control"}, s_controls{"controls"},
    s_phase{"phase"}, s_phases{"phases"}, s_angle{"angle"}, s_rotation{"rotation"}, s_qubits{"qubits"},
    s_circuit{"circuit"}, s_gpi{"gpi"}, s_gpi2{"gpi2"}, s_ms{"ms"}, s_empty{""};
kv::Kept decomposition_cls;  // GateDecomposition
kv::Kept unbound_local;  // builtins.UnboundLocalError
kv::Kept range_type;     // builtins.range
kv::Logger logger;

// d.get(key, fallback) of a gate dictionary
py::object value_or(py::handle d, py::handle key, py::handle fallback) {
  py::object v = kv::get_or(d, key);
  return v ? v : py::reinterpret_borrow<py::object>(fallback);
}
py::object lower(py::handle name) { return name.attr("lower")(); }
// Gates are exact dictionaries (checked on entry): PyDict_Copy is their copy(), without
// a method call for each gate of the extended compilation.
py::dict copy_of(const py::dict& gate) { return kv::steal(PyDict_Copy(gate.ptr())); }

py::dict single(py::handle name, py::handle target, double phase) {
  py::dict g;
  g[s_gate] = name;
  g[s_target] = target;
  g[s_phase] = py::float_(phase);
  return g;
}
py::dict ms(py::handle a, py::handle b) {
  py::dict g;
  g[s_gate] = s_ms;
  py::list targets;
  targets.append(a);
  targets.append(b);
  g[s_targets] = targets;
  py::list phases;
  phases.append(py::float_(0.0));
  phases.append(py::float_(0.0));
  g[s_phases] = phases;
  g[s_angle] = py::float_(shared::ionq::kMsTheta);
  return g;
}

// `qubits`: the source gate's qubits in the table's wire order (the control first).
void emit_into(py::list& out, shared::ionq::Rule steps, std::span<const py::object> wires, double theta) {
  for (const auto& s : steps) {
    py::handle q = wires[s.wire];
    switch (s.kind) {
      case rules::Native::GPI: out.append(single(s_gpi, q, shared::ionq::phase_of(s, theta))); break;
      case rules::Native::GPI2: out.append(single(s_gpi2, q, shared::ionq::phase_of(s, theta))); break;
      case rules::Native::MS: out.append(ms(wires[0], wires[1])); break;
    }
  }
}

py::list emit(const rules::Rule& rule, std::span<const py::object> wires, double theta) {
  py::list out;
  emit_into(out, rule.steps, wires, theta);
  return out;
}

py::object decomposition(py::list gates, double fidelity, double reduction) {
  return decomposition_cls(gates, py::float_(fidelity), py::float_(reduction));
}

// ---------------------------------------------------------------- reading a gate
// Every operand a rule compiles from is read here, and one it cannot read is refused by name:
// a gate read wrongly would leave for the service as another gate. A refusal names the gate by
// its position in the circuit (0 for a gate handed to a rule directly) and its name.

constexpr const char* kEmptyTargets = "Gate dictionary has an empty 'targets' list";
constexpr const char* kBothControls =
    "Gate {} ({}) gives both 'control' and 'controls': a gate names its controls once";
constexpr const char* kControlsWithoutRule =
    "Gate {} ({}) has 'controls' {!r}: only x and cnot with one or two controls, and z and cz with one, "
    "have a native rule";
constexpr const char* kUnreadKey = "Gate {} ({}) has {!r}, which its native rule does not read";
constexpr const char* kNoRotation = "Gate {} ({}) has no 'rotation': a rotation gate needs its angle in radians";
constexpr const char* kOneTarget = "Gate {} ({}) has 'targets' {!r}: its rule acts on one target qubit";
constexpr const char* kOnQubitKey = "Gate {} ({}) {!r}: {}";
constexpr const char* kMsTargets = "Gate {} ({}) has 'targets' {!r}: an MS gate acts on exactly two distinct qubits";
constexpr const char* kMsNoTargets = "Gate {} ({}) has no 'targets': an MS gate acts on exactly two distinct qubits";
constexpr const char* kMsPhases = "Gate {} ({}) has 'phases' {!r}: an MS gate takes one phase for each of its two qubits";
constexpr const char* kControlsPassedOn =
    "Gate {} ({}) has {!r}: a gate without a native rule is passed on only without controls";

// The gate being read, for the messages.
struct Where {
  size_t position;
  py::object name;
};

Where where_of(const py::dict& g, size_t position) { return {position, value_or(g, s_gate, s_empty)}; }

// A qubit, with the key it was read from (for a range refusal).
struct Wire {
  const char* key;
  py::object qubit;
};
using Wires = std::vector<Wire>;

// An int as it is, another whole number as its int; a bool, a fraction or a non-number is refused.
py::object qubit_of(py::handle q, const char* key) {
  if (PyLong_CheckExact(q.ptr())) return py::reinterpret_borrow<py::object>(q);
  if (PyBool_Check(q.ptr())) kv::raise_argument_type(key, "int", q);
  return kv::to_count(q, key);
}

void refuse_key(const Where& w, const kv::Name& key) {
  kv::value_error(kv::sformat(kUnreadKey, w.position, w.name, key));
}

void refuse_keys(const py::dict& g, const Where& w, std::initializer_list<const kv::Name*> keys) {
  for (const kv::Name* key : keys)
    if (kv::contains(g, *key)) refuse_key(w, *key);
}

// "target", else the one qubit of "targets", else `fallback`; a present "targets" is always read.
Wire single_target(const py::dict& g, const Where& w, long long fallback = 0) {
  py::object first;
  if (kv::contains(g, s_targets)) {
    py::object targets = g[s_targets];
    if (py::isinstance<py::sequence>(targets) && py::len(targets) == 0) kv::value_error(kEmptyTargets);
    first = targets[py::int_(0)];
    if (py::len(targets) > 1) kv::value_error(kv::sformat(kOneTarget, w.position, w.name, targets));
  }
  if (kv::contains(g, s_target)) return {"target", qubit_of(g[s_target], "target")};
  if (first) return {"targets", qubit_of(first, "targets")};
  return {"target", py::int_(fallback)};
}

// The qubits of "controls" in their order; empty when the gate has none.
Wires controls_of(const py::dict& g, const Where& w) {
  Wires out;
  py::object controls = kv::get_or(g, s_controls);
  if (!controls) return out;
  if (kv::contains(g, s_control)) kv::value_error(kv::sformat(kBothControls, w.position, w.name));
  for (py::handle q : kv::each(controls)) out.push_back({"controls", qubit_of(q, "controls")});
  return out;
}

[[noreturn]] void refuse_controls(const py::dict& g, const Where& w) {
  kv::value_error(kv::sformat(kControlsWithoutRule, w.position, w.name, g[s_controls]));
}

void refuse_repeats(const Wires& wires, const Where& w) {
  for (size_t i = 0; i < wires.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (kv::equal(wires[i].qubit, wires[j].qubit))
        kv::value_error(kv::sformat(kOnQubitKey, w.position, w.name, kv::text(wires[i].key),
                                    kv::text(kv::sformat(engine::kRepeatedQubit, wires[i].qubit))));
}

std::vector<py::object> qubits_of(const Wires& wires) {
  std::vector<py::object> out;
  for (const Wire& wire : wires) out.push_back(wire.qubit);
  return out;
}

// A one-qubit gate without an angle: its qubit.
Wires read_fixed(const py::dict& g, const Where& w) {
  if (kv::contains(g, s_controls)) refuse_controls(g, w);
  refuse_keys(g, w, {&s_control, &s_rotation});
  return {single_target(g, w)};
}

// The angle or phase under `key` as a double, refused by name unless finite.
double finite_value(py::handle value, const kv::Name& key, const Where& w) {
  double v = kv::as_f64(kv::to_float(value, key.text()));
  if (!std::isfinite(v))
    kv::value_error(kv::sformat(engine::kNonFiniteAngle, w.position, w.name, kv::repr(key), py::float_(v)));
  return v;
}

// A rotation: its qubit, and its angle moved by whole periods next to 0 before any phase is formed
// (a phase of a huge angle would keep none of the rule's offsets).
Wires read_rotation(const py::dict& g, const Where& w, engine::GateKind kind, double& theta) {
  if (kv::contains(g, s_controls)) refuse_controls(g, w);
  refuse_keys(g, w, {&s_control});
  Wires wires{single_target(g, w)};
  py::object value = kv::get_or(g, s_rotation);
  if (!value) kv::value_error(kv::sformat(kNoRotation, w.position, w.name));
  theta = engine::PrincipalAngle(kind, finite_value(value, s_rotation, w));
  return wires;
}

// CNOT or CZ: the control ("control", else the one qubit of "controls", else 0) and the target
// ("target", else the first of "targets", else 1).
Wires read_pair(const py::dict& g, const Where& w) {
  refuse_keys(g, w, {&s_rotation});
  Wires controls = controls_of(g, w);
  Wire control{"control", py::int_(0)};
  if (kv::contains(g, s_controls)) {
    if (controls.size() != 1) refuse_controls(g, w);
    control = controls[0];
  } else if (kv::contains(g, s_control)) {
    control = {"control", qubit_of(g[s_control], "control")};
  }
  Wires wires{control, single_target(g, w, 1)};
  refuse_repeats(wires, w);
  return wires;
}

// The Toffoli: both controls, then the target.
Wires read_toffoli(const py::dict& g, const Where& w) {
  refuse_keys(g, w, {&s_rotation});
  Wires wires = controls_of(g, w);
  if (wires.size() != 2) refuse_controls(g, w);
  wires.push_back(single_target(g, w));
  refuse_repeats(wires, w);
  return wires;
}

// SWAP: its two "targets", else "control" and "target", else 0 and 1.
Wires read_swap(const py::dict& g, const Where& w) {
  if (kv::contains(g, s_controls)) refuse_controls(g, w);
  refuse_keys(g, w, {&s_rotation});
  py::object pair = kv::get_or(g, s_targets);
  Wires wires;
  if (pair && py::len(pair) == 2) {
    for (py::handle q : kv::each(pair)) wires.push_back({"targets", qubit_of(q, "targets")});
  } else {
    py::object control = kv::get_or(g, s_control), target = kv::get_or(g, s_target);
    wires.push_back({"control", control ? qubit_of(control, "control") : py::int_(0)});
    wires.push_back({"target", target ? qubit_of(target, "target") : py::int_(1)});
  }
  refuse_repeats(wires, w);
  return wires;
}

// A native gate of the source, passed on as it is: its qubits, and its phases and angle finite.
Wires read_native(const py::dict& g, const Where& w, bool pair) {
  if (kv::contains(g, s_controls)) refuse_controls(g, w);
  refuse_keys(g, w, {&s_control});
  Wires wires;
  if (!pair) {
    wires.push_back(single_target(g, w));
    if (py::object phase = kv::get_or(g, s_phase)) finite_value(phase, s_phase, w);
    return wires;
  }
  py::object targets = kv::get_or(g, s_targets);
  if (!targets) kv::value_error(kv::sformat(kMsNoTargets, w.position, w.name));
  for (py::handle q : kv::each(targets)) wires.push_back({"targets", qubit_of(q, "targets")});
  if (wires.size() != 2) kv::value_error(kv::sformat(kMsTargets, w.position, w.name, targets));
  if (py::object phases = kv::get_or(g, s_phases)) {
    size_t count = 0;
    for (py::handle phase : kv::each(phases)) {
      finite_value(phase, s_phases, w);
      ++count;
    }
    if (count != 2) kv::value_error(kv::sformat(kMsPhases, w.position, w.name, phases));
  }
  if (py::object angle = kv::get_or(g, s_angle)) finite_value(angle, s_angle, w);
  refuse_repeats(wires, w);
  return wires;
}

// ---------------------------------------------------------------- the rules

py::object one_qubit_rule(kv::Call& c, const rules::Rule& rule) {
  py::dict g = c["gate_dict"];
  Wires wires = read_fixed(g, where_of(g, 0));
  return decomposition(emit(rule, qubits_of(wires), 0.0), rule.fidelity, rule.count_reduction);
}

py::object rotation_rule(kv::Call& c, const rules::Rule& rule, engine::GateKind kind) {
  py::dict g = c["gate_dict"];
  double theta = 0;
  Wires wires = read_rotation(g, where_of(g, 0), kind, theta);
  return decomposition(emit(rule, qubits_of(wires), theta), rule.fidelity, rule.count_reduction);
}

py::object two_qubit_rule(kv::Call& c, const rules::Rule& rule) {
  py::dict g = c["gate_dict"];
  Wires wires = read_pair(g, where_of(g, 0));
  return decomposition(emit(rule, qubits_of(wires), 0.0), rule.fidelity, rule.count_reduction);
}

py::object decompose_swap(kv::Call& c) {
  py::dict g = c["gate_dict"];
  std::vector<py::object> pair = qubits_of(read_swap(g, where_of(g, 0)));
  const py::object &a = pair[0], &b = pair[1];
  py::object cnot = c.self().attr("_decompose_cnot");
  py::list out;
  auto run = [&](py::handle control, py::handle target) {
    py::dict d;
    d[s_control] = control;
    d[s_target] = target;
    for (auto gate : py::iter(cnot(d).attr("native_gates"))) out.append(gate);
  };
  run(a, b);
  run(b, a);
  run(a, b);
  return decomposition(out, rules::kSwapFidelity, 0.0);
}

// The Toffoli by the shared table's standard form, each of its H, T, T^dagger and CNOT by its rule.
py::object toffoli(const py::dict& g, const Where& w) {
  std::vector<py::object> wires = qubits_of(read_toffoli(g, w));
  py::list out;
  for (const auto& s : std::span(shared::ionq::kCCXStandard)) {
    if (s.kind == shared::ionq::Standard::CNOT) {
      py::object pair[] = {wires[s.a], wires[s.b]};
      emit_into(out, shared::ionq::kCNOT, pair, 0.0);
    } else {
      emit_into(out, shared::ionq::native_rule(s.kind), std::span(&wires[s.a], 1), 0.0);
    }
  }
  return decomposition(out, rules::kToffoliFidelity, 0.0);
}

// How each gate name is compiled, with "controls" too.
enum class Form { Fixed, Rotation, Pair, Swap, Native, NativePair };

struct NameRow {
  const char* name;
  Form form;
  const char* method;        // the instance's own rule
  const char* one_control;   // the rule for one "controls" qubit, if any
  bool toffoli;              // two "controls" make a Toffoli
  engine::GateKind kind;     // the rotation's, for its period
};

constexpr NameRow kNames[] = {
    {"h", Form::Fixed, "_decompose_hadamard", nullptr, false, engine::GateKind::kH},
    {"x", Form::Fixed, "_decompose_pauli_x", "_decompose_cnot", true, engine::GateKind::kX},
    {"pauli_x", Form::Fixed, "_decompose_pauli_x", "_decompose_cnot", true, engine::GateKind::kX},
    {"y", Form::Fixed, "_decompose_pauli_y", nullptr, false, engine::GateKind::kY},
    {"pauli_y", Form::Fixed, "_decompose_pauli_y", nullptr, false, engine::GateKind::kY},
    {"z", Form::Fixed, "_decompose_pauli_z", "_decompose_cz", false, engine::GateKind::kZ},
    {"pauli_z", Form::Fixed, "_decompose_pauli_z", "_decompose_cz", false, engine::GateKind::kZ},
    {"ry", Form::Rotation, "_decompose_ry", nullptr, false, engine::GateKind::kRY},
    {"rz", Form::Rotation, "_decompose_rz", nullptr, false, engine::GateKind::kRZ},
    {"rx", Form::Rotation, "_decompose_rx", nullptr, false, engine::GateKind::kRX},
    {"cnot", Form::Pair, "_decompose_cnot", "_decompose_cnot", true, engine::GateKind::kCNOT},
    {"cz", Form::Pair, "_decompose_cz", "_decompose_cz", false, engine::GateKind::kCZ},
    {"swap", Form::Swap, "_decompose_swap", nullptr, false, engine::GateKind::kSWAP},
    {"gpi", Form::Native, nullptr, nullptr, false, engine::GateKind::kGPI},
    {"gpi2", Form::Native, nullptr, nullptr, false, engine::GateKind::kGPI2},
    {"ms", Form::NativePair, nullptr, nullptr, false, engine::GateKind::kMS},
};

const NameRow* row_of(const std::string& name) {
  for (const auto& row : kNames)
    if (name == row.name) return &row;
  return nullptr;
}

// What a gate with "controls" compiles as: the row's rule for one control, the Toffoli for two
// (nullptr), or a refusal.
const char* controlled_rule(const py::dict& g, const NameRow& row, const Where& w) {
  size_t n = controls_of(g, w).size();
  if (n == 1 && row.one_control) return row.one_control;
  if (n == 2 && row.toffoli) return nullptr;
  refuse_controls(g, w);
}

// A gate without a rule is passed on unread, so only without controls: the passes after compilation
// know a gate's qubits by "target", "control" and "targets", and would move gates past its controls.
void check_passed_on(const py::dict& g, const Where& w) {
  for (const kv::Name* key : {&s_controls, &s_control})
    if (kv::contains(g, *key)) kv::value_error(kv::sformat(kControlsPassedOn, w.position, w.name, *key));
}

// The gate's qubits as its rule reads them, every operand checked; nothing for a gate passed on
// unread.
Wires read_gate(const py::dict& g, const NameRow* row, const Where& w) {
  if (!row) {
    check_passed_on(g, w);
    return {};
  }
  if (kv::contains(g, s_controls) && row->form != Form::Native && row->form != Form::NativePair) {
    const char* rule = controlled_rule(g, *row, w);
    if (!rule) return read_toffoli(g, w);
    return read_pair(g, w);
  }
  double theta = 0;
  switch (row->form) {
    case Form::Fixed: return read_fixed(g, w);
    case Form::Rotation: return read_rotation(g, w, row->kind, theta);
    case Form::Pair: return read_pair(g, w);
    case Form::Swap: return read_swap(g, w);
    case Form::Native: return read_native(g, w, false);
    case Form::NativePair: return read_native(g, w, true);
  }
  return {};
}

constexpr const char* kPassingThrough = "Unsupported gate type: {}, passing through";

py::object decompose_gate(kv::Call& c) {
  py::dict g = c["gate_dict"];
  py::object self = c.self();
  std::string name = kv::str(lower(value_or(g, s_gate, s_empty)));
  const NameRow* row = row_of(name);
  if (row && row->method) {
    if (!kv::contains(g, s_controls)) return self.attr(row->method)(g);
    const char* rule = controlled_rule(g, *row, where_of(g, 0));
    return rule ? self.attr(rule)(g) : toffoli(g, where_of(g, 0));
  }
  py::list same;
  same.append(g);
  read_gate(g, row, where_of(g, 0));
  if (row) return decomposition(same, 0.9995, 0.0);
  logger.warning(kv::sformat(kPassingThrough, kv::text(name)));
  return decomposition(same, 1.0, 0.0);
}

// ---------------------------------------------------------------- standard compilation

// Every operand of the gate read as its rule reads it, and each qubit inside the circuit's
// "qubits" when it has them: a refusal names the gate's position before anything is compiled
// from it.
void check_gate(const py::dict& g, size_t position, const py::object& n_qubits) {
  py::object name = value_or(g, s_gate, s_empty);
  if (!py::isinstance<py::str>(name)) return;  // the rule's own lookup refuses it
  Where w{position, name};
  Wires wires = read_gate(g, row_of(kv::str(lower(name))), w);
  if (!n_qubits) return;
  py::int_ zero(0);
  for (const Wire& wire : wires)
    if (kv::compare(wire.qubit, zero, Py_LT) || kv::compare(wire.qubit, n_qubits, Py_GE))
      kv::value_error(kv::sformat(kOnQubitKey, position, name, kv::text(wire.key),
                                  kv::text(kv::sformat(engine::kQubitOutOfRange, n_qubits, wire.qubit))));
}

constexpr const char* kCompiling = "Compiling {} gates to native format...";
constexpr const char* kCompiled = "Compilation complete: {} \u2192 {} gates ({:.1f}% reduction) in {:.2f}ms";

py::object compile_circuit(kv::Call& c) {
  double start = kv::host_time();
  py::object self = c.self();
  py::dict circuit = c["circuit"];
  py::object gates = value_or(circuit, s_circuit, py::list());
  Py_ssize_t original = static_cast<Py_ssize_t>(py::len(gates));
  logger.info(kv::sformat(kCompiling, original));

  py::object declared = kv::get_or(circuit, s_qubits);
  py::object n_qubits = declared ? kv::to_count(declared, "qubits") : py::object();
  py::object decompose = self.attr("_decompose_gate");
  py::list native;
  size_t position = 0;
  for (auto gate : py::iter(gates)) {
    if (py::isinstance<py::dict>(gate)) check_gate(py::reinterpret_borrow<py::dict>(gate), position, n_qubits);
    for (auto out : py::iter(decompose(gate).attr("native_gates"))) native.append(out);
    ++position;
  }
  py::object result = native;
  if (kv::is_true(self.attr("optimize_depth"))) result = self.attr("_optimize_gate_sequence")(native);

  Py_ssize_t count = static_cast<Py_ssize_t>(py::len(result));
  // the running totals are the caller's to set: host arithmetic
  auto bump = [&](const char* name, py::object by) { self.attr(name) = py::object(self.attr(name)) + by; };
  bump("gates_compiled", py::int_(original));
  bump("gates_reduced", py::int_(original - count));
  double elapsed_ms = (kv::host_time() - start) * 1000;
  bump("compilation_time_ms", py::float_(elapsed_ms));
  if (logger.enabled(kv::Logger::kInfo)) {
    py::object pct = original > 0 ? py::object(py::float_(double(original - count) / double(original) * 100))
                                  : py::object(py::int_(0));
    logger.info(kv::sformat(kCompiled, original, count, pct, elapsed_ms));
  }
  py::dict out;
  out[s_qubits] = value_or(circuit, s_qubits, py::int_(0));
  out[s_circuit] = result;
  return out;
}

py::object optimize_gate_sequence(kv::Call& c) {
  py::object self = c.self();
  py::list gates = c["gates"];
  if (!kv::is_true(self.attr("optimize_depth"))) return gates;
  py::object merge = self.attr("_try_merge_gates");
  py::list out;
  size_t i = 0;
  // the length is read at each step, as the host's loop would: the merge step may be the caller's
  while (i < gates.size()) {
    if (i + 1 < gates.size()) {
      py::object merged = merge(gates[i], gates[i + 1]);
      if (!merged.is_none()) {
        if (kv::is_true(merged)) out.append(merged);
        i += 2;
        continue;
      }
    }
    out.append(gates[i]);
    i += 1;
  }
  return out;
}

// whole turns dropped first, so a huge phase keeps its digits through the algebra
double phase_value(const py::dict& g) {
  double phase = kv::as_f64(kv::to_float(value_or(g, s_phase, py::float_(0.0)), "phase"));
  return engine::PrincipalAngle(engine::GateKind::kGPI, phase);
}

bool same_phase(double a, double b, double period) {
  double d = floor_mod(a - b, period);
  return d < kTolerance || period - d < kTolerance;
}

// Two adjacent single-qubit native gates become one gate or none only when
// their product is one: GPI(a) GPI(a) and GPI2(a) GPI2(a+pi) are the
// identity, GPI2(a) GPI2(a) is GPI(a). Anything else stays as it is.
py::object try_merge_gates(kv::Call& c) {
  py::dict g1 = c["gate1"], g2 = c["gate2"];
  if (!kv::contains(g1, s_target) || !kv::contains(g2, s_target)) return py::none();
  py::object target = g1[s_target];
  if (!kv::equal(target, g2[s_target])) return py::none();
  py::object n1 = value_or(g1, s_gate, py::none()), n2 = value_or(g2, s_gate, py::none());
  if (!kv::equal(n1, n2) || !py::isinstance<py::str>(n1)) return py::none();
  std::string name = kv::str(n1);
  if (name == "gpi") {
    if (same_phase(phase_value(g1), phase_value(g2), std::numbers::pi)) return py::dict();
    return py::none();
  }
  if (name == "gpi2") {
    double a = phase_value(g1), b = phase_value(g2);
    if (same_phase(a, b, 2 * std::numbers::pi)) return single(s_gpi, target, floor_mod(a, 2 * std::numbers::pi));
    if (same_phase(a + std::numbers::pi, b, 2 * std::numbers::pi)) return py::dict();
  }
  return py::none();
}

py::object get_stats(kv::Call& c) {
  py::object self = c.self();
  py::object compiled = self.attr("gates_compiled"), reduced = self.attr("gates_reduced");
  py::object time = self.attr("compilation_time_ms");
  py::dict out;
  out["total_gates_compiled"] = compiled;
  out["total_gates_reduced"] = reduced;
  bool any = compiled > py::int_(0);
  out["avg_reduction_pct"] = any ? reduced / compiled * py::int_(100) : py::object(py::int_(0));
  out["avg_compilation_time_ms"] = any ? time / compiled : py::object(py::int_(0));
  return out;
}

void init(kv::Call& c) {
  py::object self = c.self();
  self.attr("optimize_depth") = c["optimize_depth"];
  self.attr("optimize_fidelity") = c["optimize_fidelity"];
  self.attr("gates_compiled") = py::int_(0);
  self.attr("gates_reduced") = py::int_(0);
  self.attr("compilation_time_ms") = py::float_(0.0);
}

// ---------------------------------------------------------------- extended compilation

constexpr const char* kEnhanced = "v4.1 Enhanced compilation: {} \u2192 {} gates in {:.2f}ms";

py::object compile_circuit_v4_1(kv::Call& c) {
  double start = kv::host_time();
  py::object self = c.self();
  py::dict circuit = c["circuit"];
  py::object native = self.attr("compile_circuit")(circuit);
  if (!c.flag("enable_advanced_opts")) return native;
  py::object gates = native[s_circuit];
  gates = self.attr("_eliminate_swap_gates_v4_1")(gates);
  gates = self.attr("_merge_rotations_advanced_v4_1")(gates);
  gates = self.attr("_reorder_commuting_gates_v4_1")(gates);
  double elapsed_ms = (kv::host_time() - start) * 1000;
  py::object input = value_or(circuit, s_circuit, py::list());
  logger.info(kv::sformat(kEnhanced, py::len(input), py::len(gates), elapsed_ms));
  py::dict out;
  out[s_qubits] = native.attr("get")(s_qubits, 0);
  out[s_circuit] = gates;
  return out;
}

constexpr const char* kSwapEliminated = "Eliminated SWAP({}, {}) via mapping";

py::object eliminate_swap_gates(kv::Call& c) {
  py::list gates = c["gates"];
  py::dict mapping;
  py::list out;
  auto image_of = [&](py::handle label) { return py::object(mapping.attr("get")(label, label)); };
  for (auto item : kv::each(gates)) {
    py::dict g = kv::exact_dict(item, "gate");
    std::string kind = kv::str(lower(value_or(g, s_gate, s_empty)));
    if (kind == "swap") {
      py::object control = value_or(g, s_control, py::none()), target = value_or(g, s_target, py::none());
      if (!control.is_none() && !target.is_none()) {
        py::object pc = image_of(control), pt = image_of(target);
        mapping[control] = pt;
        mapping[target] = pc;
        if (logger.debugging())
          logger.debug(kv::sformat(kSwapEliminated, control, target));
      }
      continue;
    }
    py::dict copy = copy_of(g);
    if (kv::contains(copy, s_target)) copy[s_target] = image_of(copy[s_target]);
    if (kv::contains(copy, s_control)) copy[s_control] = image_of(copy[s_control]);
    if (kv::contains(copy, s_targets)) {
      py::list mapped;
      for (auto q : py::iter(copy[s_targets])) mapped.append(image_of(q));
      copy[s_targets] = mapped;
    }
    out.append(copy);
  }
  return out;
}

py::object get_affected_qubits(kv::Call& c) {
  py::dict g = c["gate"];
  py::list qubits;
  if (kv::contains(g, s_target)) qubits.append(g[s_target]);
  if (kv::contains(g, s_control)) qubits.append(g[s_control]);
  if (kv::contains(g, s_targets))
    for (auto q : py::iter(g[s_targets])) qubits.append(q);
  return qubits;
}

py::object merge_rotations_advanced(kv::Call& c) {
  py::object self = c.self();
  py::list gates = c["gates"];
  if (py::len(gates) == 0) return gates;
  py::object affected_of = self.attr("_get_affected_qubits");
  py::object merge = self.attr("_merge_rotation_sequence");
  py::list out;
  py::dict pending;
  auto flush = [&](py::handle label) {
    py::object held = pending.attr("pop")(label);
    for (auto g : py::iter(merge(held))) out.append(g);
  };
  for (auto item : kv::each(gates)) {
    py::dict g = kv::exact_dict(item, "gate");
    std::string kind = kv::str(lower(value_or(g, s_gate, s_empty)));
    py::object target = value_or(g, s_target, py::none());
    if ((kind == "gpi" || kind == "gpi2") && !target.is_none()) {
      kv::append(pending.attr("setdefault")(target, py::list()), g);
      continue;
    }
    py::list affected = affected_of(g);
    bool known = py::len(affected) > 0;
    for (auto q : kv::each(affected))
      if (q.is_none()) known = false;
    if (known) {
      for (auto q : kv::each(affected))
        if (kv::contains(pending, q)) flush(q);
    } else {
      // a gate whose qubits are not known may touch any held rotation
      for (auto label : kv::each(py::list(pending.attr("keys")()))) flush(label);
    }
    out.append(g);
  }
  py::list labels(pending);
  labels.attr("sort")();
  for (auto label : kv::each(labels))
    for (auto g : py::iter(merge(pending[label]))) out.append(g);
  return out;
}

// One qubit's held rotations, rewritten as the fewest native gates with the
// same product; kept as they are unless that is shorter.
py::object merge_rotation_sequence(kv::Call& c) {
  py::list gates = c["rotation_gates"];
  Py_ssize_t n = static_cast<Py_ssize_t>(gates.size());
  if (n == 0) return py::list();
  if (n == 1) return gates;
  std::vector<NativeOp> ops;
  for (auto item : kv::each(gates)) {
    py::dict g = kv::exact_dict(item, "gate");
    std::string kind = kv::str(lower(g[s_gate]));
    if (kind != "gpi" && kind != "gpi2") return py::list(gates);
    ops.push_back({kind == "gpi" ? rules::Native::GPI : rules::Native::GPI2, phase_value(g)});
  }
  std::vector<NativeOp> merged = synthesize(product(ops));
  if (static_cast<Py_ssize_t>(merged.size()) >= n || !equivalent(product(ops), merged)) return py::list(gates);
  py::list out;
  py::dict first = gates[0];
  for (const auto& op : merged) {
    py::dict g = copy_of(first);
    g[s_gate] = op.kind == rules::Native::GPI ? s_gpi : s_gpi2;
    g[s_phase] = py::float_(op.phase);
    out.append(g);
  }
  return out;
}

constexpr const char* kNoStandardResult =
    "cannot access local variable 'result_v3_4' where it is not associated with a value";

// The runs are counted by the host's range, so any num_runs counts as in Python.
py::object benchmark_compilation(kv::Call& c) {
  py::object self = c.self();
  py::dict circuit = c["circuit"];
  py::object runs = c["num_runs"];
  py::list v34, v41;
  py::object r34, r41;
  py::object standard = self.attr("compile_circuit"), extended = self.attr("compile_circuit_v4_1");
  for ([[maybe_unused]] py::handle run : range_type(runs)) {
    double t = kv::host_time();
    r34 = standard(circuit);
    v34.append(py::float_(kv::host_time() - t));
  }
  for ([[maybe_unused]] py::handle run : range_type(runs)) {
    double t = kv::host_time();
    r41 = extended(circuit);
    v41.append(py::float_(kv::host_time() - t));
  }
  if (!r34) kv::raise(unbound_local.ptr(), kNoStandardResult);
  py::handle np = kv::numpy();
  double mean34 = py::cast<double>(np.attr("mean")(v34)), mean41 = py::cast<double>(np.attr("mean")(v41));
  double std34 = py::cast<double>(np.attr("std")(v34)), std41 = py::cast<double>(np.attr("std")(v41));
  long long n34 = py::len(r34[s_circuit]), n41 = py::len(r41[s_circuit]);
  auto side = [](double mean, double sd, long long count) {
    py::dict d;
    d["avg_time_ms"] = py::float_(mean * 1000);
    d["std_time_ms"] = py::float_(sd * 1000);
    d["gate_count"] = py::int_(count);
    return d;
  };
  py::dict improvement;
  improvement["time_speedup"] = py::float_(mean34 / mean41);
  improvement["gate_reduction"] = py::int_(n34 - n41);
  py::dict out;
  out["v3.4"] = side(mean34, std34, n34);
  out["v4.1"] = side(mean41, std41, n41);
  out["improvement"] = improvement;
  return out;
}

// ---------------------------------------------------------------- module parts

void define_NativeGateType(kv::Module& mod) {
  mod.text_enum("NativeGateType").doc("IonQ native gate types").member("GPI", "gpi").member("GPI2", "gpi2").member("MS", "ms").build();
}

void define_GateDecomposition(kv::Module& mod) {
  decomposition_cls = mod.record("GateDecomposition")
                                .doc("Result of gate decomposition")
                                .field("native_gates", "List[Dict[str, Any]]")
                                .field("fidelity_estimate", "float")
                                .field("gate_count_reduction", "float")
                                .build();
}

template <const rules::Rule& R>
py::object fixed_rule(kv::Call& c) {
  return one_qubit_rule(c, R);
}
template <const rules::Rule& R, engine::GateKind K>
py::object turning_rule(kv::Call& c) {
  return rotation_rule(c, R, K);
}
template <const rules::Rule& R>
py::object pair_rule(kv::Call& c) {
  return two_qubit_rule(c, R);
}

void define_IonQNativeGateCompiler(kv::Module& mod) {
  mod.class_("IonQNativeGateCompiler")
      .doc("Compiles IonQ JSON circuits into GPi, GPi2 and MS gate dictionaries, phases in radians and the "
           "MS angle pi/4 fully entangling (see the module's note on units: the service reads turns).\n\n"
           "A gate is read whole or refused by name (a ValueError naming its position and name), never "
           "compiled as another gate: \"controls\" on x and cnot (one or two: CNOT, Toffoli) and on z and cz "
           "(one: CZ), no other gate with \"controls\", nor both \"control\" and \"controls\"; a rotation "
           "needs a finite \"rotation\", a fixed gate takes none; an MS gate has exactly two \"targets\" "
           "(and two \"phases\" when it gives them); a gate's qubits are distinct, and inside the "
           "circuit's \"qubits\" when it gives them. Angles lose their whole turns before phases are "
           "formed. Gates without a rule pass through with a warning, "
           "and only without \"controls\" or \"control\" (a controlled gate without a rule is refused).")
      .def("__init__(self, optimize_depth: bool = True, optimize_fidelity: bool = True)", init)
      .def("compile_circuit(self, circuit: dict)", compile_circuit,
           "Compiles one IonQ JSON circuit to native gates and records the statistics; a gate it cannot "
           "read is refused by name before the statistics change.")
      .def("_decompose_gate(self, gate_dict: dict)", decompose_gate, "The native gates of one gate dictionary.")
      .def("_decompose_hadamard(self, gate_dict: dict)", fixed_rule<rules::kHadamard>)
      .def("_decompose_pauli_x(self, gate_dict: dict)", fixed_rule<rules::kPauliX>)
      .def("_decompose_pauli_y(self, gate_dict: dict)", fixed_rule<rules::kPauliY>)
      .def("_decompose_pauli_z(self, gate_dict: dict)", fixed_rule<rules::kPauliZ>)
      .def("_decompose_ry(self, gate_dict: dict)", turning_rule<rules::kRotY, engine::GateKind::kRY>)
      .def("_decompose_rz(self, gate_dict: dict)", turning_rule<rules::kRotZ, engine::GateKind::kRZ>)
      .def("_decompose_rx(self, gate_dict: dict)", turning_rule<rules::kRotX, engine::GateKind::kRX>)
      .def("_decompose_cnot(self, gate_dict: dict)", pair_rule<rules::kCnot>)
      .def("_decompose_cz(self, gate_dict: dict)", pair_rule<rules::kCz>)
      .def("_decompose_swap(self, gate_dict: dict)", decompose_swap)
      .def("_optimize_gate_sequence(self, gates: list)", optimize_gate_sequence,
           "One left-to-right sweep merging disjoint adjacent pairs.")
      .def("_try_merge_gates(self, gate1: dict, gate2: dict)", try_merge_gates,
           "The single gate equal to the pair, {} when they cancel, None when they do not merge.")
      .def("get_stats(self)", get_stats)
      .def("compile_circuit_v4_1(self, circuit: dict, enable_advanced_opts: bool = True)", compile_circuit_v4_1,
           "Standard compilation followed by SWAP relabelling and per-qubit rotation merging.")
      .def("_eliminate_swap_gates_v4_1(self, gates: list)", eliminate_swap_gates)
      .def("_merge_rotations_advanced_v4_1(self, gates: list)", merge_rotations_advanced)
      .def("_merge_rotation_sequence(self, rotation_gates: list)", merge_rotation_sequence)
      .def("_reorder_commuting_gates_v4_1(self, gates: list)", [](kv::Call& c) -> py::object { return c["gates"]; })
      .def("_get_affected_qubits(self, gate: dict)", get_affected_qubits)
      .def("benchmark_compilation(self, circuit: dict, num_runs: int = 10)", benchmark_compilation,
           "Times the standard and the extended compilation and compares their gate counts.")
      .build();
}

// ---------------------------------------------------------------- main program

py::dict demo_gate(const char* name, std::initializer_list<std::pair<const char*, py::object>> fields) {
  py::dict g;
  g["gate"] = name;
  for (auto& [k, v] : fields) g[k] = v;
  return g;
}

void define_main(kv::Module& mod) {
  py::object module = mod.handle();
  kv::main_entry(mod, [module](kv::Call&) -> py::object {
    kv::show_info_logs();
    py::list gates;
    gates.append(demo_gate("h", {{"target", py::int_(0)}}));
    gates.append(demo_gate("ry", {{"target", py::int_(1)}, {"rotation", py::float_(0.5)}}));
    gates.append(demo_gate("rz", {{"target", py::int_(2)}, {"rotation", py::float_(1.2)}}));
    gates.append(demo_gate("cnot", {{"control", py::int_(0)}, {"target", py::int_(1)}}));
    gates.append(demo_gate("cnot", {{"control", py::int_(1)}, {"target", py::int_(2)}}));
    gates.append(demo_gate("ry", {{"target", py::int_(3)}, {"rotation", py::float_(-0.8)}}));
    py::dict circuit;
    circuit["qubits"] = 4;
    circuit["circuit"] = gates;
    py::object compiler = module.attr("IonQNativeGateCompiler")(py::arg("optimize_depth") = true,
                                                                 py::arg("optimize_fidelity") = true);
    py::object native = compiler.attr("compile_circuit")(circuit);
    py::object out = native["circuit"];
    const kv::Logger& log = logger;
    log.info("Original circuit:");
    log.info(kv::sformat("  Gates: {}", py::len(gates)));
    log.info("Native circuit:");
    log.info(kv::sformat("  Gates: {}", py::len(out)));
    log.info("Native gates:");
    long long i = 0;
    for (auto g : py::iter(out)) log.info(kv::sformat("  {}: {}", i++, g));
    py::object stats = compiler.attr("get_stats")();
    log.info("Compilation statistics:");
    log.info(kv::sformat("  Gate reduction: {:.1f}%", stats["avg_reduction_pct"]));
    log.info(kv::sformat("  Compilation time: {:.2f}ms per gate", stats["avg_compilation_time_ms"]));
    return py::int_(0);
  });
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("IonQ native-gate compilation of IonQ JSON circuits: NativeGateType, GateDecomposition and "
          "IonQNativeGateCompiler, with a demonstration as the main program.\n\n"
          "Units: the compiled dictionaries hold Korvid's units, GPI and GPI2 phases in radians and the MS "
          "angle pi/4 fully entangling (rotations and native gates of the source are read in radians too; "
          "a rotation's whole turns are dropped before its phases are formed). "
          "IonQ's service reads turns: a phase of p radians is p / (2*pi) turns and an MS angle of t is t / pi "
          "(pi/4 becomes 0.25), in a circuit marked \"gateset\": \"native\". "
          "korvid.ml.gallivorn's CircuitBatchManagerV34 converts when it submits; a caller who hands the "
          "dictionaries to korvid.ml.vossamer's IonQConcurrentClient, which sends circuits as given, converts "
          "them first.");
  kv::import("time");
  kv::numpy();
  py::object builtins = kv::import("builtins");
  unbound_local = builtins.attr("UnboundLocalError");
  range_type = builtins.attr("range");
  logger = mod.logger();
  mod.attr("logger", logger.handle());
  define_NativeGateType(mod);
  define_GateDecomposition(mod);
  define_IonQNativeGateCompiler(mod);
  define_main(mod);
}
