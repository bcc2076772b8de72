// A gate's qubits as the analysis modules read them: its `targets` followed by its `controls`
// (when present and non-empty), read through the members only, so any gate-like record works.
#pragma once
#include <vector>

#include "korvid/common/gate_indices.h"
#include "kv/kv.h"

namespace korvid::analysis {

inline kv::Name s_gates{"gates"}, s_targets{"targets"}, s_controls{"controls"}, s_depth{"depth"},
    s_n_qubits{"n_qubits"};

struct GateQubits {
  std::vector<long long> targets, controls;  // controls empty when absent or empty
  std::vector<long long> all() const {
    std::vector<long long> q = targets;
    q.insert(q.end(), controls.begin(), controls.end());
    return q;
  }
};

inline GateQubits qubits_of(py::handle gate) {
  GateQubits g;
  g.targets = core::gate_indices(py::getattr(gate, s_targets));
  py::object controls = py::getattr(gate, s_controls);
  if (!controls.is_none() && kv::is_true(controls)) g.controls = core::gate_indices(controls);
  return g;
}

// The circuit's gates, snapshot once.
inline py::tuple gates_of(py::handle circuit) { return py::tuple(py::getattr(circuit, s_gates)); }

}  // namespace korvid::analysis
