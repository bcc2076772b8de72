// Gate kinds, parameters and gates: the building blocks of the circuit model.
#include "model.h"

#include "engine/gates.h"

namespace korvid::core::ambrelith {

namespace {

// GateType's members and the arity sets of the target-count rule come from the engine's table of
// kinds, so the circuit model names exactly the kinds the engine runs.
engine::GateKind kind_at(unsigned k) { return static_cast<engine::GateKind>(k); }

// The members whose kind acts on exactly `arity` qubits.
py::object kinds_of_arity(unsigned arity) {
  py::set set;
  for (unsigned k = 0; k < engine::kNamedKindCount; ++k) {
    const engine::GateInfo& info = engine::InfoOf(kind_at(k));
    if (info.num_qubits == arity) set.add(classes.gate_type.attr(kv::text(info.name)));
  }
  return set;
}

// [item], made through the C API: gates given one qubit as a number are common enough to keep this in line
py::object one_element_list(py::handle item) {
  PyObject* list = kv::check(PyList_New(1));
  PyList_SET_ITEM(list, 0, item.inc_ref().ptr());
  return py::reinterpret_steal<py::object>(list);
}

constexpr const char* kNeedsOneTarget = "{} requires exactly 1 target qubit";
constexpr const char* kNeedsTwoTargets = "{} requires exactly 2 target qubits";

// The target-count rule; kinds outside both sets (the three-qubit kinds, non-members) pass unchecked.
// Through the C API: every gate made is checked (benchmarks/circuit_bench.py, build).
void check_target_count(py::handle gate_type, py::handle targets) {
  int single = PySet_Contains(classes.single_qubit.ptr(), gate_type.ptr());
  if (single < 0) throw py::error_already_set();
  if (single) {
    Py_ssize_t n = PyObject_Length(targets.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 1) kv::value_error(kv::sformat(kNeedsOneTarget, kv::text(text_of(gate_type))));
    return;
  }
  int two = PySet_Contains(classes.two_qubit.ptr(), gate_type.ptr());
  if (two < 0) throw py::error_already_set();
  if (two) {
    Py_ssize_t n = PyObject_Length(targets.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 2) kv::value_error(kv::sformat(kNeedsTwoTargets, kv::text(text_of(gate_type))));
  }
}

}  // namespace

// ---------------------------------------------------------------- GateType

void define_GateType(kv::Module& mod) {
  kv::ClassDef cls = mod.text_enum("GateType");
  cls.doc("Gate kinds of the circuit model. Each member's value is its own name, and a member "
          "compares and hashes like that text.");
  for (unsigned k = 0; k < engine::kNamedKindCount; ++k) {
    const std::string_view name = engine::InfoOf(kind_at(k)).name;
    cls.member(name, name);
  }
  classes.gate_type = cls.build();
  classes.value_to_member = classes.gate_type.attr("_value2member_map_");
  classes.single_qubit = kinds_of_arity(1);
  classes.two_qubit = kinds_of_arity(2);
}

py::object gate_type_of(py::handle value) {
  PyObject* v = value.ptr();
  if (is_exactly(value, classes.gate_type)) return py::reinterpret_borrow<py::object>(v);
  // a member's own text is looked up directly, through the C API: add_gate is usually given the kind's text
  if (PyUnicode_CheckExact(v)) {
    if (PyObject* member = PyDict_GetItemWithError(classes.value_to_member.ptr(), v))
      return py::reinterpret_borrow<py::object>(member);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  // the enumeration's own lookup, for its exact refusal message
  return kv::call(classes.gate_type, value);
}

// ---------------------------------------------------------------- Parameter

void define_Parameter(kv::Module& mod) {
  kv::ClassDef cls = mod.record("Parameter");
  cls.doc("One parameter value: fixed, or symbolic until it is bound.")
      .field("name", "str")
      .field("value", "Optional[float]", py::none())
      .field("is_symbolic", "bool", py::bool_(false));
  add_parameter_forms(cls);
  classes.parameter = cls.build();
}

bool is_parameter(py::handle value) {
  return is_exactly(value, classes.parameter) || py::isinstance(value, classes.parameter);
}

py::object new_parameter(py::handle name, py::handle value, py::handle is_symbolic) {
  py::object p = bare_instance(classes.parameter);
  hot_setattr(p, s_name, name);
  hot_setattr(p, s_value, value);
  hot_setattr(p, s_is_symbolic, is_symbolic);
  return p;
}

// ---------------------------------------------------------------- Gate

py::object new_gate(py::handle gate_type, py::handle targets, py::handle controls, py::handle parameters,
                    py::handle name) {
  py::object kind = py::isinstance<py::str>(gate_type) ? gate_type_of(gate_type)
                                                       : py::reinterpret_borrow<py::object>(gate_type);
  py::object qubits = py::isinstance<py::int_>(targets) ? one_element_list(targets)
                                                        : py::reinterpret_borrow<py::object>(targets);
  check_target_count(kind, qubits);
  py::object gate = bare_instance(classes.gate);
  hot_setattr(gate, s_gate_type, kind);
  hot_setattr(gate, s_targets, qubits);
  hot_setattr(gate, s_controls, controls);
  hot_setattr(gate, s_parameters, parameters);
  hot_setattr(gate, s_name, name);
  return gate;
}

static void gate_post_init(kv::Call& c) {
  py::handle self = c.self();
  py::object kind = py::getattr(self, s_gate_type);
  if (py::isinstance<py::str>(kind)) py::setattr(self, s_gate_type, gate_type_of(kind));
  py::object targets = py::getattr(self, s_targets);
  if (py::isinstance<py::int_>(targets)) py::setattr(self, s_targets, one_element_list(targets));
  // through the object, so a derived gate's own check runs
  self.attr("_validate_gate")();
}

static void gate_validate(kv::Call& c) {
  py::handle self = c.self();
  check_target_count(py::getattr(self, s_gate_type), py::getattr(self, s_targets));
}

void define_Gate(kv::Module& mod) {
  kv::ClassDef cls = mod.record("Gate");
  cls.doc("One gate of a circuit: its kind, every qubit it acts on (controlling qubits first for the "
          "controlled kinds), a controls list carried on the record but never applied, parameters by "
          "key and an optional label.")
      .field("gate_type", "GateType")
      .field("targets", "List[int]")
      .field("controls", "Optional[List[int]]", py::none())
      .field("parameters", "Optional[Dict[str, Union[float, Parameter]]]", py::none())
      .field("name", "Optional[str]", py::none())
      .def("__post_init__(self)", gate_post_init)
      .def("_validate_gate(self)", gate_validate, "Checks the number of targets the gate kind needs.");
  add_gate_forms(cls);
  classes.gate = cls.build();
}

}  // namespace korvid::core::ambrelith
