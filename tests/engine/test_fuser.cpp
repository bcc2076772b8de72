// Probes of engine/fuser.h.
#include "engine/fuser.h"
#include "probe.h"

void register_fuser(py::module_& m) {
  // The fused blocks of c: (kind, targets, controls) per pass.
  m.def("fused_blocks", [](const engine::Circuit& c, int max_fused) {
    py::list out;
    static const char* kNames[] = {"dense", "diagonal", "permutation"};
    for (const engine::GateAction& a : engine::Fuse(c, Fusion(max_fused)))
      out.append(py::make_tuple(kNames[int(a.type)], std::vector<unsigned>(a.targets.begin(), a.targets.end()),
                                std::vector<unsigned>(a.controls.begin(), a.controls.end())));
    return out;
  }, py::arg("circuit"), py::arg("max_fused") = 0);
}
