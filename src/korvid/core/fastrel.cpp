// korvid.core.fastrel: the strategy-driven circuit optimizer. Loading it gives
// every UnifiedCircuit an `optimize` operation.
//
// The passes rewrite the ordered gate list, looking only at neighbouring
// entries. Every internal step is an operation of the optimizer object, so a
// derived optimizer that replaces one changes every strategy that uses it; the
// pair tests run natively unless they have been replaced.
#include "kv/kv.h"

namespace fastrel {

namespace {

constexpr const char* kModule = "korvid.core.fastrel";
constexpr const char* kUnknownStrategy = "Unknown optimization strategy: ";
constexpr const char* kConverterModule = "korvid.core.circuit_converters";
constexpr const char* kConverterClass = "IonQNativeConverter";

// ---------------------------------------------------------------- host plumbing

py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }
PyObject* intern(const char* s) { return kv::check(PyUnicode_InternFromString(s)); }

struct Names {
  PyObject *gates, *parameters, *n_qubits, *depth, *gate_type, *targets, *controls, *angle, *strategy,
      *target_backend, *metrics, *add_gate;
  PyObject *auto_, *none, *basic, *aggressive, *ionq_native, *depth_strategy, *gate_count;
  PyObject *gates_cancel, *try_merge_rotations, *can_commute;
};
Names names;

// What the optimizer uses of the circuit model, taken once at load.
struct Model {
  PyObject* circuit = nullptr;
  PyObject* gate = nullptr;
  PyObject* gate_type = nullptr;
  PyObject *H = nullptr, *CNOT = nullptr, *CZ = nullptr;
  PyObject* self_inverse = nullptr;    // two equal neighbours cancel
  PyObject* rotation_gates = nullptr;  // two equal neighbours merge
  PyObject* z_gates = nullptr;         // diagonal: commute on the same qubits
  PyObject* metrics = nullptr;         // OptimizationMetrics
  PyObject* optimizer = nullptr;       // CircuitOptimizer
  // the optimizer's own pair tests, to see whether an object replaced them
  PyObject *own_gates_cancel = nullptr, *own_try_merge = nullptr, *own_can_commute = nullptr;
};
Model model;

py::object getattr(py::handle o, PyObject* name) { return kv::steal(PyObject_GetAttr(o.ptr(), name)); }
void setattr(py::handle o, PyObject* name, py::handle v) {
  if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) throw py::error_already_set();
}
bool in_set(PyObject* set, py::handle item) {
  int t = PySet_Contains(set, item.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}
Py_ssize_t length(py::handle o) {
  Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}
py::object int_object(Py_ssize_t v) { return kv::steal(PyLong_FromSsize_t(v)); }
std::string text_of(py::handle v) {
  static PyObject* empty = intern("");
  return kv::steal(PyObject_Format(v.ptr(), empty)).cast<std::string>();
}
void append_to(py::handle list, py::handle item) {
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
  } else {
    list.attr("append")(item);
  }
}

template <size_t N>
PyObject* kind_set(const char* const (&kinds)[N]) {
  PyObject* set = kv::check(PySet_New(nullptr));
  for (const char* k : kinds)
    if (PySet_Add(set, py::handle(model.gate_type).attr(k).ptr()) < 0) throw py::error_already_set();
  return set;
}

// A pair test as the optimizer object offers it.
class PairTest {
 public:
  PairTest(py::handle self, PyObject* name, PyObject* own) {
    bound_ = getattr(self, name);
    native_ = PyMethod_Check(bound_.ptr()) && PyMethod_GET_FUNCTION(bound_.ptr()) == own &&
              PyMethod_GET_SELF(bound_.ptr()) == self.ptr();
  }
  bool native() const { return native_; }
  py::object call(py::handle a, py::handle b) const { return bound_(a, b); }

 private:
  py::object bound_;
  bool native_ = false;
};

// ---------------------------------------------------------------- pair tests

bool gates_cancel(py::handle g1, py::handle g2) {
  if (kv::compare(getattr(g1, names.targets), getattr(g2, names.targets), Py_NE)) return false;
  py::object kind = getattr(g1, names.gate_type);
  return kv::compare(kind, getattr(g2, names.gate_type), Py_EQ) && in_set(model.self_inverse, kind);
}

py::object angle_of(py::handle params) {
  if (PyDict_Check(params.ptr())) {
    PyObject* v = PyDict_GetItemWithError(params.ptr(), names.angle);
    if (v) return borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return params.attr("get")(py::handle(names.angle));
}

// Only the host's own integers and floats merge; a symbolic angle never does.
bool plain_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

py::object try_merge_rotations(py::handle g1, py::handle g2) {
  py::object kind = getattr(g1, names.gate_type);
  py::object targets = getattr(g1, names.targets);
  if (kv::compare(kind, getattr(g2, names.gate_type), Py_NE) || kv::compare(targets, getattr(g2, names.targets), Py_NE))
    return py::none();
  if (!in_set(model.rotation_gates, kind)) return py::none();
  py::object p1 = getattr(g1, names.parameters), p2 = getattr(g2, names.parameters);
  if (p1.is_none() || p2.is_none()) return py::none();
  py::object a1 = angle_of(p1), a2 = angle_of(p2);
  if (!plain_number(a1) || !plain_number(a2)) return py::none();
  py::dict params;
  params[names.angle] = kv::steal(PyNumber_Add(a1.ptr(), a2.ptr()));
  return borrow(model.gate)(py::arg("gate_type") = kind, py::arg("targets") = targets,
                            py::arg("parameters") = params);
}

// The qubits a gate touches, natively when they are plain integers.
struct Qubits {
  bool native = true;
  std::vector<long long> list;
  py::object set;
};

bool collect_native(py::handle seq, std::vector<long long>& out) {
  if (!PyList_CheckExact(seq.ptr())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
    PyObject* q = PyList_GET_ITEM(seq.ptr(), i);
    if (!PyLong_CheckExact(q)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(q, &overflow);
    if (overflow) return false;
    out.push_back(v);
  }
  return true;
}

Qubits qubits_of(py::handle gate, bool force_host) {
  Qubits q;
  py::object targets = getattr(gate, names.targets);
  py::object controls = getattr(gate, names.controls);
  bool with_controls = !controls.is_none() && kv::is_true(controls);
  if (!force_host && collect_native(targets, q.list) && (!with_controls || collect_native(controls, q.list))) {
    std::sort(q.list.begin(), q.list.end());
    q.list.erase(std::unique(q.list.begin(), q.list.end()), q.list.end());
    return q;
  }
  q.native = false;
  q.set = kv::steal(PySet_New(targets.ptr()));
  if (with_controls) q.set.attr("update")(controls);
  return q;
}

bool can_commute(py::handle g1, py::handle g2) {
  Qubits q1 = qubits_of(g1, false);
  Qubits q2 = qubits_of(g2, !q1.native);
  if (q1.native && !q2.native) q1 = qubits_of(g1, true);
  bool disjoint, same;
  if (q1.native) {
    std::vector<long long> common;
    std::set_intersection(q1.list.begin(), q1.list.end(), q2.list.begin(), q2.list.end(),
                          std::back_inserter(common));
    disjoint = common.empty();
    same = q1.list == q2.list;
  } else {
    disjoint = length(kv::steal(PyNumber_And(q1.set.ptr(), q2.set.ptr()))) == 0;
    same = !disjoint && kv::compare(q1.set, q2.set, Py_EQ);
  }
  if (disjoint) return true;
  return same && in_set(model.z_gates, getattr(g1, names.gate_type)) &&
         in_set(model.z_gates, getattr(g2, names.gate_type));
}

// ---------------------------------------------------------------- passes

// A fresh circuit of the input's size sharing the input's Parameter objects.
py::object fresh_result(py::handle circuit) {
  py::object result = kv::steal(PyObject_CallOneArg(model.circuit, getattr(circuit, names.n_qubits).ptr()));
  py::object registry = getattr(circuit, names.parameters);
  py::object copied = PyDict_CheckExact(registry.ptr()) ? kv::steal(PyDict_Copy(registry.ptr()))
                                                        : registry.attr("copy")();
  setattr(result, names.parameters, copied);
  return result;
}

py::object gate_list(py::handle circuit) { return kv::steal(PySequence_List(getattr(circuit, names.gates).ptr())); }

py::object basic_optimization(kv::Call& c) {
  py::handle self = c.self(), circuit = c["circuit"];
  py::object result = fresh_result(circuit);
  py::object gates = gate_list(circuit);
  PairTest cancel(self, names.gates_cancel, model.own_gates_cancel);
  PairTest merge(self, names.try_merge_rotations, model.own_try_merge);
  py::object out = getattr(result, names.gates);
  Py_ssize_t i = 0;
  while (i < PyList_GET_SIZE(gates.ptr())) {
    py::object a = borrow(PyList_GET_ITEM(gates.ptr(), i));
    if (i + 1 < PyList_GET_SIZE(gates.ptr())) {
      py::object b = borrow(PyList_GET_ITEM(gates.ptr(), i + 1));
      if (cancel.native() ? gates_cancel(a, b) : kv::is_true(cancel.call(a, b))) {
        i += 2;
        continue;
      }
      py::object merged = merge.native() ? try_merge_rotations(a, b) : merge.call(a, b);
      if (!merged.is_none()) {
        append_to(out, merged);
        i += 2;
        continue;
      }
    }
    append_to(out, a);
    i += 1;
  }
  return result;
}

py::object gates_cancel_op(kv::Call& c) { return py::bool_(gates_cancel(c["gate1"], c["gate2"])); }
py::object try_merge_op(kv::Call& c) { return try_merge_rotations(c["gate1"], c["gate2"]); }
py::object can_commute_op(kv::Call& c) { return py::bool_(can_commute(c["gate1"], c["gate2"])); }

py::object aggressive_optimization(kv::Call& c) {
  py::handle self = c.self();
  py::object r = self.attr("_basic_optimization")(c["circuit"]);
  r = self.attr("_apply_gate_patterns")(r);
  r = self.attr("_commute_gates")(r);
  // the closing clean-up is a plain optimizer's, whatever this object overrides
  py::object plain = borrow(model.optimizer)(py::arg("strategy") = "basic");
  return plain.attr("optimize")(r);
}

// The second qubit of a CNOT's targets, or nothing when the list is too short.
py::object cnot_target(py::handle targets) {
  if (!PySequence_Check(targets.ptr())) return py::object();
  Py_ssize_t n = PySequence_Size(targets.ptr());
  if (n < 0) throw py::error_already_set();
  if (n < 2) return py::object();
  return kv::steal(PySequence_GetItem(targets.ptr(), 1));
}

bool is_kind(py::handle gate, PyObject* kind) { return kv::compare(getattr(gate, names.gate_type), kind, Py_EQ); }

// H, CNOT, H with both Hadamards on the CNOT's target is a CZ.
py::object apply_gate_patterns(kv::Call& c) {
  py::handle circuit = c["circuit"];
  py::object result = fresh_result(circuit);
  py::object gates = gate_list(circuit);
  Py_ssize_t i = 0;
  while (i < PyList_GET_SIZE(gates.ptr())) {
    py::object g0 = borrow(PyList_GET_ITEM(gates.ptr(), i));
    if (i + 2 < PyList_GET_SIZE(gates.ptr())) {
      py::object g1 = borrow(PyList_GET_ITEM(gates.ptr(), i + 1));
      py::object g2 = borrow(PyList_GET_ITEM(gates.ptr(), i + 2));
      if (is_kind(g0, model.H) && is_kind(g1, model.CNOT) && is_kind(g2, model.H)) {
        py::object cnot_targets = getattr(g1, names.targets);
        py::object target = cnot_target(cnot_targets);
        if (target) {
          py::list only_target;
          only_target.append(target);
          if (kv::compare(getattr(g0, names.targets), only_target, Py_EQ) &&
              kv::compare(getattr(g2, names.targets), only_target, Py_EQ)) {
            getattr(result, names.add_gate)(py::handle(model.CZ), cnot_targets);
            i += 3;
            continue;
          }
        }
      }
    }
    append_to(getattr(result, names.gates), g0);
    i += 1;
  }
  return result;
}

// One sweep, each commuting neighbour pair exchanged in turn. A second sweep
// would never settle: a pair exchanged once still commutes, so repeated sweeps
// keep rotating commuting runs instead of reaching a list that stays put.
py::object commute_gates(kv::Call& c) {
  py::handle self = c.self(), circuit = c["circuit"];
  py::object result = fresh_result(circuit);
  py::object gates = gate_list(circuit);
  PairTest commute(self, names.can_commute, model.own_can_commute);
  PyObject* list = gates.ptr();
  for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(list); ++i) {
    py::object a = borrow(PyList_GET_ITEM(list, i));
    py::object b = borrow(PyList_GET_ITEM(list, i + 1));
    if (commute.native() ? can_commute(a, b) : kv::is_true(commute.call(a, b))) {
      PyObject** items = PySequence_Fast_ITEMS(list);
      std::swap(items[i], items[i + 1]);
    }
  }
  setattr(result, names.gates, gates);
  return result;
}

py::object import_converter() {
  py::object module = kv::import(kConverterModule);
  PyObject* cls = PyObject_GetAttrString(module.ptr(), kConverterClass);
  if (cls) return py::reinterpret_steal<py::object>(cls);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  std::string where = "unknown location";
  if (PyObject* file = PyObject_GetAttrString(module.ptr(), "__file__")) {
    where = text_of(py::reinterpret_steal<py::object>(file));
  } else {
    PyErr_Clear();
  }
  kv::import_error(std::string("cannot import name '") + kConverterClass + "' from '" + kConverterModule + "' (" +
                   where + ")");
}

py::object ionq_native_optimization(kv::Call& c) {
  py::handle self = c.self();
  py::object converter = import_converter();  // at every run: the module is loaded on first use only
  py::object optimized = self.attr("_basic_optimization")(c["circuit"]);
  converter.attr("to_ionq_native")(optimized, py::arg("optimize") = true);
  return optimized;
}

py::object depth_optimization(kv::Call& c) {
  py::handle self = c.self();
  return self.attr("_parallelize_gates")(self.attr("_aggressive_optimization")(c["circuit"]));
}

py::object parallelize_gates(kv::Call& c) {
  py::handle circuit = c["circuit"];
  py::object result = fresh_result(circuit);
  setattr(result, names.gates, gate_list(circuit));
  return result;
}

py::object gate_count_optimization(kv::Call& c) { return c.self().attr("_aggressive_optimization")(c["circuit"]); }

py::object auto_select_strategy(kv::Call& c) {
  py::object backend = getattr(c.self(), names.target_backend);
  if (backend.is_none()) return borrow(names.basic);
  py::object name = backend.attr("lower")();
  auto has = [&](const char* word) {
    int r = PySequence_Contains(name.ptr(), py::str(word).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
  };
  if (has("ionq")) return borrow(names.ionq_native);
  if (has("simulator") || has("local")) return borrow(names.aggressive);
  return borrow(names.basic);
}

py::object run_strategy(py::handle self, py::handle strategy, py::handle circuit) {
  struct Entry {
    PyObject* name;
    const char* operation;
  };
  const Entry table[] = {{names.basic, "_basic_optimization"},
                         {names.aggressive, "_aggressive_optimization"},
                         {names.ionq_native, "_ionq_native_optimization"},
                         {names.depth_strategy, "_depth_optimization"},
                         {names.gate_count, "_gate_count_optimization"}};
  if (kv::compare(strategy, names.none, Py_EQ)) return circuit.attr("copy")();
  for (const Entry& e : table)
    if (kv::compare(strategy, e.name, Py_EQ)) return self.attr(e.operation)(circuit);
  kv::value_error(kUnknownStrategy + text_of(strategy));
}

py::object optimize(kv::Call& c) {
  py::handle self = c.self(), circuit = c["circuit"];
  Py_ssize_t original_gates = length(getattr(circuit, names.gates));
  py::object original_depth = getattr(circuit, names.depth);
  py::object strategy = getattr(self, names.strategy);
  if (kv::compare(strategy, names.auto_, Py_EQ)) strategy = self.attr("_auto_select_strategy")();
  py::object result = run_strategy(self, strategy, circuit);
  Py_ssize_t optimized_gates = length(getattr(result, names.gates));
  Py_ssize_t removed = original_gates - optimized_gates;
  Py_ssize_t added = std::max<Py_ssize_t>(0, optimized_gates - original_gates);
  py::object metrics = borrow(model.metrics)(int_object(original_gates), int_object(optimized_gates),
                                             original_depth, getattr(result, names.depth),
                                             int_object(std::max<Py_ssize_t>(0, removed)), int_object(added));
  setattr(self, names.metrics, metrics);
  return result;
}

py::object init(kv::Call& c) {
  py::handle self = c.self();
  setattr(self, names.strategy, c["strategy"]);
  setattr(self, names.target_backend, c["target_backend"]);
  setattr(self, names.metrics, py::none());
  return py::none();
}

// ---------------------------------------------------------------- OptimizationMetrics

// 100 × (before − after) ÷ before, in the host's arithmetic; 0.0 when before is 0.
py::object reduction_percent(py::handle self, const char* before_field, const char* after_field) {
  py::object before = self.attr(before_field);
  static PyObject* zero = PyLong_FromLong(0);
  static PyObject* hundred = PyLong_FromLong(100);
  if (kv::compare(before, zero, Py_EQ)) return py::float_(0.0);
  py::object diff = kv::steal(PyNumber_Subtract(before.ptr(), py::object(self.attr(after_field)).ptr()));
  py::object scaled = kv::steal(PyNumber_Multiply(hundred, diff.ptr()));
  return kv::steal(PyNumber_TrueDivide(scaled.ptr(), before.ptr()));
}

py::object metrics_text(kv::Call& c) {
  py::handle self = c.self();
  auto field = [&](const char* name) { return text_of(self.attr(name)); };
  auto percent = [&](const char* name) { return kv::format(self.attr(name), ".1f"); };
  std::string text = "OptimizationMetrics(\n  Gates: " + field("original_gate_count") + " \u2192 " +
                     field("optimized_gate_count") + " (" + percent("gate_reduction_percent") +
                     "% reduction)\n  Depth: " + field("original_depth") + " \u2192 " + field("optimized_depth") +
                     " (" + percent("depth_reduction_percent") + "% reduction)\n  Changes: -" +
                     field("gates_removed") + " gates, +" + field("gates_added") + " gates\n)";
  return py::str(text);
}

void define_OptimizationMetrics(kv::Module& mod) {
  kv::ClassDef cls = mod.record("OptimizationMetrics");
  cls.doc("Gate count and depth of a circuit before and after one optimizer run.");
  for (const char* f : {"original_gate_count", "optimized_gate_count", "original_depth", "optimized_depth",
                        "gates_removed", "gates_added"})
    cls.field(f, "int");
  cls.property(
         "gate_reduction_percent",
         [](kv::Call& c) { return reduction_percent(c.self(), "original_gate_count", "optimized_gate_count"); },
         {}, "Percentage of gates removed; negative when gates were added.")
      .property(
          "depth_reduction_percent",
          [](kv::Call& c) { return reduction_percent(c.self(), "original_depth", "optimized_depth"); }, {},
          "Percentage of depth removed; negative when the depth grew.")
      .def("__repr__(self)", metrics_text);
  model.metrics = kv::forever(cls.build());
}

// ---------------------------------------------------------------- CircuitOptimizer

void define_CircuitOptimizer(kv::Module& mod) {
  kv::ClassDef cls = mod.class_("CircuitOptimizer");
  cls.doc("Turns a UnifiedCircuit into a new, optimized circuit by a named strategy: none, basic, "
          "aggressive, ionq_native, depth, gate_count, or auto (chosen from the target backend's name).")
      .def("__init__(self, strategy: str = 'auto', target_backend: str | None = None)", init)
      .def("optimize(self, circuit)", optimize, "Runs the strategy; returns a new circuit and records its metrics.")
      .def("get_metrics(self)", [](kv::Call& c) { return getattr(c.self(), names.metrics); },
           "The OptimizationMetrics of the last successful run, or None.")
      .def("_auto_select_strategy(self)", auto_select_strategy)
      .def("_basic_optimization(self, circuit)", basic_optimization)
      .def("_gates_cancel(self, gate1, gate2)", gates_cancel_op)
      .def("_try_merge_rotations(self, gate1, gate2)", try_merge_op)
      .def("_aggressive_optimization(self, circuit)", aggressive_optimization)
      .def("_apply_gate_patterns(self, circuit)", apply_gate_patterns)
      .def("_commute_gates(self, circuit)", commute_gates)
      .def("_can_commute(self, gate1, gate2)", can_commute_op)
      .def("_ionq_native_optimization(self, circuit)", ionq_native_optimization)
      .def("_depth_optimization(self, circuit)", depth_optimization)
      .def("_parallelize_gates(self, circuit)", parallelize_gates)
      .def("_gate_count_optimization(self, circuit)", gate_count_optimization);
  model.optimizer = kv::forever(cls.build());
  py::handle optimizer(model.optimizer);
  model.own_gates_cancel = kv::forever(optimizer.attr("_gates_cancel"));
  model.own_try_merge = kv::forever(optimizer.attr("_try_merge_rotations"));
  model.own_can_commute = kv::forever(optimizer.attr("_can_commute"));
}

// ---------------------------------------------------------------- entry points

py::object new_optimizer(kv::Call& c) {
  return borrow(model.optimizer)(py::arg("strategy") = c["strategy"], py::arg("target_backend") = c["target_backend"]);
}

py::object optimize_function(kv::Call& c) {
  py::object optimizer = new_optimizer(c);
  py::object result = optimizer.attr("optimize")(c["circuit"]);
  return py::make_tuple(result, optimizer.attr("get_metrics")());
}

py::object add_optimize_method(kv::Call&) {
  py::object method = kv::function(
      kModule, "optimize_circuit(self, strategy: str = 'auto', target_backend: str | None = None)",
      [](kv::Call& c) -> py::object { return new_optimizer(c).attr("optimize")(c.self()); },
      "Optimizes the circuit by the named strategy; returns the new circuit.", {},
      "_add_optimize_method.<locals>.optimize_circuit");
  if (PyObject_SetAttrString(model.circuit, "optimize", method.ptr()) < 0) throw py::error_already_set();
  return py::none();
}

void make_names() {
  names.gates = intern("gates");
  names.parameters = intern("parameters");
  names.n_qubits = intern("n_qubits");
  names.depth = intern("depth");
  names.gate_type = intern("gate_type");
  names.targets = intern("targets");
  names.controls = intern("controls");
  names.angle = intern("angle");
  names.strategy = intern("strategy");
  names.target_backend = intern("target_backend");
  names.metrics = intern("metrics");
  names.add_gate = intern("add_gate");
  names.auto_ = intern("auto");
  names.none = intern("none");
  names.basic = intern("basic");
  names.aggressive = intern("aggressive");
  names.ionq_native = intern("ionq_native");
  names.depth_strategy = intern("depth");
  names.gate_count = intern("gate_count");
  names.gates_cancel = intern("_gates_cancel");
  names.try_merge_rotations = intern("_try_merge_rotations");
  names.can_commute = intern("_can_commute");
}

void load_circuit_model(kv::Module& mod) {
  py::object ambrelith = kv::import("korvid.core.ambrelith");
  for (const char* name : {"UnifiedCircuit", "Gate", "GateType"}) mod.attr(name, ambrelith.attr(name));
  model.circuit = kv::forever(ambrelith.attr("UnifiedCircuit"));
  model.gate = kv::forever(ambrelith.attr("Gate"));
  model.gate_type = kv::forever(ambrelith.attr("GateType"));
  py::handle kinds(model.gate_type);
  model.H = kv::forever(kinds.attr("H"));
  model.CNOT = kv::forever(kinds.attr("CNOT"));
  model.CZ = kv::forever(kinds.attr("CZ"));
  static const char* const self_inverse[] = {"H", "X", "Y", "Z", "CNOT", "SWAP"};
  static const char* const rotations[] = {"RX", "RY", "RZ"};
  static const char* const diagonal[] = {"Z", "RZ", "S", "T"};
  model.self_inverse = kind_set(self_inverse);
  model.rotation_gates = kind_set(rotations);
  model.z_gates = kind_set(diagonal);
}

}  // namespace

}  // namespace fastrel

KV_MODULE(mod) {
  using namespace fastrel;
  mod.handle().attr("__doc__") = py::str("The strategy-driven circuit optimizer over the circuit model.");
  make_names();
  load_circuit_model(mod);
  define_OptimizationMetrics(mod);
  define_CircuitOptimizer(mod);
  mod.def("optimize(circuit, strategy: str = 'auto', target_backend: str | None = None)", optimize_function,
          "Optimizes a circuit; returns the new circuit and its OptimizationMetrics.");
  py::object add = mod.def("_add_optimize_method()", add_optimize_method,
                           "Gives UnifiedCircuit its optimize operation.");
  add();
}
