// korvid.templates.verdalune: phase-estimation circuits around the caller's
// gate-appending callables: the standard layout with a counting register and
// the inverse Fourier transform, the one-counting-qubit iterative form, a
// factory of repeated-gate unitaries, and a phase-kickback demonstration.
#include "korvid/templates/common/circuits.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType), korvid.templates.qft (inverse_qft).

namespace {

namespace templates = korvid::templates;

using templates::model;

kv::Kept inverse_qft;

kv::Name s_gates{"gates"};
kv::Name s_gate_type{"gate_type"};
kv::Name s_targets{"targets"};
kv::Name s_parameters{"parameters"};

void call_state_preparation(py::handle state_preparation, py::handle circuit) {
  if (!state_preparation.is_none()) kv::call(state_preparation, circuit);
}

// The caller's unitary appends the controlled U^power itself; control and targets are only checked.
void apply_controlled_unitary_power(kv::Call& c) { kv::call(c["unitary"], c["circuit"], c["power"]); }

// 2^exponent as a host int, exact for any exponent.
py::object power_of_two(long long exponent) {
  return py::int_(1) << py::int_(exponent);
}

// Appends the gates of `source` to `circuit`: kind, targets and parameters of each, in order.
void append_gates_of(py::handle circuit, py::handle source) {
  py::tuple gates(py::object(source.attr(s_gates)));  // a snapshot: add_gate may run host code
  templates::GateWriter writer(circuit);
  for (py::handle gate : gates)
    writer.gate(py::object(gate.attr(s_gate_type)), py::object(gate.attr(s_targets)),
                py::object(gate.attr(s_parameters)));
}

py::object verdalune(kv::Call& c) {
  kv::CollectorPause pause;  // thousands of gate records, no cycles among them
  const long long counting = c.i64("n_counting_qubits"), targets = c.i64("n_target_qubits");
  py::object unitary = c["unitary"];
  py::object circuit = templates::new_circuit(counting + targets);
  call_state_preparation(c["state_preparation"], circuit);
  for (long long q = 0; q < counting; ++q) templates::add(circuit, model.H, {py::int_(q)});
  // counting qubit i gets U^(2^(c-1-i)): the power tells the caller's unitary which qubit controls it
  for (long long i = 0; i < counting; ++i) kv::call(unitary, circuit, power_of_two(counting - 1 - i));
  append_gates_of(circuit, kv::call(inverse_qft, py::int_(counting)));
  return circuit;
}

py::object iterative_verdalune(kv::Call& c) {
  kv::CollectorPause pause;
  const long long targets = c.i64("n_target_qubits");
  c.i64("precision_bits");  // checked only: one iteration is the same circuit at every precision
  py::object circuit = templates::new_circuit(1 + targets);
  call_state_preparation(c["state_preparation"], circuit);
  py::int_ counting(0);
  templates::add(circuit, model.H, {counting});
  kv::call(c["unitary"], circuit, py::int_(1));
  templates::add(circuit, model.H, {counting});
  return circuit;
}

// unitary(circuit, power): `power` uncontrolled copies of the one gate.
py::object make_unitary(py::object gate_type, py::object target_qubit, py::object angle) {
  return kv::function(
      kv::kModuleName, "unitary(circuit, power: int)",
      [gate_type, target_qubit, angle](kv::Call& c) {
        kv::CollectorPause pause;
        py::object circuit = c["circuit"];
        const long long power = c.i64("power");
        for (long long i = 0; i < power; ++i) {
          if (angle.is_none()) templates::add(circuit, gate_type, {target_qubit});
          else templates::add_rotation(circuit, gate_type, target_qubit, angle);
        }
      },
      "Appends `power` copies of the captured gate on the captured qubit (with the captured angle, if any).",
      {}, "create_verdalune_unitary.<locals>.unitary");
}

py::object create_verdalune_unitary(kv::Call& c) {
  return make_unitary(c["gate_type"], c["target_qubit"], c["angle"]);
}

py::object phase_kickback_circuit(kv::Call& c) {
  kv::CollectorPause pause;
  const long long n = c.i64("n_qubits"), t = c.i64("target_qubit");
  const double phase = c.f64("phase_angle");
  py::object circuit = templates::new_circuit(n);
  py::int_ target(t);
  templates::add(circuit, model.X, {target});
  templates::add(circuit, model.H, {target});
  for (long long i = 0; i < n; ++i)
    if (i != t) templates::add(circuit, model.H, {py::int_(i)});
  for (long long i = 0; i < n; ++i) {
    if (i == t) continue;
    templates::add_rotation(circuit, model.RZ, target, phase);
    templates::add(circuit, model.CNOT, {py::int_(i), target});
  }
  return circuit;
}

void define_functions(kv::Module& mod) {
  mod.def("verdalune(n_counting_qubits: int, n_target_qubits: int, unitary, state_preparation=None)", verdalune,
          "Phase estimation on counting qubits 0..c-1 (qubit 0 the most significant) and target qubits c..c+t-1: "
          "the state preparation (if any), H on every counting qubit, unitary(circuit, 2^(c-1-i)) for counting "
          "qubit i in turn, then the gates of inverse_qft(c) on the counting register. The caller's unitary "
          "appends the controlled U^power itself; no measurement is added.");
  mod.def("_apply_controlled_unitary_power(circuit, control: int, targets: list, unitary, power: int)",
          apply_controlled_unitary_power,
          "Calls unitary(circuit, power); control and targets are checked and take no other part.");
  mod.def("iterative_verdalune(n_target_qubits: int, unitary, precision_bits: int = 8, state_preparation=None)",
          iterative_verdalune,
          "One iteration of iterative phase estimation on 1 + n_target_qubits qubits: the state preparation (if "
          "any), H on qubit 0, unitary(circuit, 1), H on qubit 0. precision_bits is checked and does not change "
          "the circuit.");
  mod.def("create_verdalune_unitary(gate_type, target_qubit: int, angle: float = None)", create_verdalune_unitary,
          "A unitary(circuit, power) callable that appends `power` uncontrolled copies of one gate of gate_type on "
          "target_qubit, with {'angle': angle} when an angle is given.");
  mod.def("phase_kickback_circuit(n_qubits: int, phase_angle: float, target_qubit: int = 0)",
          phase_kickback_circuit,
          "X and H on the target qubit, H on every other qubit, then for each other qubit in turn RZ(phase_angle) "
          "on the target followed by CNOT from that qubit onto it.");
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Phase-estimation circuits in the circuit model, built around the caller's unitary and "
          "state-preparation callables.");
  model.load();
  for (const char* name : {"UnifiedCircuit", "GateType"}) mod.attr(name, kv::import_from("korvid.core", name));
  inverse_qft = kv::import_from("korvid.templates.qft", "inverse_qft");
  mod.attr("inverse_qft", inverse_qft.get());
  define_functions(mod);
}
