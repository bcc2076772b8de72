// korvid.layers.quantum_core.ostelmar: the quantum pooling layer, which shrinks the feature
// dimension by a fixed factor, replacing each group of pool_size consecutive features by its mean,
// maximum or sum.
#include <cmath>
#include <limits>
#include <string>

#include "kv/kv.h"
#include "korvid/layers/common/layers.h"

// Load-time imports: no other Korvid module.

namespace {


constexpr const char* kNotDivisible = "n_qubits ({}) must be divisible by pool_size ({})";

void pooling_init(kv::Call& c) {
  py::object self = c.self();
  korvid::layers::store_arguments(
      c, {"n_qubits", "pool_size", "pooling_type", "aggregation", "backend", "backend_instance"});
  py::object n = c["n_qubits"], size = c["pool_size"];
  // the host's own // and %: a pool size of 0 is its ZeroDivisionError
  self.attr("output_qubits") = kv::floor_divide(n, size);
  py::object rest = kv::remainder(n, size);
  if (!kv::equal(rest, py::int_(0))) kv::value_error(kv::sformat(kNotDivisible, n, size));
  self.attr("executor") = py::none();
}

constexpr const char* kUnknownPooling = "Unknown pooling type: {}";
constexpr const char* kUnknownAggregation = "Unknown aggregation: {}";

kv::Coro pooling_call_async(kv::Call c) {
  py::object self = c.self();
  py::object kind = self.attr("pooling_type");
  if (kv::equal(kind, "partial_trace"))
    co_return co_await self.attr("_partial_trace_pooling")(c["inputs"], c["training"]);
  if (kv::equal(kind, "measurement"))
    co_return co_await self.attr("_measurement_pooling")(c["inputs"], c["training"]);
  kv::value_error(kv::sformat(kUnknownPooling, py::str(kind)));
}

enum class Aggregation : unsigned char { Mean, Max, Sum };

// Each group of `size` values reduced as numpy reduces the last axis of a C-contiguous array:
// pairwise sums accumulated in T from 0, the mean as that sum over the count, the maximum NaN
// when any value is.
template <class T>
void pool(const T* in, T* out, Py_ssize_t groups, Py_ssize_t size, Aggregation how) {
  kv::release_gil unlocked;
  for (Py_ssize_t g = 0; g < groups; ++g) {
    const T* v = in + g * size;
    if (how == Aggregation::Max) {
      T top = v[0];
      for (Py_ssize_t i = 1; i < size; ++i) {
        if (std::isnan(top)) break;
        if (std::isnan(v[i]) || v[i] > top) top = v[i];
      }
      out[g] = top;
      continue;
    }
    T sum = T(0) + shared::PairwiseSumOf<T>([v](size_t i) { return v[i]; }, 0, static_cast<size_t>(size));
    // numpy divides a float32 sum in float64 and rounds back: the same as dividing in float32
    out[g] = how == Aggregation::Sum ? sum : sum / static_cast<T>(size);
  }
}

// The reduction natively for a plain float64 or float32 array of groups, or an empty object.
py::object pool_native(py::handle grouped, Aggregation how) {
  using korvid::layers::Elem;
  Elem kind = korvid::layers::plain_elements(grouped, 3);
  if (kind != Elem::F64 && kind != Elem::F32) return {};
  kv::ArrayView in(grouped);
  Py_ssize_t batch = in.shape(0), features = in.shape(1), size = in.shape(2);
  if (size == 0) return {};  // numpy's own answer for empty groups (NaN means, a refused maximum)
  py::object out = kv::empty({batch, features}, kind == Elem::F64 ? "float64" : "float32");
  kv::ArrayView ov(out, true);
  if (kind == Elem::F64) pool<double>(in.as<double>(), ov.as<double>(), batch * features, size, how);
  else pool<float>(in.as<float>(), ov.as<float>(), batch * features, size, how);
  return out;
}

kv::Coro measurement_pooling(kv::Call c) {
  py::object self = c.self();
  py::object inputs = c["inputs"];
  py::object shape = inputs.attr("shape");
  py::object batch = shape[py::int_(0)], n_features = shape[py::int_(1)];
  py::object size = self.attr("pool_size");
  py::object groups = kv::floor_divide(n_features, size);
  py::object grouped = inputs.attr("reshape")(batch, groups, size);  // a reshape failure comes first
  py::object aggregation = self.attr("aggregation");
  Aggregation how;
  const char* reducer;
  if (kv::equal(aggregation, "mean")) how = Aggregation::Mean, reducer = "mean";
  else if (kv::equal(aggregation, "max")) how = Aggregation::Max, reducer = "max";
  else if (kv::equal(aggregation, "sum")) how = Aggregation::Sum, reducer = "sum";
  else kv::value_error(kv::sformat(kUnknownAggregation, py::str(aggregation)));
  if (py::object out = pool_native(grouped, how)) co_return out;
  co_return kv::numpy().attr(reducer)(grouped, py::arg("axis") = 2);
}

kv::Coro partial_trace_pooling(kv::Call c) {
  co_return co_await c.self().attr("_measurement_pooling")(c["inputs"], c["training"]);
}

py::object pooling_config(kv::Call& c) {
  return korvid::layers::attributes(
      c.self(), {"n_qubits", "pool_size", "pooling_type", "aggregation", "backend", "output_qubits"});
}

void define_QuantumPooling(kv::Module& mod) {
  mod.class_("QuantumPooling")
      .doc("Quantum pooling layer.\n\n"
           "Splits each sample's features into consecutive groups of pool_size values and replaces\n"
           "every group by its mean, maximum or sum; 'partial_trace' pools as 'measurement' does.")
      .def("__init__(self, n_qubits: int, pool_size: int = 2, pooling_type: str = 'measurement', "
           "aggregation: str = 'mean', backend: str = 'ionq', backend_instance=None, **kwargs)",
           pooling_init)
      .def_async("call_async(self, inputs, training: bool = False)", pooling_call_async,
                 "Apply quantum pooling.")
      .def_async("_measurement_pooling(self, inputs, training: bool = False)", measurement_pooling,
                 "Pool consecutive feature groups.")
      .def_async("_partial_trace_pooling(self, inputs, training: bool = False)", partial_trace_pooling,
                 "Pooling by partial trace (delegates to measurement pooling).")
      .def("get_config(self)", pooling_config, "Get layer configuration.")
      .def("__call__(self, inputs, training: bool = False)", korvid::layers::sync_call,
           "Synchronous call (runs the async call on the thread's event loop).")
      .build();
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Quantum pooling layer.");
  kv::import("asyncio");
  kv::numpy();
  define_QuantumPooling(mod);
}
