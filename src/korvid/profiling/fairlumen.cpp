// korvid.profiling.fairlumen: performance characteristics of a circuit without running it: gate
// distribution, qubit utilisation, parallelism, memory of a state-vector simulation, efficiency
// ratios, a comparison of two circuits and threshold-rule suggestions.
#include <cmath>
#include <string>
#include <vector>

#include "kv/kv.h"

// Load-time imports: korvid.core (UnifiedCircuit, GateType).

namespace {

kv::Kept unified_circuit, gate_type;
kv::Kept analyzer_cls;

kv::Name s_tolerance{"tolerance"}, s_history{"metrics_history"}, s_n_qubits{"n_qubits"}, s_gates{"gates"},
    s_depth{"depth"}, s_gate_type{"gate_type"}, s_targets{"targets"}, s_analyze{"analyze_circuit"},
    s_distribution{"_analyze_gate_distribution"}, s_utilization{"_analyze_qubit_utilization"},
    s_parallelism{"_estimate_parallelism"}, s_memory{"_estimate_memory"}, s_efficiency{"_compute_efficiency_metrics"};


long long gate_count(py::handle circuit) { return static_cast<long long>(py::len(py::getattr(circuit, s_gates))); }

// Counts gates per kind in one pass, then picks the most frequent kind from the finished counts.
py::object distribution(py::handle circuit) {
  py::dict counts;
  long long single = 0, two = 0;
  py::tuple gates = py::tuple(py::getattr(circuit, s_gates));
  for (py::handle gate : gates) {
    py::object kind = py::getattr(gate, s_gate_type);
    py::object current = kv::get_or(counts, kind);
    counts[kind] = (current ? kv::as_i64(current) : 0) + 1;
    // The size class comes from targets alone; controls are not read, and a gate with three
    // targets adds to neither count.
    size_t n = py::len(py::getattr(gate, s_targets));
    single += n == 1;
    two += n == 2;
  }
  py::object most = py::none();
  // Starting below zero lets the first kind always take the lead, and the strict comparison means
  // a tie keeps the kind met first: H X X H reports H. A circuit without gates leaves the result
  // None.
  long long best = -1;
  for (auto item : kv::items(counts))
    if (kv::as_i64(item.second) > best) {
      best = kv::as_i64(item.second);
      most = py::reinterpret_borrow<py::object>(item.first);
    }
  py::dict out;
  out["gate_counts"] = counts;
  out["single_qubit_gates"] = single;
  out["two_qubit_gates"] = two;
  // Six single-target and four two-target gates give 1.5. Without two-target gates the ratio is
  // infinity, even when there are no gates at all.
  out["single_to_two_ratio"] = two > 0 ? double(single) / double(two) : INFINITY;
  out["most_common_gate"] = most;
  out["unique_gate_types"] = py::len(counts);
  return out;
}

py::object utilization(py::handle circuit) {
  const long long n = kv::as_i64(py::getattr(circuit, s_n_qubits));
  py::dict usage;
  // Seeding each qubit with 0 makes idle qubits show up in the minimum and the idle count, and
  // lets the lookup below detect targets outside the circuit.
  for (long long q = 0; q < n; ++q) usage[py::int_(q)] = 0;
  py::tuple gates = py::tuple(py::getattr(circuit, s_gates));
  for (py::handle gate : gates) {
    py::tuple targets = py::tuple(py::getattr(gate, s_targets));
    for (py::handle t : targets) {
      py::object current = kv::get_or(usage, t);
      // A target outside 0 to n - 1 raises a key error instead of silently adding a new entry.
      if (!current) kv::key_error(t);
      // A gate counts once for each of its targets, so the total over all qubits can exceed the
      // number of gates.
      usage[t] = kv::as_i64(current) + 1;
    }
  }
  std::vector<long long> values;
  for (auto item : kv::items(usage)) values.push_back(kv::as_i64(item.second));
  long long total = 0, largest = 0, smallest = 0, idle = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    total += values[i];
    // The first value seeds both extremes; otherwise the minimum would stay at its initial 0. With
    // no qubits all four numbers remain 0.
    largest = i ? std::max(largest, values[i]) : values[i];
    smallest = i ? std::min(smallest, values[i]) : values[i];
    idle += values[i] == 0;
  }
  py::object uniformity = py::float_(0.0);
  if (!values.empty()) {
    py::list listed;
    for (long long v : values) listed.append(v);
    py::object arr = kv::numpy().attr("array")(listed);
    py::object mean = kv::numpy().attr("mean")(arr);
    // The test avoids dividing by a zero mean, so a circuit without gates scores 0.0. Usage 4 and
    // 2 has mean 3 and standard deviation 1, giving about 0.67; equal usage gives 1. Very uneven
    // usage goes below zero: 3, 0, 0 gives about -0.41.
    if (kv::compare(mean, py::int_(0), Py_GT))
      uniformity = py::float_(1.0 - kv::as_f64(kv::numpy().attr("std")(arr)) / kv::as_f64(mean));
  }
  py::dict out;
  out["qubit_usage"] = usage;
  out["avg_gates_per_qubit"] = n > 0 ? py::object(py::float_(double(total) / double(n))) : py::object(py::int_(0));
  out["max_gates_on_qubit"] = largest;
  out["min_gates_on_qubit"] = smallest;
  out["idle_qubits"] = idle;
  out["utilization_uniformity"] = uniformity;
  return out;
}

// Average gates per layer as a share of the width, capped at 1. Six gates at depth 3 on 4 qubits
// are 2 per layer, so 0.5. Zero depth, no gates or no qubits give 0.0 and avoid a division by
// zero.
double parallelism(py::handle circuit) {
  py::object depth = py::getattr(circuit, s_depth);
  const long long gates = gate_count(circuit), n = kv::as_i64(py::getattr(circuit, s_n_qubits));
  if (kv::equal(depth, py::int_(0)) || gates == 0) return 0.0;
  double per_layer = double(gates) / kv::as_f64(depth);
  return n > 0 ? std::min(per_layer / double(n), 1.0) : 0.0;
}

// 2^n × 16 + gates × 100 bytes, in the host's exact integers (large widths stay exact)
py::object memory(py::handle circuit) {
  // The width stays a Python integer through the shift, so 64 qubits or more do not overflow. Ten
  // qubits and 20 gates give 1024 * 16 + 20 * 100 = 18384.
  py::object states = py::int_(1) << py::getattr(circuit, s_n_qubits);
  py::object bytes = states * py::int_(16);
  return bytes + (py::int_(gate_count(circuit) * 100));
}

py::object efficiency(py::handle circuit) {
  const double n = double(kv::as_i64(py::getattr(circuit, s_n_qubits))), g = double(gate_count(circuit));
  const double d = kv::as_f64(py::getattr(circuit, s_depth));
  py::dict out;
  out["gates_per_qubit"] = n > 0 ? g / n : 0.0;
  out["gates_per_depth"] = d > 0 ? g / d : 0.0;
  out["depth_to_gates_ratio"] = g > 0 ? d / g : 0.0;
  // The share of qubit-layer slots left unfilled: 6 gates on 4 qubits at depth 3 fill 6 of 12, so
  // 0.5. Unlike the parallelism score it is not clamped, and more gates than slots make it
  // negative.
  out["sparsity"] = n * d > 0 ? 1.0 - g / (n * d) : 0.0;
  return out;
}

// Gathers the partial results by calling the methods by name on self, so a subclass can replace
// one of them. compare and suggestions look up these keys, so a renamed key must be changed there
// as well.
py::object analyze(py::handle self, py::handle circuit) {
  py::dict out;
  out["n_qubits"] = py::getattr(circuit, s_n_qubits);
  out["n_gates"] = gate_count(circuit);
  out["depth"] = py::getattr(circuit, s_depth);
  out["gate_distribution"] = kv::call_method(self, s_distribution, circuit);
  out["qubit_utilization"] = kv::call_method(self, s_utilization, circuit);
  out["parallelism_score"] = kv::call_method(self, s_parallelism, circuit);
  out["memory_estimate"] = kv::call_method(self, s_memory, circuit);
  out["efficiency"] = kv::call_method(self, s_efficiency, circuit);
  return out;
}

py::object compare(kv::Call& c) {
  py::object self = c.self();
  py::object a = kv::call_method(self, s_analyze, c["circuit1"]), b = kv::call_method(self, s_analyze, c["circuit2"]);
  auto num = [](py::object d, const char* k) { return py::object(d[py::str(k)]); };
  // Differences are second minus first, on Python objects, so large memory estimates are
  // subtracted exactly.
  auto diff = [&](const char* k) { return num(b, k) - num(a, k); };
  // The sign runs opposite to diff: going from 10 gates to 8 gives a difference of -2 but a
  // reduction of 20 percent. A first value of 0 yields 0.0, whatever the second is.
  auto reduction = [&](const char* k) {
    double first = kv::as_f64(num(a, k)), second = kv::as_f64(num(b, k));
    return first > 0 ? 100.0 * (first - second) / first : 0.0;
  };
  py::dict differences;
  differences["gate_count_diff"] = diff("n_gates");
  differences["depth_diff"] = diff("depth");
  differences["memory_diff"] = diff("memory_estimate");
  differences["parallelism_diff"] = diff("parallelism_score");
  differences["gate_reduction_pct"] = reduction("n_gates");
  differences["depth_reduction_pct"] = reduction("depth");
  py::dict out;
  out["circuit1"] = a;
  out["circuit2"] = b;
  out["differences"] = differences;
  return out;
}

constexpr const char* kIdleQubits = "{} idle qubits detected. Consider reducing circuit width.";
constexpr const char* kLargeMemory = "Large memory requirement ({:.2f} GB). Consider circuit splitting.";

// Each rule is tested independently, so several messages can appear, in this fixed order. A
// two-qubit circuit with no gates and zero depth scores 0 for parallelism and uniformity and has 2
// idle qubits, so it gets the first three.
py::object suggestions(kv::Call& c) {
  py::object a = kv::call_method(c.self(), s_analyze, c["circuit"]);
  py::object util = a[py::str("qubit_utilization")], dist = a[py::str("gate_distribution")],
             eff = a[py::str("efficiency")];
  auto val = [](py::object d, const char* k) { return kv::as_f64(d[py::str(k)]); };
  py::list out;
  if (val(a, "parallelism_score") < 0.3)
    out.append("Low parallelism detected. Consider reordering gates to increase parallel execution.");
  if (val(util, "idle_qubits") > 0)
    out.append(kv::text(kv::sformat(kIdleQubits, util[py::str("idle_qubits")])));
  if (val(util, "utilization_uniformity") < 0.5)
    out.append("Uneven qubit utilization. Some qubits are used much more than others.");
  // Strictly above one half: depth 3 with 6 gates stays silent, depth 4 with 6 gates is reported.
  if (val(eff, "depth_to_gates_ratio") > 0.5)
    out.append("High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations.");
  if (val(dist, "two_qubit_gates") > val(dist, "single_qubit_gates"))
    out.append("High ratio of two-qubit gates. These are typically more expensive to execute.");
  py::object memory_bytes = a[py::str("memory_estimate")];
  // The limit is a decimal gigabyte. With few gates, 25 qubits need about 0.54 GB and pass, while
  // 26 need about 1.07 GB and trigger the message.
  if (kv::compare(memory_bytes, py::float_(1e9), Py_GT)) {
    py::object gb = memory_bytes / py::float_(1e9);
    out.append(kv::text(kv::sformat(kLargeMemory, gb)));
  }
  return out;
}

void define_PerformanceAnalyzer(kv::Module& mod) {
  // The underscore methods have to be registered along with the public ones, because analyze
  // reaches them by name through the object. The built class is kept for analyze_performance.
  analyzer_cls =
      mod.class_("PerformanceAnalyzer")
          .doc("Analyzes circuit performance characteristics.")
          .def("__init__(self, tolerance: float = 1e-10)", [](kv::Call& c) {
            py::setattr(c.self(), s_tolerance, c["tolerance"]);
            py::setattr(c.self(), s_history, py::list());
          })
          .def("analyze_circuit(self, circuit)", [](kv::Call& c) { return analyze(c.self(), c["circuit"]); })
          .def("_analyze_gate_distribution(self, circuit)", [](kv::Call& c) { return distribution(c["circuit"]); })
          .def("_analyze_qubit_utilization(self, circuit)", [](kv::Call& c) { return utilization(c["circuit"]); })
          .def("_estimate_parallelism(self, circuit)", [](kv::Call& c) { return py::float_(parallelism(c["circuit"])); })
          .def("_estimate_memory(self, circuit)", [](kv::Call& c) { return memory(c["circuit"]); })
          .def("_compute_efficiency_metrics(self, circuit)", [](kv::Call& c) { return efficiency(c["circuit"]); })
          .def("compare_circuits(self, circuit1, circuit2)", compare)
          .def("suggest_optimizations(self, circuit)", suggestions)
          .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Performance analysis of circuits without running them.");
  kv::numpy();
  unified_circuit = kv::import_from("korvid.core", "UnifiedCircuit");
  gate_type = kv::import_from("korvid.core", "GateType");
  mod.record("PerformanceMetrics")
      .doc("Performance metrics for circuit analysis.")
      .field("execution_time", "float")
      .field("memory_estimate", "int")
      .field("gate_efficiency", "float")
      .field("qubit_utilization", "float")
      .field("parallelism_score", "float")
      .build();
  // Sets analyzer_cls, which analyze_performance needs as soon as it is called.
  define_PerformanceAnalyzer(mod);
  // Each call creates a fresh analyzer with the default tolerance and returns the same dictionary
  // as analyze_circuit.
  mod.def("analyze_performance(circuit)",
          [](kv::Call& c) { return kv::call_method(kv::call(analyzer_cls), s_analyze, c["circuit"]); });
}
