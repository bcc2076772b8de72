// Backend-interface circuits (korvid.backends.brisgane) made from a native gate list. The training
// modules work out a circuit's gates in C++ and make the records once, as `CircuitBuilder(n)`
// followed by its h/x/ry/rz/cnot/measure_all calls would make them: a QuantumCircuit with
// `n_qubits` n, empty metadata and one QuantumGate per entry, whose qubits are a fresh list of
// ints, whose parameters are {"angle": float} for the rotations and None otherwise, and whose label
// is None. Header-only: each module keeps its own instance at namespace scope.
#pragma once
#include <algorithm>
#include <initializer_list>
#include <vector>

#include "kv/kv.h"

namespace korvid::ml {

enum class InterfaceOp : unsigned char { H, X, RY, RZ, CNOT, MEASURE };

// One gate: a single-qubit gate on `a`, a CNOT from control `a` to target `b`.
struct PlannedGate {
  InterfaceOp op;
  long long a;
  long long b;
  double angle;
};

class InterfaceCircuits {
 public:
  // Imports korvid.backends.brisgane and sets `names` of it on `mod` too.
  void load(kv::Module& mod, std::initializer_list<const char*> names) {
    py::object brisgane = kv::import("korvid.backends.brisgane");
    for (const char* name : names) mod.attr(name, brisgane.attr(name));
    module_ = mod.handle();
    builder_ = brisgane.attr("CircuitBuilder");
    circuit_ = brisgane.attr("QuantumCircuit");
    gate_ = brisgane.attr("QuantumGate");
    py::object kinds = brisgane.attr("GateType");
    const char* members[] = {"HADAMARD", "PAULI_X", "RY", "RZ", "CNOT", "MEASURE"};
    for (int i = 0; i < 6; ++i) kinds_[i] = kinds.attr(members[i]);
    bare_ = assigns_fields_only();
  }

  // The circuit of `gates` on `n_qubits` qubits. A qubit at or above the count is refused as
  // QuantumCircuit.add_gate refuses it (the builder's circuit is thrown away then, so nothing is made).
  py::object build(long long n_qubits, const std::vector<PlannedGate>& gates) const {
    // A program that puts another builder in the module's place gets its circuits from that builder.
    if (py::object current = kv::maybe_attr(module_, "CircuitBuilder"); current && current.ptr() != builder_.ptr())
      return build_with(current, n_qubits, gates);
    for (const PlannedGate& g : gates) {
      long long highest = g.op == InterfaceOp::CNOT ? std::max(g.a, g.b) : g.a;
      if (highest >= n_qubits)
        kv::value_error(kv::sformat(kGateOutOfRange, py::int_(highest), py::int_(n_qubits)));
    }
    kv::CollectorPause pause;  // hundreds of records, none of them garbage
    py::list list(gates.size());
    for (size_t i = 0; i < gates.size(); ++i)
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), record(gates[i]).release().ptr());
    return circuit_(py::arg("n_qubits") = py::int_(n_qubits), py::arg("gates") = list);
  }

 private:
  static py::object build_with(py::handle builder_cls, long long n_qubits, const std::vector<PlannedGate>& gates) {
    py::object b = builder_cls(py::int_(n_qubits));
    for (const PlannedGate& g : gates) {
      switch (g.op) {
        case InterfaceOp::H: b.attr("h")(g.a); break;
        case InterfaceOp::X: b.attr("x")(g.a); break;
        case InterfaceOp::RY: b.attr("ry")(g.a, g.angle); break;
        case InterfaceOp::RZ: b.attr("rz")(g.a, g.angle); break;
        case InterfaceOp::CNOT: b.attr("cnot")(g.a, g.b); break;
        case InterfaceOp::MEASURE: b.attr("measure")(g.a); break;
      }
    }
    return b.attr("build")();
  }

  static constexpr const char* kGateOutOfRange = "Gate acts on qubit {} but circuit has only {} qubits";

  // The generated __init__ of QuantumGate only assigns its four fields in order: a fresh instance
  // given the same attributes is the same record, made without a call into the host's frame.
  bool assigns_fields_only() const {
    auto* type = reinterpret_cast<PyTypeObject*>(gate_.ptr());
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr) return false;
    if (kv::maybe_attr(gate_, "__post_init__")) return false;
    if (kv::is_true(gate_.attr("__dataclass_params__").attr("frozen"))) return false;
    py::list names(gate_.attr("__dataclass_fields__"));
    if (py::len(names) != 4) return false;
    for (int i = 0; i < 4; ++i)
      if (!kv::equal(names[i], *fields_[i])) return false;
    return true;
  }

  static py::object int_list(std::initializer_list<long long> qubits) {
    py::list list(qubits.size());
    Py_ssize_t i = 0;
    for (long long q : qubits) PyList_SET_ITEM(list.ptr(), i++, py::int_(q).release().ptr());
    return list;
  }

  py::object record(const PlannedGate& g) const {
    bool rotation = g.op == InterfaceOp::RY || g.op == InterfaceOp::RZ;
    py::object qubits = g.op == InterfaceOp::CNOT ? int_list({g.a, g.b}) : int_list({g.a});
    py::object parameters = py::none();
    if (rotation) {
      parameters = py::dict();
      parameters[s_angle] = py::float_(g.angle);
    }
    py::handle kind = kinds_[static_cast<int>(g.op)];
    if (!bare_) return gate_(kind, qubits, parameters);
    auto* type = reinterpret_cast<PyTypeObject*>(gate_.ptr());
    py::object gate = kv::steal(type->tp_new(type, empty_args().ptr(), nullptr));
    PyObject* values[] = {kind.ptr(), qubits.ptr(), parameters.ptr(), Py_None};
    for (int i = 0; i < 4; ++i)  // set on the instance as a plain __init__ does: no __setattr__ lookup
      if (PyObject_GenericSetAttr(gate.ptr(), fields_[i]->ptr(), values[i]) < 0) throw py::error_already_set();
    return gate;
  }

  static py::handle empty_args() {
    static PyObject* args = py::tuple().release().ptr();
    return args;
  }

  kv::Kept module_, builder_;  // the using module, and the builder its records stand for
  kv::Kept circuit_, gate_;
  kv::Kept kinds_[6];
  // QuantumGate's fields in order, and the rotations' parameter key
  static inline const kv::Name s_gate_type{"gate_type"}, s_qubits{"qubits"}, s_parameters{"parameters"},
      s_label{"label"}, s_angle{"angle"};
  static inline const kv::Name* const fields_[4] = {&s_gate_type, &s_qubits, &s_parameters, &s_label};
  bool bare_ = false;
};

}  // namespace korvid::ml
