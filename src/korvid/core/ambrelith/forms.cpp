// Dictionary and JSON forms of parameters, gates and circuits.
#include "json_read.h"
#include "json_text.h"
#include "model.h"

namespace ambrelith {

namespace {

py::object item_or(py::handle dict, PyObject* key, py::handle fallback) {
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), key);
  if (v) return borrow(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  return borrow(fallback.ptr());
}

py::object required_item(py::handle dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), key);
  if (v) return borrow(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  kv::key_error(key);
}

void set_item(py::handle dict, PyObject* key, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

// True when every key of `data` is one of `fields` (and the required ones are
// there), so the record can be made natively; anything else goes to the
// record's own constructor, which refuses it with the host's message.
bool fields_only(py::handle data, std::initializer_list<PyObject*> fields, std::initializer_list<PyObject*> required) {
  Py_ssize_t known = 0;
  for (PyObject* f : fields) {
    int r = PyDict_Contains(data.ptr(), f);
    if (r < 0) throw py::error_already_set();
    known += r;
  }
  if (known != PyDict_GET_SIZE(data.ptr())) return false;
  for (PyObject* f : required) {
    int r = PyDict_Contains(data.ptr(), f);
    if (r < 0) throw py::error_already_set();
    if (!r) return false;
  }
  return true;
}

bool has_key(py::handle dict, PyObject* key) {
  int r = PyDict_Contains(dict.ptr(), key);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object call_with_entries(py::handle cls, py::handle entries) {
  return kv::steal(PyObject_Call(cls.ptr(), classes.empty_tuple, entries.ptr()));
}

py::object member_value(py::handle gate_type) {
  int member = Py_TYPE(gate_type.ptr()) == reinterpret_cast<PyTypeObject*>(classes.gate_type)
                   ? 1
                   : PyObject_IsInstance(gate_type.ptr(), classes.gate_type);
  if (member < 0) throw py::error_already_set();
  if (!member) return borrow(gate_type.ptr());
  static PyObject* value_name = kv::check(PyUnicode_InternFromString("_value_"));
  return getattr(gate_type, value_name);
}

bool exact_parameter(py::handle v) {
  return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(classes.parameter);
}

// Reads the fields of one of the model's own records straight from its
// instance dictionary (they have no descriptors), falling back to getattr.
class RecordFields {
 public:
  explicit RecordFields(py::handle record)
      : record_(record), dict_(kv::steal(PyObject_GenericGetDict(record.ptr(), nullptr))) {}
  py::object operator[](PyObject* name) const {
    PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name);
    if (v) return borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return getattr(record_, name);
  }

 private:
  py::handle record_;
  py::object dict_;
};

// ---------------------------------------------------------------- Parameter

py::object parameter_to_dict(py::handle p) {
  py::object d = kv::steal(PyDict_New());
  set_item(d, names.name, getattr(p, names.name));
  set_item(d, names.value, getattr(p, names.value));
  set_item(d, names.is_symbolic, getattr(p, names.is_symbolic));
  return d;
}

py::object parameter_dict_of(py::handle p) {
  return exact_parameter(p) ? parameter_to_dict(p) : p.attr("to_dict")();
}

bool plain_parameter_data(py::handle data) {
  return fields_only(data, {names.name, names.value, names.is_symbolic}, {names.name});
}

py::object parameter_from(py::handle cls, py::handle data) {
  if (cls.ptr() == classes.parameter && plain_parameter_data(data))
    return new_parameter(required_item(data, names.name), item_or(data, names.value, py::none()),
                         item_or(data, names.is_symbolic, py::bool_(false)));
  return call_with_entries(cls, kv::steal(PyDict_Copy(data.ptr())));
}

py::object parameter_from_data(py::handle data) {
  kv::exact_dict(data, "data");
  return parameter_from(classes.parameter, data);
}

// ---------------------------------------------------------------- Gate

py::object gate_to_dict(py::handle g) {
  py::object d = kv::steal(PyDict_New());
  set_item(d, names.gate_type, member_value(getattr(g, names.gate_type)));
  set_item(d, names.targets, getattr(g, names.targets));
  py::object controls = getattr(g, names.controls);
  if (!controls.is_none()) set_item(d, names.controls, controls);
  py::object params = getattr(g, names.parameters);
  if (!params.is_none()) {
    py::object out = kv::steal(PyDict_New());
    for_each_item(params, [&](py::handle k, py::handle v) {
      py::object written = is_parameter(v) ? parameter_dict_of(v) : borrow(v.ptr());
      if (PyDict_SetItem(out.ptr(), k.ptr(), written.ptr()) < 0) throw py::error_already_set();
    });
    set_item(d, names.parameters, out);
  }
  py::object name = getattr(g, names.name);
  if (!name.is_none()) set_item(d, names.name, name);
  return d;
}

bool same_value(py::handle a, py::handle b) {
  int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) PyErr_Clear();  // values that cannot be compared are simply not linked
  return same > 0;
}

}  // namespace

// A gate read back inside a circuit refers to the registry's Parameter of the
// same name when the two agree, so that binding the circuit reaches the gate.
py::object registered_twin(py::handle registry, py::handle name, py::handle value, py::handle is_symbolic) {
  if (!registry || PyObject_Hash(name.ptr()) == -1) {
    PyErr_Clear();
    return py::object();
  }
  PyObject* twin = PyDict_GetItemWithError(registry.ptr(), name.ptr());
  if (!twin) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  py::object candidate = borrow(twin);
  if (!exact_parameter(candidate)) return py::object();
  RecordFields field(candidate);
  if (same_value(field[names.name], name) && same_value(field[names.value], value) &&
      same_value(field[names.is_symbolic], is_symbolic))
    return candidate;
  return py::object();
}

namespace {

// A parameter dictionary inside a gate: the registry's twin, or a new Parameter.
py::object gate_parameter_from(py::handle data, py::handle registry) {
  kv::exact_dict(data, "data");
  if (!plain_parameter_data(data)) return parameter_from(classes.parameter, data);
  py::object name = required_item(data, names.name);
  py::object value = item_or(data, names.value, py::none());
  py::object is_symbolic = item_or(data, names.is_symbolic, py::bool_(false));
  if (py::object twin = registered_twin(registry, name, value, is_symbolic)) return twin;
  return new_parameter(name, value, is_symbolic);
}

py::object gate_parameters_from(py::handle given, py::handle registry) {
  py::object params = kv::steal(PyDict_New());
  for_each_item(given, [&](py::handle k, py::handle v) {
    py::object stored = borrow(v.ptr());
    if (PyDict_Check(v.ptr())) {
      int named = PySequence_Contains(v.ptr(), names.name);
      if (named < 0) throw py::error_already_set();
      if (named) stored = gate_parameter_from(v, registry);
    }
    if (PyDict_SetItem(params.ptr(), k.ptr(), stored.ptr()) < 0) throw py::error_already_set();
  });
  return params;
}

py::object gate_from(py::handle cls, py::handle data, py::handle registry) {
  py::object given = item_or(data, names.parameters, py::none());
  py::object params = given.is_none() ? given : gate_parameters_from(given, registry);
  if (cls.ptr() == classes.gate &&
      fields_only(data, {names.gate_type, names.targets, names.controls, names.parameters, names.name},
                  {names.gate_type, names.targets}))
    return new_gate(required_item(data, names.gate_type), required_item(data, names.targets),
                    item_or(data, names.controls, py::none()), params, item_or(data, names.name, py::none()));
  py::object entries = kv::steal(PyDict_Copy(data.ptr()));
  if (!given.is_none()) set_item(entries, names.parameters, params);
  return call_with_entries(cls, entries);
}

// ---------------------------------------------------------------- UnifiedCircuit

py::object circuit_to_dict(py::handle self) {
  CollectorPause pause;
  py::object d = kv::steal(PyDict_New());
  set_item(d, names.n_qubits, getattr(self, names.n_qubits));
  py::object gates = kv::steal(PyList_New(0));
  py::object source = getattr(self, names.gates);
  py::object it = kv::steal(PyObject_GetIter(source.ptr()));
  while (PyObject* g = PyIter_Next(it.ptr())) {
    py::object gate = py::reinterpret_steal<py::object>(g);
    py::object written =
        Py_TYPE(g) == reinterpret_cast<PyTypeObject*>(classes.gate) ? gate_to_dict(gate) : gate.attr("to_dict")();
    if (PyList_Append(gates.ptr(), written.ptr()) < 0) throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  set_item(d, names.gates, gates);
  py::object registry = kv::steal(PyDict_New());
  for_each_item(getattr(self, names.parameters), [&](py::handle k, py::handle p) {
    if (PyDict_SetItem(registry.ptr(), k.ptr(), parameter_dict_of(p).ptr()) < 0) throw py::error_already_set();
  });
  set_item(d, names.parameters, registry);
  set_item(d, names.metadata, getattr(self, names.metadata_attr));
  return d;
}

void write_parameter(JsonText& out, py::handle p, int level) {
  if (!exact_parameter(p)) {
    out.value(p.attr("to_dict")(), level);
    return;
  }
  RecordFields field(p);
  bool first = true;
  out.open_object();
  out.member(first, level, "name");
  out.value(field[names.name], level + 1);
  out.member(first, level, "value");
  out.value(field[names.value], level + 1);
  out.member(first, level, "is_symbolic");
  out.value(field[names.is_symbolic], level + 1);
  out.close_object(level);
}

// The gate's dictionary written straight from the record, byte for byte as the
// dictionary itself would be written.
void write_gate(JsonText& out, py::handle g, int level) {
  if (Py_TYPE(g.ptr()) != reinterpret_cast<PyTypeObject*>(classes.gate)) {
    out.value(g.attr("to_dict")(), level);
    return;
  }
  RecordFields field(g);
  py::object params = field[names.parameters];
  if (!params.is_none() && !PyDict_CheckExact(params.ptr())) {
    out.value(gate_to_dict(g), level);
    return;
  }
  bool first = true;
  out.open_object();
  out.member(first, level, "gate_type");
  out.value(member_value(field[names.gate_type]), level + 1);
  out.member(first, level, "targets");
  out.value(field[names.targets], level + 1);
  py::object controls = field[names.controls];
  if (!controls.is_none()) {
    out.member(first, level, "controls");
    out.value(controls, level + 1);
  }
  if (!params.is_none()) {
    out.member(first, level, "parameters");
    if (PyDict_GET_SIZE(params.ptr()) == 0) {
      out.value(params, level + 1);
    } else {
      bool first_param = true;
      out.open_object();
      for_each_item(params, [&](py::handle k, py::handle v) {
        out.member(first_param, level + 1, k);
        if (exact_parameter(v)) write_parameter(out, v, level + 2);
        else if (is_parameter(v)) out.value(v.attr("to_dict")(), level + 2);
        else out.value(v, level + 2);
      });
      out.close_object(level + 1);
    }
  }
  py::object name = field[names.name];
  if (!name.is_none()) {
    out.member(first, level, "name");
    out.value(name, level + 1);
  }
  out.close_object(level);
}

py::object circuit_to_json(py::handle self) {
  static PyObject* ours = keep(py::handle(classes.circuit).attr("to_dict"));
  py::object to_dict = getattr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), names.to_dict);
  py::object registry = getattr(self, names.parameters);
  py::object gates = kv::steal(PySequence_List(getattr(self, names.gates).ptr()));
  // a gate takes about 150 characters; growing the text in place would copy it repeatedly
  JsonText out(256 + 160 * static_cast<size_t>(PyList_GET_SIZE(gates.ptr())));
  if (to_dict.ptr() != ours || !PyDict_CheckExact(registry.ptr())) {
    // a derived circuit's own dictionary form is what gets written
    out.value(self.attr("to_dict")(), 0);
    return out.text();
  }
  bool first = true;
  out.open_object();
  out.member(first, 0, "n_qubits");
  out.value(getattr(self, names.n_qubits), 1);
  out.member(first, 0, "gates");
  if (PyList_GET_SIZE(gates.ptr()) == 0) {
    out.value(gates, 1);
  } else {
    bool first_gate = true;
    out.open_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gates.ptr()); ++i) {
      out.element(first_gate, 1);
      write_gate(out, PyList_GET_ITEM(gates.ptr(), i), 2);
    }
    out.close_list(1);
  }
  out.member(first, 0, "parameters");
  if (PyDict_GET_SIZE(registry.ptr()) == 0) {
    out.value(registry, 1);
  } else {
    bool first_entry = true;
    out.open_object();
    for_each_item(registry, [&](py::handle k, py::handle p) {
      out.member(first_entry, 1, k);
      write_parameter(out, p, 2);
    });
    out.close_object(1);
  }
  out.member(first, 0, "metadata");
  out.value(getattr(self, names.metadata_attr), 1);
  out.close_object(0);
  return out.text();
}

py::object circuit_from(py::handle cls, py::handle data) {
  CollectorPause pause;
  py::object circuit = kv::steal(PyObject_CallOneArg(cls.ptr(), required_item(data, names.n_qubits).ptr()));
  py::object registry = kv::steal(PyDict_New());
  for_each_item(required_item(data, names.parameters), [&](py::handle k, py::handle p) {
    if (PyDict_SetItem(registry.ptr(), k.ptr(), parameter_from_data(p).ptr()) < 0) throw py::error_already_set();
  });
  setattr(circuit, names.parameters, registry);
  py::object gates = kv::steal(PyList_New(0));
  py::object it = kv::steal(PyObject_GetIter(required_item(data, names.gates).ptr()));
  while (PyObject* g = PyIter_Next(it.ptr())) {
    py::object entry = py::reinterpret_steal<py::object>(g);
    kv::exact_dict(entry, "data");
    if (PyList_Append(gates.ptr(), gate_from(classes.gate, entry, registry).ptr()) < 0)
      throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  setattr(circuit, names.gates, gates);
  py::object metadata = has_key(data, names.metadata) ? required_item(data, names.metadata)
                                                      : kv::steal(PyDict_New());
  setattr(circuit, names.metadata_attr, metadata);
  return circuit;
}

}  // namespace

void add_parameter_forms(kv::ClassDef& cls) {
  cls.def("to_dict(self)", [](kv::Call& c) { return parameter_to_dict(c.self()); },
          "The parameter as a dictionary with the keys name, value and is_symbolic.")
      .def_classmethod("from_dict(cls, data: dict)",
                       [](kv::Call& c) { return parameter_from(c["cls"], c["data"]); },
                       "A parameter from its dictionary form.");
}

void add_gate_forms(kv::ClassDef& cls) {
  cls.def("to_dict(self)", [](kv::Call& c) { return gate_to_dict(c.self()); },
          "The gate as a dictionary; controls, parameters and name only when set.")
      .def_classmethod("from_dict(cls, data: dict)",
                       [](kv::Call& c) { return gate_from(c["cls"], c["data"], py::handle()); },
                       "A gate from its dictionary form.");
}

void add_circuit_forms(kv::ClassDef& cls) {
  cls.def("to_dict(self)", [](kv::Call& c) { return circuit_to_dict(c.self()); },
          "The circuit as a dictionary: n_qubits, gates, parameters and metadata.")
      .def("to_json(self)", [](kv::Call& c) { return circuit_to_json(c.self()); },
           "The circuit's dictionary as JSON text, indented by two spaces.")
      .def_classmethod("from_dict(cls, data: dict)", [](kv::Call& c) { return circuit_from(c["cls"], c["data"]); },
                       "A circuit from its dictionary form.")
      .def_classmethod(
          "from_json(cls, json_str: str)",
          [](kv::Call& c) -> py::object {
            py::handle cls = c["cls"];
            py::object from_dict = getattr(cls, names.from_dict);
            // the text is read natively only where from_dict is this class's own
            bool own = PyMethod_Check(from_dict.ptr()) && PyMethod_GET_FUNCTION(from_dict.ptr()) == classes.from_dict_fn &&
                       PyMethod_GET_SELF(from_dict.ptr()) == cls.ptr();
            if (own)
              if (py::object circuit = circuit_from_json_text(cls, c["json_str"])) return circuit;
            static PyObject* json = keep(kv::import("json"));
            py::object loads = py::handle(json).attr("loads");
            return from_dict(loads(c["json_str"]));
          },
          "A circuit from its JSON text.");
}

}  // namespace ambrelith
