// Probes of engine/adjoint.h.
#include "engine/adjoint.h"
#include "probe.h"

// Differentiates a circuit's expectation value through the engine's adjoint pass and returns the
// value with one gradient list per operation.
void register_adjoint(py::module_& m) {
  // (<O>, per-operation angle gradients) of a circuit on |0...0>.
  m.def("adjoint_gradients", [](const engine::Circuit& c, const std::vector<std::pair<double, std::string>>& terms,
                                int threads) {
    engine::PauliSum sum = ToPauliSum(terms);
    engine::AdjointResult r;
    {
      py::gil_scoped_release nogil;
      r = WithPolicy(threads, [&](auto pf) { return engine::AdjointGradients(pf, c, sum); });
    }
    std::vector<std::vector<double>> grads;
    // Each entry is cut to its op's num_params, so an op without angles yields an empty list and
    // positions still match c.ops().
    for (std::size_t k = 0; k < r.grads.size(); ++k)
      grads.emplace_back(r.grads[k].begin(), r.grads[k].begin() + c.ops()[k].num_params);
    return std::make_pair(r.expectation, grads);
  }, py::arg("circuit"), py::arg("terms"), py::arg("threads") = -1);
}
