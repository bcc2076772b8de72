// Rewrites circuit-model gates into a chosen native gate set, one fixed rule
// per gate kind. Each rule's output, in circuit order, equals the gate it
// replaces up to a global phase; a gate with no applicable form passes
// through as the very same record.
#include <string_view>

#include "kv/kv.h"

namespace {

struct Host {
  py::object circuit_cls, gate_cls, gate_type, decomposer_cls;
  py::object RX, RY, RZ, H, T, CNOT;
  double pi = 0;
  kv::Logger log;
};
Host* host = nullptr;  // lives as long as the process

constexpr const char* kNoRule = "No decomposition rule for {}, keeping as-is";

py::list targets_of(py::handle gate) { return py::list(gate.attr("targets")); }

py::object make(const py::object& kind, std::initializer_list<py::handle> qubits) {
  py::list t;
  for (auto q : qubits) t.append(q);
  return host->gate_cls(kind, t);
}

py::object rotation(const py::object& kind, py::handle qubit, double angle) {
  py::list t;
  t.append(qubit);
  py::dict p;
  p["angle"] = angle;
  return host->gate_cls(kind, t, py::none(), p);
}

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
  bool rx, ry, rz, h, cnot;
  static Natives of(const py::object& native_gates) {
    return {kv::contains(native_gates, host->RX), kv::contains(native_gates, host->RY), kv::contains(native_gates, host->RZ),
            kv::contains(native_gates, host->H), kv::contains(native_gates, host->CNOT)};
  }
};

enum class Rule : unsigned char { None, H, X, Y, Z, S, T, CZ, SWAP, CCX };

py::list apply_rule(Rule rule, const Natives& nat, py::handle gate) {
  switch (rule) {
    case Rule::H:
      if (nat.rz && nat.ry) {
        py::object q = targets_of(gate)[0];
        return of({rotation(host->RZ, q, host->pi), rotation(host->RY, q, host->pi / 2)});
      }
      break;
    case Rule::X:
      if (nat.rx) return of({rotation(host->RX, targets_of(gate)[0], host->pi)});
      break;
    case Rule::Y:
      if (nat.ry) return of({rotation(host->RY, targets_of(gate)[0], host->pi)});
      if (nat.rz && nat.rx) {
        py::object q = targets_of(gate)[0];
        return of({rotation(host->RZ, q, host->pi), rotation(host->RX, q, host->pi)});
      }
      break;
    case Rule::Z:
    case Rule::S:
    case Rule::T:
      if (nat.rz) {
        double angle = rule == Rule::Z ? host->pi : rule == Rule::S ? host->pi / 2 : host->pi / 4;
        return of({rotation(host->RZ, targets_of(gate)[0], angle)});
      }
      break;
    case Rule::CZ:
      if (nat.cnot && nat.h) {
        py::list t = targets_of(gate);
        py::object q0 = t[0], q1 = t[1];
        return of({make(host->H, {q1}), make(host->CNOT, {q0, q1}), make(host->H, {q1})});
      }
      break;
    case Rule::SWAP:
      if (nat.cnot) {
        py::list t = targets_of(gate);
        py::object q0 = t[0], q1 = t[1];
        return of({make(host->CNOT, {q0, q1}), make(host->CNOT, {q1, q0}), make(host->CNOT, {q0, q1})});
      }
      break;
    case Rule::CCX: {
      // the six-CNOT Toffoli; the inverse T gates are RZ(-pi/4), equal to T^-1 up to a phase
      py::list t = targets_of(gate);
      if (t.size() != 3) {
        kv::value_error(t.size() < 3 ? "not enough values to unpack (expected 3, got " + std::to_string(t.size()) + ")"
                                     : "too many values to unpack (expected 3)");
      }
      if (!nat.cnot) break;
      py::object c1 = t[0], c2 = t[1], tg = t[2];
      const double quarter = host->pi / 4;
      auto cnot = [&](py::handle a, py::handle b) { return make(host->CNOT, {a, b}); };
      auto tgate = [&](py::handle q) { return make(host->T, {q}); };
      auto tdg = [&](py::handle q) { return rotation(host->RZ, q, -quarter); };
      return of({make(host->H, {tg}), cnot(c2, tg), tdg(tg), cnot(c1, tg), tgate(tg), cnot(c2, tg), tdg(tg),
                 cnot(c1, tg), tgate(c2), tgate(tg), make(host->H, {tg}), cnot(c1, c2), tgate(c1), tdg(c2),
                 cnot(c1, c2)});
    }
    case Rule::None: break;
  }
  return only(gate);
}

template <Rule R>
py::object rule_method(kv::Call& c) {
  return apply_rule(R, Natives::of(c.self().attr("native_gates")), c["gate"]);
}

Rule rule_of(std::string_view kind) {
  if (kind == "H") return Rule::H;
  if (kind == "X") return Rule::X;
  if (kind == "Y") return Rule::Y;
  if (kind == "Z") return Rule::Z;
  if (kind == "S") return Rule::S;
  if (kind == "T") return Rule::T;
  if (kind == "CZ") return Rule::CZ;
  if (kind == "SWAP") return Rule::SWAP;
  if (kind == "CCX") return Rule::CCX;
  return Rule::None;
}

const char* method_of(Rule rule) {
  switch (rule) {
    case Rule::H: return "_decompose_hadamard";
    case Rule::X: return "_decompose_x";
    case Rule::Y: return "_decompose_y";
    case Rule::Z: return "_decompose_z";
    case Rule::S: return "_decompose_s";
    case Rule::T: return "_decompose_t";
    case Rule::CZ: return "_decompose_cz";
    case Rule::SWAP: return "_decompose_swap";
    case Rule::CCX: return "_decompose_toffoli";
    case Rule::None: break;
  }
  return nullptr;
}

Rule rule_for_kind(py::handle kind) {
  if (!PyUnicode_Check(kind.ptr())) return Rule::None;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(kind.ptr(), &size);
  if (!text) throw py::error_already_set();
  return rule_of(std::string_view(text, static_cast<size_t>(size)));
}

py::object decompose_gate(kv::Call& c) {
  py::object self = c.self(), gate = c["gate"];
  py::object kind = gate.attr("gate_type");
  if (kv::truth(self.attr("is_native")(kind)).cast<bool>()) return only(gate);
  Rule rule = rule_for_kind(kind);
  if (rule != Rule::None) return self.attr(method_of(rule))(gate);
  host->log.warning(kv::sformat(kNoRule, kind));
  return only(gate);
}

// The decomposer's own steps, unreplaced by a subclass or on the instance,
// can run without a host call per gate; the result is the same.
bool own_steps(const py::object& self) {
  if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(host->decomposer_cls.ptr())) return false;
  PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!d) {
    PyErr_Clear();
    return false;
  }
  py::object dict = py::reinterpret_steal<py::object>(d);
  for (const char* name : {"decompose_gate", "is_native", "_decompose_hadamard", "_decompose_x", "_decompose_y",
                           "_decompose_z", "_decompose_s", "_decompose_t", "_decompose_cz", "_decompose_swap",
                           "_decompose_toffoli"})
    if (PyDict_GetItemString(dict.ptr(), name)) return false;
  return true;
}

py::object decompose(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::object out = host->circuit_cls(py::arg("n_qubits") = circuit.attr("n_qubits"));
  py::object gates = out.attr("gates");
  py::object one = self.attr("decompose_gate");
  const bool direct = own_steps(self);
  // per kind of the circuit model: native or not, and its rule
  std::vector<std::pair<PyObject*, bool>> kinds;
  Natives nat{};
  if (direct) {
    py::object native = self.attr("native_gates");
    nat = Natives::of(native);
    for (auto member : py::iter(host->gate_type)) kinds.emplace_back(member.ptr(), kv::contains(native, member));
  }
  auto add = [&](py::handle list) {
    for (auto g : py::iter(list))
      if (PyList_Append(gates.ptr(), g.ptr()) < 0) throw py::error_already_set();
  };
  kv::CollectorPause pause;
  Py_ssize_t n = 0;
  for (auto gate : py::iter(circuit.attr("gates"))) {
    ++n;
    if (direct) {
      py::object kind = gate.attr("gate_type");
      auto known = std::find_if(kinds.begin(), kinds.end(), [&](auto& k) { return k.first == kind.ptr(); });
      if (known != kinds.end()) {
        Rule rule = known->second ? Rule::None : rule_for_kind(kind);
        if (known->second) {
          if (PyList_Append(gates.ptr(), gate.ptr()) < 0) throw py::error_already_set();
        } else if (rule != Rule::None) {
          add(apply_rule(rule, nat, gate));
        } else {
          host->log.warning(kv::sformat(kNoRule, kind));
          if (PyList_Append(gates.ptr(), gate.ptr()) < 0) throw py::error_already_set();
        }
        continue;
      }
    }
    add(one(gate));
  }
  host->log.info(kv::sformat("Decomposed {} gates to {} native gates", n, py::len(gates)));
  return out;
}

py::object default_native_set() {
  py::set s;
  s.add(host->RX);
  s.add(host->RY);
  s.add(host->RZ);
  s.add(host->CNOT);
  return s;
}

py::object init(kv::Call& c) {
  c.self().attr("native_gates") = c.is_none("native_gates") ? default_native_set() : c["native_gates"];
  return py::none();
}

void define_GateDecomposer(kv::Module& mod, py::object& cls) {
  cls = host->decomposer_cls = mod.class_("GateDecomposer")
            .doc("Rewrites circuit-model gates into a native gate set by fixed rules.")
            .def("__init__(self, native_gates: set | None = None)", init)
            .def("is_native(self, gate_type)", [](kv::Call& c) -> py::object {
              return py::bool_(kv::contains(c.self().attr("native_gates"), c["gate_type"]));
            })
            .def("decompose_gate(self, gate)", decompose_gate, "The gates that replace `gate`, in order.")
            .def("_decompose_hadamard(self, gate)", rule_method<Rule::H>)
            .def("_decompose_x(self, gate)", rule_method<Rule::X>)
            .def("_decompose_y(self, gate)", rule_method<Rule::Y>)
            .def("_decompose_z(self, gate)", rule_method<Rule::Z>)
            .def("_decompose_s(self, gate)", rule_method<Rule::S>)
            .def("_decompose_t(self, gate)", rule_method<Rule::T>)
            .def("_decompose_cz(self, gate)", rule_method<Rule::CZ>)
            .def("_decompose_swap(self, gate)", rule_method<Rule::SWAP>)
            .def("_decompose_toffoli(self, gate)", rule_method<Rule::CCX>)
            .def("decompose(self, circuit)", decompose, "A new circuit holding the native forms of every gate.")
            .build();
}

void define_decompose_to_native_gates(kv::Module& mod, py::object cls) {
  mod.def("decompose_to_native_gates(circuit, native_gates: set | None = None)",
          [cls](kv::Call& c) -> py::object {
            return cls(py::arg("native_gates") = c["native_gates"]).attr("decompose")(c["circuit"]);
          },
          "Decomposes `circuit` with a new GateDecomposer.");
}

}  // namespace

KV_MODULE(m) {
  kv::Module mod(m);
  host = new Host;
  py::object core = kv::import("korvid.core");
  host->circuit_cls = core.attr("UnifiedCircuit");
  host->gate_cls = core.attr("Gate");
  host->gate_type = core.attr("GateType");
  for (auto [slot, name] : {std::pair{&host->RX, "RX"}, {&host->RY, "RY"}, {&host->RZ, "RZ"}, {&host->H, "H"},
                            {&host->T, "T"}, {&host->CNOT, "CNOT"}})
    *slot = host->gate_type.attr(name);
  host->pi = kv::as_f64(kv::import("numpy").attr("pi"));
  host->log = kv::Logger("korvid.compiler.lorravane");
  mod.attr("UnifiedCircuit", host->circuit_cls);
  mod.attr("Gate", host->gate_cls);
  mod.attr("GateType", host->gate_type);
  mod.attr("logger", host->log.handle());
  py::object cls;
  define_GateDecomposer(mod, cls);
  define_decompose_to_native_gates(mod, cls);
}
