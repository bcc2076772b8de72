// Probes of engine/statespace.h.
#include "engine/statespace.h"
#include "probe.h"

void register_statespace(py::module_& m) {
  m.def("norm2", [](CArray a, int threads) {
    State s = ViewOf(a);
    py::gil_scoped_release nogil;
    // The scalar is turned into a Python number after the lambda has returned, when the guard has
    // already taken the lock back.
    return WithPolicy(threads, [&](auto pf) { return engine::StateSpace<decltype(pf)>(pf).Norm2(s); });
  }, py::arg("state"), py::arg("threads") = -1);
  m.def("normalize", [](CArray a, int threads) {
    State s = ViewOf(a);
    py::gil_scoped_release nogil;
    // s is a view, so the amplitudes that change are those behind the array and not a private
    // copy.
    return WithPolicy(threads, [&](auto pf) { return engine::StateSpace<decltype(pf)>(pf).Normalize(s); });
  }, py::arg("state"), py::arg("threads") = -1);
  m.def("inner_product", [](CArray a, CArray b, int threads) {
    State x = ViewOf(a), y = ViewOf(b);
    py::gil_scoped_release nogil;
    // Both views are made before the lock is released, and their arrays stay alive as parameters.
    return WithPolicy(threads, [&](auto pf) { return engine::StateSpace<decltype(pf)>(pf).InnerProduct(x, y); });
  }, py::arg("a"), py::arg("b"), py::arg("threads") = -1);
  m.def("add_scaled", [](CArray s, double factor, CArray x) {
    State a = ViewOf(s), b = ViewOf(x);
    py::gil_scoped_release nogil;
    // Runs on the default parallel policy, without a threads argument. Nothing is returned, so a
    // test reads the effect from the array it passed.
    engine::StateSpace<engine::ParallelFor<>>().AddScaled(a, factor, b);
  });
  m.def("probabilities", [](CArray a, int threads) {
    State s = ViewOf(a);
    // One real number per amplitude, allocated here and filled through the raw pointer once the
    // lock is released.
    py::array_t<double> out(py::ssize_t(s.size()));
    double* p = out.mutable_data();
    py::gil_scoped_release nogil;
    WithPolicy(threads, [&](auto pf) { engine::StateSpace<decltype(pf)>(pf).Probabilities(s, p); });
    return out;
  }, py::arg("state"), py::arg("threads") = -1);
  m.def("basis_state", [](unsigned n, index_t index) {
    engine::StateSpace<engine::SequentialFor> space;
    State s = engine::StateVector<double>::Create(n);
    space.SetBasisState(s, index);
    // The length comes from n and not from s, so it does not matter that s is being moved: n = 3
    // gives 8.
    return ToNumpy(std::move(s), {py::ssize_t(1) << n});
  });
}
