// korvid.analysis.mollebrin: structural metrics of a circuit: entangling gates, parallelism,
// as-soon-as-possible layers, critical path, qubit usage and idle gaps, connectivity.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "kv/kv.h"
#include "korvid/analysis/common/gate_qubits.h"

// Load-time imports: korvid.core (UnifiedCircuit), korvid.analysis.complexity (compute_circuit_depth).

namespace {

namespace analysis = korvid::analysis;

// Computes structural figures of a circuit from the targets and controls of its gates.
// CircuitMetrics holds the circuit and two caches, the entangling count and the layers, which
// start as None and are filled by the first successful call. The ratio and the summary go through
// the object's own methods, so they share those caches. Depth comes from compute_circuit_depth,
// looked up on this module, which must therefore be set at load. The module-level functions build
// a fresh CircuitMetrics for each call.
kv::Kept unified_circuit, this_module;

// the name imported at load, read from the module at each use as the host's own imports are
py::object compute_circuit_depth() { return py::getattr(this_module, "compute_circuit_depth"); }
kv::Kept metrics_cls;

kv::Name s_circuit{"circuit"}, s_entangling{"_entangling_gates"}, s_layers{"_parallel_layers"},
    s_count_entangling{"count_entangling_gates"}, s_measure{"compute_entanglement_measure"},
    s_parallelism{"compute_parallelism_score"}, s_find_layers{"find_parallel_layers"},
    s_critical{"compute_critical_path_length"}, s_usage{"analyze_qubit_usage"},
    s_connectivity{"compute_connectivity_requirements"}, s_summary{"summary"};

py::object circuit_of(kv::Call& c) { return py::getattr(c.self(), s_circuit); }

void init(kv::Call& c) {
  py::setattr(c.self(), s_circuit, c["circuit"]);
  // None marks a figure not yet computed. Nothing resets the caches later, so they describe the
  // circuit as it was at the first count or layering.
  py::setattr(c.self(), s_entangling, py::none());
  py::setattr(c.self(), s_layers, py::none());
}

// Counted locally and cached only once every gate was read: a failure part-way caches nothing.
py::object count_entangling(kv::Call& c) {
  py::object cached = py::getattr(c.self(), s_entangling);
  if (!cached.is_none()) return cached;
  long long count = 0;
  for (py::handle gate : analysis::gates_of(circuit_of(c))) {
    py::object targets = py::getattr(gate, analysis::s_targets);
    // Two or more targets settle the matter without reading the controls, so a gate counts at most
    // once.
    if (py::len(targets) > 1) {
      ++count;
      continue;
    }
    py::object controls = py::getattr(gate, analysis::s_controls);
    // Both None and an empty sequence are false here: target [0] with control [1] counts, target
    // [0] alone does not.
    if (kv::is_true(controls)) ++count;
  }
  py::object result = py::int_(count);
  py::setattr(c.self(), s_entangling, result);
  return result;
}

py::object measure(kv::Call& c) {
  size_t n = py::len(py::getattr(circuit_of(c), analysis::s_gates));
  // An empty circuit has no ratio, so it gives 0.0 instead of dividing by zero. Otherwise 3
  // entangling gates out of 4 give 0.75.
  if (n == 0) return py::float_(0.0);
  py::object count = kv::call_method(c.self(), s_count_entangling);
  return count / py::int_(n);
}

py::object parallelism(kv::Call& c) {
  py::object circuit = circuit_of(c);
  size_t n = py::len(py::getattr(circuit, analysis::s_gates));
  if (n == 0) return py::float_(0.0);
  py::object depth = kv::call(compute_circuit_depth(), circuit);
  // Without this a circuit that has gates but reports depth 0 would score a perfect 1.0.
  if (kv::equal(depth, py::int_(0))) return py::float_(0.0);
  // Gates run strictly one after another give 0: 4 gates at depth 4 score 0.0, the same 4 at depth
  // 2 score 0.5.
  return py::float_(1.0) - depth / py::int_(n);

}

[[noreturn]] void qubit_out_of_range() { kv::index_error("list index out of range"); }

// Puts each gate in the earliest layer after all earlier gates that share a qubit with it. Gates
// on {0}, {1}, {0,1}, {0} get times 1, 1, 2, 3, so the result is [[0, 1], [2], [3]], lists of gate
// positions.
py::object find_layers(kv::Call& c) {
  py::object cached = py::getattr(c.self(), s_layers);
  if (!cached.is_none()) return cached;
  py::object circuit = circuit_of(c);
  py::tuple gates = analysis::gates_of(circuit);
  py::list layers;
  if (gates.size() > 0) {
    const long long n = kv::as_i64(py::getattr(circuit, analysis::s_n_qubits));
    // available[q] is the last layer that uses qubit q, 0 while it is unused. The clamp keeps a
    // negative qubit count from becoming a huge unsigned size.
    std::vector<long long> available(static_cast<size_t>(std::max<long long>(n, 0)), 0), times;
    for (py::handle gate : gates) {
      std::vector<long long> qs = analysis::qubits_of(gate).all();
      if (qs.empty()) kv::value_error("max() arg is an empty sequence");
      long long earliest = 0;
      for (long long q : qs) {
        // Negative indices count from the end as in a host list: with n = 3, -1 is qubit 2 and -4
        // is refused. The check must come before the indexing below.
        if (q < -n || q >= n) qubit_out_of_range();
        earliest = std::max(earliest, available[static_cast<size_t>(q < 0 ? q + n : q)]);
      }
      // A second pass is needed because the gate's layer is known only after all its qubits were
      // read.
      for (long long q : qs) available[static_cast<size_t>(q < 0 ? q + n : q)] = earliest + 1;
      times.push_back(earliest + 1);
    }
    // times has one entry per gate, so it is not empty here. No layer stays empty either, since a
    // gate at time t follows one at t - 1.
    long long steps = *std::max_element(times.begin(), times.end());
    std::vector<py::list> out(static_cast<size_t>(steps));
    for (size_t i = 0; i < times.size(); ++i) out[static_cast<size_t>(times[i] - 1)].append(i);
    for (auto& l : out) layers.append(l);
  }
  // Stored only after the whole pass succeeded, so an error leaves the cache at None. Callers
  // receive the cached list itself, not a copy.
  py::setattr(c.self(), s_layers, layers);
  return layers;
}

py::object critical(kv::Call& c) {
  return kv::int_of(kv::call(compute_circuit_depth(), circuit_of(c)));
}

py::object usage(kv::Call& c) {
  py::object circuit = circuit_of(c);
  const long long n = kv::as_i64(py::getattr(circuit, analysis::s_n_qubits));
  // last[k] is the position of the latest gate on qubit k, -1 before the first.
  std::vector<long long> counts(static_cast<size_t>(std::max<long long>(n, 0)), 0), idle(counts.size(), 0),
      last(counts.size(), -1);
  long long i = 0;
  for (py::handle gate : analysis::gates_of(circuit)) {
    for (long long q : analysis::qubits_of(gate).all()) {
      if (q < -n || q >= n) qubit_out_of_range();
      size_t k = static_cast<size_t>(q < 0 ? q + n : q);
      ++counts[k];
      // Idle time is counted in gates, not layers: a qubit used by gates 0 and 3 gains 3 - 0 - 1 =
      // 2. The stretches before its first and after its last gate are left out.
      if (last[k] >= 0) idle[k] += i - last[k] - 1;
      last[k] = i;
    }
    ++i;
  }
  py::list count_list, idle_list;
  long long active = 0;
  for (size_t k = 0; k < counts.size(); ++k) {
    count_list.append(counts[k]);
    idle_list.append(idle[k]);
    active += counts[k] > 0;
  }
  py::dict out;
  out["gate_counts_per_qubit"] = count_list;
  out["idle_time_per_qubit"] = idle_list;
  out["total_qubits"] = py::getattr(circuit, analysis::s_n_qubits);
  out["active_qubits"] = active;
  return out;
}

py::object connectivity(kv::Call& c) {
  py::set pairs;
  // The smaller index goes first, so (2, 0) and (0, 2) fall together in the set.
  auto add = [&](long long a, long long b) { pairs.add(py::make_tuple(std::min(a, b), std::max(a, b))); };
  for (py::handle gate : analysis::gates_of(circuit_of(c))) {
    analysis::GateQubits g = analysis::qubits_of(gate);
    if (g.targets.size() == 2) {
      add(g.targets[0], g.targets[1]);
    } else if (!g.controls.empty() && !g.targets.empty()) {
      // Each control is paired with each target, but controls are not paired with one another:
      // controls 0, 1 and target 2 give (0, 2) and (1, 2).
      for (long long ctl : g.controls)
        for (long long t : g.targets) add(ctl, t);
    }
  }
  return pairs;
}

py::object summary(kv::Call& c) {
  py::object self = c.self();
  py::dict out;
  out["total_gates"] = py::len(py::getattr(circuit_of(c), analysis::s_gates));
  out["entangling_gates"] = kv::call_method(self, s_count_entangling);
  // For a circuit with gates this asks for the entangling count again and gets the value cached by
  // the call above.
  out["entanglement_measure"] = kv::call_method(self, s_measure);
  out["parallelism_score"] = kv::call_method(self, s_parallelism);
  out["critical_path_length"] = kv::call_method(self, s_critical);
  out["qubit_usage"] = kv::call_method(self, s_usage);
  out["connectivity_requirements"] = py::len(kv::call_method(self, s_connectivity));
  out["parallel_layers"] = py::len(kv::call_method(self, s_find_layers));
  return out;
}

void define_CircuitMetrics(kv::Module& mod) {
  metrics_cls = mod.class_("CircuitMetrics")
                    .doc("Structural metrics of one circuit")
                    .def("__init__(self, circuit)", init)
                    .def("count_entangling_gates(self)", count_entangling)
                    .def("compute_entanglement_measure(self)", measure)
                    .def("compute_parallelism_score(self)", parallelism)
                    .def("find_parallel_layers(self)", find_layers)
                    .def("compute_critical_path_length(self)", critical)
                    .def("analyze_qubit_usage(self)", usage)
                    .def("compute_connectivity_requirements(self)", connectivity)
                    .def("summary(self)", summary)
                    .build();
}

void define_functions(kv::Module& mod) {
  auto wrap = [&](const char* name, const kv::Name& method) {
    // The lambda outlives this function and holds method by reference, so wrap may be given only
    // names with static lifetime, such as those at file scope.
    mod.def(std::string(name) + "(circuit)",
            [&method](kv::Call& c) { return kv::call_method(kv::call(metrics_cls, c["circuit"]), method); });
  };
  wrap("compute_entanglement_measure", s_measure);
  wrap("compute_parallelism_score", s_parallelism);
  wrap("compute_critical_path_length", s_critical);
  wrap("analyze_circuit_structure", s_summary);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Structural circuit metrics.");
  unified_circuit = kv::import_from("korvid.core", "UnifiedCircuit");
  this_module = mod.handle();
  // Has to be an attribute of this module, because the depth lookup goes through this_module.
  // Replacing the attribute changes what the metrics use.
  mod.attr("compute_circuit_depth", kv::import_from("korvid.analysis.complexity", "compute_circuit_depth"));
  define_CircuitMetrics(mod);
  define_functions(mod);
}
