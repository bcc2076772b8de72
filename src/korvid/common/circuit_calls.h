// Building circuit-model circuits from another module: UnifiedCircuit and GateType taken from
// korvid.core once at load, and gates appended through the circuit's own add_gate (so a derived
// circuit's add_gate runs) with the keywords `targets`, `parameters` and `controls`. The circuit
// model offers other modules no native path, so every gate goes through the host. Header-only;
// only host objects cross it.
#pragma once
#include <algorithm>
#include <initializer_list>
#include <numbers>
#include <utility>
#include <vector>

#include "engine/gates.h"
#include "kv/kv.h"

namespace korvid::core::circuit_calls {


// The circuit model's classes and gate kinds, taken from korvid.core at load: one member per kind
// of the engine's table, by its name there, and a named alias for each.
struct Model {
  kv::Kept unified_circuit, gate_type;
  kv::Kept kinds[engine::kNamedKindCount];

  kv::Kept& kind(engine::GateKind k) { return kinds[static_cast<unsigned>(k)]; }

  kv::Kept &H = kind(engine::GateKind::kH), &X = kind(engine::GateKind::kX), &Y = kind(engine::GateKind::kY),
           &Z = kind(engine::GateKind::kZ), &S = kind(engine::GateKind::kS), &T = kind(engine::GateKind::kT),
           &RX = kind(engine::GateKind::kRX), &RY = kind(engine::GateKind::kRY), &RZ = kind(engine::GateKind::kRZ),
           &CNOT = kind(engine::GateKind::kCNOT), &CZ = kind(engine::GateKind::kCZ),
           &SWAP = kind(engine::GateKind::kSWAP), &GPI = kind(engine::GateKind::kGPI),
           &GPI2 = kind(engine::GateKind::kGPI2), &MS = kind(engine::GateKind::kMS),
           &CCX = kind(engine::GateKind::kCCX), &CSWAP = kind(engine::GateKind::kCSWAP);

  Model() = default;
  Model(const Model&) = delete;  // the aliases refer to this object's own members
  Model& operator=(const Model&) = delete;

  void load() {
    unified_circuit = kv::import_from("korvid.core", "UnifiedCircuit");
    gate_type = kv::import_from("korvid.core", "GateType");
    for (unsigned k = 0; k < engine::kNamedKindCount; ++k)
      kinds[k] = gate_type.attr(kv::text(engine::InfoOf(static_cast<engine::GateKind>(k)).name));
  }
};
inline Model model;

inline kv::Name s_add_gate{"add_gate"};
inline kv::Name s_angle{"angle"};
inline kv::Keywords kw_n_qubits{"n_qubits"};
inline kv::Keywords kw_targets{"targets"};
inline kv::Keywords kw_targets_parameters{"targets", "parameters"};
inline kv::Keywords kw_targets_parameters_controls{"targets", "parameters", "controls"};

// UnifiedCircuit(n_qubits=n)
inline py::object new_circuit(py::handle n_qubits) { return kv::call(model.unified_circuit, kw_n_qubits, n_qubits); }
inline py::object new_circuit(long long n_qubits) { return new_circuit(py::int_(n_qubits)); }

// A new list of the qubits: every gate keeps the list it is given.
inline py::object qubit_list(std::initializer_list<py::handle> qubits) {
  py::list list(qubits.size());
  size_t i = 0;
  for (py::handle q : qubits) list[i++] = q;
  return list;
}

// Appends gates to one circuit through its add_gate, looked up once (a derived circuit's add_gate
// runs): add_gate(kind, targets=[...]), with parameters= a whole dictionary or, for rotations,
// {"angle": angle}, the angle passed on as given, and controls= when a gate has any. Modules that
// append many gates to one circuit keep a writer for it.
class GateWriter {
 public:
  explicit GateWriter(py::handle circuit) : add_(py::getattr(circuit, s_add_gate)) {}

  // kind on the given targets
  void gate(py::handle kind, py::handle targets) const { kv::call(add_, kw_targets, kind, targets); }
  void gate(py::handle kind, std::initializer_list<py::handle> qubits) const { gate(kind, qubit_list(qubits)); }
  void gate(py::handle kind, long long q) const { gate(kind, {py::int_(q)}); }

  // kind on the given targets with parameters=parameters, the dictionary (or None) passed on as given
  void gate(py::handle kind, py::handle targets, py::handle parameters) const {
    kv::call(add_, kw_targets_parameters, kind, targets, parameters);
  }
  void gate(py::handle kind, std::initializer_list<py::handle> qubits, py::handle parameters) const {
    gate(kind, qubit_list(qubits), parameters);
  }

  // the same with controls=controls when there are any: None and an empty collection leave the
  // keyword out, so a gate without controls is written as one
  void gate(py::handle kind, py::handle targets, py::handle parameters, py::handle controls) const {
    if (controls.is_none() || !kv::is_true(controls)) return gate(kind, targets, parameters);
    kv::call(add_, kw_targets_parameters_controls, kind, targets, parameters, controls);
  }

  // kind on [q] with parameters {"angle": angle}
  void rotation(py::handle kind, py::handle q, py::handle angle) const {
    py::dict parameters;
    parameters[s_angle] = angle;
    gate(kind, {q}, parameters);
  }
  void rotation(py::handle kind, py::handle q, double angle) const { rotation(kind, q, py::float_(angle)); }
  void rotation(py::handle kind, long long q, double angle) const { rotation(kind, py::int_(q), py::float_(angle)); }

  // a two-qubit kind on [first, second]
  void pair(py::handle kind, py::handle first, py::handle second) const { gate(kind, {first, second}); }
  void pair(py::handle kind, long long first, long long second) const { pair(kind, py::int_(first), py::int_(second)); }

 private:
  py::object add_;
};

// One gate appended to a circuit: circuit.add_gate(kind, targets=targets)
inline void add(py::handle circuit, py::handle kind, py::handle targets) { GateWriter(circuit).gate(kind, targets); }
inline void add(py::handle circuit, py::handle kind, std::initializer_list<py::handle> qubits) {
  GateWriter(circuit).gate(kind, qubits);
}

// circuit.add_gate(kind, targets=[q], parameters={"angle": angle})
inline void add_rotation(py::handle circuit, py::handle kind, py::handle q, py::handle angle) {
  GateWriter(circuit).rotation(kind, q, angle);
}
inline void add_rotation(py::handle circuit, py::handle kind, py::handle q, double angle) {
  GateWriter(circuit).rotation(kind, q, angle);
}

// The qubit count a circuit reports, as a native count for loops over its qubits.
inline long long qubit_count(py::handle circuit) {
  py::object n = kv::index(py::object(circuit.attr("n_qubits")));
  return kv::as_i64(n);
}

// [0, 1, ..., n - 1] as host ints.
inline std::vector<py::object> all_qubits(long long n) {
  std::vector<py::object> out;
  out.reserve(static_cast<size_t>(std::max(n, 0LL)));
  for (long long q = 0; q < n; ++q) out.push_back(py::int_(q));
  return out;
}

}  // namespace korvid::core::circuit_calls
