// Probes of engine/expectation.h.
#include "engine/expectation.h"
#include "probe.h"

// Evaluates observables on state vectors that stay in numpy memory. Array arguments are taken by
// value, so their buffers outlive the views made from them. Views, Pauli sums and matrices are
// prepared under the GIL, and the engine then runs without it.
void register_expectation(py::module_& m) {
  m.def("expectation", [](CArray a, const std::vector<std::pair<double, std::string>>& terms, int threads) {
    State s = ViewOf(a);
    engine::PauliSum sum = ToPauliSum(terms);
    py::gil_scoped_release nogil;
    return WithPolicy(threads, [&](auto pf) { return engine::ExpectationValue(pf, s, sum); });
  }, py::arg("state"), py::arg("terms"), py::arg("threads") = -1);
  m.def("z_expectations", [](CArray a, int threads) {
    State s = ViewOf(a);
    py::gil_scoped_release nogil;
    return WithPolicy(threads, [&](auto pf) { return engine::ZExpectations(pf, s); });
  }, py::arg("state"), py::arg("threads") = -1);
  // Without forcecast, a complex128 array is refused rather than silently narrowed to single
  // precision.
  m.def("z_expectations_float32", [](py::array_t<std::complex<float>, py::array::c_style> a, int threads) {
    // std::complex<float> is laid out as a real and imaginary pair, so the buffer reads as
    // interleaved floats. The qubit count comes from the complex length: 8 amplitudes give n = 3.
    const float* v = reinterpret_cast<const float*>(a.data());
    unsigned n = QubitsOf(index_t(a.size()));
    py::gil_scoped_release nogil;
    return WithPolicy(threads, [&](auto pf) { return engine::ZExpectations(pf, v, n); });
  }, py::arg("state"), py::arg("threads") = -1);
  // (x_mask, z_mask) of a Pauli term given as text or as (qubit, letter) pairs.
  m.def("pauli_masks", [](const std::string& text) {
    auto t = engine::PauliTerm::FromString(text);
    return std::make_pair(t.x_mask, t.z_mask);
  });
  // pybind11 tries overloads in order of registration: a str matches the one above, while a list
  // of pairs fails there and lands here.
  m.def("pauli_masks", [](const std::vector<std::pair<unsigned, char>>& pairs) {
    auto t = engine::PauliTerm::FromPairs(pairs);
    return std::make_pair(t.x_mask, t.z_mask);
  });
  m.def("expectation_matrix", [](CArray a, const std::vector<unsigned>& qubits, const CArray& mat, int threads) {
    State s = ViewOf(a);
    engine::Matrix mm = ToMatrix(mat);
    py::gil_scoped_release nogil;
    return WithPolicy(threads, [&](auto pf) { return engine::ExpectationValue(pf, s, ToQubits(qubits), mm); });
  }, py::arg("state"), py::arg("qubits"), py::arg("matrix"), py::arg("threads") = -1);
}
