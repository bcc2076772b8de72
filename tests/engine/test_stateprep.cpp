// Probes of engine/stateprep.h.
#include "engine/stateprep.h"
#include "probe.h"

void register_stateprep(py::module_& m) {
  // (kind, wire, target, angle) per gate; kind is "RY", "RZ" or "CNOT", target -1 for a rotation
  // and the angle None for a CNOT.
  m.def("prepare_state", [](const CArray& amplitudes) {
    const unsigned k = QubitsOf(index_t(amplitudes.size()));
    std::vector<engine::PrepGate> gates;
    {
      py::gil_scoped_release nogil;
      gates = engine::PrepareState(amplitudes.data(), k);
    }
    static const char* kNames[] = {"RY", "RZ", "CNOT"};
    py::list out;
    for (const engine::PrepGate& g : gates) {
      const bool cnot = g.kind == engine::PrepGate::kCNOT;
      out.append(py::make_tuple(kNames[g.kind], g.wire, cnot ? py::int_(g.target) : py::int_(-1),
                                cnot ? py::object(py::none()) : py::object(py::float_(g.angle))));
    }
    return out;
  });
}
