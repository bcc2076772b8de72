// Gate kinds, parameters and gates: the building blocks of the circuit model.
#include "model.h"

namespace ambrelith {

namespace {

constexpr const char* kGateKinds[] = {"H",  "X",    "Y",  "Z",   "S",    "T",  "RX", "RY",  "RZ",
                                      "CNOT", "CZ", "SWAP", "GPI", "GPI2", "MS", "CCX", "CSWAP"};
constexpr const char* kSingleQubitKinds[] = {"H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "GPI", "GPI2"};
constexpr const char* kTwoQubitKinds[] = {"CNOT", "CZ", "SWAP", "MS"};

constexpr const char* kNeedsOneTarget = " requires exactly 1 target qubit";
constexpr const char* kNeedsTwoTargets = " requires exactly 2 target qubits";

template <size_t N>
PyObject* kind_set(const char* const (&kinds)[N]) {
  py::handle cls(classes.gate_type);
  PyObject* set = kv::check(PySet_New(nullptr));
  for (const char* k : kinds)
    if (PySet_Add(set, cls.attr(k).ptr()) < 0) throw py::error_already_set();
  return set;
}

py::object one_element_list(py::handle item) {
  PyObject* list = kv::check(PyList_New(1));
  PyList_SET_ITEM(list, 0, item.inc_ref().ptr());
  return py::reinterpret_steal<py::object>(list);
}

// The target-count rule; kinds outside both sets (CCX, CSWAP, non-members) pass unchecked.
void check_target_count(py::handle gate_type, py::handle targets) {
  int single = PySet_Contains(classes.single_qubit, gate_type.ptr());
  if (single < 0) throw py::error_already_set();
  if (single) {
    Py_ssize_t n = PyObject_Length(targets.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 1) kv::value_error(text_of(gate_type) + kNeedsOneTarget);
    return;
  }
  int two = PySet_Contains(classes.two_qubit, gate_type.ptr());
  if (two < 0) throw py::error_already_set();
  if (two) {
    Py_ssize_t n = PyObject_Length(targets.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 2) kv::value_error(text_of(gate_type) + kNeedsTwoTargets);
  }
}

}  // namespace

// ---------------------------------------------------------------- GateType

void define_GateType(kv::Module& mod) {
  kv::ClassDef cls = mod.text_enum("GateType");
  cls.doc("Gate kinds of the circuit model. Each member's value is its own name, and a member "
          "compares and hashes like that text.");
  for (const char* kind : kGateKinds) cls.member(kind, kind);
  classes.gate_type = keep(cls.build());
  classes.value_to_member = keep(py::handle(classes.gate_type).attr("_value2member_map_"));
  classes.single_qubit = kind_set(kSingleQubitKinds);
  classes.two_qubit = kind_set(kTwoQubitKinds);
}

py::object gate_type_of(py::handle value) {
  PyObject* v = value.ptr();
  if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(classes.gate_type)) return borrow(v);
  if (PyUnicode_CheckExact(v)) {
    PyObject* member = PyDict_GetItemWithError(classes.value_to_member, v);
    if (member) return borrow(member);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  // the enumeration's own lookup, for its exact refusal message
  return kv::steal(PyObject_CallOneArg(classes.gate_type, v));
}

// ---------------------------------------------------------------- Parameter

void define_Parameter(kv::Module& mod) {
  kv::ClassDef cls = mod.record("Parameter");
  cls.doc("One parameter value: fixed, or symbolic until it is bound.")
      .field("name", "str")
      .field("value", "Optional[float]", py::none())
      .field("is_symbolic", "bool", py::bool_(false));
  add_parameter_forms(cls);
  classes.parameter = keep(cls.build());
}

bool is_parameter(py::handle value) {
  if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(classes.parameter)) return true;
  int r = PyObject_IsInstance(value.ptr(), classes.parameter);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object new_parameter(py::handle name, py::handle value, py::handle is_symbolic) {
  py::object p = bare_instance(classes.parameter);
  setattr(p, names.name, name);
  setattr(p, names.value, value);
  setattr(p, names.is_symbolic, is_symbolic);
  return p;
}

// ---------------------------------------------------------------- Gate

py::object new_gate(py::handle gate_type, py::handle targets, py::handle controls, py::handle parameters,
                    py::handle name) {
  py::object kind = PyUnicode_Check(gate_type.ptr()) ? gate_type_of(gate_type) : borrow(gate_type.ptr());
  py::object qubits = PyLong_Check(targets.ptr()) ? one_element_list(targets) : borrow(targets.ptr());
  check_target_count(kind, qubits);
  py::object gate = bare_instance(classes.gate);
  setattr(gate, names.gate_type, kind);
  setattr(gate, names.targets, qubits);
  setattr(gate, names.controls, controls);
  setattr(gate, names.parameters, parameters);
  setattr(gate, names.name, name);
  return gate;
}

static py::object gate_post_init(kv::Call& c) {
  py::handle self = c.self();
  py::object kind = getattr(self, names.gate_type);
  if (PyUnicode_Check(kind.ptr())) setattr(self, names.gate_type, gate_type_of(kind));
  py::object targets = getattr(self, names.targets);
  if (PyLong_Check(targets.ptr())) setattr(self, names.targets, one_element_list(targets));
  // through the object, so a derived gate's own check runs
  self.attr("_validate_gate")();
  return py::none();
}

static py::object gate_validate(kv::Call& c) {
  py::handle self = c.self();
  check_target_count(getattr(self, names.gate_type), getattr(self, names.targets));
  return py::none();
}

void define_Gate(kv::Module& mod) {
  kv::ClassDef cls = mod.record("Gate");
  cls.doc("One gate of a circuit: its kind, the qubits it acts on (controlling qubits first), "
          "optional further controls, parameters by key and an optional label.")
      .field("gate_type", "GateType")
      .field("targets", "List[int]")
      .field("controls", "Optional[List[int]]", py::none())
      .field("parameters", "Optional[Dict[str, Union[float, Parameter]]]", py::none())
      .field("name", "Optional[str]", py::none())
      .def("__post_init__(self)", gate_post_init)
      .def("_validate_gate(self)", gate_validate, "Checks the number of targets the gate kind needs.");
  add_gate_forms(cls);
  classes.gate = keep(cls.build());
}

}  // namespace ambrelith
