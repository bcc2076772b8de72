// Gates a backend cannot run, refused before anything runs or is sent: a
// conversion that left one out would hand back a result for another circuit,
// with nothing to tell it apart from a real one. The backends and the runtime's
// simulator client (through simulators.h) share it. Header-only; only host
// objects cross it.
#pragma once
#include <optional>
#include <string>

#include "engine/gates.h"
#include "engine/host/lowering.h"
#include "kv/kv.h"

namespace korvid::backends {

// A gate kind as a person reads it: an enumeration member by its name (PHASE,
// CCX), anything else as its text.
inline py::object gate_kind_name(py::handle gate_type) {
  py::object name = kv::maybe_attr(gate_type, "name");
  if (name && py::isinstance<py::str>(name)) return name;
  return py::str(gate_type);
}

constexpr const char* kCannotRun = "Gate {} ({}) cannot run on {}";

// Raises ValueError naming gate `index` of the circuit, its kind and the backend's class.
[[noreturn]] inline void refuse_gate(Py_ssize_t index, py::handle gate_type, py::handle backend) {
  kv::value_error(kv::sformat(kCannotRun, index, gate_kind_name(gate_type), kv::text(kv::type_name(backend))));
}

constexpr const char* kWrongWidth = "Gate {} ({}) cannot run on {}: {} acts on {} qubit(s), got {}";

// As refuse_gate, for a gate of a kind the backend runs, on `got` qubits where the kind takes `takes`.
[[noreturn]] inline void refuse_width(Py_ssize_t index, py::handle gate_type, unsigned takes, size_t got,
                                      py::handle backend) {
  py::object name = gate_kind_name(gate_type);
  kv::value_error(kv::sformat(kWrongWidth, index, name, kv::text(kv::type_name(backend)), name, takes, got));
}

// Whether a circuit-model gate kind (a GateType member or its text) is one of the model's.
inline bool model_kind_runs(py::handle gate_type) {
  py::object text = kv::maybe_attr(gate_type, "value");
  if (!text) text = py::reinterpret_borrow<py::object>(gate_type);
  if (!py::isinstance<py::str>(text)) return false;
  std::optional<engine::GateKind> kind = engine::KindFromName(kv::utf8(text));
  return kind && *kind != engine::GateKind::kMatrix;
}

// Whether a backend-interface gate kind is one the engine runs: every member,
// MEASURE included (it reads qubits and leaves the state alone).
inline bool interface_kind_runs(py::handle gate_type) {
  engine::InterfaceKind kind = engine::ReadInterfaceKind(gate_type);
  return kind.kind || kind.phase || kind.measure;
}

// Refuses the first gate of `circuit` whose kind `runs` does not take.
inline void refuse_kinds_not_run(py::handle circuit, py::handle backend, bool (*runs)(py::handle gate_type)) {
  Py_ssize_t index = 0;
  for (py::handle gate : kv::each(circuit.attr("gates"))) {
    py::object type = gate.attr("gate_type");
    if (!runs(type)) refuse_gate(index, type, backend);
    ++index;
  }
}

// For backends that run every kind of the circuit model, or of the backend interface.
inline void refuse_unknown_kinds(py::handle circuit, py::handle backend) {
  refuse_kinds_not_run(circuit, backend, model_kind_runs);
}
inline void refuse_unknown_interface_kinds(py::handle circuit, py::handle backend) {
  refuse_kinds_not_run(circuit, backend, interface_kind_runs);
}

}  // namespace korvid::backends
