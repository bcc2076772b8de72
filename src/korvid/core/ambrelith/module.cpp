// korvid.core.ambrelith: the framework-neutral circuit model. It imports no
// other module of the package and loads only GateType, Parameter, Gate and
// UnifiedCircuit.
#include "model.h"

namespace ambrelith {

Names names;
Classes classes;

void make_names() {
  auto n = [](const char* s) { return kv::check(PyUnicode_InternFromString(s)); };
  names.gate_type = n("gate_type");
  names.targets = n("targets");
  names.controls = n("controls");
  names.parameters = n("parameters");
  names.name = n("name");
  names.value = n("value");
  names.is_symbolic = n("is_symbolic");
  names.n_qubits = n("n_qubits");
  names.gates = n("gates");
  names.metadata_attr = n("_metadata");
  names.depth_attr = n("_depth");
  names.metadata = n("metadata");
  names.angle = n("angle");
  names.items = n("items");
  names.copy = n("copy");
  names.to_dict = n("to_dict");
  names.from_dict = n("from_dict");
  names.add_gate = n("add_gate");
  classes.empty_tuple = kv::check(PyTuple_New(0));
}

std::string text_of(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::str(value).cast<std::string>();
  static PyObject* empty = PyUnicode_InternFromString("");
  return kv::steal(PyObject_Format(value.ptr(), empty)).cast<std::string>();
}

py::object bare_instance(PyObject* type) {
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  return kv::steal(t->tp_new(t, classes.empty_tuple, nullptr));
}

void for_each_item(py::handle mapping, const std::function<void(py::handle, py::handle)>& fn) {
  if (PyDict_CheckExact(mapping.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) {
      py::object key = borrow(k), value = borrow(v);
      fn(key, value);
    }
    return;
  }
  py::object items = getattr(mapping, names.items)();
  py::object it = kv::steal(PyObject_GetIter(items.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    py::object pair = kv::steal(PySequence_Tuple(item.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(pair.ptr());
    if (n != 2) {
      if (n < 2) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
      else PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
      throw py::error_already_set();
    }
    fn(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace ambrelith

KV_MODULE(mod) {
  using namespace ambrelith;
  mod.handle().attr("__doc__") =
      py::str("The framework-neutral circuit model: gate kinds, parameters, gates and UnifiedCircuit.");
  make_names();
  define_GateType(mod);
  define_Parameter(mod);
  define_Gate(mod);
  define_UnifiedCircuit(mod);
}
