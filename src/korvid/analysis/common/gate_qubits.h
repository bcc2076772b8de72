// A gate's qubits as the analysis modules read them: its `targets` followed by its `controls`
// (when present and non-empty), read through the members only, so any gate-like record works.
#pragma once
#include <vector>

#include "kv/kv.h"

namespace korvid::analysis {

inline kv::Name s_gates{"gates"}, s_targets{"targets"}, s_controls{"controls"}, s_depth{"depth"},
    s_n_qubits{"n_qubits"};

// The integers of a list-like member, read through the host's iteration (a snapshot first).
inline std::vector<long long> indices_of(py::handle seq) {
  std::vector<long long> out;
  py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(seq));
  out.reserve(items.size());
  for (py::handle item : items) {
    py::object index = kv::steal(PyNumber_Index(item.ptr()));
    long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    out.push_back(v);
  }
  return out;
}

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
  g.targets = indices_of(py::getattr(gate, s_targets));
  py::object controls = py::getattr(gate, s_controls);
  if (!controls.is_none() && kv::is_true(controls)) g.controls = indices_of(controls);
  return g;
}

// The circuit's gates, snapshot once.
inline py::tuple gates_of(py::handle circuit) { return py::tuple(py::getattr(circuit, s_gates)); }

}  // namespace korvid::analysis
