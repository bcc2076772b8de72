// Probes of engine/simulator.h.
#include "engine/simulator.h"
#include "engine/statespace.h"
#include "probe.h"

void register_simulator(py::module_& m) {
  m.def("simulate",
        [](const engine::Circuit& c, std::optional<CArray> initial, int threads, int max_fused) {
          State s;
          {
            py::gil_scoped_release nogil;
            // The state is created under the same thread setting as the run. What Create leaves in
            // it is the starting state when no initial is given.
            s = WithPolicy(threads, [&](auto pf) { return engine::StateSpace<decltype(pf)>(pf).Create(c.num_qubits()); });
          }
          if (initial) {
            // The copy below reads s.size() entries from initial, so a shorter array would be read
            // past its end. Only the total size counts: for 2 qubits both a 2 x 2 array and one of
            // length 4 pass. The check runs with the lock held.
            if (index_t(initial->size()) != s.size()) throw std::invalid_argument("initial state has the wrong size");
            // The amplitudes are copied, so the run works on its own state and leaves the caller's
            // array alone.
            std::copy(initial->data(), initial->data() + s.size(), s.data());
          }
          {
            py::gil_scoped_release nogil;
            WithPolicy(threads, [&](auto pf) { RunCircuit(engine::Simulator<decltype(pf)>(pf), c, s, max_fused); });
          }
          // The size is read before the state is moved. Inside the call below, the move could
          // happen first and leave nothing to measure.
          py::ssize_t size = py::ssize_t(s.size());
          return ToNumpy(std::move(s), {size});
        },
        py::arg("circuit"), py::arg("initial") = py::none(), py::arg("threads") = -1, py::arg("max_fused") = 0);

  // Runs in place on a numpy-owned buffer.
  m.def("simulate_into",
        [](const engine::Circuit& c, CArray state, int threads, int max_fused) {
          // s is a view and owns nothing; the state parameter keeps the buffer alive during the
          // run.
          State s = ViewOf(state);
          // Must precede the run, which would otherwise address amplitudes by a qubit count the
          // buffer does not have.
          if (s.num_qubits() != c.num_qubits()) throw std::invalid_argument("circuit and state differ in qubit count");
          py::gil_scoped_release nogil;
          WithPolicy(threads, [&](auto pf) { RunCircuit(engine::Simulator<decltype(pf)>(pf), c, s, max_fused); });
        },
        py::arg("circuit"), py::arg("state"), py::arg("threads") = -1, py::arg("max_fused") = 0);

  // The same run on complex64 amplitudes.
  m.def("simulate_float32",
        [](const engine::Circuit& c, std::optional<py::array_t<std::complex<float>, py::array::c_style>> initial,
           int max_fused, int threads) {
          // Here max_fused comes before threads, the reverse of the two functions above, so
          // positional arguments cannot be carried over between them.
          engine::StateVector<float> s;
          {
            py::gil_scoped_release nogil;
            // The scalar type is named explicitly, in the state space here and in the simulator
            // below. The two must agree for the run to accept s.
            s = WithPolicy(threads, [&](auto pf) {
              return engine::StateSpace<decltype(pf), float>(pf).Create(c.num_qubits());
            });
          }
          // The parameter type has no forcecast flag, so numpy applies its safe casting rules: a
          // complex64 array is taken, while a complex128 one is refused instead of being narrowed
          // silently.
          if (initial) {
            if (index_t(initial->size()) != s.size()) throw std::invalid_argument("initial state has the wrong size");
            std::copy(initial->data(), initial->data() + s.size(), s.data());
          }
          {
            py::gil_scoped_release nogil;
            WithPolicy(threads, [&](auto pf) { RunCircuit(engine::Simulator<decltype(pf), float>(pf), c, s, max_fused); });
          }
          py::ssize_t size = py::ssize_t(s.size());
          return ToNumpy(std::move(s), {size});
        },
        py::arg("circuit"), py::arg("initial") = py::none(), py::arg("max_fused") = 0, py::arg("threads") = -1);

  m.def("apply_matrix",
        [](CArray state, const std::vector<unsigned>& qubits, const CArray& mat, const std::vector<unsigned>& controls,
           int threads) {
          State s = ViewOf(state);
          // The matrix is converted while the lock is still held, since it comes from a numpy
          // array.
          engine::Matrix mm = ToMatrix(mat);
          py::gil_scoped_release nogil;
          WithPolicy(threads, [&](auto pf) {
            // qubits and controls are already plain C++ vectors at this point, so converting them
            // needs no lock. An empty controls list, the default, applies the matrix uncontrolled.
            engine::Simulator<decltype(pf)>(pf).ApplyMatrix(ToQubits(qubits), mm, s, ToQubits(controls));
          });
        },
        py::arg("state"), py::arg("qubits"), py::arg("matrix"), py::arg("controls") = std::vector<unsigned>{},
        py::arg("threads") = -1);

  // Passes through memory Simulator::Run makes for c (fused blocks, with
  // cache-blocked runs counted once).
  m.def("memory_sweeps", [](const engine::Circuit& c, int max_fused) {
    // Only fuses and plans: no state is allocated and no gate is applied, so large circuits can be
    // counted cheaply.
    return engine::PlanSweeps(engine::Fuse(c, Fusion(max_fused)), c.num_qubits()).sweeps.size();
  }, py::arg("circuit"), py::arg("max_fused") = 0);
}
