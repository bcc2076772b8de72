// korvid.analysis.complexity: the depth and gate-size counts that the circuit metrics and the
// resource estimator read. A gate's size is its distinct targets plus controls.
#include <algorithm>
#include <vector>

#include "kv/kv.h"
#include "korvid/analysis/common/gate_qubits.h"

// Load-time imports: no other Korvid module.

namespace {

namespace analysis = korvid::analysis;

// Counts a circuit's gates by how many distinct qubits they touch and reports its depth and total.
// CircuitComplexity keeps just a reference to the circuit, and its methods read the gates afresh,
// so a changed circuit shows in the next call. The depth comes from the circuit's own attribute.
kv::Name s_circuit{"circuit"};

size_t distinct_qubits(py::handle gate) {
  // Sorting brings repeats together, as std::unique drops only adjacent ones: targets [2] with
  // controls [0, 2] become 0, 2, 2 and count as 2.
  std::vector<long long> q = analysis::qubits_of(gate).all();
  std::sort(q.begin(), q.end());
  return static_cast<size_t>(std::unique(q.begin(), q.end()) - q.begin());
}

size_t count_sized(py::handle circuit, size_t size) {
  size_t n = 0;
  // The comparison adds 1 or 0. A gate on three qubits falls in neither the one- nor the two-qubit
  // count, so the two need not sum to total_gates.
  for (py::handle gate : analysis::gates_of(circuit)) n += distinct_qubits(gate) == size;
  return n;
}

py::object circuit_of(kv::Call& c) { return py::getattr(c.self(), s_circuit); }

}  // namespace

KV_MODULE(mod) {
  mod.doc("Circuit complexity counts: depth, one- and two-qubit gates.");
  mod.def("compute_circuit_depth(circuit)", [](kv::Call& c) { return py::getattr(c["circuit"], analysis::s_depth); },
          "The circuit's layered depth");
  mod.class_("CircuitComplexity")
      .doc("Gate counts by size and the depth of one circuit")
      .def("__init__(self, circuit)", [](kv::Call& c) { py::setattr(c.self(), s_circuit, c["circuit"]); })
      .def("single_qubit_gate_count(self)", [](kv::Call& c) { return py::int_(count_sized(circuit_of(c), 1)); })
      .def("two_qubit_gate_count(self)", [](kv::Call& c) { return py::int_(count_sized(circuit_of(c), 2)); })
      .def("depth(self)", [](kv::Call& c) { return py::getattr(circuit_of(c), analysis::s_depth); })
      .def("total_gates(self)",
           [](kv::Call& c) { return py::int_(py::len(py::getattr(circuit_of(c), analysis::s_gates))); })
      .def("summary(self)", [](kv::Call& c) {
        py::object circuit = circuit_of(c);
        py::dict out;
        out["n_qubits"] = py::getattr(circuit, analysis::s_n_qubits);
        out["total_gates"] = py::len(py::getattr(circuit, analysis::s_gates));
        out["single_qubit_gates"] = count_sized(circuit, 1);
        out["two_qubit_gates"] = count_sized(circuit, 2);
        out["depth"] = py::getattr(circuit, analysis::s_depth);
        return out;
      })
      .build();
}
