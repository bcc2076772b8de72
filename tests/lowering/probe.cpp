// Test-only module: runs circuit-model and backend-interface circuits through
// the lowering and the engine.
#include "engine/host/lowering.h"
#include "engine/simulator.h"
#include "engine/unitary.h"
#include "kv/kv.h"

namespace {

// For is the loop policy that decides where the work runs. The state is changed in place, so there
// is no result.
template <typename For>
void run(const engine::Circuit& circuit, engine::StateVector<double>& state, For pf) {
  engine::Simulator<For> sim(pf);
  sim.Run(circuit, state);
}

// The final state of a lowered circuit from |0...0>, sequentially (threads < 0) or on the pool.
py::object final_state_of(const engine::Circuit& circuit, long long threads) {
  const unsigned n = circuit.num_qubits();
  // n qubits have 2^n amplitudes, so 3 qubits give 8. Starting from zeros leaves only amplitude 0
  // to set.
  py::object out = kv::zeros({Py_ssize_t(1) << n}, "complex128");
  kv::ArrayView view(out, true);
  auto* data = view.as<std::complex<double>>();
  data[0] = 1.0;
  // A view over the array's own memory: the engine writes straight into out, and nothing is copied
  // back.
  auto state = engine::StateVector<double>::View(data, n);
  // Work on host objects must come before this line. Declared last, nogil is destroyed first,
  // which takes the GIL back before view and out are released.
  py::gil_scoped_release nogil;
  if (threads < 0) run(circuit, state, engine::SequentialFor{});
  else run(circuit, state, engine::ParallelFor<>(unsigned(threads)));
  return out;
}

// The unitary of a lowered circuit: rows and columns are amplitude indices (qubit q at bit q).
py::object unitary_of(const engine::Circuit& circuit) {
  const unsigned n = circuit.num_qubits();
  // Checked before anything is allocated: at 16 qubits the matrix already has 65536 x 65536
  // entries of 16 bytes, which is 64 GiB.
  if (n > 16) kv::value_error("unitaries are limited to 16 qubits");
  const Py_ssize_t dim = Py_ssize_t(1) << n;
  py::object out = kv::empty({dim, dim}, "complex128");
  kv::ArrayView view(out, true);
  // The matrix is treated as one state of 2n qubits, since 2^n x 2^n = 2^(2n): 3 qubits give 8 x 8
  // = 64 = 2^6 amplitudes.
  auto u = engine::StateVector<double>::View(view.as<std::complex<double>>(), 2 * n);
  py::gil_scoped_release nogil;
  engine::UnitaryCalculator<engine::ParallelFor<>> calc;
  // Must precede Run, which applies the circuit to what u holds; the array from kv::empty has no
  // starting values to rely on.
  calc.SetIdentity(u);
  calc.Run(circuit, u);
  return out;
}

}  // namespace

KV_MODULE(mod) {
  mod.def("final_state(circuit, threads: int = -1)", [](kv::Call& c) -> py::object {
    // Lowering reads host objects. As an argument it is finished before final_state_of releases
    // the GIL.
    return final_state_of(engine::LowerUnifiedCircuit(c["circuit"]), c.i64("threads"));
  });
  mod.def("unitary(circuit)", [](kv::Call& c) -> py::object {
    return unitary_of(engine::LowerUnifiedCircuit(c["circuit"]));
  });
  mod.def("interface_final_state(circuit, threads: int = -1)", [](kv::Call& c) -> py::object {
    return final_state_of(engine::LowerInterfaceCircuit(c["circuit"]), c.i64("threads"));
  });
  mod.def("pool_address()", [](kv::Call&) -> py::object {
    // The address identifies the pool instance, so equal numbers from two modules loaded in one
    // process mean that they share it.
    return py::int_(reinterpret_cast<std::uintptr_t>(&engine::ThreadPool::Global()));
  });
  mod.def("op_count(circuit)", [](kv::Call& c) -> py::object {
    return py::int_(engine::LowerUnifiedCircuit(c["circuit"]).size());
  });
  mod.def("interface_op_count(circuit)", [](kv::Call& c) -> py::object {
    return py::int_(engine::LowerInterfaceCircuit(c["circuit"]).size());
  });
}
