// Rewrites circuit-model gates into a chosen native gate set, one fixed rule
// per gate kind. Each rule's output, in circuit order, equals the gate it
// replaces up to a global phase; a gate with no applicable form passes
// through as the very same record.
#include <string_view>

#include "kv/kv.h"

namespace {

struct Host {
  py::object circuit_cls, gate_cls, gate_type;
  py::object RX, RY, RZ, H, T, CNOT;
  double pi = 0;
  kv::Logger log;
};
Host* host = nullptr;  // lives as long as the process

constexpr const char* kNoRule = "No decomposition rule for {}, keeping as-is";

bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool native(const py::object& self, const py::object& kind) {
  return contains(self.attr("native_gates"), kind);
}

py::list targets_of(py::handle gate) { return py::list(gate.attr("targets")); }

py::object make(const py::object& kind, std::initializer_list<py::handle> qubits) {
  py::list t;
  for (auto q : qubits) t.append(q);
  return host->gate_cls(kind, py::arg("targets") = t);
}

py::object rotation(const py::object& kind, py::handle qubit, double angle) {
  py::list t;
  t.append(qubit);
  py::dict p;
  p["angle"] = angle;
  return host->gate_cls(kind, py::arg("targets") = t, py::arg("parameters") = p);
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

py::object decompose_hadamard(kv::Call& c) {
  py::object self = c.self(), gate = c["gate"];
  if (native(self, host->RZ) && native(self, host->RY)) {
    py::object q = targets_of(gate)[0];
    return of({rotation(host->RZ, q, host->pi), rotation(host->RY, q, host->pi / 2)});
  }
  return only(gate);
}

py::object decompose_x(kv::Call& c) {
  py::object self = c.self(), gate = c["gate"];
  if (native(self, host->RX)) return of({rotation(host->RX, targets_of(gate)[0], host->pi)});
  return only(gate);
}

py::object decompose_y(kv::Call& c) {
  py::object self = c.self(), gate = c["gate"];
  if (native(self, host->RY)) return of({rotation(host->RY, targets_of(gate)[0], host->pi)});
  if (native(self, host->RZ) && native(self, host->RX)) {
    py::object q = targets_of(gate)[0];
    return of({rotation(host->RZ, q, host->pi), rotation(host->RX, q, host->pi)});
  }
  return only(gate);
}

py::object z_rotation(kv::Call& c, double angle) {
  py::object self = c.self(), gate = c["gate"];
  if (native(self, host->RZ)) return of({rotation(host->RZ, targets_of(gate)[0], angle)});
  return only(gate);
}
py::object decompose_z(kv::Call& c) { return z_rotation(c, host->pi); }
py::object decompose_s(kv::Call& c) { return z_rotation(c, host->pi / 2); }
py::object decompose_t(kv::Call& c) { return z_rotation(c, host->pi / 4); }

py::object decompose_cz(kv::Call& c) {
  py::object self = c.self(), gate = c["gate"];
  if (native(self, host->CNOT) && native(self, host->H)) {
    py::list t = targets_of(gate);
    py::object q0 = t[0], q1 = t[1];
    return of({make(host->H, {q1}), make(host->CNOT, {q0, q1}), make(host->H, {q1})});
  }
  return only(gate);
}

py::object decompose_swap(kv::Call& c) {
  py::object self = c.self(), gate = c["gate"];
  if (native(self, host->CNOT)) {
    py::list t = targets_of(gate);
    py::object q0 = t[0], q1 = t[1];
    return of({make(host->CNOT, {q0, q1}), make(host->CNOT, {q1, q0}), make(host->CNOT, {q0, q1})});
  }
  return only(gate);
}

// The six-CNOT Toffoli; the inverse T gates are RZ(-pi/4), equal to T^-1 up to a phase.
py::object decompose_toffoli(kv::Call& c) {
  py::object self = c.self(), gate = c["gate"];
  py::list t = targets_of(gate);
  if (t.size() != 3) {
    kv::value_error(t.size() < 3 ? "not enough values to unpack (expected 3, got " + std::to_string(t.size()) + ")"
                                 : "too many values to unpack (expected 3)");
  }
  if (!native(self, host->CNOT)) return only(gate);
  py::object c1 = t[0], c2 = t[1], tg = t[2];
  const double quarter = host->pi / 4;
  auto cnot = [&](py::handle a, py::handle b) { return make(host->CNOT, {a, b}); };
  auto tgate = [&](py::handle q) { return make(host->T, {q}); };
  auto tdg = [&](py::handle q) { return rotation(host->RZ, q, -quarter); };
  return of({make(host->H, {tg}), cnot(c2, tg), tdg(tg), cnot(c1, tg), tgate(tg), cnot(c2, tg), tdg(tg),
             cnot(c1, tg), tgate(c2), tgate(tg), make(host->H, {tg}), cnot(c1, c2), tgate(c1), tdg(c2),
             cnot(c1, c2)});
}

const char* rule_for(std::string_view kind) {
  if (kind == "H") return "_decompose_hadamard";
  if (kind == "X") return "_decompose_x";
  if (kind == "Y") return "_decompose_y";
  if (kind == "Z") return "_decompose_z";
  if (kind == "S") return "_decompose_s";
  if (kind == "T") return "_decompose_t";
  if (kind == "CZ") return "_decompose_cz";
  if (kind == "SWAP") return "_decompose_swap";
  if (kind == "CCX") return "_decompose_toffoli";
  return nullptr;
}

py::object decompose_gate(kv::Call& c) {
  py::object self = c.self(), gate = c["gate"];
  py::object kind = gate.attr("gate_type");
  if (kv::truth(self.attr("is_native")(kind)).cast<bool>()) return only(gate);
  const char* rule = nullptr;
  if (PyUnicode_Check(kind.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(kind.ptr(), &size);
    if (!text) throw py::error_already_set();
    rule = rule_for(std::string_view(text, static_cast<size_t>(size)));
  }
  if (rule) return self.attr(rule)(gate);
  host->log.warning(kv::sformat(kNoRule, kind));
  return only(gate);
}

py::object decompose(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  py::object out = host->circuit_cls(py::arg("n_qubits") = circuit.attr("n_qubits"));
  py::object gates = out.attr("gates");
  py::object one = self.attr("decompose_gate");
  Py_ssize_t n = 0;
  for (auto gate : py::iter(circuit.attr("gates"))) {
    ++n;
    for (auto g : py::iter(one(gate)))
      if (PyList_Append(gates.ptr(), g.ptr()) < 0) throw py::error_already_set();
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
  cls = mod.class_("GateDecomposer")
            .doc("Rewrites circuit-model gates into a native gate set by fixed rules.")
            .def("__init__(self, native_gates: set | None = None)", init)
            .def("is_native(self, gate_type)", [](kv::Call& c) -> py::object {
              return py::bool_(contains(c.self().attr("native_gates"), c["gate_type"]));
            })
            .def("decompose_gate(self, gate)", decompose_gate, "The gates that replace `gate`, in order.")
            .def("_decompose_hadamard(self, gate)", decompose_hadamard)
            .def("_decompose_x(self, gate)", decompose_x)
            .def("_decompose_y(self, gate)", decompose_y)
            .def("_decompose_z(self, gate)", decompose_z)
            .def("_decompose_s(self, gate)", decompose_s)
            .def("_decompose_t(self, gate)", decompose_t)
            .def("_decompose_cz(self, gate)", decompose_cz)
            .def("_decompose_swap(self, gate)", decompose_swap)
            .def("_decompose_toffoli(self, gate)", decompose_toffoli)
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
