// Probes of engine/density.h.
#include "engine/density.h"
#include "probe.h"

namespace {

// Density matrix with the policy fixed at creation.
class ProbeDensity {
 public:
  // WithPolicy hands the lambda a policy object whose type depends on threads_, so the simulator
  // type is known only inside it. That is why rho_ is assigned in the body and each method builds
  // its simulator anew.
  ProbeDensity(unsigned n, int threads) : threads_(threads) {
    rho_ = WithPolicy(threads_, [&](auto pf) { return engine::DensitySimulator<decltype(pf)>(pf).Create(n); });
  }
  // psi is taken by value to keep the numpy buffer alive while v points into it. The view is made
  // before the GIL is released because it queries the array.
  void SetPure(CArray psi) {
    State v = ViewOf(psi);
    py::gil_scoped_release nogil;
    WithPolicy(threads_, [&](auto pf) { engine::DensitySimulator<decltype(pf)>(pf).SetPureState(rho_, v); });
  }
  void Run(const engine::Circuit& c, int max_fused) {
    py::gil_scoped_release nogil;
    WithPolicy(threads_, [&](auto pf) {
      engine::DensitySimulator<decltype(pf)> sim(pf);
      // A negative max_fused applies the ops one at a time, 0 fuses with the default width, and 3,
      // say, caps a block at three qubits.
      if (max_fused < 0)
        for (const engine::Op& op : c.ops()) sim.ApplyGate(op, rho_);
      else
        sim.Run(c, rho_, Fusion(max_fused));
    });
  }
  void Kraus(const std::vector<unsigned>& qubits, const std::vector<CArray>& mats) {
    engine::KrausChannel ch{ToQubits(qubits), {}};
    // The matrices are copied out of numpy here, while the GIL is still held; Apply then works on
    // C++ data alone.
    for (const CArray& m : mats) ch.kraus.push_back(ToMatrix(m));
    Apply(ch);
  }
  // The Kraus set is built before Apply runs, so an unknown name throws with rho_ unchanged.
  void Channel(const std::string& name, unsigned qubit, double p) { Apply({{qubit}, NamedKraus(name, p)}); }
  CArray Matrix() const {
    const index_t d = rho_.dim();
    CArray out({py::ssize_t(d), py::ssize_t(d)});
    // Copies d * d entries, 16 for two qubits where d is 4, so later runs do not alter an array
    // already returned.
    std::copy(rho_.data(), rho_.data() + d * d, out.mutable_data());
    return out;
  }
  double Trace() const {
    py::gil_scoped_release nogil;
    return WithPolicy(threads_, [&](auto pf) { return engine::DensitySimulator<decltype(pf)>(pf).Trace(rho_); });
  }
  double Purity() const {
    py::gil_scoped_release nogil;
    return WithPolicy(threads_, [&](auto pf) { return engine::DensitySimulator<decltype(pf)>(pf).Purity(rho_); });
  }
  py::array_t<double> Probabilities() const {
    py::array_t<double> out(py::ssize_t(rho_.dim()));
    // The array is allocated and its pointer taken under the GIL; the engine then writes through
    // the raw pointer. The inner scope takes the GIL back before out is returned.
    double* p = out.mutable_data();
    {
      py::gil_scoped_release nogil;
      WithPolicy(threads_, [&](auto pf) { engine::DensitySimulator<decltype(pf)>(pf).Probabilities(rho_, p); });
    }
    return out;
  }
  double Expectation(const std::vector<std::pair<double, std::string>>& terms) const {
    engine::PauliSum sum = ToPauliSum(terms);
    py::gil_scoped_release nogil;
    return WithPolicy(threads_, [&](auto pf) {
      return engine::DensitySimulator<decltype(pf)>(pf).ExpectationValue(rho_, sum);
    });
  }

 private:
  // Shared last step of Kraus and Channel; the caller must hold the GIL, which is released here.
  void Apply(const engine::KrausChannel& ch) {
    py::gil_scoped_release nogil;
    WithPolicy(threads_, [&](auto pf) { engine::DensitySimulator<decltype(pf)>(pf).ApplyChannel(ch, rho_); });
  }

  int threads_;
  engine::DensityMatrix<double> rho_;
};

}  // namespace

void register_density(py::module_& m) {
  py::class_<ProbeDensity>(m, "Density")
      .def(py::init<unsigned, int>(), py::arg("num_qubits"), py::arg("threads") = -1)
      .def("set_pure", &ProbeDensity::SetPure)
      .def("run", &ProbeDensity::Run, py::arg("circuit"), py::arg("max_fused") = 0)
      .def("kraus", &ProbeDensity::Kraus)
      .def("channel", &ProbeDensity::Channel)
      .def("matrix", &ProbeDensity::Matrix)
      .def("trace", &ProbeDensity::Trace)
      .def("purity", &ProbeDensity::Purity)
      .def("probabilities", &ProbeDensity::Probabilities)
      .def("expectation", &ProbeDensity::Expectation);
}
