// What the circuit model's files share: its classes, interned attribute names and
// the native helpers that the gate, circuit and serial-form files use together.
#pragma once
#include "kv/kv.h"

namespace ambrelith {

// Interned attribute and key names, made once at module load.
struct Names {
  PyObject* gate_type;
  PyObject* targets;
  PyObject* controls;
  PyObject* parameters;
  PyObject* name;
  PyObject* value;
  PyObject* is_symbolic;
  PyObject* n_qubits;
  PyObject* gates;
  PyObject* metadata_attr;  // "_metadata"
  PyObject* depth_attr;     // "_depth"
  PyObject* metadata;       // the dictionary key "metadata"
  PyObject* angle;
  PyObject* items;
  PyObject* copy;
  PyObject* to_dict;
  PyObject* from_dict;
  PyObject* add_gate;
};
extern Names names;

// The classes of the module; references are kept for the life of the process.
struct Classes {
  PyObject* gate_type = nullptr;     // GateType
  PyObject* value_to_member = nullptr;  // GateType._value2member_map_
  PyObject* single_qubit = nullptr;  // set of one-target kinds
  PyObject* two_qubit = nullptr;     // set of two-target kinds
  PyObject* parameter = nullptr;     // Parameter
  PyObject* gate = nullptr;          // Gate
  PyObject* circuit = nullptr;       // UnifiedCircuit
  PyObject* add_gate_fn = nullptr;   // UnifiedCircuit.add_gate as defined here
  PyObject* from_dict_fn = nullptr;  // UnifiedCircuit.from_dict as defined here
  PyObject* empty_tuple = nullptr;
};
extern Classes classes;

void make_names();

// Keeps a reference for the life of the process (module-level classes and helpers).
inline PyObject* keep(py::object o) { return o.release().ptr(); }
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }
inline py::object getattr(py::handle o, PyObject* name) { return kv::steal(PyObject_GetAttr(o.ptr(), name)); }
inline void setattr(py::handle o, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
using kv::CollectorPause;

// `format(value, '')`, which is how the host writes a value into an f-string.
std::string text_of(py::handle value);
// A new, empty instance of a plain class, made without running __init__
// (the way the host's deep copy makes one).
py::object bare_instance(PyObject* type);
// Iterates key-value pairs of a dictionary, or of anything offering items().
void for_each_item(py::handle mapping, const std::function<void(py::handle, py::handle)>& fn);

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

}  // namespace ambrelith
