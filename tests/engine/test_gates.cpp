// Probes of engine/gates.h.
#include "engine/gates.h"
#include "probe.h"

// Publishes the engine's gate table as module dicts and computes gate matrices on request. The
// dicts are filled once, when the module is imported. The codes in GATE_KINDS are the GateKind
// values that Circuit.from_arrays casts back.
void register_gates(py::module_& m) {
  py::dict kinds;
  for (unsigned k = 0; k < unsigned(engine::GateKind::kMatrix); ++k)
    kinds[py::str(std::string(engine::InfoOf(engine::GateKind(k)).name))] = k;
  m.attr("GATE_KINDS") = kinds;
  // name -> (qubits, min params, max params, parameter keys, period in turns): the table's facts
  py::dict table;
  for (unsigned k = 0; k < engine::kNamedKindCount; ++k) {
    const engine::GateInfo& info = engine::InfoOf(engine::GateKind(k));
    py::list keys;
    for (unsigned slot = 0; slot < info.max_params; ++slot) keys.append(info.keys[slot]);
    table[py::str(std::string(info.name))] =
        py::make_tuple(info.num_qubits, info.min_params, info.max_params, py::tuple(keys), info.period_turns);
  }
  m.attr("GATE_TABLE") = table;
  m.def("gate_matrix", [](const std::string& name, const std::vector<double>& params) {
    engine::Matrix g = engine::GateMatrix(KindOf(name), params.data(), unsigned(params.size()));
    // The matrix is flat, so its side is the root of its length: 16 entries give 4. Rounding keeps
    // an inexact root from being truncated.
    py::ssize_t d = py::ssize_t(std::lround(std::sqrt(double(g.size()))));
    CArray out({d, d});
    std::copy(g.begin(), g.end(), out.mutable_data());
    return out;
  }, py::arg("name"), py::arg("params") = std::vector<double>{});
}
