// korvid.templates.glimmerock: amplitude amplification circuits around the
// caller's state preparation and oracle: the standard form, the fixed-point
// form with shrinking rotations, the oblivious form with ancillas, and the
// inverse of a recorded preparation they are built from.
#include <numbers>

#include "korvid/templates/common/circuits.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

namespace templates = korvid::templates;

using templates::model;

kv::Name s_gates{"gates"};
kv::Name s_gate_type{"gate_type"};
kv::Name s_targets{"targets"};
kv::Name s_parameters{"parameters"};
kv::Name s_copy{"copy"};

constexpr const char* kNoExactInverse =
    "No exact inverse of a {} gate in the circuit model: a preparation with it cannot be inverted";

bool is_kind(py::handle kind, std::initializer_list<py::handle> members) {
  for (py::handle m : members)
    if (kv::equal(kind, m)) return true;
  return false;
}

// A rotation's parameters with the angle negated; the recorded dictionary stays as it was.
py::object negated_angle(py::handle parameters) {
  py::object out = kv::call_method(parameters, s_copy);
  py::object angle = parameters[templates::s_angle];
  out[templates::s_angle] = -angle;
  return out;
}

void add_recorded(py::handle circuit, py::handle kind, py::handle targets, py::handle parameters) {
  templates::GateWriter(circuit).gate(kind, targets, parameters);
}

// `times` copies of a recorded gate, each with its own targets list.
void add_repeated(py::handle circuit, py::handle kind, py::handle targets, py::handle parameters, int times) {
  for (int i = 0; i < times; ++i)
    add_recorded(circuit, kind, kv::list_of(targets), parameters);
}

// The gates one call of the preparation records, undone from the last: rotations by their
// negated angle, S and T by their powers S^3 and T^7, every other kind of the model being its
// own inverse. GPI2 and MS have none here and are refused before anything is appended.
void inverse_state_preparation(py::handle circuit, py::handle state_preparation) {
  py::object scratch = templates::new_circuit(py::object(circuit.attr("n_qubits")));
  kv::call(state_preparation, scratch);
  py::tuple gates(py::object(scratch.attr(s_gates)));
  for (py::handle gate : gates) {
    py::object kind = gate.attr(s_gate_type);
    if (is_kind(kind, {model.GPI2, model.MS})) kv::not_implemented(kv::sformat(kNoExactInverse, kind.attr("value")));
  }
  for (Py_ssize_t i = py::len(gates) - 1; i >= 0; --i) {
    py::object gate = gates[i];
    py::object kind = gate.attr(s_gate_type);
    py::object targets = gate.attr(s_targets);
    if (is_kind(kind, {model.H, model.X, model.Y, model.Z})) {
      templates::add(circuit, kind, targets);
    } else if (is_kind(kind, {model.RX, model.RY, model.RZ})) {
      add_recorded(circuit, kind, targets, negated_angle(gate.attr(s_parameters)));
    } else if (kv::equal(kind, model.CNOT)) {
      templates::add(circuit, kind, targets);
    } else if (kv::equal(kind, model.S)) {
      add_repeated(circuit, kind, targets, gate.attr(s_parameters), 3);
    } else if (kv::equal(kind, model.T)) {
      add_repeated(circuit, kind, targets, gate.attr(s_parameters), 7);
    } else {
      add_recorded(circuit, kind, targets, gate.attr(s_parameters));
    }
  }
}

// The reflection about the prepared state: inverse preparation, X on every qubit, the
// multi-controlled Z, X on every qubit, the preparation.
void inversion_about_state(py::handle circuit, py::handle state_preparation) {
  const long long n = templates::qubit_count(circuit);
  const std::vector<py::object> qubits = templates::all_qubits(n);
  inverse_state_preparation(circuit, state_preparation);
  for (const py::object& q : qubits) templates::add(circuit, model.X, {q});
  templates::multi_controlled_z_all(circuit, n);
  for (const py::object& q : qubits) templates::add(circuit, model.X, {q});
  kv::call(state_preparation, circuit);
}

// As the inversion, with one RZ(angle) on qubit 0 in place of the multi-controlled Z.
void rotation_about_state(py::handle circuit, py::handle state_preparation, double angle) {
  const long long n = templates::qubit_count(circuit);
  const std::vector<py::object> qubits = templates::all_qubits(n);
  inverse_state_preparation(circuit, state_preparation);
  for (const py::object& q : qubits) templates::add(circuit, model.X, {q});
  templates::add_rotation(circuit, model.RZ, py::int_(0), angle);
  for (const py::object& q : qubits) templates::add(circuit, model.X, {q});
  kv::call(state_preparation, circuit);
}

constexpr const char* kIterations = "amplitude amplification iterations";
constexpr const char* kFixedPointIterations = "fixed-point amplitude amplification iterations";

// The inversion's own gates: X layers around the multi-controlled Z (the preparations come on top).
py::object inversion_gates(long long n) { return py::int_(2 * n) + templates::multi_controlled_z_gates(py::int_(n)); }

py::object glimmerock(kv::Call& c) {
  kv::CollectorPause pause;  // thousands of gate records, no cycles among them
  const long long n = c.i64("n_qubits");
  py::object count = templates::iteration_count(c["n_iterations"], n);
  templates::require_gate_memory(py::int_(0), inversion_gates(n), count, kIterations, n);
  py::object preparation = c["state_preparation"], oracle = c["oracle"];
  py::object circuit = templates::new_circuit(n);
  const long long iterations = kv::as_i64(count);
  kv::call(preparation, circuit);
  for (long long i = 0; i < iterations; ++i) {
    kv::call(oracle, circuit);
    inversion_about_state(circuit, preparation);
  }
  return circuit;
}

py::object fixed_point_amplification(kv::Call& c) {
  kv::CollectorPause pause;
  const long long n = c.i64("n_qubits");
  const long long iterations = templates::default_iterations(n);
  // X layers around one RZ
  templates::require_gate_memory(py::int_(0), py::int_(2 * n + 1), py::int_(iterations), kFixedPointIterations, n);
  py::object preparation = c["state_preparation"], oracle = c["oracle"];
  py::object circuit = templates::new_circuit(n);
  kv::call(preparation, circuit);
  for (long long k = 0; k < iterations; ++k) {
    kv::call(oracle, circuit);
    rotation_about_state(circuit, preparation, std::numbers::pi / (2.0 * static_cast<double>(k + 1)));
  }
  return circuit;
}

py::object oblivious_glimmerock(kv::Call& c) {
  kv::CollectorPause pause;
  const long long n = c.i64("n_qubits"), total = n + c.i64("n_ancilla");
  templates::require_gate_memory(py::int_(total - n) + inversion_gates(total), "one oblivious amplification", total);
  py::object preparation = c["state_preparation"];
  py::object circuit = templates::new_circuit(total);
  for (long long q = n; q < total; ++q) templates::add(circuit, model.H, {py::int_(q)});
  kv::call(preparation, circuit);
  kv::call(c["oracle"], circuit);
  inversion_about_state(circuit, preparation);
  return circuit;
}

void define_functions(kv::Module& mod) {
  mod.def("glimmerock(n_qubits: int, state_preparation, oracle, n_iterations: int = None)", glimmerock,
          "Amplitude amplification: the state preparation, then n_iterations times the oracle and the inversion "
          "about the prepared state. Without n_iterations, max(1, int(pi/4 * sqrt(2^n_qubits))) iterations; a negative count "
          "raises ValueError, and a circuit whose own gates could not be held in memory MemoryError, before anything "
          "is built.");
  mod.def("fixed_point_amplification(n_qubits: int, state_preparation, oracle, target_amplitude: float = 1.0)",
          fixed_point_amplification,
          "The state preparation, then for k = 0, 1, ... (the default Grover count of iterations) the oracle and "
          "the rotation about the prepared state by pi/(2(k+1)). target_amplitude is checked and does not change "
          "the circuit.");
  mod.def("oblivious_glimmerock(n_qubits: int, n_ancilla: int, state_preparation, oracle)", oblivious_glimmerock,
          "H on the n_ancilla qubits after the n_qubits ones, the state preparation, the oracle and one inversion "
          "about the prepared state over all qubits.");
  mod.def("_apply_inversion_about_state(circuit, state_preparation)",
          [](kv::Call& c) {
            kv::CollectorPause pause;
            inversion_about_state(c["circuit"], c["state_preparation"]);
          },
          "Appends the inverse preparation, X on every qubit, the multi-controlled Z over every qubit, X on every "
          "qubit and the preparation.");
  mod.def("_apply_inverse_state_preparation(circuit, state_preparation)",
          [](kv::Call& c) {
            kv::CollectorPause pause;
            inverse_state_preparation(c["circuit"], c["state_preparation"]);
          },
          "Appends the inverse of the gates one call of state_preparation records on a scratch circuit of the same "
          "width, last gate first: rotations with negated angles, S as S^3, T as T^7, the other kinds as they are "
          "(each its own inverse). A preparation with GPI2 or MS raises NotImplementedError, and nothing is "
          "appended.");
  mod.def("_apply_rotation_about_state(circuit, state_preparation, angle: float)",
          [](kv::Call& c) {
            kv::CollectorPause pause;
            rotation_about_state(c["circuit"], c["state_preparation"], c.f64("angle"));
          },
          "As the inversion about the prepared state, with RZ(angle) on qubit 0 in place of the multi-controlled "
          "Z.");
  templates::define_multi_controlled(mod);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Amplitude amplification circuits in the circuit model: standard, fixed-point and oblivious forms "
          "around the caller's state preparation and oracle.");
  model.load();
  for (const char* name : {"UnifiedCircuit", "GateType"}) mod.attr(name, kv::import_from("korvid.core", name));
  define_functions(mod);
}
