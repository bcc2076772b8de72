// What the circuit model's files share: its classes, interned attribute names and
// the native helpers that the gate, circuit and serial-form files use together.
#pragma once
#include <functional>
#include <string>

#include "kv/json_text.h"
#include "kv/kv.h"

namespace korvid::core::ambrelith {

// Attribute and key names, made once at module load.
inline kv::Name s_gate_type{"gate_type"}, s_targets{"targets"}, s_controls{"controls"}, s_parameters{"parameters"},
    s_name{"name"}, s_value{"value"}, s_is_symbolic{"is_symbolic"}, s_n_qubits{"n_qubits"}, s_gates{"gates"},
    s_metadata_attr{"_metadata"}, s_depth_attr{"_depth"}, s_metadata{"metadata"}, s_angle{"angle"},
    s_items{"items"}, s_copy{"copy"}, s_to_dict{"to_dict"}, s_from_dict{"from_dict"}, s_add_gate{"add_gate"};

// The module's classes and what is made from them at load.
struct Classes {
  kv::Kept gate_type;        // GateType
  kv::Kept value_to_member;  // GateType._value2member_map_
  kv::Kept single_qubit;     // set of one-target kinds
  kv::Kept two_qubit;        // set of two-target kinds
  kv::Kept parameter;        // Parameter
  kv::Kept gate;             // Gate
  kv::Kept circuit;          // UnifiedCircuit
  kv::Kept add_gate_fn;      // UnifiedCircuit.add_gate as defined here
  kv::Kept from_dict_fn;     // UnifiedCircuit.from_dict as defined here
  kv::Kept empty_tuple;
};
extern Classes classes;


// A class as the C API sees it, for the exact-type tests on the hot paths.
inline PyTypeObject* type_object(py::handle cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr()); }
inline bool is_exactly(py::handle o, py::handle cls) { return Py_TYPE(o.ptr()) == type_object(cls); }
using kv::CollectorPause;

// getattr and setattr for the hot paths that benchmarks/circuit_bench.py measures
// (construction, depth, the JSON forms): these stay in line where pybind11's own are called.
inline py::object hot_getattr(py::handle o, py::handle name) {
  return kv::steal(PyObject_GetAttr(o.ptr(), name.ptr()));
}
inline void hot_setattr(py::handle o, py::handle name, py::handle value) {
  if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `format(value, '')`, which is how the host writes a value into an f-string.
std::string text_of(py::handle value);
// A new, empty instance of a plain class, made without running __init__
// (the way the host's deep copy makes one).
py::object bare_instance(py::handle type);
// Iterates key-value pairs of a dictionary, or of anything offering items().
using kv::for_each_item;

// ---- gates.cpp
void define_GateType(kv::Module& mod);
void define_Parameter(kv::Module& mod);
void define_Gate(kv::Module& mod);
py::object gate_type_of(py::handle value);  // GateType(value)
bool is_parameter(py::handle value);
py::object new_parameter(py::handle name, py::handle value, py::handle is_symbolic);
// A Gate as its constructor would make it, post-initialisation and checks included.
py::object new_gate(py::handle gate_type, py::handle targets, py::handle controls, py::handle parameters,
                    py::handle name);

// ---- circuit.cpp
void define_UnifiedCircuit(kv::Module& mod);

// ---- forms.cpp: dictionary and JSON forms
void add_parameter_forms(kv::ClassDef& cls);
void add_gate_forms(kv::ClassDef& cls);
void add_circuit_forms(kv::ClassDef& cls);
// The registry's Parameter of that name when its fields equal these, else an empty object.
py::object registered_twin(py::handle registry, py::handle name, py::handle value, py::handle is_symbolic);

}  // namespace korvid::core::ambrelith
