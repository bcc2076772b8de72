// Probes of engine/fisher.h.
#include "engine/fisher.h"
#include "probe.h"

// Fills an n by n array from a state and its n derivative vectors, all viewed in place.
void register_fisher(py::module_& m) {
  m.def("fisher_information", [](CArray psi, std::vector<CArray> derivatives) {
    std::vector<State> d;
    for (CArray& a : derivatives) d.push_back(ViewOf(a));
    const py::ssize_t n = py::ssize_t(d.size());
    py::array_t<double> out({n, n});
    double* f = out.mutable_data();
    State s = ViewOf(psi);
    // Declared last, so the GIL is back before the array handles are destroyed.
    py::gil_scoped_release nogil;
    engine::FisherInformation(s, d, f);
    return out;
  });
}
