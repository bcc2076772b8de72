// Dictionary and JSON forms of parameters, gates and circuits. Their dictionaries are read, copied
// and tested for exact types through the C API: to_json and from_json are hot paths that
// benchmarks/circuit_bench.py measures.
#include "json_read.h"
#include "kv/json_text.h"
#include "model.h"

namespace korvid::core::ambrelith {

namespace {

// The dictionaries read here are the record's data: plain dictionaries, read without calling into them.
py::object item_or(py::handle dict, py::handle key, py::handle fallback) {
  // A stored None counts as present and is returned as it is; the fallback stands in for a missing
  // key and nothing else.
  py::object v = kv::get_or(dict, key);
  return v ? v : py::reinterpret_borrow<py::object>(fallback);
}

// The lookup is tested for an empty handle, not for truth, so a stored 0, empty list or None is
// returned like any other value. kv::key_error must not return, because no value follows it.
py::object required_item(py::handle dict, py::handle key) {
  if (py::object v = kv::get_or(dict, key)) return v;
  kv::key_error(key);
}

// PyDict_Contains has three results: 1, 0, and -1 with a host error set when hashing or comparing
// a key fails. The error is thrown here so that it isn't read as "present".
bool has_key(py::handle dict, py::handle key) {
  int r = PyDict_Contains(dict.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// True when every key of `data` is one of `fields` (and the required ones are
// there), so the record can be made natively; anything else goes to the
// record's own constructor, which refuses it with the host's message.
bool fields_only(py::handle data, std::initializer_list<py::handle> fields,
                 std::initializer_list<py::handle> required) {
  // Counting the known fields finds strangers without walking the dictionary. With the fields
  // name, value and is_symbolic, {name, value} gives 2 known of 2 keys and passes, while {name, x}
  // gives 1 of 2 and fails. A field listed twice in `fields` would be counted twice and break the
  // comparison.
  size_t known = 0;
  for (py::handle f : fields) known += has_key(data, f);
  if (known != py::len(data)) return false;
  for (py::handle f : required)
    if (!has_key(data, f)) return false;
  return true;
}

// cls(**entries)
py::object call_with_entries(py::handle cls, py::handle entries) {
  // The entries become keyword arguments, so an unknown or missing field is refused by the class's
  // own call.
  return kv::steal(PyObject_Call(cls.ptr(), classes.empty_tuple.ptr(), entries.ptr()));
}

// Turns a gate kind into the text stored in the dictionary. Anything that is not a GateType member
// passes through unchanged, so a gate whose kind was replaced by another object can still be
// written. The exact type test goes first because it settles the usual case without the isinstance
// call.
py::object member_value(py::handle gate_type) {
  if (!is_exactly(gate_type, classes.gate_type) && !py::isinstance(gate_type, classes.gate_type))
    return py::reinterpret_borrow<py::object>(gate_type);
  // An enumeration member keeps its value in the instance attribute _value_; reading that one
  // avoids the host-level property behind `value`.
  static const kv::Name value_name{"_value_"};
  return hot_getattr(gate_type, value_name);
}

// Derived parameters are left out on purpose: they may carry more fields or their own to_dict,
// which the native paths would pass over.
bool exact_parameter(py::handle v) { return is_exactly(v, classes.parameter); }

// Reads the fields of one of the model's own records straight from its
// instance dictionary (they have no descriptors), falling back to getattr.
class RecordFields {
 public:
  // The instance dictionary is held by reference while the record is merely borrowed, so the
  // record must outlive this object. The dictionary is the live one, not a snapshot: a field
  // changed after construction is seen by the next read.
  explicit RecordFields(py::handle record)
      : record_(record), dict_(kv::steal(PyObject_GenericGetDict(record.ptr(), nullptr))) {}
  // read as a plain dictionary: to_json reads every field of every gate this way
  py::object operator[](py::handle name) const {
    // The C API returns a borrowed reference here. Taking an own one keeps the value alive if host
    // code, run while it is being written, replaces the field.
    if (PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name.ptr())) return py::reinterpret_borrow<py::object>(v);
    // A null result means either a missing key or a failed lookup; only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::getattr(record_, name);
  }

 private:
  py::handle record_;
  py::object dict_;
};

// ---------------------------------------------------------------- Parameter

py::dict parameter_to_dict(py::handle p) {
  // The insertion order fixes the order of the keys in the JSON text. write_parameter writes the
  // same three fields in the same order without this dictionary, so the two must change together.
  py::dict d;
  d[s_name] = py::getattr(p, s_name);
  d[s_value] = py::getattr(p, s_value);
  d[s_is_symbolic] = py::getattr(p, s_is_symbolic);
  return d;
}

// A derived parameter is asked through its own to_dict, so an override decides the form.
py::object parameter_dict_of(py::handle p) {
  return exact_parameter(p) ? parameter_to_dict(p) : p.attr("to_dict")();
}

// The name alone is required: {"name": "t"} is plain, and parameter_from fills in None for the
// value and false for is_symbolic, the defaults the record declares.
bool plain_parameter_data(py::handle data) {
  return fields_only(data, {s_name, s_value, s_is_symbolic}, {s_name});
}

// The native path skips the constructor, so it is taken for the Parameter class itself and not for
// a derived class, whose constructor may do more. Other data is passed on as a copy, and the
// caller's own dictionary is not handed over.
py::object parameter_from(py::handle cls, py::handle data) {
  if (cls.is(classes.parameter) && plain_parameter_data(data))
    return new_parameter(required_item(data, s_name), item_or(data, s_value, py::none()),
                         item_or(data, s_is_symbolic, py::bool_(false)));
  return call_with_entries(cls, kv::steal(PyDict_Copy(data.ptr())));
}

// The dictionary check comes first because the helpers behind parameter_from read `data` with
// PyDict calls, which expect a real dictionary.
py::object parameter_from_data(py::handle data) {
  kv::exact_dict(data, "data");
  return parameter_from(classes.parameter, data);
}

// ---------------------------------------------------------------- Gate

py::dict gate_to_dict(py::handle g) {
  py::dict d;
  d[s_gate_type] = member_value(py::getattr(g, s_gate_type));
  // The targets and the controls go in as the gate's own objects, not copies, so changing the list
  // in the dictionary changes the gate too.
  d[s_targets] = py::getattr(g, s_targets);
  py::object controls = py::getattr(g, s_controls);
  // None is the test for "not set". An empty controls list is still written, and it comes back as
  // an empty list.
  if (!controls.is_none()) d[s_controls] = controls;
  py::object params = py::getattr(g, s_parameters);
  if (!params.is_none()) {
    // Parameters are converted into a new dictionary so that the gate keeps its Parameter objects.
    // {"theta": Parameter, "phi": 0.5} becomes a nested dictionary under theta and the same 0.5
    // under phi.
    py::dict out;
    for_each_item(params, [&](py::handle k, py::handle v) {
      out[k] = is_parameter(v) ? parameter_dict_of(v) : py::reinterpret_borrow<py::object>(v);
    });
    d[s_parameters] = out;
  }
  py::object name = py::getattr(g, s_name);
  if (!name.is_none()) d[s_name] = name;
  return d;
}

bool same_value(py::handle a, py::handle b) {
  // The comparison counts an object as equal to itself before it asks for ==. Two separately read
  // NaN values therefore do not agree, and a parameter holding one gets no twin.
  int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) PyErr_Clear();  // values that cannot be compared are simply not linked
  return same > 0;
}

}  // namespace

// A gate read back inside a circuit refers to the registry's Parameter of the
// same name when the two agree, so that binding the circuit reaches the gate.
py::object registered_twin(py::handle registry, py::handle name, py::handle value, py::handle is_symbolic) {
  // A gate read on its own has no registry, so it gets new Parameters.
  if (!registry) return py::object();
  try {
    // The hash is tried before the lookup, which would otherwise raise for a name such as a list.
    // Data from JSON can hold one, since the name's type is not checked.
    py::hash(name);
  } catch (const py::error_already_set&) {
    return py::object();  // an unhashable name has no twin
  }
  py::object candidate = kv::get_or(registry, name);
  if (!candidate || !exact_parameter(candidate)) return py::object();
  // The registry key and the name inside the Parameter are separate data and may differ, so the
  // name is compared along with the value and the flag. If any of the three disagrees, the gate
  // keeps its own Parameter with the data it was written with.
  RecordFields field(candidate);
  if (same_value(field[s_name], name) && same_value(field[s_value], value) &&
      same_value(field[s_is_symbolic], is_symbolic))
    return candidate;
  return py::object();
}

namespace {

// A parameter dictionary inside a gate: the registry's twin, or a new Parameter.
py::object gate_parameter_from(py::handle data, py::handle registry) {
  kv::exact_dict(data, "data");
  // Data with an unknown key or without a name takes the constructor's path for its refusal, and
  // no twin is looked for.
  if (!plain_parameter_data(data)) return parameter_from(classes.parameter, data);
  py::object name = required_item(data, s_name);
  py::object value = item_or(data, s_value, py::none());
  py::object is_symbolic = item_or(data, s_is_symbolic, py::bool_(false));
  // The twin is the registry's object itself, so several gates that name the same parameter share
  // one object.
  if (py::object twin = registered_twin(registry, name, value, is_symbolic)) return twin;
  return new_parameter(name, value, is_symbolic);
}

py::dict gate_parameters_from(py::handle given, py::handle registry) {
  py::dict params;
  for_each_item(given, [&](py::handle k, py::handle v) {
    // A dictionary counts as a parameter when it has the key "name". {"name": "t", "value": 0.5}
    // becomes a Parameter, while {"scale": 2} stays the dictionary it is.
    bool named = py::isinstance<py::dict>(v) && kv::contains(v, s_name);
    params[k] = named ? gate_parameter_from(v, registry) : py::reinterpret_borrow<py::object>(v);
  });
  return params;
}

py::object gate_from(py::handle cls, py::handle data, py::handle registry) {
  py::object given = item_or(data, s_parameters, py::none());
  py::object params = given.is_none() ? given : gate_parameters_from(given, registry);
  // The parameters were already rebuilt above, so both paths below use the same ones. new_gate
  // does the kind lookup, the one-number target form and the target count check that the
  // constructor would do in __post_init__.
  if (cls.is(classes.gate) &&
      fields_only(data, {s_gate_type, s_targets, s_controls, s_parameters, s_name},
                  {s_gate_type, s_targets}))
    return new_gate(required_item(data, s_gate_type), required_item(data, s_targets),
                    item_or(data, s_controls, py::none()), params, item_or(data, s_name, py::none()));
  // The copy is needed because the rebuilt parameters replace the entry in it; the caller's data
  // must stay as it was given.
  py::object entries = kv::steal(PyDict_Copy(data.ptr()));
  if (!given.is_none()) entries[s_parameters] = params;
  return call_with_entries(cls, entries);
}

// ---------------------------------------------------------------- UnifiedCircuit

py::dict circuit_to_dict(py::handle self) {
  CollectorPause pause;
  py::dict d;
  d[s_n_qubits] = py::getattr(self, s_n_qubits);
  py::list gates;
  // The exact type decides for each gate, so a list may mix plain gates with derived ones that
  // write themselves.
  for (py::handle gate : py::getattr(self, s_gates))
    gates.append(is_exactly(gate, classes.gate) ? gate_to_dict(gate) : gate.attr("to_dict")());
  d[s_gates] = gates;
  py::dict registry;
  for_each_item(py::getattr(self, s_parameters),
                [&](py::handle k, py::handle p) { registry[k] = parameter_dict_of(p); });
  d[s_parameters] = registry;
  // The metadata object itself goes in, without a copy, so the dictionary and the circuit share
  // it.
  d[s_metadata] = py::getattr(self, s_metadata_attr);
  return d;
}

// `level` is the nesting depth of the object being written: its values are one level deeper, and
// it closes at its own level.
void write_parameter(kv::JsonText& out, py::handle p, int level) {
  if (!exact_parameter(p)) {
    out.value(p.attr("to_dict")(), level);
    return;
  }
  RecordFields field(p);
  bool first = true;
  out.open_object();
  out.member(first, level, "name");
  out.value(field[s_name], level + 1);
  out.member(first, level, "value");
  out.value(field[s_value], level + 1);
  out.member(first, level, "is_symbolic");
  out.value(field[s_is_symbolic], level + 1);
  out.close_object(level);
}

// The gate's dictionary written straight from the record, byte for byte as the
// dictionary itself would be written.
void write_gate(kv::JsonText& out, py::handle g, int level) {
  if (!is_exactly(g, classes.gate)) {
    out.value(g.attr("to_dict")(), level);
    return;
  }
  RecordFields field(g);
  py::object params = field[s_parameters];
  // Parameters held in something other than a plain dictionary cannot be sized and walked as one
  // below. gate_to_dict first gathers them into a plain dictionary, which the general writer then
  // takes.
  if (!params.is_none() && !PyDict_CheckExact(params.ptr())) {
    out.value(gate_to_dict(g), level);
    return;
  }
  bool first = true;
  out.open_object();
  out.member(first, level, "gate_type");
  out.value(member_value(field[s_gate_type]), level + 1);
  out.member(first, level, "targets");
  out.value(field[s_targets], level + 1);
  py::object controls = field[s_controls];
  if (!controls.is_none()) {
    out.member(first, level, "controls");
    out.value(controls, level + 1);
  }
  if (!params.is_none()) {
    out.member(first, level, "parameters");
    // An empty dictionary goes to the general writer, so its text is the one that writer gives for
    // an empty container.
    if (PyDict_GET_SIZE(params.ptr()) == 0) {
      out.value(params, level + 1);
    } else {
      // The nested object needs its own first-member flag, because the gate's own flag is still in
      // use for the name that may follow. For a gate at level 2, the parameters object is at level
      // 3 and each value in it at level 4.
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
  py::object name = field[s_name];
  if (!name.is_none()) {
    out.member(first, level, "name");
    out.value(name, level + 1);
  }
  out.close_object(level);
}

py::object circuit_to_json(py::handle self) {
  // Looked up once, at the first call, when the class has already been built. Both sides of the
  // comparison below are read from a class, which gives the plain function; a method read from an
  // instance is a new object each time and would not match by identity.
  static const kv::Kept ours{classes.circuit.attr("to_dict")};
  py::object to_dict = py::type::handle_of(self).attr(s_to_dict);
  py::object registry = py::getattr(self, s_parameters);
  // a copy: writing may run host code that changes the circuit's own list
  py::list gates = kv::list_of(py::getattr(self, s_gates));
  // a gate takes about 150 characters; growing the text in place would copy it repeatedly
  kv::JsonText out(256 + 160 * static_cast<size_t>(PyList_GET_SIZE(gates.ptr())));
  // The second test also guards the code below, which uses PyDict_GET_SIZE on the registry and so
  // needs a real dictionary.
  if (!to_dict.is(ours) || !PyDict_CheckExact(registry.ptr())) {
    // a derived circuit's own dictionary form is what gets written
    out.value(self.attr("to_dict")(), 0);
    return out.text();
  }
  bool first = true;
  out.open_object();
  out.member(first, 0, "n_qubits");
  out.value(py::getattr(self, s_n_qubits), 1);
  out.member(first, 0, "gates");
  if (PyList_GET_SIZE(gates.ptr()) == 0) {
    out.value(gates, 1);
  } else {
    bool first_gate = true;
    out.open_list();
    // The copied list holds a reference to each gate, so the borrowed item stays valid while
    // write_gate runs host code.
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
  out.value(py::getattr(self, s_metadata_attr), 1);
  out.close_object(0);
  return out.text();
}

py::object circuit_from(py::handle cls, py::handle data) {
  CollectorPause pause;
  // The class is called with the number of qubits alone and the rest is set afterwards, so a
  // derived class must accept that single argument.
  py::object circuit = cls(required_item(data, s_n_qubits));
  // The registry is complete before the first gate is read, since each gate looks for its twins in
  // it.
  py::dict registry;
  for_each_item(required_item(data, s_parameters),
                [&](py::handle k, py::handle p) { registry[k] = parameter_from_data(p); });
  py::setattr(circuit, s_parameters, registry);
  py::list gates;
  for (py::handle entry : required_item(data, s_gates)) {
    kv::exact_dict(entry, "data");
    gates.append(gate_from(classes.gate, entry, registry));
  }
  py::setattr(circuit, s_gates, gates);
  // Only a missing key gives an empty dictionary; a stored None stays None. Metadata that is
  // present is set as the caller's object, without a copy.
  py::setattr(circuit, s_metadata_attr,
              has_key(data, s_metadata) ? required_item(data, s_metadata) : py::object(py::dict()));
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

// The null registry marks a gate read outside a circuit, so its parameters are not linked to
// anything.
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
            py::object from_dict = py::getattr(cls, s_from_dict);
            // the text is read natively only where from_dict is this class's own
            bool own = kv::is_bound_method(from_dict, classes.from_dict_fn, cls);
            // An empty result means the native reader declined the text, and the host's reader
            // starts again from the beginning. A host error raised while the circuit is being
            // built passes straight through and does not lead to a second attempt.
            if (own)
              if (py::object circuit = circuit_from_json_text(cls, c["json_str"])) return circuit;
            static const kv::Kept json = kv::import("json");
            return from_dict(json.attr("loads")(c["json_str"]));
          },
          "A circuit from its JSON text.");
}

}  // namespace korvid::core::ambrelith
