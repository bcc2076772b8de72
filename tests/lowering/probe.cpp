// Test-only module: runs circuit-model circuits through the lowering and the engine.
#include "engine/host/lowering.h"
#include "engine/simulator.h"
#include "kv/kv.h"

namespace {

template <typename For>
void run(const engine::Circuit& circuit, engine::StateVector<double>& state, For pf) {
  engine::Simulator<For> sim(pf);
  sim.Run(circuit, state);
}

}  // namespace

KV_MODULE(mod) {
  mod.def("final_state(circuit, threads: int = -1)", [](kv::Call& c) -> py::object {
    engine::Circuit circuit = engine::LowerUnifiedCircuit(c["circuit"]);
    const unsigned n = circuit.num_qubits();
    py::object out = kv::zeros({Py_ssize_t(1) << n}, "complex128");
    kv::ArrayView view(out, true);
    auto* data = view.as<std::complex<double>>();
    data[0] = 1.0;
    auto state = engine::StateVector<double>::View(data, n);
    long long threads = c.i64("threads");
    py::gil_scoped_release nogil;
    if (threads < 0) run(circuit, state, engine::SequentialFor{});
    else run(circuit, state, engine::ParallelFor<>(unsigned(threads)));
    return out;
  });
  mod.def("pool_address()", [](kv::Call&) -> py::object {
    return py::int_(reinterpret_cast<std::uintptr_t>(&engine::ThreadPool::Global()));
  });
  mod.def("op_count(circuit)", [](kv::Call& c) -> py::object {
    return py::int_(engine::LowerUnifiedCircuit(c["circuit"]).size());
  });
}
