// Rewrites Cirq circuits into rotations and CNOT gates for IonQ, then lets
// Cirq's own transformers merge what the rewrite leaves behind.
// Every rewrite equals the gate it replaces up to a global phase.
#include "kv/kv.h"

namespace {

struct Host {
  py::object cirq;
  double pi = 0;
};
Host* host = nullptr;  // lives as long as the process

constexpr double kEfficiency = 0.8;

std::string gate_name(py::handle gate) {
  std::string text = kv::str(gate);
  size_t open = text.find('(');
  return open == std::string::npos ? text : text.substr(0, open);
}

py::list ops(std::initializer_list<py::object> items) {
  py::list out;
  for (auto& op : items) out.append(op);
  return out;
}

py::object on(py::handle gate, py::handle qubits) {
  return kv::steal(PyObject_Call(py::object(gate.attr("on")).ptr(), py::tuple(py::reinterpret_borrow<py::object>(qubits)).ptr(), nullptr));
}

py::object rotation(const char* axis, double angle, py::handle qubits) {
  return on(host->cirq.attr(axis)(angle), qubits);
}

py::object same_gate(kv::Call& c) { return ops({on(c["gate"], c["qubits"])}); }

py::object decompose_pauli(kv::Call& c) {
  std::string name = gate_name(c["gate"]);
  if (name == "X") return ops({rotation("rx", host->pi, c["qubits"])});
  if (name == "Y") return ops({rotation("ry", host->pi, c["qubits"])});
  if (name == "Z") return ops({rotation("rz", host->pi, c["qubits"])});
  return same_gate(c);
}

// RY(pi/2) RZ(pi) is H up to a phase; the other order is not.
py::object decompose_h(kv::Call& c) {
  return ops({rotation("rz", host->pi, c["qubits"]), rotation("ry", host->pi / 2, c["qubits"])});
}

py::object decompose_cnot(kv::Call& c) { return ops({on(host->cirq.attr("CNOT"), c["qubits"])}); }

py::object decompose_cz(kv::Call& c) {
  py::tuple qubits(c["qubits"]);
  if (qubits.size() != 2) {
    kv::value_error(qubits.size() < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(qubits.size()) + ")"
                                      : "too many values to unpack (expected 2)");
  }
  py::object control = qubits[0], target = qubits[1];
  py::object H = host->cirq.attr("H"), CNOT = host->cirq.attr("CNOT");
  return ops({H(target), CNOT(control, target), H(target)});
}

py::object decompose_gate(kv::Call& c) {
  py::object self = c.self(), gate = c["gate"], qubits = c["qubits"];
  std::string name = gate_name(gate);
  py::object result;
  if (name == "Rx") result = self.attr("_decompose_rx")(gate, qubits);
  else if (name == "Ry") result = self.attr("_decompose_ry")(gate, qubits);
  else if (name == "Rz") result = self.attr("_decompose_rz")(gate, qubits);
  else if (name == "X" || name == "Y" || name == "Z") result = self.attr("_decompose_pauli")(gate, qubits);
  else if (name == "H") result = self.attr("_decompose_h")(qubits);
  else if (name == "CNOT" || name == "CX") result = self.attr("_decompose_cnot")(qubits);
  else if (name == "CZ") result = self.attr("_decompose_cz")(qubits);
  else return ops({on(gate, qubits)});
  return kv::check_return(result, kv::Kind::List);
}

long long operation_count(py::handle circuit) {
  return static_cast<long long>(py::len(kv::steal(PySequence_List(py::object(circuit.attr("all_operations")()).ptr()))));
}

py::object compile(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  long long before = operation_count(circuit);
  py::object out = host->cirq.attr("Circuit")();
  py::object decompose = self.attr("_decompose_gate");
  for (auto moment : py::iter(circuit))
    for (auto op : py::iter(moment)) out.attr("append")(decompose(op.attr("gate"), op.attr("qubits")));
  if (kv::as_i64(self.attr("optimization_level")) >= 2) out = self.attr("_optimize_circuit")(out);
  long long after = operation_count(out);
  auto bump = [&](const char* name, long long by) {
    self.attr(name) = kv::steal(PyNumber_Add(py::object(self.attr(name)).ptr(), py::int_(by).ptr()));
  };
  bump("circuits_compiled", 1);
  bump("total_gates_before", before);
  bump("total_gates_after", after);
  return out;
}

// A failing pass keeps what the passes before it made. Runs of single-qubit
// gates become Cirq's phased-XZ gates (merge_single_qubit_gates_to_phxz).
py::object optimize_circuit(kv::Call& c) {
  py::object circuit = c["circuit"];
  py::object cirq = host->cirq;
  try {
    circuit = cirq.attr("merge_single_qubit_gates_to_phxz")(circuit);
    circuit = cirq.attr("drop_empty_moments")(circuit);
    circuit = cirq.attr("drop_negligible_operations")(circuit, py::arg("atol") = 1e-8);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return circuit;
}

double counter(py::handle self, const char* name) { return kv::as_f64(self.attr(name)); }

py::object estimate_speedup(kv::Call& c) {
  py::object self = c.self();
  double before = counter(self, "total_gates_before");
  if (before == 0) return py::float_(1.0);
  double reduction = 1 - counter(self, "total_gates_after") / before;
  return py::float_(1 / (1 - reduction * kEfficiency));
}

py::object stats(kv::Call& c) {
  py::object self = c.self();
  py::dict out;
  py::object compiled = self.attr("circuits_compiled");
  if (kv::as_f64(compiled) == 0) {
    out["circuits_compiled"] = 0;
    out["avg_gates_before"] = 0;
    out["avg_gates_after"] = 0;
    out["gate_reduction"] = 0;
    out["estimated_speedup"] = 1.0;
    return out;
  }
  double n = kv::as_f64(compiled);
  double avg_before = counter(self, "total_gates_before") / n, avg_after = counter(self, "total_gates_after") / n;
  out["circuits_compiled"] = compiled;
  out["total_gates_before"] = self.attr("total_gates_before");
  out["total_gates_after"] = self.attr("total_gates_after");
  out["avg_gates_before"] = avg_before;
  out["avg_gates_after"] = avg_after;
  out["gate_reduction"] = avg_before > 0 ? py::object(py::float_(1 - avg_after / avg_before)) : py::object(py::int_(0));
  out["estimated_speedup"] = self.attr("estimate_speedup")();
  out["optimization_level"] = self.attr("optimization_level");
  return out;
}

py::object init(kv::Call& c) {
  py::object self = c.self();
  self.attr("optimization_level") = c["optimization_level"];
  self.attr("circuits_compiled") = py::int_(0);
  self.attr("total_gates_before") = py::int_(0);
  self.attr("total_gates_after") = py::int_(0);
  return py::none();
}

void define_IonQNativeCompiler(kv::Module& mod) {
  mod.class_("IonQNativeCompiler")
      .doc("Rewrites Cirq circuits into rotations and CNOT gates for IonQ hardware.")
      .def("__init__(self, optimization_level: int = 2)", init)
      .def("compile(self, circuit)", compile, "A new circuit of rotations and CNOT gates; the input is left as is.")
      .def("_decompose_gate(self, gate, qubits)", decompose_gate)
      .def("_decompose_rx(self, gate, qubits)", same_gate)
      .def("_decompose_ry(self, gate, qubits)", same_gate)
      .def("_decompose_rz(self, gate, qubits)", same_gate)
      .def("_decompose_pauli(self, gate, qubits)", decompose_pauli)
      .def("_decompose_h(self, qubits)", decompose_h)
      .def("_decompose_cnot(self, qubits)", decompose_cnot)
      .def("_decompose_cz(self, qubits)", decompose_cz)
      .def("_optimize_circuit(self, circuit)", optimize_circuit)
      .def("estimate_speedup(self)", estimate_speedup,
           "Speed-up implied by the gate counts so far, at an efficiency of 0.8.")
      .def("stats(self)", stats, "Running totals and averages over the compiled circuits.")
      .build();
}

}  // namespace

KV_MODULE(m) {
  kv::Module mod(m);
  host = new Host;
  host->pi = kv::as_f64(kv::import("numpy").attr("pi"));
  host->cirq = kv::import("cirq");
  define_IonQNativeCompiler(mod);
}
