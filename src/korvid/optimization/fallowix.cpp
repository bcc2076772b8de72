// korvid.optimization.fallowix: rewrites Cirq circuits into rotations and CNOT gates
// for IonQ, then lets Cirq's own transformers merge what the rewrite leaves behind.
// Every rewrite equals the gate it replaces up to a global phase.
#include <numbers>

#include "kv/kv.h"

// Load-time imports: no Korvid module (cirq).

namespace {

// The compile method walks a circuit moment by moment, has _decompose_gate choose a rewrite by the
// gate's printed name, and collects the results in a new Cirq circuit. At optimization level 2 or
// more that circuit then goes through _optimize_circuit. Gate counts from before and after are
// added to counters on the instance, which estimate_speedup and stats read. Steps are looked up on
// self, so a subclass can override them.
kv::Kept cirq;

constexpr double kEfficiency = 0.8;

// The text before the first parenthesis: "Rx(0.5π)" gives "Rx". A text without one is kept whole,
// so "X**0.5" is not taken for "X".
std::string gate_name(py::handle gate) {
  std::string text = kv::str(gate);
  size_t open = text.find('(');
  return open == std::string::npos ? text : text.substr(0, open);
}

// Builds a host list, the type that decompose_gate demands of its helpers.
py::list ops(std::initializer_list<py::object> items) {
  py::list out;
  for (auto& op : items) out.append(op);
  return out;
}

// gate.on(*qubits)
py::object on(py::handle gate, py::handle qubits) { return gate.attr("on")(*qubits); }

// The axis is the name of a Cirq function (rx, ry or rz), and the angle is in radians.
py::object rotation(const char* axis, double angle, py::handle qubits) { return on(cirq.attr(axis)(angle), qubits); }

// Serves the three rotation helpers, whose gates need no rewriting, and is the fallback of
// decompose_pauli.
py::object same_gate(kv::Call& c) { return ops({on(c["gate"], c["qubits"])}); }

// A rotation by pi equals the Pauli gate up to the phase -i; for example, Rx(pi) is -i times X.
py::object decompose_pauli(kv::Call& c) {
  std::string name = gate_name(c["gate"]);
  if (name == "X") return ops({rotation("rx", std::numbers::pi, c["qubits"])});
  if (name == "Y") return ops({rotation("ry", std::numbers::pi, c["qubits"])});
  if (name == "Z") return ops({rotation("rz", std::numbers::pi, c["qubits"])});
  return same_gate(c);
}

// RY(pi/2) RZ(pi) is H up to a phase; the other order is not.
py::object decompose_h(kv::Call& c) {
  // The list is in time order, so rz acts first and is the right-hand factor of the product, which
  // comes to -i times H.
  return ops({rotation("rz", std::numbers::pi, c["qubits"]), rotation("ry", std::numbers::pi / 2, c["qubits"])});
}

py::object decompose_cnot(kv::Call& c) { return ops({on(cirq.attr("CNOT"), c["qubits"])}); }

py::object decompose_cz(kv::Call& c) {
  std::vector<py::object> qubits = kv::unpack(c["qubits"], 2);
  py::object control = qubits[0], target = qubits[1];
  py::object H = cirq.attr("H"), CNOT = cirq.attr("CNOT");
  // H X H equals Z, so the two H gates on the target turn the CNOT into a CZ.
  return ops({H(target), CNOT(control, target), H(target)});
}

py::object decompose_gate(kv::Call& c) {
  py::object self = c.self(), gate = c["gate"], qubits = c["qubits"];
  // The match is on exact names, and a gate with another name is applied to its qubits unchanged.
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
  // An overridden helper could return something else, so the type is checked before the list
  // reaches the caller.
  return kv::check_return(result, kv::Kind::List);
}

// len(list(circuit.all_operations()))
py::int_ operation_count(py::handle circuit) { return py::int_(py::len(py::list(circuit.attr("all_operations")()))); }

py::object compile(kv::Call& c) {
  py::object self = c.self(), circuit = c["circuit"];
  // Counted on the input, before the rewrite can add operations: a CZ counts as 1 here and becomes
  // 3.
  py::int_ before = operation_count(circuit);
  py::object out = cirq.attr("Circuit")();
  py::object decompose = self.attr("_decompose_gate");
  for (py::handle moment : circuit)
    for (py::handle op : moment) kv::append(out, decompose(op.attr("gate"), op.attr("qubits")));
  // the level and the counters are the caller's to set: host arithmetic, whatever their size
  if (py::object(self.attr("optimization_level")) >= py::int_(2)) out = self.attr("_optimize_circuit")(out);
  // Counted after the optional passes, so whatever they merge or drop lowers this total.
  py::int_ after = operation_count(out);
  // Reads the attribute afresh and adds to it, so a value the caller has set is carried on. The
  // updates come last: if an earlier step raises, all three counters keep their values.
  auto bump = [&](const char* name, const py::int_& by) { self.attr(name) = py::object(self.attr(name)) + by; };
  bump("circuits_compiled", py::int_(1));
  bump("total_gates_before", before);
  bump("total_gates_after", after);
  return out;
}

// A failing pass keeps what the passes before it made. Runs of single-qubit
// gates become Cirq's phased-XZ gates (merge_single_qubit_gates_to_phxz).
py::object optimize_circuit(kv::Call& c) {
  py::object circuit = c["circuit"];
  try {
    // The variable is replaced only when a pass succeeds. If the second pass fails, the merged
    // circuit from the first is returned.
    circuit = cirq.attr("merge_single_qubit_gates_to_phxz")(circuit);
    circuit = cirq.attr("drop_empty_moments")(circuit);
    // Drops operations that are within 1e-8 of the identity.
    circuit = cirq.attr("drop_negligible_operations")(circuit, py::arg("atol") = 1e-8);
  } catch (py::error_already_set& e) {
    // An error that kv does not class as ordinary goes on to the caller.
    if (!kv::is_ordinary_error(e)) throw;
  }
  return circuit;
}

// The counters may be set by the caller: the arithmetic below is the host's, so
// totals of any size (or kind) give what Python gives.
py::object estimate_speedup(kv::Call& c) {
  py::object self = c.self();
  py::object before = self.attr("total_gates_before");
  // With no gates counted there is nothing to divide by, so the answer is a neutral 1.0.
  if (before.equal(py::int_(0))) return py::float_(1.0);
  py::int_ one(1);
  py::object after = self.attr("total_gates_after");
  py::object reduction = one - after / before;
  // From 100 gates down to 50 the reduction is 0.5 and the result 1 / (1 - 0.4), about 1.67.
  // Growth to 200 gives a reduction of -1 and a result of about 0.56. With no gates left the
  // result is 5.
  return one / (one - reduction * py::float_(kEfficiency));
}

py::object stats(kv::Call& c) {
  py::object self = c.self();
  py::dict out;
  py::object compiled = self.attr("circuits_compiled");
  // Returns before the divisions by the circuit count. This short form has no keys for the two
  // totals or the optimization level.
  if (compiled.equal(py::int_(0))) {
    out["circuits_compiled"] = 0;
    out["avg_gates_before"] = 0;
    out["avg_gates_after"] = 0;
    out["gate_reduction"] = 0;
    out["estimated_speedup"] = 1.0;
    return out;
  }
  py::object before = self.attr("total_gates_before"), after = self.attr("total_gates_after");
  py::object avg_before = before / compiled, avg_after = after / compiled;
  out["circuits_compiled"] = compiled;
  out["total_gates_before"] = before;
  out["total_gates_after"] = after;
  out["avg_gates_before"] = avg_before;
  out["avg_gates_after"] = avg_after;
  // The guard covers compiled circuits that held no operations. With 2 circuits, 30 gates before
  // and 24 after, the averages are 15 and 12 and the reduction is 0.2.
  out["gate_reduction"] = avg_before > py::int_(0) ? py::int_(1) - avg_after / avg_before : py::int_(0);
  out["estimated_speedup"] = self.attr("estimate_speedup")();
  out["optimization_level"] = self.attr("optimization_level");
  return out;
}

void init(kv::Call& c) {
  py::object self = c.self();
  self.attr("optimization_level") = c["optimization_level"];
  self.attr("circuits_compiled") = py::int_(0);
  self.attr("total_gates_before") = py::int_(0);
  self.attr("total_gates_after") = py::int_(0);
}

// The underscored names are looked up by string in decompose_gate and compile, so a rename here
// must be made there too.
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

KV_MODULE(mod) {
  mod.doc("IonQNativeCompiler: rewrites Cirq circuits into rotations and CNOT gates for IonQ hardware.");
  // Has to be in place before a method runs, since the helpers fetch their gates from this module
  // object.
  cirq = kv::import("cirq");
  define_IonQNativeCompiler(mod);
}
