// Probes of engine/pauli.h.
#include "engine/pauli.h"
#include "probe.h"

namespace {

// The Walsh-Hadamard transform of a copy of v (2^n entries).
template <typename T>
py::array_t<T> Walsh(py::array_t<T, py::array::c_style | py::array::forcecast> v) {
  const unsigned n = QubitsOf(index_t(v.size()));
  py::array_t<T> out(v.size());
  T* w = out.mutable_data();
  std::copy(v.data(), v.data() + v.size(), w);
  py::gil_scoped_release nogil;
  engine::WalshHadamard(n, w);
  return out;
}

}  // namespace

void register_pauli(py::module_& m) {
  m.def("walsh_hadamard", &Walsh<double>);
  m.def("walsh_hadamard_complex", &Walsh<Complex>);
}
