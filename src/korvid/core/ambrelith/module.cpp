// korvid.core.ambrelith: the framework-neutral circuit model: gate kinds,
// parameters, gates and UnifiedCircuit, with their dictionary and JSON forms.
#include "model.h"

// Load-time imports: none of the package's modules.

namespace korvid::core::ambrelith {

Classes classes;


// an exact str is its own text; anything else (a GateType member, a str subclass) as format() gives it
std::string text_of(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return kv::str(value);
  return kv::format(value, "");
}

py::object bare_instance(py::handle type) {
  PyTypeObject* t = type_object(type);
  return kv::steal(t->tp_new(t, classes.empty_tuple.ptr(), nullptr));
}

}  // namespace korvid::core::ambrelith

KV_MODULE(mod) {
  using namespace korvid::core::ambrelith;
  mod.doc("The framework-neutral circuit model: gate kinds, parameters, gates and UnifiedCircuit.");
  classes.empty_tuple = py::tuple();
  define_GateType(mod);
  define_Parameter(mod);
  define_Gate(mod);
  define_UnifiedCircuit(mod);
}
