// Test-only bindings of src/shared: numpy's pairwise sum over a float64 or float32 vector.
#include "kv/kv.h"
#include "shared/pairwise_sum.h"

namespace {

// T and dtype must name the same element type, as both callers below ensure, because the array's
// memory is read directly as T.
template <class T>
py::object summed(py::handle values, const char* dtype) {
  // Held in a local because items points into this array until the sum is done.
  py::object a = kv::ascontiguousarray(values, dtype);
  kv::ArrayView v(a);
  const T* items = v.as<T>();
  const auto n = static_cast<size_t>(v.size());
  // Decided at compile time. Doubles return as a host float; floats are summed through an index
  // callback and return as numpy's float32, which keeps the single-precision type visible.
  if constexpr (sizeof(T) == sizeof(double)) return py::float_(shared::PairwiseSum(items, n));
  else return kv::numpy().attr("float32")(shared::PairwiseSumOf<T>([items](size_t i) { return items[i]; }, 0, n));
}

}  // namespace

void register_pairwise_sum(kv::Module& mod) {
  mod.def("pairwise_sum(values)", [](kv::Call& c) { return summed<double>(c["values"], "float64"); });
  mod.def("pairwise_sum_float32(values)", [](kv::Call& c) { return summed<float>(c["values"], "float32"); });
}
