// What the encoding modules share: the circuit model's classes, imported when a module loads, and
// gates appended to a circuit through that circuit's own add_gate. The circuit model offers other
// modules no native path, so every gate goes through the host: add_gate is bound once per circuit,
// gate kinds are prebuilt members and the keyword and key names are made once. Header-only: each
// module keeps its own instance at namespace scope.
#pragma once
#include "kv/kv.h"

namespace korvid::embeddings {

inline const kv::Name s_add_gate{"add_gate"};
inline const kv::Name s_angle{"angle"};
inline const kv::Keywords kw_parameters{"parameters"};

// korvid.core's UnifiedCircuit and the GateType members the encodings use.
struct CircuitModel {
  kv::Kept unified_circuit, h, x, rx, ry, rz, cnot;

  void load() {
    py::object core = kv::import("korvid.core");
    unified_circuit = core.attr("UnifiedCircuit");
    py::object kinds = core.attr("GateType");
    h = kinds.attr("H");
    x = kinds.attr("X");
    rx = kinds.attr("RX");
    ry = kinds.attr("RY");
    rz = kinds.attr("RZ");
    cnot = kinds.attr("CNOT");
  }

  // UnifiedCircuit(n_qubits); the circuit model refuses a count below 1.
  py::object circuit(py::handle n_qubits) const { return kv::call(unified_circuit, n_qubits); }
  py::object circuit(long long n_qubits) const { return circuit(py::int_(n_qubits)); }
};

// Appends gates to one circuit; targets are a fresh list per gate (a gate keeps the list it is given).
class GateWriter {
 public:
  explicit GateWriter(py::handle circuit) : add_(py::reinterpret_borrow<py::object>(circuit).attr(s_add_gate)) {}

  // kind on [q]
  void gate(py::handle kind, py::handle q) const { kv::call(add_, kind, targets({q})); }
  void gate(py::handle kind, long long q) const { gate(kind, py::int_(q)); }

  // kind on [q] with parameters {"angle": angle}, the angle passed on as given
  void rotation(py::handle kind, py::handle q, py::handle angle) const {
    py::dict parameters;
    parameters[s_angle] = angle;
    kv::call(add_, kw_parameters, kind, targets({q}), parameters);
  }
  void rotation(py::handle kind, long long q, double angle) const {
    rotation(kind, py::int_(q), py::float_(angle));
  }

  // a two-qubit kind on [first, second]
  void pair(py::handle kind, py::handle first, py::handle second) const {
    kv::call(add_, kind, targets({first, second}));
  }
  void pair(py::handle kind, long long first, long long second) const {
    pair(kind, py::int_(first), py::int_(second));
  }

 private:
  static py::object targets(std::initializer_list<py::handle> qubits) {
    PyObject* list = kv::check(PyList_New(static_cast<Py_ssize_t>(qubits.size())));
    Py_ssize_t i = 0;
    for (py::handle q : qubits) PyList_SET_ITEM(list, i++, q.inc_ref().ptr());
    return py::reinterpret_steal<py::object>(list);
  }

  py::object add_;
};

}  // namespace korvid::embeddings
