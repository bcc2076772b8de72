// korvid.compiler.lorravane: rewrites circuit-model gates into a chosen native gate
// set, one fixed rule per gate kind. Each rule's output, in circuit order, equals the
// gate it replaces up to a global phase; a gate with no applicable form passes
// through as the very same record.
#include <algorithm>
#include <numbers>
#include <optional>
#include <string_view>

#include "engine/gates.h"
#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit, Gate, GateType).

namespace {

using engine::GateKind;

// These references are empty until the module body at the end fills them (define_GateDecomposer
// does so for decomposer_cls), so nothing here may use them before the import has run.
kv::Kept circuit_cls;     // UnifiedCircuit
kv::Kept gate_cls;        // Gate
kv::Kept gate_type;       // GateType
kv::Kept decomposer_cls;  // GateDecomposer
kv::Kept RX, RY, RZ, H, T, CNOT;  // the GateType members the rules emit or ask about
kv::Logger logger;

constexpr const char* kNoRule = "No decomposition rule for {}, keeping as-is";

// pybind11's list constructor takes over an object that is already a list instead of copying it,
// so the result can be the gate's own list. The rules only read from it; writing to it would alter
// the input circuit.
py::list targets_of(py::handle gate) { return py::list(gate.attr("targets")); }

py::object make(const py::object& kind, std::initializer_list<py::handle> qubits) {
  py::list t;
  for (auto q : qubits) t.append(q);
  return gate_cls(kind, t);
}

// The angle goes in as the fourth positional argument, a dict under the key "angle", with None
// holding the third place. Each call makes a new list and dict, so no two emitted gates share
// mutable state.
py::object rotation(const py::object& kind, py::handle qubit, double angle) {
  py::list t;
  t.append(qubit);
  py::dict p;
  p["angle"] = angle;
  return gate_cls(kind, t, py::none(), p);
}

// Wraps the gate itself, not a copy, which is how an unchanged gate stays the very same record in
// the output.
py::list only(py::handle gate) {
  py::list out;
  out.append(gate);
  return out;
}

py::list of(std::initializer_list<py::object> gates) {
  py::list out;
  for (auto& g : gates) out.append(g);
  return out;
}

// ---------------------------------------------------------------- rules

// Which of the kinds the rules ask about are native, read once per question.
struct Natives {
  // A snapshot: later changes to the native set do not show in it. The single-gate methods take a
  // new one at each call, decompose takes one per circuit.
  bool rx, ry, rz, h, cnot;
  static Natives of(const py::object& native_gates) {
    return {kv::contains(native_gates, RX), kv::contains(native_gates, RY), kv::contains(native_gates, RZ),
            kv::contains(native_gates, H), kv::contains(native_gates, CNOT)};
  }
};

// The kinds with a rule are those method_of names; the rest pass through.
py::list apply_rule(GateKind rule, const Natives& nat, py::handle gate) {
  // A case whose required kinds are not native breaks out to the final return, which hands the
  // gate back without a warning. For example, Z with only RX native comes back as Z.
  switch (rule) {
    case GateKind::kH:
      if (nat.rz && nat.ry) {
        py::object q = targets_of(gate)[0];
        // The list is in circuit order, so the matrix product reads right to left: RZ(pi) is -i Z,
        // and RY(pi/2) times Z is H. Swapping the two entries would give a different gate.
        return of({rotation(RZ, q, std::numbers::pi), rotation(RY, q, std::numbers::pi / 2)});
      }
      break;
    case GateKind::kX:
      if (nat.rx) return of({rotation(RX, targets_of(gate)[0], std::numbers::pi)});
      break;
    case GateKind::kY:
      if (nat.ry) return of({rotation(RY, targets_of(gate)[0], std::numbers::pi)});
      // Reached only when RY is not native, so the single rotation is preferred to this pair.
      // RX(pi) times RZ(pi) is iY, which is Y up to a phase.
      if (nat.rz && nat.rx) {
        py::object q = targets_of(gate)[0];
        return of({rotation(RZ, q, std::numbers::pi), rotation(RX, q, std::numbers::pi)});
      }
      break;
    case GateKind::kZ:
    case GateKind::kS:
    case GateKind::kT:
      if (nat.rz) {
        // Z, S and T are diag(1, e^(i angle)), which is RZ(angle) times the phase e^(i angle/2).
        // For S, RZ(pi/2) is e^(-i pi/4) diag(1, i).
        double angle = rule == GateKind::kZ   ? std::numbers::pi
                       : rule == GateKind::kS ? std::numbers::pi / 2
                                              : std::numbers::pi / 4;
        return of({rotation(RZ, targets_of(gate)[0], angle)});
      }
      break;
    case GateKind::kCZ:
      if (nat.cnot && nat.h) {
        py::list t = targets_of(gate);
        py::object q0 = t[0], q1 = t[1];
        // H on both sides of the target turns the X that CNOT applies into Z. CZ is symmetric, so
        // q1 serves as the target by choice alone.
        return of({make(H, {q1}), make(CNOT, {q0, q1}), make(H, {q1})});
      }
      break;
    case GateKind::kSWAP:
      if (nat.cnot) {
        py::list t = targets_of(gate);
        py::object q0 = t[0], q1 = t[1];
        // Three exclusive-ors exchange the values; the middle CNOT must run the other way.
        // Starting from q0, q1 = 1, 0 the steps give 1, 1, then 0, 1, then 0, 1.
        return of({make(CNOT, {q0, q1}), make(CNOT, {q1, q0}), make(CNOT, {q0, q1})});
      }
      break;
    case GateKind::kCCX: {
      // the six-CNOT Toffoli; the inverse T gates are RZ(-pi/4), equal to T^-1 up to a phase
      std::vector<py::object> t = kv::unpack(gate.attr("targets"), 3);
      if (!nat.cnot) break;
      // Borrowed from t, which outlives the lambdas and the return expression below.
      py::handle c1 = t[0], c2 = t[1], tg = t[2];
      const double quarter = std::numbers::pi / 4;
      auto cnot = [&](py::handle a, py::handle b) { return make(CNOT, {a, b}); };
      auto tgate = [&](py::handle q) { return make(T, {q}); };
      auto tdg = [&](py::handle q) { return rotation(RZ, q, -quarter); };
      // With both controls 0 no CNOT acts, the target's turns of -pi/4, +pi/4, -pi/4 and +pi/4
      // cancel, and the two H gates undo each other. The order of the entries matters, because the
      // CNOTs between the turns decide which signs add up for the other control values.
      return of({make(H, {tg}), cnot(c2, tg), tdg(tg), cnot(c1, tg), tgate(tg), cnot(c2, tg), tdg(tg),
                 cnot(c1, tg), tgate(c2), tgate(tg), make(H, {tg}), cnot(c1, c2), tgate(c1), tdg(c2),
                 cnot(c1, c2)});
    }
    default: break;
  }
  return only(gate);
}

// The rule comes from the template argument, not from the gate's own kind, and nothing checks
// whether the gate is already native; decompose_gate does that before it calls one of these.
template <GateKind R>
py::object rule_method(kv::Call& c) {
  return apply_rule(R, Natives::of(c.self().attr("native_gates")), c["gate"]);
}

// Doubles as the list of kinds that have a rule: nullptr means none, and rule_for_kind relies on
// it. A new rule needs its case in apply_rule, its name here and in kOwnSteps, and a method
// registered under the same name.
const char* method_of(GateKind rule) {
  switch (rule) {
    case GateKind::kH: return "_decompose_hadamard";
    case GateKind::kX: return "_decompose_x";
    case GateKind::kY: return "_decompose_y";
    case GateKind::kZ: return "_decompose_z";
    case GateKind::kS: return "_decompose_s";
    case GateKind::kT: return "_decompose_t";
    case GateKind::kCZ: return "_decompose_cz";
    case GateKind::kSWAP: return "_decompose_swap";
    case GateKind::kCCX: return "_decompose_toffoli";
    default: break;
  }
  return nullptr;
}

// The kind named, when this decomposer has a rule for it.
std::optional<GateKind> rule_for_kind(py::handle kind) {
  // A member of a str enumeration passes this test, and the cast then reads its string value
  // rather than its member name. A kind that is not a str has no rule.
  if (!py::isinstance<py::str>(kind)) return std::nullopt;
  std::optional<GateKind> rule = engine::KindFromName(py::cast<std::string_view>(kind));
  return rule && method_of(*rule) ? rule : std::nullopt;
}

py::object decompose_gate(kv::Call& c) {
  py::object self = c.self(), gate = c["gate"];
  py::object kind = gate.attr("gate_type");
  // This check and the rule below are both looked up on self, so a subclass or an instance
  // attribute can replace either. The native test comes first, so a native gate is never rewritten
  // even if it has a rule.
  if (kv::is_true(self.attr("is_native")(kind))) return only(gate);
  std::optional<GateKind> rule = rule_for_kind(kind);
  if (rule) return self.attr(method_of(*rule))(gate);
  logger.warning(kv::sformat(kNoRule, kind));
  return only(gate);
}

// An instance attribute under one of these names would shadow the class's method, so its presence
// turns off the direct path in decompose.
constexpr const char* kOwnSteps[] = {"decompose_gate", "is_native",      "_decompose_hadamard", "_decompose_x",
                                     "_decompose_y",   "_decompose_z",   "_decompose_s",        "_decompose_t",
                                     "_decompose_cz",  "_decompose_swap", "_decompose_toffoli"};

// The decomposer's own steps, unreplaced by a subclass or on the instance,
// can run without a host call per gate; the result is the same.
bool own_steps(const py::object& self) {
  // The exact type is required: a subclass takes the general path even if it overrides nothing.
  if (!py::type::handle_of(self).is(decomposer_cls)) return false;
  py::object dict = kv::maybe_attr(self, "__dict__");
  if (!dict) return false;
  return std::none_of(std::begin(kOwnSteps), std::end(kOwnSteps),
                      [&](const char* name) { return kv::contains(dict, py::str(name)); });
}

// What the own steps do with one kind of the circuit model.
struct KindPlan {
  py::handle kind;  // a GateType member, alive as long as the enumeration
  bool native;
  std::optional<GateKind> rule;
};

constexpr const char* kDecomposed = "Decomposed {} gates to {} native gates";

py::object decompose(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::object out = circuit_cls(py::arg("n_qubits") = circuit.attr("n_qubits"));
  // Appending here fills the new circuit only because its gates attribute is a list, which
  // pybind11 keeps without copying; another sequence type would be copied and the circuit left
  // without the gates.
  py::list gates = out.attr("gates");
  py::object one = self.attr("decompose_gate");
  const bool direct = own_steps(self);
  std::vector<KindPlan> plans;
  Natives nat{};
  if (direct) {
    py::object native = self.attr("native_gates");
    nat = Natives::of(native);
    // Membership and rule are settled once per kind, so the loop below only compares identities.
    // Changes to the native set during the loop do not affect these plans.
    for (py::handle member : gate_type)
      plans.push_back({member, kv::contains(native, member), rule_for_kind(member)});
  }
  auto add = [&](py::handle list) {
    for (py::handle g : list) gates.append(g);
  };
  kv::CollectorPause pause;
  Py_ssize_t n = 0;
  for (py::handle gate : circuit.attr("gates")) {
    ++n;
    if (direct) {
      py::object kind = gate.attr("gate_type");
      // members are compared by identity: a kind the enumeration does not hold takes the general path
      auto plan = std::find_if(plans.begin(), plans.end(), [&](const KindPlan& p) { return p.kind.is(kind); });
      if (plan != plans.end()) {
        if (plan->native) {
          gates.append(gate);
        } else if (plan->rule) {
          // The emitted gates are appended as they are and do not go through the rules again.
          add(apply_rule(*plan->rule, nat, gate));
        } else {
          logger.warning(kv::sformat(kNoRule, kind));
          gates.append(gate);
        }
        continue;
      }
    }
    // The general path, for replaced steps or an unlisted kind: whatever iterable decompose_gate
    // returns is appended in its order.
    add(one(gate));
  }
  // Gates passed through unchanged count in the second figure too. With the default set, one H and
  // one SWAP are logged as 2 gates to 5, from two rotations and three CNOTs.
  logger.info(kv::sformat(kDecomposed, n, gates.size()));
  return out;
}

// Builds a new set at each call, so decomposers do not share a mutable default. With it, CZ passes
// through unchanged, since its rule needs H to be native as well.
py::object default_native_set() {
  py::set s;
  for (py::handle kind : {RX.get(), RY.get(), RZ.get(), CNOT.get()}) s.add(kind);
  return s;
}

void init(kv::Call& c) {
  // Only None selects the default. An empty set is kept, and then no rule applies and each gate
  // passes through.
  c.self().attr("native_gates") = c.is_none("native_gates") ? default_native_set() : c["native_gates"];
}

void define_GateDecomposer(kv::Module& mod) {
  decomposer_cls = mod.class_("GateDecomposer")
                       .doc("Rewrites circuit-model gates into a native gate set by fixed rules.")
                       .def("__init__(self, native_gates: set | None = None)", init)
                       .def("is_native(self, gate_type)",
                            [](kv::Call& c) {
                              // Reads the attribute at each call, so assigning a new native_gates
                              // to the instance takes effect at the next question.
                              return py::bool_(kv::contains(c.self().attr("native_gates"), c["gate_type"]));
                            })
                       .def("decompose_gate(self, gate)", decompose_gate, "The gates that replace `gate`, in order.")
                       .def("_decompose_hadamard(self, gate)", rule_method<GateKind::kH>)
                       .def("_decompose_x(self, gate)", rule_method<GateKind::kX>)
                       .def("_decompose_y(self, gate)", rule_method<GateKind::kY>)
                       .def("_decompose_z(self, gate)", rule_method<GateKind::kZ>)
                       .def("_decompose_s(self, gate)", rule_method<GateKind::kS>)
                       .def("_decompose_t(self, gate)", rule_method<GateKind::kT>)
                       .def("_decompose_cz(self, gate)", rule_method<GateKind::kCZ>)
                       .def("_decompose_swap(self, gate)", rule_method<GateKind::kSWAP>)
                       .def("_decompose_toffoli(self, gate)", rule_method<GateKind::kCCX>)
                       .def("decompose(self, circuit)", decompose,
                            "A new circuit holding the native forms of every gate.")
                       .build();
}

// ---------------------------------------------------------------- decompose_to_native_gates

void define_decompose_to_native_gates(kv::Module& mod) {
  mod.def("decompose_to_native_gates(circuit, native_gates: set | None = None)",
          [](kv::Call& c) {
            // None is passed on for the constructor to replace with the default. The new instance
            // is of the exact class and shadows no step, so decompose takes its direct path.
            return decomposer_cls(py::arg("native_gates") = c["native_gates"]).attr("decompose")(c["circuit"]);
          },
          "Decomposes `circuit` with a new GateDecomposer.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Gate decomposition into a native gate set: GateDecomposer and decompose_to_native_gates.");
  py::object core = kv::import("korvid.core");
  circuit_cls = core.attr("UnifiedCircuit");
  gate_cls = core.attr("Gate");
  gate_type = core.attr("GateType");
  // A member missing from GateType makes the import fail here rather than a rule later.
  for (auto [slot, name] : {std::pair{&RX, "RX"}, {&RY, "RY"}, {&RZ, "RZ"}, {&H, "H"}, {&T, "T"}, {&CNOT, "CNOT"}})
    *slot = gate_type.attr(name);
  logger = mod.logger();
  // The rules and decompose use the references kept above, so rebinding these module names later
  // does not change which classes they build.
  mod.attr("UnifiedCircuit", circuit_cls);
  mod.attr("Gate", gate_cls);
  mod.attr("GateType", gate_type);
  mod.attr("logger", logger.handle());
  define_GateDecomposer(mod);
  define_decompose_to_native_gates(mod);
}
