// UnifiedCircuit: the framework-neutral circuit, built gate by gate or layer by layer.
#include <algorithm>
#include <vector>

#include "deep_copy.h"
#include "engine/refusals.h"
#include "model.h"

namespace korvid::core::ambrelith {

namespace {

constexpr const char* kNeedsOneQubit = "Circuit must have at least 1 qubit";
constexpr const char* kUnknownPattern = "Unknown entanglement pattern: {}";
constexpr const char* kNoInvolvedQubit = "max() arg is an empty sequence";

[[noreturn]] void raise_out_of_range(py::handle n_qubits, py::handle qubit) {
  kv::value_error(kv::sformat(engine::kQubitOutOfRange, kv::text(text_of(n_qubits)), kv::text(text_of(qubit))));
}

// A new list of the items, built in place through the C API: add_gate makes one for a qubit given as a number.
py::object list_of(std::initializer_list<py::handle> items) {
  PyObject* list = kv::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (py::handle h : items) PyList_SET_ITEM(list, i++, h.inc_ref().ptr());
  return py::reinterpret_steal<py::object>(list);
}

// ---------------------------------------------------------------- the registry
// The registry is normally a plain dictionary, read in place through the C API (every parametrised
// gate added looks its names up); anything else is used as a mapping.

bool registry_has(py::handle reg, py::handle key) {
  int r = PyDict_CheckExact(reg.ptr()) ? PyDict_Contains(reg.ptr(), key.ptr())
                                       : PySequence_Contains(reg.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object registry_get(py::handle reg, py::handle key) {
  if (PyDict_CheckExact(reg.ptr())) {
    if (PyObject* v = PyDict_GetItemWithError(reg.ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    kv::key_error(key);
  }
  return py::object(reg[key]);
}

void registry_set(py::handle reg, py::handle key, py::handle value) {
  reg[key] = value;
}

// The registry's Parameter of a text name, registered as symbolic on first use.
py::object registered(py::handle reg, py::handle name) {
  if (PyDict_CheckExact(reg.ptr()) && PyUnicode_CheckExact(name.ptr())) {
    // one lookup: a plain dictionary and a plain str run no host code between test and read
    if (PyObject* p = PyDict_GetItemWithError(reg.ptr(), name.ptr())) return py::reinterpret_borrow<py::object>(p);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object p = new_parameter(name, py::none(), py::bool_(true));
    registry_set(reg, name, p);
    return p;
  }
  if (!registry_has(reg, name)) registry_set(reg, name, new_parameter(name, py::none(), py::bool_(true)));
  return registry_get(reg, name);
}

// ---------------------------------------------------------------- qubit ranges

// `q >= n_qubits or q < 0`, natively for plain integers: add_gate checks every qubit it
// is given, so this is on the construction hot path (benchmarks/circuit_bench.py, build).
class QubitRange {
 public:
  explicit QubitRange(py::object n_qubits) : n_(std::move(n_qubits)) {
    if (std::optional<long long> limit = kv::exact_i64(n_)) {
      limit_ = *limit;
      native_ = true;
    }
  }

  void check(py::handle q) const {
    PyObject* o = q.ptr();
    if (native_ && PyLong_CheckExact(o)) {
      std::optional<long long> v = kv::exact_i64(q);  // nothing for an int past 64 bits: out of range
      if (!v || *v < 0 || *v >= limit_) raise_out_of_range(n_, q);
      return;
    }
    // other numbers compare as the host compares them
    int above = PyObject_RichCompareBool(o, n_.ptr(), Py_GE);
    if (above < 0) throw py::error_already_set();
    if (above) raise_out_of_range(n_, q);
    static const kv::Kept zero{py::int_(0)};
    int below = PyObject_RichCompareBool(o, zero.ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below) raise_out_of_range(n_, q);
  }

  const py::object& n_qubits() const { return n_; }

 private:
  py::object n_;
  long long limit_ = 0;
  bool native_ = false;
};

// Each element, held while fn runs. Through the C API: depth visits every qubit of every gate this way.
template <class Fn>
void for_each_element(py::handle seq, Fn&& fn) {
  PyObject* o = seq.ptr();
  if (PyList_CheckExact(o)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) fn(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i)));
    return;
  }
  py::object it = kv::steal(PyObject_GetIter(o));
  while (PyObject* item = PyIter_Next(it.ptr())) fn(py::reinterpret_steal<py::object>(item));
  if (PyErr_Occurred()) throw py::error_already_set();
}

// A truth value, which a count would read as 0 or 1: the host's bool, numpy's (a scalar or an array)
// or a bool tensor.
bool is_truth_value(py::handle q) {
  if (PyBool_Check(q.ptr())) return true;
  py::object dtype = kv::maybe_attr(q, "dtype");
  if (!dtype) return false;
  if (py::object kind = kv::maybe_attr(dtype, "kind")) return kv::equal(kind, "b");  // numpy
  PyObject* torch = PyImport_GetModule(py::str("torch").ptr());  // loaded already when a tensor is given
  if (!torch) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  return dtype.is(py::reinterpret_steal<py::object>(torch).attr("bool"));
}

// One qubit as a gate stores it: a plain int as given; an integral float or another index type as its
// int; a fraction, a truth value or a non-number refused as a count is, the element named by its place.
py::object qubit_index(py::handle q, const char* list_name, Py_ssize_t at) {
  if (PyLong_CheckExact(q.ptr())) return py::reinterpret_borrow<py::object>(q);
  const std::string name = std::string(list_name) + "[" + std::to_string(at) + "]";
  if (is_truth_value(q)) kv::raise_argument_type(name, "int", q);
  return kv::to_count(q, name);
}

// The qubits of one gate, each a whole number in range and none twice among targets and controls:
// a qubit given twice would reach a backend as a gate no SDK runs.
class GateQubits {
 public:
  explicit GateQubits(const QubitRange& range) : range_(range) {}

  // The list to store: `list` itself when each element was a plain int already, else a new list of the ints.
  py::object take(py::handle list, const char* list_name) {
    std::vector<py::object> items;
    bool changed = false;
    Py_ssize_t at = 0;
    for (py::handle q : kv::each(list)) {
      py::object index = qubit_index(q, list_name, at++);
      changed |= !index.is(q);
      range_.check(index);
      if (std::optional<long long> v = kv::exact_i64(index)) {
        if (std::find(seen_.begin(), seen_.end(), *v) != seen_.end())
          kv::value_error(kv::sformat(engine::kRepeatedQubit, index));
        seen_.push_back(*v);
      }
      items.push_back(std::move(index));
    }
    if (!changed) return py::reinterpret_borrow<py::object>(list);
    py::list out(items.size());
    for (size_t i = 0; i < items.size(); ++i) out[i] = items[i];
    return out;
  }

 private:
  const QubitRange& range_;
  std::vector<long long> seen_;
};

constexpr const char* kNotQubits = "Argument '{}' must be a qubit index (int) or a sequence of them, got {}";

// The qubits of targets or controls as a list: a list as given, any other ordered sequence (a tuple,
// an array, a tensor) as the list of its elements. Text, sets, mappings and what cannot be iterated
// (a number other than an int, a 0-d array) are refused by name.
py::object qubit_sequence(py::handle given, const char* list_name) {
  PyObject* o = given.ptr();
  if (PyList_Check(o)) return py::reinterpret_borrow<py::object>(given);
  auto refuse = [&]() { kv::type_error(kv::sformat(kNotQubits, list_name, kv::text(kv::type_name(given)))); };
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyAnySet_Check(o) || PyDict_Check(o)) refuse();
  PyObject* it = PyObject_GetIter(o);
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    refuse();
  }
  return kv::list_of(py::reinterpret_steal<py::object>(it));
}

// Targets, then controls unless None, checked as GateQubits checks them: each element of any sequence,
// so targets and controls come back as lists of ints, as the gate stores them.
void check_involved_qubits(py::object& targets, py::object& controls, const QubitRange& range) {
  GateQubits qubits(range);
  targets = qubits.take(qubit_sequence(targets, "targets"), "targets");
  if (!controls.is_none()) controls = qubits.take(qubit_sequence(controls, "controls"), "controls");
}

// numpy's complex scalars (refused), recognised without importing numpy: the host's table of loaded
// modules, which pybind11 does not reach.
struct ArrayScalars {
  kv::Kept complex;
  bool loaded() {
    if (complex) return true;
    PyObject* np = PyImport_GetModule(py::str("numpy").ptr());
    if (!np) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;  // numpy not loaded: the value cannot be one of its scalars
    }
    complex = py::reinterpret_steal<py::object>(np).attr("complexfloating");
    return true;
  }
};
ArrayScalars array_scalars;

// The refusals of one value rule: a gate's parameter, or a value bound to a parameter.
struct ValueRefusals {
  const char* not_a_value;
  const char* not_one_number;
};
constexpr ValueRefusals kGateValue{
    "Gate parameter {!r} must be a real number, a parameter name (str) or a Parameter, got {}",
    "Gate parameter {!r} must be one real number, got a {} of shape {}"};
constexpr ValueRefusals kBoundValue{"Value of parameter {!r} must be a real number, got {}",
                                    "Value of parameter {!r} must be one real number, got a {} of shape {}"};

// Complex numbers, numpy's complex scalars and complex arrays or tensors: a real part is never taken silently.
bool is_complex_valued(py::handle value) {
  if (PyComplex_Check(value.ptr())) return true;
  if (array_scalars.loaded() && py::isinstance(value, array_scalars.complex)) return true;
  py::object dtype = kv::maybe_attr(value, "dtype");
  if (!dtype) return false;
  if (py::object is_complex = kv::maybe_attr(dtype, "is_complex")) return kv::is_true(is_complex);  // torch
  py::object kind = kv::maybe_attr(dtype, "kind");  // numpy
  return kind && kv::equal(kind, "c");
}

// Any other real scalar as its float, as float() takes one: numpy's scalars, a 0-d array, a one-number
// tensor, a Decimal, anything with __float__ or __index__. The rest is refused naming the key and the
// type, an array of more than one number also its shape.
py::object real_scalar(py::handle key, py::handle value, const ValueRefusals& refusals) {
  auto refuse = [&]() { kv::type_error(kv::sformat(refusals.not_a_value, key, kv::text(kv::type_name(value)))); };
  PyNumberMethods* nb = Py_TYPE(value.ptr())->tp_as_number;
  if (!nb || !(nb->nb_float || nb->nb_index)) refuse();
  if (py::object shape = kv::maybe_attr(value, "shape")) {
    py::object dims = kv::tuple_of(shape);
    if (py::len(dims) != 0)
      kv::type_error(kv::sformat(refusals.not_one_number, key, kv::text(kv::type_name(value)), dims));
  }
  if (is_complex_valued(value)) refuse();
  try {
    return kv::float_of(value);
  } catch (py::error_already_set& e) {
    if (!kv::is_ordinary_error(e)) throw;
    kv::raise_from(PyExc_TypeError, kv::sformat(refusals.not_a_value, key, kv::text(kv::type_name(value))), e);
  }
}

// A host int or float as given (JSON writes both), any other real scalar as its float.
py::object real_value(py::handle key, py::handle value, const ValueRefusals& refusals) {
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) return py::reinterpret_borrow<py::object>(value);
  return real_scalar(key, value, refusals);
}

// The gate's own parameter map: text names become the registry's shared Parameter. Every value is
// taken before any name is registered, so a refused value leaves the registry as it was. Read and
// written in place through the C API: most gates of a variational circuit carry a parameter.
py::object gate_parameters(py::handle self, py::handle given) {
  std::vector<std::pair<py::object, py::object>> entries;
  for (auto [key, item] : kv::items(given)) {
    py::object value = py::isinstance<py::str>(item) || is_parameter(item) ? py::reinterpret_borrow<py::object>(item)
                                                                            : real_value(key, item, kGateValue);
    entries.emplace_back(py::reinterpret_borrow<py::object>(key), std::move(value));
  }
  py::object out = py::dict();
  py::object reg = hot_getattr(self, s_parameters);
  for (auto& [key, value] : entries) {
    if (py::isinstance<py::str>(value)) {
      value = registered(reg, value);
    } else if (is_parameter(value) && kv::is_true(hot_getattr(value, s_is_symbolic))) {
      py::object name = hot_getattr(value, s_name);
      if (!registry_has(reg, name)) registry_set(reg, name, value);
    }
    if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

py::object as_list_if_int(py::handle value) {
  return py::isinstance<py::int_>(value) ? list_of({value}) : py::reinterpret_borrow<py::object>(value);
}

py::object add_gate(py::handle self, py::handle gate_type, py::handle targets_in, py::handle controls_in,
                    py::handle parameters, py::handle name) {
  py::object targets = as_list_if_int(targets_in);
  py::object controls = as_list_if_int(controls_in);
  QubitRange range(hot_getattr(self, s_n_qubits));
  check_involved_qubits(targets, controls, range);
  py::object params = parameters.is_none() ? py::object(py::none()) : gate_parameters(self, parameters);
  py::object gate = new_gate(gate_type, targets, controls, params, name);
  kv::append(hot_getattr(self, s_gates), gate);
  hot_setattr(self, s_depth_attr, py::none());
  return py::reinterpret_borrow<py::object>(self);
}

// add_gate as the object offers it: ours natively, a derived class's through the host.
class AddGate {
 public:
  explicit AddGate(py::handle self) : self_(self) {
    py::object bound = hot_getattr(self, s_add_gate);
    native_ = kv::is_bound_method(bound, classes.add_gate_fn, self);
    if (!native_) bound_ = std::move(bound);
  }
  void operator()(py::handle gate_type, py::handle targets, py::handle parameters) const {
    if (native_) {
      add_gate(self_, gate_type, targets, py::none(), parameters, py::none());
    } else if (parameters.is_none()) {
      bound_(gate_type, targets);
    } else {
      bound_(py::arg("gate_type") = gate_type, py::arg("targets") = targets, py::arg("parameters") = parameters);
    }
  }

 private:
  py::handle self_;
  py::object bound_;
  bool native_ = false;
};

// operator.index(value), as a native size: the host's OverflowError past it, where pybind11's cast
// would raise its own error
Py_ssize_t index_of(py::handle value) {
  py::object index = kv::index(value);
  Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// ---------------------------------------------------------------- depth

constexpr const char* kNotAnIndex = "list indices must be integers or slices, not {}";

// Layered depth: each gate starts after the last gate on any of its qubits. The
// per-qubit table is sized as the host's `[0] * n_qubits` would be, with its
// refusals: OverflowError past an index, MemoryError when it cannot be allocated. Through the
// C API: depth is a hot path that benchmarks/circuit_bench.py measures.
py::object compute_depth(py::handle self) {
  py::object n_qubits = hot_getattr(self, s_n_qubits);
  Py_ssize_t n = kv::index_sized(n_qubits, PyExc_OverflowError);
  std::vector<long long> slot(static_cast<size_t>(std::max<Py_ssize_t>(n, 0)), 0);
  std::vector<Py_ssize_t> involved;

  auto collect = [&](py::handle q) {
    PyObject* o = q.ptr();
    Py_ssize_t i;
    if (PyLong_CheckExact(o)) {
      std::optional<long long> v = kv::exact_i64(q);
      i = v ? static_cast<Py_ssize_t>(*v) : -1;
    } else if (PyIndex_Check(o)) {
      i = index_of(q);
    } else {
      kv::type_error(kv::sformat(kNotAnIndex, kv::text(kv::type_name(q))));
    }
    // an index that never went through add_gate's check is refused, never used
    if (i < 0 || i >= n) raise_out_of_range(n_qubits, q);
    involved.push_back(i);
  };

  for_each_element(hot_getattr(self, s_gates), [&](py::handle gate) {
    involved.clear();
    for_each_element(hot_getattr(gate, s_targets), collect);
    py::object controls = hot_getattr(gate, s_controls);
    if (!controls.is_none() && kv::is_true(controls)) for_each_element(controls, collect);
    if (involved.empty()) kv::value_error(kNoInvolvedQubit);
    long long ready = 0;
    for (Py_ssize_t q : involved) ready = std::max(ready, slot[q]);
    for (Py_ssize_t q : involved) slot[q] = ready + 1;
  });
  long long depth = slot.empty() ? 0 : *std::max_element(slot.begin(), slot.end());
  return py::int_(depth);
}

// ---------------------------------------------------------------- operations

void init(kv::Call& c) {
  py::handle self = c.self();
  py::object n = c.get("n_qubits");
  if (kv::compare(n, py::int_(1), Py_LT)) kv::value_error(kNeedsOneQubit);
  py::setattr(self, s_n_qubits, n);
  py::setattr(self, s_gates, py::list());
  py::setattr(self, s_parameters, py::dict());
  py::setattr(self, s_metadata_attr, py::dict());
  py::setattr(self, s_depth_attr, py::none());
}

py::object add_gate_op(kv::Call& c) {
  return add_gate(c.self(), c["gate_type"], c["targets"], c["controls"], c["parameters"], c["name"]);
}

py::object add_parameterized_layer(kv::Call& c) {
  py::handle self = c.self();
  py::object qubits = c.get("qubits");
  if (qubits.is_none()) {
    Py_ssize_t n = index_of(py::getattr(self, s_n_qubits));
    py::list all;
    for (Py_ssize_t q = 0; q < n; ++q) all.append(py::int_(q));
    qubits = all;
  }
  // f"{param_prefix}_{q}"
  py::str prefix = c["param_prefix"] + py::str("_");
  AddGate add(self);
  for_each_element(qubits, [&](py::handle q) {
    py::dict params;
    params[s_angle] = prefix + kv::text(text_of(q));
    add(c["gate_type"], list_of({q}), params);
  });
  return py::reinterpret_borrow<py::object>(self);
}

py::object add_entangling_layer(kv::Call& c) {
  py::handle self = c.self();
  std::string pattern = c.str("pattern");
  if (pattern != "linear" && pattern != "circular" && pattern != "full")
    kv::value_error(kv::sformat(kUnknownPattern, kv::text(pattern)));
  Py_ssize_t n = index_of(py::getattr(self, s_n_qubits));
  std::vector<std::pair<Py_ssize_t, Py_ssize_t>> pairs;
  if (pattern == "full") {
    for (Py_ssize_t i = 0; i < n; ++i)
      for (Py_ssize_t j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
  } else {
    for (Py_ssize_t i = 0; i + 1 < n; ++i) pairs.emplace_back(i, i + 1);
    if (pattern == "circular" && n > 2) pairs.emplace_back(n - 1, 0);
  }
  AddGate add(self);
  for (auto [a, b] : pairs) add(c["gate_type"], list_of({py::int_(a), py::int_(b)}), py::none());
  return py::reinterpret_borrow<py::object>(self);
}

py::object depth(kv::Call& c) {
  py::handle self = c.self();
  py::object cached = py::getattr(self, s_depth_attr);
  if (!cached.is_none()) return cached;
  py::object d = compute_depth(self);
  py::setattr(self, s_depth_attr, d);
  return d;
}

py::object n_parameters(kv::Call& c) {
  return py::int_(py::len(py::getattr(c.self(), s_parameters)));
}

py::object get_parameter_names(kv::Call& c) {
  py::object keys = py::getattr(c.self(), s_parameters).attr("keys")();
  return kv::list_of(keys);  // list(keys): a new list, even from a list
}

void bind(py::handle p, py::handle value) {
  py::setattr(p, s_value, value);
  py::setattr(p, s_is_symbolic, py::bool_(false));
}

// Every record of a registered name takes its value, read by add_gate's value rule: the registry's and
// any other a gate holds under that name (a second Parameter of a name already registered, a record read
// back that differs from the registry's), so no gate of a bound name is left symbolic.
py::object bind_parameters(kv::Call& c) {
  py::object bound = c.self().attr("copy")();
  py::object reg = py::getattr(bound, s_parameters);
  py::dict values;  // the registered names' values, as bound
  for (auto [k, v] : kv::items(c["values"])) {
    // held while the registry answers, which may run host code
    py::object name = py::reinterpret_borrow<py::object>(k), given = py::reinterpret_borrow<py::object>(v);
    if (!registry_has(reg, name)) continue;
    py::object value = real_value(name, given, kBoundValue);
    bind(registry_get(reg, name), value);
    values[name] = value;
  }
  if (values.empty()) return bound;
  for (py::handle gate : kv::each(py::getattr(bound, s_gates))) {
    py::object params = py::getattr(gate, s_parameters);
    if (params.is_none()) continue;
    for (auto [key, item] : kv::items(params)) {
      if (!is_parameter(item)) continue;
      py::object name = py::getattr(item, s_name);
      if (PyObject_Hash(name.ptr()) == -1) {
        PyErr_Clear();  // an unhashable name is no name of the registry
        continue;
      }
      py::object value = kv::get_or(values, name);
      if (value && registry_has(reg, name)) bind(item, value);
    }
  }
  return bound;
}

py::object copy(kv::Call& c) { return deep_copy(c.self()); }

py::object length(kv::Call& c) { return py::int_(py::len(py::getattr(c.self(), s_gates))); }

std::string gate_count_text(py::handle self) {
  return std::to_string(py::len(py::getattr(self, s_gates)));
}

py::object representation(kv::Call& c) {
  py::handle self = c.self();
  std::string text = "UnifiedCircuit(n_qubits=" + text_of(py::getattr(self, s_n_qubits)) +
                     ", n_gates=" + gate_count_text(self) + ", n_parameters=" + text_of(self.attr("n_parameters")) +
                     ", depth=" + text_of(self.attr("depth")) + ")";
  return kv::text(text);
}

py::object display(kv::Call& c) {
  py::handle self = c.self();
  std::string text = "UnifiedCircuit:\n  Qubits: " + text_of(py::getattr(self, s_n_qubits)) +
                     "\n  Gates: " + gate_count_text(self) + "\n  Depth: " + text_of(self.attr("depth")) +
                     "\n  Parameters: " + text_of(self.attr("n_parameters"));
  py::object reg = py::getattr(self, s_parameters);
  if (kv::is_true(reg)) {
    text += "\n  Parameter names:";
    py::list sorted = kv::list_of(reg);  // list(reg), a new list even from a list
    sorted.attr("sort")();
    for (py::handle name : kv::each(sorted)) text += "\n    - " + text_of(name);
  }
  return kv::text(text);
}

}  // namespace

void define_UnifiedCircuit(kv::Module& mod) {
  kv::Defaults defaults{{"cnot", classes.gate_type.attr("CNOT")}};
  kv::ClassDef cls = mod.class_("UnifiedCircuit");
  cls.doc("A framework-neutral quantum circuit: a fixed number of qubits, the gates in order of "
          "execution, a registry of symbolic parameters by name, metadata and a cached depth.")
      .def("__init__(self, n_qubits: count)", init)
      .def("add_gate(self, gate_type, targets, controls=None, parameters: dict | None = None, "
           "name: str | None = None)",
           add_gate_op,
           "Appends one gate; returns the circuit. targets and controls are a qubit index or a sequence of "
           "them (a list, tuple, array or tensor), each a whole number in range and none twice, stored as a "
           "list of ints. A parameter value is a name (str, registered as symbolic), a Parameter, or a real "
           "number: an int or float as given, any other real scalar as its float.")
      .def("add_parameterized_layer(self, gate_type, param_prefix: str, qubits: list | None = None)",
           add_parameterized_layer,
           "Adds one rotation per qubit, each with its own symbolic angle <prefix>_<qubit>; returns the circuit.")
      .def("add_entangling_layer(self, gate_type=$cnot, pattern: str = 'linear')", add_entangling_layer,
           "Adds two-qubit gates along a linear, circular or full pattern; returns the circuit.", defaults)
      .property("depth", depth, {}, "Layered depth, computed once and cached until the next add_gate.")
      .property("n_parameters", n_parameters, {}, "Number of registered parameters.")
      .def("get_parameter_names(self)", get_parameter_names, "Registered names, in registration order.")
      .def("bind_parameters(self, values: dict)", bind_parameters,
           "A copy of the circuit in which every Parameter of a registered name in values, in the registry "
           "and in the gates, takes that value (a real number, read as add_gate reads one); this circuit is "
           "left unchanged.")
      .def("copy(self)", copy, "A deep copy that keeps the sharing of parameters between registry and gates.")
      .def("__len__(self)", length)
      .def("__repr__(self)", representation)
      .def("__str__(self)", display);
  add_circuit_forms(cls);
  classes.circuit = cls.build();
  classes.add_gate_fn = classes.circuit.attr("add_gate");
  classes.from_dict_fn = classes.circuit.attr("from_dict").attr("__func__");
}

}  // namespace korvid::core::ambrelith
