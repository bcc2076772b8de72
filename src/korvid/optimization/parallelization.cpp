// korvid.optimization.parallelization: parallel layers of a circuit (gates on disjoint qubits),
// with the depth, profile, statistics, listing and time estimate they give; regrouping by
// dependency level; per-qubit gate counts.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "kv/kv.h"
#include "korvid/optimization/common/circuit_passes.h"

// Load-time imports: korvid.core (UnifiedCircuit, Gate, GateType).

namespace {

namespace optimization = korvid::optimization;
using optimization::GateRead;
using optimization::Kind;

// Each gate gets a layer number in one sweep over the circuit, and layering turns those numbers
// into lists of gate indices per layer. The records, depth, statistics, listing, time estimate and
// regrouping are all computed from those lists; only analyze_critical_path works from per-qubit
// counts instead. The analyzer class holds just the circuit and reads it again on each call, so no
// layering is cached.
kv::Kept layer_record;  // ParallelLayer

kv::Name s_circuit{"circuit"}, s_analyze{"analyze"};
// The order must match the values passed in layer_records.
kv::Keywords kw_layer{"layer_id", "gates", "qubits_used", "depth_position"};

// ---------------------------------------------------------------- layering

// Layer of every gate. A gate waits for every earlier gate on one of its qubits, also those a pass
// left out, so gates that share a qubit keep their order: a gate's layer is one more than the
// latest layer among the earlier gates on its qubits (0 for none). This is the pass-by-pass
// packing, done in one sweep.
std::vector<size_t> layer_of(const std::vector<GateRead>& gates) {
  // A qubit that is not in the map has had no gate yet and is free from layer 0.
  std::unordered_map<long long, size_t> next_free;  // qubit -> first layer it is free in
  std::vector<size_t> layers(gates.size());
  for (size_t i = 0; i < gates.size(); ++i) {
    // Targets and controls together, so a gate also waits for earlier gates on its controls.
    std::vector<long long> qs = gates[i].qubits();
    size_t layer = 0;
    for (long long q : qs) {
      auto it = next_free.find(q);
      // The latest of the qubits decides. H(0), CNOT(0, 1), X(2), X(1) get layers 0, 1, 0 and 2.
      if (it != next_free.end()) layer = std::max(layer, it->second);
    }
    layers[i] = layer;
    // The new value is above every old entry of these qubits, so plain assignment never moves a
    // qubit back.
    for (long long q : qs) next_free[q] = layer + 1;
  }
  return layers;
}

struct Layers {
  // No layer is empty: a gate in layer 3 is there because an earlier gate on one of its qubits is
  // in layer 2.
  std::vector<std::vector<size_t>> members;  // gate indices per layer, ascending
};

Layers layering(const std::vector<GateRead>& gates) {
  std::vector<size_t> of = layer_of(gates);
  Layers out;
  for (size_t i = 0; i < gates.size(); ++i) {
    // Grows by at most one layer at a time, as a gate's layer is at most one past the last layer
    // so far.
    if (of[i] >= out.members.size()) out.members.resize(of[i] + 1);
    out.members[of[i]].push_back(i);
  }
  return out;
}

py::list layer_records(const std::vector<GateRead>& gates, const Layers& layers) {
  py::list out;
  for (size_t l = 0; l < layers.members.size(); ++l) {
    py::list pairs;
    // Holds controls as well as targets; gates in one layer share no qubit, so no two of them add
    // the same one.
    py::set used;
    for (size_t i : layers.members[l]) {
      pairs.append(py::make_tuple(i, gates[i].gate));
      for (long long q : gates[i].qubits()) used.add(py::int_(q));
    }
    // The layer number serves both as layer_id and as depth_position.
    out.append(kv::call(layer_record, kw_layer, l, pairs, used, l));
  }
  return out;
}

py::object find_parallel_layers(py::handle circuit) {
  std::vector<GateRead> gates = optimization::read_gates(circuit);
  // The records pair each index with its original gate object, so both arguments must come from
  // the same reading.
  return layer_records(gates, layering(gates));
}

// ---------------------------------------------------------------- statistics, listing, timing

py::dict stats(size_t total, const Layers& layers) {
  py::dict out;
  const size_t depth = layers.members.size();
  size_t largest = 0, sum = 0;
  for (const auto& m : layers.members) {
    largest = std::max(largest, m.size());
    sum += m.size();
  }
  out["total_gates"] = total;
  out["depth"] = depth;
  // An empty circuit has depth 0 and gives the integer 0 in place of a division by zero.
  out["avg_parallelism"] = depth ? py::object(py::float_(double(sum) / double(depth))) : py::object(py::int_(0));
  out["max_parallelism"] = largest;
  // The total equals the sum over the layers when both come from the same gates, so this matches
  // avg_parallelism: 6 gates in 3 layers give 2.0 for both.
  out["efficiency"] = depth ? py::object(py::float_(double(total) / double(depth))) : py::object(py::int_(0));
  return out;
}

constexpr const char* kListingDepth = "Circuit Depth: {} layers";
constexpr const char* kListingTotal = "Total Gates: {}";
constexpr const char* kListingLayer = "Layer {}:";
constexpr const char* kListingGate = "  Gate {}: {} on qubits [{}]";

// Collects lines and joins them at the end. The qubits shown are the targets, in the gate's own
// order.
std::string listing(const std::vector<GateRead>& gates, const Layers& layers) {
  std::vector<std::string> lines{kv::sformat(kListingDepth, layers.members.size()),
                                 kv::sformat(kListingTotal, gates.size()), ""};
  for (size_t l = 0; l < layers.members.size(); ++l) {
    lines.push_back(kv::sformat(kListingLayer, l));
    for (size_t i : layers.members[l]) {
      std::string qubits;
      for (long long q : gates[i].targets) qubits += (qubits.empty() ? "" : ",") + std::to_string(q);
      py::str kind = kv::text(optimization::kind_text(gates[i].kind_obj));
      lines.push_back(kv::sformat(kListingGate, i, kind, kv::text(qubits)));

    }
    // A blank line closes each layer; being last in the list, it also makes the text end in a line
    // break.
    lines.push_back("");
  }
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) out += (k ? "\n" : "") + lines[k];
  return out;
}

// Keyed by GateType members, to be looked up by a gate's own gate_type. The times are relative to
// each other: a CNOT takes twice as long as an H.
py::dict default_gate_times() {
  using enum engine::GateKind;
  py::dict t;
  for (Kind k : {kH, kX, kY, kZ}) t[optimization::member(k)] = 1.0;
  for (Kind k : {kRX, kRY, kRZ}) t[optimization::member(k)] = 1.5;
  for (Kind k : {kCNOT, kCZ}) t[optimization::member(k)] = 2.0;
  t[optimization::member(kSWAP)] = 3.0;
  t[optimization::member(kCCX)] = 4.0;
  return t;
}

py::object estimate_execution_time(kv::Call& c) {
  // A table from the caller replaces the defaults as a whole; the two are not merged.
  py::object table = c.is_none("gate_times") ? py::object(default_gate_times()) : c["gate_times"];
  std::vector<GateRead> gates = optimization::read_gates(c["circuit"]);
  Layers layers = layering(gates);
  static const kv::Kept one{py::float_(1.0)};
  // Gates of one layer run together and layers run one after another, so the longest time of each
  // layer is added up. A layer with H and CNOT followed by one with RX takes 2.0 + 1.5 = 3.5; an
  // empty circuit takes 0.0.
  double total = 0.0;
  for (const auto& m : layers.members) {
    py::object longest;
    for (size_t i : m) {
      py::object t = kv::get_or(table, gates[i].kind_obj);
      // A kind that the table lacks counts as 1.0.
      if (!t) t = one.get();
      if (!longest || kv::compare(t, longest, Py_GT)) longest = t;
    }
    // The value is set by now, since every layer has at least one gate.
    total += kv::as_f64(longest);
  }
  return py::float_(total);
}

// ---------------------------------------------------------------- regrouping and per-qubit counts

py::object optimize_for_parallelism(kv::Call& c) {
  py::object circuit = c["circuit"];
  std::vector<GateRead> gates = optimization::read_gates(circuit);
  // a gate's dependency level is its layer: one more than the deepest earlier gate on its qubits
  Layers layers = layering(gates);
  py::object out = optimization::new_circuit_like(circuit);
  // Gates that share a qubit are in different layers, in their input order, so the circuit still
  // does the same. H(0), CNOT(0, 1), X(2) is written as H(0), X(2), CNOT(0, 1).
  for (const auto& m : layers.members)
    for (size_t i : m) optimization::write_gate(out, gates[i]);
  return out;
}

// Finds the qubit with the most gates on it, which is a count and not the depth. In H(0), CNOT(0,
// 1), X(1), X(1) qubit 1 has 3 gates, while the circuit has 4 layers.
py::object analyze_critical_path(kv::Call& c) {
  std::vector<GateRead> gates = optimization::read_gates(c["circuit"]);
  // Qubits in the order first met. The hash map has no fixed order, so this list is what makes
  // ties and the order of qubit_depths repeatable.
  std::vector<long long> order;
  std::unordered_map<long long, std::vector<long long>> entries;
  auto enter = [&](long long q, size_t i) {
    auto [it, fresh] = entries.try_emplace(q);
    if (fresh) order.push_back(q);
    it->second.push_back(static_cast<long long>(i));
  };
  for (size_t i = 0; i < gates.size(); ++i) {
    for (long long q : gates[i].targets) enter(q, i);
    for (long long q : gates[i].controls) enter(q, i);
  }
  long long best = -1;
  size_t best_len = 0;
  bool found = false;
  py::dict depths;
  for (long long q : order) {
    const auto& e = entries[q];
    // The comparison is strict, so among equal counts the qubit met first wins.
    if (e.size() > best_len) {
      best = q;
      best_len = e.size();
      found = true;
    }
    depths[py::int_(q)] = e.size();
  }
  py::dict out;
  out["critical_qubit"] = best;
  out["critical_path_length"] = best_len;
  py::list path;
  // Without gates the result is qubit -1, length 0 and an empty path; the test keeps -1 from being
  // looked up, which would add an entry for it.
  if (found)
    for (long long i : entries[best]) path.append(i);
  out["critical_path_gates"] = path;
  out["qubit_depths"] = depths;
  return out;
}

// ---------------------------------------------------------------- ParallelizationAnalyzer

std::vector<GateRead> analyzer_gates(kv::Call& c) { return optimization::read_gates(py::getattr(c.self(), s_circuit)); }

// The constructor stores the circuit itself, so gates added to it later show up in the next call.
void define_ParallelizationAnalyzer(kv::Module& mod) {
  mod.class_("ParallelizationAnalyzer")
      .doc("Analyzes circuit parallelization opportunities.")
      .def("__init__(self, circuit)", [](kv::Call& c) { py::setattr(c.self(), s_circuit, c["circuit"]); })
      .def("analyze(self)", [](kv::Call& c) { return find_parallel_layers(py::getattr(c.self(), s_circuit)); })
      .def("compute_depth(self)", [](kv::Call& c) { return py::int_(layering(analyzer_gates(c)).members.size()); })
      .def("get_parallelism_stats(self)", [](kv::Call& c) {
        std::vector<GateRead> gates = analyzer_gates(c);
        return stats(gates.size(), layering(gates));
      })
      .def("visualize_layers(self)", [](kv::Call& c) {
        std::vector<GateRead> gates = analyzer_gates(c);
        return kv::text(listing(gates, layering(gates)));
      })
      .build();
}

void define_functions(kv::Module& mod) {
  mod.def("find_parallel_layers(circuit)", [](kv::Call& c) { return find_parallel_layers(c["circuit"]); },
          "Layers of gates on disjoint qubits; a gate never moves ahead of an earlier gate on one of its qubits");
  mod.def("compute_circuit_depth(circuit)",
          [](kv::Call& c) { return py::int_(layering(optimization::read_gates(c["circuit"])).members.size()); });
  mod.def("optimize_for_parallelism(circuit)", optimize_for_parallelism);
  mod.def("analyze_critical_path(circuit)", analyze_critical_path);
  mod.def("get_parallelism_profile(circuit)", [](kv::Call& c) {
    py::list out;
    // Gives the layer sizes in order: H(0), X(2), CNOT(0, 1) gives [2, 1].
    for (const auto& m : layering(optimization::read_gates(c["circuit"])).members) out.append(m.size());
    return out;
  });
  mod.def("estimate_execution_time(circuit, gate_times: dict | None = None)", estimate_execution_time);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Parallel layers, scheduling and timing of circuits.");
  // Fills the GateType members that read_gate and default_gate_times depend on, so it must run
  // before either is used.
  optimization::import_circuit_model();
  layer_record = mod.record("ParallelLayer")
                     .doc("Represents a layer of gates that can execute in parallel.")
                     .field("layer_id", "int")
                     .field("gates", "List[Tuple[int, Gate]]")
                     .field("qubits_used", "Set[int]")
                     .field("depth_position", "int")
                     .build();
  define_ParallelizationAnalyzer(mod);
  define_functions(mod);
}
