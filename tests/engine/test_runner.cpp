// Probes of engine/runner.h.
#include "engine/runner.h"
#include "probe.h"

void register_runner(py::module_& m) {
  // The runner: a new state from |0...0>, the same written over a numpy array, and a run from
  // the array's amplitudes as they stand; pooled and fused, or sequential gate by gate.
  auto run_mode = [](bool sequential) { return sequential ? engine::RunMode::kSequential : engine::RunMode::kPooled; };
  m.def(
      "final_state",
      [run_mode](const engine::Circuit& c, bool sequential) {
        State s;
        {
          py::gil_scoped_release nogil;
          s = engine::FinalState(c, run_mode(sequential));
        }
        py::ssize_t size = py::ssize_t(s.size());
        return ToNumpy(std::move(s), {size});
      },
      py::arg("circuit"), py::arg("sequential") = false);
  m.def(
      "final_state_into",
      [run_mode](const engine::Circuit& c, CArray state, bool sequential) {
        State s = ViewOf(state);
        py::gil_scoped_release nogil;
        engine::FinalState(c, s, run_mode(sequential));
      },
      py::arg("circuit"), py::arg("state"), py::arg("sequential") = false);
  m.def(
      "run_circuit",
      [run_mode](const engine::Circuit& c, CArray state, bool sequential) {
        State s = ViewOf(state);
        py::gil_scoped_release nogil;
        engine::RunCircuit(c, s, run_mode(sequential));
      },
      py::arg("circuit"), py::arg("state"), py::arg("sequential") = false);
}
