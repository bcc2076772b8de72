// Probes of engine/kernels.h.
#include "engine/kernels.h"
#include "probe.h"

void register_kernels(py::module_& m) {
  // The dense kernels' vector width; `limit` caps it (0 lifts the cap).
  m.def("vector_bits", [](std::optional<unsigned> limit) {
    if (limit) engine::LimitVectorBits(*limit);
    return engine::VectorBits();
  }, py::arg("limit") = py::none());
}
