// What the circuit passes share: the gates of a circuit read once into native form (kind,
// targets, controls), the qubit set of a gate, and the writing of gates into a new circuit with
// their controls kept.
#pragma once
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/gates.h"
#include "korvid/common/circuit_calls.h"
#include "korvid/common/gate_indices.h"
#include "kv/kv.h"

namespace korvid::optimization {

// A gate's kind is the engine's (engine/gates.h holds the one table of kinds, names and arities);
// a gate_type that names none of them has no kind.
using Kind = engine::GateKind;
using MaybeKind = std::optional<Kind>;
inline constexpr unsigned kKinds = engine::kNamedKindCount;

inline kv::Kept gate_type_members[kKinds];

// GateType's member of a kind.
inline py::handle member(Kind k) { return gate_type_members[static_cast<unsigned>(k)]; }
inline kv::Kept unified_circuit, gate_record, gate_type_enum;

inline kv::Name s_gates{"gates"}, s_n_qubits{"n_qubits"}, s_gate_type{"gate_type"}, s_targets{"targets"},
    s_controls{"controls"}, s_parameters{"parameters"}, s_angle{"angle"};
inline kv::Keywords kw_n_qubits{"n_qubits"};
inline kv::Keywords kw_gate_type_targets{"gate_type", "targets"};
inline kv::Keywords kw_gate_type_targets_parameters{"gate_type", "targets", "parameters"};

// The circuit model's names, from korvid.core, at module load.
inline void import_circuit_model() {
  unified_circuit = kv::import_from("korvid.core", "UnifiedCircuit");
  gate_record = kv::import_from("korvid.core", "Gate");
  gate_type_enum = kv::import_from("korvid.core", "GateType");
  for (unsigned k = 0; k < kKinds; ++k)
    gate_type_members[k] = gate_type_enum.attr(kv::text(engine::InfoOf(static_cast<Kind>(k)).name));
}

// The kind of a gate_type value: a member by identity, else by the host's equality (a text equal
// to a member's value); no kind for anything else.
inline MaybeKind kind_of(py::handle value) {
  for (unsigned k = 0; k < kKinds; ++k)
    if (value.ptr() == gate_type_members[k].ptr()) return static_cast<Kind>(k);
  for (unsigned k = 0; k < kKinds; ++k)
    if (kv::equal(value, gate_type_members[k])) return static_cast<Kind>(k);
  return std::nullopt;
}

struct GateRead {
  py::object gate, kind_obj, targets_obj, controls_obj, parameters_obj;
  MaybeKind kind;
  std::vector<long long> targets;
  std::vector<long long> controls;  // empty when absent or empty
  std::vector<long long> qubit_set;  // targets and controls, each once, ascending

  bool has_controls() const { return !controls.empty(); }
  bool is_rotation() const { return kind == Kind::kRX || kind == Kind::kRY || kind == Kind::kRZ; }
  const std::vector<long long>& qubits() const { return qubit_set; }
  bool touches(long long qubit) const {
    return std::find(targets.begin(), targets.end(), qubit) != targets.end() ||
           std::find(controls.begin(), controls.end(), qubit) != controls.end();
  }
  // parameters["angle"], or the integer 0 when the mapping has no such key (host arithmetic sums it)
  py::object angle() const {
    static const kv::Kept zero{py::int_(0)};
    if (parameters_obj.is_none()) kv::attribute_error("'NoneType' object has no attribute 'get'");
    py::object a = kv::get_or(parameters_obj, s_angle);
    return a ? a : zero.get();
  }
};

inline GateRead read_gate(py::handle gate) {
  GateRead g;
  g.gate = py::reinterpret_borrow<py::object>(gate);
  g.kind_obj = py::getattr(gate, s_gate_type);
  g.kind = kind_of(g.kind_obj);
  g.targets_obj = py::getattr(gate, s_targets);
  g.controls_obj = py::getattr(gate, s_controls);
  g.parameters_obj = py::getattr(gate, s_parameters);
  if (!g.targets_obj.is_none()) g.targets = core::gate_indices(g.targets_obj);
  if (!g.controls_obj.is_none() && kv::is_true(g.controls_obj)) g.controls = core::gate_indices(g.controls_obj);
  g.qubit_set = g.targets;
  g.qubit_set.insert(g.qubit_set.end(), g.controls.begin(), g.controls.end());
  std::sort(g.qubit_set.begin(), g.qubit_set.end());
  g.qubit_set.erase(std::unique(g.qubit_set.begin(), g.qubit_set.end()), g.qubit_set.end());
  return g;
}

// The circuit's gates, read once (the list is snapshot first).
inline std::vector<GateRead> read_gates(py::handle circuit) {
  py::tuple gates = py::tuple(py::getattr(circuit, s_gates));
  std::vector<GateRead> out;
  out.reserve(gates.size());
  for (py::handle gate : gates) out.push_back(read_gate(gate));
  return out;
}

// Two gates carry the same controls (as sets; absent and empty are the same).
inline bool same_controls(const GateRead& a, const GateRead& b) {
  if (a.controls.empty() || b.controls.empty()) return a.controls.empty() && b.controls.empty();
  std::vector<long long> x = a.controls, y = b.controls;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  x.erase(std::unique(x.begin(), x.end()), x.end());
  y.erase(std::unique(y.begin(), y.end()), y.end());
  return x == y;
}

inline bool disjoint(const std::vector<long long>& a, const std::vector<long long>& b) {
  for (long long q : a)
    for (long long r : b)
      if (q == r) return false;
  return true;
}

// UnifiedCircuit(n_qubits=circuit.n_qubits)
inline py::object new_circuit_like(py::handle circuit) {
  return kv::call(unified_circuit, kw_n_qubits, py::getattr(circuit, s_n_qubits));
}

// add_gate(kind, targets=..., parameters=...), with controls=... when the source has any: a
// rewrite never drops the caller's controls.
inline void write_gate(py::handle circuit, py::handle kind, py::handle targets, py::handle parameters,
                       py::handle controls) {
  core::circuit_calls::GateWriter(circuit).gate(kind, targets, parameters, controls);
}

inline void write_gate(py::handle circuit, const GateRead& g) {
  write_gate(circuit, g.kind_obj, g.targets_obj, g.parameters_obj, g.controls_obj);
}

// The text form of a GateType member ("GateType.X").
inline std::string kind_text(py::handle kind) { return kv::str(kind); }

}  // namespace korvid::optimization
