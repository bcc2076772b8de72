// korvid.core.fastrel: the strategy-driven circuit optimizer. Loading it gives
// every UnifiedCircuit an `optimize` operation.
//
// The passes rewrite the ordered gate list, looking only at neighbouring
// entries. Every internal step is an operation of the optimizer object, so a
// derived optimizer that replaces one changes every strategy that uses it; the
// pair tests run natively unless they have been replaced.
#include <algorithm>
#include <iterator>
#include <vector>

#include "korvid/common/circuit_calls.h"
#include "kv/kv.h"

// Load-time imports: korvid.core.ambrelith (UnifiedCircuit, Gate, GateType). The
// "ionq_native" strategy imports korvid.core.circuit_converters (IonQNativeConverter)
// at each run.

namespace {

namespace circuit_calls = korvid::core::circuit_calls;

// What the optimizer uses of the circuit model, taken once at load.
kv::Kept unified_circuit, gate_class, gate_type;
kv::Kept kind_h, kind_cnot, kind_cz;
kv::Kept self_inverse;    // set of kinds: two equal neighbours cancel
kv::Kept rotation_gates;  // two equal neighbours merge
kv::Kept z_gates;         // diagonal: commute on the same qubits

// The module's classes, and the optimizer's own pair tests, to see whether an object replaced them.
kv::Kept metrics_class, optimizer_class;
kv::Kept own_gates_cancel, own_try_merge, own_can_commute;

// Attribute names and strategy names, read for every gate and run.
kv::Name s_gates{"gates"}, s_parameters{"parameters"}, s_n_qubits{"n_qubits"}, s_depth{"depth"},
    s_gate_type{"gate_type"}, s_targets{"targets"}, s_controls{"controls"}, s_angle{"angle"},
    s_strategy{"strategy"}, s_target_backend{"target_backend"}, s_metrics{"metrics"},
    s_auto{"auto"}, s_none{"none"}, s_basic{"basic"}, s_aggressive{"aggressive"},
    s_ionq_native{"ionq_native"}, s_gate_count{"gate_count"}, s_gates_cancel{"_gates_cancel"},
    s_try_merge_rotations{"_try_merge_rotations"}, s_can_commute{"_can_commute"};

// item in set, as the set itself answers: an unhashable item is refused, where `in` would retry a set
// item as a frozenset
bool in_set(py::handle set, py::handle item) {
  int found = PySet_Contains(set.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

template <size_t N>
py::object kind_set(const char* const (&kinds)[N]) {
  py::set set;
  for (const char* k : kinds) set.add(gate_type.attr(k));
  return set;
}

// A pair test as the optimizer object offers it: natively, unless the object replaced ours.
class PairTest {
 public:
  PairTest(py::handle self, py::handle name, py::handle own) : bound_(self.attr(name)) {
    native_ = kv::is_bound_method(bound_, own, self);
  }
  bool native() const { return native_; }
  py::object call(py::handle a, py::handle b) const { return bound_(a, b); }

 private:
  py::object bound_;
  bool native_ = false;
};

// ---------------------------------------------------------------- OptimizationMetrics

// 100 × (before − after) ÷ before, in the host's arithmetic; 0.0 when before is 0.
py::object reduction_percent(py::handle self, const char* before_field, const char* after_field) {
  py::object before = self.attr(before_field);
  if (kv::equal(before, py::int_(0))) return py::float_(0.0);
  py::object after = self.attr(after_field);
  return py::int_(100) * (before - after) / before;
}

py::object metrics_text(kv::Call& c) {
  py::handle self = c.self();
  auto field = [&](const char* name) { return kv::format(self.attr(name), ""); };
  auto percent = [&](const char* name) { return kv::format(self.attr(name), ".1f"); };
  std::string text = "OptimizationMetrics(\n  Gates: " + field("original_gate_count") + " \u2192 " +
                     field("optimized_gate_count") + " (" + percent("gate_reduction_percent") +
                     "% reduction)\n  Depth: " + field("original_depth") + " \u2192 " + field("optimized_depth") +
                     " (" + percent("depth_reduction_percent") + "% reduction)\n  Changes: -" +
                     field("gates_removed") + " gates, +" + field("gates_added") + " gates\n)";
  return kv::text(text);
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
  metrics_class = cls.build();
}

// ---------------------------------------------------------------- CircuitOptimizer: pair tests

bool gates_cancel(py::handle g1, py::handle g2) {
  if (kv::compare(g1.attr(s_targets), g2.attr(s_targets), Py_NE)) return false;
  py::object kind = g1.attr(s_gate_type);
  return kv::equal(kind, g2.attr(s_gate_type)) && in_set(self_inverse, kind);
}

// Only the host's own integers and floats merge; a symbolic angle never does.
bool plain_number(py::handle v) { return py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v); }

py::object angle_of(py::handle params) {
  py::object angle = kv::get_or(params, s_angle);
  return angle ? angle : py::none();
}

py::object try_merge_rotations(py::handle g1, py::handle g2) {
  py::object kind = g1.attr(s_gate_type);
  py::object targets = g1.attr(s_targets);
  if (kv::compare(kind, g2.attr(s_gate_type), Py_NE) || kv::compare(targets, g2.attr(s_targets), Py_NE))
    return py::none();
  if (!in_set(rotation_gates, kind)) return py::none();
  py::object p1 = g1.attr(s_parameters), p2 = g2.attr(s_parameters);
  if (p1.is_none() || p2.is_none()) return py::none();
  py::object a1 = angle_of(p1), a2 = angle_of(p2);
  if (!plain_number(a1) || !plain_number(a2)) return py::none();
  py::dict params;
  params[s_angle] = a1 + a2;
  return gate_class(py::arg("gate_type") = kind, py::arg("targets") = targets, py::arg("parameters") = params);
}

// The qubits a gate touches, natively when they are plain integers.
struct Qubits {
  bool native = true;
  std::vector<long long> list;
  py::object set;
};

// Exact lists of exact ints only, read natively: a bool or subclass, or an int past 64 bits, goes the
// host's way.
bool collect_native(py::handle seq, std::vector<long long>& out) {
  if (!PyList_CheckExact(seq.ptr())) return false;
  for (py::handle q : kv::each(py::reinterpret_borrow<py::list>(seq))) {
    std::optional<long long> v = kv::exact_i64(q);
    if (!v) return false;
    out.push_back(*v);
  }
  return true;
}

Qubits qubits_of(py::handle gate, bool force_host) {
  Qubits q;
  py::object targets = gate.attr(s_targets);
  py::object controls = gate.attr(s_controls);
  bool with_controls = !controls.is_none() && kv::is_true(controls);
  if (!force_host && collect_native(targets, q.list) && (!with_controls || collect_native(controls, q.list))) {
    std::sort(q.list.begin(), q.list.end());
    q.list.erase(std::unique(q.list.begin(), q.list.end()), q.list.end());
    return q;
  }
  q.native = false;
  q.set = kv::steal(PySet_New(targets.ptr()));  // set(targets): always a new set, even from a set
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
    disjoint = py::len(q1.set & q2.set) == 0;
    same = !disjoint && kv::equal(q1.set, q2.set);
  }
  if (disjoint) return true;
  return same && in_set(z_gates, g1.attr(s_gate_type)) && in_set(z_gates, g2.attr(s_gate_type));
}

// ---------------------------------------------------------------- CircuitOptimizer: passes

// A fresh circuit of the input's size sharing the input's Parameter objects.
py::object fresh_result(py::handle circuit) {
  py::object result = unified_circuit(circuit.attr(s_n_qubits));
  result.attr(s_parameters) = circuit.attr(s_parameters).attr("copy")();
  return result;
}

// A new list of the circuit's gates, which a pass may reorder freely.
py::list gate_list(py::handle circuit) {
  return kv::list_of(circuit.attr(s_gates));
}

py::object basic_optimization(kv::Call& c) {
  py::handle self = c.self(), circuit = c["circuit"];
  py::object result = fresh_result(circuit);
  py::list gates = gate_list(circuit);
  PairTest cancel(self, s_gates_cancel, own_gates_cancel);
  PairTest merge(self, s_try_merge_rotations, own_try_merge);
  py::object out = result.attr(s_gates);
  size_t i = 0;
  while (i < gates.size()) {
    py::object a = gates[i];
    if (i + 1 < gates.size()) {
      py::object b = gates[i + 1];
      if (cancel.native() ? gates_cancel(a, b) : kv::is_true(cancel.call(a, b))) {
        i += 2;
        continue;
      }
      py::object merged = merge.native() ? try_merge_rotations(a, b) : merge.call(a, b);
      if (!merged.is_none()) {
        kv::append(out, merged);
        i += 2;
        continue;
      }
    }
    kv::append(out, a);
    i += 1;
  }
  return result;
}

py::object aggressive_optimization(kv::Call& c) {
  py::handle self = c.self();
  py::object r = self.attr("_basic_optimization")(c["circuit"]);
  r = self.attr("_apply_gate_patterns")(r);
  r = self.attr("_commute_gates")(r);
  // the closing clean-up is a plain optimizer's, whatever this object overrides
  py::object plain = optimizer_class(py::arg("strategy") = "basic");
  return plain.attr("optimize")(r);
}

// The second qubit of a CNOT's targets, or nothing when the list is too short.
py::object cnot_target(py::handle targets) {
  if (!py::isinstance<py::sequence>(targets) || py::len(targets) < 2) return py::object();
  return targets[py::int_(1)];
}

bool is_kind(py::handle gate, py::handle kind) { return kv::equal(gate.attr(s_gate_type), kind); }

// H, CNOT, H with both Hadamards on the CNOT's target is a CZ.
py::object apply_gate_patterns(kv::Call& c) {
  py::handle circuit = c["circuit"];
  py::object result = fresh_result(circuit);
  py::list gates = gate_list(circuit);
  size_t i = 0;
  while (i < gates.size()) {
    py::object g0 = gates[i];
    if (i + 2 < gates.size()) {
      py::object g1 = gates[i + 1];
      py::object g2 = gates[i + 2];
      if (is_kind(g0, kind_h) && is_kind(g1, kind_cnot) && is_kind(g2, kind_h)) {
        py::object cnot_targets = g1.attr(s_targets);
        if (py::object target = cnot_target(cnot_targets)) {
          py::list only_target;
          only_target.append(target);
          if (kv::equal(g0.attr(s_targets), only_target) && kv::equal(g2.attr(s_targets), only_target)) {
            circuit_calls::GateWriter(result).gate(kind_cz, cnot_targets);
            i += 3;
            continue;
          }
        }
      }
    }
    kv::append(result.attr(s_gates), g0);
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
  py::list gates = gate_list(circuit);
  PairTest commute(self, s_can_commute, own_can_commute);
  for (size_t i = 0; i + 1 < gates.size(); ++i) {
    py::object a = gates[i];
    py::object b = gates[i + 1];
    if (commute.native() ? can_commute(a, b) : kv::is_true(commute.call(a, b))) {
      gates[i] = b;
      gates[i + 1] = a;
    }
  }
  result.attr(s_gates) = gates;
  return result;
}

constexpr const char* kConverterModule = "korvid.core.circuit_converters";
constexpr const char* kConverterClass = "IonQNativeConverter";

// `from korvid.core.circuit_converters import IonQNativeConverter`, with the host's refusal.
py::object import_converter() { return kv::import_from(kConverterModule, kConverterClass); }

py::object ionq_native_optimization(kv::Call& c) {
  py::object converter = import_converter();  // at every run: the module is loaded on first use only
  py::object optimized = c.self().attr("_basic_optimization")(c["circuit"]);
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
  result.attr(s_gates) = gate_list(circuit);
  return result;
}

py::object gate_count_optimization(kv::Call& c) { return c.self().attr("_aggressive_optimization")(c["circuit"]); }

// ---------------------------------------------------------------- CircuitOptimizer: strategies

py::object auto_select_strategy(kv::Call& c) {
  py::object backend = c.self().attr(s_target_backend);
  if (backend.is_none()) return s_basic.get();
  py::object name = backend.attr("lower")();
  auto has = [&](const char* word) { return kv::contains(name, py::str(word)); };
  if (has("ionq")) return s_ionq_native.get();
  if (has("simulator") || has("local")) return s_aggressive.get();
  return s_basic.get();
}

constexpr const char* kUnknownStrategy = "Unknown optimization strategy: {}";

py::object run_strategy(py::handle self, py::handle strategy, py::handle circuit) {
  struct Entry {
    const kv::Name& name;
    const char* operation;
  };
  const Entry table[] = {{s_basic, "_basic_optimization"},
                         {s_aggressive, "_aggressive_optimization"},
                         {s_ionq_native, "_ionq_native_optimization"},
                         {s_depth, "_depth_optimization"},
                         {s_gate_count, "_gate_count_optimization"}};
  if (kv::equal(strategy, s_none)) return circuit.attr("copy")();
  for (const Entry& e : table)
    if (kv::equal(strategy, e.name)) return self.attr(e.operation)(circuit);
  kv::value_error(kv::sformat(kUnknownStrategy, strategy));
}

py::object optimize(kv::Call& c) {
  py::handle self = c.self(), circuit = c["circuit"];
  Py_ssize_t original_gates = py::len(circuit.attr(s_gates));
  py::object original_depth = circuit.attr(s_depth);
  py::object strategy = self.attr(s_strategy);
  if (kv::equal(strategy, s_auto)) strategy = self.attr("_auto_select_strategy")();
  py::object result = run_strategy(self, strategy, circuit);
  Py_ssize_t optimized_gates = py::len(result.attr(s_gates));
  Py_ssize_t removed = original_gates - optimized_gates;
  Py_ssize_t added = std::max<Py_ssize_t>(0, optimized_gates - original_gates);
  self.attr(s_metrics) =
      metrics_class(py::int_(original_gates), py::int_(optimized_gates), original_depth, result.attr(s_depth),
                    py::int_(std::max<Py_ssize_t>(0, removed)), py::int_(added));
  return result;
}

void init(kv::Call& c) {
  py::handle self = c.self();
  self.attr(s_strategy) = c["strategy"];
  self.attr(s_target_backend) = c["target_backend"];
  self.attr(s_metrics) = py::none();
}

py::object gates_cancel_op(kv::Call& c) { return py::bool_(gates_cancel(c["gate1"], c["gate2"])); }
py::object try_merge_op(kv::Call& c) { return try_merge_rotations(c["gate1"], c["gate2"]); }
py::object can_commute_op(kv::Call& c) { return py::bool_(can_commute(c["gate1"], c["gate2"])); }

void define_CircuitOptimizer(kv::Module& mod) {
  kv::ClassDef cls = mod.class_("CircuitOptimizer");
  cls.doc("Turns a UnifiedCircuit into a new, optimized circuit by a named strategy: none, basic, "
          "aggressive, ionq_native, depth, gate_count, or auto (chosen from the target backend's name).")
      .def("__init__(self, strategy: str = 'auto', target_backend: str | None = None)", init)
      .def("optimize(self, circuit)", optimize, "Runs the strategy; returns a new circuit and records its metrics.")
      .def("get_metrics(self)", [](kv::Call& c) -> py::object { return c.self().attr(s_metrics); },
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
  optimizer_class = cls.build();
  own_gates_cancel = optimizer_class.attr("_gates_cancel");
  own_try_merge = optimizer_class.attr("_try_merge_rotations");
  own_can_commute = optimizer_class.attr("_can_commute");
}

// ---------------------------------------------------------------- optimize, _add_optimize_method

py::object new_optimizer(kv::Call& c) {
  return optimizer_class(py::arg("strategy") = c["strategy"], py::arg("target_backend") = c["target_backend"]);
}

py::object optimize_function(kv::Call& c) {
  py::object optimizer = new_optimizer(c);
  py::object result = optimizer.attr("optimize")(c["circuit"]);
  return py::make_tuple(result, optimizer.attr("get_metrics")());
}

void define_optimize(kv::Module& mod) {
  mod.def("optimize(circuit, strategy: str = 'auto', target_backend: str | None = None)", optimize_function,
          "Optimizes a circuit; returns the new circuit and its OptimizationMetrics.");
}

void add_optimize_method(kv::Call&) {
  unified_circuit.attr("optimize") = kv::function(
      kv::kModuleName, "optimize_circuit(self, strategy: str = 'auto', target_backend: str | None = None)",
      [](kv::Call& c) -> py::object { return new_optimizer(c).attr("optimize")(c.self()); },
      "Optimizes the circuit by the named strategy; returns the new circuit.", {},
      "_add_optimize_method.<locals>.optimize_circuit");
}

// Loading the module runs it once, so every UnifiedCircuit has `optimize`.
void define_add_optimize_method(kv::Module& mod) {
  mod.def("_add_optimize_method()", add_optimize_method, "Gives UnifiedCircuit its optimize operation.")();
}

// ---------------------------------------------------------------- load


constexpr const char* kSelfInverse[] = {"H", "X", "Y", "Z", "CNOT", "SWAP"};
constexpr const char* kRotations[] = {"RX", "RY", "RZ"};
constexpr const char* kDiagonal[] = {"Z", "RZ", "S", "T"};

void load_circuit_model(kv::Module& mod) {
  py::object ambrelith = kv::import("korvid.core.ambrelith");
  for (const char* name : {"UnifiedCircuit", "Gate", "GateType"}) mod.attr(name, ambrelith.attr(name));
  unified_circuit = ambrelith.attr("UnifiedCircuit");
  gate_class = ambrelith.attr("Gate");
  gate_type = ambrelith.attr("GateType");
  kind_h = gate_type.attr("H");
  kind_cnot = gate_type.attr("CNOT");
  kind_cz = gate_type.attr("CZ");
  self_inverse = kind_set(kSelfInverse);
  rotation_gates = kind_set(kRotations);
  z_gates = kind_set(kDiagonal);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("The strategy-driven circuit optimizer over the circuit model.");
  load_circuit_model(mod);
  define_OptimizationMetrics(mod);
  define_CircuitOptimizer(mod);
  define_optimize(mod);
  define_add_optimize_method(mod);
}
