// korvid.core.ambrelith: the framework-neutral circuit model: gate kinds,
// parameters, gates and UnifiedCircuit, with their dictionary and JSON forms.
#include "model.h"

// Load-time imports: none of the package's modules.

namespace ambrelith {

Names names;
Classes classes;

void make_names() {
  names.gate_type = kv::interned("gate_type");
  names.targets = kv::interned("targets");
  names.controls = kv::interned("controls");
  names.parameters = kv::interned("parameters");
  names.name = kv::interned("name");
  names.value = kv::interned("value");
  names.is_symbolic = kv::interned("is_symbolic");
  names.n_qubits = kv::interned("n_qubits");
  names.gates = kv::interned("gates");
  names.metadata_attr = kv::interned("_metadata");
  names.depth_attr = kv::interned("_depth");
  names.metadata = kv::interned("metadata");
  names.angle = kv::interned("angle");
  names.items = kv::interned("items");
  names.copy = kv::interned("copy");
  names.to_dict = kv::interned("to_dict");
  names.from_dict = kv::interned("from_dict");
  names.add_gate = kv::interned("add_gate");
  classes.empty_tuple = py::tuple();
}

std::string text_of(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::str(value).cast<std::string>();
  return kv::format(value, "");
}

py::object bare_instance(py::handle type) {
  PyTypeObject* t = type_object(type);
  return kv::steal(t->tp_new(t, classes.empty_tuple.ptr(), nullptr));
}

}  // namespace ambrelith

KV_MODULE(mod) {
  using namespace ambrelith;
  mod.doc("The framework-neutral circuit model: gate kinds, parameters, gates and UnifiedCircuit.");
  make_names();
  define_GateType(mod);
  define_Parameter(mod);
  define_Gate(mod);
  define_UnifiedCircuit(mod);
}
