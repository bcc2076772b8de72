// Probes of engine/unitary.h.
#include "engine/unitary.h"
#include "probe.h"

void register_unitary(py::module_& m) {
  m.def("unitary",
        [](const engine::Circuit& c, int threads, int max_fused) {
          State u;
          {
            py::gil_scoped_release nogil;
            u = WithPolicy(threads, [&](auto pf) {
              engine::UnitaryCalculator<decltype(pf)> calc(pf);
              // Starting from the identity, applying the circuit's gates leaves the circuit's own
              // matrix in b.
              State b = calc.Identity(c.num_qubits());
              // A negative max_fused bypasses fusion and applies the operations one by one in
              // circuit order. Zero and above go through Run.
              if (max_fused < 0)
                for (const engine::Op& op : c.ops()) calc.ApplyAction(op.Action(), b);
              else
                calc.Run(c, b, Fusion(max_fused));
              return b;
            });
          }
          // The side is 2^n, so 3 qubits give an 8 x 8 array.
          py::ssize_t d = py::ssize_t(1) << c.num_qubits();
          return ToNumpy(std::move(u), {d, d});
        },
        py::arg("circuit"), py::arg("threads") = -1, py::arg("max_fused") = 0);
}
