// Test-only bindings of src/shared: the scaled Euclidean norm of a float64 or complex128 vector.
#include "kv/kv.h"
#include "shared/vectors.h"

void register_scaled_norm(kv::Module& mod) {
  // (scale, root, norm) of the vector's doubles: a complex vector is read as its real and imaginary parts
  mod.def("scaled_norm(values)", [](kv::Call& c) {
    py::object a = kv::ascontiguousarray(c["values"]);
    a = a.attr("view")("float64");
    kv::ArrayView v(a);
    const shared::ScaledNorm n = shared::RealScaledNorm(v.as<double>(), v.size());
    return py::make_tuple(n.scale, n.root, n.value());
  });
}
